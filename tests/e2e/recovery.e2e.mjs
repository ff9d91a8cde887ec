// Two images deleted through the previewed plan in the gallery come back from the home page's
// "Activity and recovery" panel: the entries show the recovery state and the removal date, each
// restore puts the file back on disk and the image back in the folder, and the entries then read
// "Restored" without a restore button. Leaves screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

await scenario("recovery", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("recovery_history", { offset: 0, limit: 1 }), "recovery_history");
  // A long right-to-left folder name makes long original paths in the history rows.
  const folder = join(scratch, "home", "ألبوم الرحلة الطويلة إلى الجبال والبحر مع العائلة والأصدقاء");
  mkdirSync(folder, { recursive: true });
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "6", "-q:v", "5", join(folder, "photo-%02d.jpg")]);
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  const imageNames = async () => ((await host.ipc("list_images", { folderId, offset: 0, limit: 50 })).value ?? []).map((image) => image.path.split("/").pop()).sort();
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    return queue && queue.current_operation === null && queue.pending_count === 0 && (await imageNames()).length === 6;
  }, "the scan of the folder finishes", 60_000);
  const everything = await imageNames();

  await page.setViewportSize({ width: 1100, height: 800 });
  await page.locator(".folder-card .folder-link").first().click();
  await page.locator(".media-tile").first().waitFor();
  await page.locator(".media-tile").nth(0).click();
  await page.locator(".media-tile").nth(1).click();
  const chosen = await Promise.all([0, 1].map((i) => page.locator(".media-tile").nth(i).getAttribute("aria-label")));
  await host.scriptDialog("ask", true);
  await page.keyboard.press("Delete");
  await waitFor(async () => (await imageNames()).length === 4, "the two images leave the folder");
  for (const name of chosen) assert(!existsSync(join(folder, name)), `${name} was moved out of the folder`);

  await page.locator(".sidebar-home").click();
  await page.getByRole("button", { name: "Activity and recovery" }).click();
  const panel = page.getByRole("dialog", { name: "Activity and recovery" });
  await panel.waitFor();
  const rows = panel.locator(".recovery-entry");
  await waitFor(async () => (await rows.count()) === 2, "the two deleted images are listed");
  const paths = (await rows.locator(".recovery-path").allTextContents()).map((path) => path.split("/").pop()).sort();
  assertEqual(paths, [...chosen].sort(), "the history lists exactly the deleted files");
  for (let i = 0; i < 2; i += 1) {
    const text = await rows.nth(i).textContent();
    assert(text.includes("In recovery"), `row ${i} is in recovery: ${text}`);
    assert(text.includes("Scheduled removal: "), `row ${i} shows its removal date: ${text}`);
  }
  assert(await panel.getByRole("button", { name: "Previous" }).isDisabled(), "Previous is disabled on the first page");
  assert(await panel.getByRole("button", { name: "Next" }).isDisabled(), "Next is disabled on a short page");
  await expectNoErrorDisplay(page, 300);

  for (const locale of ["en", "ar"]) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.reload();
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await page.locator(".library-footer button").first().click();
    await page.locator(".recovery-entry").nth(1).waitFor();
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `recovery panel overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `recovery-${locale}.png`) });
    await page.keyboard.press("Escape");
    await page.locator(".recovery-entry").first().waitFor({ state: "detached" });
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  await page.reload();
  await page.getByRole("button", { name: "Activity and recovery" }).click();
  await rows.nth(1).waitFor();

  // Each restore brings one file back and reloads the page; the restored row offers nothing more.
  for (let restored = 1; restored <= 2; restored += 1) {
    await panel.getByRole("button", { name: "Restore" }).first().click();
    await waitFor(async () => (await panel.getByRole("button", { name: "Restore" }).count()) === 2 - restored, `restore ${restored} reloads the page`);
    await waitFor(async () => (await imageNames()).length === 4 + restored, `restore ${restored} brings the image back`);
  }
  assertEqual(await imageNames(), everything, "the folder holds every image again");
  for (const name of chosen) assert(existsSync(join(folder, name)), `${name} is back in the folder`);
  for (const text of await rows.allTextContents()) {
    assert(text.includes("Restored") && !text.includes("Scheduled removal"), `a restored row: ${text}`);
  }
  await expectNoErrorDisplay(page, 300);
  await page.screenshot({ path: join(artifactsDir, "recovery-restored-en.png") });

  // The indexed section lists the folder's source with its coverage.
  await panel.getByRole("tab", { name: "Indexed" }).click();
  await panel.getByRole("button", { name: "Refresh" }).click();
  await waitFor(async () => (await panel.locator(".coverage-block").count()) === 1, "the folder's coverage is shown");
  assert((await panel.locator(".coverage-block").first().textContent()).includes("Indexed"), "the block names what is indexed");
  await expectNoErrorDisplay(page, 300);

  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "hidden" });
});
