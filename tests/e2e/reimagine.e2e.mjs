// The reimagine dialog opened from the gallery's context menu, against the fake cloud: a new
// image is generated from the source, then from the generated one (its own file as the input,
// the source's id as the owner), arrows move between entries except while the prompt has the
// focus, and Escape closes. Leaves screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, textIn, waitFor } from "./lib/harness.mjs";
import { startFakeCloud } from "./lib/fakeCloud.mjs";
import { openRoute } from "./lib/library.mjs";

const KEY = "e2e-reimagine-key";
const cloud = await startFakeCloud([KEY]);

await scenario(
  "reimagine",
  async ({ host, page, scratch }) => {
    assert((await host.ipc("set_app_key", { appKey: KEY })).ok, "the developer key is accepted");
    const folder = join(scratch, "home", "رحلة إلى البحر");
    mkdirSync(folder, { recursive: true });
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "2", "-q:v", "5", join(folder, "photo-%02d.jpg")]);
    const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
    assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
    const folderId = added.value.id;
    let images = [];
    await waitFor(async () => {
      images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value ?? [];
      return images.length === 2;
    }, "the scan of the folder finishes", 60_000);

    const sent = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__ipc")) return;
      const message = JSON.parse(request.postData() ?? "{}");
      if (message.cmd === "reimagine") sent.push(message.args);
    });
    await page.setViewportSize({ width: 1100, height: 800 });
    await page.goto(`${host.base}/folder?id=${folderId}`);
    const tile = page.locator(".media-tile").first();
    await tile.waitFor();
    const tileId = Number(await tile.getAttribute("data-id"));
    const image = images.find((i) => i.id === tileId);
    await host.request("/__test/menu", { method: "POST", body: { choose: "reimagine" } });
    await tile.click({ button: "right" });
    const dialog = page.getByRole("dialog", { name: "Reimagine" });
    await dialog.waitFor();
    assertEqual(await dialog.locator(".reimagine-caption").textContent(), "<Original image>", "the source is shown first");

    const prompt = dialog.locator("#reimagine-prompt");
    await prompt.fill("as a watercolour");
    await prompt.press("Enter");
    await waitFor(async () => (await dialog.locator(".reimagine-caption").textContent()) === "as a watercolour", "the generated image is shown");
    const firstOut = await dialog.locator("img.reimagine-picture").getAttribute("src");
    assert(decodeURIComponent(firstOut).includes("_reimagines"), `the new image is shown: ${firstOut}`);
    assertEqual(await prompt.inputValue(), "", "the prompt is emptied");

    // Again from the generated image: its file is the input, the source keeps the result.
    await prompt.fill("at night");
    await dialog.getByRole("combobox", { name: "Aspect ratio" }).selectOption("16:9");
    await dialog.getByRole("button", { name: "Reimagine" }).click();
    await waitFor(async () => (await dialog.locator(".reimagine-caption").textContent()) === "at night", "the second generated image is shown");
    assertEqual(sent.length, 2, "two generations");
    assertEqual(sent[0], { prompt: "as a watercolour", inputImagePath: image.path, imageId: image.id, rewrite: true, reimagineAspectRatio: null }, "first generation");
    assertEqual(sent[1].imageId, image.id, "the second is filed under the source");
    assertEqual(sent[1].reimagineAspectRatio, "16:9", "the chosen ratio");
    assert(sent[1].inputImagePath.includes("_reimagines") && sent[1].inputImagePath !== image.path, `the generated file is the input: ${sent[1].inputImagePath}`);
    const stored = (await host.ipc("get_reimagines", { folderId })).value;
    assertEqual(stored.find((g) => g.image.id === image.id)?.reimagines.length, 2, "both results are stored under the source");

    // Arrows type in the field; outside it they move between the three entries, wrapping.
    await prompt.fill("abc");
    await prompt.press("ArrowLeft");
    assertEqual(await dialog.locator(".reimagine-caption").textContent(), "at night", "ArrowLeft in the field keeps the entry");
    await dialog.locator(".reimagine-caption").click();
    await page.keyboard.press("ArrowRight");
    assertEqual(await dialog.locator(".reimagine-caption").textContent(), "<Original image>", "ArrowRight wraps to the source");
    await page.keyboard.press("ArrowLeft");
    assertEqual(await dialog.locator(".reimagine-caption").textContent(), "at night", "ArrowLeft wraps to the last");
    await expectNoErrorDisplay(page, 300);

    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      await tile.waitFor();
      await host.request("/__test/menu", { method: "POST", body: { choose: "reimagine" } });
      await tile.click({ button: "right" });
      const shown = page.getByRole("dialog", { name: textIn(locale, "Reimagine") });
      await shown.waitFor();
      await shown.locator("img.reimagine-picture").evaluate((img) => img.complete || new Promise((resolve) => img.addEventListener("load", resolve)));
      await page.waitForTimeout(200);
      assertEqual(await horizontalOverflow(page), [], `reimagine dialog overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `reimagine-${locale}.png`) });
      await page.keyboard.press("Escape");
      await shown.waitFor({ state: "hidden" });
    }
    await expectNoErrorDisplay(page, 300);

    // The Reimagines page shows a result generated in its own dialog at once, dialog still open.
    await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
    await openRoute(page, host, `/folder/reimagines?id=${folderId}`);
    const tiles = page.locator(".reimagine-grid .square-tile");
    await waitFor(async () => (await tiles.count()) === 3, "the source and its two results");
    await tiles.first().dblclick();
    const own = page.getByRole("dialog", { name: "Reimagine" });
    await own.waitFor();
    await own.locator("#reimagine-prompt").fill("in the snow");
    await own.locator("#reimagine-prompt").press("Enter");
    await waitFor(async () => (await own.locator(".reimagine-caption").textContent()) === "in the snow", "the page's dialog shows its result");
    await waitFor(async () => (await tiles.count()) === 4, "the page lists the new result");
    await page.keyboard.press("Escape");
    await own.waitFor({ state: "hidden" });
    await expectNoErrorDisplay(page, 300);
  },
  { hostEnv: cloud.env },
);
