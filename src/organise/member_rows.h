// The image and video rows of the organisation listings (collections, favourites, groups), read
// into the front end's records: `is_indexed` false, no distance, the thumbnail path of the id.
#pragma once

#include <filesystem>

#include "library/db.h"
#include "library/records.h"

namespace kestrova::organise {

// Column order the readers expect; prefix with a table alias where the query joins.
inline constexpr const char* kImageColumns =
    "i.id, i.path, i.hash, i.folder_id, i.is_optimized, i.image_created_at, i.image_modified_at, i.face_processed";
inline constexpr const char* kVideoColumns =
    "v.id, v.path, v.hash, v.folder_id, v.video_created_at, v.video_modified_at, v.duration, v.face_processed";

ImageRecord read_image_row(const db::Statement& row, const std::filesystem::path& library_dir);
VideoRecord read_video_row(const db::Statement& row, const std::filesystem::path& library_dir);

}  // namespace kestrova::organise
