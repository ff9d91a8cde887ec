#include "recovery/row_snapshots.h"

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

}  // namespace

std::string organization_snapshot_sql(db::Db& db, std::string_view table, std::string_view key_column,
                                      std::int64_t key) {
  std::vector<std::string> names;
  {
    auto info = db.prepare(fmt::format("PRAGMA table_info({})", table));
    while (info.step()) names.push_back(info.column_text(1));
  }
  std::string select_list;
  std::string column_list;
  for (const auto& name : names) {
    if (!select_list.empty()) {
      select_list += ',';
      column_list += ',';
    }
    select_list += "quote(\"" + name + "\")";
    column_list += name;
  }
  // A table without columns (it does not exist) leaves "SELECT  FROM", which SQLite refuses:
  // that refusal is the error the caller gets.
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

void check_asset_restore_size(std::size_t bytes) {
  if (bytes > kMaxAssetRestoreBytes)
    throw Failure("asset recovery data exceeds safe batch size; manage this item separately");
}

std::string asset_restore_sql(db::Db& db, std::string_view media_type, std::int64_t legacy_id) {
  std::string out;
  const auto append = [&](const auto& tables) {
    for (const auto& t : tables) out += organization_snapshot_sql(db, t.table, t.key_column, legacy_id);
  };
  if (media_type == "image") {
    append(kImageTables);
  } else {
    append(kVideoTables);
  }
  check_asset_restore_size(out.size());
  return out;
}

}  // namespace kestrova::recovery
