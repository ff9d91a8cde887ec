import { tx } from "../../i18n/keys";
import type { TOptions } from "../../i18n/translator";
import { MODEL_FILES } from "./modelNeeds";
import type { LocalModelStatus, ModelProblem } from "./types";

export const GALLERY_SIZES = ["xs", "sm", "md", "lg"] as const;

type T = (key: string, options?: TOptions) => string;

export function backendLabel(id: string, t: T): string {
  switch (id) {
    case "auto":
      return `${t(tx("Automatic"))} (CPU)`;
    case "cpu":
      return "CPU";
    case "coreml":
      return `Apple CoreML (${t(tx("Experimental"))})`;
    case "cuda":
      return `NVIDIA CUDA (${t(tx("Experimental"))})`;
    case "directml":
      return `DirectML (DirectX 12, ${t(tx("Experimental"))})`;
    default:
      return id;
  }
}

export type ModeKind = "search" | "indexing" | "face";

export interface ModeRow {
  kind: ModeKind;
  label: string;
  id: string;
  setting: "use_local_search" | "use_local_indexing" | "use_local_face_detection";
  missingText: string;
  downloadLabel: string;
  command: "download_local_model" | "download_local_image_model" | "download_local_face_model";
}

export const MODE_ROWS: ModeRow[] = [
  {
    kind: "search",
    label: tx("Search"),
    id: "searchInferenceMode",
    setting: "use_local_search",
    missingText: tx("Local search model is not installed."),
    downloadLabel: tx("Download local model (~400MB)"),
    command: "download_local_model",
  },
  {
    kind: "indexing",
    label: tx("Media indexing"),
    id: "indexingInferenceMode",
    setting: "use_local_indexing",
    missingText: tx("Local image model is not installed."),
    downloadLabel: tx("Download image model (~400MB)"),
    command: "download_local_image_model",
  },
  {
    kind: "face",
    label: tx("Face detection"),
    id: "faceInferenceMode",
    setting: "use_local_face_detection",
    missingText: tx("Local face detection model is not installed."),
    downloadLabel: tx("Download face detection model (~50MB)"),
    command: "download_local_face_model",
  },
];

/** Whether "Local (free)" may be chosen for the mode. */
export function localAllowed(kind: ModeKind, status: LocalModelStatus | null): boolean {
  if (!status) return false;
  if (kind === "search") return status.model_files_exist;
  if (kind === "indexing") return status.image_model_files_exist;
  return status.image_model_files_exist && status.face_model_files_exist;
}

/** Whether the mode's own model files are missing (and its download is offered). */
export function modelMissing(kind: ModeKind, status: LocalModelStatus | null): boolean {
  if (!status) return false;
  if (kind === "search") return !status.model_files_exist;
  if (kind === "indexing") return !status.image_model_files_exist;
  return !status.face_model_files_exist;
}

/**
 * The problem of a model file the mode runs on, with that file's name, or null. Face detection
 * also runs its face crops through the image model, so its problem counts there too.
 */
export function modeModelProblem(kind: ModeKind, status: LocalModelStatus | null): { problem: ModelProblem; file: string } | null {
  if (!status) return null;
  if (kind === "search") return status.text_model_error ? { problem: status.text_model_error, file: MODEL_FILES.text } : null;
  if (kind === "face" && status.face_model_error) return { problem: status.face_model_error, file: MODEL_FILES.face };
  return status.image_model_error ? { problem: status.image_model_error, file: MODEL_FILES.image } : null;
}

/** The status line of a mode running locally with its files present. */
export function modelStatusLine(kind: ModeKind, status: LocalModelStatus): string {
  if (kind === "search") {
    if (status.text_encoder_loaded) return tx("Local search model loaded and ready.");
    if (status.text_model_loading) return tx("Loading local search model…");
    return tx("Local search model failed to load. Restart the app to retry.");
  }
  if (kind === "indexing") {
    if (status.image_encoder_loaded) return tx("Local image model loaded and ready.");
    if (status.image_model_loading) return tx("Loading local image model…");
    return tx("Local image model failed to load. Restart the app to retry.");
  }
  if (status.image_encoder_loaded && status.face_detector_loaded) return tx("Local face detection model loaded and ready.");
  if (status.image_model_loading || status.face_model_loading) return tx("Loading local face detection models…");
  return tx("Local face detection models failed to load. Restart the app to retry.");
}

/** Whole percentage of a download, or null while the total is unknown. */
export function downloadPercent(downloaded: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.round((downloaded / total) * 100);
}
