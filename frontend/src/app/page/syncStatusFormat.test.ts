import { describe, expect, it } from "vitest";
import { canRenameDevice, etaText, formatPercent, initialProgress, rateText, syncErrorLine, syncHeadline, type SyncStatusReply } from "./syncStatusFormat";

const LESS = "less than a minute";

describe("headline", () => {
  it.each<[string, SyncStatusReply, string, number?]>([
    ["offline wins over everything", { waiting_for_connection: true, running: true, last_error: "x", pending_count: 3 }, "Waiting for connection"],
    ["running wins over an error", { running: true, last_error: "x", pending_count: 3 }, "Syncing media index…"],
    ["an error wins over waiting changes", { last_error: "x", pending_count: 3 }, "Sync needs attention"],
    ["changes waiting", { pending_count: 3 }, "{{count}} changes waiting", 3],
    ["up to date", { pending_count: 0 }, "Media index is up to date"],
  ])("%s", (_name, status, key, count) => {
    const headline = syncHeadline(status);
    expect(headline.key).toBe(key);
    if (count !== undefined) expect(headline).toMatchObject({ count });
  });
});

describe("initial sync progress", () => {
  it.each<[string, SyncStatusReply, { completed: number; total: number; percent: number } | null]>([
    ["half way", { initial_sync_total: 200, initial_sync_completed: 100 }, { completed: 100, total: 200, percent: 50 }],
    ["above the total counts as the total", { initial_sync_total: 10, initial_sync_completed: 15 }, { completed: 10, total: 10, percent: 100 }],
    ["below 0 counts as 0", { initial_sync_total: 10, initial_sync_completed: -4 }, { completed: 0, total: 10, percent: 0 }],
    ["no total: none", { initial_sync_total: 0, initial_sync_completed: 0 }, null],
    ["finished: none", { initial_sync_total: 10, initial_sync_completed: 3, initial_sync_completed_at: "2026-01-01T00:00:00Z" }, null],
  ])("%s", (_name, status, expected) => {
    expect(initialProgress(status)).toEqual(expected);
  });
});

describe("percent", () => {
  it.each<[number, string]>([
    [9.96, "10.0"],
    [9.94, "9.9"],
    [10.9, "10"],
    [99.99, "99"],
    [100, "100"],
    [0, "0.0"],
  ])("%d reads %s", (percent, text) => {
    expect(formatPercent(percent, "en")).toBe(text);
  });

  it("follows the interface language's digits and separator", () => {
    expect(formatPercent(5.5, "de")).toBe("5,5");
  });
});

describe("rate", () => {
  it.each<[number | null | undefined, string | null]>([
    // Below 10 it keeps its one decimal even where rounding reaches 10.
    [9.95, "10.0"],
    [9.94, "9.9"],
    [0.25, "0.3"],
    [10, "10"],
    [12.7, "13"],
    [1234.4, "1,234"],
    [0, null],
    [-1, null],
    [null, null],
    [undefined, null],
  ])("%j reads %j", (rate, text) => {
    expect(rateText(rate, "en")).toBe(text);
  });
});

describe("time remaining", () => {
  it.each<[number | null, string | null]>([
    [0.2, LESS],
    [59, LESS],
    [59.5, "1 min"],
    [60, "1 min"],
    [61, "2 min"],
    [3599, "1 hr"],
    [3600, "1 hr"],
    [3660, "1 hr 1 min"],
    [86_400, "1 day"],
    [90_000, "1 day 1 hr"],
    [0, null],
    [null, null],
  ])("%j s reads %j", (seconds, text) => {
    expect(etaText(seconds, "en", LESS)).toBe(text);
  });

  it("uses the language's unit names", () => {
    expect(etaText(61, "de", "weniger")).toBe("2 Min.");
  });
});

describe("error line and device name", () => {
  it.each<[string, SyncStatusReply, ReturnType<typeof syncErrorLine>]>([
    ["the back end's text as it comes", { last_error: "Push failed", failed_count: 2 }, { text: "Push failed" }],
    ["the count to retry", { failed_count: 2 }, { count: 2 }],
    ["nothing while offline", { waiting_for_connection: true, failed_count: 2 }, null],
    ["nothing when all is well", { failed_count: 0 }, null],
  ])("%s", (_name, status, expected) => {
    expect(syncErrorLine(status)).toEqual(expected);
  });

  it.each<[string, string | null, boolean]>([
    ["   ", "Laptop", false],
    [" Laptop ", "Laptop", false],
    ["Desk", "Laptop", true],
    ["Desk", null, true],
  ])("%j over %j can be saved: %s", (field, current, expected) => {
    expect(canRenameDevice(field, current)).toBe(expected);
  });
});
