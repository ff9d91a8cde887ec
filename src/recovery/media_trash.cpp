#include "recovery/media_trash.h"

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "folders/jobs.h"
#include "media/images.h"
#include "media/videos.h"
#include "recovery/deletion_plans.h"
#include "recovery/fault_points.h"
#include "recovery/organization_history.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_services.h"
#include "recovery/row_snapshots.h"

namespace kestrova::recovery {
namespace fs = std::filesystem;

namespace {

std::string trash_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A directory that is itself a directory, not a link to one.
void require_real_directory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Failure("recovery directory is unavailable", trash_os_error(errno));
  if (!S_ISDIR(st.st_mode)) throw Failure("recovery directory is unsafe");
}

// The plans being applied in this process. A second apply of the same plan (a double-click,
// two calls at once) waits here for the first to end, and then finds the plan applied, where
// running beside it would meet originals that the first had already moved.
class PlanClaims {
 public:
  class Claim {
   public:
    Claim(PlanClaims& owner, std::string plan) : owner_(owner), plan_(std::move(plan)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.plans_.erase(plan_);
      }
      owner_.released_.notify_all();
    }

   private:
    PlanClaims& owner_;
    std::string plan_;
  };

  Claim claim(const std::string& plan) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return plans_.count(plan) == 0; });
    plans_.insert(plan);
    return Claim(*this, plan);
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> plans_;
};

PlanClaims& plan_claims() {
  static PlanClaims claims;
  return claims;
}

nlohmann::json already_applied_answer(const std::string& plan_id) {
  return nlohmann::json{{"plan_id", plan_id}, {"applied", true}, {"already_applied", true}};
}

bool plan_is_applied(db::Db& db, const std::string& plan_id) {
  return db.query_int64("SELECT applied_at IS NOT NULL FROM deletion_plans WHERE id=?1", plan_id).value_or(0) != 0;
}

const char* media_table(const std::string& media_type) { return media_type == "image" ? "images" : "videos"; }

auto logger() { return logging::module_logger("media_trash"); }

}  // namespace

void remove_empty_trash_folders(const fs::path& trash_path) {
  const fs::path entry_dir = trash_path.parent_path();
  if (entry_dir.parent_path().filename() != kTrashDirName) return;
  // rmdir refuses a directory that holds anything; one already gone leaves .zelm-trash to try.
  if (::rmdir(entry_dir.c_str()) != 0 && errno != ENOENT) return;
  ::rmdir(entry_dir.parent_path().c_str());
}

RecoveryMoveGuard::~RecoveryMoveGuard() {
  for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
    const auto& [from, to] = *it;
    if (!exists_following_links(from) && has_metadata(to)) (void)file_io::move_no_replace(to, from);
  }
}

namespace {

// recovery_path's checks. With `entry_may_be_missing`, an entry folder that does not exist under
// a sound .zelm-trash answers false instead of failing.
bool check_recovery_location(const std::string& recovery_id, const fs::path& original, const fs::path& recovery,
                             bool entry_may_be_missing) {
  if (!is_uuid(recovery_id)) throw Failure("invalid recovery identity");
  if (!original.is_absolute() || !recovery.is_absolute()) throw Failure("recovery paths must be absolute");
  if (!original.has_parent_path() || original.parent_path() == original) throw Failure("original has no parent directory");
  if (!original.has_filename()) throw Failure("original has no filename");
  const fs::path parent = original.parent_path();
  if (parent / kTrashDirName / recovery_id / original.filename() != recovery)
    throw Failure("recovery path does not match its journal entry");
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) throw Failure("original drive is unavailable", ec.message());
  const fs::path trash = parent / kTrashDirName;
  for (const auto& [dir, expected] : {std::pair{trash, canonical_parent / kTrashDirName},
                                      std::pair{trash / recovery_id, canonical_parent / kTrashDirName / recovery_id}}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT && entry_may_be_missing && dir != trash) return false;
      throw Failure("recovery directory is unavailable", trash_os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) throw Failure("recovery directory is unsafe");
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) throw Failure("recovery directory is unavailable", ec.message());
    if (canonical != expected) throw Failure("recovery directory was redirected");
  }
  return true;
}

}  // namespace

