// The Apple Photos panel over the test host's scripted Photos bridge: no header button while the
// bridge is unsupported; "Allow Photos access" while access is not determined; the add form once
// authorised; "Already added" for the whole library; an album gone between loads; a pending
// organisation change shown in amber and polled until it is applied. Leaves screenshots of the
// panel in English and Arabic in tests/e2e/artifacts/.
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, textIn, waitFor } from "./lib/harness.mjs";

const LIBRARY = {
  assets: [
    { id: "p1", created_at: 1_700_000_000 },
    { id: "p2", created_at: 1_700_000_100 },
  ],
  albums: [
    { id: "alb-trips", title: "Trips", members: ["p1"] },
    { id: "alb-family", title: "Family", members: ["p2"] },
  ],
};

await scenario("photos", async ({ host, page }) => {
  await page.setViewportSize({ width: 1100, height: 800 });
  const photosButton = page.getByRole("button", { name: "Apple Photos", exact: true });
  // This build's own bridge is unsupported: the header offers no Photos panel.
  await page.waitForTimeout(500);
  assertEqual(await photosButton.count(), 0, "no Apple Photos button with the unsupported bridge");

  const statusCalls = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__ipc")) return;
    const message = JSON.parse(request.postData() ?? "{}");
    if (message.cmd === "apple_photos_request") statusCalls.push({ action: message.args.action, at: Date.now() });
  });

  await host.request("/__test/photos-bridge", { method: "POST", body: { ...LIBRARY, authorization: "not_determined" } });
  await page.reload();
  await photosButton.waitFor();
  await photosButton.click();
  const panel = page.getByRole("dialog", { name: "Apple Photos" });
  await panel.waitFor();
  const allow = panel.getByRole("button", { name: "Allow Photos access" });
  await allow.waitFor();
  await allow.click();
  await waitFor(async () => (await host.request("/__test/photos-bridge")).requests.some((r) => r.action === "authorize"), "the bridge is asked for access");
  // The panel reloads its status after the request; granting access before that reload ends would
  // show the form at once and leave no button to press again.
  await waitFor(async () => (await panel.locator(".photos-panel").getAttribute("aria-busy")) === "false", "the panel has reloaded after the request");
  // The user grants access in the system's dialog.
  await host.request("/__test/photos-bridge", { method: "POST", body: { authorization: "authorized" } });
  await allow.click();
  const select = panel.getByLabel("Choose a library or album");
  await select.waitFor();
  assertEqual(await select.locator("option").allTextContents(), ["System Photo Library", "Trips (1)", "Family (1)"], "the library and its albums with their counts");

  // The whole library, named by default.
  const submit = panel.locator("button[type=submit]");
  await panel.getByLabel("Name (optional)").fill("   ");
  await submit.click();
  await waitFor(async () => (await submit.textContent()) === "Already added", "the whole library reads Already added");
  assert(await submit.isDisabled(), "Already added is disabled");
  await page.locator(".folder-card", { hasText: "System Photo Library" }).waitFor();
  await select.selectOption("alb-family");
  assertEqual(await submit.textContent(), "Add Photos source", "an album not yet added can be added");
  assert(!(await submit.isDisabled()), "the album's button is enabled");

  // The chosen album disappears from Photos; the next load falls back to the whole library.
  await host.request("/__test/photos-bridge", { method: "POST", body: { assets: LIBRARY.assets, albums: [LIBRARY.albums[0]] } });
  await panel.getByRole("button", { name: "Sync now" }).click();
  await waitFor(async () => (await select.inputValue()) === "", "the choice falls back to the whole library");
  assertEqual(await select.locator("option").allTextContents(), ["System Photo Library", "Trips (1)"], "the gone album is dropped");
  assertEqual(await submit.textContent(), "Already added", "the whole library is chosen again");

  // A favourite mirrored into Photos stays pending while the bridge says so.
  const folderId = (await host.ipc("apple_photos_request", { action: "status", args: {} })).value.sources[0].folder_id;
  let images = [];
  await waitFor(async () => {
    images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value ?? [];
    return images.length === 2;
  }, "the Photos source is scanned", 30_000);
  await host.request("/__test/photos-bridge", { method: "POST", body: { change_state: "pending" } });
  const favourite = await host.ipc("add_image_to_favorites", { imageId: images[0].id });
  assert(favourite.ok, `the favourite is saved: ${JSON.stringify(favourite)}`);
  await panel.getByRole("button", { name: "Sync now" }).click();
  const pending = panel.locator(".photos-source .amber[role=status]");
  await pending.waitFor({ timeout: 30_000 });
  assert((await pending.textContent()).startsWith("Photos organization changes pending:"), "the amber pending count");
  await page.screenshot({ path: join(artifactsDir, "photos-panel-en.png") });
  assertEqual(await horizontalOverflow(page), [], "Photos panel overflow (en)");
  const before = statusCalls.length;
  await waitFor(() => statusCalls.length - before >= 2, "the status is read again every 5 s while changes are pending", 60_000);

  await host.request("/__test/photos-bridge", { method: "POST", body: { change_state: "applied" } });
  await pending.waitFor({ state: "detached", timeout: 60_000 });
  await page.waitForTimeout(500);
  const after = statusCalls.length;
  await page.waitForTimeout(11_000);
  assertEqual(statusCalls.length, after, "polling stops once nothing is pending");
  await expectNoErrorDisplay(page, 300);

  // Arabic.
  await page.keyboard.press("Escape");
  await page.evaluate(() => localStorage.setItem("zelm.locale", "ar"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "ar");
  // The button comes with the page's own Photos status read, after the rest of the header.
  await page.getByRole("button", { name: textIn("ar", "Apple Photos"), exact: true }).click();
  await page.locator(".photos-panel select").waitFor();
  await expectNoErrorDisplay(page, 300);
  assertEqual(await horizontalOverflow(page), [], "Photos panel overflow (ar)");
  await page.screenshot({ path: join(artifactsDir, "photos-panel-ar.png") });
});
