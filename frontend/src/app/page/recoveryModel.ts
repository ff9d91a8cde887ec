import { tx } from "../../i18n/keys";

export const HISTORY_PAGE_SIZE = 20;

/**
 * The names in the local choice of the recovery panel's source selector. Apple Photos is named
 * only where its bridge works: elsewhere no Photos source can exist, so the panel must not offer
 * one.
 */
export function localSourceNames(photosSupported: boolean): string[] {
  return photosSupported ? [tx("Local folders"), tx("Apple Photos")] : [tx("Local folders")];
}

export interface HistoryEntry {
  id: string | number;
  batch_id: string;
  original_path: string;
  state: string;
  created_at: number;
  purge_after?: number | null;
  cleanup_deferred?: boolean;
  restore_supported?: boolean;
  recovery_provider?: string;
  mutation_state?: string;
  error?: string | null;
}

export interface ScanIssue {
  path: string;
  reason: string;
  /** What the back end made of the file; absent from older replies. */
  kind?: "empty_file" | "picture_unreadable" | "video_unreadable" | null;
}

const ISSUE_TEXTS = {
  empty_file: tx("Empty file"),
  picture_unreadable: tx("Damaged or unsupported picture"),
  video_unreadable: tx("Video cut short or unreadable"),
} as const;

/**
 * What a scan issue says to the user: a short reason in their language where the kind of
 * problem is known, with the decoder's own words beside it as the detail (an empty file has
 * nothing more to say); otherwise the recorded reason as it is.
 */
export function issueText(issue: ScanIssue): { summary: string | null; detail: string | null } {
  const summary = issue.kind ? ISSUE_TEXTS[issue.kind] ?? null : null;
  if (!summary) return { summary: null, detail: issue.reason };
  return { summary, detail: issue.kind === "empty_file" ? null : issue.reason };
}

export interface SourceCoverage {
  source_id: string;
  name: string;
  coverage: {
    known_assets: number;
    visually_indexed_assets: number;
    scan_completed_at: number | null;
    scan_issue_count: number | null;
    scan_issues_sample: ScanIssue[];
    source_present: boolean;
  };
}

export const isPhotosEntry = (entry: HistoryEntry) => entry.recovery_provider === "apple_photos";

/** The untranslated status label of one history entry. */
export function statusLabel(entry: HistoryEntry): string {
  if (isPhotosEntry(entry)) return entry.mutation_state === "deleted" ? tx("In recovery") : tx("Recovery needed");
  switch (entry.state) {
    case "purged":
      return tx("Permanently removed");
    case "restored":
    case "undone":
      return tx("Restored");
    case "prepared":
      return tx("Recovery needed");
    case "applied":
      // Organisation edits carry their kind at the start of the batch id.
      if (entry.batch_id.startsWith("favorite")) return tx("Favorites");
      if (entry.batch_id.startsWith("collection")) return tx("Collections");
      if (entry.batch_id.startsWith("group")) return tx("Groups");
      return tx("People");
    default:
      return tx("In recovery");
  }
}

export function restoreOffered(entry: HistoryEntry): boolean {
  return !isPhotosEntry(entry) && entry.restore_supported !== false && ["prepared", "trashed", "applied"].includes(entry.state);
}

/**
 * The removal line of an original waiting in the recovery area: "due" once its time has come,
 * "scheduled" before, null for every other entry.
 */
export function purgeState(entry: HistoryEntry, now: number): "due" | "scheduled" | null {
  if (isPhotosEntry(entry) || entry.state !== "trashed" || typeof entry.purge_after !== "number") return null;
  return entry.purge_after <= now ? "due" : "scheduled";
}

export const nextEnabled = (entries: HistoryEntry[], busy: boolean) => !busy && entries.length === HISTORY_PAGE_SIZE;
export const previousOffset = (offset: number) => Math.max(0, offset - HISTORY_PAGE_SIZE);

/** "+N" for the issues a coverage reply counted beyond its sample, or null. */
export function moreIssues(coverage: SourceCoverage["coverage"]): string | null {
  const count = coverage.scan_issue_count;
  const shown = coverage.scan_issues_sample.length;
  return count !== null && count > shown ? `+${count - shown}` : null;
}
