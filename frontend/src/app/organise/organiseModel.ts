// The arithmetic of the organisation pages (people, groups, collections, duplicates), kept apart
// from React so that its edge cases can be pinned.
import { mergeById } from "../gallery/galleryModel";
import { isVideo, type ImageRecord, type MediaRecord, type VideoRecord } from "../media/types";
import { intlLocale } from "../../i18n/languages";

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A count by its counted key ("image", "video", "keyword") with the figure grouped as the
 * language writes numbers: "3,000 images", "3.000 Bilder", as the home page counts them.
 */
export function countText(i18n: { language: string; counted: (key: string, count: number, shown: string) => string }, key: string, count: number): string {
  return i18n.counted(key, count, new Intl.NumberFormat(intlLocale(i18n.language), { useGrouping: true }).format(count));
}

/**
 * Enter on a row that takes the focus as a link opens it, as a click does; a key pressed on one
 * of its buttons is left to the button.
 */
export function opensOnEnter(event: { key: string; target: unknown; currentTarget: unknown }): boolean {
  return event.key === "Enter" && event.target === event.currentTarget;
}

/**
 * A local date field ("YYYY-MM-DD") as Unix seconds at the given local time of that day, or null
 * for an empty or impossible date.
 */
function fieldAt(text: string, hours: number, minutes: number, seconds: number): number | null {
  const match = DATE.exec(text.trim());
  if (!match) return null;
  const [year, month, day] = match.slice(1).map(Number);
  const date = new Date(0);
  // setFullYear, unlike the Date constructor, keeps the years 0-99 as they are written.
  date.setFullYear(year, month - 1, day);
  date.setHours(hours, minutes, seconds, 0);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return Math.floor(date.getTime() / 1000);
}

/** The first second (local midnight) of a chosen start day. */
export function fieldToTimestamp(text: string): number | null {
  return fieldAt(text, 0, 0, 0);
}

/**
 * The last second (23:59:59 local time) of a chosen end day: group ranges are inclusive exact
 * seconds, so the whole end day is inside.
 */
export function fieldToEndTimestamp(text: string): number | null {
  return fieldAt(text, 23, 59, 59);
}

/** The local calendar date of a timestamp as a date field; empty when there is none. */
export function timestampToField(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return "";
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** A group's range line in the interface language, or null when neither end is set. */
export function groupRangeText(start: number | null | undefined, end: number | null | undefined, locale: string, t: Translate): string | null {
  const format = (seconds: number) => {
    try {
      return new Intl.DateTimeFormat(intlLocale(locale), { month: "short", day: "numeric", year: "numeric" }).format(new Date(seconds * 1000));
    } catch {
      return new Intl.DateTimeFormat("en", { month: "short", day: "numeric", year: "numeric" }).format(new Date(seconds * 1000));
    }
  };
  const has = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);
  if (has(start) && has(end)) return `${format(start)} - ${format(end)}`;
  if (has(start)) return `${t("From")} ${format(start)}`;
  if (has(end)) return `${t("Until")} ${format(end)}`;
  return null;
}

/** Records unique by id, the first occurrence kept in place. */
export function uniqueById<T extends { id: number }>(records: readonly T[]): T[] {
  const seen = new Set<number>();
  return records.filter((record) => !seen.has(record.id) && (seen.add(record.id), true));
}

export interface PagedImages {
  images: ImageRecord[];
  selection: number[];
}

/**
 * Takes images out of a paged list at once. The next page is asked from the number of images
 * held, and the back end's list no longer counts the removed ones: keeping them would make that
 * offset overshoot and skip as many images as were removed.
 */
export function dropImages(state: PagedImages, ids: Iterable<number>): PagedImages {
  const gone = new Set(ids);
  return { images: state.images.filter((image) => !gone.has(image.id)), selection: state.selection.filter((id) => !gone.has(id)) };
}

/** Merges the next page into the held images and forgets selected ids that are no longer held. */
export function mergePage(state: PagedImages, page: readonly ImageRecord[], reset: boolean): PagedImages {
  const images = mergeById(reset ? [] : state.images, page);
  const held = new Set(images.map((image) => image.id));
  return { images, selection: state.selection.filter((id) => held.has(id)) };
}

/** A collection's grid: images then videos, newest `modified_at` first; stable at equal times. */
export function collectionItems(images: readonly ImageRecord[], videos: readonly VideoRecord[]): MediaRecord[] {
  const items: MediaRecord[] = [...images, ...videos];
  const time = (record: MediaRecord) => (typeof record.modified_at === "number" ? record.modified_at : 0);
  return items.map((record, index) => ({ record, index })).sort((a, b) => time(b.record) - time(a.record) || a.index - b.index).map((entry) => entry.record);
}

/** The visible items split by kind: the ids of each kind's selection. */
export function splitByKind(items: readonly MediaRecord[]): { images: number[]; videos: number[] } {
  const images: number[] = [];
  const videos: number[] = [];
  for (const item of items) (isVideo(item) ? videos : images).push(item.id);
  return { images, videos };
}

/** The duplicates page's round toggle on a set: all selected → remove them, else append the rest. */
export function toggleSet(selection: readonly number[], set: readonly number[]): number[] {
  const chosen = new Set(selection);
  if (set.length > 0 && set.every((id) => chosen.has(id))) {
    const gone = new Set(set);
    return selection.filter((id) => !gone.has(id));
  }
  return [...selection, ...set.filter((id) => !chosen.has(id))];
}

/** After a reload of the sets the selection keeps, in its order, only ids that still occur. */
export function keepPresent(selection: readonly number[], sets: readonly (readonly { id: number }[])[]): number[] {
  const present = new Set(sets.flatMap((set) => set.map((image) => image.id)));
  return selection.filter((id) => present.has(id));
}

/** Starts one load; the answer says, once the load has answered, whether it is still the newest. */
export type StartLoad = () => () => boolean;

/**
 * Lets only the newest of overlapping loads show its answer. Each call starts a load and returns
 * the question to ask once it has answered: is it still the newest? Loads run on the back end's
 * pool and can answer out of order, and a late answer for the sort the user just left must not
 * replace the list the selector now names.
 */
export function newestLoadGate(): StartLoad {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}
