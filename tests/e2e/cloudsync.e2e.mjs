// The cloud index sync and AI assistants sections of App Settings against the fake cloud, and the
// home page's assistant connection prompt: sync cannot be switched on without a credential, is
// switched on with a developer key, shows its status panel (headline, the initial upload with its
// rate and time left, the device name) and the remote MCP address with "Copy URL"; remote media
// access waits for sync; connecting an assistant dismisses the prompt for good. Leaves
// screenshots of the sections in English and Arabic in tests/e2e/artifacts/.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, expectNoErrorDisplay, horizontalOverflow, scenario, waitFor } from "./lib/harness.mjs";

const KEY = "e2e-sync-key";

await scenario(
  "cloudsync",
  async ({ host, page, context }) => {
    await page.setViewportSize({ width: 1100, height: 800 });

    // The prompt offers the first installed assistant; connecting it dismisses the prompt for good.
    const prompt = page.locator(".assistant-prompt");
    await prompt.waitFor();
    assert((await prompt.textContent()).includes("Use your media library from ChatGPT / Codex"), "the prompt offers the first installed assistant");
    await prompt.getByRole("button", { name: "Connect ChatGPT / Codex" }).click();
    await prompt.waitFor({ state: "detached" });
    assertEqual(await page.evaluate(() => localStorage.getItem("assistant-connection-prompt-dismissed")), "true", "the dismissal is stored");
    await page.reload();
    await page.locator(".library-home").waitFor();
    await page.waitForTimeout(800);
    assertEqual(await prompt.count(), 0, "the prompt stays away although another assistant could be connected");

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "App Settings" });
    await dialog.waitFor();

    // Assistants: the connected one reads Disconnect; remote media access waits for sync.
    await dialog.getByRole("tab", { name: "AI assistants (paid)" }).click();
    const codex = dialog.locator(".integration-row", { hasText: "ChatGPT / Codex" });
    await codex.getByText("Connected", { exact: true }).waitFor();
    await codex.getByRole("button", { name: "Disconnect" }).click();
    await dialog.getByText("ChatGPT / Codex disconnected.").waitFor();
    await codex.getByRole("button", { name: "Connect" }).click();
    await dialog.getByText("ChatGPT / Codex connected. Restart it now so it loads Zelm's current MCP tool schema.").waitFor();
    const remote = dialog.getByRole("checkbox", { name: "Remote media access" });
    assert(await remote.isDisabled(), "remote media access stays off until sync is on");
    assertEqual(await dialog.getByRole("button", { name: "Copy URL" }).count(), 0, "no remote MCP address without sync");

    // Sync without any credential: the connect message, nothing saved.
    await dialog.getByRole("tab", { name: "Cloud index sync (paid)" }).click();
    const sync = dialog.getByRole("checkbox", { name: "Cloud index sync (paid)" });
    await sync.click();
    await dialog.getByText("Connect a Zelm account or save a developer key before enabling cloud sync.").waitFor();
    assert(!(await sync.isChecked()), "the box stays unticked");
    assertEqual((await host.ipc("get_app_settings")).value.cloud_sync_enabled, false, "sync is not saved on");

    // With a developer key typed in the account box, ticking saves the key and switches sync on.
    await dialog.locator(".account-box summary").click();
    await dialog.locator(".account-box input[type=password]").fill(` ${KEY} `);
    await sync.click();
    await waitFor(async () => (await host.ipc("get_app_settings")).value.cloud_sync_enabled === true, "sync is saved on");
    await waitFor(() => sync.isChecked(), "the box reads the saved value");
    const panel = dialog.locator(".sync-panel");
    await panel.waitFor();
    const headline = await panel.locator(".sync-headline").textContent();
    assert(
      ["Media index is up to date", "Syncing media index…", "Waiting for connection", "Sync needs attention"].includes(headline) || /^\d+ changes waiting$/.test(headline),
      `a headline: ${headline}`,
    );
    assertEqual(await dialog.locator(".account-box input[type=password]").inputValue(), "", "the key field is emptied");

    // The device's name: the field is filled from the status; a rename is read back.
    const name = dialog.getByLabel("This device is shown as");
    await waitFor(async () => (await name.inputValue()) !== "", "the device name fills the field");
    const rename = panel.getByRole("button", { name: "Save" });
    assert(await rename.isDisabled(), "the unchanged name cannot be saved");
    await name.fill("  Studio desk  ");
    await rename.click();
    await waitFor(async () => (await host.ipc("get_sync_status")).value.device_name === "Studio desk", "the trimmed name is saved");
    await waitFor(() => rename.isDisabled(), "the saved name is the current one");

    // The initial upload as the panel shows it: the worker's figures for a library mid-way through
    // its first sync, written into the back end's own reply.
    await page.route("**/__ipc", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}");
      if (message.cmd !== "get_sync_status") return route.continue();
      const response = await route.fetch();
      const body = await response.json();
      if (body.ok) {
        Object.assign(body.value, {
          initial_sync_total: 12_000,
          initial_sync_completed: 1_195,
          initial_sync_completed_at: null,
          upload_rate_per_second: 9.5,
          estimated_seconds_remaining: 3_660,
          waiting_for_connection: false,
          running: true,
        });
      }
      await route.fulfill({ response, json: body });
    });
    const bar = panel.getByRole("progressbar", { name: "Initial media index sync" });
    await bar.waitFor({ timeout: 5000 });
    assertEqual(await bar.getAttribute("aria-valuenow"), "1195", "the bar's value");
    await panel.getByText("1,195 of 12,000 changes uploaded 10.0%").waitFor();
    await panel.getByText("9.5 changes/s · About 1 hr 1 min remaining").waitFor();
    await panel.locator(".sync-headline", { hasText: "Syncing media index…" }).waitFor();
    assert(await panel.getByRole("button", { name: "Sync now" }).isDisabled(), "Sync now waits while a sync runs");

    // Remote access can be switched on now, and the remote MCP address can be copied.
    await dialog.getByRole("tab", { name: "AI assistants (paid)" }).click();
    assert(!(await remote.isDisabled()), "remote media access can be switched on with sync");
    const url = (await host.ipc("get_sync_status")).value.remote_mcp_url;
    const field = dialog.getByRole("textbox", { name: "Remote MCP URL" });
    assertEqual(await field.inputValue(), url, "the remote MCP address");
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await dialog.getByRole("button", { name: "Copy URL" }).click();
    await dialog.getByText("Copied", { exact: true }).waitFor();
    assertEqual(await page.evaluate(() => navigator.clipboard.readText()), url, "the clipboard holds the address");
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await dialog.getByRole("button", { name: "Copy URL" }).click();
    await dialog.getByText("Select the URL and copy it manually.").waitFor();
    await remote.click();
    await waitFor(async () => (await host.ipc("get_app_settings")).value.remote_media_access_enabled === true, "remote access is saved");
    await expectNoErrorDisplay(page, 300);
    await page.screenshot({ path: join(artifactsDir, "assistant-settings-en.png") });
    await dialog.getByRole("tab", { name: "Cloud index sync (paid)" }).click();
    assertEqual(await horizontalOverflow(page), [], "cloud sync section overflow (en)");
    await page.screenshot({ path: join(artifactsDir, "cloud-sync-settings-en.png") });

    // Switching sync off leaves remote access switchable off.
    await sync.click();
    await waitFor(async () => (await host.ipc("get_app_settings")).value.cloud_sync_enabled === false, "sync is saved off");
    await dialog.getByRole("tab", { name: "AI assistants (paid)" }).click();
    assert(!(await remote.isDisabled()), "remote access can still be switched off");
    await remote.click();
    await waitFor(async () => (await host.ipc("get_app_settings")).value.remote_media_access_enabled === false, "remote access is saved off");
    await waitFor(() => remote.isDisabled(), "and then it waits for sync again");

    // Arabic, with sync on again.
    await page.keyboard.press("Escape");
    await host.ipc("update_app_settings", { settings: { ...(await host.ipc("get_app_settings")).value, cloud_sync_enabled: true } });
    await page.evaluate(() => localStorage.setItem("zelm.locale", "ar"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "ar");
    await page.locator(".library-header .secondary-button").first().click();
    await page.locator(".settings-navigation [role=tab]").nth(2).click();
    await page.locator(".sync-panel").waitFor();
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], "cloud sync section overflow (ar)");
    await page.screenshot({ path: join(artifactsDir, "cloud-sync-settings-ar.png") });
    await page.locator(".settings-navigation [role=tab]").nth(3).click();
    await page.locator(".integration-row").first().waitFor();
    assertEqual(await horizontalOverflow(page), [], "assistants section overflow (ar)");
    await page.screenshot({ path: join(artifactsDir, "assistant-settings-ar.png") });
  },
  {
    cloud: true,
    cloudKeys: [KEY],
    // Two assistants look installed: their configuration folders exist.
    before: (scratch) => {
      for (const dir of [".codex", ".gemini"]) mkdirSync(join(scratch, "home", dir), { recursive: true });
    },
  },
);
