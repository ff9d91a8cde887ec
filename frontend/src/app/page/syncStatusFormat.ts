// The texts of the sync status panel, computed from one `get_sync_status` reply and the
// interface language. Numbers and durations go through Intl so they read in that language.
import { tx } from "../../i18n/keys";
import { intlLocale } from "../../i18n/languages";

export interface SyncStatusReply {
  device_name?: string | null;
  pending_count?: number | null;
  failed_count?: number | null;
  initial_sync_total?: number | null;
  initial_sync_completed?: number | null;
  initial_sync_completed_at?: string | number | null;
  remote_mcp_url?: string | null;
  running?: boolean | null;
  waiting_for_connection?: boolean | null;
  last_error?: string | null;
  last_success_at?: string | number | null;
  upload_rate_per_second?: number | null;
  estimated_seconds_remaining?: number | null;
  [key: string]: unknown;
}

export type Headline =
  | { key: "Waiting for connection" | "Syncing media index…" | "Sync needs attention" | "Media index is up to date" }
  | { key: "{{count}} changes waiting"; count: number };

/** The first of these that applies: offline, running, an error, changes waiting, up to date. */
export function syncHeadline(status: SyncStatusReply): Headline {
  if (status.waiting_for_connection) return { key: tx("Waiting for connection") };
  if (status.running) return { key: tx("Syncing media index…") };
  if (status.last_error) return { key: tx("Sync needs attention") };
  const pending = status.pending_count ?? 0;
  if (pending > 0) return { key: tx("{{count}} changes waiting"), count: pending };
  return { key: tx("Media index is up to date") };
}

export interface InitialProgress {
  completed: number;
  total: number;
  percent: number;
}

/** The initial upload, while it runs: completed held within 0 … total. */
export function initialProgress(status: SyncStatusReply): InitialProgress | null {
  const total = status.initial_sync_total ?? 0;
  if (status.initial_sync_completed_at != null || !(total > 0)) return null;
  const completed = Math.min(Math.max(status.initial_sync_completed ?? 0, 0), total);
  return { completed, total, percent: (completed / total) * 100 };
}

/** One decimal below 10 (rounded: 9.96 reads 10.0), else the whole part cut down (10.9 reads 10). */
export function formatPercent(percent: number, locale: string): string {
  if (percent < 10) return new Intl.NumberFormat(intlLocale(locale), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(percent);
  return new Intl.NumberFormat(intlLocale(locale), { maximumFractionDigits: 0 }).format(Math.floor(percent));
}

export function formatCount(value: number, locale: string): string {
  return new Intl.NumberFormat(intlLocale(locale), { useGrouping: true, maximumFractionDigits: 0 }).format(value);
}

/** The upload rate's number, or null when there is none: no decimals at 10 or more, one below. */
export function rateText(rate: number | null | undefined, locale: string): string | null {
  if (typeof rate !== "number" || !(rate > 0)) return null;
  const digits = rate >= 10 ? 0 : 1;
  return new Intl.NumberFormat(intlLocale(locale), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(rate);
}

function unit(amount: number, name: "minute" | "hour" | "day", locale: string): string {
  return new Intl.NumberFormat(intlLocale(locale), { style: "unit", unit: name, unitDisplay: "short" }).format(amount);
}

/**
 * The time left, or null when there is no estimate. Below a minute it is `lessThanAMinute` (the
 * translated text); then minutes rounded up, hours with their minutes, days with their hours.
 */
export function etaText(seconds: number | null | undefined, locale: string, lessThanAMinute: string): string | null {
  if (typeof seconds !== "number" || !(seconds > 0)) return null;
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return lessThanAMinute;
  const m = Math.ceil(s / 60);
  if (m < 60) return unit(m, "minute", locale);
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h < 24) return r > 0 ? `${unit(h, "hour", locale)} ${unit(r, "minute", locale)}` : unit(h, "hour", locale);
  const d = Math.floor(h / 24);
  const hr = h % 24;
  return hr > 0 ? `${unit(d, "day", locale)} ${unit(hr, "hour", locale)}` : unit(d, "day", locale);
}

/** The error line under the panel, or null: the back end's text, else the count to retry. */
export function syncErrorLine(status: SyncStatusReply): { text: string } | { count: number } | null {
  if (status.waiting_for_connection) return null;
  if (status.last_error) return { text: status.last_error };
  const failed = status.failed_count ?? 0;
  return failed > 0 ? { count: failed } : null;
}

/** The device name may be saved when it is not blank and differs from the current one. */
export function canRenameDevice(field: string, current: string | null | undefined): boolean {
  const trimmed = field.trim();
  return trimmed !== "" && trimmed !== (current ?? "");
}
