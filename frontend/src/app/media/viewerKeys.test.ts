import { describe, expect, it } from "vitest";
import { arrowStep } from "./viewerKeys";

describe("a viewer's arrow keys", () => {
  it.each([
    ["ArrowRight", "ltr", "next"],
    ["ArrowLeft", "ltr", "previous"],
    ["ArrowLeft", "rtl", "next"],
    ["ArrowRight", "rtl", "previous"],
    ["ArrowUp", "rtl", null],
    ["ArrowDown", "ltr", null],
    ["Right", "ltr", null],
  ] as const)("%s in %s steps to %s", (key, direction, step) => {
    expect(arrowStep(key, direction)).toBe(step);
  });
});
