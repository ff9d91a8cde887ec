import { describe, expect, it } from "vitest";
import { backdropTracker } from "./Backdrop";

// Where a press, its release and the resulting click land: on the backdrop itself or on
// something inside the dialog. A browser sends the click of a press and a release on different
// elements to their common ancestor, which for inside → backdrop is the backdrop.
const backdrop = {};
const field = {};
const at = (target: object) => ({ target, currentTarget: backdrop });

describe("backdropTracker", () => {
  it.each<[string, object, object, object, boolean]>([
    ["press and release on the backdrop", backdrop, backdrop, backdrop, true],
    ["a text selection dragged from a field onto the backdrop", field, backdrop, backdrop, false],
    ["a press on the backdrop released inside", backdrop, field, backdrop, false],
    ["a click inside that bubbles up", field, field, field, false],
  ])("%s", (_name, press, release, click, closes) => {
    const tracker = backdropTracker();
    tracker.pointerDown(at(press));
    tracker.pointerUp(at(release));
    expect(tracker.click(at(click))).toBe(closes);
  });

  it("judges each click by its own press: a drag after a closing click does not close", () => {
    const tracker = backdropTracker();
    tracker.pointerDown(at(backdrop));
    tracker.pointerUp(at(backdrop));
    expect(tracker.click(at(backdrop))).toBe(true);
    tracker.pointerDown(at(field));
    tracker.pointerUp(at(backdrop));
    expect(tracker.click(at(backdrop))).toBe(false);
  });

  it("a click with no press seen (from the keyboard) does not close", () => {
    expect(backdropTracker().click(at(backdrop))).toBe(false);
  });
});
