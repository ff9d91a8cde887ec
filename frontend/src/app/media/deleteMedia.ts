// The one way the front end deletes images and videos: the back end's plan is shown to the user
// before anything moves, and only the plan the user saw is applied.
import { normalizeAppError, reportAppError } from "../../bridge/errors";
import { invokeCommand } from "../../bridge/invoke";
import { tx } from "../../i18n/keys";
import { intlLocale } from "../../i18n/languages";
import { translator } from "../../i18n/LocalizationProvider";
import { ask } from "../../shell";
import type { ImageRecord, VideoRecord } from "./types";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface DeletionPlan {
  plan_id: string;
  items: { filename: string; favorite?: boolean }[];
  operation?: string;
  recovery_provider?: string;
  recovery_policy?: string;
  logical_bytes?: number;
  total_bytes?: number;
}

interface ApplyResult {
  pending?: boolean;
  applied?: boolean;
  command_id?: string;
}

const KINDS = {
  apple: {
    title: tx("Move to Photos Recently Deleted"),
    first: tx("Deleting originals removes them from all Photos albums and may sync across iCloud devices. Recover them in Photos → Recently Deleted; Apple manages retention."),
  },
  onedrive: {
    title: tx("Move to OneDrive recycle bin"),
    first: tx("OneDrive files use Microsoft's recycle bin. Undo library organization changes here; restore deleted files in OneDrive."),
  },
  recovery: {
    title: tx("Move to recovery"),
    first: tx("Deleted files are kept for 30 days, then permanently removed while Zelm is running and the drive is available. Disk space is freed only after permanent removal."),
  },
} as const;

export function planKind(plan: DeletionPlan): keyof typeof KINDS {
  if (plan.recovery_provider === "apple_photos" || plan.operation === "photos_recently_deleted") return "apple";
  if (plan.recovery_policy === "onedrive_native") return "onedrive";
  return "recovery";
}

const SIZE_UNITS = [tx("{{size}} B"), tx("{{size}} KB"), tx("{{size}} MB"), tx("{{size}} GB"), tx("{{size}} TB")];

/**
 * A size a user can read at a glance: bytes, then KB, MB and GB (of 1,024), one decimal below 10,
 * with the language's own unit names and decimal separator.
 */
export function readableSize(bytes: number, t: Translate, language = translator.language): string {
  let value = Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  let unit = 0;
  if (value >= 1024) {
    value /= 1024;
    unit = 1;
    while (value >= 1023.5 && unit < SIZE_UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
  }
  // 9.96 rounds to "10.0": past the decimal's own range the whole number reads better.
  const digits = unit > 0 && value < 9.95 ? 1 : 0;
  const size = new Intl.NumberFormat(intlLocale(language), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(digits === 0 ? Math.round(value) : value);
  return t(SIZE_UNITS[unit], { size });
}

/** The dialog's title and message for a plan: what will move, how much, and which are favourites. */
export function planMessage(plan: DeletionPlan, t: Translate): { title: string; message: string } {
  const kind = planKind(plan);
  const items = plan.items ?? [];
  const favorites = items.filter((item) => item.favorite === true).length;
  const bytes = plan.logical_bytes ?? plan.total_bytes ?? 0;
  const lines = [
    t(KINDS[kind].first),
    kind === "apple" ? t("Recovery in Photos restores media. Zelm-only group rules, people labels and prior index identity are not restored.") : "",
    kind === "apple" ? t("file", { count: items.length }) : `${t("file", { count: items.length })} \u00b7 ${readableSize(bytes, t)}`,
    favorites > 0 ? `★ ${t("Favorites")}: ${favorites}` : "",
    ...items.map((item) => `${item.favorite === true ? "★ " : ""}${item.filename}`),
  ];
  return { title: t(KINDS[kind].title), message: lines.filter((line) => line !== "").join("\n") };
}

const ONEDRIVE_DEADLINE_MS = 900_000;
const ONEDRIVE_POLL_MS = 2_000;

function oneDriveFailure(text: string, t: Translate): Error {
  const message = t(text);
  reportAppError({ method_name: "onedrive_operation", display_message: message, action: t("Check the OneDrive operation status before retrying") });
  return new Error(message);
}

/** Waits for a OneDrive library command handed over as a command id; passes other results on. */
export async function awaitOneDriveCommand<T = unknown>(result: unknown, t: Translate, sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<T> {
  const commandId = (result as { command_id?: unknown } | null)?.command_id;
  if (commandId === undefined || commandId === null) return result as T;
  const deadline = Date.now() + ONEDRIVE_DEADLINE_MS;
  while (Date.now() < deadline) {
    const status = await invokeCommand<{ command?: { status?: string; result?: unknown; error?: string } }>("onedrive_request", {
      action: "command_status",
      args: { command_id: commandId },
    });
    const command = status?.command ?? {};
    if (command.status === "succeeded") return command.result as T;
    if (command.status === "failed" || command.status === "cancelled") {
      throw oneDriveFailure(command.error || tx("OneDrive operation failed"), t);
    }
    await sleep(ONEDRIVE_POLL_MS);
  }
  throw oneDriveFailure(tx("The OneDrive operation is still running. Check its status before starting it again."), t);
}

/** True only when the items were deleted; failures propagate after the error display showed them. */
export async function deleteMediaWithConfirmation(imageIds: readonly number[], videoIds: readonly number[], t: Translate): Promise<boolean> {
  if (imageIds.length === 0 && videoIds.length === 0) return false;
  const plan = await invokeCommand<DeletionPlan>("preview_media_deletion", {
    imageIds: [...new Set(imageIds)],
    videoIds: [...new Set(videoIds)],
  });
  const { title, message } = planMessage(plan, t);
  if (!(await ask(message, { title, kind: "warning" }))) return false;
  const includeFavorites = (plan.items ?? []).some((item) => item.favorite === true);
  const result = await invokeCommand<ApplyResult>("apply_media_deletion", { planId: plan.plan_id, includeFavorites });
  if (planKind(plan) === "apple" && (result?.pending || result?.applied !== true)) {
    reportAppError({
      method_name: "apply_media_deletion",
      display_message: t("Photos deletion is not confirmed. Check Photos and sync before trying again."),
      action: t("Sync now"),
    });
    return false;
  }
  await awaitOneDriveCommand(result, t);
  return true;
}

const appTranslate: Translate = (key, options) => translator.t(key, options);

async function deleteOne(imageIds: number[], videoIds: number[], onDone: () => void): Promise<void> {
  try {
    if (await deleteMediaWithConfirmation(imageIds, videoIds, appTranslate)) onDone();
  } catch (error) {
    // The error display has shown it already.
    console.error("Deletion failed:", normalizeAppError(error));
  }
}

export function deleteImageWithConfirmation(image: ImageRecord, onDone: () => void): Promise<void> {
  return deleteOne([image.id], [], onDone);
}

export function deleteVideoWithConfirmation(video: VideoRecord, onDone: () => void): Promise<void> {
  return deleteOne([], [video.id], onDone);
}
