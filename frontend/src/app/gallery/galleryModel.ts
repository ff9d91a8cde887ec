// The gallery's arithmetic, kept apart from React so that its edge cases can be pinned.
import type { MediaRecord, VideoRecord } from "../media/types";

export const PAGE_SIZE = 96;

export type TileSize = "xs" | "sm" | "md" | "lg";
export const TILE_SIZES: readonly TileSize[] = ["xs", "sm", "md", "lg"];
export const LARGEST_TILE: Record<TileSize, number> = { xs: 100, sm: 150, md: 200, lg: 280 };

export function isTileSize(value: unknown): value is TileSize {
  return typeof value === "string" && (TILE_SIZES as readonly string[]).includes(value);
}

const DAY_MS = 86_400_000;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Midnight UTC of a year-month-day text in ms, or null when the text names no real day. */
function dayStartMs(text: string): number | null {
  const match = DATE.exec(text);
  if (!match) return null;
  const [year, month, day] = match.slice(1).map(Number);
  if (year === 0 || month === 0 || day === 0) return null;
  const date = new Date(Date.UTC(year, month - 1, day));
  // 30 February rolls over into March: a date that does not read back is no bound at all.
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return date.getTime();
}

/** The bounds sent for the date range: first second of the start day, last second of the end day. */
export function dateBounds(start: string, end: string): { startTimestamp?: number; endTimestamp?: number } {
  const bounds: { startTimestamp?: number; endTimestamp?: number } = {};
  const from = dayStartMs(start);
  const to = dayStartMs(end);
  if (from !== null) bounds.startTimestamp = Math.floor(from / 1000);
  if (to !== null) bounds.endTimestamp = Math.floor((to + DAY_MS - 1) / 1000);
  return bounds;
}

/** The filters of a list request, as the sidebar's fields give them when the user applies them. */
export interface ListFilters {
  searchTerm: string;
  startTimestamp?: number;
  endTimestamp?: number;
  peopleIds: number[];
}

export function listFilters(fields: { searchText: string; startDate: string; endDate: string; peopleIds: readonly number[] }): ListFilters {
  return { searchTerm: fields.searchText.trim(), ...dateBounds(fields.startDate, fields.endDate), peopleIds: [...fields.peopleIds] };
}

/**
 * Merges a page into the held list: a record already held keeps its place and takes the new
 * content, new ones are appended. Ids stay unique even when a page repeats one.
 */
export function mergeById<T extends MediaRecord>(held: readonly T[], page: readonly T[]): T[] {
  // Indexed by the page's ids, not the held list's: a page of 96 merged into tens of thousands of
  // held records builds no map of them all.
  const latest = new Map<number, T>();
  for (const record of page) latest.set(record.id, record);
  const out = [...held];
  for (let index = 0; index < out.length; index += 1) {
    const update = latest.get(out[index].id);
    if (update !== undefined) {
      out[index] = update;
      latest.delete(update.id);
    }
  }
  for (const record of latest.values()) out.push(record);
  return out;
}

/**
 * The first and last row the user can see: drawn rows (which include one more on each side)
 * that reach into the scrolled view by more than the gap between two rows. [-1, -1] for none.
 */
export function rowsInView(rows: readonly { index: number; start: number; end: number }[], offset: number, height: number, gap = GRID_GAP): [number, number] {
  const seen = rows.filter((row) => row.end - gap > offset && row.start + gap < offset + height);
  return seen.length === 0 ? [-1, -1] : [seen[0].index, seen[seen.length - 1].index];
}

/**
 * A local video the indexer could neither read a running time from nor draw a frame of: the
 * player cannot open it either, so its tile says so instead of offering "0:00".
 */
export function videoUnreadable(video: VideoRecord): boolean {
  if (video.path.startsWith("zelm-cloud://") || video.thumbnail_path) return false;
  return !(typeof video.duration === "number" && Number.isFinite(video.duration) && video.duration > 0);
}

/** A video's running time: H:MM:SS from one hour up, else M:SS; "0:00" when unknown. */
export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "0:00";
  const total = Math.round(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${secs}` : `${minutes}:${secs}`;
}

export const GRID_GAP = 12;
export const GRID_PADDING_X = 12;

/** Columns and tile edge for a container width: as many tiles as fit, grown to fill the row. */
export function gridLayout(width: number, size: TileSize): { columns: number; tile: number } {
  const inner = width - 2 * GRID_PADDING_X;
  const columns = Math.max(1, Math.floor((inner + GRID_GAP) / (LARGEST_TILE[size] + GRID_GAP)));
  return { columns, tile: (inner - GRID_GAP * (columns - 1)) / columns };
}

/**
 * Whether the grid asks for the next page: once the drawn rows reach two rows before the loaded
 * ones end (the loader row asks for the first page), while more may exist and nothing loads.
 * Never after a failed request: its end of loading would ask again at once, for as long as it
 * fails; the grid offers "Try again" instead.
 */
export function shouldLoadMore(grid: { measured: boolean; lastRow: number; itemRows: number; hasMore: boolean; isLoading: boolean; loadFailed: boolean }): boolean {
  if (!grid.measured || grid.lastRow < 0) return false;
  return grid.lastRow >= grid.itemRows - 2 && grid.hasMore && !grid.isLoading && !grid.loadFailed;
}

/**
 * Where a scroll key takes the grid: the arrows move one row, PageUp and PageDown a view less
 * one row (the row at the edge stays in sight for context), Home and End to either end of what
 * is loaded. null for any other key, so that it keeps its own meaning. `loader` is the height of
 * the empty row below the loaded ones while the next page may come: End stops above it, so the
 * view it shows is drawn from the loaded pictures while the next page is fetched just below.
 */
export function keyScrollTop(key: string, scroller: { top: number; view: number; total: number; row: number; loader?: number }): number | null {
  const { top, view, total, row, loader = 0 } = scroller;
  const page = Math.max(row, view - row);
  const bottom = Math.max(0, total - view);
  const to = (target: number) => Math.min(bottom, Math.max(0, target));
  switch (key) {
    case "ArrowDown":
      return to(top + row);
    case "ArrowUp":
      return to(top - row);
    case "PageDown":
      return to(top + page);
    case "PageUp":
      return to(top - page);
    case "Home":
      return 0;
    case "End":
      return Math.max(0, Math.min(bottom, total - loader - view));
    default:
      return null;
  }
}
