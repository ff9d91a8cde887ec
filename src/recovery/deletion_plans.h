// Deletion plans: the reviewed first step of every deletion of a local original. The preview
// checks each selected asset, binds it to its exact content, path and database rows through a
// fingerprint, and stores a plan that may be applied for 15 minutes (media_trash.h).
//
// The file checks here are shared by apply, restore and the retention purge. Only regular
// files that are not symbolic links count as originals or recovery copies: a FIFO or device at
// the path is refused before anything opens it for reading, so nothing can block on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::recovery {

inline constexpr std::size_t kMaxPlanAssets = 100;
inline constexpr std::size_t kMaxPlanRestoreBytes = 67'108'864;
inline constexpr std::int64_t kPlanLifetimeMs = 900'000;
inline constexpr int kRetentionDays = 30;
inline constexpr std::int64_t kRetentionMs = 2'592'000'000;

// Failures of the selection whose cause says which: an image or video id with no asset (the
// cause names it), and a same-stem companion file left out of the selection (the cause is its
// path).
inline constexpr std::string_view kMediaGoneText = "the image or video is not in the library";
inline constexpr std::string_view kRelatedFileText =
    "related representation is outside this selection; keep the pair or manage it explicitly";

// One checked asset; owned by the operation that asked for it, never stored as such.
struct DeletionCandidate {
  std::string asset_id;
  std::string media_type;  // "image" or "video"
  std::filesystem::path original_path;
  std::string restore_sql;
  std::string fingerprint_sql;  // asset_fingerprint_sql
  std::string file_hash;  // SHA-256, 64 lower-case hex digits
  std::string identity;
  std::int64_t legacy_id = 0;
  std::int64_t folder_id = 0;
  std::uint64_t logical_bytes = 0;
  bool favorite = false;
};

// Unix milliseconds of the UTC clock (the queue's clock, which tests may replace).
std::int64_t now_ms();

// "{size}:{mtime ns}:{birth (else change) time ns}" of a regular file, links not followed.
// Throws Failure "original is not a regular file" for anything else, or the I/O error.
std::string original_identity(const std::filesystem::path& path);
// SHA-256 in 64 KiB reads. Throws Failure "original is missing or unavailable" (cause: the OS
// error) when it cannot be opened, "original is not a regular file" for a FIFO, device or
// directory, or the read error.
std::string original_file_hash(const std::filesystem::path& path);

// Checks one asset (throws Failure or db::Error). Without `expected` the file is hashed and its
// identity compared before and after; with it, path and identity must match the earlier check
// and its hash is reused.
DeletionCandidate deletion_eligibility(db::Db& db, const std::string& asset_id,
                                       const DeletionCandidate* expected = nullptr);
std::string deletion_fingerprint(const DeletionCandidate& candidate);
// Refuses a selection that leaves a same-stem photo, video, RAW or sidecar file behind.
void check_related_representations(const std::vector<DeletionCandidate>& candidates);

// The library operation "media.preview_delete".
Outcome<nlohmann::json> preview_media_delete(db::Db& db, const std::vector<std::string>& asset_ids);

// Paths are bytes on Linux, JSON is text: bytes that are not UTF-8 show as U+FFFD.
std::string display_text(std::string_view bytes);

// Lower-case hex SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace kestrova::recovery
