// Person labelling in the image viewer: a scanned folder gets two face detections on one image
// (written into the library as the face indexer writes them, since no face model runs here); the
// boxes are drawn over the picture, a new person is created and assigned from the panel, moved
// to the other detection, saved and read back, and the label removed again. Leaves screenshots
// in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, textIn, waitFor } from "./lib/harness.mjs";
import { binDir } from "./lib/fakeCloud.mjs";
import { chooseMenuItem } from "./lib/library.mjs";

// Detections as the indexer stores them: vec0 rows with the box, no person (-1) and a vector.
function addDetections(library, imageId, boxes) {
  const script = `
import sqlite3, struct, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.enable_load_extension(True)
c.load_extension(sys.argv[2])
for box in ${JSON.stringify(boxes)}:
    c.execute("INSERT INTO face_image_embeddings(x_start, y_start, x_end, y_end, face_id, image_id, vector) VALUES (?, ?, ?, ?, -1, ?, ?)", (*box, ${imageId}, struct.pack("1152f", *([0.03] * 1152))))
c.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, join(library, "data.db"), join(binDir, "vec0")]);
}

await scenario(
  "faces",
  async ({ host, page, scratch }) => {
    const folder = join(scratch, "home", "faces");
    mkdirSync(folder, { recursive: true });
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "2", "-q:v", "5", join(folder, "photo-%02d.jpg")]);
    const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
    assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
    const folderId = added.value.id;
    let images = [];
    await waitFor(async () => {
      const queue = (await host.ipc("get_queue_status")).value;
      images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value ?? [];
      return queue && queue.current_operation === null && queue.pending_count === 0 && images.length === 2;
    }, "the scan of the folder finishes", 60_000);

    await page.setViewportSize({ width: 1100, height: 800 });
    await page.goto(`${host.base}/folder?id=${folderId}`);
    const tile = page.locator(".media-tile").first();
    await tile.waitFor();
    const imageId = Number(await tile.getAttribute("data-id"));
    addDetections(join(scratch, "library"), imageId, [[0.1, 0.2, 0.4, 0.6], [0.55, 0.3, 1.2, 0.8]]);
    await tile.dblclick();
    const viewer = page.getByRole("dialog", { name: "Image viewer" });
    await viewer.locator("img.viewer-picture").waitFor();
    await viewer.getByRole("button", { name: "Toggle person bounding boxes" }).click();
    const panel = viewer.getByRole("complementary", { name: "Detected People" });
    await panel.waitFor();
    await viewer.locator(".face-box").first().waitFor();
    assertEqual(await viewer.locator(".face-box.unknown").count(), 2, "two unassigned boxes");
    // The second box reaches past the right edge and is cut at the picture's edge.
    const [picture, second] = await Promise.all([viewer.locator("img.viewer-picture").boundingBox(), viewer.locator(".face-box").nth(1).boundingBox()]);
    assert(Math.abs(second.x + second.width - (picture.x + picture.width)) <= 1, `box kept inside the picture: ${JSON.stringify({ picture, second })}`);
    assert(!(await panel.getByRole("button", { name: "Save" }).isEnabled()), "nothing to save yet");

    await panel.getByRole("combobox", { name: "Assign person" }).first().selectOption("create_new");
    await panel.getByPlaceholder("Enter new person name").fill("  Ana María  ");
    await panel.getByRole("button", { name: "Create", exact: true }).click();
    await waitFor(async () => (await panel.locator(".face-badge.known").count()) === 1, "the new person is assigned");
    // The gallery behind the viewer offers the new person in its filter at once, not only after
    // the page is entered again.
    await waitFor(async () => (await page.locator("#people-filter option").allTextContents()).includes("Ana María"), "the gallery's person filter lists the new person");
    assertEqual(await viewer.locator(".face-box.known").count(), 1, "the box turns blue");
    // One person per image: giving Ana to the second detection takes her off the first.
    const personId = await panel.getByRole("combobox", { name: "Assign person" }).first().inputValue();
    await panel.getByRole("combobox", { name: "Assign person" }).nth(1).selectOption(personId);
    assertEqual(await panel.getByRole("combobox", { name: "Assign person" }).first().inputValue(), "", "the first detection loses the person");
    await panel.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => !(await panel.getByRole("button", { name: "Save" }).isEnabled()), "the save ends");
    const people = (await host.ipc("list_faces", { folderId, loadImages: false, limit: 1000, offset: 0 })).value;
    assertEqual(people.map((p) => p.name), ["Ana María"], "the person is created with the trimmed name");
    const saved = (await host.ipc("get_image_faces", { imageId })).value;
    assertEqual(saved.map((f) => f.face_id > 0 ? f.face_id : null), [null, people[0].id], "the assignment is saved on the second detection");
    assertEqual((await panel.locator(".face-selected .chip").allTextContents()), ["Ana María"], "selected people");
    await expectNoErrorDisplay(page, 300);

    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      await tile.dblclick();
      const shown = page.getByRole("dialog", { name: textIn(locale, "Image viewer") });
      await shown.locator("img.viewer-picture").waitFor();
      await shown.getByRole("button", { name: textIn(locale, "Toggle person bounding boxes") }).click();
      await shown.locator(".face-box.known").waitFor();
      assertEqual(await horizontalOverflow(page), [], `face panel overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `faces-${locale}.png`) });
      await page.keyboard.press("Escape");
    }
    await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "en");

    // Removing the label and saving sends the removal.
    await tile.dblclick();
    await viewer.getByRole("button", { name: "Toggle person bounding boxes" }).click();
    await panel.getByRole("button", { name: "Remove label" }).click();
    await panel.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => ((await host.ipc("get_image_faces", { imageId })).value ?? []).every((f) => !(f.face_id > 0)), "the label is removed");
    await expectNoErrorDisplay(page, 300);

    // The person's page: "Remove from person" takes the image away, and the count with it.
    const detection = (await host.ipc("get_image_faces", { imageId })).value[1].id;
    const assigned = await host.ipc("save_image_face_assignments", { imageId, additions: [[detection, people[0].id]], removals: [] });
    assert(assigned.ok, `the person is assigned again: ${JSON.stringify(assigned)}`);
    await page.goto(`${host.base}/folder/faces?id=${folderId}&face_id=${people[0].id}`);
    await page.getByText("1 image", { exact: true }).waitFor();
    await page.locator(".media-tile").first().dblclick();
    const own = page.getByRole("dialog", { name: "Image viewer" });
    await own.locator("img.viewer-picture").waitFor();
    await chooseMenuItem(host, "remove");
    await own.locator("img.viewer-picture").click({ button: "right" });
    await page.getByText("0 images", { exact: true }).waitFor();
    await expectNoErrorDisplay(page, 300);
  },
);
