// Exports of a group or a collection into a new folder beside the library's media:
// {base}/_groups|_collections/{name}-{suffix}/ holding one copy per member (byte for byte, or a
// JPEG with a watermark stamped on it), the journal `manifest.jsonl` (one ExportItem per line)
// and, written last, the summary `result.json`. A folder with a journal but no `result.json` is
// an interrupted export.
//
// Nothing is ever overwritten: the export folder and the journal are created exclusively, and
// every copy and `result.json` is written under a temporary name, flushed to stable storage and
// renamed without replacing, so a crash leaves no half-written file under a final name. Without
// an idempotency key every export gets a new folder; with one, the folder name is derived from
// the kind, the selection and the key, and a repeated request returns the stored summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_services.h"
#include "base/command_registry.h"
#include "base/context_error.h"
#include "base/types.h"
#include "exports/watermarks.h"
#include "library/db.h"

namespace kestrova::media_exports {

// ---- records ----------------------------------------------------------------------------------

struct ExportItem {
  std::string asset_id;
  std::string filename;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  bool operator==(const ExportItem&) const = default;
};

struct ExportManifest {
  std::string device_id;
  std::string destination;
  std::string manifest_path;
  std::uint64_t exported = 0;
  std::uint64_t failed = 0;
  std::vector<ExportItem> items;  // the first 100 items
  bool items_truncated = false;
  bool operator==(const ExportManifest&) const = default;
};

inline constexpr std::size_t kManifestItemLimit = 100;

// Keys in field order, absent values null.
nlohmann::ordered_json to_json(const ExportItem& item);
nlohmann::ordered_json to_json(const ExportManifest& manifest);

// Strict readers: an object (keys in any order, unknown keys skipped) or an array of the field
// values; a missing required key, a key given twice, a wrong type (a negative or fractional
// count included), a wrong array length or trailing data is refused.
Outcome<ExportItem> parse_export_item(std::string_view text);
Outcome<ExportManifest> parse_export_manifest(std::string_view text);

// ---- the export ---------------------------------------------------------------------------------

struct ExportRequest {
  std::string kind;  // "group" or "collection"
  std::int64_t selection_id = 0;
  std::optional<watermarks::Watermark> watermark;
  std::optional<std::string> idempotency_key;
  std::optional<std::filesystem::path> export_base;  // default: the selection's folder
  bool images_only = false;
};

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFolderNameBytes = 255;

// The export folder's name: the selection's name (first 80 characters, and no more than leave
// the whole name within kMaxFolderNameBytes, cut between characters; everything but letters,
// digits and hyphens replaced by "_", "export" when empty), a hyphen and the suffix.
std::string export_folder_name(std::string_view selection_name, std::string_view suffix);
// The suffix of a keyed export: the SHA-256 (lower-case hex) of kind, selection id and key, so
// that another selection or kind with the same key never meets this export's folder.
std::string keyed_suffix(std::string_view kind, std::int64_t selection_id, std::string_view key);
// The copy's name: the stem (at most 160 bytes, cut at a character boundary), "-", the asset
// id, "." and "jpg" when watermarked, else the file's own extension ("bin" without one).
// Empty when the name has no stem.
std::string copy_name(std::string_view filename, std::string_view asset_id, bool watermarked);

// Runs on the caller's thread with the caller's connection; writes no rows. Per-asset failures
// are counted in the manifest; everything else fails the export (copies already written stay).
Outcome<ExportManifest> export_selection(db::Db& conn, const std::filesystem::path& library_dir,
                                         const ExportRequest& request);

// The body of materialize_group and materialize_collection: the export with the preset, then the
// folder shown in the file manager. An export with failed assets is an error after the folder was
// shown; a file manager that cannot be started is only logged.
Result<nlohmann::json> materialize_selection(AppServices& services, std::string_view kind, std::int64_t selection_id,
                                             std::optional<std::int64_t> watermark_id,
                                             const std::optional<std::string>& download_directory);

// Removes the temporary files (".….part") that exports and generated pictures killed before
// their rename left in the folders the application made for them (`base`/_groups/*,
// `base`/_collections/*, `base`/_reimagines/*), for each base: the library's folders and its
// apple-photos-outputs. Links are not followed. Only while nothing of this application writes
// there (at the start). Returns how many went.
std::size_t remove_stale_parts(const std::vector<std::filesystem::path>& bases);

void register_export_commands(CommandBodies& bodies);

}  // namespace kestrova::media_exports
