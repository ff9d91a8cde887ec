#include "recovery/row_snapshots.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "recovery/recovery_error.h"

namespace kestrova::recovery {
namespace {

struct TableKey {
  const char* table;
  const char* key_column;
};

// Media row first, and every table of face labels after its table of face detections.
constexpr TableKey kImageTables[] = {
    {"images", "id"},           {"image_embeddings", "id"}, {"face_image_embeddings", "image_id"},
    {"face_images", "image_id"}, {"collection_images", "image_id"}, {"group_images", "image_id"},
    {"favorite_images", "image_id"}, {"duplicate_items", "image_id"}, {"reimagines", "image_id"},
};
constexpr TableKey kVideoTables[] = {
    {"videos", "id"},
    {"video_embeddings", "video_id"},
    {"video_embedding_timestamps", "video_id"},
    {"face_video_embeddings", "video_id"},
    {"face_videos", "video_id"},
    {"collection_videos", "video_id"},
    {"favorite_videos", "video_id"},
};

// "quote(\"a\"),quote(\"b\")" and "a,b": every column of `table` in declaration order. A table
// that does not exist has no columns; the SELECT built from them is then refused by SQLite, and
// that refusal is the error the caller gets. Columns named in `blanked` read as NULL.
std::pair<std::string, std::string> quoted_columns(db::Db& db, std::string_view table,
                                                   const std::set<std::string_view>& blanked = {}) {
  std::string select_list;
  std::string column_list;
  auto info = db.prepare(fmt::format("PRAGMA table_info({})", table));
  while (info.step()) {
    const std::string name = info.column_text(1);
    if (!select_list.empty()) {
      select_list += ',';
      column_list += ',';
    }
    select_list += blanked.count(name) ? std::string("NULL") : "quote(\"" + name + "\")";
    column_list += name;
  }
  return {std::move(select_list), std::move(column_list)};
}

// What the scan records of a file's place on disk and its times. A chmod, a touch or a new hard
// link changes them while the picture stays the same.
const std::set<std::string_view> kFingerprintBlankColumns = {
    "file_size", "file_mtime_ns", "file_device", "file_inode", "file_ctime_ns", "image_modified_at", "video_modified_at"};

// The user's "not duplicates" marks of an image. Each names a second image, which a restore
// may not find: it may still be in the recovery area, or gone for good. A mark therefore comes
// back only beside a live second image; a second image restored later brings the mark back with
// its own snapshot, and one purged or removed never does.
std::string non_duplicate_marks_sql(db::Db& db, std::int64_t image_id) {
  constexpr std::string_view table = "non_duplicate_pairs";
  const auto [select_list, column_list] = quoted_columns(db, table);
  auto rows = db.prepare(fmt::format(
      "SELECT {}, CASE WHEN image_id=?1 THEN other_image_id ELSE image_id END FROM {} "
      "WHERE image_id=?1 OR other_image_id=?1 ORDER BY image_id, other_image_id",
      select_list, table));
  rows.bind(1, image_id);
  std::string out;
  while (rows.step()) {
    const int other = rows.column_count() - 1;
    out += fmt::format("INSERT INTO {} ({}) SELECT ", table, column_list);
    for (int c = 0; c < other; ++c) {
      if (c > 0) out += ',';
      out += rows.column_text(c);
    }
    out += fmt::format(" WHERE EXISTS(SELECT 1 FROM images WHERE id={});\n", rows.column_int64(other));
  }
  return out;
}

std::string table_snapshot_sql(db::Db& db, std::string_view table, std::string_view key_column, std::int64_t key,
                               const std::set<std::string_view>& blanked) {
  const auto [select_list, column_list] = quoted_columns(db, table, blanked);
  auto rows = db.prepare(fmt::format("SELECT {} FROM {} WHERE {}=?1 ORDER BY 1", select_list, table, key_column));
  rows.bind(1, key);
  std::string out;
  while (rows.step()) {
    out += "INSERT INTO ";
    out += table;
    out += " (";
    out += column_list;
    out += ") VALUES (";
    for (int c = 0; c < rows.column_count(); ++c) {
      if (c > 0) out += ',';
      out += rows.column_text(c);
    }
    out += ");\n";
  }
  return out;
}

template <typename Tables>
std::string asset_tables_sql(db::Db& db, const Tables& tables, std::int64_t legacy_id, bool without_stamp) {
  std::string out;
  for (const auto& t : tables) {
    const std::string_view table = t.table;
    const bool media_row = table == "images" || table == "videos";
    out += table_snapshot_sql(db, table, t.key_column, legacy_id,
                              without_stamp && media_row ? kFingerprintBlankColumns : std::set<std::string_view>{});
  }
  return out;
}

}  // namespace

std::string organization_snapshot_sql(db::Db& db, std::string_view table, std::string_view key_column,
                                      std::int64_t key) {
  return table_snapshot_sql(db, table, key_column, key, {});
}

void check_asset_restore_size(std::size_t bytes) {
  if (bytes > kMaxAssetRestoreBytes)
    throw Failure("asset recovery data exceeds safe batch size; manage this item separately");
}

std::string asset_restore_sql(db::Db& db, std::string_view media_type, std::int64_t legacy_id) {
  std::string out;
  if (media_type == "image") {
    out = asset_tables_sql(db, kImageTables, legacy_id, false) + non_duplicate_marks_sql(db, legacy_id);
  } else {
    out = asset_tables_sql(db, kVideoTables, legacy_id, false);
  }
  check_asset_restore_size(out.size());
  return out;
}

std::string asset_fingerprint_sql(db::Db& db, std::string_view media_type, std::int64_t legacy_id) {
  if (media_type == "image") return asset_tables_sql(db, kImageTables, legacy_id, true) + non_duplicate_marks_sql(db, legacy_id);
  return asset_tables_sql(db, kVideoTables, legacy_id, true);
}

}  // namespace kestrova::recovery
