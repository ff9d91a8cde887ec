import { tx } from "../../i18n/keys";
import type { Translator } from "../../i18n/translator";
import { intlLocale } from "../../i18n/languages";
import type { NormalizedAppError } from "../../bridge/errors";

export interface FolderRecord {
  id: number;
  path: string;
  name: string | null;
  indexing_status: string;
  images_count: number;
  videos_count: number;
  indexed_count: number;
  check_interval?: number;
  to_optimize: boolean;
  max_side_size: number;
  detect_faces: boolean;
  non_repeating_groups: boolean;
  /** How many files or listings its scans could not read, and the first of them by path. */
  scan_issue_count?: number;
  scan_issues?: { path: string; reason: string }[];
  /** Why its work does not go on: the library cannot be written, or a job of it failed. */
  problem?: NormalizedAppError | null;
}

export interface AppSettings {
  local_inference_backend?: string | null;
  cloud_sync_enabled: boolean;
  remote_media_access_enabled?: boolean | null;
  use_local_search: boolean;
  use_local_indexing: boolean;
  use_local_face_detection: boolean;
  gallery_size: string;
  available_inference_backends?: string[];
}

/** Why a model whose file is present cannot be used, as the back end found it. */
export interface ModelProblem {
  kind: "unreadable" | "wrong_shape" | string;
  detail: string;
}

export interface LocalModelStatus {
  text_encoder_loaded: boolean;
  tokenizer_loaded: boolean;
  model_files_exist: boolean;
  text_model_loading: boolean;
  image_encoder_loaded: boolean;
  image_model_files_exist: boolean;
  image_model_loading: boolean;
  face_detector_loaded: boolean;
  face_model_files_exist: boolean;
  face_model_loading: boolean;
  text_model_error?: ModelProblem | null;
  image_model_error?: ModelProblem | null;
  face_model_error?: ModelProblem | null;
}

export interface DownloadProgress {
  filename: string;
  downloaded: number;
  total: number;
}

export function anyModelLoading(status: LocalModelStatus | null): boolean {
  return !!status && (status.text_model_loading || status.image_model_loading || status.face_model_loading);
}

/**
 * The counts line of a folder card: images and videos by their counted keys, so that each
 * language picks its plural form ("7 صور", "12 изображений"), with the numbers grouped as the
 * language writes them.
 */
export function folderCountsText(folder: Pick<FolderRecord, "images_count" | "videos_count" | "indexed_count">, i18n: Pick<Translator, "t" | "counted" | "language">): string {
  const number = new Intl.NumberFormat(intlLocale(i18n.language), { useGrouping: true });
  const counted = (key: string, count: number) => i18n.counted(key, count, number.format(count));
  const images = folder.images_count ?? 0;
  const videos = folder.videos_count ?? 0;
  // The separator is the language's own: Arabic has its comma, Japanese and Chinese theirs.
  const separator = i18n.t(", ");
  return [counted("image", images), counted("video", videos), `${number.format(folder.indexed_count ?? 0)} ${i18n.t("indexed")}`].join(separator);
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/**
 * What keeps a folder's work from going on, in the user's words: the failed job's name first
 * when a job failed, then the cause and what to do, with their values (a path) filled in.
 */
export function folderProblemText(problem: NormalizedAppError, t: Translate): string {
  const values = problem.values ?? {};
  const own = (text: string) => t(text, { ...values, defaultValue: text });
  const parts: string[] = [];
  if (values.job) parts.push(t(tx("{{job}} failed:"), { job: t(values.job, { defaultValue: values.job }) }));
  parts.push(own(problem.display_message));
  if (problem.action) parts.push(own(problem.action));
  return parts.join(" ");
}

/**
 * A scan issue's reason as the user reads it: the failed step's name in front ("calculate_file_hash:
 * …") is left out, so that the sentence after it is translated.
 */
export function issueReason(reason: string): string {
  return reason.replace(/^[a-z_]+: /, "");
}

/** The badge of a folder card, tested by substring in this order. */
export function folderStatusLabel(status: string): "Ready" | "Processing" | "Drive not connected" | "Needs attention" {
  const s = status ?? "";
  if (s.includes("ready")) return tx("Ready");
  // The folder's files are out of reach (its drive unmounted); its library is kept until they return.
  if (s === "unavailable") return tx("Drive not connected");
  if (s.includes("processing") || s.includes("pending") || s.includes("indexing started")) return tx("Processing");
  return tx("Needs attention");
}

export function isPhotosSource(folder: FolderRecord, photosFolderIds: number[]): boolean {
  return photosFolderIds.includes(folder.id) || folder.path.startsWith("apple-photos://");
}
