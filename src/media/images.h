// Images of the library: which files are indexed, their hash, the `images` rows (new, looked up,
// changed, removed), their JPEG thumbnails and the optional WebP optimisation with the original
// kept in `_original`.
//
// Every function that touches the database or the thumbnails takes the library directory (the
// one holding data.db and thumbnails/); an empty path means the relative directory "app_data".
#pragma once

#include <cstdint>
#include <limits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_registry.h"
#include "base/types.h"
#include "folders/library_services.h"
#include "library/db.h"
#include "library/records.h"
#include "media/media_metadata.h"
#include "media/media_rows.h"

namespace kestrova::images {


// The folder fields the media rules read (path, to_optimize, max_side_size), through
// folders::get_folder (whose errors pass through unchanged).
struct FolderSettings {
  std::string path;
  bool to_optimize = false;
  int64_t max_side_size = 1920;
};
Result<FolderSettings> read_folder_settings(const std::filesystem::path& library_dir, int64_t folder_id);

// The pure text rules (no database): a ".zelm-trash" component, the organiser folders after the
// folder's own path, and the extension of the whole path.
bool is_supported_image_path(const std::string& path, const std::string& folder_path);
bool is_supported_video_path(const std::string& path, const std::string& folder_path);

Result<bool> is_supported_image_file(const std::filesystem::path& library_dir, const std::string& path,
                                     int64_t folder_id);
Result<bool> should_optimize_image(const std::filesystem::path& library_dir, const std::string& path,
                                   int64_t folder_id);
// The same two rules with the folder's row already read.
bool is_supported_image_file(const FolderSettings& folder, const std::string& path);
bool should_optimize_image(const FolderSettings& folder, const std::string& path);

// SHA-256 of the whole file, 64 lowercase hex digits. Only regular files are read: a FIFO or a
// device at the path fails like an unopenable file. A file that passes `limit` bytes (one that a
// writer keeps appending to) fails with "file too large" once the limit is read.
Result<std::string> calculate_file_hash(const std::string& path,
                                        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

Result<ImageRecord> get_image_by_id(const std::filesystem::path& library_dir, int32_t image_id);
// An absent row is an error ("Could not locate the image in the database").
// One image row in the column order id, path, hash, folder_id, is_optimized, created, modified,
// face_processed[, indexed]; `with_indexed` reads the ninth column.
ImageRecord read_image_row(const db::Statement& st, bool with_indexed);

Result<ImageRecord> get_image_by_path(const std::filesystem::path& library_dir, const std::string& path);

// process_new_file in its two halves, so that a scan can do the file work of several files at once
// and still write their rows one file at a time: the file half (type check, times, capture
// metadata, optimisation, hash) touches no row; the row half inserts the rows in one transaction
// and reads the record back. Nothing (and no error) when the file is not an image of the folder.
struct PreparedNewImage {
  media_rows::NewRow row;
  media_metadata::CaptureMetadata capture;
  std::string working_path;
  ErrorMetadata metadata;
};
Result<std::optional<PreparedNewImage>> prepare_new_file(const std::filesystem::path& library_dir,
                                                          const std::string& path, int64_t folder_id,
                                                          const std::string& known_hash, bool optimize,
                                                          int64_t max_side_size,
                                                          const std::optional<std::string>& stored_path);
Result<ImageRecord> write_new_file(const std::filesystem::path& library_dir, const PreparedNewImage& prepared);

// Indexes one new image: file times, capture metadata, optional optimisation, hash, the row and
// its folder count in one transaction, then the thumbnail. `hash` may be empty (computed here;
// the computed value is written back).
Result<void> process_new_file(const std::filesystem::path& library_dir, const std::string& path, int64_t folder_id,
                              std::string& hash, bool optimize, int64_t max_side_size,
                              const std::optional<std::string>& stored_path = std::nullopt);

// "{library_dir}/thumbnails/{id}.jpg" with "/" as separator ("app_data" for an empty dir): the
// folder and the name in it.
std::string thumbnails_folder(const std::filesystem::path& library_dir);
std::string thumbnail_name(std::int64_t image_id);
std::string thumbnail_path(const std::filesystem::path& library_dir, const ImageRecord& image);
// The ids of the thumbnails in the library's thumbnails folder, read in one listing: pictures'
// as thumbnail_path names them, videos' as videos::video_thumbnail_path does. Nothing when the
// folder cannot be listed.
struct ListedThumbnails {
  library_services::RowIdBits images;
  library_services::RowIdBits videos;
};
std::optional<ListedThumbnails> list_thumbnails(const std::filesystem::path& library_dir);
// The ids among these whose thumbnail is in the thumbnails folder, each looked for by its name:
// for a few rows of a large library, where listing the whole folder costs more. Nothing when the
// folder cannot be opened.
std::optional<ListedThumbnails> look_up_thumbnails(const std::filesystem::path& library_dir,
                                                   const std::vector<std::int64_t>& image_ids,
                                                   const std::vector<std::int64_t>& video_ids);
// Writes the thumbnail when nothing exists at its path, or over the old one with `replace` (the
// picture changed): shorter side 256, Lanczos3, JPEG q75, written under a temporary name and
// renamed, so a half-written file is never left in place and the old one shows until then.
Result<std::string> make_image_thumbnail(const std::filesystem::path& library_dir, const ImageRecord& image,
                                         bool replace = false);

// Writes "{stem}.webp" beside the image (longer side at most max_side_size, lossy q95) and moves
// the original into "_original/". Never replaces an unrelated existing .webp or an earlier backup;
// the original is always in one of its two places.
Result<std::string> optimize_image(const std::string& path, int32_t max_side_size);

// Two-phase form used where the move must wait for a database transaction: `prepare` writes the
// WebP under a temporary name and touches nothing else; `finish` moves the original into
// `_original` and the WebP into place; `undo` reverses a finish; `discard` drops a prepared file.
struct PreparedOptimization {
  std::string input_path;
  std::string output_path;
  std::string temp_path;
  std::string backup_path;  // in `_original`, also for a .webp input rewritten in place
};
Result<PreparedOptimization> prepare_optimized_image(const std::string& path, int32_t max_side_size);
Result<std::string> finish_optimized_image(const PreparedOptimization& prepared);
void undo_optimized_image(const PreparedOptimization& prepared);
void discard_optimized_image(const PreparedOptimization& prepared);

// Computes the vector of a changed image that has one. Installed by the embeddings subsystem;
// without one, such an image fails with that subsystem's "not available" record and nothing
// changes (unless only its encoding changed). During an optimisation the record's path names the new WebP picture under its temporary name
// (the file moves into place only with the row update).
using ImageEmbeddingFn = std::function<Result<std::vector<float>>(const ImageRecord& image)>;
// Stages the new vector for cloud sync inside the caller's transaction; returns an error text.
using StageImageSegmentFn =
    std::function<std::optional<std::string>(db::Db& db, int64_t image_id, const std::vector<float>& vector)>;
void set_changed_image_hooks(ImageEmbeddingFn embed, StageImageSegmentFn stage);

// Re-indexes a known image whose file changed. The embedding is computed before the write
// transaction begins, and an optimisation's file moves happen only inside it, undone on failure.
// An image without a stored vector is recorded without asking for one; an image whose picture
// is unchanged (its original still has the stored hash) keeps its vector when no new one can be
// computed. The file's bytes, times and picture are read at `read_path` when given (a name of a
// descriptor the scan opened inside the folder); the row keeps `image.path`. An image to optimise
// is read at its own path, beside which the optimised file is written.
Result<void> process_changed_image_file(const std::filesystem::path& library_dir, int64_t folder_id,
                                        std::string& hash, const ImageRecord& image, bool optimize,
                                        int32_t max_side_size, const std::string& read_path = {});

// A vanished file: removes the row found by its path (by its id, with everything that hangs off
// it) and lowers the folder's counters, in one transaction. Not in the library: a warning and
// success.
Result<void> process_deleted_file(const std::filesystem::path& library_dir, const std::string& path,
                                  int64_t folder_id);
// Many vanished files of the folder at once (a subfolder deleted or moved away), as
// process_deleted_file removes each, in one transaction; a path `still_gone` (when given)
// denies inside it keeps its row. One result per path.
std::vector<Result<void>> process_deleted_files(const std::filesystem::path& library_dir,
                                                const std::vector<std::string>& paths, int64_t folder_id,
                                                const std::function<bool(const std::string&)>& still_gone);

// Inside the caller's transaction: removes image `image_id` and its dependants, lowers the
// counters; returns (path, folder id). Throws db::Error ("Query returned no rows" when absent).
std::pair<std::string, int64_t> delete_image_rows(db::Db& db, int64_t image_id);

// The recoverable deletion of one image or video row ("image"/"video", legacy row id): moves the
// file into the recovery folder and removes the rows. Installed by the recovery subsystem; until
// then `delete_image` and `delete_video` answer that the feature is not available.
using LegacyMediaDeleter = std::function<Result<void>(const std::string& media_type, int64_t id)>;
void set_legacy_media_deleter(LegacyMediaDeleter deleter);

// Registers `delete_image` {imageId} and `delete_video` {videoId}; both answer null.
void register_media_commands(CommandBodies& bodies);

}  // namespace kestrova::images
