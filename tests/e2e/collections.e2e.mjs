// Collections on a scanned folder: two images put into a new collection from the gallery, the
// collections page listing it with its counts, one image taken out on the collection's page, and
// that removal undone from the home page's "Activity and recovery" panel; a removal whose
// collection was deleted since is refused with the reason and no longer offered. Leaves
// screenshots of both pages in English and Arabic in tests/e2e/artifacts/. An assistant's new collection, made
// through the application's own MCP service, joins the open collections page without a reload.
import { mkdirSync, readFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, closeExpectedError, expectNoErrorDisplay, scenario, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem, openRoute, scannedFolder, screenshotsInBothLanguages } from "./lib/library.mjs";

// One tool call to the running application's MCP service, as the `--mcp` proxy sends it.
function callTool(scratch, name, args) {
  const { port, token } = JSON.parse(readFileSync(join(scratch, "library", "mcp-service.json"), "utf8"));
  const request = { token, message: { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } } };
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host: "127.0.0.1", port }, () => socket.write(JSON.stringify(request) + "\n"));
    let text = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end < 0) return;
      socket.destroy();
      const reply = JSON.parse(text.slice(0, end));
      if (reply.error || reply.response?.error || reply.response?.result?.isError) reject(new Error(`${name}: ${text}`));
      else resolve(reply.response.result);
    });
    socket.on("error", reject);
  });
}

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
  // With one image left, the collections page counts it in the singular.
  await openRoute(page, host, `/folder/collections?id=${folderId}`);
  await waitFor(async () => (await row.textContent()).includes("1 image · 0 videos"), "the row counts one image in the singular");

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

  // An assistant makes a collection while the page is open: the page lists it on its own.
  await openRoute(page, host, `/folder/collections?id=${folderId}`);
  await page.locator(".collection-row").first().waitFor();
  const sources = (await callTool(scratch, "list_media_sources", {})).structuredContent.sources;
  assert(sources.length === 1 && sources[0].id, `the library has one source: ${JSON.stringify(sources)}`);
  await callTool(scratch, "manage_collection", { operation: "create", name: "From the assistant", source_id: sources[0].id });
  await waitFor(async () => (await page.locator(".collection-row", { hasText: "From the assistant" }).count()) === 1,
    "the assistant's collection joins the open page");
  await expectNoErrorDisplay(page, 300);

  const listed = (await host.ipc("list_collections", { folderId, loadImages: false, limit: 10, offset: 0 })).value;
  const collectionId = listed.find((collection) => collection.name === "Summer trip").id;
  await screenshotsInBothLanguages(page, host, `/folder/collections?id=${folderId}`, "collections", () => page.locator(".collection-row").nth(1).waitFor());
  await screenshotsInBothLanguages(page, host, `/folder/collection?id=${folderId}&collectionId=${collectionId}`, "collection", () => page.locator(".media-tile").nth(1).waitFor());

  // A name longer than a folder's may be is refused with its own message, in both languages, and
  // no collection is made.
  mkdirSync(artifactsDir, { recursive: true });
  for (const locale of ["en", "ar"]) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await openRoute(page, host, `/folder?id=${folderId}`);
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await tiles.nth(0).waitFor();
    await tiles.nth(0).click();
    await chooseMenuItem(host, textIn(locale, "Add selected to collection"));
    await tiles.nth(0).click({ button: "right" });
    const named = page.getByRole("dialog", { name: textIn(locale, "Select Collection") });
    await named.waitFor();
    await named.getByPlaceholder(textIn(locale, "Enter new collection name")).fill("ن".repeat(201));
    await named.getByRole("button", { name: textIn(locale, "Create New Collection") }).click();
    await page.getByRole("alertdialog").waitFor();
    await page.screenshot({ path: join(artifactsDir, `collection-name-too-long-${locale}.png`) });
    await closeExpectedError(page, "Collection names must contain at most 200 characters", locale);
  }
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  const after = (await host.ipc("list_collections", { folderId, loadImages: false, limit: 10, offset: 0 })).value;
  assertEqual(after.length, listed.length, "the refused name made no collection");

  // An image taken out of a collection that is then deleted: the removal cannot be undone. The
  // panel says why, in words, and from then on offers no restore for it.
  assert((await host.ipc("delete_image_from_collection", { collectionId, imageId: removed })).ok, "the image leaves the collection");
  assert((await host.ipc("delete_collection", { collectionId })).ok, "the collection is deleted");
  await openRoute(page, host, "/");
  const openPanel = async () => {
    await page.getByRole("button", { name: "Activity and recovery" }).click();
    await entries.first().waitFor();
    assert((await entries.first().textContent()).includes("Collections"), `the newest entry is the removal: ${await entries.first().textContent()}`);
  };
  await openPanel();
  await entries.first().getByRole("button", { name: "Restore" }).click();
  await page.getByRole("alertdialog").waitFor();
  await page.screenshot({ path: join(artifactsDir, "collection-gone-undo-en.png") });
  const refusal = await page.getByRole("alertdialog").textContent();
  assert(refusal.includes("The picture itself is unchanged; add it again if you still want it there"), `the hint: ${refusal}`);
  await closeExpectedError(page, "This collection no longer exists, so the change cannot be undone");
  await page.keyboard.press("Escape");
  await openPanel();
  assertEqual(await entries.first().getByRole("button", { name: "Restore" }).count(), 0, "the removal is no longer offered for undo");
  await page.keyboard.press("Escape");
});
