import { describe, expect, it } from "vitest";
import type { ImageRecord, VideoRecord } from "../media/types";
import { collectionItems, dropImages, fieldToEndTimestamp, fieldToTimestamp, groupRangeText, keepPresent, mergePage, newestLoadGate, splitByKind, timestampToField, toggleSet, uniqueById } from "./organiseModel";

const t = (key: string) => key;
const image = (id: number, modified_at?: number): ImageRecord => ({ id, path: `/p/${id}.jpg`, modified_at });
const video = (id: number, modified_at?: number): VideoRecord => ({ id, path: `/p/${id}.mp4`, modified_at, duration: 1 });

describe("group date fields", () => {
  // Local calendar components of Unix seconds, as the page's time zone reads them.
  const local = (seconds: number) => {
    const d = new Date(seconds * 1000);
    return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
  };

  it.each([
    ["2024-03-01", [2024, 3, 1]],
    ["2024-03-31", [2024, 3, 31]],
    ["1970-01-01", [1970, 1, 1]],
    ["2024-02-29", [2024, 2, 29]],
    [" 0999-06-15 ", [999, 6, 15]],
    ["0050-01-31", [50, 1, 31]],
    ["2023-02-29", null],
    ["2024-13-01", null],
    ["2024-04-31", null],
    ["", null],
    ["03/01/2024", null],
  ])("%s starts at its first second and ends at its last, local time", (field, day) => {
    const start = fieldToTimestamp(field);
    const end = fieldToEndTimestamp(field);
    if (day === null) {
      expect([start, end]).toEqual([null, null]);
      return;
    }
    expect(local(start!)).toEqual([...day, 0, 0, 0]);
    expect(local(end!)).toEqual([...day, 23, 59, 59]);
    // Inclusive exact seconds: the second after the end belongs to the next day.
    expect(local(end! + 1).slice(3)).toEqual([0, 0, 0]);
    expect(local(end! + 1).slice(0, 3)).not.toEqual(day);
  });

  it("reads every chosen day back as the same day, at either end", () => {
    for (const field of ["2024-03-31", "1999-12-31", "2024-02-29", "2038-01-19", "0999-06-15"]) {
      expect(timestampToField(fieldToTimestamp(field))).toBe(field);
      expect(timestampToField(fieldToEndTimestamp(field))).toBe(field);
    }
    expect(timestampToField(null)).toBe("");
    expect(timestampToField(undefined)).toBe("");
  });

  it("shows the range in the interface language, each end alone with its word", () => {
    const start = fieldToTimestamp("2024-03-01");
    const end = fieldToTimestamp("2024-03-31");
    expect(groupRangeText(start, end, "en", t)).toBe("Mar 1, 2024 - Mar 31, 2024");
    expect(groupRangeText(null, end, "en", t)).toBe("Until Mar 31, 2024");
    expect(groupRangeText(start, undefined, "en", t)).toBe("From Mar 1, 2024");
    expect(groupRangeText(null, null, "en", t)).toBeNull();
    // The last second of the end day is still that day, whatever the machine's time zone.
    expect(groupRangeText(start, fieldToEndTimestamp("2024-03-31"), "en", t)).toBe("Mar 1, 2024 - Mar 31, 2024");
    expect(groupRangeText(fieldToEndTimestamp("2024-02-29"), null, "en", t)).toBe("From Feb 29, 2024");
  });
});

describe("paged images", () => {
  it("asks the next page right after the images still held once removed ones are dropped", () => {
    // The back end's list after image 2 left the person: 1, 3, 4, 5, 6 (pages of two).
    const server = [1, 3, 4, 5, 6].map((id) => image(id));
    const pageAt = (offset: number) => server.slice(offset, offset + 2);
    let state = mergePage({ images: [], selection: [] }, [image(1), image(2)], false);
    state = { ...state, selection: [2, 1] };
    state = dropImages(state, [2]);
    state = mergePage(state, pageAt(state.images.length), false);
    expect(state.images.map((i) => i.id)).toEqual([1, 3, 4]);
    expect(state.selection).toEqual([1]);
  });

  it("keeps a repeated id in its place with the new content and forgets selections no longer held", () => {
    const held = { images: [image(1), image(2)], selection: [2, 9] };
    const merged = mergePage(held, [{ ...image(2), path: "/new.jpg" }, image(3)], false);
    expect(merged.images.map((i) => [i.id, i.path])).toEqual([[1, "/p/1.jpg"], [2, "/new.jpg"], [3, "/p/3.jpg"]]);
    expect(merged.selection).toEqual([2]);
    expect(mergePage(held, [image(5)], true).images.map((i) => i.id)).toEqual([5]);
  });
});

describe("collection items", () => {
  it("orders images and videos newest first, images before videos at equal times", () => {
    const items = collectionItems([image(1, 10), image(2, 30), image(3, 20)], [video(1, 20), video(4, 40)]);
    expect(items.map((i) => `${"duration" in i ? "v" : "i"}${i.id}`)).toEqual(["v4", "i2", "i3", "v1", "i1"]);
  });

  it("splits visible items by kind, so an image and a video with one id stay apart", () => {
    expect(splitByKind([image(5), video(5), image(7)])).toEqual({ images: [5, 7], videos: [5] });
  });
});

describe("duplicate selection", () => {
  it.each([
    ["appends the set's unselected ids in set order", [9, 2], [1, 2, 3], [9, 2, 1, 3]],
    ["removes the set when all of it is selected", [3, 9, 1, 2], [1, 2, 3], [9]],
    ["leaves the selection for an empty set", [4], [], [4]],
  ])("%s", (_name, selection, set, expected) => {
    expect(toggleSet(selection, set)).toEqual(expected);
  });

  it("keeps only ids still in some set after a reload, in selection order", () => {
    expect(keepPresent([5, 1, 7], [[image(1), image(2)], [image(7), image(8)]])).toEqual([1, 7]);
  });

  // Loads started in this order (most similar on opening, then the sorts the user picked) and
  // answering in the order given: only the last one started may show its sets.
  it.each([
    ["answers in order", [0, 1], "random"],
    ["the older load answers last", [1, 0], "random"],
    ["three loads, the middle one last", [2, 0, 1], "least_similar"],
  ])("%s", async (_name, answerOrder, shownSort) => {
    const sorts = ["most_similar", "random", "least_similar"].slice(0, answerOrder.length);
    const startLoad = newestLoadGate();
    const shown: string[] = [];
    const answers: (() => void)[] = [];
    const loads = sorts.map((sort) => {
      const stillNewest = startLoad();
      return new Promise<void>((answer) => answers.push(answer)).then(() => {
        if (stillNewest()) shown.push(sort);
      });
    });
    for (const at of answerOrder) answers[at]();
    await Promise.all(loads);
    expect(shown).toEqual([shownSort]);
  });
});

describe("people list", () => {
  it("shows a person listed twice once, at the first place it came", () => {
    const people = [{ id: 4, name: "Ann" }, { id: 2, name: "Bo" }, { id: 4, name: "Ann again" }];
    expect(uniqueById(people)).toEqual([{ id: 4, name: "Ann" }, { id: 2, name: "Bo" }]);
  });
});
