// The account box over a saved sign-in this computer cannot unlock (the library's vault is there,
// the key folder is empty, as after moving the library to another computer): the box says so,
// saving a developer key asks first, and only a yes moves the old vault aside and starts a new
// one. Leaves screenshots in tests/e2e/artifacts/.
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, textIn, waitFor } from "./lib/harness.mjs";

const KEY = "e2e-developer-key";
const UNREADABLE =
  "The saved sign-in on this computer cannot be unlocked: its key is missing or belongs to another computer or user. Sign in again or save a developer key to start a new one.";
const QUESTION = "Start a new saved sign-in? The one that cannot be unlocked is moved aside in the library folder, not deleted.";

await scenario(
  "lockedvault",
  async ({ host, page, scratch }) => {
    const sent = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__ipc")) return;
      const message = JSON.parse(request.postData() ?? "{}");
      if (message.cmd === "set_app_key") sent.push(message.args);
    });
    const library = join(scratch, "library");
    const setAside = () => readdirSync(library).filter((name) => name.startsWith("credentials.hold.unreadable-"));

    const session = (await host.ipc("get_oauth_session_status")).value;
    assertEqual(session.vault_unreadable, true, "the back end finds the vault unreadable");

    const openBox = async (locale) => {
      await page.locator(".library-header .secondary-button").first().click();
      await page.locator(".settings-navigation [role=tab]").nth(2).click();
      const box = page.locator(".account-box");
      await box.waitFor();
      return box;
    };

    // Both reading directions, with the question open.
    for (const locale of ["en", "ar"]) {
      await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
      await page.reload();
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      const box = await openBox(locale);
      await waitFor(async () => (await box.textContent()).includes(textIn(locale, UNREADABLE)), `the unreadable line (${locale})`);
      await box.locator("summary").click();
      await box.locator("input[type=password]").fill(KEY);
      await box.getByRole("button", { name: textIn(locale, "Save developer key") }).click();
      const question = box.locator(".account-vault-confirm");
      await question.waitFor();
      assertEqual((await question.locator("p").textContent()).trim(), textIn(locale, QUESTION), `the question (${locale})`);
      assertEqual(sent, [], "nothing is sent before the user agrees");
      await expectNoErrorDisplay(page, 300);
      assertEqual(await horizontalOverflow(page), [], `account box overflow (${locale})`);
      await page.screenshot({ path: join(artifactsDir, `account-vault-unreadable-${locale}.png`) });
      await question.getByRole("button", { name: textIn(locale, "Cancel") }).click();
      await question.waitFor({ state: "hidden" });
    }
    assertEqual(setAside(), [], "cancelling moves nothing");

    await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "en");
    const box = await openBox("en");
    await box.locator("summary").click();
    await box.locator("input[type=password]").fill(KEY);
    await box.getByRole("button", { name: "Save developer key" }).click();
    await box.getByRole("button", { name: "Start new saved sign-in" }).click();
    await waitFor(async () => (await box.textContent()).includes("Connected with a developer key."), "the developer-key line");
    await waitFor(async () => !(await box.textContent()).includes(UNREADABLE), "the unreadable line goes");
    assertEqual(sent, [{ appKey: KEY, replaceUnreadableVault: true }], "the key is sent with the user's yes");
    assertEqual(setAside().length, 1, "the old vault is kept aside");
    assertEqual((await host.ipc("get_oauth_session_status")).value.vault_unreadable, false, "the new vault opens");
    assert(!(await box.getByRole("button", { name: "Enable cloud sync" }).isDisabled()), "cloud sync can be enabled with the key");
    await expectNoErrorDisplay(page, 300);
    await page.screenshot({ path: join(artifactsDir, "account-vault-replaced-en.png") });
  },
  {
    cloud: true,
    cloudKeys: [KEY],
    // A vault from elsewhere: the file is in the library, its key is in no keyring or key folder here.
    before: (scratch) => writeFileSync(join(scratch, "library", "credentials.hold"), Buffer.concat([Buffer.from("KSTVAULT\x01"), Buffer.alloc(80, 7)])),
  },
);
