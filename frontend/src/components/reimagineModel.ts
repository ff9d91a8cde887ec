// The reimagine dialog's entries: 0 is the source image, 1 … n the images generated from it.
import type { ImageRecord } from "../app/media/types";

export interface Reimagine {
  id: number;
  image_id: number;
  prompt?: string | null;
  image_path?: string | null;
}

export const ASPECT_RATIOS = ["1:1", "9:16", "16:9", "3:4", "4:3", "3:2", "2:3", "5:4", "4:5", "21:9"] as const;

export function clampEntry(index: number, generated: number): number {
  if (!Number.isFinite(index)) return 0;
  return Math.min(Math.max(Math.trunc(index), 0), generated);
}

/** The file an entry shows; a generated image without a path falls back to its source. */
export function shownPath(image: Pick<ImageRecord, "path">, entries: readonly Reimagine[], index: number): string {
  if (index <= 0) return image.path;
  return entries[index - 1]?.image_path || image.path;
}

/** The caption above the prompt field; null stands for "<Original image>". */
export function entryPrompt(entries: readonly Reimagine[], index: number): string | null {
  if (index <= 0) return null;
  const prompt = entries[index - 1]?.prompt;
  return prompt ? prompt : null;
}

export function wrapEntry(index: number, delta: number, count: number): number {
  return count <= 0 ? 0 : (index + delta + count) % count;
}

/**
 * The arguments of one generation. The shown file is the input, so a generated image can be
 * reimagined again; the record keeps the source's id so the result joins the source's list.
 */
export function reimagineArgs(image: Pick<ImageRecord, "id" | "path">, entries: readonly Reimagine[], index: number, prompt: string, rewrite: boolean, ratio: string) {
  return {
    prompt,
    inputImagePath: shownPath(image, entries, index),
    imageId: image.id ?? 0,
    rewrite,
    reimagineAspectRatio: ratio === "" ? null : ratio,
  };
}
