// What the exports and generated images need to know of the OneDrive and Apple Photos
// libraries: which folders, selections and images belong to them, and the local copies of their
// originals. This build has neither library's own subsystem, so the lookups read the shared
// tables and the fetches go through the resolver the media code offers; where the owning
// subsystem would have to act (upload, OneDrive export), callers answer "not available yet".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context_error.h"
#include "library/db.h"
#include "media/image_decoding.h"

namespace kestrova::library_links {

// The id of the OneDrive source whose replica folder this is; nothing for any other folder.
// Throws db::Error.
std::optional<std::string> cloud_source_for_folder(db::Db& conn, std::int64_t folder_id);

// The cloud asset id of an image that is a OneDrive replica row; nothing otherwise.
// Throws db::Error.
std::optional<std::string> cloud_asset_id_for_image(db::Db& conn, std::int64_t image_id);

// Whether the folder is the folder of an Apple Photos source. Throws db::Error.
bool apple_photos_source_exists(db::Db& conn, std::int64_t folder_id);

// A local copy of a "zelm-cloud://" or "apple-photos:" original, kept while the holder lives.
Outcome<image_decoding::LocalCopy> fetch_remote_original(const std::string& locator);

}  // namespace kestrova::library_links
