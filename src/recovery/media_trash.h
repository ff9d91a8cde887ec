// Applying a deletion plan, and restoring what it moved.
//
// The road of one apply: the plan's items are re-checked (every file hashed again), then two
// write transactions. The first writes one 'prepared' journal row per original in
// `media_trash` and commits before any file moves, so every later moment has a durable record
// of where each original is going. The second checks every item again, then renames each
// original into {dir}/.zelm-trash/{recovery id}/{name} (same directory tree, same file system,
// never replacing anything) and removes its rows, marks the journal 'trashed' and the plan
// applied, and commits. A failure inside the second transaction rolls it back and moves the
// files back. Applies of one plan in this process run one after the other, and each
// transaction looks at the plan again first: the later of two answers `already_applied`.
//
// A process killed inside the second transaction leaves originals at their recovery paths
// under 'prepared' rows whose media rows are still present; a restore killed after its rename
// leaves the file back in place under a 'trashed' row whose media rows are gone. On a file
// system that refuses the no-replace rename the move is a hard link or a copy followed by the
// removal of the source, so a kill can also leave a file at both places: the source whole, the
// other name the same file or a prefix of its bytes.
// `recover_interrupted_operations`, run once when the library starts and before any scan,
// finishes all of these: the first kind of file goes back, the second restore is completed,
// and of a file at both places the unfinished copy goes, after which the move is undone
// (apply) or finished (restore, when the copy had been completed) as above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::recovery {

inline constexpr const char* kTrashDirName = ".zelm-trash";

// The answers to an id that names nothing: a plan that was never made (or is gone), and an entry
// the history no longer holds. The user refreshes the page rather than checks a folder.
inline constexpr std::string_view kUnknownDeletionPlanText =
    "This deletion preview no longer exists; preview the deletion again";
inline constexpr std::string_view kUnknownRecoveryText = "This item is no longer in the recovery history";
inline constexpr std::string_view kRefreshPageAction = "Refresh the page and try again";
// A restore whose folder was removed from the library since the deletion (the copy's path is
// the cause).
inline constexpr std::string_view kRestoreFolderGoneText = "the folder is no longer in the library; its recovery copy stays";

// The file moves of one apply or restore. While armed, destroying it moves each file back,
// newest first, and only where the source place is free and the moved file is still there;
// its own errors are ignored.
class RecoveryMoveGuard {
 public:
  RecoveryMoveGuard() = default;
  RecoveryMoveGuard(const RecoveryMoveGuard&) = delete;
  RecoveryMoveGuard& operator=(const RecoveryMoveGuard&) = delete;
  ~RecoveryMoveGuard();
  void moved(std::filesystem::path from, std::filesystem::path to) { moves_.emplace_back(std::move(from), std::move(to)); }
  void disarm() { moves_.clear(); }

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves_;
};

// Removes the recovery directory holding `trash_path` ({dir}/.zelm-trash/{id}) and then
// {dir}/.zelm-trash, each only when it is empty: a restored or purged entry leaves nothing
// behind in the user's folder, and whatever else lies there stays. Errors are ignored.
void remove_empty_trash_folders(const std::filesystem::path& trash_path);

// The library operation "media.apply_delete".
Outcome<nlohmann::json> apply_media_delete(db::Db& db, const std::string& plan_id, bool include_favorites);

// Validates a journalled recovery location before anything acts on it (throws Failure).
void recovery_path(const std::string& recovery_id, const std::filesystem::path& original,
                   const std::filesystem::path& recovery);
// recovery_path, except that an entry folder ({dir}/.zelm-trash/{id}) that is gone while
// .zelm-trash itself is there and sound answers false instead of failing: the user removed
// it, and the copy with it. True when the entry folder is there.
bool recovery_entry_folder_present(const std::string& recovery_id, const std::filesystem::path& original,
                                   const std::filesystem::path& recovery);

// The library operation "media.restore": a trashed original, an organisation-history entry, a
// Photos deletion (refused with instructions) or a cloud entry.
Outcome<nlohmann::json> restore_recovery_entry(db::Db& db, const std::string& recovery_id);

struct InterruptedRepairs {
  std::int64_t moved_back = 0;        // originals of an unfinished apply put back
  std::int64_t restores_finished = 0;  // restores that had moved their file but not committed
  std::int64_t unmoved_dropped = 0;    // 'prepared' entries whose original never left (or came back)
};
// Start-up repair described at the top of this file. Afterwards a 'prepared' entry whose
// original is in place under its rows, with no recovery copy, goes with its empty folders. Per-entry problems are logged and leave
// the entry as it is; throws db::Error only when the journal cannot be read.
InterruptedRepairs recover_interrupted_operations(db::Db& db);

}  // namespace kestrova::recovery
