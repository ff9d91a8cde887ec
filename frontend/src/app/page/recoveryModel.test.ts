import { describe, expect, it } from "vitest";
import { issueText, localSourceNames, moreIssues, nextEnabled, previousOffset, purgeState, restoreOffered, statusLabel, type HistoryEntry, type ScanIssue } from "./recoveryModel";

const entry = (fields: Partial<HistoryEntry>): HistoryEntry => ({
  id: "r1",
  batch_id: "b1",
  original_path: "/home/u/a.jpg",
  state: "trashed",
  created_at: 1_700_000_000_000,
  ...fields,
});
const photos = { recovery_provider: "apple_photos", original_path: "Apple Photos" };

describe("statusLabel and restoreOffered", () => {
  it.each<[string, Partial<HistoryEntry>, string, boolean]>([
    ["original in the recovery area", { state: "trashed" }, "In recovery", true],
    ["prepared but never moved", { state: "prepared" }, "Recovery needed", true],
    ["purged", { state: "purged" }, "Permanently removed", false],
    ["restored", { state: "restored" }, "Restored", false],
    ["undone edit", { state: "undone", batch_id: "favorite_images" }, "Restored", false],
    ["favourite edit", { state: "applied", batch_id: "favorite_images" }, "Favorites", true],
    ["collection edit", { state: "applied", batch_id: "collection_images" }, "Collections", true],
    ["group edit", { state: "applied", batch_id: "group_images" }, "Groups", true],
    ["face edit", { state: "applied", batch_id: "face_images" }, "People", true],
    ["any other kind of edit", { state: "applied", batch_id: "labels" }, "People", true],
    ["unknown state", { state: "moving" }, "In recovery", false],
    ["restore refused by the source", { state: "trashed", restore_supported: false }, "In recovery", false],
    ["Apple Photos deleted", { ...photos, state: "applied", mutation_state: "deleted" }, "In recovery", false],
    ["Apple Photos not yet deleted", { ...photos, state: "prepared", mutation_state: "pending" }, "Recovery needed", false],
  ])("%s", (_name, fields, label, offered) => {
    expect(statusLabel(entry(fields))).toBe(label);
    expect(restoreOffered(entry(fields))).toBe(offered);
  });
});

describe("purgeState", () => {
  const now = 1_800_000_000_000;
  it.each<[string, Partial<HistoryEntry>, ReturnType<typeof purgeState>]>([
    ["later than now", { purge_after: now + 1 }, "scheduled"],
    ["exactly now", { purge_after: now }, "due"],
    ["past", { purge_after: now - 1 }, "due"],
    ["no date", { purge_after: null }, null],
    ["restored entry keeps no date line", { state: "restored", purge_after: now + 1 }, null],
    ["Apple Photos entry", { ...photos, purge_after: now + 1 }, null],
  ])("%s", (_name, fields, expected) => {
    expect(purgeState(entry(fields), now)).toBe(expected);
  });
});

describe("paging", () => {
  const page = (n: number) => Array.from({ length: n }, (_, i) => entry({ id: `r${i}` }));
  it.each<[number, boolean, boolean]>([
    [20, false, true],
    [19, false, false],
    [0, false, false],
    [20, true, false],
  ])("%i entries, busy %s: next %s", (count, busy, expected) => {
    expect(nextEnabled(page(count), busy)).toBe(expected);
  });
  it.each([[0, 0], [20, 0], [40, 20], [10, 0]])("previous from %i is %i", (from, to) => {
    expect(previousOffset(from)).toBe(to);
  });
});

describe("moreIssues", () => {
  const sample = [{ path: "/a", reason: "unreadable" }];
  const coverage = (count: number | null) => ({ known_assets: 3, visually_indexed_assets: 1, scan_completed_at: null, scan_issue_count: count, scan_issues_sample: sample, source_present: true });
  it.each<[number | null, string | null]>([[null, null], [1, null], [0, null], [4, "+3"]])("count %s gives %s", (count, expected) => {
    expect(moreIssues(coverage(count))).toBe(expected);
  });
});

describe("issueText", () => {
  it.each<[string, ScanIssue, { summary: string | null; detail: string | null }]>([
    ["an empty file says only that", { path: "/m/e.jpg", reason: "empty file", kind: "empty_file" }, { summary: "Empty file", detail: null }],
    ["a damaged picture keeps the decoder's words", { path: "/m/d.jpg", reason: "read_image: Could not decode image", kind: "picture_unreadable" }, { summary: "Damaged or unsupported picture", detail: "read_image: Could not decode image" }],
    ["a cut video keeps them too", { path: "/m/c.mp4", reason: "ffprobe failed", kind: "video_unreadable" }, { summary: "Video cut short or unreadable", detail: "ffprobe failed" }],
    ["an issue of no known kind shows its reason", { path: "/m/r.cr2", reason: "unsupported camera RAW format", kind: null }, { summary: null, detail: "unsupported camera RAW format" }],
    ["a reply of an older back end has no kind", { path: "/m/x.jpg", reason: "read_image: x" }, { summary: null, detail: "read_image: x" }],
  ])("%s", (_what, issue, text) => {
    expect(issueText(issue)).toEqual(text);
  });
});

describe("localSourceNames", () => {
  it.each<[boolean, string[]]>([
    [false, ["Local folders"]],
    [true, ["Local folders", "Apple Photos"]],
  ])("with the Photos bridge supported = %s", (supported, names) => {
    expect(localSourceNames(supported)).toEqual(names);
  });
});
