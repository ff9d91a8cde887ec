// Front-end figures measured in Debian's chromium (headless) against the test host on a real
// scanned library, with the browser cache off so every picture is fetched through the asset
// scheme:
//  - the gallery on a folder of 10,000 JPEGs: first tiles painted after the folder card is
//    clicked on the home page, the most tile nodes in the document and the long tasks while the
//    grid is scrolled to the end, and thumbnails fetched more than once;
//  - the image viewer on 4000 × 3000 JPEGs: the time from ArrowRight to the next picture painted.
// Anchors of the same run: a page of 96 bare <img> elements of the same thumbnails (the
// browser's own fetch, decode and paint, no React), and one 4000 × 3000 JPEG fetched and decoded
// by a bare Image. Run: node bench/frontend/gallery_perf.mjs [image count, default 10000].
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { scenario, waitFor } from "../../tests/e2e/lib/harness.mjs";

const COUNT = Number(process.argv[2] ?? 10000);
const ffmpeg = (args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function scanned(host, path) {
  const added = await host.ipc("add_folder", { folderPath: path, folderName: null, toOptimize: false, detectFaces: false, maxSideSize: 1920 });
  if (!added.ok) throw new Error(JSON.stringify(added));
  await waitFor(async () => {
    const queue = (await host.ipc("get_queue_status")).value;
    return queue && queue.current_operation === null && queue.pending_count === 0;
  }, "the scan finishes", 1_800_000);
  return added.value.id;
}

// Paint times of pictures and long tasks, collected from the start of every document.
const OBSERVERS = () => {
  window.__perf = { longTasks: [], loads: [], frames: [] };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.duration < 50) continue;
        window.__perf.frames.push({ start: entry.startTime, duration: entry.duration, blocking: entry.blockingDuration, render: entry.renderStart ? entry.startTime + entry.duration - entry.renderStart : 0, scripts: (entry.scripts ?? []).map((x) => `${x.invoker || x.name} ${x.sourceFunctionName || ""} ${x.duration.toFixed(0)}`) });
      }
    }).observe({ type: "long-animation-frame", buffered: true });
  } catch {
    /* not in this browser */
  }
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__perf.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  document.addEventListener(
    "load",
    (event) => {
      const el = event.target;
      if (el instanceof HTMLImageElement) requestAnimationFrame(() => requestAnimationFrame(() => window.__perf.loads.push({ cls: el.className, src: el.src, at: performance.now() })));
    },
    true,
  );
};

