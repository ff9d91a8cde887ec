import { tx } from "../../i18n/keys";
import type { TOptions } from "../../i18n/translator";

export interface AppUpdateProgress {
  phase: "downloading" | "installing" | "restarting" | string;
  downloaded_bytes: number;
  total_bytes: number | null;
}

/** The bar's percentage, or null when it cannot be known. */
export function updatePercent(progress: AppUpdateProgress | null): number | null {
  if (!progress) return null;
  if (progress.phase !== "downloading") return 100;
  const total = progress.total_bytes;
  if (total === null || typeof total !== "number" || !(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((progress.downloaded_bytes / total) * 100)));
}

/** The banner's text: the first rule that matches wins. */
export function updateBannerText(
  state: { failed: boolean; progress: AppUpdateProgress | null },
  t: (key: string, options?: TOptions) => string,
): string {
  if (state.failed) return t(tx("Update failed. Try again."));
  const phase = state.progress?.phase;
  if (phase === "downloading") {
    const percent = updatePercent(state.progress);
    return percent === null ? t(tx("Downloading update…")) : t(tx("Downloading update… {{percent}}%"), { percent });
  }
  if (phase === "installing") return t(tx("Installing update…"));
  if (phase === "restarting") return t(tx("Restarting Zelm…"));
  return t(tx("Update available - A new version of the application is ready to install"));
}