void recovery_path(const std::string& recovery_id, const fs::path& original, const fs::path& recovery) {
  check_recovery_location(recovery_id, original, recovery, false);
}

bool recovery_entry_folder_present(const std::string& recovery_id, const fs::path& original, const fs::path& recovery) {
  return check_recovery_location(recovery_id, original, recovery, true);
}

// ---------------------------------------------------------------------------------------------
// Apply

Outcome<nlohmann::json> apply_media_delete(db::Db& db, const std::string& plan_id, bool include_favorites) {
  const auto services = recovery_services();
  {
    const nlohmann::json payload{
        {"plan_id", plan_id}, {"include_favorites", include_favorites}, {"confirm_delete_originals", true}};
    auto routed = services.cloud->route_library_command_to_cloud(db, "media.apply_delete", payload,
                                                                 "onedrive-delete-" + plan_id);
    if (!routed) return routed.error();
    if (routed.value()) return *routed.value();
  }
  if (plan_id.rfind("photos-delete-", 0) == 0) return services.photos->apply_photos_deletion(db, plan_id, include_favorites);

  return guarded([&]() -> nlohmann::json {
    const auto claim = plan_claims().claim(plan_id);
    std::int64_t expires_at = 0;
    {
      auto plan = db.prepare("SELECT expires_at, applied_at FROM deletion_plans WHERE id = ?1");
      plan.bind(1, plan_id);
      if (!plan.step()) throw Failure(std::string(kUnknownDeletionPlanText), "no deletion plan " + plan_id);
      expires_at = plan.column_int64(0);
      if (!plan.column_is_null(1)) return already_applied_answer(plan_id);
    }
    if (expires_at < now_ms()) throw Failure("preview expired; preview again before applying");

    std::vector<std::pair<std::string, std::string>> items;  // asset id, fingerprint
    {
      auto rows = db.prepare("SELECT asset_id, fingerprint FROM deletion_plan_items WHERE plan_id = ?1 ORDER BY asset_id");
      rows.bind(1, plan_id);
      while (rows.step()) items.emplace_back(rows.column_text(0), rows.column_text(1));
    }
    if (items.empty()) throw Failure("empty deletion plan");

    std::vector<DeletionCandidate> candidates;
    for (const auto& [asset_id, fingerprint] : items) {
      auto c = deletion_eligibility(db, asset_id);
      if (deletion_fingerprint(c) != fingerprint) throw Failure("asset changed since preview; preview again");
      if (c.favorite && !include_favorites)
        throw Failure("selection contains favorites; explicitly include favorites or change the selection");
      candidates.push_back(std::move(c));
    }
    check_related_representations(candidates);

    // The journal is durable before the first file moves.
    std::vector<std::pair<std::string, fs::path>> journal;  // recovery id, recovery path
    {
      db::Transaction tx(db);
      // Another process's apply of this plan may have committed since the first look.
      if (plan_is_applied(db, plan_id)) return already_applied_answer(plan_id);
      for (const auto& c : candidates) {
        if (organization_snapshot_sql(db, media_table(c.media_type), "id", c.legacy_id).empty())
          throw Failure("asset changed before deletion");
        const std::string recovery_id = jobs::new_uuid_v4();
        if (!c.original_path.has_parent_path()) throw Failure("original has no parent directory");
        const fs::path parent = c.original_path.parent_path();
        const fs::path trash = parent / kTrashDirName;
        if (!exists_following_links(trash)) {
          // 0700: the folder beside the originals is ours and lists what the user deleted; the
          // originals inside keep their own modes.
          if (::mkdir(trash.c_str(), 0700) != 0)
            throw Failure("cannot create recovery directory; original was not deleted", trash_os_error(errno));
        } else {
          require_real_directory(trash);
        }
        const fs::path entry_dir = trash / recovery_id;
        if (::mkdir(entry_dir.c_str(), 0700) != 0)
          throw Failure("cannot create recovery directory; original was not deleted", trash_os_error(errno));
        if (!c.original_path.has_filename()) throw Failure("original has no filename");
        const fs::path target = entry_dir / c.original_path.filename();
        db.execute(
            "INSERT INTO media_trash (id, batch_id, asset_id, folder_id, media_type, legacy_id, original_path, "
            "trash_path, file_hash, restore_sql, state, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'prepared', ?11)",
            recovery_id, plan_id, c.asset_id, c.folder_id, c.media_type, c.legacy_id, c.original_path.string(),
            target.string(), c.file_hash, c.restore_sql, now_ms());
        journal.emplace_back(recovery_id, target);
      }
      tx.commit();
    }
    fault_point("apply.journal_committed");

    {
      RecoveryMoveGuard guard;  // declared first: the rollback happens before the files move back
      db::Transaction tx(db);
      if (plan_is_applied(db, plan_id)) {
        // Applied by another process between the two transactions: this apply's entries never
        // moved a file, and go with their folders.
        for (const auto& [recovery_id, target] : journal) {
          db.execute("DELETE FROM media_trash WHERE id=?1 AND state='prepared'", recovery_id);
        }
        tx.commit();
        for (const auto& [recovery_id, target] : journal) remove_empty_trash_folders(target);
        return already_applied_answer(plan_id);
      }
      // Every asset is checked again before the first one's rows go: a "not duplicates" mark
      // between two selected pictures is in both their snapshots, and removing the first
      // picture's rows takes it out of the second's.
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto again = deletion_eligibility(db, candidates[i].asset_id, &candidates[i]);
        if (deletion_fingerprint(again) != items[i].second)
          throw Failure("asset changed before deletion; originals were not removed");
      }
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (original_identity(c.original_path) != c.identity)
          throw Failure("asset changed before deletion; originals were not removed");
        const fs::path& target = journal[i].second;
        if (int err = file_io::move_no_replace(c.original_path, target); err != 0)
          throw Failure("cannot move original into recovery; no permanent deletion attempted", trash_os_error(err));
        guard.moved(c.original_path, target);
        fault_point("apply.file_moved");
        if (c.media_type == "image") {
          images::delete_image_rows(db, c.legacy_id);
        } else {
          videos::delete_video_rows(db, c.legacy_id);
        }
      }
      for (const auto& [recovery_id, target] : journal)
        db.execute("UPDATE media_trash SET state='trashed' WHERE id=?1 AND state='prepared'", recovery_id);
      db.execute("UPDATE deletion_plans SET applied_at=?2 WHERE id=?1", plan_id, now_ms());
      fault_point("apply.before_move_commit");
      tx.commit();
      fault_point("apply.after_move_commit");
      guard.disarm();
    }

    nlohmann::json ids = nlohmann::json::array();
    for (const auto& [recovery_id, target] : journal) ids.push_back(recovery_id);
    return nlohmann::json{{"plan_id", plan_id},        {"applied", true},       {"recoverable", true},
                          {"retention_days", kRetentionDays}, {"bytes_reclaimed_now", 0}, {"recovery_ids", ids}};
  });
}

