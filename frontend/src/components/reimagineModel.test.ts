import { describe, expect, it } from "vitest";
import { clampEntry, entryPrompt, reimagineArgs, shownPath, wrapEntry, type Reimagine } from "./reimagineModel";

const source = { id: 42, path: "/photos/source.jpg" };
const entries: Reimagine[] = [
  { id: 1, image_id: 42, prompt: "as a watercolour", image_path: "/photos/_reimagines/42/a.webp" },
  { id: 2, image_id: 42, prompt: "", image_path: "/photos/_reimagines/42/b.webp" },
  { id: 3, image_id: 42, prompt: null, image_path: null },
];

describe("reimagine entries", () => {
  it.each([
    [0, "/photos/source.jpg", null],
    [1, "/photos/_reimagines/42/a.webp", "as a watercolour"],
    [2, "/photos/_reimagines/42/b.webp", null],
    [3, "/photos/source.jpg", null],
  ])("entry %i shows %s with caption %s", (index, path, caption) => {
    expect(shownPath(source, entries, index)).toBe(path);
    expect(entryPrompt(entries, index)).toBe(caption);
  });

  it("keeps the index within the source and the generated images", () => {
    expect([-1, 0, 2, 3, 9, Number.NaN].map((i) => clampEntry(i, 3))).toEqual([0, 0, 2, 3, 3, 0]);
  });

  it("wraps around at both ends", () => {
    expect(wrapEntry(3, 1, 4)).toBe(0);
    expect(wrapEntry(0, -1, 4)).toBe(3);
    expect(wrapEntry(0, 1, 1)).toBe(0);
  });

  it("reimagines a generated image from its own file but files the result under the source", () => {
    expect(reimagineArgs(source, entries, 2, "", true, "")).toEqual({
      prompt: "",
      inputImagePath: "/photos/_reimagines/42/b.webp",
      imageId: 42,
      rewrite: true,
      reimagineAspectRatio: null,
    });
    expect(reimagineArgs(source, entries, 0, "night", false, "16:9")).toMatchObject({ inputImagePath: "/photos/source.jpg", rewrite: false, reimagineAspectRatio: "16:9" });
  });
});