const logs = process.env.PERF_LOG_DIR;
await scenario("frontend-perf", async ({ host, page, context, scratch }) => {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await context.addInitScript(OBSERVERS);

  const many = join(scratch, "home", "many");
  mkdirSync(many, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-frames:v", String(COUNT), "-q:v", "6", join(many, "p%05d.jpg")]);
  const big = join(scratch, "home", "big");
  mkdirSync(big, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-frames:v", "12", "-q:v", "3", join(big, "b%02d.jpg")]);
  const fresh = join(scratch, "home", "anchor");
  mkdirSync(fresh, { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-ss", "20", "-frames:v", "6", "-q:v", "3", join(fresh, "a%02d.jpg")]);
  let started = Date.now();
  const manyId = await scanned(host, many);
  const scanSeconds = (Date.now() - started) / 1000;
  const bigId = await scanned(host, big);
  const freshId = await scanned(host, fresh);
  console.log(`library: ${COUNT} JPEGs of 640 × 480 scanned in ${scanSeconds.toFixed(0)} s; 12 JPEGs of 4000 × 3000`);

  const thumbs = new Map();
  page.on("request", (request) => {
    const url = request.url();
    if (url.includes("/__scheme/asset/")) thumbs.set(url, (thumbs.get(url) ?? 0) + 1);
  });
  await page.setViewportSize({ width: 1100, height: 800 });

  // Gallery: from the click on the folder card to the first tile's picture painted.
  const firstPaint = [];
  for (let run = 0; run < 5; run += 1) {
    await page.goto(`${host.base}/`);
    await page.locator(`.folder-card .folder-link`).first().waitFor();
    const clickAt = await page.evaluate((id) => {
      const link = [...document.querySelectorAll(".folder-card .folder-link")].find((a) => a.getAttribute("href")?.includes(`id=${id}`)) ?? document.querySelector(".folder-card .folder-link");
      const at = performance.now();
      link.click();
      return at;
    }, manyId);
    await page.waitForFunction(() => window.__perf.loads.some((l) => l.cls.includes("tile-picture")), null, { timeout: 30_000 });
    const painted = await page.evaluate(() => window.__perf.loads.find((l) => l.cls.includes("tile-picture")).at);
    firstPaint.push(painted - clickAt);
    if (run === 0 || process.env.PERF_DETAIL) {
      // Where the time went: the requests between the click and the paint.
      const steps = await page.evaluate(
        ({ from, to }) =>
          performance
            .getEntriesByType("resource")
            .filter((e) => e.startTime >= from && e.startTime <= to)
            .map((e) => `${e.name.replace(location.origin, "").slice(0, 60)} ${(e.startTime - from).toFixed(0)}→${(e.responseEnd - from).toFixed(0)}`),
        { from: clickAt, to: painted },
      );
      console.log(`  first run, requests after the click (ms): ${steps.join("; ")}`);
      const busy = await page.evaluate(({ from, to }) => window.__perf.longTasks.filter((t) => t.start >= from && t.start <= to).map((t) => `${(t.start - from).toFixed(0)}+${t.duration.toFixed(0)}`), { from: clickAt, to: painted });
      console.log(`  first run, long tasks after the click (start+duration ms): ${busy.join(", ") || "none"}`);
    }
  }

  // Scroll through the whole folder, as a user dragging steadily, watching nodes and long tasks.
  thumbs.clear();
  const scrollStart = await page.evaluate(() => performance.now());
  let maxTiles = 0;
  const seen = new Set();
  for (let step = 0, idleAtEnd = 0; seen.size < COUNT && idleAtEnd < 100; step += 1) {
    const state = await page.evaluate(() => {
      const el = document.querySelector(".gallery-scroll");
      el.scrollBy(0, 1200);
      const ids = [...document.querySelectorAll(".media-tile")].map((t) => t.dataset.id);
      return { ids, end: el.scrollTop + el.clientHeight >= el.scrollHeight - 2 };
    });
    state.ids.forEach((id) => seen.add(id));
    maxTiles = Math.max(maxTiles, state.ids.length);
    idleAtEnd = state.end ? idleAtEnd + 1 : 0;
    await page.waitForTimeout(16);
  }
  if (seen.size < COUNT) throw new Error(`scrolling reached ${seen.size} of ${COUNT} images`);
  await page.waitForTimeout(500);
  const tasks = (await page.evaluate(() => window.__perf.longTasks)).filter((t) => t.start >= scrollStart);
  const twice = [...thumbs.values()].filter((n) => n > 1).length;
  if (process.env.PERF_DETAIL) {
    const frames = (await page.evaluate(() => window.__perf.frames)).filter((f) => f.start >= scrollStart).sort((a, b) => b.duration - a.duration).slice(0, 8);
    for (const f of frames) console.log(`  long frame ${f.duration.toFixed(0)} ms (blocking ${f.blocking?.toFixed(0)}, rendering ${f.render.toFixed(0)}): ${f.scripts.join(" | ")}`);
  }
  const thumbCount = thumbs.size;
  console.log(`gallery, click on the folder card → first tile painted: median ${median(firstPaint).toFixed(0)} ms (runs: ${firstPaint.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`gallery scrolled to image ${COUNT}: at most ${maxTiles} tile nodes; long tasks ${tasks.length}, longest ${tasks.length ? Math.max(...tasks.map((t) => t.duration)).toFixed(0) + " ms" : "none"}; ${thumbCount} thumbnails fetched, ${twice} more than once`);

  // Anchor: 96 bare <img> of the first thumbnails, fetched, decoded and painted by the browser.
  const urls = await page.evaluate(() => [...document.querySelectorAll(".media-tile img")].slice(0, 1).map((img) => img.src));
  const images = (await host.ipc("list_images", { folderId: manyId, offset: 0, limit: 96, searchTerm: "", imageId: null, peopleIds: [] })).value;
  const anchorRuns = [];
  for (let run = 0; run < 5; run += 1) {
    anchorRuns.push(
      await page.evaluate(async (paths) => {
        const start = performance.now();
        const box = document.createElement("div");
        document.body.append(box);
        await Promise.all(
          paths.map(
            (path) =>
              new Promise((resolve) => {
                const img = document.createElement("img");
                img.width = 200;
                img.height = 200;
                img.onload = img.onerror = resolve;
                img.src = `/__scheme/asset/${encodeURIComponent(path)}`;
                box.append(img);
              }),
          ),
        );
        const firstDone = performance.now();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        box.remove();
        return { all: performance.now() - start, first: firstDone - start };
      }, images.map((i) => i.thumbnail_path || i.path)),
    );
  }
  void urls;

  // Viewer: ArrowRight on 4000 × 3000 JPEGs, to the next picture painted. The browser cache is
  // on here, as in use: the viewer fetches the neighbours ahead, and the anchor's files are
  // fetched for the first time either way.
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: false });
  await page.goto(`${host.base}/folder?id=${bigId}`);
  await page.locator(".media-tile").first().dblclick();
  await page.locator("img.viewer-picture").waitFor();
  await page.waitForFunction(() => window.__perf.loads.some((l) => l.cls.includes("viewer-picture")));
  const steps = [];
  for (let i = 0; i < 10; i += 1) {
    const before = await page.evaluate(() => window.__perf.loads.filter((l) => l.cls.includes("viewer-picture")).length);
    const pressedAt = await page.evaluate(() => performance.now());
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((n) => window.__perf.loads.filter((l) => l.cls.includes("viewer-picture")).length > n, before, { timeout: 30_000 });
    const shownAt = await page.evaluate((n) => window.__perf.loads.filter((l) => l.cls.includes("viewer-picture"))[n].at, before);
    steps.push(shownAt - pressedAt);
    // A user looks at a picture for a moment before moving on.
    await page.waitForTimeout(700);
  }
  // Files of the same size the page has never fetched.
  const freshImages = (await host.ipc("list_images", { folderId: freshId, offset: 0, limit: 20 })).value;
  const decodeAnchor = [];
  for (const image of freshImages) {
    decodeAnchor.push(
      await page.evaluate(async (path) => {
        const start = performance.now();
        const img = new Image();
        img.src = `/__scheme/asset/${encodeURIComponent(path)}`;
        await img.decode();
        return performance.now() - start;
      }, image.path),
    );
  }

  const fmt = (v) => `${v.toFixed(0)} ms`;
  console.log(`  anchor, 96 bare <img> of the same thumbnails: first loaded ${fmt(median(anchorRuns.map((r) => r.first)))}, all painted ${fmt(median(anchorRuns.map((r) => r.all)))} (median of 5)`);
  console.log(`viewer, ArrowRight → next 4000 × 3000 picture painted: median ${fmt(median(steps))}, worst ${fmt(Math.max(...steps))} (runs: ${steps.map(fmt).join(", ")})`);
  console.log(`  anchor, bare Image fetch + decode of one 4000 × 3000 JPEG: median ${fmt(median(decodeAnchor))}`);
  void started;
}, logs ? { hostEnv: { XDG_DATA_HOME: logs } } : {});
