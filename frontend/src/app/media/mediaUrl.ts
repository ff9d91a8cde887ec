import { playbackUrl, schemeUrl, type MediaScheme } from "../../shell";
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

function locatorUrl(locator: string, preview: boolean, url: (scheme: MediaScheme, argument: string) => string): string {
  if (locator.startsWith("apple-photos:")) {
    const match = APPLE_PHOTOS.exec(locator);
    if (!match) throw new MediaUrlError("Invalid Apple Photos media reference");
    return url("zelm-photos", match[1]);
  }
  if (!locator.startsWith(CLOUD_PREFIX)) return url("asset", locator);
  return url("zelm", `${cloudAssetId(locator)}/${preview ? "preview" : "original"}`);
}

/** The URL under which the web view loads a media locator (local path, Photos or cloud asset). */
export function mediaUrl(locator: string, preview = false): string {
  return locatorUrl(locator, preview, schemeUrl);
}

/** The URL from which a video element plays a locator's original. */
export function videoUrl(locator: string): string {
  return locatorUrl(locator, false, playbackUrl);
}

export function isCloudLocator(locator: string): boolean {
  return locator.startsWith(CLOUD_PREFIX);
}

/** The small rendition of a record: the cloud preview, else the thumbnail, else the file. */
export function thumbnailUrl(record: Pick<MediaRecord, "path" | "thumbnail_path">): string {
  if (isCloudLocator(record.path)) return mediaUrl(record.path, true);
  return mediaUrl(record.thumbnail_path || record.path, true);
}
