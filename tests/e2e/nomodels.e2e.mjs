// A library without local models, as a new user has it: every AI path says where its result would
// be that the models are missing and where to add them, instead of an empty grid or page. Text
// search, "Find similar", the Duplicates page (with a byte-identical copy in the folder), the
// People page and a group keyword (not the hosted service's account message); the folder card
// says it waits for models. In English and Arabic; screenshots in
// tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";

const ffmpeg = (args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);

await scenario("nomodels", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_images", { folderId: 1, offset: 0, limit: 1 }), "list_images");
  const status = (await host.ipc("get_local_model_status")).value;
  assert(status && !status.model_files_exist && !status.image_model_files_exist && !status.face_model_files_exist, `a new library has no models: ${JSON.stringify(status)}`);
  const folder = join(scratch, "home", "Pictures");
  mkdirSync(folder, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "3", "-q:v", "5", join(folder, "photo-%d.jpg")]);
  copyFileSync(join(folder, "photo-1.jpg"), join(folder, "copy-of-photo-1.jpg"));
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: true, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    const images = (await host.ipc("list_images", { folderId, offset: 0, limit: 50 })).value ?? [];
    return queue && queue.current_operation === null && queue.pending_count === 0 && images.length === 4;
  }, "the scan of the folder finishes", 60_000);

  const created = await host.ipc("create_group", { folderId, name: "Trips", startTimestamp: null, endTimestamp: null });
  assert(created.ok, `create_group answers: ${JSON.stringify(created)}`);

  await page.setViewportSize({ width: 1100, height: 800 });
  for (const locale of ["en", "ar"]) {
    const t = (english) => textIn(locale, english);
    // The arrow points along the reading direction: "←" in Arabic.
    assertEqual(t("→"), locale === "ar" ? "←" : "→", `the settings path's arrow (${locale})`);
    const hint = t("Add the models in {{place}}; the README's “Local models” section says where to get them.").replace("{{place}}", `${t("App Settings")} ${t("→")} ${t("Inference")}`);
    const notice = async (message, where) => {
      const shown = page.locator(".models-notice");
      await shown.first().waitFor({ timeout: 10_000 });
      assertEqual(await shown.first().locator("strong").textContent(), t(message), `${where}: the notice (${locale})`);
      assertEqual(await shown.first().locator("span").textContent(), hint, `${where}: where to add the models (${locale})`);
      await expectNoErrorDisplay(page, 300);
      assertEqual(await horizontalOverflow(page), [], `${where} overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `nomodels-${where}-${locale}.png`) });
    };
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.goto(`${host.base}/?token=${host.token}`);
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);

    // The folder card: indexing waits for the models.
    const card = page.locator(".folder-card").first();
    await waitFor(async () => (await card.locator(".status-badge").textContent()) === t("Waiting for models"), "the card waits for models");
    await page.screenshot({ path: join(artifactsDir, `nomodels-home-${locale}.png`) });

    // Text search.
    await page.goto(`${host.base}/folder?id=${folderId}`);
    await page.locator(".media-tile").first().waitFor();
    const search = page.getByPlaceholder(t("Search images..."));
    await search.fill("a red bicycle");
    await search.press("Enter");
    await notice("Text search needs the local AI models, which are not installed, so it cannot find anything yet.", "search");
    // The gallery's notice keeps the toolbar's inset on both sides, away from the window's edge
    // and the sidebar.
    const [noticeBox, columnBox] = await Promise.all([page.locator(".models-notice").first().boundingBox(), page.locator(".gallery-scroll").boundingBox()]);
    assert(noticeBox.x >= columnBox.x + 8 && noticeBox.x + noticeBox.width <= columnBox.x + columnBox.width - 8, `the notice is inset (${locale}): ${JSON.stringify({ noticeBox, columnBox })}`);
    await search.fill("");
    await search.press("Enter");

    // "Find similar" from a tile's menu.
    await host.request("/__test/menu", { method: "POST", body: { choose: "similar" } });
    await page.locator(".media-tile").first().click({ button: "right" });
    await notice("Finding similar media needs the local AI models, which are not installed.", "similar");

    // Duplicates, although the folder holds a byte-identical copy.
    await page.goto(`${host.base}/folder/duplicates?id=${folderId}`);
    await notice("Finding duplicates needs the local AI models, which are not installed, so no duplicates are shown yet.", "duplicates");

    // People.
    await page.goto(`${host.base}/folder/faces?id=${folderId}`);
    await notice("Finding people needs the local face model, which is not installed, so no faces are found yet.", "people");

    // A group keyword: said where the keyword would appear, nothing stored.
    await page.goto(`${host.base}/folder/groups?id=${folderId}`);
    await page.locator(".group-row", { hasText: "Trips" }).getByRole("button", { name: t("Edit") }).click();
    const edit = page.getByRole("dialog", { name: t("Edit Group") });
    await edit.getByPlaceholder(t("Add keyword...")).fill("beach");
    await edit.getByRole("button", { name: t("Add"), exact: true }).click();
    await notice("Group keywords need the local AI models, which are not installed, so this keyword cannot be added yet.", "keyword");
    assertEqual(await edit.locator(".keyword-list .chip").count(), 0, `no keyword is shown as added (${locale})`);
    assertEqual((await host.ipc("list_groups", { folderId })).value[0].keywords ?? [], [], "no keyword is stored");
    await edit.getByRole("button", { name: t("Close"), exact: true }).last().click();
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
});
