// Adding folders: one through the directory picker and the folder dialog, one by the back end
// alone, whose card appears when "folder-changed" arrives; a folder inside a managed one is
// refused; a folder whose drive is away says so and keeps its pictures. Leaves screenshots of the
// home page in tests/e2e/artifacts/.
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, closeExpectedError, expectNoErrorDisplay, scenario, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";

// A 1 x 1 PNG.
const ONE_PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

await scenario("folders", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_folders"), "list_folders");
  // A path that does not exist can never be added, so this only asks whether the body exists.
  const probe = { folderPath: join(scratch, "missing"), folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 };
  skipWhenUnavailable(await host.ipc("add_folder", probe), "add_folder");
  const holidays = join(scratch, "home", "Holidays");
  const family = join(scratch, "home", "Family archive");
  for (const dir of [holidays, family]) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "notes.txt"), "not a photo");
  }
  await expectNoErrorDisplay(page);

  await host.scriptDialog("open", holidays);
  await page.getByRole("button", { name: "Add folder" }).click();
  const dialog = page.getByRole("dialog", { name: "Folder settings" });
  await dialog.waitFor();
  assertEqual(await dialog.getByLabel("Folder path").inputValue(), holidays, "the picked path is shown");
  assert(await dialog.getByLabel("Folder path").isDisabled(), "a new folder's path is the picked one");
  assert(await dialog.getByLabel("Non-repeating groups").isDisabled(), "add_folder cannot take non-repeating groups");
  assert(await dialog.getByLabel("Max side size (pixels)").isDisabled(), "max side follows optimise");
  await dialog.getByLabel("Name (optional)").fill("  Summer 2024  ");
  await dialog.getByLabel("Detect faces").check();
  await dialog.getByRole("button", { name: "Save" }).click();

  await dialog.waitFor({ state: "hidden" });
  const card = page.locator(".folder-card", { hasText: "Summer 2024" });
  await card.waitFor();
  assert((await card.textContent()).includes(holidays), "the card shows the path under the name");
  const record = (await host.ipc("list_folders")).value.find((f) => f.path === holidays);
  assertEqual(record?.name, "Summer 2024", "the name is sent trimmed");
  assertEqual(record?.detect_faces, true, "detect faces is sent");

  // A folder the page did not add: it shows after the back end says the folders changed.
  const second = await host.ipc("add_folder", { folderPath: family, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(second.ok, `add_folder answers: ${JSON.stringify(second)}`);
  await host.emit("folder-changed", null);
  await page.locator(".folder-card", { hasText: "Family archive" }).waitFor();
  assertEqual(await page.locator(".folder-card").count(), 2, "two cards");

  await expectNoErrorDisplay(page, 300);
  await page.screenshot({ path: join(artifactsDir, "home-two-folders.png") });

  // A folder inside a managed one would index its files twice: refused, naming the folder.
  const inside = join(holidays, "Beach");
  mkdirSync(inside, { recursive: true });
  await host.scriptDialog("open", inside);
  await page.getByRole("button", { name: "Add folder" }).click();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Save" }).click();
  const refusal = page.getByRole("alertdialog");
  await refusal.waitFor();
  assert((await refusal.textContent()).includes(`Summer 2024 (${holidays})`), "the refusal names the managed folder");
  await page.screenshot({ path: join(artifactsDir, "folder-inside-managed-refused.png") });
  await closeExpectedError(page, "This folder is inside a folder that is already managed");
  if (await dialog.isVisible()) await dialog.getByRole("button", { name: "Close" }).click();
  assertEqual((await host.ipc("list_folders")).value.length, 2, "no third folder");

  // The folder's drive goes away: its card says so and its library stays; it comes back as it was.
  const away = join(scratch, "home", "Holidays away");
  writeFileSync(join(holidays, "sun.png"), Buffer.from(ONE_PIXEL_PNG, "base64"));
  const summer = page.locator(".folder-card", { hasText: "Summer 2024" });
  await summer.getByRole("button", { name: "Refresh folder" }).click();
  await waitFor(async () => (await host.ipc("list_folders")).value.find((f) => f.path === holidays)?.images_count === 1,
    "the picture is indexed");
  renameSync(holidays, away);
  await summer.getByRole("button", { name: "Refresh folder" }).click();
  await summer.getByText("Drive not connected").waitFor();
  assertEqual((await host.ipc("list_folders")).value.find((f) => f.path === holidays)?.images_count, 1, "the row is kept");
  await page.screenshot({ path: join(artifactsDir, "folder-drive-not-connected.png") });
  // Right to left, in Arabic.
  await page.evaluate(() => localStorage.setItem("zelm.locale", "ar"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "ar" && document.documentElement.dir === "rtl");
  await summer.getByText(textIn("ar", "Drive not connected")).waitFor();
  await page.screenshot({ path: join(artifactsDir, "folder-drive-not-connected-ar.png") });
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "en");
  renameSync(away, holidays);
  await summer.getByRole("button", { name: "Refresh folder" }).click();
  // Back as it was (its badge now says what its new picture waits for).
  await summer.getByText("Drive not connected").waitFor({ state: "hidden" });
  const back = (await host.ipc("list_folders")).value.find((f) => f.path === holidays);
  assertEqual([back?.indexing_status, back?.images_count], ["ready", 1], "the folder is back with its picture");
  await page.screenshot({ path: join(artifactsDir, "folder-drive-back.png") });
  await expectNoErrorDisplay(page, 300);
});
