/*
 * Takes snapshots of one asset's membership rows as SQL text around an edit, and undoes the edit
 * by replaying the earlier text. Capture builds the state an editor holds while it changes the
 * rows, and record reads the same rows again and stores both texts as one history entry. Undo runs
 * in its own transaction: it checks that the owners still exist and that the current rows equal
 * the later text, then swaps in the earlier one. Photos operations that the undo brings about are
 * stored with it and settled only after the commit. Both snapshot and undo rely on one lookup from
 * kind to table, key column and media table.
 */
#include "recovery/organization_history.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "folders/jobs.h"
#include "folders/queue.h"
#include "recovery/deletion_plans.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_services.h"
#include "recovery/row_snapshots.h"

namespace kestrova::recovery {

// The names are fixed literals because callers format them into SQL text, where a table or column
// cannot be a bound parameter. The final throw keeps an unknown kind from reaching a query.
OrganizationKind organization_recovery_kind(std::string_view kind) {
  if (kind == "collection_image") return {"collection_images", "image_id", "images"};
  if (kind == "collection_video") return {"collection_videos", "video_id", "videos"};
  if (kind == "group_image") return {"group_images", "image_id", "images"};
  if (kind == "favorite_image") return {"favorite_images", "image_id", "images"};
  if (kind == "favorite_video") return {"favorite_videos", "video_id", "videos"};
  if (kind == "face_image") return {"face_images", "image_id", "images"};
  if (kind == "face_video") return {"face_videos", "video_id", "videos"};
  throw Failure("unsupported organization recovery kind");
}

// The limit itself is allowed: 1,048,575 bytes pass and 1,048,576 throw.
void check_organization_snapshot_size(std::size_t bytes) {
  if (bytes > kMaxOrganizationSnapshotBytes) throw Failure("organization recovery exceeds safe item size");
}

Outcome<OrganizationState> capture_organization_state(db::Db& db, std::string_view kind, std::int64_t legacy_id) {
  return guarded([&] {
    const auto k = organization_recovery_kind(kind);
    auto asset = db.prepare(fmt::format("SELECT asset_uuid FROM {} WHERE id=?1", k.media_table));
    asset.bind(1, legacy_id);
    if (!asset.step()) throw db::Error("Query returned no rows");
    // Positional initialisation, so the values must stay in the declaration order of
    // OrganizationState: kind, asset_id, before_sql, legacy_id.
    OrganizationState state{std::string(kind), asset.column_text(0),
                            organization_snapshot_sql(db, k.table, k.key_column, legacy_id), legacy_id};
    check_organization_snapshot_size(state.before_sql.size());
    return state;
  });
}

Outcome<void> record_organization_history(db::Db& db, OrganizationState state) {
  return guarded([&] {
    const auto k = organization_recovery_kind(state.kind);
    const std::string after = organization_snapshot_sql(db, k.table, k.key_column, state.legacy_id);
    // Change is detected by comparing text, which works because both snapshots come from the same
    // function with the same table and key.
    if (after == state.before_sql) return;
    db.execute(
        "INSERT INTO organization_history(id,kind,asset_id,legacy_id,before_sql,after_sql,created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7)",
        jobs::new_uuid_v4(), state.kind, state.asset_id, state.legacy_id, state.before_sql, after, now_ms());
  });
}

namespace {

// What the user reads when the rows an edit removed cannot come back: they belonged to a
// collection, group or person deleted since.
std::string owner_gone_text(std::string_view kind) {
  if (kind.starts_with("collection")) return std::string(kCollectionGoneText);
  if (kind.starts_with("group")) return std::string(kGroupGoneText);
  return std::string(kPersonGoneText);
}

// Noted inside the undo's transaction; the refusal is written after its rollback.
struct OwnerGone {
  std::string text;
  std::string cause;
};

// Whether the rows of `snapshot` name a collection, group or person deleted since: written in
// place of the current rows, they fail the membership's foreign key. Tried in a savepoint and
// rolled back either way; the cause when they fail so.
std::optional<std::string> missing_owner(db::Db& db, const OrganizationKind& k, std::int64_t legacy_id,
                                         const std::string& snapshot) {
  // An empty snapshot inserts nothing, so it cannot name an owner.
  if (snapshot.empty()) return std::nullopt;
  db.execute_batch("SAVEPOINT undo_owner_check");
  std::optional<std::string> cause;
  try {
    // The current rows go first so that the snapshot's inserts do not collide with them.
    db.execute(fmt::format("DELETE FROM {} WHERE {}=?1", k.table, k.key_column), legacy_id);
    db.execute_batch(snapshot);
  } catch (const db::Error& e) {
    // Only a foreign key failure means a missing owner, and it is recognised by SQLite's message
    // text. Any other error is passed on, after the savepoint is closed.
    if (std::string_view(e.what()).find("FOREIGN KEY constraint failed") == std::string_view::npos) {
      db.execute_batch("ROLLBACK TO undo_owner_check; RELEASE undo_owner_check");
      throw;
    }
    cause = e.what();
  }
  // ROLLBACK TO undoes the trial but leaves the savepoint open; RELEASE then removes it. The
  // surrounding transaction continues with its rows as they were.
  db.execute_batch("ROLLBACK TO undo_owner_check; RELEASE undo_owner_check");
  return cause;
}

}  // namespace

// Compares whole texts. Undo also stores these texts in undo_refused and repeats them later, so
// after a change of wording, entries marked earlier would no longer be recognised here.
bool is_undo_refusal(std::string_view message) {
  return message == kCollectionGoneText || message == kGroupGoneText || message == kPersonGoneText;
}

Outcome<nlohmann::json> undo_organization_change(db::Db& db, const std::string& history_id) {
  const auto photos = recovery_services().photos;
  nlohmann::json result;
  nlohmann::json to_settle;
  std::optional<OwnerGone> gone;
  auto undone = guarded([&] {
    db::Transaction tx(db);
    // Taken before any row changes, as the baseline from which the operations new to this undo are
    // picked out below.
    const nlohmann::json before_pending = photos->pending_photos_operations(db);
    std::string kind, asset_id, before_sql, after_sql;
    std::optional<std::string> refused;
    std::int64_t legacy_id = 0;
    bool already_undone = false;
    {
      auto row = db.prepare(
          "SELECT kind,asset_id,legacy_id,before_sql,after_sql,undone_at,undo_refused FROM organization_history "
          "WHERE id=?1");
      row.bind(1, history_id);
      if (!row.step()) throw db::Error("Query returned no rows");
      kind = row.column_text(0);
      asset_id = row.column_text(1);
      legacy_id = row.column_int64(2);
      before_sql = row.column_text(3);
      after_sql = row.column_text(4);
      already_undone = !row.column_is_null(5);
      if (!row.column_is_null(6)) refused = row.column_text(6);
    }
    result = {{"action_id", history_id}, {"asset_id", asset_id}, {"undone", true}};
    // Undoing twice succeeds without touching the rows. The operations stored by the first undo
    // are loaded and settled again, which lets a caller retry when the first call committed but
    // its settling failed.
    if (already_undone) {
      nlohmann::json operations = nlohmann::json::array();
      auto jobs_rows = db.prepare("SELECT job_id,revision FROM apple_photos_undo_jobs WHERE history_id=?1 ORDER BY job_id");
      jobs_rows.bind(1, history_id);
      while (jobs_rows.step())
        operations.push_back({{"id", jobs_rows.column_text(0)}, {"revision", jobs_rows.column_int64(1)}});
      tx.commit();
      result["already_undone"] = true;
      to_settle = {{"operations", operations}};
      return;
    }
    // Leaves `gone` unset, so a refusal already stored is not written a second time.
    if (refused) throw Failure(*refused);
    const auto k = organization_recovery_kind(kind);
    std::int64_t folder_id = 0;
    {
      // Both ids must match, so a row id now used by a different asset fails here instead of
      // receiving this asset's memberships.
      auto media = db.prepare(fmt::format("SELECT folder_id FROM {} WHERE id=?1 AND asset_uuid=?2", k.media_table));
      media.bind(1, legacy_id).bind(2, asset_id);
      if (!media.step()) throw db::Error("Query returned no rows");
      folder_id = media.column_int64(0);
    }
    // An owner deleted since took its memberships with it, so the rows no longer match the
    // edit's; that is no newer change to undo first, and the edit can never be undone.
    for (const std::string* snapshot : {&before_sql, &after_sql}) {
      // Both texts are tried because either may name the deleted owner. If an edit added an image
      // to collection 5, the earlier text lacks that row and only the later one fails once
      // collection 5 is gone.
      if (auto cause = missing_owner(db, k, legacy_id, *snapshot)) {
        gone = OwnerGone{owner_gone_text(kind), *cause};
        throw Failure(gone->text, gone->cause);
      }
    }
    // Suppose one edit takes the rows from none to A and the next from A to A and B. Undoing the
    // first now compares A and B with A and refuses; after the second is undone the rows are A
    // again and the first matches.
    if (organization_snapshot_sql(db, k.table, k.key_column, legacy_id) != after_sql)
      throw Failure("organization changed since this action; undo newer changes first");
    // Clears all rows of this item in the table, so the replay replaces them rather than adding to
    // them.
    db.execute(fmt::format("DELETE FROM {} WHERE {}=?1", k.table, k.key_column), legacy_id);
    try {
      db.execute_batch(before_sql);
    } catch (const db::Error& e) {
      // The snapshot names its collection, group or person by id; a deleted one fails the
      // membership's foreign key, and will fail it on every later attempt too.
      if (std::string_view(e.what()).find("FOREIGN KEY constraint failed") == std::string_view::npos) throw;
      gone = OwnerGone{owner_gone_text(kind), e.what()};
      throw Failure(gone->text, gone->cause);
    }
    if (kind == "face_image" || kind == "face_video") {
      const char* embeddings = kind == "face_image" ? "face_image_embeddings" : "face_video_embeddings";
      // Finds restored labels whose embedding is gone. The join also compares the image or video
      // id, so an embedding id that now belongs to another item counts as missing. The throw rolls
      // the restored rows back, and the entry is not marked as refused.
      const bool orphaned =
          db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {0} f LEFT JOIN {1} e ON e.id=f.embedding_id "
                                     "AND e.{2}=f.{2} WHERE f.{2}=?1 AND e.id IS NULL)",
                                     k.table, embeddings, k.key_column),
                         legacy_id)
              .value_or(0) != 0;
      if (orphaned) throw Failure("face detections changed; cannot restore obsolete labels");
      queue::enqueue_extend_faces(db, folder_id);
    } else if (kind == "group_image") {
      const bool non_repeating =
          db.query_int64("SELECT non_repeating_groups FROM folders WHERE id=?1", folder_id).value_or(0) != 0;
      queue::enqueue_extend_groups(db, folder_id, non_repeating);
    }
    // Shares the transaction with the row changes, so the mark and the restored rows are committed
    // together or not at all.
    db.execute("UPDATE organization_history SET undone_at=?2 WHERE id=?1", history_id, now_ms());
    const nlohmann::json fresh = photos->new_pending_photos_operations(db, before_pending);
    for (const auto& status : fresh)
      db.execute("INSERT INTO apple_photos_undo_jobs(history_id,job_id,revision) VALUES(?1,?2,?3)", history_id,
                 status.at("id").get<std::string>(), status.at("revision").get<std::int64_t>());
    tx.commit();
    to_settle = {{"operations", fresh}};
  });
  if (!undone) {
    if (gone) {
      // Listed as no longer undoable from now on. The answer stays the refusal even when this
      // write fails: the next attempt refuses again and tries the write again.
      try {
        db.execute("UPDATE organization_history SET undo_refused=?2 WHERE id=?1", history_id, gone->text);
      } catch (const db::Error&) {
      }
    }
    return undone.error();
  }
  // The undo is already committed here, so an error from settling does not reverse it; the next
  // call takes the already undone branch.
  auto settled = photos->settle_photos_operations(db, to_settle);
  if (!settled) return settled.error();
  const auto& operations = settled.value().contains("operations") ? settled.value()["operations"] : nlohmann::json();
  // native_sync is present only when there is at least one operation to report.
  if (operations.is_array() && !operations.empty()) result["native_sync"] = operations;
  return result;
}

}  // namespace kestrova::recovery
