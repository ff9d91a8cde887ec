import { schemeUrl } from "../../shell";
import type { MediaRecord } from "./types";

const ID = /^[A-Za-z0-9_-]{1,200}$/;
const APPLE_PHOTOS = /^apple-photos:\/\/([A-Za-z0-9_-]{1,200})$/;
const CLOUD_PREFIX = "zelm-cloud://";

export class MediaUrlError extends Error {}

/** The id of a cloud locator (its host part), or a failure when it is not a valid id. */
export function cloudAssetId(locator: string): string {
  let host = "";
  try {
    host = new URL(locator).host;
  } catch {
    host = "";
  }
  // The URL parser lower-cases hosts of special schemes only; ours is not special, so case stays.
  if (!ID.test(host)) throw new MediaUrlError("Invalid cloud media reference");
  return host;
}

/** The URL under which the web view loads a media locator (local path, Photos or cloud asset). */
export function mediaUrl(locator: string, preview = false): string {
  if (locator.startsWith("apple-photos:")) {
    const match = APPLE_PHOTOS.exec(locator);
    if (!match) throw new MediaUrlError("Invalid Apple Photos media reference");
    return schemeUrl("zelm-photos", match[1]);
  }
  if (!locator.startsWith(CLOUD_PREFIX)) return schemeUrl("asset", locator);
  return schemeUrl("zelm", `${cloudAssetId(locator)}/${preview ? "preview" : "original"}`);
}

export function isCloudLocator(locator: string): boolean {
  return locator.startsWith(CLOUD_PREFIX);
}

/** The small rendition of a record: the cloud preview, else the thumbnail, else the file. */
export function thumbnailUrl(record: Pick<MediaRecord, "path" | "thumbnail_path">): string {
  if (isCloudLocator(record.path)) return mediaUrl(record.path, true);
  return mediaUrl(record.thumbnail_path || record.path, true);
}
