// The account box in App Settings against the fake cloud (a developer key saved from the page),
// and `kestrova://asset/…` links: the one current at start and a later batch reach the back end
// in order, malformed ones never do, and the notice at the top says what happened. Leaves
// screenshots in tests/e2e/artifacts/.
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, closeExpectedError, expectNoErrorDisplay, horizontalOverflow, scenario, waitFor } from "./lib/harness.mjs";
import { startFakeCloud } from "./lib/fakeCloud.mjs";

const KEY = "e2e-developer-key";
// Ends with this process: the fake cloud stops when its standard input closes.
const cloud = await startFakeCloud([KEY]);

await scenario(
  "account",
  async ({ host, page }) => {
    const opened = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__ipc")) return;
      const message = JSON.parse(request.postData() ?? "{}");
      if (message.cmd === "open_synced_asset" || message.cmd === "set_app_key") opened.push({ cmd: message.cmd, ...message.args });
    });
    await page.setViewportSize({ width: 1100, height: 800 });

    // The link the process started with is handled when the home page mounts.
    await host.request("/__test/deep-link", { method: "POST", body: { url: "kestrova://asset//first-asset" } });
    await page.reload();
    await page.locator(".library-home").waitFor();
    // Nothing in this library is synced yet, so the back end cannot resolve it.
    await closeExpectedError(page, "Could not resolve this photo or video");
    const notice = page.locator(".media-notice");
    assertEqual((await notice.textContent()).replace("✕", "").trim(), "The media result could not be opened.", "notice after a link that cannot be opened");

    // A later batch: only the well-formed links reach the back end, one after the other.
    await host.emit("deep-link://new-url", ["kestrova://asset/a/b", "kestrova://other/x", `kestrova://asset/${"x".repeat(129)}`, "kestrova://asset/second%20asset", "kestrova://asset/third"]);
    // Each failure replaces the one before it in the error display.
    await waitFor(() => opened.filter((c) => c.cmd === "open_synced_asset").length === 3, "the batch's links are opened");
    await page.waitForTimeout(500);
    await closeExpectedError(page, "Could not resolve this photo or video");
    assertEqual(opened.filter((c) => c.cmd === "open_synced_asset").map((c) => c.assetId), ["first-asset", "second asset", "third"], "asset ids opened, in order");

    await notice.getByRole("button", { name: "Dismiss media notice" }).click();
    await notice.waitFor({ state: "hidden" });
    await host.emit("zelm-auth-error", null);
    await waitFor(async () => (await notice.isVisible()) && (await notice.textContent()).includes("Zelm account sign-in could not be completed."), "the sign-in failure notice");
    assertEqual(await horizontalOverflow(page), [], "home page with the notice");

    // Account box: no account yet; browser sign-in is offered exactly when the back end has it set up.
    const session = (await host.ipc("get_oauth_session_status")).value;
    await page.locator(".library-header .secondary-button").first().click();
    const settings = page.locator(".settings-dialog");
    await settings.getByRole("tab", { name: "Cloud index sync (paid)" }).click();
    const box = settings.locator(".account-box");
    await box.waitFor();
    assert((await box.textContent()).includes("work without an account"), "the line for a library without an account");
    assertEqual(await box.getByRole("button", { name: "Connect in browser" }).isDisabled(), session.available !== true, "browser sign-in offered when set up");
    // A set-up failure with a text of its own (the callback's port held by another copy) says
    // that text, without the system's words; any other names what the build lacks.
    const failure = session.available === false && !!session.setup_error;
    assertEqual((await box.textContent()).includes("Browser sign-in is not configured in this build:"), failure && !session.setup_message, "the set-up failure line");
    if (failure && session.setup_message) {
      assert((await box.textContent()).includes(`${session.setup_message} ${session.setup_action}`), "the set-up failure says its own text and hint");
      assert(!(await box.textContent()).includes("os error"), "the set-up failure line holds no words of the system");
    }
    // Without a system keyring the box says that file permissions alone guard the saved secrets.
    assert(["key_file", "secret_service"].includes(session.credential_store), "the back end names where the vault key is kept");
    assertEqual((await box.textContent()).includes("Without a system keyring"), session.credential_store === "key_file", "the keyring line");
    assert(await box.getByRole("button", { name: "Enable cloud sync" }).isDisabled(), "cloud sync needs a credential first");

    await box.locator("summary").click();
    const field = box.locator("input[type=password]");
    assertEqual(await field.getAttribute("placeholder"), "Enter developer key", "the placeholder without a saved key");
    await field.fill("   ");
    assert(await box.getByRole("button", { name: "Save developer key" }).isDisabled(), "a blank key cannot be saved");
    await field.fill(`  ${KEY} `);
    await box.getByRole("button", { name: "Save developer key" }).click();
    await waitFor(async () => (await box.textContent()).includes("Connected with a developer key."), "the developer-key line");
    assertEqual(opened.filter((c) => c.cmd === "set_app_key"), [{ cmd: "set_app_key", appKey: KEY }], "the key is sent trimmed");
    assertEqual(await field.inputValue(), "", "the field is emptied after saving");
    assert((await box.getByPlaceholder("Optional replacement key").count()) === 1, "the placeholder offers a replacement");
    assert(!(await box.getByRole("button", { name: "Enable cloud sync" }).isDisabled()), "cloud sync can be enabled with a key");
    assertEqual(await box.locator("text=Waiting for connection").count(), 0, "the fake cloud answers, so nothing waits");
    await expectNoErrorDisplay(page, 300);

    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      // The start link is current for the whole process, so every mount of the home page opens it.
      await closeExpectedError(page, "Could not resolve this photo or video", locale);
      await host.emit("zelm-auth-error", null);
      await page.locator(".media-notice").waitFor();
      await page.locator(".library-header .secondary-button").first().click();
      await page.locator(".settings-navigation [role=tab]").nth(2).click();
      await page.locator(".account-box details summary").click();
      await expectNoErrorDisplay(page, 300);
      assertEqual(await horizontalOverflow(page), [], `account box overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `account-settings-${locale}.png`) });
    }
  },
  { hostEnv: cloud.env },
);
