// What the frame's cloud-media host shows for an "open-cloud-media" payload, apart from drawing it.
import type { ImageRecord, VideoRecord } from "./types";

export type CloudMediaShown = { kind: "image"; images: ImageRecord[] } | { kind: "video"; videos: VideoRecord[] } | null;

function isRecord(value: unknown): value is { id: number; path: string } {
  return typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "number" && typeof (value as { path?: unknown }).path === "string";
}

/**
 * The payload carries `image` or `video` (an image wins when both come); a viewer shows that one
 * item. Anything else shows nothing.
 */
export function cloudMediaShown(payload: unknown): CloudMediaShown {
  if (typeof payload !== "object" || payload === null) return null;
  const { image, video } = payload as { image?: unknown; video?: unknown };
  if (isRecord(image)) return { kind: "image", images: [image as ImageRecord] };
  if (isRecord(video)) return { kind: "video", videos: [{ duration: null, ...(video as object) } as VideoRecord] };
  return null;
}
