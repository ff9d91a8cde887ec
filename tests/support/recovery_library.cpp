/*
 * Builds a media library with files on disk and the database rows that hang off them, and renders
 * its tables as text so that a test can compare two states. The constructor creates the folder,
 * collection, group and face first, because the add methods link their rows to those stored ids.
 * Vectors come from a seed, so their contents are repeatable.
 */
#include "support/recovery_library.h"

#include <fstream>
#include <sstream>

#include "library/db.h"
#include "recovery/row_snapshots.h"

namespace kestrova::test {
namespace fs = std::filesystem;

// Element i is ((seed * 31 + i) % 97) / 97: seed 1 starts at 31/97 and wraps to 0 at i = 66. Seeds
// that differ by a multiple of 97 give the same vector.
std::vector<std::uint8_t> test_vector(int seed) {
  std::vector<float> v(1152);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((seed * 31 + static_cast<int>(i)) % 97) / 97.0f;
  return db::vector_blob(v);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Catches only what derives from std::exception; anything else passes through to the caller.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<ok>";
}

RecoveryLibrary::RecoveryLibrary() {
  folder_id_ = add_folder(media_dir());
  db().execute("INSERT INTO collections (name, folder_id) VALUES ('trip', ?1)", folder_id_);
  // Read straight after its insert, since the next insert replaces the last rowid.
  collection_id_ = db().last_insert_rowid();
  db().execute("INSERT INTO groups (name, folder_id) VALUES ('beach', ?1)", folder_id_);
  group_id_ = db().last_insert_rowid();
  db().execute("INSERT INTO faces (name, folder_id) VALUES ('Ann', ?1)", folder_id_);
  face_id_ = db().last_insert_rowid();
}

std::int64_t RecoveryLibrary::add_image_file(const std::string& name, const std::string& content, bool favorite) {
  write_text_file(path_of(name), content);
  auto& d = db();
  const auto id = add_image(folder_id_, path_of(name).string(), 1'700'000'000, 1'700'000'100);
  d.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, test_vector(int(id))).run();
  d.prepare(
       "INSERT INTO face_image_embeddings (x_start, y_start, x_end, y_end, face_id, image_id, vector) "
       "VALUES (0.125, 0.25, 0.5, 0.75, ?1, ?2, ?3)")
      .bind(1, face_id_)
      .bind(2, id)
      .bind_blob(3, test_vector(int(id) + 1000))
      .run();
  // Taken before the inserts below replace it: face_images needs the id of the detection row.
  const auto face_embedding = d.last_insert_rowid();
  d.execute("INSERT INTO face_images (face_id, embedding_id, image_id) VALUES (?1, ?2, ?3)", face_id_, face_embedding, id);
  d.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (?1, ?2)", collection_id_, id);
  d.execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 1)", group_id_, id);
  if (favorite) d.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", id);
  d.execute(
      "UPDATE folders SET images_count = images_count + 1, indexed_count = indexed_count + 1 WHERE id = ?1",
      folder_id_);
  return id;
}

std::int64_t RecoveryLibrary::add_video_file(const std::string& name, const std::string& content) {
  write_text_file(path_of(name), content);
  auto& d = db();
  const auto id = add_video(folder_id_, path_of(name).string(), 1'700'000'000, 1'700'000'100);
  d.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, test_vector(int(id) + 7)).run();
  // The rowid argument is evaluated before this insert runs, so it is still that of the vector
  // added above.
  d.execute("INSERT INTO video_embedding_timestamps (embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, 0)",
            d.last_insert_rowid(), id);
  d.execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (?1, ?2)", collection_id_, id);
  d.execute("INSERT INTO favorite_videos (video_id) VALUES (?1)", id);
  d.execute("UPDATE videos SET is_indexed = 1 WHERE id = ?1", id);
  d.execute("UPDATE folders SET videos_count = videos_count + 1, indexed_count = indexed_count + 1 WHERE id = ?1",
            folder_id_);
  return id;
}

std::string RecoveryLibrary::asset_of_path(const std::string& name) {
  return db().query_text("SELECT id FROM media_assets WHERE locator = ?1", path_of(name).string()).value();
}

// Measures the restore text with an empty prompt, then fills the prompt with one-byte characters
// that need no escaping: with a base of 900 and a target of 1000 it writes 100 of them.
void RecoveryLibrary::pad_restore_sql(std::int64_t image_id, std::size_t bytes) {
  db().execute("INSERT INTO reimagines (image_id, prompt, generated_image_path, created_at) VALUES (?1, '', '', 'now')",
               image_id);
  const auto row = db().last_insert_rowid();
  const auto base = recovery::asset_restore_sql(db(), "image", image_id).size();
  // Must come before the subtraction below, which is unsigned and would wrap to a huge length.
  if (bytes < base) throw std::runtime_error("restore text is already longer than the target");
  db().execute("UPDATE reimagines SET prompt = ?2 WHERE id = ?1", row, std::string(bytes - base, 'x'));
}

std::string RecoveryLibrary::dump() {
  std::string out;
  // The exclude list has a comma at both ends so that only whole names match:
  // ",revision,updated_at," drops updated_at but would keep a column named updated.
  const auto table = [&](const std::string& name, const std::string& exclude = "") {
    std::vector<std::string> columns;
    {
      auto info = db().prepare("PRAGMA table_info(" + name + ")");
      while (info.step()) {
        auto column = info.column_text(1);
        if (exclude.find("," + column + ",") == std::string::npos) columns.push_back(column);
      }
    }
    // Columns a and b become quote("a")||','||quote("b"), one text per row; quote() keeps NULL
    // apart from the text 'NULL' and writes blobs as hex.
    std::string select;
    for (const auto& c : columns) select += (select.empty() ? "" : "||','||") + std::string("quote(\"") + c + "\")";
    // Sorted by the rendered text, so the order in which rows were inserted does not show.
    auto rows = db().prepare("SELECT " + select + " FROM " + name + " ORDER BY 1");
    out += name + ":\n";
    while (rows.step()) out += "  " + rows.column_text(0) + "\n";
  };
  for (const char* t : {"images", "image_embeddings", "face_image_embeddings", "face_images", "collection_images",
                        "group_images", "favorite_images", "duplicate_items", "non_duplicate_pairs", "reimagines",
                        "videos", "video_embeddings", "video_embedding_timestamps", "face_video_embeddings",
                        "face_videos", "collection_videos", "favorite_videos"})
    table(t);
  table("media_assets", ",revision,updated_at,");
  table("folders", ",last_checked_at,");
  return out;
}

}  // namespace kestrova::test
