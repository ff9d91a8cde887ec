// Groups on a scanned folder with the stand-in models: a group created with a date range of
// March 2024 and a keyword, one image put in by hand from the gallery, and the look-alike images
// of that range joining it through the group extension, then the group exported through the
// export dialog, without and with a text watermark. The image modified on 31 March joins
// (the end day counts whole); the one of 1 April stays ungrouped. Leaves screenshots of the
// groups page and a group's page in English and Arabic in tests/e2e/artifacts/.
import { readdirSync, readFileSync, utimesSync } from "node:fs";
import { dirname, join } from "node:path";
import { assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";
import { chooseMenuItem, openRoute, scannedFolder, screenshotsInBothLanguages, useStandInModels } from "./lib/library.mjs";

const at = (iso) => new Date(iso);
const findFiles = (dir, name) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? findFiles(join(dir, entry.name), name) : entry.name === name ? [join(dir, entry.name)] : [],
  );
// photo-001 … photo-005: four inside March (the last late on its final day), one just after it.
const TIMES = ["2024-03-02T09:00:00Z", "2024-03-10T12:00:00Z", "2024-03-20T18:00:00Z", "2024-03-31T22:30:00Z", "2024-04-01T08:00:00Z"];

await scenario("groups", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_groups", { folderId: 1 }), "list_groups");
  await useStandInModels(host, scratch);
  const { folderId } = await scannedFolder(host, scratch, {
    name: "غروب الشمس",
    count: TIMES.length,
    beforeScan: (folder) => TIMES.forEach((time, i) => utimesSync(join(folder, `photo-00${i + 1}.jpg`), at(time), at(time))),
  });
  const images = (await host.ipc("list_images", { folderId, offset: 0, limit: 10 })).value;
  const idOf = (n) => images.find((image) => image.path.endsWith(`photo-00${n}.jpg`)).id;

  await page.setViewportSize({ width: 1100, height: 800 });
  await openRoute(page, host, `/folder/groups?id=${folderId}`);
  await page.locator(".ungrouped-row", { hasText: "5 images" }).waitFor();

  // Create the group with its range.
  await page.getByRole("button", { name: "+ Create Group" }).click();
  const create = page.getByRole("dialog", { name: "Create Group" });
  await create.getByPlaceholder("Enter group name...").fill("  Sunsets ");
  // Typed as English writes days.
  await create.getByRole("textbox", { name: "Start", exact: true }).fill("3/1/2024");
  await create.getByRole("textbox", { name: "End", exact: true }).fill("3/31/2024");
  await create.getByRole("button", { name: "Create", exact: true }).click();
  const row = page.locator(".group-row", { hasText: "Sunsets" });
  await row.waitFor();
  assert((await row.textContent()).includes("Mar 1, 2024 - Mar 31, 2024"), `the row shows the range as chosen: ${await row.textContent()}`);
  const group = (await host.ipc("list_groups", { folderId })).value[0];
  // The range runs from the first to the last second of the chosen days in the page's time zone.
  const [firstSecond, lastSecond] = await page.evaluate(() => [new Date(2024, 2, 1).getTime() / 1000, new Date(2024, 2, 31, 23, 59, 59).getTime() / 1000]);
  assertEqual([group.name, group.start_timestamp, group.end_timestamp], ["Sunsets", firstSecond, lastSecond], "the group as stored");

  // The edit dialog reads the days back as chosen and takes a keyword.
  await row.getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("dialog", { name: "Edit Group" });
  assertEqual(await edit.locator(".date-field input").evaluateAll((inputs) => inputs.map((input) => input.value)), ["03/01/2024", "03/31/2024"], "the date fields");
  assert(await edit.getByRole("button", { name: "Save Dates" }).isDisabled(), "unchanged dates are not saved again");
  await edit.getByPlaceholder("Add keyword...").fill(" sunset ");
  await edit.getByRole("button", { name: "Add", exact: true }).click();
  await edit.locator(".chip", { hasText: "sunset" }).waitFor();
  await edit.getByRole("button", { name: "Close", exact: true }).last().click();
  await row.locator(".chip", { hasText: "sunset" }).waitFor();
  await expectNoErrorDisplay(page, 300);

  // One image in by hand from the gallery; its look-alikes of March join.
  await openRoute(page, host, `/folder?id=${folderId}`);
  const tile = page.locator(`.media-tile[data-id="${idOf(1)}"]`);
  await tile.waitFor();
  await chooseMenuItem(host, "Add to group");
  await tile.click({ button: "right" });
  const picker = page.getByRole("dialog", { name: "Select Group" });
  await picker.getByRole("button", { name: "Sunsets" }).click();
  const members = async () =>
    ((await host.ipc("get_group_images", { groupId: group.id, folderId, limit: 96, offset: 0 })).value ?? []).map((image) => image.id).sort((a, b) => a - b);
  const march = [1, 2, 3, 4].map(idOf).sort((a, b) => a - b);
  await waitFor(async () => JSON.stringify(await members()) === JSON.stringify(march), "the March images join the group", 60_000);

  await openRoute(page, host, `/folder/groups?id=${folderId}`);
  await page.locator(".group-row", { hasText: "4 images · 1 keyword" }).waitFor();
  await page.locator(".ungrouped-row", { hasText: "1 image" }).waitFor();
  await page.locator(".group-row", { hasText: "Sunsets" }).click();
  await page.waitForURL(/\/folder\/group\?/);
  await waitFor(async () => (await page.locator(".media-tile").count()) === 4, "the group's page shows its four images");
  // The button waits for the group's record, which loads beside its images.
  await waitFor(async () => await page.getByRole("button", { name: "Export to folder" }).isEnabled(), "a group offers its export");
  await page.locator(".gallery-sidebar .chip", { hasText: "sunset" }).waitFor();

  // Its export through the dialog, without a watermark: the four originals and the manifest on disk.
  await page.getByRole("button", { name: "Export to folder" }).click();
  const exportDialog = page.getByRole("dialog", { name: "Export Group" });
  await exportDialog.getByRole("button", { name: "Export", exact: true }).click();
  await exportDialog.waitFor({ state: "detached", timeout: 60_000 });
  await expectNoErrorDisplay(page, 300);
  const results = findFiles(scratch, "result.json");
  assertEqual(results.length, 1, `one export folder: ${JSON.stringify(results)}`);
  const summary = JSON.parse(readFileSync(results[0], "utf8"));
  const exported = readdirSync(dirname(results[0])).filter((name) => name.endsWith(".jpg"));
  assertEqual(exported.length, 4, `the group's four originals in the export folder: ${JSON.stringify(summary)}`);
  const original = readFileSync(images.find((image) => image.path.endsWith("photo-001.jpg")).path);
  const copyOf = (folder, names) => readFileSync(join(folder, names.find((name) => name.startsWith("photo-001-"))));
  assert(original.equals(copyOf(dirname(results[0]), exported)), "without a watermark the original is copied as it is");

  // Again with a text watermark: the same four pictures, stamped.
  const preset = await host.ipc("create_watermark", {
    input: {
      name: "Signature", watermark_type: "text", text_content: "© Kestrova", text_color: "#FFFFFF", image_data: null,
      image_format: null, mode: "position", position: "top_left", tile_spacing_x: 25, tile_spacing_y: 25,
      size_percent: 20, opacity: 100, rotation: 0, margin_percent: 5,
    },
  });
  assert(preset.ok, `the preset is stored: ${JSON.stringify(preset)}`);
  await page.getByRole("button", { name: "Export to folder" }).click();
  await exportDialog.getByRole("radio", { name: /Signature/ }).check();
  await exportDialog.getByRole("button", { name: "Export", exact: true }).click();
  await exportDialog.waitFor({ state: "detached", timeout: 60_000 });
  await expectNoErrorDisplay(page, 300);
  const second = findFiles(scratch, "result.json").filter((path) => path !== results[0]);
  assertEqual(second.length, 1, "a second export folder");
  const stamped = readdirSync(dirname(second[0])).filter((name) => name.endsWith(".jpg"));
  assertEqual(stamped.length, 4, "the four pictures exported with the watermark");
  assert(!original.equals(copyOf(dirname(second[0]), stamped)), "the exported picture carries the watermark");

  // The images in no group: the April one, with no export on offer.
  await openRoute(page, host, `/folder/group?id=${folderId}&groupId=-1`);
  await page.locator(`.media-tile[data-id="${idOf(5)}"]`).waitFor();
  assertEqual(await page.locator(".media-tile").count(), 1, "one ungrouped image");
  assertEqual(await page.getByRole("button", { name: "Export to folder" }).count(), 0, "the ungrouped images offer no export");
  await expectNoErrorDisplay(page, 300);

  await screenshotsInBothLanguages(page, host, `/folder/groups?id=${folderId}`, "groups", () => page.locator(".group-row").first().waitFor());
  await screenshotsInBothLanguages(page, host, `/folder/group?id=${folderId}&groupId=${group.id}`, "group", () => page.locator(".media-tile").nth(3).waitFor());
});
