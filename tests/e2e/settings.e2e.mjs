// The App Settings dialog saves the whole settings record and shows what the back end reads
// back, also after the page is loaded again.
import { assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

await scenario("settings", async ({ host, page }) => {
  const before = await host.ipc("get_app_settings");
  skipWhenUnavailable(before, "get_app_settings");
  assert(before.ok, `get_app_settings answers: ${JSON.stringify(before)}`);
  skipWhenUnavailable(await host.ipc("update_app_settings", { settings: before.value }), "update_app_settings");
  await expectNoErrorDisplay(page);

  const open = async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "App Settings" });
    await dialog.waitFor();
    return dialog;
  };
  let dialog = await open();
  const slider = dialog.locator("#gallerySize");
  const sizes = ["xs", "sm", "md", "lg"];
  const start = sizes.indexOf(before.value.gallery_size ?? "md");
  // One arrow key moves the slider one position.
  const target = start > 0 ? start - 1 : start + 1;
  await slider.focus();
  await page.keyboard.press(target > start ? "ArrowRight" : "ArrowLeft");
  await waitFor(async () => (await host.ipc("get_app_settings")).value?.gallery_size === sizes[target], "the new size is saved");
  const after = (await host.ipc("get_app_settings")).value;
  for (const key of ["cloud_sync_enabled", "use_local_search", "use_local_indexing", "use_local_face_detection"]) {
    assertEqual(after[key], before.value[key], `${key} is sent unchanged with the patch`);
  }

  // The Inference tab by keyboard: ArrowDown from General.
  await dialog.getByRole("tab", { name: "General" }).focus();
  await page.keyboard.press("ArrowDown");
  await dialog.getByRole("tab", { name: "Inference", selected: true }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });

  await page.reload();
  await page.waitForSelector(".library-home");
  await expectNoErrorDisplay(page);
  dialog = await open();
  assertEqual(await dialog.locator("#gallerySize").inputValue(), String(target), "the saved size is read back");
});
