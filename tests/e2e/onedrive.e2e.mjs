// The OneDrive panel against the fake cloud: device-code sign-in (the opener records Microsoft's
// page, the fake approves the code), the folder chooser (breadcrumb, a child, "Load more"),
// adding a folder with its options, a card's "Save", "Sync now" and "Remove source" (asked
// first), the amber notice of an unreachable service, an expired code, and a build without a
// OneDrive client id. Measures the drawing of a 2,000-folder listing after "Load more", and
// leaves screenshots of the panel in English and Arabic in tests/e2e/artifacts/.
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, waitFor } from "./lib/harness.mjs";

const KEY = "e2e-onedrive-key";
const GIB = 1_073_741_824;

await scenario(
  "onedrive",
  async ({ host, page, cloud }) => {
    await page.setViewportSize({ width: 1100, height: 800 });
    const saved = await host.ipc("set_app_key", { appKey: KEY });
    assert(saved.ok, `the developer key is saved: ${JSON.stringify(saved)}`);
    // The drive: root → Photos (→ Trip), Documents, Music; the fake pages children two at a time.
    for (const folder of [
      { id: "f-photos", name: "Photos" },
      { id: "f-docs", name: "Documents" },
      { id: "f-music", name: "Music" },
      { id: "f-trip", name: "Trip", parent: "f-photos" },
    ]) {
      await cloud.knob("/__fake/onedrive/folder", folder);
    }
    // The code is approved only when the test says so.
    await cloud.knob("/__fake/onedrive/polls", { until_connected: 1_000_000 });

    const actions = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__ipc")) return;
      const message = JSON.parse(request.postData() ?? "{}");
      if (message.cmd === "onedrive_request" && message.args.action !== "status") actions.push(message.args);
    });

    const open = async () => {
      await page.getByRole("button", { name: "OneDrive", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "OneDrive" });
      await dialog.waitFor();
      return dialog;
    };
    const close = async (dialog) => {
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
    };

    // Sign-in: the code, Microsoft's page in the browser, then the approval.
    let panel = await open();
    const connect = panel.getByRole("button", { name: "Connect OneDrive" });
    await connect.waitFor();
    await connect.click();
    await panel.getByText("ABCD-1234", { exact: true }).waitFor();
    assert(await connect.isDisabled(), "Connect OneDrive is disabled while the sign-in runs");
    const opener = await host.request("/__test/opener");
    assertEqual(opener.map((o) => o.target), ["https://microsoft.com/devicelogin"], "the opener gets verification_uri");
    await cloud.knob("/__fake/onedrive/polls", { until_connected: 0 });
    await panel.getByRole("button", { name: "Choose OneDrive folder" }).waitFor({ timeout: 15_000 });
    assertEqual(await panel.getByText("ABCD-1234", { exact: true }).count(), 0, "the code box goes with the session");

    // The chooser: root, a child, the breadcrumb back, "Load more".
    await panel.getByRole("button", { name: "Choose OneDrive folder" }).click();
    const crumbs = panel.getByRole("navigation", { name: "Folder" });
    await crumbs.getByRole("button", { name: "OneDrive" }).waitFor();
    const folders = panel.locator(".onedrive-folder");
    await waitFor(async () => (await folders.count()) === 2, "the first page of the root");
    await panel.getByRole("button", { name: "Load more" }).click();
    await waitFor(async () => (await folders.count()) === 3, "the second page is appended");
    assertEqual(await panel.getByRole("button", { name: "Load more" }).count(), 0, "no more pages");
    await folders.filter({ hasText: "Photos" }).click();
    await crumbs.getByRole("button", { name: "Photos" }).waitFor();
    await folders.filter({ hasText: "Trip" }).waitFor();
    await crumbs.getByRole("button", { name: "OneDrive" }).click();
    await waitFor(async () => (await crumbs.getByRole("button").count()) === 1, "the breadcrumb is cut after the root");
    await waitFor(async () => (await folders.count()) === 2, "the root opens at its first page again");
    await panel.getByRole("button", { name: "Load more" }).click();
    await folders.filter({ hasText: "Photos" }).click();
    await crumbs.getByRole("button", { name: "Photos" }).waitFor();

    // The new source's options: the limit appears with "Keep originals", and a bad one blocks "Add".
    const chooser = panel.locator(".onedrive-chooser");
    const add = chooser.getByRole("button", { name: "Add selected folder" });
    assertEqual(await chooser.getByLabel("Download limit (GiB)").count(), 0, "no limit field while originals are not kept");
    await chooser.getByLabel("Detect faces").check();
    await chooser.getByLabel("Keep originals on this device").check();
    const limit = chooser.getByLabel("Download limit (GiB)");
    for (const [value, enabled] of [["0", false], ["10241", false], ["2.5", false], ["", false], ["1", true], ["10240", true]]) {
      await limit.fill(value);
      assertEqual(!(await add.isDisabled()), enabled, `"Add selected folder" with the limit ${JSON.stringify(value)}`);
    }
    await limit.fill("5");
    await add.click();
    await waitFor(async () => (await panel.locator(".onedrive-chooser").count()) === 0, "the chooser closes after the add");
    const sent = (await cloud.requests("/providers/onedrive/sources")).map((r) => JSON.parse(r.body));
    assertEqual(sent.map((b) => [b.item, b.detect_faces]), [["f-photos", true]], "the add reaches the service with Detect faces");
    assertEqual(actions.find((a) => a.action === "add")?.args, { drive: "drive-1", item: "f-photos", limit_gib: 5, detect_faces: true, retain_originals: true }, "the add's arguments");
    await page.locator(".folder-card", { hasText: "Photos" }).waitFor();

    // The card: downloaded size, the kept limit, Save = configure then cache.
    const card = panel.locator(".onedrive-card", { hasText: "Photos" });
    await card.getByText("Downloaded: 0.00 GiB").waitFor();
    await card.getByText("Waiting for first sync").waitFor();
    assertEqual(await card.getByLabel("Download limit (GiB)").inputValue(), "5", "the card shows the kept limit");
    await card.getByLabel("Detect faces").uncheck();
    await card.getByLabel("Download limit (GiB)").fill("7");
    actions.length = 0;
    await card.getByRole("button", { name: "Save" }).click();
    await waitFor(() => actions.length === 2, "configure and cache are sent");
    assertEqual(actions.map((a) => a.action), ["configure", "cache"], "Save sends configure, then cache");
    assertEqual(actions[0].args.detect_faces, false, "configure carries the card's Detect faces");
    await waitFor(async () => (await host.ipc("onedrive_request", { action: "status", args: {} })).value?.sources?.[0]?.max_bytes === 7 * GIB, "the new limit is kept");

    actions.length = 0;
    await card.getByRole("button", { name: "Sync now" }).click();
    await waitFor(async () => (await cloud.requests("/providers/onedrive/sync")).length === 1, "Sync now reaches the service");

    // A feed that keeps failing shows on the card (at the next status tick) until a pull gets through.
    const sourceId = (await host.ipc("onedrive_request", { action: "status", args: {} })).value.sources[0].source_id;
    await cloud.knob("/__fake/onedrive/feed", { next_behind: true });
    await host.ipc("onedrive_request", { action: "sync", args: { source_id: sourceId } });
    await card.getByText("Cloud metadata cursor moved backwards").waitFor({ timeout: 15_000 });
    await page.screenshot({ path: join(artifactsDir, "onedrive-feed-failing.png") });
    await cloud.knob("/__fake/onedrive/feed", {});
    await host.ipc("onedrive_request", { action: "sync", args: { source_id: sourceId } });
    await card.getByText("Cloud metadata cursor moved backwards").waitFor({ state: "detached", timeout: 15_000 });

    // A status tick keeps the card's unsaved edit.
    await card.getByLabel("Download limit (GiB)").fill("9");
    await page.waitForTimeout(10_500);
    assertEqual(await card.getByLabel("Download limit (GiB)").inputValue(), "9", "a status tick keeps the unsaved limit");

    // 2,000 folders after "Load more": the time from the click to the last row drawn.
    await panel.getByRole("button", { name: "Choose OneDrive folder" }).click();
    await crumbs.getByRole("button", { name: "OneDrive" }).waitFor();
    await panel.getByRole("button", { name: "Load more" }).waitFor();
    const many = Array.from({ length: 1998 }, (_, i) => ({ id: `bulk-${i}`, name: `Folder ${String(i).padStart(4, "0")}` }));
    // The request alone, for the share of the time the page does not spend drawing.
    await cloud.script("GET", "/providers/onedrive/browse", 200, { folders: many, next: null });
    const requestStart = performance.now();
    await host.ipc("onedrive_request", { action: "browse", args: { drive: "drive-1", next: "root:2" } });
    const requestMs = performance.now() - requestStart;
    await cloud.script("GET", "/providers/onedrive/browse", 200, { folders: many, next: null });
    const timing = await page.evaluate(
      () =>
        new Promise((resolve) => {
          // When the page has the browse reply in hand: the rest is the page's own work.
          let answered = null;
          const fetchBefore = window.fetch;
          window.fetch = async (...args) => {
            const response = await fetchBefore(...args);
            if (typeof args[1]?.body === "string" && args[1].body.includes('"browse"')) {
              const text = await response.clone().text();
              answered = performance.now();
              return new Response(text, { status: response.status, headers: response.headers });
            }
            return response;
          };
          // When React has put the rows into the document, before the browser lays them out.
          let inserted = null;
          const observer = new MutationObserver(() => {
            if (inserted === null && document.querySelectorAll(".onedrive-folder").length >= 2000) inserted = performance.now();
          });
          observer.observe(document.body, { childList: true, subtree: true });
          const start = performance.now();
          [...document.querySelectorAll("button")].find((b) => b.textContent === "Load more").click();
          const check = () => {
            if (document.querySelectorAll(".onedrive-folder").length >= 2000) {
              requestAnimationFrame(() => {
                const end = performance.now();
                window.fetch = fetchBefore;
                observer.disconnect();
                resolve({ total: end - start, page: answered === null ? null : end - answered, react: answered === null || inserted === null ? null : inserted - answered });
              });
            } else {
              requestAnimationFrame(check);
            }
          };
          check();
        }),
    );
    console.log(
      `onedrive: 2,000-folder listing drawn ${timing.total.toFixed(0)} ms after "Load more", ${timing.page?.toFixed(0)} ms of it after the reply reached the page (${timing.react?.toFixed(0)} ms until the rows were in the document); the same request alone through the test host and the fake cloud: ${requestMs.toFixed(0)} ms`,
    );
    await page.screenshot({ path: join(artifactsDir, "onedrive-panel-en.png") });
    assertEqual(await horizontalOverflow(page), [], "OneDrive panel overflow (en)");

    // "Remove source" asks first; a refusal keeps the source.
    await host.scriptDialog("ask", false);
    await card.getByRole("button", { name: "Remove source" }).click();
    await waitFor(async () => (await host.dialogs()).some((d) => d.kind === "ask"), "the question is asked");
    assertEqual((await cloud.requests("/providers/onedrive/remove")).length, 0, "nothing is removed when the user says no");
    const asked = await host.dialogs();
    assert(asked.some((d) => d.kind === "ask" && JSON.stringify(d.options).includes("Folder deletion")), `the warning question is asked: ${JSON.stringify(asked)}`);
    await host.scriptDialog("ask", true);
    await card.getByRole("button", { name: "Remove source" }).click();
    await card.waitFor({ state: "detached" });
    assertEqual((await cloud.requests("/providers/onedrive/remove")).length, 1, "the source is removed after the yes");
    await close(panel);

    // The service cannot be reached: the amber notice with "Try again".
    await cloud.knob("/__fake/onedrive/faults", { status: 503, count: 1000 });
    panel = await open();
    const notice = panel.locator(".warning[role=status]", { hasText: "Waiting for connection" });
    await notice.waitFor();
    assertEqual(await panel.getByRole("button", { name: "Choose OneDrive folder" }).count(), 0, "no account buttons without a status");
    await cloud.knob("/__fake/onedrive/faults", { status: 0 });
    await waitFor(
      async () => {
        const button = notice.getByRole("button", { name: "Try again" });
        // The notice may go at any moment (under the pointer, or between two looks at the
        // button) when a status tick gets through first: every look is short and may find nothing.
        const disabled = await button.isDisabled({ timeout: 1000 }).catch(() => true);
        if (!disabled) await button.click({ timeout: 1000 }).catch(() => {});
        return (await panel.getByRole("button", { name: "Disconnect" }).count()) === 1;
      },
      "Try again reaches the service once it answers",
      60_000,
    );
    assertEqual(await notice.count(), 0, "the notice goes with a good reply");

    // A code past its deadline.
    await panel.getByRole("button", { name: "Disconnect" }).click();
    await panel.getByRole("button", { name: "Connect OneDrive" }).waitFor();
    await cloud.script("POST", "/providers/onedrive/connect", 200, {
      session_id: "short",
      user_code: "WXYZ-0000",
      verification_uri: "https://microsoft.com/devicelogin",
      expires_in: 1,
      interval: 1,
    });
    await panel.getByRole("button", { name: "Connect OneDrive" }).click();
    await panel.getByRole("alert").filter({ hasText: "Microsoft sign-in expired. Start sign-in again" }).waitFor({ timeout: 5000 });
    assert(!(await panel.getByRole("button", { name: "Connect OneDrive" }).isDisabled()), "Connect OneDrive is offered again");
    await close(panel);

    // A build without a OneDrive client id cannot start the sign-in.
    await cloud.script("GET", "/providers/onedrive/status", 200, { connected: false, client_id_configured: false, sources: [] });
    panel = await open();
    await panel.getByRole("button", { name: "Connect OneDrive" }).waitFor();
    assert(await panel.getByRole("button", { name: "Connect OneDrive" }).isDisabled(), "Connect OneDrive is disabled without a client id");
    await close(panel);
    await expectNoErrorDisplay(page, 300);

    // Arabic, with a source card and the chooser on screen.
    await page.evaluate(() => localStorage.setItem("zelm.locale", "ar"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "ar");
    const session = (await host.ipc("onedrive_request", { action: "connect", args: {} })).value;
    await host.ipc("onedrive_request", { action: "poll", args: { session_id: session.session_id } });
    await host.ipc("onedrive_request", { action: "add", args: { drive: "drive-1", item: "f-trip", limit_gib: 20, detect_faces: false, retain_originals: true } });
    await page.getByRole("button", { name: "OneDrive", exact: true }).click();
    panel = page.getByRole("dialog", { name: "OneDrive" });
    await panel.locator(".onedrive-card").first().waitFor();
    await panel.locator(".account-actions .primary-button").first().click();
    await panel.locator(".onedrive-chooser").waitFor();
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], "OneDrive panel overflow (ar)");
    await page.screenshot({ path: join(artifactsDir, "onedrive-panel-ar.png") });
  },
  { cloud: true, cloudKeys: [KEY] },
);
