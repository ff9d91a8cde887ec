// Watermark presets as the editor holds them, and the input it sends to the back end.
import { tx } from "../../i18n/keys";

export type WatermarkType = "text" | "image";
export type WatermarkMode = "position" | "tiled";

export interface Watermark {
  id: number;
  name: string;
  watermark_type: string;
  text_content: string | null;
  text_color: string | null;
  image_data: number[] | null;
  image_format: string | null;
  mode: string;
  position: string;
  tile_spacing_x: number | null;
  tile_spacing_y: number | null;
  size_percent: number | null;
  opacity: number | null;
  rotation: number | null;
  margin_percent: number | null;
}

export interface EditorValues {
  name: string;
  watermark_type: WatermarkType;
  text_content: string;
  text_color: string;
  image_data: number[] | null;
  image_format: string | null;
  mode: WatermarkMode;
  position: string;
  tile_spacing_x: number;
  tile_spacing_y: number;
  size_percent: number;
  opacity: number;
  rotation: number;
  margin_percent: number;
}

export const POSITIONS = [
  { value: "top_left", symbol: "↖", name: tx("Top left") },
  { value: "top_center", symbol: "↑", name: tx("Top center") },
  { value: "top_right", symbol: "↗", name: tx("Top right") },
  { value: "middle_left", symbol: "←", name: tx("Middle left") },
  { value: "middle_center", symbol: "·", name: tx("Center") },
  { value: "middle_right", symbol: "→", name: tx("Middle right") },
  { value: "bottom_left", symbol: "↙", name: tx("Bottom left") },
  { value: "bottom_center", symbol: "↓", name: tx("Bottom center") },
  { value: "bottom_right", symbol: "↘", name: tx("Bottom right") },
] as const;

export const SLIDERS = {
  tile_spacing_x: { min: 5, max: 100 },
  tile_spacing_y: { min: 5, max: 100 },
  size_percent: { min: 1, max: 50 },
  opacity: { min: 10, max: 100 },
  rotation: { min: -180, max: 180 },
  margin_percent: { min: 0, max: 20 },
} as const;

export const DEFAULTS: EditorValues = {
  name: "",
  watermark_type: "text",
  text_content: "",
  text_color: "#FFFFFF",
  image_data: null,
  image_format: null,
  mode: "position",
  position: "bottom_right",
  tile_spacing_x: 25,
  tile_spacing_y: 25,
  size_percent: 10,
  opacity: 80,
  rotation: 0,
  margin_percent: 5,
};

/**
 * The largest mark image the page sends. The bytes travel as a JSON list of numbers, about four
 * characters a byte, and the preset stores them whole; a larger file is refused before it is read
 * into the editor.
 */
export const MAX_WATERMARK_IMAGE_BYTES = 10 * 1024 * 1024;

/** The alert for a mark image too large to send, or null when it may be held. */
export function markImageProblem(byteLength: number): string | null {
  return byteLength > MAX_WATERMARK_IMAGE_BYTES ? tx("The selected image is larger than 10 MB. Please choose a smaller image.") : null;
}

const num = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

/** The editor's starting values: a stored preset's fields (zero included), else the defaults. */
export function editorValues(preset: Watermark | null): EditorValues {
  if (!preset) return { ...DEFAULTS };
  return {
    name: preset.name ?? "",
    watermark_type: preset.watermark_type === "image" ? "image" : "text",
    text_content: preset.text_content ?? DEFAULTS.text_content,
    text_color: preset.text_color ?? DEFAULTS.text_color,
    image_data: Array.isArray(preset.image_data) ? preset.image_data : null,
    image_format: preset.image_format ?? null,
    mode: preset.mode === "tiled" ? "tiled" : "position",
    position: preset.position ?? DEFAULTS.position,
    tile_spacing_x: num(preset.tile_spacing_x, DEFAULTS.tile_spacing_x),
    tile_spacing_y: num(preset.tile_spacing_y, DEFAULTS.tile_spacing_y),
    size_percent: num(preset.size_percent, DEFAULTS.size_percent),
    opacity: num(preset.opacity, DEFAULTS.opacity),
    rotation: num(preset.rotation, DEFAULTS.rotation),
    margin_percent: num(preset.margin_percent, DEFAULTS.margin_percent),
  };
}

/** The fourteen fields sent: the hidden type's fields go as null, the hidden sliders as they stand. */
export function watermarkInput(values: EditorValues, trimName: boolean): Omit<Watermark, "id"> {
  const text = values.watermark_type === "text";
  return {
    name: trimName ? values.name.trim() : values.name,
    watermark_type: values.watermark_type,
    text_content: text ? values.text_content : null,
    text_color: text ? values.text_color : null,
    image_data: text ? null : values.image_data,
    image_format: text ? null : values.image_format,
    mode: values.mode,
    position: values.position,
    tile_spacing_x: values.tile_spacing_x,
    tile_spacing_y: values.tile_spacing_y,
    size_percent: values.size_percent,
    opacity: values.opacity,
    rotation: values.rotation,
    margin_percent: values.margin_percent,
  };
}

/** The first input problem that stops a save, as its alert text; null when it may be saved. */
export function saveProblem(values: EditorValues): string | null {
  if (values.name.trim() === "") return tx("Please enter a name for the watermark");
  if (values.watermark_type === "text" && values.text_content.trim() === "") return tx("Please enter text for the watermark");
  if (values.watermark_type === "image" && !values.image_data) return tx("Please select an image for the watermark");
  return null;
}

/** The last component of a path with either separator ("image" when empty). */
export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() || "image";
}

/** The lower-cased text after the last "." of the file name ("png" when there is none). */
export function imageFormatOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return (dot >= 0 ? name.slice(dot + 1).toLowerCase() : "") || "png";
}

export function kilobytes(bytes: number): number {
  return Math.round(bytes / 1024);
}
