// A scanned library for the scenarios of the organisation pages: one folder of generated JPEGs,
// added through the back end and waited for until the queue is idle.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, sourceDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, waitFor } from "./harness.mjs";

export const ffmpeg = (args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);

/** Writes `count` frames of a test pattern as JPEGs into a new folder and scans it. */
export async function scannedFolder(host, scratch, { name = "photos", count = 6, source = "testsrc=size=320x240:rate=25", detectFaces = false, timeout = 90_000, beforeScan } = {}) {
  const folder = join(scratch, "home", name);
  mkdirSync(folder, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", source, "-frames:v", String(count), "-q:v", "5", join(folder, "photo-%03d.jpg")]);
  beforeScan?.(folder);
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  await waitForIdleQueue(host, async () => ((await host.ipc("list_images", { folderId, offset: 0, limit: 500 })).value ?? []).length === count, timeout);
  return { folder, folderId };
}

export async function waitForIdleQueue(host, also = async () => true, timeout = 60_000) {
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    return queue && queue.current_operation === null && queue.pending_count === 0 && (await also());
  }, "the work queue is idle", timeout);
}

/** The next native menu shown picks the item with this text. */
export function chooseMenuItem(host, text) {
  return host.request("/__test/menu", { method: "POST", body: { choose: text } });
}

/** Opens a route of the front end as a user would, through the address of the running page. */
export async function openRoute(page, host, route) {
  await page.goto(`${host.base}${route}`);
}

/**
 * Shows `route` in English and in Arabic at 1100×800, checks that nothing reaches past the window
 * and that no error is shown, and leaves `<name>-<locale>.png` in the artifacts folder. `ready`
 * (locale) waits for the page's content. Ends with the route shown in English again, since the
 * callers go on with English names.
 */
export async function screenshotsInBothLanguages(page, host, route, name, ready) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.setViewportSize({ width: 1100, height: 800 });
  for (const locale of ["en", "ar"]) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await openRoute(page, host, route);
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await ready(locale);
    await page.waitForTimeout(300);
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `${name} overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `${name}-${locale}.png`) });
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  await openRoute(page, host, route);
  await page.waitForFunction(() => document.documentElement.lang === "en");
  await ready("en");
}

const TOKENIZER = {
  normalizer: { type: "Lowercase" },
  pre_tokenizer: { type: "Whitespace" },
  model: { type: "WordPiece", unk_token: "[UNK]", vocab: { "[UNK]": 0, "[CLS]": 1, "[SEP]": 2, sunset: 3 } },
  post_processor: { type: "BertProcessing", cls: ["[CLS]", 1], sep: ["[SEP]", 2] },
};

/**
 * The tiny stand-ins of the local models (tests/support/make_onnx_models.py) in the library's
 * model folder, and the settings that make the library use them on this machine. `face` is the
 * detector's fixed output; without it no face model is installed.
 */
export async function useStandInModels(host, scratch, { face } = {}) {
  const models = join(scratch, "library", "models");
  mkdirSync(models, { recursive: true });
  const script = join(sourceDir, "tests/support/make_onnx_models.py");
  execFileSync("/usr/bin/python3", [script, "image", join(models, "tessel_image_encoder.onnx")]);
  execFileSync("/usr/bin/python3", [script, "text", join(models, "tessel_text_encoder.onnx")]);
  writeFileSync(join(models, "tokenizer.json"), JSON.stringify(TOKENIZER));
  if (face) execFileSync("/usr/bin/python3", [script, "face", join(models, "yolov12m-face.onnx"), JSON.stringify(face)]);
  const saved = await host.ipc("update_app_settings", {
    settings: {
      local_inference_backend: "cpu",
      cloud_sync_enabled: false,
      remote_media_access_enabled: false,
      use_local_search: true,
      use_local_indexing: true,
      use_local_face_detection: face !== undefined,
      gallery_size: "md",
    },
  });
  assert(saved.ok, `update_app_settings answers: ${JSON.stringify(saved)}`);
}
