// The frame: a failing command shows the one error display; an unknown path the not-found page.
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, scenario } from "./lib/harness.mjs";

await scenario("frame", async ({ host, page }) => {
  // A new library: the home page, every start-up call answered, no error display.
  await expectNoErrorDisplay(page);
  await page.screenshot({ path: join(artifactsDir, "home-new-library.png") });

  // A folder the picker hands back that does not exist: add_folder fails whether or not its
  // back end is built, and the display shows exactly what the back end answered.
  const missing = "/nonexistent/kestrova-e2e-folder";
  const args = { folderPath: missing, folderName: "Trip", toOptimize: false, detectFaces: false, maxSideSize: 1920 };
  const direct = await host.ipc("add_folder", args);
  assert(!direct.ok, "add_folder of a missing path fails");

  await host.scriptDialog("open", missing);
  await page.getByRole("button", { name: "Add folder" }).click();
  const folderDialog = page.getByRole("dialog", { name: "Folder settings" });
  await folderDialog.waitFor();
  await folderDialog.getByLabel("Name (optional)").fill("Trip");
  await folderDialog.getByRole("button", { name: "Save" }).click();

  const display = page.getByRole("alertdialog");
  await display.waitFor();
  await display.getByRole("heading", { name: "Something went wrong" }).waitFor();
  assertEqual(await display.locator("#error-message").textContent(), direct.error.display_message, "the display shows the back end's text");
  if (direct.error.action) {
    assert((await display.textContent()).includes(direct.error.action), "the display shows the back end's hint");
  }
  await page.keyboard.press("Escape");
  await display.waitFor({ state: "hidden" });
  // The failed request leaves the dialog open with what the user typed.
  assertEqual(await folderDialog.getByLabel("Name (optional)").inputValue(), "Trip", "the typed name survives the failure");

  const requests = await host.dialogs();
  assertEqual(requests.at(-1)?.options?.directory, true, "the picker was asked for a directory");

  await folderDialog.getByRole("button", { name: "Close" }).click();
  await page.goto(`${host.base}/no/such/page`);
  await page.getByRole("heading", { name: "404" }).waitFor();
  assertEqual(await page.title(), "404: This page could not be found.", "not-found title");
  assert(await page.getByText("This page could not be found.").isVisible(), "not-found text");
});
