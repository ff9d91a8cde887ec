/*
 * Turns the current row of an image or video query into an ImageRecord or VideoRecord by column
 * position, so the SELECT list must keep the order of kImageColumns or kVideoColumns.
 */
#include "organise/member_rows.h"

#include "media/images.h"
#include "media/videos.h"

namespace kestrova::organise {

ImageRecord read_image_row(const db::Statement& row, const std::filesystem::path& library_dir) {
  ImageRecord r;
  r.id = row.column_int64(0);
  r.path = row.column_text(1);
  r.hash = row.column_text(2);
  r.folder_id = row.column_int64(3);
  r.is_optimized = row.column_int64(4) != 0;
  r.created_at = row.column_int64(5);
  r.modified_at = row.column_int64(6);
  r.face_processed = row.column_int64(7) != 0;
  // The path helper receives the record itself, so this comes after the columns have been copied
  // in.
  r.thumbnail_path = images::thumbnail_path(library_dir, r);
  return r;
}

VideoRecord read_video_row(const db::Statement& row, const std::filesystem::path& library_dir) {
  VideoRecord r;
  r.id = row.column_int64(0);
  r.path = row.column_text(1);
  r.hash = row.column_text(2);
  r.folder_id = row.column_int64(3);
  r.created_at = row.column_int64(4);
  r.modified_at = row.column_int64(5);
  r.duration = row.column_int64(6);
  r.face_processed = row.column_int64(7) != 0;
  r.thumbnail_path = videos::video_thumbnail_path(library_dir, r);
  return r;
}

}  // namespace kestrova::organise
