// Exports of a collection or a group that is a row of a OneDrive library. Three ways, by what the
// user chose:
// - a download folder: the ordinary local export writes the copies there (it reads the originals
//   through the cloud media cache);
// - a watermark but no folder: the images are rendered into a private temporary root, each one
//   is uploaded as a "watermark" output, and a collection's videos are then handed to the service
//   as "media.export" with "media_type" "video";
// - neither: the service exports the selection itself ("media.export").
//
// The watermark way holds one rendered image in memory at a time and reads the manifest through
// an 8 KiB buffer; one item's failure never stops the others, and the whole export then fails with
// the count of both. Its temporary root is removed on every exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "exports/watermarks.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr const char* kOneDriveExportDestination = "OneDrive/Zelm";
inline constexpr std::size_t kManifestReadBuffer = 8192;

// None: the selection is not a replicated OneDrive row (the caller exports it locally). A value:
// the command's result.
Outcome<std::optional<nlohmann::json>> export_onedrive_selection(
    db::Db& db, const std::filesystem::path& library_dir, const std::string& kind, std::int64_t legacy_id,
    const std::optional<watermarks::Watermark>& watermark, const std::optional<std::string>& download_directory);

Outcome<bool> collection_has_videos(db::Db& db, std::int64_t collection_id);

// "{exported} exported; {failed} failed: {the first three entries joined by "; "}".
std::string export_failure_text(std::size_t exported, const std::vector<std::string>& failures);

// Where the watermark way renders: "zelm-output-{uuid}" in the system's temporary directory.
std::filesystem::path onedrive_export_root(const std::string& uuid);

}  // namespace kestrova::onedrive
