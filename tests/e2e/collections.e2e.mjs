// Collections on a scanned folder: two images put into a new collection from the gallery, the
// collections page listing it with its counts, one image taken out on the collection's page, and
// that removal undone from the home page's "Activity and recovery" panel. Leaves screenshots of
// both pages in English and Arabic in tests/e2e/artifacts/.
import { assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem, openRoute, scannedFolder, screenshotsInBothLanguages } from "./lib/library.mjs";

await scenario("collections", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_collections", { folderId: 1, loadImages: false, limit: 1, offset: 0 }), "list_collections");
  const { folderId } = await scannedFolder(host, scratch, { name: "رحلة الصيف", count: 6 });
  const members = async () => {
    const list = (await host.ipc("list_collections", { folderId, loadImages: true, limit: 10, offset: 0 })).value ?? [];
    return (list[0]?.images ?? []).map((image) => image.id).sort((a, b) => a - b);
  };

  // Two images into a new collection, through the gallery's picker.
  await page.setViewportSize({ width: 1100, height: 800 });
  await openRoute(page, host, `/folder?id=${folderId}`);
  const tiles = page.locator(".media-tile");
  await tiles.nth(1).waitFor();
  await tiles.nth(0).click();
  await tiles.nth(1).click();
  await chooseMenuItem(host, "Add selected to collection");
  await tiles.nth(0).click({ button: "right" });
  const picker = page.getByRole("dialog", { name: "Select Collection" });
  await picker.waitFor();
  await picker.getByPlaceholder("Enter new collection name").fill("Summer trip");
  await picker.getByRole("button", { name: "Create New Collection" }).click();
  await picker.getByRole("button", { name: "Summer trip" }).click();
  await waitFor(async () => (await members()).length === 2, "two images join the collection");
  const before = await members();

  // The collections page lists it with its counts and opens it.
  await openRoute(page, host, `/folder/collections?id=${folderId}`);
  const row = page.locator(".collection-row");
  await row.waitFor();
  assert((await row.textContent()).includes("Summer trip"), "the row shows the collection's name");
  assert((await row.textContent()).includes("2 images · 0 videos"), `the row shows its counts: ${await row.textContent()}`);
  assertEqual(await page.locator(".collection-row img").count(), 1, "the row shows the first image's thumbnail");
  assert(await page.getByRole("button", { name: "Previous" }).isDisabled(), "Previous is disabled on the first page");
  assert(await page.getByRole("button", { name: "Next" }).isDisabled(), "Next is disabled on a short page");
  await row.click();
  await page.waitForURL(/\/folder\/collection\?/);
  await page.locator(".gallery-sidebar h2", { hasText: "Summer trip" }).waitFor();
  await waitFor(async () => (await page.locator(".media-tile").count()) === 2, "the collection page shows both images");
  assert(await page.getByText("2 images · 0 videos").isVisible(), "the sidebar counts both images");

  // Take one out: it leaves the page and the collection, the other stays.
  const removed = Number(await page.locator(".media-tile").first().getAttribute("data-id"));
  await chooseMenuItem(host, "Delete from collection");
  await page.locator(".media-tile").first().click({ button: "right" });
  await waitFor(async () => (await page.locator(".media-tile").count()) === 1, "the removed image leaves the page");
  assertEqual(await members(), before.filter((id) => id !== removed), "the collection holds only the other image");
  await expectNoErrorDisplay(page, 300);

  // Undo the removal from "Activity and recovery": the newest entry is the removal.
  await openRoute(page, host, "/");
  await page.getByRole("button", { name: "Activity and recovery" }).click();
  const panel = page.getByRole("dialog", { name: "Activity and recovery" });
  const entries = panel.locator(".recovery-entry");
  await entries.first().waitFor();
  assert((await entries.first().textContent()).includes("Collections"), `the newest entry is the collection edit: ${await entries.first().textContent()}`);
  await entries.first().getByRole("button", { name: "Restore" }).click();
  await waitFor(async () => JSON.stringify(await members()) === JSON.stringify(before), "the undo puts the image back into the collection");
  await page.keyboard.press("Escape");

  await openRoute(page, host, `/folder/collection?id=${folderId}&collectionId=${(await host.ipc("list_collections", { folderId, loadImages: false, limit: 1, offset: 0 })).value[0].id}`);
  await waitFor(async () => (await page.locator(".media-tile").count()) === 2, "the collection page shows the image again");

  const collectionId = (await host.ipc("list_collections", { folderId, loadImages: false, limit: 1, offset: 0 })).value[0].id;
  await screenshotsInBothLanguages(page, host, `/folder/collections?id=${folderId}`, "collections", () => page.locator(".collection-row").waitFor());
  await screenshotsInBothLanguages(page, host, `/folder/collection?id=${folderId}&collectionId=${collectionId}`, "collection", () => page.locator(".media-tile").nth(1).waitFor());
});
