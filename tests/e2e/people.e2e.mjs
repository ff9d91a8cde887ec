// People and potential duplicates on a scanned folder with the stand-in face detector and image
// encoder: a person added on the people page, one face named, the person's page filling with the
// other look-alike faces once the face extension has run, "Remove from person" in the viewer
// taking an image off, and on the duplicates page the selection kept across reloads, the reloads
// on a sort change and on the page's own events, and the cyan pair marked as not duplicates. Leaves
// screenshots of the people, person and duplicates pages in English and Arabic.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem, openRoute, screenshotsInBothLanguages, useStandInModels, waitForIdleQueue } from "./lib/library.mjs";

// Solid pictures: every red one embeds (whole and as a face crop) to one vector and every cyan
// one to its opposite; sizes differ so that no two files are the same bytes.
const PICTURES = `
import sys
from PIL import Image
out = sys.argv[1]
for i in range(3):
    Image.new("RGB", (40 + i, 30), (255, 0, 0)).save(f"{out}/red{i}.png")
for i in range(2):
    Image.new("RGB", (40 + i, 30), (0, 255, 255)).save(f"{out}/cyan{i}.png")
`;

await scenario("people", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_faces", { folderId: 1 }), "list_faces");
  // One confident face in the upper left of every picture, and one below the score threshold.
  await useStandInModels(host, scratch, { face: { shape: [1, 2, 6], values: [64, 64, 320, 320, 0.95, 0, 0, 0, 10, 10, 0.1, 0] } });
  const folder = join(scratch, "home", "الأصدقاء");
  mkdirSync(folder, { recursive: true });
  execFileSync("/usr/bin/python3", ["-c", PICTURES, folder]);
  const added = await host.ipc("add_folder", { folderPath: folder, folderName: null, toOptimize: false, detectFaces: true, maxSideSize: 0 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  const folderId = added.value.id;
  await waitForIdleQueue(host, async () => ((await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value ?? []).length === 5, 90_000);
  const images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value;
  const idOf = (name) => images.find((image) => image.path.endsWith(`/${name}.png`)).id;
  // Face detection runs after the scan; every picture has its one confident face once it is done.
  await waitForIdleQueue(host, async () => {
    for (const image of images) if (((await host.ipc("get_image_faces", { imageId: image.id })).value ?? []).length !== 1) return false;
    return true;
  }, 90_000);

  // Add a person on the people page.
  await page.setViewportSize({ width: 1100, height: 800 });
  await openRoute(page, host, `/folder/faces?id=${folderId}`);
  await page.getByText("No people yet").waitFor();
  const name = page.getByPlaceholder("New person name");
  await name.fill("   ");
  assert(await page.getByRole("button", { name: "Add person" }).isDisabled(), "a name of only spaces cannot be added");
  await name.fill(" Ruby ");
  await name.press("Enter");
  const row = page.locator(".person-row", { hasText: "Ruby" });
  await row.waitFor();
  assert((await row.textContent()).includes("0 images"), `a new person has no images: ${await row.textContent()}`);
  assertEqual(await name.inputValue(), "", "the field is emptied after adding");

  // Name one red face (the viewer's face editor does this in the gallery); the extension brings
  // in the other reds and the list follows the faces-changed event.
  const ruby = (await host.ipc("list_faces", { folderId })).value.find((person) => person.name === "Ruby").id;
  const face = (await host.ipc("get_image_faces", { imageId: idOf("red0") })).value[0];
  const assigned = await host.ipc("add_image_to_face", { faceId: ruby, embeddingId: face.id, imageId: idOf("red0") });
  assert(assigned.ok, `add_image_to_face answers: ${JSON.stringify(assigned)}`);
  await waitFor(async () => (await row.textContent()).includes("3 images"), "the people page shows the extended person", 60_000);

  await row.click();
  await page.waitForURL(/face_id=/);
  await page.locator(".gallery-sidebar h2", { hasText: "Ruby" }).waitFor();
  const tiles = page.locator(".media-tile");
  await waitFor(async () => (await tiles.count()) === 3, "the person's page fills with the three red images");
  const shown = (await tiles.evaluateAll((all) => all.map((tile) => Number(tile.dataset.id)))).sort((a, b) => a - b);
  assertEqual(shown, ["red0", "red1", "red2"].map(idOf).sort((a, b) => a - b), "the person's images");
  await expectNoErrorDisplay(page, 300);

  // "Remove from person" in the viewer takes the image off the person and out of the page.
  const removed = shown[2];
  await page.locator(`.media-tile[data-id="${removed}"]`).dblclick();
  const picture = page.locator(".viewer-picture");
  await picture.waitFor();
  await chooseMenuItem(host, "Remove from person");
  await picture.click({ button: "right" });
  await waitFor(async () => ((await host.ipc("list_face_images", { faceId: ruby, limit: 10, offset: 0 })).value ?? []).length === 2, "the image leaves the person");
  await page.keyboard.press("Escape");
  await waitFor(async () => (await tiles.count()) === 2, "the page drops the removed image");
  assertEqual(await page.locator(`.media-tile[data-id="${removed}"]`).count(), 0, "the removed image is not shown");

  await screenshotsInBothLanguages(page, host, `/folder/faces?id=${folderId}`, "people", () => page.locator(".person-row").waitFor());
  await screenshotsInBothLanguages(page, host, `/folder/faces?id=${folderId}&face_id=${ruby}`, "person", () => tiles.nth(1).waitFor());

  // Duplicates: the reds and the cyans; the cyans marked as not duplicates leave the list.
  await openRoute(page, host, `/folder/duplicates?id=${folderId}`);
  const sets = page.locator(".duplicate-set");
  await waitFor(async () => (await sets.count()) === 2, "two duplicate sets are listed");
  const cyanSet = sets.filter({ has: page.locator(`[aria-label="cyan0.png"]`) });
  await cyanSet.getByRole("button", { name: "Select all images in this group" }).click();
  assertEqual(await cyanSet.locator('.square-tile[aria-selected="true"]').count(), 2, "the set's toggle selects both images");
  assert(await page.getByRole("button", { name: "Delete selected" }).isEnabled(), "a selection can be deleted");
  await screenshotsInBothLanguages(page, host, `/folder/duplicates?id=${folderId}`, "duplicates", async () => waitFor(async () => (await sets.count()) === 2, "the sets are shown"));
  await openRoute(page, host, `/folder/duplicates?id=${folderId}`);
  await waitFor(async () => (await sets.count()) === 2, "two duplicate sets are listed again");

  // The page reloads on a sort change, not on another folder's duplicates-changed, and its
  // selection outlives a reload except for images that left every set.
  const redSet = sets.filter({ has: page.locator(`[aria-label="red0.png"]`) });
  const redTile = (n) => redSet.locator(`.square-tile[aria-label="red${n}.png"]`);
  await redTile(0).click();
  await redTile(2).click();
  assertEqual(await redSet.locator('.square-tile[aria-selected="true"]').count(), 2, "two red images are selected");
  assert((await host.ipc("set_non_duplicates", { imageIds: [idOf("red2")] })).ok, "red2 leaves its set behind the page's back");
  await host.emit("duplicates-changed", { folder_id: folderId + 1000 });
  await page.waitForTimeout(700);
  assertEqual(await redSet.locator(".square-tile").count(), 3, "another folder's duplicates-changed does not reload");
  await page.getByLabel("Sort by").selectOption("least_similar");
  await waitFor(async () => (await redSet.locator(".square-tile").count()) === 2, "the sort change reloads the sets");
  assertEqual(await redSet.locator('.square-tile[aria-selected="true"]').count(), 1, "the selection keeps red0 and drops red2");
  assert(await redTile(0).getAttribute("aria-selected") === "true", "red0 stays selected");
  assert(await page.getByRole("button", { name: "Delete selected" }).isEnabled(), "the kept selection can still be deleted");

  // "Not duplicates" takes the cyan pair out of the list and out of the back end's sets.
  await sets.filter({ has: page.locator(`[aria-label="cyan0.png"]`) }).getByRole("button", { name: "Not duplicates" }).click();
  await waitFor(async () => (await sets.count()) === 1, "the cyan pair leaves the list");
  assertEqual(await sets.locator(".square-tile").count(), 2, "the red set stays");
  const left = ((await host.ipc("get_potential_duplicates", { folderId, sort: "random" })).value ?? []).map((set) => set.map((image) => image.id).sort((a, b) => a - b));
  assertEqual(left, [[idOf("red0"), idOf("red1")].sort((a, b) => a - b)], "the back end lists only the red pair");

  // A set left with one image is no longer listed once library-changed reloads the page.
  assert((await host.ipc("set_non_duplicates", { imageIds: [idOf("red1")] })).ok, "red1 leaves its set");
  await host.emit("library-changed", null);
  await waitFor(async () => (await sets.count()) === 0, "library-changed reloads and the last set is gone");
  assert(await page.getByRole("button", { name: "Delete selected" }).isDisabled(), "no selected image is left in any set");
  await expectNoErrorDisplay(page, 300);
});
