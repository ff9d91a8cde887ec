// The home page and its dialogs at 1000×700, left to right and right to left: nothing reaches
// past the window's sides, keyboard focus draws a visible ring, and the folder cards arriving
// after the first load move nothing that was already on screen.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, assert, assertEqual, closeExpectedError, emptySpot, expectNoErrorDisplay, horizontalOverflow, NOT_AVAILABLE, scenario, skipWhenUnavailable, waitFor } from "./lib/harness.mjs";

// Shifts of elements already drawn, as the browser's layout-instability record counts them,
// from the start of the document until now.
const layoutShifts = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const shifts = [];
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            const moved = entry.sources.map((s) => s.node?.className || s.node?.nodeName || "?");
            shifts.push({ value: Number(entry.value.toFixed(4)), moved });
          }
        }).observe({ type: "layout-shift", buffered: true });
        setTimeout(() => resolve(shifts), 300);
      }),
  );

const focusRing = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const style = getComputedStyle(el);
    return { label: el.getAttribute("aria-label") || el.textContent.trim(), style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
  });

// The lowest contrast ratio (WCAG formula) between the text of the elements matching `selector`
// and the first opaque background behind each.
const lowestContrast = (page, selector) =>
  page.evaluate((sel) => {
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]) => {
      const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    let lowest = Infinity;
    for (const el of document.querySelectorAll(sel)) {
      let back = el;
      while (back && (rgb(getComputedStyle(back).backgroundColor)[3] ?? 1) === 0) back = back.parentElement;
      const [a, b] = [luminance(rgb(getComputedStyle(el).color)), luminance(rgb(back ? getComputedStyle(back).backgroundColor : "rgb(255,255,255)"))];
      lowest = Math.min(lowest, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));
    }
    return lowest;
  }, selector);

await scenario("layout", async ({ host, page, scratch }) => {
  skipWhenUnavailable(await host.ipc("list_folders"), "list_folders");
  // Long names and paths are what pushes a card past the window's edge.
  const long = "Family archive with a very long name that keeps going well past the width of one card row";
  const paths = [join(scratch, "home", "Holidays"), join(scratch, "home", "deeply", "nested", "a".repeat(60), "b".repeat(60))];
  for (const [index, path] of paths.entries()) {
    mkdirSync(path, { recursive: true });
    const added = await host.ipc("add_folder", { folderPath: path, folderName: index === 0 ? long : null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
    skipWhenUnavailable(added, "add_folder");
    assert(added.ok, `add_folder answers: ${JSON.stringify(added)}`);
  }

  // The queue bar appears above the page while the new folders are scanned and moves the whole
  // page by design; wait for the scans so that only the lists' own loading is measured.
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    return queue && queue.current_operation === null && queue.pending_count === 0;
  }, "the scans of the new folders finish");
  await page.reload();
  await page.locator(".folder-card").nth(1).waitFor();
  const shifts = await layoutShifts(page);
  assertEqual(shifts, [], "layout shifts while the page loads its lists");
  await expectNoErrorDisplay(page);

  for (const locale of ["en", "ar"]) {
    await page.evaluate((value) => localStorage.setItem("zelm.locale", value), locale);
    await page.reload();
    await page.waitForFunction((value) => document.documentElement.lang === value, locale);
    await page.locator(".folder-card").nth(1).waitFor();
    await expectNoErrorDisplay(page);
    assertEqual(await horizontalOverflow(page), [], `home page overflow (${locale})`);
    // The heading starts the line and the header's buttons end it, on the side the language reads.
    const [heading, actions] = await Promise.all([page.locator(".library-header h1").boundingBox(), page.locator(".header-actions").boundingBox()]);
    assert(locale === "ar" ? heading.x > actions.x + actions.width : heading.x + heading.width < actions.x, `header order (${locale})`);

    // Tab from the page's start reaches the first header button and draws its ring.
    const home = page.locator(".library-home");
    await home.click({ position: await emptySpot(home) });
    await page.keyboard.press("Tab");
    const ring = await focusRing(page);
    assert(ring && ring.style !== "none" && ring.width >= 1, `focus ring on the first control (${locale}): ${JSON.stringify(ring)}`);

    await page.locator(".library-header .secondary-button").first().click();
    const settings = page.locator(".settings-dialog");
    await settings.waitFor();
    await expectNoErrorDisplay(page, 300);
    assertEqual(await horizontalOverflow(page), [], `App Settings overflow (${locale})`);
    await page.screenshot({ path: join(artifactsDir, `layout-settings-${locale}.png`) });
    await page.keyboard.press("Tab");
    const dialogRing = await focusRing(page);
    assert(dialogRing && dialogRing.style !== "none" && dialogRing.width >= 1, `focus ring in App Settings (${locale}): ${JSON.stringify(dialogRing)}`);
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "hidden" });
    await expectNoErrorDisplay(page, 300);

    await page.locator(".folder-card").nth(1).locator(".icon-button").first().click();
    const folderDialog = page.locator(".folder-dialog");
    await folderDialog.waitFor();
    assertEqual(await horizontalOverflow(page), [], `folder dialog overflow (${locale})`);
    await folderDialog.locator(".icon-button").first().click();
    await folderDialog.waitFor({ state: "hidden" });

    await page.screenshot({ path: join(artifactsDir, `layout-home-${locale}.png`) });

    // A failing add shows the error display; its texts stay readable when the system prefers dark.
    await page.emulateMedia({ colorScheme: "dark" });
    await host.scriptDialog("open", join(scratch, "missing"));
    await page.locator(".library-header .primary-button").click();
    await page.locator(".folder-dialog button[type=submit]").click();
    await page.getByRole("alertdialog").waitFor();
    assertEqual(await horizontalOverflow(page), [], `error display overflow (${locale})`);
    const contrast = await lowestContrast(page, ".error-card h2, .error-message, .error-action span, .error-footer button");
    assert(contrast >= 4.5, `error display contrast with a dark system preference (${locale}): ${contrast.toFixed(2)}`);
    await page.keyboard.press("Escape");
    await page.locator(".folder-dialog .icon-button").first().click();
    await page.emulateMedia({ colorScheme: "light" });

    // The other routes; a page of a feature not built yet says so through the error display.
    for (const [route, unbuilt] of [["/folder?id=1", false], ["/folder/groups?id=1", false], ["/watermarks", false], ["/no/such/page", false]]) {
      await page.goto(`${host.base}${route}`);
      await page.waitForFunction((value) => document.documentElement.lang === value, locale);
      await page.waitForTimeout(300);
      assertEqual(await horizontalOverflow(page), [], `${route} overflow (${locale})`);
      if (unbuilt) await closeExpectedError(page, NOT_AVAILABLE);
      else await expectNoErrorDisplay(page, 300);
    }
    await page.goto(`${host.base}/`);
  }
});
