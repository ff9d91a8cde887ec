// What a user sees of pictures the browser cannot decode and of broken files, on a real scanned
// folder: a HEIC and a TIFF open in the image viewer as their display rendition (the originals
// stay as they are), a damaged picture says so in its tile and its viewer, an unplayable and a
// cut-short video say why in the video viewer, and the Indexed section of "Activity and recovery"
// names each file with a scan issue. In English and Arabic; screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, Skip, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";

const ffmpeg = (args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
const MAGENTA = "color=c=0xff00ff:size=320x240";

await scenario("mediaproblems", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_images", { folderId: 1, offset: 0, limit: 1 }), "list_images");
  const folder = join(scratch, "home", "Phone");
  mkdirSync(folder, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", MAGENTA, "-frames:v", "1", join(folder, "plain.png")]);
  try {
    execFileSync("vips", ["copy", join(folder, "plain.png"), join(folder, "phone.heic")]);
  } catch {
    throw new Skip("vips cannot write HEIC here");
  }
  ffmpeg(["-f", "lavfi", "-i", MAGENTA, "-frames:v", "1", join(folder, "scan.tif")]);
  writeFileSync(join(folder, "damaged.jpg"), Buffer.from("\xff\xd8\xff\xe0 not the rest of a picture", "latin1"));
  writeFileSync(join(folder, "empty.jpg"), Buffer.alloc(0));
  // MPEG-4 Part 2 in a MOV, which the browser does not decode, and an MP4 cut short
  // before its index.
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "mpeg4", join(folder, "camcorder.mov")]);
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", join(scratch, "whole.mp4")]);
  writeFileSync(join(folder, "cut.mp4"), readFileSync(join(scratch, "whole.mp4")).subarray(0, 2048));
  const heicSize = statSync(join(folder, "phone.heic")).size;

  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    const images = (await host.ipc("list_images", { folderId, offset: 0, limit: 50 })).value ?? [];
    return queue && queue.current_operation === null && queue.pending_count === 0 && images.length === 5;
  }, "the scan of the folder finishes", 60_000);

  await page.setViewportSize({ width: 1100, height: 800 });
  for (const locale of ["en", "ar"]) {
    const t = (english) => textIn(locale, english);
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.goto(page.url().replace(/\/folder.*$/, "/"));
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await page.locator(".folder-card .folder-link").first().click();
    const tile = (name) => page.locator(`.media-tile[aria-label="${name}"]`);
    await tile("damaged.jpg").waitFor();

    // The damaged picture's tile says so; the others show their picture.
    await tile("damaged.jpg").locator(".tile-unreadable").waitFor();
    assertEqual(await tile("damaged.jpg").locator(".tile-unreadable-text").textContent(), t("Damaged or unsupported file"), "the damaged tile's text");
    for (const name of ["phone.heic", "scan.tif", "plain.png"]) {
      await waitFor(() => tile(name).locator("img.tile-picture").evaluate((img) => img.complete && img.naturalWidth > 0), `${name}'s tile shows its picture`);
    }
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `gallery overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `mediaproblems-gallery-${locale}.png`) });

    // HEIC and TIFF: the viewer draws the whole picture, at its size, in magenta.
    const viewer = page.getByRole("dialog", { name: t("Image viewer") });
    for (const name of ["phone.heic", "scan.tif"]) {
      await tile(name).dblclick();
      const picture = viewer.locator("img.viewer-picture");
      await picture.waitFor({ state: "visible" });
      const drawn = await picture.evaluate((img) => {
        const canvas = document.createElement("canvas");
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext("2d");
        context.drawImage(img, 0, 0);
        return { width: img.naturalWidth, height: img.naturalHeight, middle: [...context.getImageData(160, 120, 1, 1).data].slice(0, 3) };
      });
      assertEqual([drawn.width, drawn.height], [320, 240], `${name} is shown at its size`);
      assert(drawn.middle[0] > 230 && drawn.middle[1] < 30 && drawn.middle[2] > 230, `${name} shows its own picture: ${drawn.middle}`);
      assertEqual(await viewer.locator(".media-status-tile").count(), 0, `${name} shows no error`);
      if (name === "phone.heic") await page.screenshot({ path: join(artifactsDir, `mediaproblems-heic-${locale}.png`) });
      await page.keyboard.press("Escape");
      await viewer.waitFor({ state: "hidden" });
    }

    // The damaged picture's viewer says it cannot show it, once, and why.
    await tile("damaged.jpg").dblclick();
    const status = viewer.locator(".media-status-tile");
    await status.waitFor();
    // The tile says "Loading..." until the picture has failed.
    await waitFor(async () => (await status.locator("h3").textContent()) !== t("Loading..."), "the damaged picture has failed to load");
    assertEqual(await status.locator("h3").textContent(), t("Unable to load image"), "the viewer's heading");
    assertEqual(await status.locator(".status-detail").allTextContents(), [t("The picture is damaged or in a format this app cannot show")], "the viewer's reason");
    await expectNoErrorDisplay(page, 300);
    await page.screenshot({ path: join(artifactsDir, `mediaproblems-damaged-${locale}.png`) });
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "hidden" });

    // Videos: the cut-short one, which has neither a frame nor a running time, is marked in its
    // tile as a damaged picture is, instead of a plain placeholder reading "0:00".
    await page.getByRole("tab", { name: t("Videos") }).click();
    await tile("cut.mp4").locator(".tile-unreadable").waitFor();
    assertEqual(await tile("cut.mp4").locator(".tile-unreadable-text").textContent(), t("Damaged or unsupported file"), "the cut video's tile");
    assertEqual(await tile("cut.mp4").locator(".tile-duration").count(), 0, "the cut video's tile shows no running time");
    assertEqual(await tile("camcorder.mov").locator(".tile-unreadable").count(), 0, "a video with a frame is not marked");
    assertEqual(await tile("camcorder.mov").locator(".tile-duration").textContent(), "0:02", "the camcorder clip's running time");
    await page.screenshot({ path: join(artifactsDir, `mediaproblems-videos-${locale}.png`) });

    // Neither plays, and each says why instead of leaving a black box.
    const videoViewer = page.getByRole("dialog", { name: t("Video viewer") });
    for (const name of ["camcorder.mov", "cut.mp4"]) {
      await tile(name).dblclick();
      const videoStatus = videoViewer.locator(".media-status-tile");
      await videoStatus.waitFor({ timeout: 15_000 });
      await waitFor(async () => (await videoStatus.locator("h3").textContent()) !== t("Downloading video..."), `${name} has failed to load`);
      assertEqual(await videoStatus.locator("h3").textContent(), t("Unable to load video"), `${name}: the heading`);
      assertEqual(await videoStatus.locator(".status-detail").allTextContents(), [t("The video is damaged or in a format this app cannot play")], `${name}: the reason`);
      assertEqual(await videoViewer.locator("video").count(), 0, `${name}: no black player is left`);
      await expectNoErrorDisplay(page, 300);
      await page.screenshot({ path: join(artifactsDir, `mediaproblems-video-${name.replace(".", "-")}-${locale}.png`) });
      await page.keyboard.press("Escape");
      await videoViewer.waitFor({ state: "hidden" });
    }

    // The Indexed section, as soon as its tab opens, names every file the scan could not show,
    // each with a short reason in the user's language and the decoder's own words beside it.
    await page.locator(".sidebar-home").click();
    await page.getByRole("button", { name: t("Activity and recovery") }).click();
    const panel = page.getByRole("dialog", { name: t("Activity and recovery") });
    await panel.getByRole("tab", { name: t("Indexed") }).click();
    await waitFor(async () => (await panel.locator(".coverage-block .recovery-path").count()) > 0, "the scan issues are listed without pressing Refresh");
    const listed = (await panel.locator(".coverage-block .recovery-path").allTextContents()).join("\n");
    for (const name of ["damaged.jpg", "cut.mp4", "empty.jpg"]) assert(listed.includes(join(folder, name)), `${name} is named among the issues: ${listed}`);
    for (const name of ["phone.heic", "scan.tif", "plain.png"]) assert(!listed.includes(name), `${name} has no issue: ${listed}`);
    const issue = (name) => panel.locator(".coverage-block .recovery-path").filter({ hasText: join(folder, name) });
    for (const [name, summary, detailed] of [["damaged.jpg", "Damaged or unsupported picture", true], ["cut.mp4", "Video cut short or unreadable", true], ["empty.jpg", "Empty file", false]]) {
      assertEqual(await issue(name).locator(".issue-summary").textContent(), t(summary), `${name}'s reason`);
      assertEqual(await issue(name).locator(".issue-detail").count(), detailed ? 1 : 0, `${name}'s detail`);
    }
    // The scan's time is written in the interface language.
    const scanned = await panel.locator(".coverage-block p.muted").first().textContent();
    if (locale === "ar") assert(!/[A-Za-z]/.test(scanned), `the scan time is in Arabic: ${scanned}`);
    else assert(/[A-Za-z]/.test(scanned), `the scan time names its month in English: ${scanned}`);
    assertEqual(await horizontalOverflow(page), [], `indexed section overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `mediaproblems-indexed-${locale}.png`) });
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "hidden" });
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  assertEqual(statSync(join(folder, "phone.heic")).size, heicSize, "the HEIC original is left as it was");
});
