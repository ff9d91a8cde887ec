// The gallery and the App Settings dialog at 1000×700 in the two right-to-left languages and in
// two languages with long words: nothing reaches past the window's edges and no button cuts its
// label off. Leaves screenshots in tests/e2e/artifacts/ (translations-<page>-<lang>.png).
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

const LANGUAGES = [
  ["ar", "rtl"],
  ["he", "rtl"],
  ["de", "ltr"],
  ["ru", "ltr"],
];

/** Buttons (and tabs) drawn on the page whose label does not fit inside them. */
function clippedButtons(page) {
  return page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll("button, [role=tab], select")) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
        const label = (el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40);
        found.push(`${el.tagName.toLowerCase()} "${label}" needs ${el.scrollWidth}×${el.scrollHeight}, has ${el.clientWidth}×${el.clientHeight}`);
      }
    }
    return found;
  });
}

async function expectFits(page, where) {
  assertEqual(await horizontalOverflow(page), [], `${where}: everything inside the window`);
  assertEqual(await clippedButtons(page), [], `${where}: every button shows its whole label`);
}

await scenario("translations", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_images", { folderId: 1, offset: 0, limit: 1 }), "list_images");
  const folder = join(scratch, "home", "Urlaubsfotos");
  mkdirSync(folder, { recursive: true });
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "12", "-q:v", "5", join(folder, "photo-%02d.jpg")]);
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    const images = (await host.ipc("list_images", { folderId: added.value.id, offset: 0, limit: 50 })).value ?? [];
    return queue && queue.current_operation === null && queue.pending_count === 0 && images.length === 12;
  }, "the scan of the folder finishes", 120_000);

  const home = page.url();
  await page.setViewportSize({ width: 1000, height: 700 });
  for (const [code, dir] of LANGUAGES) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), code);
    await page.goto(home);
    await page.waitForSelector(".library-home");
    await page.waitForFunction((value) => document.documentElement.lang === value, code);
    assertEqual(await page.evaluate(() => document.documentElement.dir), dir, `${code}: text direction`);
    await expectNoErrorDisplay(page, 300);

    await page.locator(".folder-card .folder-link").first().click();
    await page.locator(".media-tile").first().waitFor();
    await expectNoErrorDisplay(page, 300);
    await expectFits(page, `${code} gallery`);
    await page.screenshot({ path: join(artifactsDir, `translations-gallery-${code}.png`) });

    await page.goto(home);
    await page.waitForSelector(".library-home");
    await page.locator(".library-header .secondary-button").first().click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await expectFits(page, `${code} App Settings`);
    await page.screenshot({ path: join(artifactsDir, `translations-settings-${code}.png`) });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  }
});