// ---------------------------------------------------------------------------------------------
// Restore

namespace {

struct TrashEntry {
  std::string asset_id;
  std::string media_type;
  std::int64_t legacy_id = 0;
  std::int64_t folder_id = 0;
  fs::path original_path;
  fs::path trash_path;
  std::string file_hash;
  std::string restore_sql;
  std::string state;
};

TrashEntry load_entry(db::Db& db, const std::string& id) {
  auto row = db.prepare(
      "SELECT asset_id,media_type,legacy_id,folder_id,original_path,trash_path,file_hash,restore_sql,state "
      "FROM media_trash WHERE id=?1");
  row.bind(1, id);
  if (!row.step()) throw Failure(std::string(kUnknownRecoveryText), "no recovery entry " + id);
  return {row.column_text(0), row.column_text(1), row.column_int64(2), row.column_int64(3), row.column_text(4),
          row.column_text(5), row.column_text(6), row.column_text(7), row.column_text(8)};
}

bool media_row_present(db::Db& db, const TrashEntry& e) {
  return db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1 AND asset_uuid=?2)",
                                    media_table(e.media_type)),
                        e.legacy_id, e.asset_id)
             .value_or(0) != 0;
}

enum class RestoreMode {
  Normal,
  // Start-up repair: the file already lies at its original path (a restore was killed after
  // its rename) and the media rows are gone; the rows are put back around it.
  FileAlreadyBack,
};

