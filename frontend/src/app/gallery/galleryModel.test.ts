import { describe, expect, it } from "vitest";
import { dateBounds, formatDuration, gridLayout, keyScrollTop, mergeById, rowsInView, shouldLoadMore, videoUnreadable } from "./galleryModel";

describe("dateBounds", () => {
  it.each([
    ["2024-03-01", "2024-03-01", { startTimestamp: 1709251200, endTimestamp: 1709337599 }],
    ["2024-02-30", "", {}],
    ["2024-00-10", "2024-13-01", {}],
    ["0000-01-01", "2024-1-01", {}],
    ["2024-02-29", "", { startTimestamp: 1709164800 }],
    ["", "2023-02-29", {}],
    [" 2024-03-01", "", {}],
  ])("start %j end %j", (start, end, expected) => {
    expect(dateBounds(start, end)).toEqual(expected);
  });
});

describe("mergeById", () => {
  it("keeps a repeated record in its place with the new content and appends new ones", () => {
    const held = [{ id: 1, path: "a" }, { id: 2, path: "b" }];
    const merged = mergeById(held, [{ id: 3, path: "c" }, { id: 1, path: "a2" }, { id: 3, path: "c2" }]);
    expect(merged).toEqual([{ id: 1, path: "a2" }, { id: 2, path: "b" }, { id: 3, path: "c2" }]);
    expect(held[0].path).toBe("a");
  });
});

describe("formatDuration", () => {
  it.each([
    [null, "0:00"],
    [Number.NaN, "0:00"],
    [-3, "0:00"],
    [0.4, "0:00"],
    [59.5, "1:00"],
    [605, "10:05"],
    [3600, "1:00:00"],
    [3725.2, "1:02:05"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatDuration(seconds as number | null)).toBe(text);
  });
});

describe("rowsInView", () => {
  // Rows of 200 px drawn from the top, as the grid draws them with one row more on each side.
  const rows = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => ({ index: from + i, start: (from + i) * 200, end: (from + i + 1) * 200 }));
  it.each<[string, ReturnType<typeof rows>, number, number, [number, number]]>([
    ["at the top, the row drawn below the view is left out", rows(0, 4), 0, 800, [0, 3]],
    ["scrolled, the rows drawn above and below are left out", rows(2, 8), 600, 800, [3, 6]],
    ["a row showing only its gap is not seen", rows(0, 5), 10, 800, [0, 3]],
    ["a row cut in half by the view's edge is seen", rows(0, 5), 100, 800, [0, 4]],
    ["nothing drawn", [], 0, 800, [-1, -1]],
    ["a view of no height", rows(0, 2), 0, 0, [-1, -1]],
  ])("%s", (_what, drawn, offset, height, seen) => {
    expect(rowsInView(drawn, offset, height)).toEqual(seen);
  });
});

describe("videoUnreadable", () => {
  it.each([
    ["no frame and no running time", { path: "/m/cut.mp4", thumbnail_path: null, duration: null }, true],
    ["no frame and a zero running time", { path: "/m/empty.mp4", thumbnail_path: null, duration: 0 }, true],
    ["a frame without a running time", { path: "/m/a.mp4", thumbnail_path: "/t/1.jpg", duration: null }, false],
    ["a running time without a frame", { path: "/m/b.mp4", thumbnail_path: null, duration: 12 }, false],
    ["a cloud video, whose picture comes from the cloud", { path: "zelm-cloud://x/1", thumbnail_path: null, duration: null }, false],
  ])("%s: %s", (_what, video, unreadable) => {
    expect(videoUnreadable({ id: 1, ...video })).toBe(unreadable);
  });
});

describe("gridLayout", () => {
  it.each([
    // width, size, columns, tile
    [1000, "md", 4, (976 - 36) / 4],
    [236, "md", 1, 212],
    [100, "lg", 1, 76],
    [1036, "xs", 9, (1012 - 96) / 9],
  ] as const)("%d px at %s", (width, size, columns, tile) => {
    expect(gridLayout(width, size)).toEqual({ columns, tile });
  });
});

describe("shouldLoadMore", () => {
  const grid = { measured: true, lastRow: 0, itemRows: 0, hasMore: true, isLoading: false, loadFailed: false };
  it.each<[string, Partial<typeof grid>, boolean]>([
    ["the loader row of an empty grid asks for the first page", {}, true],
    ["not before the grid is measured", { measured: false }, false],
    ["not while a page loads", { isLoading: true }, false],
    ["not when the last page came back short", { hasMore: false }, false],
    ["not after a failed request", { loadFailed: true }, false],
    ["two rows before the loaded rows end", { lastRow: 8, itemRows: 10 }, true],
    ["not three rows before", { lastRow: 7, itemRows: 10 }, false],
  ])("%s", (_name, change, expected) => {
    expect(shouldLoadMore({ ...grid, ...change })).toBe(expected);
  });

  it("asks a failing source once, however often the grid draws again", () => {
    // Each drawing runs the check; a request sets loading, and its failure clears it again.
    const state = { ...grid };
    let requests = 0;
    for (let drawing = 0; drawing < 200; drawing += 1) {
      if (!shouldLoadMore(state)) continue;
      requests += 1;
      state.isLoading = true;
      state.isLoading = false;
      state.loadFailed = true;
    }
    expect(requests).toBe(1);
  });
});

describe("keyScrollTop", () => {
  // A view of 700 px over 5,000 px of rows 212 px high.
  const at = (top: number) => ({ top, view: 700, total: 5000, row: 212 });
  it.each([
    ["PageDown", 0, 488],
    ["PageDown", 4000, 4300],
    ["PageUp", 300, 0],
    ["PageUp", 2000, 1512],
    ["ArrowDown", 100, 312],
    ["ArrowDown", 4300, 4300],
    ["ArrowUp", 100, 0],
    ["Home", 2500, 0],
    ["End", 0, 4300],
    ["Enter", 100, null],
    ["a", 100, null],
  ])("%s from %i goes to %j", (key, top, expected) => {
    expect(keyScrollTop(key, at(top))).toBe(expected);
  });

  it.each([
    // The loader row of 212 px under the loaded rows: End stops above it.
    ["End", 0, 212, 4088],
    ["End", 4300, 212, 4088],
    // Loaded rows that all fit above the loader row: End stays at the top.
    ["End", 0, 4900, 0],
    // Only End leaves the loader row out; the other keys still reach it.
    ["PageDown", 4000, 212, 4300],
    ["ArrowDown", 4200, 212, 4300],
  ])("%s from %i with a loader row of %i goes to %i", (key, top, loader, expected) => {
    expect(keyScrollTop(key, { ...at(top), loader })).toBe(expected);
  });

  it("keeps a page of at least one row in a view lower than two rows, and stays put when all fits", () => {
    expect(keyScrollTop("PageDown", { top: 0, view: 300, total: 5000, row: 212 })).toBe(212);
    expect(keyScrollTop("End", { top: 0, view: 700, total: 400, row: 212 })).toBe(0);
  });
});
