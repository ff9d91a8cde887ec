// Runs one end-to-end scenario: a fresh test host (the real Bridge and back end over loopback
// HTTP) on a fresh library, and Debian's chromium, headless, with a fresh profile, driven by
// playwright-core. Exit status: 0 passed, 1 failed, 77 skipped (CTest's SKIP_RETURN_CODE).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.KESTROVA_SOURCE_DIR ?? join(here, "../../..");
const binDir = process.env.KESTROVA_BIN_DIR ?? join(sourceDir, "build/bin");
export const artifactsDir = join(sourceDir, "tests/e2e/artifacts");

export const NOT_AVAILABLE = "This feature is not available yet";
export const SKIP = 77;

export class Skip extends Error {}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-dev-shm-usage",
];

async function startHost(scratch, env) {
  const executable = join(binDir, "kestrova_test_host");
  const child = spawn(executable, [], {
    env: {
      ...process.env,
      KESTROVA_APP_DATA_DIR: join(scratch, "library"),
      XDG_DATA_HOME: join(scratch, "xdg-data"),
      XDG_CONFIG_HOME: join(scratch, "xdg-config"),
      HOME: join(scratch, "home"),
      // Tests stay on loopback: the update check finds nothing listening and stays silent.
      KESTROVA_UPDATE_FEED_URL: "http://127.0.0.1:9/latest.json",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const stderr = [];
  child.stderr.on("data", (chunk) => stderr.push(chunk));
  const ready = await new Promise((resolve, reject) => {
    child.on("error", (error) => reject(error.code === "ENOENT" ? new Skip(`${executable} is not built`) : error));
    child.on("exit", (code) => reject(new Error(`the test host ended (status ${code}): ${Buffer.concat(stderr).toString()}`)));
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^KESTROVA_TEST_HOST port=(\d+) token=(\w+)/.exec(line);
      if (match) resolve({ port: Number(match[1]), token: match[2] });
    });
    setTimeout(() => reject(new Error("the test host did not start within 30 s")), 30_000);
  });
  child.removeAllListeners("exit");
  return { child, ...ready };
}

export class Host {
  constructor(port, token) {
    this.base = `http://127.0.0.1:${port}`;
    this.token = token;
  }
  async request(path, { method = "GET", body } = {}) {
    const response = await fetch(this.base + path, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  /** Calls a command the way the page does; returns {ok, value|error}. */
  ipc(cmd, args = {}) {
    return this.request("/__ipc", { method: "POST", body: { cmd, args } });
  }
  scriptDialog(kind, answer) {
    return this.request("/__test/dialog", { method: "POST", body: { kind, answer } });
  }
  emit(event, payload = null) {
    return this.request("/__test/event", { method: "POST", body: { event, payload } });
  }
  dialogs() {
    return this.request("/__test/dialogs");
  }
}

/** Skips the scenario when the command answers that its feature is not part of this build. */
export function skipWhenUnavailable(reply, cmd) {
  if (!reply.ok && reply.error && typeof reply.error === "object" && reply.error.display_message === NOT_AVAILABLE) {
    throw new Skip(`${cmd} answers "${NOT_AVAILABLE}"; this scenario runs once its back end is built`);
  }
}

export function assert(condition, message) {
  if (!condition) throw new Error(`assertion failed: ${message}`);
}

export function assertEqual(actual, expected, message) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`assertion failed: ${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

/** Polls `check` until it holds, for at most `ms`. */
export async function waitFor(check, message, ms = 10_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out: ${message}`);
}

/**
 * What reaches past the window's left or right edge, or makes the page scroll sideways: a list of
 * descriptions, empty when everything fits. Elements that are not drawn are left out.
 */
export function horizontalOverflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const describe = (el) => `${el.tagName.toLowerCase()}${el.className ? "." + String(el.className).trim().replace(/\s+/g, ".") : ""} "${(el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40)}"`;
    const found = [];
    for (const el of [document.documentElement, document.body, document.getElementById("root")]) {
      if (el && el.scrollWidth > el.clientWidth + 1) found.push(`${describe(el)} scrolls sideways: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    const drawn = "button, a, input, select, textarea, label, h1, h2, h3, p, [role=dialog], [role=alertdialog], .folder-card, .status-badge";
    for (const el of document.querySelectorAll(drawn)) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.left < -1 || box.right > width + 1) found.push(`${describe(el)} spans ${Math.round(box.left)}..${Math.round(box.right)} of ${width}`);
    }
    return found;
  });
}

/**
 * A point of `locator`'s element, from its corner, where a click reaches the element itself and
 * none of its children (an empty part of a toolbar or a page): a click there takes the focus out
 * of a field without pressing anything, wherever the fonts put the children.
 */
export async function emptySpot(locator) {
  const spot = await locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    for (let y = Math.max(box.top, 0) + 1; y < Math.min(box.bottom, window.innerHeight) - 1; y += 4) {
      for (let x = Math.max(box.left, 0) + 1; x < Math.min(box.right, window.innerWidth) - 1; x += 4) {
        if (document.elementFromPoint(x, y) === el) return { x: x - box.left, y: y - box.top };
      }
    }
    return null;
  });
  assert(spot, "no part of the element is free of its children");
  return spot;
}

/** The error display's texts, or null when it is not shown. */
async function errorDisplayText(page) {
  const dialog = page.getByRole("alertdialog");
  if (!(await dialog.isVisible())) return null;
  return (await dialog.textContent()).replace(/\s+/g, " ").trim();
}

/**
 * Fails when the error display shows up within `quietMs`: a user who did nothing wrong never
 * meets it.
 */
export async function expectNoErrorDisplay(page, quietMs = 600) {
  await page.waitForTimeout(quietMs);
  const text = await errorDisplayText(page);
  if (text !== null) throw new Error(`unexpected error display: ${text}`);
}

/** The error display shows `message` (and nothing else comes after it); closes it. */
/** The text the page shows for `english` in `locale` (the English itself where none is given). */
export function textIn(locale, english) {
  if (locale === "en") return english;
  const table = JSON.parse(readFileSync(join(sourceDir, "frontend/src/i18n/locales", `${locale}.json`), "utf8"));
  return table[english] || english;
}

export async function closeExpectedError(page, message, locale = "en") {
  const dialog = page.getByRole("alertdialog");
  await dialog.waitFor();
  assertEqual(await dialog.locator("#error-message").textContent(), textIn(locale, message), "the error display's message");
  await dialog.getByRole("button", { name: textIn(locale, "Close") }).click();
  await dialog.waitFor({ state: "hidden" });
  await expectNoErrorDisplay(page, 300);
}

/**
 * Runs `body({host, page, context, scratch, cloud})` and exits with the scenario's status.
 * Options: `hostEnv` (extra environment of the test host); `cloud` (start fake_cloud_server
 * accepting `cloudKeys`, point SERVER_URL and INDEX_SERVER_URL at it, and hand it to the body);
 * `before(scratch)` (runs before the test host starts, to lay out its home directory).
 */
export async function scenario(name, body, { hostEnv = {}, cloud: wantCloud = false, cloudKeys = [], before } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), "kestrova-e2e-"));
  for (const dir of ["library", "xdg-data", "xdg-config", "home", "profile"]) mkdirSync(join(scratch, dir), { recursive: true });
  mkdirSync(artifactsDir, { recursive: true });
  let host;
  let context;
  let cloud;
  let status = 0;
  try {
    if (wantCloud) {
      // Imported here: fakeCloud.mjs imports this module.
      const { startFakeCloud } = await import("./fakeCloud.mjs");
      cloud = await startFakeCloud(cloudKeys);
      hostEnv = { ...hostEnv, ...cloud.env };
    }
    if (before) await before(scratch);
    host = await startHost(scratch, hostEnv);
    const api = new Host(host.port, host.token);
    const home = await api.request("/");
    if (typeof home === "string" && home.includes('id="kestrova-test-host"')) {
      throw new Skip("the test host serves its placeholder page: the front end is not embedded in this build");
    }
    // A fresh library opens with the onboarding dialog over the page; scenarios start past it.
    await api.ipc("complete_onboarding", {});
    context = await chromium.launchPersistentContext(join(scratch, "profile"), {
      executablePath: process.env.KESTROVA_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1000, height: 700 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const consoleErrors = [];
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    await page.goto(`${api.base}/?token=${api.token}`);
    await page.waitForSelector(".library-home", { timeout: 15_000 });
    // A new library opens on the home page with nothing to report.
    await expectNoErrorDisplay(page);
    await body({ host: api, page, context, scratch, cloud });
    assertEqual(consoleErrors, [], "uncaught script errors on the page");
    console.log(`${name}: passed`);
  } catch (error) {
    if (error instanceof Skip) {
      console.log(`${name}: skipped: ${error.message}`);
      status = SKIP;
    } else {
      console.error(`${name}: FAILED: ${error.stack ?? error}`);
      status = 1;
    }
  } finally {
    await context?.close().catch(() => {});
    if (host) {
      host.child.kill("SIGTERM");
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          host.child.kill("SIGKILL");
          resolve();
        }, 10_000);
        host.child.on("exit", () => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    cloud?.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
  process.exit(status);
}
