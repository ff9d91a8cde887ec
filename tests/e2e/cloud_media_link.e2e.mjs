// A `kestrova://asset/…` link to a OneDrive item opens it in the image viewer over the page that
// is shown, from the fake cloud's replica: sign-in, a source with one picture, the link, the
// viewer with the picture from the zelm scheme; closing it leaves the page as it was. Leaves
// screenshots in English and Arabic in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, textIn, waitFor } from "./lib/harness.mjs";

const KEY = "e2e-cloud-media-key";

function jpegHex() {
  const dir = mkdtempSync(join(tmpdir(), "kestrova-jpeg-"));
  try {
    const file = join(dir, "beach.jpg");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "1", "-q:v", "5", file]);
    return readFileSync(file).toString("hex");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

await scenario(
  "cloud_media_link",
  async ({ host, page, cloud }) => {
    assert((await host.ipc("set_app_key", { appKey: KEY })).ok, "the developer key is accepted");
    await cloud.knob("/__fake/onedrive/polls", { until_connected: 0 });
    const connect = await host.ipc("onedrive_request", { action: "connect", args: {} });
    assert(connect.ok, `connect answers: ${JSON.stringify(connect)}`);
    await waitFor(async () => (await host.ipc("onedrive_request", { action: "poll", args: { session_id: connect.value.session_id } })).value?.connected === true, "OneDrive is connected");
    await cloud.knob("/__fake/onedrive/folder", { id: "f-beach", name: "Beach", files: [{ id: "pic-1", name: "beach.jpg", type: "image", size: 20_000 }] });
    const hex = jpegHex();
    for (const variant of ["original", "preview"]) await cloud.knob("/__fake/media", { id: "pic-1", variant, hex, type: "image/jpeg" });
    const added = await host.ipc("onedrive_request", { action: "add", args: { drive: "drive-1", item: "f-beach", limit_gib: 5, detect_faces: false, retain_originals: false } });
    assert(added.ok, `add answers: ${JSON.stringify(added)}`);
    await waitFor(async () => {
      const folders = (await host.ipc("list_folders")).value ?? [];
      const beach = folders.find((f) => f.name === "Beach");
      if (!beach) return false;
      const images = (await host.ipc("list_images", { folderId: beach.id, offset: 0, limit: 10 })).value ?? [];
      return images.some((image) => image.path.startsWith("zelm-cloud://pic-1"));
    }, "the OneDrive picture reaches the library", 60_000);

    await page.setViewportSize({ width: 1100, height: 800 });
    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      await page.locator(".library-home").waitFor();
      await expectNoErrorDisplay(page, 300);

      await host.emit("deep-link://new-url", ["kestrova://asset/pic-1"]);
      const viewer = page.getByRole("dialog", { name: textIn(locale, "Image viewer") });
      await viewer.waitFor();
      const picture = viewer.locator("img.viewer-picture");
      await picture.waitFor({ state: "visible" });
      assert(decodeURIComponent(await picture.getAttribute("src")).includes("pic-1/original"), "the viewer shows the item's original");
      await waitFor(async () => (await page.locator(".media-notice").textContent()).includes(textIn(locale, "Opened from OneDrive on this computer.")), "the notice says where it was opened");
      assertEqual(await viewer.getByRole("button", { name: textIn(locale, "Download") }).count(), 1, "a OneDrive item can be downloaded from the viewer");
      await expectNoErrorDisplay(page, 300);
      assertEqual(await horizontalOverflow(page), [], `cloud media viewer overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `cloud-media-link-${locale}.png`) });
      await page.keyboard.press("Escape");
      await viewer.waitFor({ state: "hidden" });
      assert(await page.locator(".library-home").isVisible(), "the home page is still there");
    }
    await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  },
  { cloud: true, cloudKeys: [KEY] },
);
