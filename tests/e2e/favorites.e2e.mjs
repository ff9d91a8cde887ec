// The favourites page on a scanned folder of 36 favourite images: the first page is full, so
// "Next" leads to an empty second page and "Previous" back; the videos tab keeps its own page;
// "Remove from favorites" in a tile's menu takes the image off and reloads. The reimagines page
// of the same folder, which has no generated images, is shown too. Leaves screenshots of both
// pages in English and Arabic in tests/e2e/artifacts/.
import { assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem, openRoute, scannedFolder, screenshotsInBothLanguages } from "./lib/library.mjs";

await scenario("favorites", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("get_favorite_images", { folderId: 1, offset: 0, limit: 1 }), "get_favorite_images");
  const { folderId } = await scannedFolder(host, scratch, { count: 36 });
  for (const image of (await host.ipc("list_images", { folderId, offset: 0, limit: 50 })).value) {
    assert((await host.ipc("add_image_to_favorites", { imageId: image.id })).ok, "add_image_to_favorites");
  }
  const favoriteCount = async () => ((await host.ipc("get_favorite_images", { folderId, offset: 0, limit: 100 })).value ?? []).length;

  await page.setViewportSize({ width: 1100, height: 800 });
  await openRoute(page, host, `/folder/favorites?id=${folderId}`);
  const tiles = page.locator(".square-tile");
  await waitFor(async () => (await tiles.count()) === 36, "the first page holds 36 favourites");
  const next = page.getByRole("button", { name: "Next" });
  const previous = page.getByRole("button", { name: "Previous" });
  assert(await previous.isDisabled(), "Previous is disabled on the first page");
  await next.click();
  await page.getByText("Page 2").waitFor();
  await waitFor(async () => (await tiles.count()) === 0, "the second page is empty");
  assert(await next.isDisabled(), "Next is disabled after a short page");

  // The videos tab starts on its own first page; back on images, page 2 is shown again.
  await page.getByRole("tab", { name: "Videos" }).click();
  await page.getByText("Page 1").waitFor();
  await page.getByRole("tab", { name: "Images" }).click();
  await page.getByText("Page 2").waitFor();
  await previous.click();
  await waitFor(async () => (await tiles.count()) === 36, "Previous goes back to the full page");

  await chooseMenuItem(host, "Remove from favorites");
  await tiles.first().click({ button: "right" });
  await waitFor(async () => (await favoriteCount()) === 35, "the image is no longer a favourite");
  await waitFor(async () => (await tiles.count()) === 35, "the page reloads without it");
  await expectNoErrorDisplay(page, 300);

  await screenshotsInBothLanguages(page, host, `/folder/favorites?id=${folderId}`, "favorites", () => tiles.nth(34).waitFor());
  await openRoute(page, host, `/folder/reimagines?id=${folderId}`);
  await page.getByRole("heading", { name: "Reimagines" }).waitFor();
  assertEqual(await tiles.count(), 0, "a folder without generated images shows none");
  await screenshotsInBothLanguages(page, host, `/folder/reimagines?id=${folderId}`, "reimagines", (locale) => page.getByText(locale === "ar" ? "Ctrl+R للتحديث" : "Ctrl+R to refresh").waitFor());
});
