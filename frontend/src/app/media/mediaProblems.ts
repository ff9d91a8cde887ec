import { tx } from "../../i18n/keys";

/** Why a picture the web view was given could not be drawn: the element does not say more. */
export const PICTURE_UNREADABLE = tx("The picture is damaged or in a format this app cannot show");

/** The short form under a grid tile that has no picture to draw. */
export const TILE_UNREADABLE = tx("Damaged or unsupported file");

/**
 * Why a video element gave up, from its MediaError code: the file could not be read (2), its
 * stream broke off while decoding (3), or the player cannot open it at all (4), which is also
 * what a file cut short before its index gives.
 */
export function videoProblem(code: number | undefined): string {
  if (code === 2) return tx("The file could not be read");
  if (code === 3) return tx("The video is damaged or incomplete");
  return tx("The video is damaged or in a format this app cannot play");
}
