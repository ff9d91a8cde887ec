// A folder whose scan met files it could not read: its card counts them and lists each one with
// its reason where the user can open the list, in the user's language. A folder whose scan job
// failed for good names the job and its cause on its card. Leaves screenshots in
// tests/e2e/artifacts/.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

// A 1 x 1 PNG.
const ONE_PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

await scenario("folderissues", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_folders"), "list_folders");
  const trips = join(scratch, "home", "Trips");
  mkdirSync(trips, { recursive: true });
  writeFileSync(join(trips, "sun.png"), Buffer.from(ONE_PIXEL_PNG, "base64"));
  for (const name of ["broken-1.jpg", "broken-2.png"]) writeFileSync(join(trips, name), "not a picture at all");
  const added = await host.ipc("add_folder", { folderPath: trips, folderName: "Trips", toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  await waitFor(async () => (await host.ipc("list_folders")).value.find((f) => f.path === trips)?.scan_issue_count === 2,
    "both broken files are recorded", 30_000);
  await host.emit("folder-changed", null);

  const card = page.locator(".folder-card", { hasText: "Trips" });
  const summary = card.locator(".folder-issues summary");
  await summary.getByText("2 files could not be read").waitFor();
  await summary.click();
  const items = card.locator(".folder-issues li");
  await waitFor(async () => (await items.count()) === 2, "the list opens with both files");
  const texts = await items.allTextContents();
  assert(texts[0].includes(join(trips, "broken-1.jpg")), `first issue names its file: ${texts[0]}`);
  assert(texts[1].includes(join(trips, "broken-2.png")), `second issue names its file: ${texts[1]}`);
  await page.screenshot({ path: join(artifactsDir, "folder-scan-issues.png") });

  // The count in Russian takes its own plural form.
  await page.evaluate(() => localStorage.setItem("zelm.locale", "ru"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "ru");
  await card.locator(".folder-issues summary").getByText("2 файла не удалось прочитать").waitFor();
  await page.screenshot({ path: join(artifactsDir, "folder-scan-issues-ru.png") });
  await page.evaluate(() => localStorage.setItem("zelm.locale", "en"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "en");
  assertEqual((await host.ipc("list_folders")).value.find((f) => f.path === trips)?.scan_issues.length, 2, "the record lists both");

  // A row whose path no scan can use (written by an older build): each scan fails, and once the
  // job has given up the card says which job failed, why, and what to do.
  execFileSync("/usr/bin/python3", ["-c", `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("INSERT INTO folders (path, name) VALUES ('relative/Lost', 'Lost')")
c.commit()
`, join(scratch, "library", "data.db")]);
  await host.emit("folder-changed", null);
  const lost = page.locator(".folder-card", { hasText: "Lost" });
  await lost.waitFor();
  await lost.getByRole("button", { name: "Refresh folder" }).click();
  const told = "Scanning folder failed: The specified folder could not be found Refresh the folder to try again";
  await waitFor(async () => (await lost.locator(".folder-work-problem").textContent().catch(() => "")) === told,
    "the card names the failed scan and its cause", 30_000);
  assertEqual(await lost.locator(".status-badge").textContent(), "Needs attention", "the badge asks for attention");
  await page.screenshot({ path: join(artifactsDir, "folder-failed-job.png") });
  await expectNoErrorDisplay(page, 300);
});
