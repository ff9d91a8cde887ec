// A local image model file that cannot run (here: cut off half-way, as an interrupted copy leaves
// it): indexing fails its job instead of completing with nothing indexed, and the folder card and
// App Settings → Inference say what is wrong with which file and the way out, in English and
// Arabic. Screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, skipWhenUnavailable, sourceDir, textIn, waitFor } from "./lib/harness.mjs";

const MODEL = "tessel_image_encoder.onnx";

await scenario("modelerror", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_images", { folderId: 1, offset: 0, limit: 1 }), "list_images");
  const models = join(scratch, "library", "models");
  mkdirSync(models, { recursive: true });
  const whole = join(scratch, "whole.onnx");
  execFileSync("/usr/bin/python3", [join(sourceDir, "tests/support/make_onnx_models.py"), "image", whole]);
  const bytes = readFileSync(whole);
  writeFileSync(join(models, MODEL), bytes.subarray(0, Math.floor(bytes.length / 2)));
  const saved = await host.ipc("update_app_settings", {
    settings: {
      local_inference_backend: "cpu",
      cloud_sync_enabled: false,
      remote_media_access_enabled: false,
      use_local_search: false,
      use_local_indexing: true,
      use_local_face_detection: false,
      gallery_size: "md",
    },
  });
  assert(saved.ok, `update_app_settings answers: ${JSON.stringify(saved)}`);

  const folder = join(scratch, "home", "Pictures");
  mkdirSync(folder, { recursive: true });
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "3", "-q:v", "5", join(folder, "photo-%d.jpg")]);
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;

  // The image step's load records why the file cannot be used; nothing is counted as indexed.
  let status = null;
  await waitFor(async () => {
    status = (await host.ipc("get_local_model_status")).value;
    return status?.image_model_error != null;
  }, "the image model's problem is reported", 60_000);
  assertEqual(status.image_model_error.kind, "unreadable", `the status says the file cannot be read: ${JSON.stringify(status)}`);
  assertEqual(status.image_encoder_loaded, false, "no image model is loaded");
  const listed = (await host.ipc("list_folders")).value?.find((f) => f.id === folderId);
  assertEqual(listed?.indexed_count ?? 0, 0, "nothing is counted as indexed");

  await page.setViewportSize({ width: 1100, height: 800 });
  for (const locale of ["en", "ar"]) {
    const t = (english) => textIn(locale, english);
    const problem = `${t("The model file {{file}} cannot be used: it is damaged or incomplete.").replace("{{file}}", MODEL)} ${t("Download it again, or replace the file in the models folder of the library.")}`;
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.goto(`${host.base}/?token=${host.token}`);
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);

    const card = page.locator(".folder-card").first();
    await waitFor(async () => (await card.locator(".status-badge").textContent()) === t("Model cannot be used"), `the card says the model cannot be used (${locale})`);
    assertEqual(await card.locator(".folder-problem").textContent(), problem, `the card says why and what to do (${locale})`);
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `home overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `modelerror-home-${locale}.png`) });

    await page.getByRole("button", { name: t("Settings"), exact: true }).click();
    const dialog = page.getByRole("dialog", { name: t("App Settings") });
    await dialog.waitFor();
    await dialog.getByRole("tab", { name: t("Inference") }).click();
    const alert = dialog.locator(".model-problem [role=alert]");
    await alert.waitFor();
    assertEqual(await alert.textContent(), problem, `Settings → Inference says why and what to do (${locale})`);
    assert(await dialog.locator(".model-problem button").isVisible(), `the download is offered again (${locale})`);
    await expectNoErrorDisplay(page, 300);
    await page.screenshot({ path: join(artifactsDir, `modelerror-settings-${locale}.png`) });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
});
