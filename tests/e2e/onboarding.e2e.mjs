// The setup dialog a new library opens with: a local setup that fails says so in the dialog, and
// that message goes when the user picks cloud processing instead (it belonged to the other choice).
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { artifactsDir, assertEqual, closeExpectedError, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

const FAILED = "Setup did not finish. Try again; completed model downloads will be reused.";

await scenario("onboarding", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("should_show_onboarding"), "should_show_onboarding");
  // The harness finishes the setup for every scenario; this one takes that back, as a new library has it.
  execFileSync("/usr/bin/python3", ["-c", "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=10)\nc.execute(\"DELETE FROM app_settings WHERE key = 'onboarding_completed'\")\nc.commit()", join(scratch, "library", "data.db")]);
  assertEqual((await host.ipc("should_show_onboarding")).value, true, "the setup is offered again");
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.reload();
  const dialog = page.getByRole("dialog", { name: "Welcome to Zelm" });
  await dialog.waitFor();
  // No model address is configured here, so the download fails.
  await dialog.getByRole("button", { name: "Download and use local processing" }).click();
  await closeExpectedError(page, "No download address is set for the local models (KESTROVA_MODEL_HUB_URL)");
  await dialog.getByText(FAILED).waitFor();
  await page.screenshot({ path: join(artifactsDir, "onboarding-failed-en.png") });
  await dialog.getByText("Cloud (paid)").click();
  await waitFor(async () => (await dialog.getByText(FAILED).count()) === 0, "the failure message goes with the other choice");
  await page.screenshot({ path: join(artifactsDir, "onboarding-cloud-en.png") });
  await expectNoErrorDisplay(page, 300);
});