nlohmann::json restore_trashed(db::Db& db, const std::string& id, RestoreMode mode) {
  const TrashEntry e = load_entry(db, id);
  if (e.state == "purged") throw Failure("This file was permanently removed after 30 days and can no longer be restored");
  if (e.state == "restored") return {{"recovery_id", id}, {"restored", true}, {"already_restored", true}};

  const bool copy_present = has_metadata(e.trash_path);
  const fs::path& source = copy_present ? e.trash_path : e.original_path;
  std::string first_identity;
  try {
    first_identity = original_identity(source);
  } catch (const Failure& f) {
    throw Failure("recovery copy is missing", f.message());
  }
  if (original_file_hash(source) != e.file_hash) throw Failure("recovery copy changed; refusing unsafe restore");
  if (original_identity(source) != first_identity) throw Failure("recovery copy changed; refusing unsafe restore");
  const bool file_back = mode == RestoreMode::FileAlreadyBack && !copy_present;

  RecoveryMoveGuard guard;
  db::Transaction tx(db);
  if (db.query_text("SELECT state FROM media_trash WHERE id=?1", id).value_or("") != e.state)
    throw Failure("Recovery state changed; refresh before restoring");
  const bool present = media_row_present(db, e);
  if (!present) {
    // Removing a folder from the library takes its rows along, and the rows of this entry name
    // it: they cannot come back, and the copy stays where it is.
    if (db.query_int64("SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1)", e.folder_id).value_or(0) == 0)
      throw Failure(std::string(kRestoreFolderGoneText), e.trash_path.string());
    if (has_metadata(e.original_path) && !file_back) throw Failure("original path is occupied; refusing to overwrite it");
    try {
      db.execute_batch(e.restore_sql);
    } catch (const db::Error& err) {
      throw Failure("metadata has changed since deletion; recovery cannot overwrite current records", err.what());
    }
    const std::int64_t now = now_ms();
    db.execute(fmt::format("UPDATE media_assets SET {}=?2,deleted_at=NULL,revision=revision+1,updated_at=?3 WHERE id=?1",
                           e.media_type == "image" ? "legacy_image_id" : "legacy_video_id"),
               e.asset_id, e.legacy_id, now);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> segments;
    {
      auto rows = db.prepare(
          "SELECT id,segment_type,start_ms FROM media_segments WHERE asset_id=?1 AND deleted_at IS NOT NULL");
      rows.bind(1, e.asset_id);
      while (rows.step()) segments.emplace_back(rows.column_text(0), rows.column_text(1), rows.column_int64(2));
    }
    const auto services = recovery_services();
    for (const auto& [segment_id, type, start] : segments) {
      if (!services.sync->load_segment_embedding(db, e.asset_id, type, start)) continue;
      db.execute(
          "UPDATE media_segments SET deleted_at=NULL,revision=revision+1,updated_at=unixepoch('subsec')*1000 "
          "WHERE id=?1",
          segment_id);
      const auto revision = db.query_int64("SELECT revision FROM media_segments WHERE id=?1", segment_id).value_or(1);
      if (services.sync->sync_is_enabled(db))
        services.sync->upsert_sync_outbox(db, "segment", segment_id, revision, "upsert");
    }
    db.execute(
        "UPDATE folders SET images_count=(SELECT COUNT(*) FROM images WHERE folder_id=?1),"
        "videos_count=(SELECT COUNT(*) FROM videos WHERE folder_id=?1),"
        "indexed_count=(SELECT COUNT(*) FROM images i JOIN image_embeddings e ON e.id=i.id WHERE i.folder_id=?1)"
        "+(SELECT COUNT(*) FROM videos WHERE folder_id=?1 AND is_indexed=1) WHERE id=?1",
        e.folder_id);
  }

  if (!has_metadata(e.trash_path)) {
    struct stat st {};
    const bool original_is_file = ::stat(e.original_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!((present || file_back) && original_is_file && original_identity(e.original_path) == first_identity))
      throw Failure("recovery copy is missing");
  } else if (has_metadata(e.original_path)) {
    throw Failure("original path is occupied; refusing to overwrite it");
  } else {
    if (original_identity(e.trash_path) != first_identity) throw Failure("recovery copy changed; refusing unsafe restore");
    if (int err = file_io::move_no_replace(e.trash_path, e.original_path); err != 0)
      throw Failure("original folder is offline or unavailable", trash_os_error(err));
    guard.moved(e.trash_path, e.original_path);
    fault_point("restore.file_renamed");
  }
  db.execute("UPDATE media_trash SET state='restored',restored_at=?2,purge_error=NULL WHERE id=?1", id, now_ms());
  tx.commit();
  guard.disarm();
  remove_empty_trash_folders(e.trash_path);
  return {{"recovery_id", id}, {"asset_id", e.asset_id}, {"restored", true}};
}

}  // namespace

