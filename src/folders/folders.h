// Library folders: the rows of `folders`, their commands, the counters and scan state, the full
// scan, the processing of changed files and the per-folder file-system watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.h"
#include "folders/library_services.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova {

class CommandBodies;
class PersistentQueueHandle;

namespace folders {

using FolderRecord = kestrova::FolderRecord;

nlohmann::json folder_record_to_json(const FolderRecord& folder);

inline constexpr std::string_view kFolderNameTooLong = "Folder names must contain at most 200 characters";
inline constexpr std::string_view kFolderNameTaken = "Another folder already has this name";

// Trimmed (Unicode white space); empty means no name; more than 200 characters is refused with
// kFolderNameTooLong.
struct ValidatedName {
  std::optional<std::string> name;
  bool too_long = false;
};
ValidatedName validate_folder_name(const std::optional<std::string>& name);

// The other names the user gives (collections, groups, watermark presets) have the folders' cap,
// each refused with its own text of the same kind: past it one name would make every listing
// that carries it as large. True when `name`, trimmed, is longer.
bool name_too_long(const std::string& name);

// The name when present and not empty, else the last path component, else the whole path.
std::string folder_display_name(const std::string& path, const std::optional<std::string>& name);

// A camera RAW extension (raw, dng, cr2, cr3, nef, arw, orf, raf, rw2, pef, srw), any letter case.
bool is_camera_raw_file(const std::string& path);

// A path a folder row may hold: absolute, valid UTF-8 and free of NUL characters. The file
// system sees only the part of a path before a NUL, so a scan of such a row would walk one
// directory again below itself without end; a relative path would move with the working
// directory. Commands refuse other paths as "Path not found".
bool is_valid_folder_path(const std::string& path);

// One folder row by id, hidden cloud-replica rows included: on its own connection, or on the
// caller's (outside or inside its transaction).
Result<FolderRecord> get_folder(const std::filesystem::path& library_dir, std::int64_t folder_id);
Result<FolderRecord> get_folder(db::Db& db, std::int64_t folder_id);
// Every row that is not a hidden cloud replica, in table order.
Result<std::vector<FolderRecord>> list_folders(const std::filesystem::path& library_dir);

struct AddFolderArgs {
  std::string path;
  std::optional<std::string> name;
  bool to_optimize = false;
  bool detect_faces = false;
  std::int64_t max_side_size = 1920;
};

// Validates, checks that the path exists and is a directory, and inserts the row. The duplicate
// check and the insert share one BEGIN IMMEDIATE transaction, so two quick calls for one path
// cannot both succeed ("Duplicate folder"). The path is stored normalised: no "." step, doubled or
// trailing separator, and a path with a ".." step resolved as the file system resolves it.
// Submits nothing.
Result<FolderRecord> add_folder_record(const std::filesystem::path& library_dir, const AddFolderArgs& args);
// The command `add_folder`: the record, its first full scan (priority 0) and its watcher. The
// library's own directory, a folder inside it and one holding it are refused as overlapping
// folders are.
Result<FolderRecord> add_folder_and_scan(PersistentQueueHandle& queue, const AddFolderArgs& args);
// The command `refresh_folder`: queues a full scan unless one is considered running.
Result<void> refresh_folder_scan(PersistentQueueHandle& queue, std::int64_t folder_id);

struct UpdateFolderSettingsArgs {
  std::int64_t folder_id = 0;
  bool to_optimize = false;
  std::int64_t max_side_size = 1920;
  std::string folder_path;
  std::optional<std::string> folder_name;
  bool detect_faces = false;
  bool non_repeating_groups = false;
};
// The stored part of the command `update_folder_settings`. A new path of a local folder re-points
// the stored media paths that begin with the old folder path (only that leading part is replaced).
Result<void> update_folder_settings(const library_services::LibraryServices& services,
                                    const UpdateFolderSettingsArgs& args);
// The command `update_folder_settings`: the same, with the folder's work following a new path. A
// scan of the folder stops first (the change waits for it), and once the path changed the
// watcher moves to the new root and a full scan of it is queued. A scan stopped for a change that
// did not go through is queued again.
Result<void> update_folder_settings(PersistentQueueHandle& queue, const UpdateFolderSettingsArgs& args);

// The command `delete_folder`: every row of the folder in one transaction.
Result<void> delete_folder(const library_services::LibraryServices& services, std::int64_t folder_id);

// Counters recomputed from the media and embedding tables. A OneDrive replica folder is left as
// it is: the replica keeps its counts.
Result<void> update_counts(const std::filesystem::path& library_dir, std::int64_t folder_id);
// The same on a connection the caller holds, outside any transaction of its own: the three
// counters change together or not at all.
Result<void> update_counts(db::Db& conn, std::int64_t folder_id);
// "processing", "ready" or "failed".
Result<void> update_folder_status(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                  const std::string& status);
// The same on a connection the caller holds.
Result<void> update_folder_status(db::Db& db, std::int64_t folder_id, const std::string& status);

struct PendingFolderWork {
  std::int64_t missing_image_embeddings = 0;
  std::int64_t missing_video_embeddings = 0;
  std::int64_t missing_image_faces = 0;
  std::int64_t missing_video_faces = 0;
  std::int64_t updated_groups = 0;
  std::int64_t updated_faces = 0;
};
Result<PendingFolderWork> count_pending_folder_work(db::Db& db, std::int64_t folder_id, bool detect_faces,
                                                    const std::string& operation, const ErrorMetadata& metadata);
Result<void> mark_folder_checked(db::Db& db, std::int64_t folder_id, const std::string& operation,
                                 const ErrorMetadata& metadata);

// The directories the application writes itself: the library directory (database, thumbnails,
// models), the log directory and the web view's profile. No scan indexes and no watcher watches
// anything at or below them, even inside a library folder (the home folder holds the library in
// its default place): every thumbnail written would otherwise be indexed and get a thumbnail of
// its own, without end. Directories are compared by device and inode, so another spelling of
// one (a link, a relative library path) matches too. Immutable once built; safe to share
// between threads.
class ApplicationDirectories {
 public:
  explicit ApplicationDirectories(const std::filesystem::path& library_dir);
  // `dir` is one of them (links in `dir` followed).
  bool contains(const std::filesystem::path& dir) const;
  // `dir` is one of them or lies below one: for the root of a walk, whose ancestors the walk
  // itself never meets.
  bool covers(const std::filesystem::path& dir) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids_;  // (device, inode)
};

// The scan issue recorded for a file of 0 bytes in place of its decoder's complaint, which
// would read like damage; the coverage report tells the user so in these words' place.
inline constexpr std::string_view kEmptyFileIssue = "empty file";

// The scan state of a folder whose files are out of reach: its root is missing, or lies on
// another device than the one its files were found on (an unmounted drive leaves an empty mount
// point), or a walk met none of its known files. Its rows are kept as they are until it returns.
inline constexpr std::string_view kFolderUnavailable = "unavailable";

// The device of `path` (links followed), or nothing when the path cannot be reached.
std::optional<std::uint64_t> folder_device(const std::string& path);
// Replaces the device lookup; an empty function restores the file system's. For tests that
// cannot mount a drive and take it away.
void set_folder_device_probe(std::function<std::optional<std::uint64_t>(const std::string&)> probe);

// What a scan compares before it walks: the device the folder's files were last found on (none
// before the first complete scan) and the scan state the folder was left in.
struct FolderReach {
  std::optional<std::uint64_t> device;
  std::string status;
};
Result<FolderReach> read_folder_reach(const std::filesystem::path& library_dir, std::int64_t folder_id);
Result<FolderReach> read_folder_reach(db::Db& db, std::int64_t folder_id);
// Stores the device the folder's files were found on. Throws db::Error.
void record_folder_device(db::Db& db, std::int64_t folder_id, std::uint64_t device);
// Whether any of the first `probes` paths exists: a folder on another device whose files are
// still there (a drive that came back under another device number) is the same folder.
bool any_path_exists(const std::vector<std::string>& paths, std::size_t probes);

// The full scan of a local folder (the ScanFolder step), its own reads and writes on `conn` when
// given (the worker's kept connection), else on connections of its own.
Result<void> check_folder_initial(PersistentQueueHandle& queue, std::int64_t folder_id, db::Db* conn = nullptr);
// The ProcessFileChanges step, on `conn` when given (the worker's kept connection), else on a
// connection of its own.
Result<void> process_file_changes(PersistentQueueHandle& queue, std::int64_t folder_id,
                                  const std::vector<std::string>& paths, db::Db* conn = nullptr);

// Library start-up: one full scan (priority 1) and one watcher for every listed folder. The
// runtime calls it once after the queue has started.
void queue_startup_scans(PersistentQueueHandle& queue);

// Starts the folder's watcher as a tracked task unless the folder is a cloud replica or a Photos
// source. Never fails; it only logs.
void watch_folder(PersistentQueueHandle& queue, std::int64_t folder_id);
// The watcher itself; blocks until shutdown.
Result<void> start_watching_folder(std::int64_t folder_id, PersistentQueueHandle& queue);

// `indexed_count` += count for the folder (a folder without a row, or a OneDrive replica folder,
// is left as it is, no error). The error
// record carries the caller's operation name and metadata.
Result<void> add_to_indexed_count(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                  std::int64_t count, std::string_view method_name, const ErrorMetadata& metadata);

}  // namespace folders

// add_folder, list_folders, refresh_folder, update_folder_settings, delete_folder.
void register_folder_commands(CommandBodies& bodies);

}  // namespace kestrova
