// The gallery on a real scanned folder of 200 generated JPEGs and one WebM video: the first page
// of 96 and then the rest as the grid scrolls, a bounded number of tiles in the document, the
// image viewer with zoom, the video played through byte ranges of the asset scheme, and two
// images deleted through the previewed plan. Leaves screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, emptySpot, expectNoErrorDisplay, horizontalOverflow, scenario, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem } from "./lib/library.mjs";

const ffmpeg = (args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);

await scenario("gallery", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_images", { folderId: 1, offset: 0, limit: 1 }), "list_images");
  // A long right-to-left folder name and file names that must not push anything out of the window.
  const folder = join(scratch, "home", "صور العائلة في الصيف مع الأصدقاء والأقارب والجيران من كل مكان");
  mkdirSync(folder, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "200", "-q:v", "5", join(folder, "photo-%03d.jpg")]);
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-c:v", "libvpx", "-b:v", "300k", join(folder, "clip.webm")]);

  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    const images = (await host.ipc("list_images", { folderId, offset: 0, limit: 300 })).value ?? [];
    return queue && queue.current_operation === null && queue.pending_count === 0 && images.length === 200;
  }, "the scan of the folder finishes", 120_000);

  const pages = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__ipc")) return;
    const message = JSON.parse(request.postData() ?? "{}");
    if (message.cmd === "list_images" || message.cmd === "list_videos") pages.push({ cmd: message.cmd, ...message.args });
  });
  const thumbnails = new Map();
  page.on("request", (request) => {
    const url = request.url();
    if (url.includes("/__scheme/asset/")) thumbnails.set(url, (thumbnails.get(url) ?? 0) + 1);
  });

  // The first page is asked for beside the settings, not after their answer: the settings are held
  // back until the page's request has passed (for ten seconds at most, then let through).
  let pageAsked;
  const firstPage = new Promise((resolve) => (pageAsked = resolve));
  let pageBeforeSettings = null;
  const holdSettings = async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}");
    if (message.cmd === "list_images") pageAsked();
    if (message.cmd === "get_app_settings" && pageBeforeSettings === null) {
      pageBeforeSettings = await Promise.race([firstPage.then(() => true), new Promise((resolve) => setTimeout(() => resolve(false), 10_000))]);
    }
    await route.continue();
  };
  await page.route("**/__ipc", holdSettings);
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.locator(".folder-card .folder-link").first().click();
  await page.locator(".media-tile").first().waitFor();
  await page.unroute("**/__ipc", holdSettings);
  assertEqual(pageBeforeSettings, true, "the first page is asked for while the settings are unanswered");
  await expectNoErrorDisplay(page);
  assertEqual(pages[0], { cmd: "list_images", folderId, offset: 0, limit: 96, searchTerm: "", imageId: null, peopleIds: [] }, "the first page request");

  // Scroll to the end: the second page brings the other 104 and the loader row goes away.
  const scroller = page.locator(".gallery-scroll");
  let maxTiles = 0;
  const seen = new Set();
  for (let i = 0; i < 40; i += 1) {
    if (i > 0) await scroller.evaluate((el) => el.scrollBy(0, 600));
    await page.waitForTimeout(60);
    const ids = await page.locator(".media-tile").evaluateAll((tiles) => tiles.map((tile) => tile.dataset.id));
    ids.forEach((id) => seen.add(id));
    maxTiles = Math.max(maxTiles, ids.length);
  }
  await waitFor(() => pages.length >= 2, "the second page is requested");
  assertEqual(pages.slice(0, 2).map((p) => p.offset), [0, 96], "pages of 96");
  assertEqual(seen.size, 200, "every image is reached by scrolling");
  assertEqual(pages.map((p) => p.offset), [0, 96, 192], "pages of 96 until a short one (8)");
  assert(maxTiles < 300, `tiles in the document stay bounded: ${maxTiles}`);
  const repeated = [...thumbnails.entries()].filter(([, n]) => n > 1);
  assertEqual(repeated, [], "thumbnails requested more than once");

  // The scroll keys move the grid for as long as they are pressed, after a click in the gap at a
  // row's edge: the rows the click landed in are dropped as they leave the view, the scroller
  // keeps the focus.
  await scroller.evaluate((el) => el.scrollTo(0, 0));
  await waitFor(async () => (await page.locator('.media-row[style*="translateY(0px)"]').count()) === 1, "the grid is back at its top");
  await page.locator('.media-row[style*="translateY(0px)"]').click({ position: { x: 3, y: 3 } });
  const scrollState = () => scroller.evaluate((el) => ({ top: el.scrollTop, bottom: el.scrollHeight - el.clientHeight, focused: document.activeElement === el }));
  const pressUntil = async (key, test, what) => {
    await page.keyboard.press(key);
    await waitFor(async () => test(await scrollState()), what);
  };
  let presses = 0;
  for (let state = await scrollState(); state.top < state.bottom; state = await scrollState()) {
    assert(presses < 40, `PageDown reaches the end of the grid: at ${state.top} of ${state.bottom} after ${presses} presses`);
    const from = state.top;
    await pressUntil("PageDown", (now) => now.top > from, `PageDown ${presses + 1} moves the grid on from ${from}`);
    presses += 1;
  }
  assert(presses > 5, `the folder fills several views: ${presses} presses of PageDown`);
  assert((await scrollState()).focused, "the scroller keeps the focus");
  await pressUntil("Home", (now) => now.top === 0, "Home goes to the top");
  await pressUntil("End", (now) => now.top === now.bottom, "End goes to the end");
  const end = (await scrollState()).top;
  await pressUntil("ArrowUp", (now) => now.top < end, "ArrowUp moves up a row");
  await pressUntil("ArrowDown", (now) => now.top === end, "ArrowDown moves back down");
  await pressUntil("PageUp", (now) => now.top < end, "PageUp moves up");
  assertEqual(await page.locator(".media-tile.selected").count(), 0, "the click in the gap selected nothing");

  // Ctrl+A selects the tiles the user sees, not the 200 loaded nor the row drawn below the view:
  // Delete plans exactly those files (declined here), and "Unselect all" clears them.
  await scroller.evaluate((el) => el.scrollTo(0, 0));
  await waitFor(() => scroller.evaluate((el) => {
    const top = el.getBoundingClientRect().top;
    return el.scrollTop === 0 && [...el.querySelectorAll(".media-tile")].some((tile) => Math.abs(tile.getBoundingClientRect().top - top) < 40);
  }), "the first row is drawn again at the top");
  const toolbar = page.locator(".gallery-toolbar");
  await toolbar.click({ position: await emptySpot(toolbar) });
  await page.keyboard.press("Control+a");
  const tilesDrawn = await page.locator(".media-tile").count();
  const drawn = await page.locator(".media-tile").evaluateAll((tiles) => {
    const view = document.querySelector(".gallery-scroll").getBoundingClientRect();
    // A tile showing more than the gap between rows is seen.
    return tiles.filter((tile) => {
      const box = tile.getBoundingClientRect();
      return box.bottom > view.top + 12 && box.top < view.bottom - 12;
    }).map((tile) => tile.getAttribute("aria-label"));
  });
  await waitFor(async () => (await page.locator(".media-tile.selected").count()) === drawn.length, "every tile in view is selected");
  const selectedNames = await page.locator(".media-tile.selected").evaluateAll((tiles) => tiles.map((tile) => tile.getAttribute("aria-label")));
  assertEqual(selectedNames.sort(), [...drawn].sort(), "the selection is the tiles in view");
  assert(drawn.length > 0 && drawn.length < tilesDrawn, `only the tiles in view: ${drawn.length} of ${tilesDrawn} drawn, 200 loaded`);
  await host.scriptDialog("ask", false);
  await page.keyboard.press("Delete");
  await waitFor(async () => (await host.dialogs()).some((d) => d.kind === "ask"), "the deletion plan is shown");
  const declined = (await host.dialogs()).filter((d) => d.kind === "ask").pop().options.message.split("\n");
  assertEqual(declined.slice(2).sort(), [...drawn].sort(), "the plan lists exactly the selected tiles");
  await chooseMenuItem(host, "unselect");
  await page.locator(".media-tile").first().click({ button: "right" });
  await waitFor(async () => (await page.locator(".media-tile.selected").count()) === 0, "Unselect all clears the selection");

  // Two tiles chosen by click; Delete shows the plan with exactly those files.
  await page.locator(".media-tile").nth(0).click();
  await page.locator(".media-tile").nth(1).click();
  const chosen = await Promise.all([0, 1].map((i) => page.locator(".media-tile").nth(i).getAttribute("aria-label")));
  await host.scriptDialog("ask", true);
  await page.keyboard.press("Delete");
  await waitFor(async () => (await page.locator(".media-tile").count()) > 0 && !(await page.locator(`.media-tile[aria-label="${chosen[0]}"]`).count()), "the deleted tiles leave the grid");
  const asked = (await host.dialogs()).filter((d) => d.kind === "ask").pop().options;
  const lines = asked.message.split("\n");
  assertEqual(asked.title, "Move to recovery", "the plan's title");
  assertEqual(lines.slice(2).sort(), [...chosen].sort(), "the plan lists exactly the selected files");
  assert(/^2 files · \d+(\.\d)? (B|KB|MB)$/.test(lines[1]), `count and size line: ${lines[1]}`);
  const history = (await host.ipc("recovery_history", { offset: 0, limit: 10 })).value;
  assert(JSON.stringify(history).includes(chosen[0]), "the recovery history holds the deleted file");
  await expectNoErrorDisplay(page, 300);

  // The image viewer: opens on double-click, zooms on click, moves with the arrow keys. The page's
  // record of fetches starts afresh: it keeps at most 250 entries, most of them the grid's by now.
  await page.evaluate(() => performance.clearResourceTimings());
  await page.locator(".media-tile").nth(3).dblclick();
  const viewer = page.getByRole("dialog", { name: "Image viewer" });
  await viewer.locator("img.viewer-picture").waitFor({ state: "visible" });
  assertEqual(await viewer.locator(".viewer-counter").textContent(), "4 / 198", "the counter");
  await page.screenshot({ path: join(artifactsDir, "gallery-viewer-en.png") });
  await viewer.locator("img.viewer-picture").click();
  assert(await viewer.locator("img.viewer-picture.zoomed").isVisible(), "a click zooms");
  assertEqual(await viewer.locator(".viewer-counter").count(), 0, "the counter hides while zoomed");
  await viewer.locator("img.viewer-picture").click();
  const before = await viewer.locator("img.viewer-picture").getAttribute("src");
  // The viewer fetches and decodes the next picture ahead: once it is decoded, the step paints it
  // at once and never shows the loading tile in between.
  const nextPath = `/${await page.locator(".media-tile").nth(4).getAttribute("aria-label")}`;
  await waitFor(
    () => page.evaluate((path) => performance.getEntriesByType("resource").some((e) => decodeURIComponent(e.name).endsWith(path) && e.responseEnd > 0), nextPath),
    "the viewer fetches the next picture ahead",
  );
  await page.evaluate(async (path) => {
    const url = performance.getEntriesByType("resource").find((e) => decodeURIComponent(e.name).endsWith(path)).name;
    const picture = new Image();
    picture.src = url;
    await picture.decode();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    window.__loadingTileShown = false;
    new MutationObserver(() => {
      if (document.querySelector(".viewer-overlay .media-status-tile")) window.__loadingTileShown = true;
    }).observe(document.body, { childList: true, subtree: true });
  }, nextPath);
  const started = Date.now();
  await page.keyboard.press("ArrowRight");
  await waitFor(async () => (await viewer.locator("img.viewer-picture").getAttribute("src")) !== before && (await viewer.locator("img.viewer-picture").isVisible()), "the next image shows");
  console.log(`gallery: next image shown ${Date.now() - started} ms after the key (320×240 JPEG, asset scheme over the test host)`);
  assertEqual(await viewer.locator(".viewer-counter").textContent(), "5 / 198", "the counter after ArrowRight");
  assertEqual(await page.evaluate(() => window.__loadingTileShown), false, "the step to a picture decoded ahead shows no loading tile");
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "hidden" });

  // The video tab: the tile shows the duration, the viewer plays through range requests.
  let ranged = false;
  page.on("request", (request) => {
    if (request.url().includes("clip.webm") && request.headers()["range"]) ranged = true;
  });
  await page.getByRole("tab", { name: "Videos" }).click();
  const videoTile = page.locator(".media-tile").first();
  await videoTile.waitFor();
  assertEqual(await videoTile.locator(".tile-duration").textContent(), "0:04", "the video's duration");
  await videoTile.dblclick();
  const video = page.getByRole("dialog", { name: "Video viewer" }).locator("video");
  await video.waitFor();
  await video.evaluate((el) => el.play());
  await waitFor(() => video.evaluate((el) => el.currentTime > 0.3), "the video plays");
  assert(ranged, "the video is fetched with a Range request");
  await page.keyboard.press("Escape");

  // The viewer's accessible name is translated with the rest of the page.
  const viewerName = { en: "Image viewer", ar: "عارض الصور" };
  for (const locale of ["en", "ar"]) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.reload();
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await page.locator(".media-tile").first().waitFor();
    await page.locator(".media-tile").nth(2).click();
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `gallery overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `gallery-${locale}.png`) });
    await page.locator(".media-tile").nth(2).dblclick();
    await page.getByRole("dialog", { name: viewerName[locale] }).locator("img.viewer-picture").waitFor({ state: "visible" });
    await page.keyboard.press("i");
    assertEqual(await horizontalOverflow(page), [], `image viewer overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `gallery-viewer-info-${locale}.png`) });
    await page.keyboard.press("Escape");
  }

  // Both dates typed in the interface language's own form and applied; the first field's
  // calendar, in that language, leaves the second field free to click.
  const dates = [
    { locale: "en", start: "1/2/2020", end: "12/31/2030", month: "December 2030", picked: "01/15/2020", apply: "Apply Filters", startLabel: "Start date", endLabel: "End date" },
    { locale: "de", start: "2.1.2020", end: "31.12.2030", month: "Dezember 2030", picked: "15.01.2020", apply: textIn("de", "Apply Filters"), startLabel: textIn("de", "Start date"), endLabel: textIn("de", "End date") },
    { locale: "ar", start: "2/1/2020", end: "31/12/2030", month: "ديسمبر 2030", picked: "15/01/2020", apply: textIn("ar", "Apply Filters"), startLabel: textIn("ar", "Start date"), endLabel: textIn("ar", "End date") },
  ];
  for (const { locale, start, end, month, picked, apply, startLabel, endLabel } of dates) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.reload();
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await page.locator(".media-tile").first().waitFor();
    const first = page.getByRole("textbox", { name: startLabel, exact: true });
    const second = page.getByRole("textbox", { name: endLabel, exact: true });
    await first.click();
    await page.keyboard.type(start);
    await second.click();
    await page.keyboard.type(end);
    const asked = pages.length;
    await page.getByRole("button", { name: apply, exact: true }).click();
    // The grid may still be asking for the unfiltered list's next page as the button is clicked:
    // the applied filters are the request that starts the list over.
    const startsOver = () => pages.slice(asked).find((p) => p.offset === 0);
    await waitFor(() => startsOver() !== undefined, `the filters are applied (${locale})`);
    const sent = startsOver();
    assertEqual([sent.startTimestamp, sent.endTimestamp], [1577923200, 1924991999], `the typed range 2 January 2020 to 31 December 2030 (${locale})`);
    await page.locator(".media-tile").first().waitFor();

    await page.locator(".date-field-button").nth(1).click();
    const calendar = page.getByRole("group", { name: endLabel, exact: true });
    assertEqual(await calendar.locator(".date-calendar-title").textContent(), month, `the calendar's month (${locale})`);
    await page.locator(".date-field-button").nth(1).click();
    await page.locator(".date-field-button").first().click();
    const [calendarBox, secondBox] = await Promise.all([page.getByRole("group", { name: startLabel, exact: true }).boundingBox(), second.boundingBox()]);
    assert(calendarBox.y + calendarBox.height <= secondBox.y, `the first calendar (${JSON.stringify(calendarBox)}) leaves the second field (${JSON.stringify(secondBox)}) free (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `gallery-dates-${locale}.png`) });
    await page.getByRole("group", { name: startLabel, exact: true }).locator(".date-calendar-day", { hasText: /^15$/ }).click();
    assertEqual(await first.inputValue(), picked, `a day picked in the calendar (${locale})`);
    assertEqual(await second.inputValue(), end, `the second field keeps its day (${locale})`);
    await expectNoErrorDisplay(page, 300);
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
});
