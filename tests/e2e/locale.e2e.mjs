// Languages: the system locale (ar-EG here) turns the document right to left at first start;
// the language menu switches it, stores the choice, and "System default" resolves it again.
import { join } from "node:path";
import { artifactsDir, assertEqual, expectNoErrorDisplay, scenario } from "./lib/harness.mjs";

const direction = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

await scenario(
  "locale",
  async ({ page }) => {
    await page.waitForFunction(() => document.documentElement.lang === "ar");
    assertEqual(await direction(page), ["ar", "rtl"], "an Arabic system locale at first start");
    await expectNoErrorDisplay(page);

    const openGeneral = async () => {
      await page.locator(".library-header .secondary-button").first().click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      return dialog;
    };
    let dialog = await openGeneral();
    const language = dialog.locator("#languageSelect");
    await language.selectOption("en");
    assertEqual(await direction(page), ["en", "ltr"], "English chosen");
    assertEqual(await page.evaluate(() => localStorage.getItem("zelm.locale")), "en", "the choice is stored");

    await language.selectOption("ar");
    assertEqual(await direction(page), ["ar", "rtl"], "Arabic chosen");
    await expectNoErrorDisplay(page, 300);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await expectNoErrorDisplay(page, 300);
    await page.screenshot({ path: join(artifactsDir, "home-rtl.png") });

    // The stored choice survives a reload; then "System default" goes back to the system's.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    await expectNoErrorDisplay(page);
    dialog = await openGeneral();
    // A language not shown before has its table loaded first: the page turns once it arrives.
    await dialog.locator("#languageSelect").selectOption("he");
    await page.waitForFunction(() => document.documentElement.lang === "he");
    assertEqual(await direction(page), ["he", "rtl"], "Hebrew chosen");
    await dialog.locator("#languageSelect").selectOption("system");
    await page.waitForFunction(() => document.documentElement.lang === "ar");
    assertEqual(await page.evaluate(() => localStorage.getItem("zelm.locale")), "system", "system stored");
    assertEqual(await direction(page), ["ar", "rtl"], "system default resolves the system locale again");
  },
  { hostEnv: { KESTROVA_TEST_LOCALE: "ar-EG" } },
);
