import { tx } from "../../i18n/keys";
import type { NormalizedAppError } from "../../bridge/errors";
import type { LocalModelStatus, ModelProblem } from "./types";

/** What the local models make possible; each feature names the files it cannot do without. */
export type ModelFeature = "text_search" | "image_index" | "faces";

/**
 * True when `feature` cannot work because its model files are not in the library: its results
 * would stay empty without a word. An unknown status (not read yet, or failed) claims nothing.
 */
export function modelsMissing(status: LocalModelStatus | null, feature: ModelFeature): boolean {
  if (!status) return false;
  if (feature === "text_search") return !status.model_files_exist;
  if (feature === "image_index") return !status.image_model_files_exist;
  return !status.face_model_files_exist;
}

/** What the user is told where the result would be, and where the models are added. */
export const MODEL_NOTICES = {
  search: tx("Text search needs the local AI models, which are not installed, so it cannot find anything yet."),
  duplicates: tx("Finding duplicates needs the local AI models, which are not installed, so no duplicates are shown yet."),
  similar: tx("Finding similar media needs the local AI models, which are not installed."),
  people: tx("Finding people needs the local face model, which is not installed, so no faces are found yet."),
  keyword: tx("Group keywords need the local AI models, which are not installed, so this keyword cannot be added yet."),
} as const;
export const MODELS_HINT = tx("Add the models in {{place}}; the README's “Local models” section says where to get them.");
/**
 * Where the models are added, in the words of the settings dialog itself; the arrow is the
 * language's own, pointing along its reading direction.
 */
export function modelsPlace(t: (key: string) => string): string {
  return `${t("App Settings")} ${t("→")} ${t("Inference")}`;
}
export const WAITING_FOR_MODELS = tx("Waiting for models");
export const MODEL_UNUSABLE = tx("Model cannot be used");

/** The model file names, as the user finds them in the models folder. */
export const MODEL_FILES = {
  text: "tessel_text_encoder.onnx",
  image: "tessel_image_encoder.onnx",
  face: "yolov12m-face.onnx",
} as const;

/** What is wrong with a model file and what to do about it, in the user's words. */
export function modelProblemText(problem: ModelProblem, file: string, t: (key: string, options?: Record<string, unknown>) => string): string {
  const what =
    problem.kind === "wrong_shape"
      ? t(tx("The model file {{file}} is not the model Zelm needs: its inputs or outputs differ."), { file })
      : t(tx("The model file {{file}} cannot be used: it is damaged or incomplete."), { file });
  return `${what} ${t(tx("Download it again, or replace the file in the models folder of the library."))}`;
}

/**
 * The image model's problem when it keeps a folder from being indexed: the folder card says so
 * instead of "Ready" with nothing indexed.
 */
export function folderModelProblem(
  status: LocalModelStatus | null,
  localIndexing: boolean,
  folder: { images_count?: number | null; indexed_count?: number | null },
): ModelProblem | null {
  const problem = status?.image_model_error ?? null;
  if (!problem || !localIndexing) return null;
  return (folder.images_count ?? 0) > (folder.indexed_count ?? 0) ? problem : null;
}

/**
 * The folder card's status: a folder whose pictures cannot be indexed for want of models says
 * it waits for them, instead of "Ready" with nothing indexed.
 */
export function folderWaitsForModels(status: LocalModelStatus | null, folder: { images_count?: number | null; indexed_count?: number | null }): boolean {
  return modelsMissing(status, "image_index") && (folder.images_count ?? 0) > (folder.indexed_count ?? 0);
}

/**
 * A keyword whose text could not be turned into a search vector while the text model is missing
 * is told as the missing models: the hosted service's own message asks for an account this build
 * cannot create. Any other failure is the command's own to show.
 */
export function keywordNeedsModels(status: LocalModelStatus | null, error: NormalizedAppError): boolean {
  return modelsMissing(status, "text_search") && (error.method_name === "get_text_embedding" || error.method_name === "initialize_local_embeddings");
}
