/*
 * Builds one page of the recovery history by merging trash entries, organization edits and Apple
 * Photos deletions in a single query. library_history_page checks the column types of a row before
 * turning it into JSON, then lets the Photos service add its own fields to the finished items. Any
 * failure on the way fails the whole page.
 */
#include "recovery/recovery_history.h"

#include <sqlite3.h>

#include <string>

#include "recovery/deletion_plans.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_services.h"

namespace kestrova::recovery {
namespace {

// Rows are read by position, so the three SELECTs must keep the same ten columns. The first one
// names them, which is what ORDER BY refers to. Column 6 is the purge time, created_at plus the
// retention period, set only while an entry is 'trashed'; column 9 is 0 for an edit whose undo is
// refused.
constexpr const char* kPageSql =
    "SELECT id,batch_id,asset_id,original_path,state,created_at,"
    " CASE WHEN state='trashed' THEN created_at+?3 ELSE NULL END, purged_at, purge_error IS NOT NULL, 1"
    " FROM media_trash"
    " UNION ALL"
    " SELECT h.id,h.kind,h.asset_id,COALESCE(a.locator,h.asset_id),"
    " CASE WHEN h.undone_at IS NULL THEN 'applied' ELSE 'undone' END,h.created_at,NULL,NULL,0,h.undo_refused IS NULL"
    " FROM organization_history h LEFT JOIN media_assets a ON a.id=h.asset_id"
    " UNION ALL"
    " SELECT plan_id,plan_id,json_extract(asset_ids_json,'$[0]'),'Apple Photos',"
    " CASE WHEN state='deleted' THEN 'applied' ELSE 'prepared' END,created_at,NULL,NULL,0,1"
    " FROM apple_photos_deletions"
    " ORDER BY created_at DESC,id LIMIT ?1 OFFSET ?2";

void require_type(const db::Statement& row, int column, int type, bool nullable) {
  const int actual = sqlite3_column_type(row.raw(), column);
  if (actual == type || (nullable && actual == SQLITE_NULL)) return;
  throw db::Error("Invalid column type at index " + std::to_string(column));
}

}  // namespace

Outcome<nlohmann::json> library_history_page(db::Db& db, std::int64_t limit, std::int64_t offset) {
  return guarded([&] {
    if (limit < 1 || limit > 100 || offset < 0) throw Failure("invalid history page");
    nlohmann::json items = nlohmann::json::array();
    {
      auto row = db.prepare(kPageSql);
      row.bind(1, limit).bind(2, offset).bind(3, kRetentionMs);
      while (row.step()) {
        // Checked before any value is read: SQLite's getters convert silently, and a column's type
        // is undefined after such a conversion.
        for (int c = 0; c < 5; ++c) require_type(row, c, SQLITE_TEXT, false);
        require_type(row, 5, SQLITE_INTEGER, false);
        require_type(row, 6, SQLITE_INTEGER, true);
        require_type(row, 7, SQLITE_INTEGER, true);
        require_type(row, 8, SQLITE_INTEGER, false);
        require_type(row, 9, SQLITE_INTEGER, false);
        const auto optional = [&](int c) {
          return row.column_is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(row.column_int64(c));
        };
        items.push_back({{"id", row.column_text(0)},
                         {"batch_id", row.column_text(1)},
                         {"asset_id", row.column_text(2)},
                         {"original_path", display_text(row.column_text(3))},
                         {"state", row.column_text(4)},
                         {"created_at", row.column_int64(5)},
                         {"purge_after", optional(6)},
                         {"purged_at", optional(7)},
                         {"cleanup_deferred", row.column_int64(8) != 0}});
        // An edit whose collection, group or person was deleted since cannot be undone.
        if (row.column_int64(9) == 0) items.back()["restore_supported"] = false;
      }
    }
    // The page's statement is gone by now, so these lookups do not run inside its loop. The held
    // pointer keeps the service alive if another thread replaces it meanwhile.
    const auto photos = recovery_services().photos;
    for (auto& item : items) photos->photos_deletion_status(db, item);
    return nlohmann::json{{"items", std::move(items)}, {"offset", offset}, {"limit", limit}, {"retention_days", kRetentionDays}};
  });
}

}  // namespace kestrova::recovery