Outcome<nlohmann::json> restore_recovery_entry(db::Db& db, const std::string& recovery_id) {
  const auto services = recovery_services();
  {
    auto routed = services.cloud->route_library_command_to_cloud(db, "media.restore", {{"recovery_id", recovery_id}},
                                                                 jobs::new_uuid_v4());
    if (!routed) return routed.error();
    if (routed.value()) return *routed.value();
  }
  if (recovery_id.size() > 13 && recovery_id.rfind("photos-delete-", 0) == 0)
    return ContextError(kPhotosRestoreInstructions);
  auto is_history = guarded([&] {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM organization_history WHERE id=?1)", recovery_id).value_or(0) != 0;
  });
  if (!is_history) return is_history.error();
  if (is_history.value()) return undo_organization_change(db, recovery_id);
  return guarded([&] { return restore_trashed(db, recovery_id, RestoreMode::Normal); });
}

// ---------------------------------------------------------------------------------------------
// Start-up repair

namespace {

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_in_library(db::Db& db, const fs::path& path) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM images WHERE path=?1) OR EXISTS(SELECT 1 FROM videos WHERE path=?1)",
                        path.string())
             .value_or(0) != 0;
}

// A file at both the original and the recovery path: a move that fell back to a hard link or a
// copy was killed before it removed its source. The source is whole; the other name holds the
// same file or a prefix of its bytes. The name that holds no byte the other lacks goes, which
// loses nothing: afterwards the entry is an ordinary interrupted apply or restore. Anything
// else (both names changed since) is left for the user. True when one name was removed.
bool drop_unfinished_copy(db::Db& db, const std::string& state, const TrashEntry& e) {
  if (state == "prepared") {
    // The apply never committed, so the original is the file of record: a copy of it in the
    // recovery folder goes; an unfinished copy back at the original path (a move back that was
    // cut short) goes, and the move back is made again.
    if (!media_row_present(db, e)) return false;
    if (file_io::is_prefix_of_file(e.trash_path, e.original_path)) return ::unlink(e.trash_path.c_str()) == 0;
    if (file_io::is_prefix_of_file(e.original_path, e.trash_path) && original_file_hash(e.trash_path) == e.file_hash)
      return ::unlink(e.original_path.c_str()) == 0;
    return false;
  }
  // 'trashed': a restore was copying the recovery copy back. A complete copy finishes the
  // restore (the recovery copy goes); an incomplete one goes and the entry stays in the trash.
  if (media_row_present(db, e) || path_is_in_library(db, e.original_path)) return false;
  if (original_file_hash(e.trash_path) != e.file_hash) return false;
  if (!file_io::is_prefix_of_file(e.original_path, e.trash_path)) return false;
  const fs::path& unfinished =
      original_file_hash(e.original_path) == e.file_hash ? e.trash_path : e.original_path;
  return ::unlink(unfinished.c_str()) == 0;
}

}  // namespace

