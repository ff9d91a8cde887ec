// The watermarks page on a library with a scanned folder: a text preset created in the editor,
// previewed on one of the library's images and listed as a card; an image preset whose first
// choice of mark (larger than 10 MiB) is refused in the page before anything is sent, then
// saved with a small mark; a deletion answered "no" and then "yes"; an Arabic and Chinese text
// previewed, and a character no font has named in the editor. Leaves screenshots of the page in
// English and Arabic and of the editor with its previews in tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, textIn, waitFor } from "./lib/harness.mjs";
import { openRoute, scannedFolder, screenshotsInBothLanguages } from "./lib/library.mjs";

await scenario("watermarks", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_watermarks"), "list_watermarks");
  await scannedFolder(host, scratch, { count: 2 });
  const sent = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/__ipc")) return;
    const message = JSON.parse(request.postData() ?? "{}");
    if (/watermark/.test(message.cmd)) sent.push(message);
  });
  const alerts = [];
  page.on("dialog", (dialog) => {
    alerts.push(dialog.message());
    void dialog.accept();
  });

  await page.setViewportSize({ width: 1100, height: 800 });
  await openRoute(page, host, "/watermarks");
  await page.getByText("No watermarks created yet").waitFor();
  await page.getByRole("button", { name: "Create your first watermark" }).click();
  const editor = page.getByRole("dialog", { name: "Create Watermark" });
  await editor.getByText("Enter text, then click Generate Preview").waitFor();
  assert(await editor.getByRole("button", { name: "Generate Preview" }).isDisabled(), "no preview without text");
  assertEqual(await editor.getByRole("button", { name: "Bottom right" }).getAttribute("aria-pressed"), "true", "the default position");
  await editor.getByText("Size: 10%").waitFor();
  await editor.getByText("Opacity: 80%").waitFor();

  // Saving without text is refused with an alert and sends nothing.
  await editor.getByPlaceholder("My Watermark").fill("Signature");
  await editor.getByRole("button", { name: "Create", exact: true }).click();
  await waitFor(async () => alerts.length === 1, "the missing text is reported");
  assertEqual(alerts[0], "Please enter text for the watermark", "the alert's text");
  assertEqual(sent.filter((m) => m.cmd === "create_watermark").length, 0, "nothing is created");

  await editor.getByPlaceholder("Your watermark text").fill("© Kestrova");
  await editor.getByRole("button", { name: "Top left" }).click();
  await editor.getByRole("button", { name: "Generate Preview" }).click();
  const preview = editor.locator("canvas.preview-picture");
  await preview.waitFor();
  const size = await preview.evaluate((canvas) => [canvas.width, canvas.height]);
  assertEqual(size, [320, 240], "the preview is the library image at full size");
  await page.screenshot({ path: join(artifactsDir, "watermark-editor-en.png") });
  await editor.getByRole("button", { name: "Create", exact: true }).click();
  await editor.waitFor({ state: "detached" });
  const created = sent.find((m) => m.cmd === "create_watermark").args.input;
  assertEqual(
    [created.name, created.watermark_type, created.text_content, created.text_color, created.image_data, created.position, created.margin_percent],
    ["Signature", "text", "© Kestrova", "#FFFFFF", null, "top_left", 5],
    "the preset as sent",
  );
  const card = page.locator(".watermark-card", { hasText: "Signature" });
  await card.waitFor();
  const cardText = await card.textContent();
  for (const part of ['Text: "© Kestrova"', "Position: Top left", "Size: 10% | Opacity: 80%"]) assert(cardText.includes(part), `the card shows ${part}: ${cardText}`);
  assert(!cardText.includes("Rotation"), "a rotation of 0 is left out");

  // Text in other scripts: Arabic is joined and right to left and Chinese drawn from an installed
  // font in the preview; a character no font has is named under the text field, and the notice
  // goes when the character does.
  await page.getByRole("button", { name: "Create watermark" }).click();
  const scripts = page.getByRole("dialog", { name: "Create Watermark" });
  const notice = scripts.locator(".missing-glyphs");
  await scripts.getByPlaceholder("Your watermark text").fill("سلام 東京 2026");
  await scripts.getByRole("button", { name: "Center", exact: true }).click();
  await scripts.getByText("Size: 10%").waitFor();
  await scripts.locator("input[type=range]").nth(0).fill("30");
  await scripts.getByRole("button", { name: "Generate Preview" }).click();
  await scripts.locator("canvas.preview-picture").waitFor();
  await page.waitForTimeout(600);
  assertEqual(await notice.count(), 0, "every character of the text has a glyph");
  await page.screenshot({ path: join(artifactsDir, "watermark-editor-scripts.png") });
  await scripts.getByPlaceholder("Your watermark text").fill("سلام \u{10FFFD}");
  await notice.waitFor();
  assertEqual((await notice.textContent()).trim(), "No installed font can draw these characters; they show as boxes: \u{10FFFD}", "the notice names the character");
  await page.screenshot({ path: join(artifactsDir, "watermark-editor-missing-glyph.png") });
  await scripts.getByPlaceholder("Your watermark text").fill("سلام");
  await notice.waitFor({ state: "detached" });
  await scripts.getByRole("button", { name: "Cancel" }).click();
  await scripts.waitFor({ state: "detached" });

  // An image preset: a mark over 10 MiB is refused before it is held or sent.
  const huge = join(scratch, "home", "huge.png");
  writeFileSync(huge, Buffer.alloc(10 * 1024 * 1024 + 1, 7));
  const small = join(scratch, "home", "mark.png");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=white:size=64x64", "-frames:v", "1", small]);
  await page.getByRole("button", { name: "Create watermark" }).click();
  const second = page.getByRole("dialog", { name: "Create Watermark" });
  await second.getByPlaceholder("My Watermark").fill("Logo");
  await second.getByRole("button", { name: "Image", exact: true }).click();
  await host.scriptDialog("open", huge);
  await second.getByRole("button", { name: "Select image" }).click();
  await waitFor(async () => alerts.length === 2, "the oversized mark is refused");
  assertEqual(alerts[1], "The selected image is larger than 10 MB. Please choose a smaller image.", "the refusal's text");
  assert(await second.getByRole("button", { name: "Select image" }).isVisible(), "no image is held");
  await host.scriptDialog("open", small);
  await second.getByRole("button", { name: "Select image" }).click();
  await second.getByText(/^mark\.png \(\d+ KB\)$/).waitFor();
  await second.getByRole("button", { name: "Tiled" }).click();
  await second.getByText("Horizontal spacing: 25%").waitFor();
  await second.getByRole("button", { name: "Generate Preview" }).click();
  await second.locator("canvas.preview-picture").waitFor();
  await second.getByRole("button", { name: "Create", exact: true }).click();
  await second.waitFor({ state: "detached" });
  const logo = page.locator(".watermark-card", { hasText: "Logo" });
  await logo.waitFor();
  assert((await logo.textContent()).includes("Spacing: 25% x 25%"), `the tiled card: ${await logo.textContent()}`);
  for (const message of sent) {
    const data = message.args.input?.image_data;
    assert(!Array.isArray(data) || data.length < 10 * 1024 * 1024, `${message.cmd} never carries the oversized mark`);
  }
  await expectNoErrorDisplay(page, 300);

  await screenshotsInBothLanguages(page, host, "/watermarks", "watermarks", () => page.locator(".watermark-card").nth(1).waitFor());

  // Deleting asks first; "no" keeps the preset, "yes" removes it.
  await host.scriptDialog("ask", false);
  await logo.getByRole("button", { name: "Delete" }).click();
  await page.waitForTimeout(300);
  assertEqual((await host.ipc("list_watermarks")).value.length, 2, "answering no keeps the preset");
  await host.scriptDialog("ask", true);
  await logo.getByRole("button", { name: "Delete" }).click();
  await logo.waitFor({ state: "detached" });
  assertEqual((await host.ipc("list_watermarks")).value.map((w) => w.name), ["Signature"], "answering yes deletes it");

  // The same notice in the right-to-left interface, the character kept apart from the sentence.
  await page.evaluate(() => localStorage.setItem("zelm.locale", "ar"));
  await openRoute(page, host, "/watermarks");
  await page.waitForFunction(() => document.documentElement.lang === "ar");
  await page.getByRole("button", { name: textIn("ar", "Create watermark") }).click();
  const arabic = page.getByRole("dialog", { name: textIn("ar", "Create Watermark") });
  await arabic.getByPlaceholder(textIn("ar", "Your watermark text")).fill("توقيع \u{10FFFD}");
  const arabicNotice = arabic.locator(".missing-glyphs");
  await arabicNotice.waitFor();
  assertEqual((await arabicNotice.textContent()).trim(), `${textIn("ar", "No installed font can draw these characters; they show as boxes:")} \u{10FFFD}`, "the notice in Arabic");
  await page.screenshot({ path: join(artifactsDir, "watermark-editor-missing-glyph-ar.png") });
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
});
