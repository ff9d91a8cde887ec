// The records the gallery and the viewers read from list_images / list_videos.
export interface ImageRecord {
  id: number;
  path: string;
  thumbnail_path?: string | null;
  folder_id?: number;
  created_at?: number | null;
  modified_at?: number | null;
  is_indexed?: boolean;
}

export interface VideoRecord {
  id: number;
  path: string;
  thumbnail_path?: string | null;
  created_at?: number | null;
  modified_at?: number | null;
  is_indexed?: boolean;
  duration: number | null;
  match_timestamp_ms?: number | null;
}

export type MediaRecord = ImageRecord | VideoRecord;

/** A record is a video wherever it carries a duration field, even a null one. */
export function isVideo(record: MediaRecord): record is VideoRecord {
  return "duration" in record;
}