InterruptedRepairs recover_interrupted_operations(db::Db& db) {
  struct Row {
    std::string id;
    std::string state;
    TrashEntry entry;
  };
  std::vector<Row> rows;
  {
    auto st = db.prepare(
        "SELECT id, state, asset_id, media_type, legacy_id, original_path, trash_path, file_hash "
        "FROM media_trash WHERE state IN ('prepared','trashed') ORDER BY created_at, id");
    while (st.step()) {
      Row r;
      r.id = st.column_text(0);
      r.state = st.column_text(1);
      r.entry.asset_id = st.column_text(2);
      r.entry.media_type = st.column_text(3);
      r.entry.legacy_id = st.column_int64(4);
      r.entry.original_path = st.column_text(5);
      r.entry.trash_path = st.column_text(6);
      r.entry.file_hash = st.column_text(7);
      rows.push_back(std::move(r));
    }
  }
  InterruptedRepairs done;
  for (const auto& r : rows) {
    const auto& e = r.entry;
    try {
      if (regular_file_at(e.trash_path) && regular_file_at(e.original_path)) {
        recovery_path(r.id, e.original_path, e.trash_path);
        if (!drop_unfinished_copy(db, r.state, e)) continue;
        if (r.state == "prepared" && !has_metadata(e.trash_path)) {
          ++done.moved_back;
          logger()->info("Kept {} in place after an interrupted deletion", e.original_path.string());
          continue;
        }
      }
      if (!has_metadata(e.trash_path) && r.state == "trashed") {
        // A restore that renamed the file back but never committed: the rows are gone and the
        // file is in place. Finish it unless something else has taken that path in the library.
        struct stat st {};
        if (::lstat(e.original_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (media_row_present(db, e)) continue;
        const auto taken = db.query_int64(
            "SELECT EXISTS(SELECT 1 FROM images WHERE path=?1) OR EXISTS(SELECT 1 FROM videos WHERE path=?1)",
            e.original_path.string());
        if (taken.value_or(0) != 0) continue;
        if (original_file_hash(e.original_path) != e.file_hash) continue;
        restore_trashed(db, r.id, RestoreMode::FileAlreadyBack);
        ++done.restores_finished;
        logger()->info("Finished an interrupted restore of {}", e.original_path.string());
      } else if (r.state == "prepared" && has_metadata(e.trash_path)) {
        // An apply that moved the file but never committed: its rows are still here, so the
        // file goes back where they say it is.
        recovery_path(r.id, e.original_path, e.trash_path);
        if (!media_row_present(db, e) || exists_following_links(e.original_path)) continue;
        if (file_io::move_no_replace(e.trash_path, e.original_path) == 0) {
          ++done.moved_back;
          logger()->info("Moved {} back after an interrupted deletion", e.original_path.string());
        }
      }
    } catch (const std::exception& err) {
      logger()->warn("Could not repair recovery entry {}: {}", r.id, err.what());
    }
  }
  // An apply that ended before it moved a file, or whose file went back above, leaves entries
  // that record nothing: the original is in place under its rows and there is no copy. They
  // would be listed as deleted for ever.
  for (const auto& r : rows) {
    if (r.state != "prepared") continue;
    const auto& e = r.entry;
    try {
      if (has_metadata(e.trash_path) || !regular_file_at(e.original_path) || !media_row_present(db, e)) continue;
      db.execute("DELETE FROM media_trash WHERE id=?1 AND state='prepared'", r.id);
      remove_empty_trash_folders(e.trash_path);
      ++done.unmoved_dropped;
    } catch (const std::exception& err) {
      logger()->warn("Could not drop recovery entry {}: {}", r.id, err.what());
    }
  }
  return done;
}

}  // namespace kestrova::recovery
