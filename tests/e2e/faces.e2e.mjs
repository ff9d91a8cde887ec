// Person labelling in the image viewer on a folder indexed through the fake cloud, whose face
// service finds one face per image: the box is drawn over the picture, a new person is created
// and assigned from the panel, the assignment is saved and read back, and the label removed
// again. Leaves screenshots in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, waitFor } from "./lib/harness.mjs";
import { startFakeCloud } from "./lib/fakeCloud.mjs";

const KEY = "e2e-faces-key";
const cloud = await startFakeCloud([KEY]);

await scenario(
  "faces",
  async ({ host, page, scratch }) => {
    assert((await host.ipc("set_app_key", { appKey: KEY })).ok, "the developer key is accepted");
    const folder = join(scratch, "home", "faces");
    mkdirSync(folder, { recursive: true });
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "2", "-q:v", "5", join(folder, "photo-%02d.jpg")]);
    const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: true, maxSideSize: 1920 });
    assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
    const folderId = added.value.id;
    let images = [];
    await waitFor(async () => {
      images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value ?? [];
      if (images.length !== 2) return false;
      const faces = await Promise.all(images.map((image) => host.ipc("get_image_faces", { imageId: image.id })));
      return faces.every((reply) => reply.ok && reply.value.length > 0);
    }, "the folder is indexed with its faces", 90_000);

    await page.setViewportSize({ width: 1100, height: 800 });
    await page.goto(`${host.base}/folder?id=${folderId}`);
    const tile = page.locator(".media-tile").first();
    await tile.waitFor();
    const imageId = Number(await tile.getAttribute("data-id"));
    await tile.dblclick();
    const viewer = page.getByRole("dialog", { name: "Image viewer" });
    await viewer.locator("img.viewer-picture").waitFor();
    await viewer.getByRole("button", { name: "Toggle person bounding boxes" }).click();
    const panel = viewer.getByRole("complementary", { name: "Detected People" });
    await panel.waitFor();
    await viewer.locator(".face-box").first().waitFor();
    assertEqual(await viewer.locator(".face-box.unknown").count(), 1, "one unassigned box");
    assert(!(await panel.getByRole("button", { name: "Save" }).isEnabled()), "nothing to save yet");

    await panel.getByRole("combobox", { name: "Assign person" }).selectOption("create_new");
    await panel.getByPlaceholder("Enter new person name").fill("  Ana María  ");
    await panel.getByRole("button", { name: "Create", exact: true }).click();
    await waitFor(async () => (await panel.locator(".face-badge.known").count()) === 1, "the new person is assigned");
    assertEqual(await viewer.locator(".face-box.known").count(), 1, "the box turns blue");
    await panel.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => !(await panel.getByRole("button", { name: "Save" }).isEnabled()), "the save ends");
    const people = (await host.ipc("list_faces", { folderId, loadImages: false, limit: 1000, offset: 0 })).value;
    assertEqual(people.map((p) => p.name), ["Ana María"], "the person is created with the trimmed name");
    const saved = (await host.ipc("get_image_faces", { imageId })).value;
    assertEqual(saved.map((f) => f.face_id), [people[0].id], "the assignment is saved");
    assertEqual((await panel.locator(".face-selected .chip").allTextContents()), ["Ana María"], "selected people");
    await expectNoErrorDisplay(page, 300);

    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      await tile.dblclick();
      await viewer.locator("img.viewer-picture").waitFor();
      await viewer.getByRole("button", { name: "Toggle person bounding boxes" }).click();
      await viewer.locator(".face-box.known").waitFor();
      assertEqual(await horizontalOverflow(page), [], `face panel overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `faces-${locale}.png`) });
      await page.keyboard.press("Escape");
    }

    // Removing the label and saving sends the removal.
    await tile.dblclick();
    await viewer.getByRole("button", { name: "Toggle person bounding boxes" }).click();
    await panel.getByRole("button", { name: "Remove label" }).click();
    await panel.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => ((await host.ipc("get_image_faces", { imageId })).value ?? []).every((f) => !(f.face_id > 0)), "the label is removed");
    await expectNoErrorDisplay(page, 300);
  },
  { hostEnv: cloud.env },
);
