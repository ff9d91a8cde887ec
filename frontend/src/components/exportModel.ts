// The export dialog's rules, apart from the component so they can be tried without a page.
import { normalizeAppError } from "../bridge/errors";
import { tx } from "../i18n/keys";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface WatermarkPreset {
  id: number;
  name: string;
  watermark_type?: string;
  mode?: string;
}

/** Folders of the OneDrive library export into the user's OneDrive, not onto this disk. */
export function isOneDriveSource(path: string | null | undefined): boolean {
  return typeof path === "string" && (path.startsWith("zelm-cloud:") || path.startsWith("onedrive:"));
}

/** "(Text, Position)", "(Image, Tiled)": the kind and placement shown after a preset's name. */
export function watermarkDetails(preset: WatermarkPreset, t: Translate): string {
  const kind = preset.watermark_type === "text" ? t("Text") : t("Image");
  const placement = preset.mode === "position" ? t("Position") : t("Tiled");
  return `(${kind}, ${placement})`;
}

/** The text shown inside the dialog for a failed export. */
export function exportFailureMessage(error: unknown, t: Translate): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { display_message?: unknown }).display_message === "string") {
    const message = normalizeAppError(error).display_message;
    if (message) return message;
  }
  return t(tx("Export failed"));
}

export interface ExportSteps {
  oneDrive: boolean;
  downloadHere: boolean;
  watermarkId: number | null;
  pickFolder: () => Promise<string | string[] | null>;
  onExport: (watermarkId: number | null, downloadDirectory: string | null) => Promise<unknown>;
  awaitCommand: (result: unknown) => Promise<unknown>;
}

/**
 * Runs one export. Answers false when the user cancelled the folder picker (nothing was sent);
 * true once the export, and the OneDrive command it may have handed over, has finished.
 */
export async function runExport(steps: ExportSteps): Promise<boolean> {
  let directory: string | null = null;
  if (steps.oneDrive && steps.downloadHere) {
    const picked = await steps.pickFolder();
    directory = Array.isArray(picked) ? (picked[0] ?? null) : picked;
    if (!directory) return false;
  }
  const result = await steps.onExport(steps.watermarkId, directory);
  await steps.awaitCommand(result);
  return true;
}
