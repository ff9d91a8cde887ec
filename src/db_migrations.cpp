// The schema of data.db, migration by migration. Each entry is applied once, in this order, in
// one transaction with the others that are missing; its name is recorded in `migrations`. A
// new schema change is always a new entry at the end: entries already shipped never change.
//
// Conventions the SQL below keeps:
//   - identity and sync times are Unix milliseconds: CAST(unixepoch('subsec') * 1000 AS INTEGER);
//   - a version-4 UUID built in SQL is the expression of KESTROVA_SQL_UUID;
//   - collection, group and person ids are 32 lower-case hex digits: lower(hex(randomblob(16))).
#include "db_migrations.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <sodium.h>
#include <sqlite3.h>

#include "db.h"

namespace kestrova::db {
namespace {

// unixepoch('subsec') gives seconds with a fraction, so 1.234 becomes 1234 after the
// multiplication and the cast. now_ms returns the same unit for rows written from C++.
#define KESTROVA_SQL_NOW_MS "CAST(unixepoch('subsec') * 1000 AS INTEGER)"
// 8-4-4-4-12 lower-case hex, version nibble 4, variant one of 8, 9, a, b. The variant digit is
// chosen with (random() & 3): abs(random()) overflows for the smallest 64-bit value and would
// then fail the insert that fired the trigger.
#define KESTROVA_SQL_UUID                                                                  \
  "(lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "             \
  "substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (random() & 3), 1) || " \
  "substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))))"

// --- 001–039: the media catalogue and the organisation tables ------------------------------------

constexpr const char* k001Folders = R"sql(
CREATE TABLE folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path VARCHAR NOT NULL,
  indexing_status VARCHAR NOT NULL DEFAULT 'indexing started',
  indexed_count INTEGER NOT NULL DEFAULT 0,
  last_checked_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  check_interval INTEGER NOT NULL DEFAULT 3600,
  to_optimize BOOLEAN NOT NULL DEFAULT 0,
  max_side_size INTEGER NOT NULL DEFAULT 1920,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// folder_id may be NULL, and SQLite checks REFERENCES only while foreign_keys is on, so an image
// may lack a folder row; backfill_stable_identities skips such images. path has no UNIQUE
// constraint, so one path may occur twice.
constexpr const char* k002Images = R"sql(
CREATE TABLE images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  hash VARCHAR NOT NULL,
  is_optimized BOOLEAN NOT NULL DEFAULT 0,
  image_created_at TIMESTAMP,
  image_modified_at TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// vec0 is the virtual table module of sqlite-vec and must be registered on the connection before
// this runs. Each vector is 1152 four-byte floats, 4608 bytes; another length needs another table.
constexpr const char* k003ImageEmbeddings = R"sql(
CREATE VIRTUAL TABLE image_embeddings USING vec0(
  id INTEGER PRIMARY KEY,
  vector float[1152] distance_metric=l2
);
)sql";

// Index names share one namespace across the schema, so this short name is taken for good; the
// index on videos needs a different one.
constexpr const char* k004FolderIndex = "CREATE INDEX folder_idx ON images(folder_id);";

// cluster_id has no REFERENCES clause: it is a bare number that the schema ties to no table.
constexpr const char* k005DuplicateItems = R"sql(
CREATE TABLE duplicate_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER REFERENCES folders(id),
  cluster_id INTEGER,
  image_id INTEGER REFERENCES images(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k006DuplicateItemsIndex = "CREATE INDEX duplicate_items_idx ON duplicate_items(folder_id);";

// The start and end timestamps of a group are not here; entries 037 and 038 add them.
constexpr const char* k007Groups = R"sql(
CREATE TABLE groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Nothing in this table stops the same image from being linked to one group twice; code that adds
// links has to allow for that.
constexpr const char* k008GroupImages = R"sql(
CREATE TABLE group_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER REFERENCES groups(id),
  image_id INTEGER REFERENCES images(id),
  added_manually BOOLEAN NOT NULL DEFAULT 0,
  is_removed BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k009FavoriteImages = R"sql(
CREATE TABLE favorite_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER REFERENCES images(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k010Collections = R"sql(
CREATE TABLE collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Built like group_images, with the two flags on the link itself, so the same image may be marked
// differently in different collections.
constexpr const char* k011CollectionImages = R"sql(
CREATE TABLE collection_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id INTEGER REFERENCES collections(id),
  image_id INTEGER REFERENCES images(id),
  added_manually BOOLEAN NOT NULL DEFAULT 0,
  is_removed BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default. Folders
// already present start at 0, whatever number of images they hold.
constexpr const char* k012ImagesCount = "ALTER TABLE folders ADD COLUMN images_count INTEGER NOT NULL DEFAULT 0;";

// prompt and generated_image_path may both be NULL, so readers must expect a row without either.
constexpr const char* k013Reimagines = R"sql(
CREATE TABLE reimagines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER REFERENCES images(id),
  prompt TEXT,
  generated_image_path TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k014Videos = R"sql(
CREATE TABLE videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  hash VARCHAR NOT NULL,
  is_indexed BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  video_created_at TIMESTAMP,
  video_modified_at TIMESTAMP
);
)sql";

// A video may own several rows, so counting videos here means counting distinct video_id values.
// SQLite does not enforce REFERENCES on a virtual table.
constexpr const char* k015VideoEmbeddings = R"sql(
CREATE VIRTUAL TABLE video_embeddings USING vec0(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER REFERENCES videos(id),
  vector float[1152] distance_metric=l2
);
)sql";

constexpr const char* k016VideoIndex = "CREATE INDEX video_folder_idx ON videos(folder_id);";

constexpr const char* k017VideosCount = "ALTER TABLE folders ADD COLUMN videos_count INTEGER NOT NULL DEFAULT 0;";

// Unlike collection_images, this link has no added_manually or is_removed column, so a query
// cannot treat the two tables alike.
constexpr const char* k018CollectionVideos = R"sql(
CREATE TABLE collection_videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id INTEGER REFERENCES collections(id),
  video_id INTEGER REFERENCES videos(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k019FavoriteVideos = R"sql(
CREATE TABLE favorite_videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER REFERENCES videos(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// SQLite refuses ADD COLUMN with a non-constant default (CURRENT_TIMESTAMP) on a table that has
// rows, which would stop every library that already held videos at this step. The column is
// therefore added without a default, existing rows get their creation time, and the declared
// default is then written into the stored table definition (a change of default does not touch
// the stored rows, so the schema text may be edited in place). The result is the same table a
// new library gets.
constexpr const char* k020VideosUpdatedAt = R"sql(
ALTER TABLE videos ADD COLUMN updated_at TIMESTAMP;
UPDATE videos SET updated_at = COALESCE(created_at, CURRENT_TIMESTAMP);
PRAGMA writable_schema = ON;
UPDATE sqlite_schema
   SET sql = substr(sql, 1, length(sql) - 1) || ' DEFAULT CURRENT_TIMESTAMP)'
 WHERE type = 'table' AND name = 'videos' AND sql LIKE '%, updated_at TIMESTAMP)';
PRAGMA writable_schema = OFF;
)sql";

// The unit is seconds, as backfill_stable_identities multiplies by 1000 to get milliseconds.
// INTEGER is only an affinity in SQLite: 12.0 is stored as 12, but 12.5 stays a REAL, which that
// function rejects.
constexpr const char* k021VideosDuration = "ALTER TABLE videos ADD COLUMN duration INTEGER NOT NULL DEFAULT 0;";

constexpr const char* k022FolderDetectFaces = "ALTER TABLE folders ADD COLUMN detect_faces BOOLEAN NOT NULL DEFAULT 0;";

constexpr const char* k023Faces = R"sql(
CREATE TABLE faces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// One row holds one box and its vector, so an image with three faces has three rows with the same
// image_id. face_id is a plain integer and may be NULL.
constexpr const char* k024FaceImageEmbeddings = R"sql(
CREATE VIRTUAL TABLE face_image_embeddings USING vec0(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  x_start FLOAT,
  y_start FLOAT,
  x_end FLOAT,
  y_end FLOAT,
  face_id INTEGER,
  image_id INTEGER REFERENCES images(id),
  vector float[1152] distance_metric=l2
);
)sql";

// Images that are already in the library get 0 here, the same value as newly inserted ones.
constexpr const char* k025ImageFaceProcessed = "ALTER TABLE images ADD COLUMN face_processed BOOLEAN NOT NULL DEFAULT 0;";

constexpr const char* k026VideoFaceProcessed = "ALTER TABLE videos ADD COLUMN face_processed BOOLEAN NOT NULL DEFAULT 0;";

// The same layout as for images plus frame_idx, since a box in a video has a place only together
// with its frame.
constexpr const char* k027FaceVideoEmbeddings = R"sql(
CREATE VIRTUAL TABLE face_video_embeddings USING vec0(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  frame_idx INTEGER,
  x_start FLOAT,
  y_start FLOAT,
  x_end FLOAT,
  y_end FLOAT,
  face_id INTEGER,
  video_id INTEGER REFERENCES videos(id),
  vector float[1152] distance_metric=l2
);
)sql";

// embedding_id carries no REFERENCES clause, so SQLite never checks that the embedding exists.
// Code that deletes embeddings has to look after these rows itself.
constexpr const char* k028FaceImages = R"sql(
CREATE TABLE face_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  face_id INTEGER REFERENCES faces(id),
  embedding_id INTEGER,
  image_id INTEGER REFERENCES images(id),
  added_manually BOOLEAN NOT NULL DEFAULT 0,
  is_removed BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Serves lookups by image; a search by face_id alone gets no help from it.
constexpr const char* k029FaceImagesIndex = "CREATE INDEX face_images_idx ON face_images(image_id);";

constexpr const char* k030FaceVideos = R"sql(
CREATE TABLE face_videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  face_id INTEGER REFERENCES faces(id),
  embedding_id INTEGER,
  video_id INTEGER REFERENCES videos(id),
  added_manually BOOLEAN NOT NULL DEFAULT 0,
  is_removed BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr const char* k031FaceVideosIndex = "CREATE INDEX face_videos_idx ON face_videos(video_id);";

// Without NOT NULL, existing folders read 0, but an explicit NULL may still be stored, so readers
// have to handle both.
constexpr const char* k032FolderNonRepeatingGroups = "ALTER TABLE folders ADD COLUMN non_repeating_groups INTEGER DEFAULT 0;";

// Entry 035 drops this column again. Both must stay: without this one, the DROP would fail on a
// new library.
constexpr const char* k033FolderUseLocalEmbeddings = "ALTER TABLE folders ADD COLUMN use_local_embeddings INTEGER DEFAULT 0;";

// The primary key on `key` is what lets the upsert of local_device_id name ON CONFLICT(key).
constexpr const char* k034AppSettings = R"sql(
CREATE TABLE app_settings (
  key VARCHAR PRIMARY KEY,
  value VARCHAR NOT NULL
);
)sql";

// A library that has recorded 033 but not this entry still has the column and loses it here, with
// its values. In a new library the two entries cancel out.
constexpr const char* k035FolderUseLocalEmbeddings = "ALTER TABLE folders DROP COLUMN use_local_embeddings;";

// The vector is an ordinary BLOB, not a vec0 column, so SQLite checks neither its length nor its
// element type.
constexpr const char* k036GroupKeywords = R"sql(
CREATE TABLE group_keywords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER REFERENCES groups(id),
  keyword VARCHAR NOT NULL,
  vector BLOB NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// No default is given, so groups that already exist hold NULL in both timestamp columns until
// something fills them.
constexpr const char* k037GroupTimestamps = "ALTER TABLE groups ADD COLUMN start_timestamp INTEGER;";

constexpr const char* k038GroupTimestampsEnd = "ALTER TABLE groups ADD COLUMN end_timestamp INTEGER;";

// The text and image columns are all nullable, because one table holds both sorts of watermark. No
// CHECK ties them to watermark_type or limits the percentages, so the writing code must keep them
// consistent.
constexpr const char* k039Watermarks = R"sql(
CREATE TABLE watermarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  watermark_type VARCHAR NOT NULL,
  text_content VARCHAR,
  text_color VARCHAR DEFAULT '#FFFFFF',
  image_data BLOB,
  image_format VARCHAR,
  mode VARCHAR NOT NULL DEFAULT 'position',
  position VARCHAR DEFAULT 'bottom_right',
  tile_spacing_x REAL DEFAULT 25.0,
  tile_spacing_y REAL DEFAULT 25.0,
  size_percent REAL NOT NULL DEFAULT 10.0,
  opacity REAL NOT NULL DEFAULT 80.0,
  rotation REAL NOT NULL DEFAULT 0.0,
  margin_percent REAL NOT NULL DEFAULT 5.0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// @@MIGRATIONS_040_PLUS@@

std::string ascii_upper(std::string_view text) {
  // Changes only a to z and keeps the length, so a position found in the result is valid in the
  // original text. install_cloud_replica_fence relies on this to search without regard to case yet
  // cut the unchanged SQL.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string new_uuid_v4() {
  // sodium_init may be called repeatedly and returns 1 when it has already run, so only a negative
  // result is a failure.
  if (sodium_init() < 0) throw Error("failed to initialise the random generator");
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // These two lines set the version and the variant. A random byte 6 of 0xa7 becomes 0x47, so the
  // third group starts with 4; a byte 8 of 0xff becomes 0xbf, so the fourth starts with b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12: 32 digits and 4 hyphens, the
    // 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The last component of a path, when there is one; the whole text otherwise.
std::string last_component_or_whole(const std::string& path) {
  // "/photos/trip" gives "trip". "/photos/trip/" has an empty last component and is returned
  // whole, so a non-empty path never gives an empty name.
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

// The names are the record of what has been applied, so renaming an entry would make it run again.
// The number is part of the name, which keeps 033 and 035 apart although the rest is equal. The
// list is built on first use and lives until the process ends.
const std::vector<Migration>& migration_list() {
  static const std::vector<Migration> list = {
      {"001_folders", k001Folders},
      {"002_images", k002Images},
      {"003_image_embeddings", k003ImageEmbeddings},
      {"004_folder_index", k004FolderIndex},
      {"005_duplicate_items", k005DuplicateItems},
      {"006_duplicate_items_index", k006DuplicateItemsIndex},
      {"007_groups", k007Groups},
      {"008_group_images", k008GroupImages},
      {"009_favorite_images", k009FavoriteImages},
      {"010_collections", k010Collections},
      {"011_collection_images", k011CollectionImages},
      {"012_images_count", k012ImagesCount},
      {"013_reimagines", k013Reimagines},
      {"014_videos", k014Videos},
      {"015_video_embeddings", k015VideoEmbeddings},
      {"016_video_index", k016VideoIndex},
      {"017_videos_count", k017VideosCount},
      {"018_collection_videos", k018CollectionVideos},
      {"019_favorite_videos", k019FavoriteVideos},
      {"020_videos_updated_at", k020VideosUpdatedAt},
      {"021_videos_duration", k021VideosDuration},
      {"022_folder_detect_faces", k022FolderDetectFaces},
      {"023_faces", k023Faces},
      {"024_face_image_embeddings", k024FaceImageEmbeddings},
      {"025_image_face_processed", k025ImageFaceProcessed},
      {"026_video_face_processed", k026VideoFaceProcessed},
      {"027_face_video_embeddings", k027FaceVideoEmbeddings},
      {"028_face_images", k028FaceImages},
      {"029_face_images_index", k029FaceImagesIndex},
      {"030_face_videos", k030FaceVideos},
      {"031_face_videos_index", k031FaceVideosIndex},
      {"032_folder_non_repeating_groups", k032FolderNonRepeatingGroups},
      {"033_folder_use_local_embeddings", k033FolderUseLocalEmbeddings},
      {"034_app_settings", k034AppSettings},
      {"035_folder_use_local_embeddings", k035FolderUseLocalEmbeddings},
      {"036_group_keywords", k036GroupKeywords},
      {"037_group_timestamps", k037GroupTimestamps},
      {"038_group_timestamps_end", k038GroupTimestampsEnd},
      {"039_watermarks", k039Watermarks},
      // @@LIST_040_PLUS@@
  };
  return list;
}

// Rewrites stored triggers so that they fire only while `applying` is 0. The control table must
// exist with a row of id 1: without the row the subquery is NULL, the condition is not true, and
// the fenced triggers stay silent.
void install_cloud_replica_fence(Db& db) {
  // The trailing space separates the condition from BEGIN, which follows directly when the parts
  // are joined.
  static constexpr std::string_view kGuard = "(SELECT applying FROM cloud_replica_control WHERE id=1)=0 ";
  // The definitions are collected first and the query ends with its scope, so no statement is
  // still reading the schema table while triggers are dropped and created.
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    auto query = db.prepare("SELECT name,sql FROM sqlite_master WHERE type='trigger' AND sql IS NOT NULL");
    while (query.step()) triggers.emplace_back(query.column_text(0), query.column_text(1));
  }
  for (const auto& [name, text] : triggers) {
    // A trigger that already mentions the control table is left as it is. This makes a second call
    // harmless, as no condition is added twice.
    if (text.find("cloud_replica_control") != std::string::npos) continue;
    const std::string upper = ascii_upper(text);
    const std::size_t begin = upper.find("BEGIN");
    if (begin == std::string::npos) throw Error("Invalid database trigger");
    std::string head = text.substr(0, begin);
    // The head may end in a line break or spaces before BEGIN. Trimming them keeps that white
    // space out of the parentheses built below.
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\n' || head.back() == '\r')) {
      head.pop_back();
    }
    const std::string body = text.substr(begin);
    // Only the head is searched, because a CASE WHEN inside the body must not be taken for the
    // trigger's own condition.
    const std::size_t when = ascii_upper(head).find("WHEN ");
    std::string new_head;
    if (when != std::string::npos) {
      // The old condition needs its parentheses: in `a OR b AND guard` the AND binds tighter, so
      // the trigger would still fire on `a` alone. With them, `WHEN NEW.x=1` becomes `WHEN
      // (NEW.x=1) AND` the guard. The 5 skips "WHEN " itself.
      new_head = head.substr(0, when) + " WHEN (" + head.substr(when + 5) + ") AND ";
    } else {
      new_head = head + " WHEN ";
    }
    // The drop comes first because the new trigger takes the same name. Only the name in DROP is
    // quoted here; the CREATE text keeps its original spelling.
    db.execute_batch("DROP TRIGGER " + quote_identifier(name) + "; " + new_head + std::string(kGuard) + body);
  }
}

// A legacy library may hold two rows with one path in one folder; the second gets no asset
// (as the insert triggers do) instead of failing the whole upgrade on the live-locator index.
#define kSkipLiveLocatorConflict "ON CONFLICT DO NOTHING"

// Gives old rows their lasting ids in three steps: this device, then the folders as media_sources,
// then images and videos as media_assets. The order matters, since an asset needs its folder's
// source_uuid and the device id. Rows whose counterpart already exists are not selected, so the
// function can run again.
void backfill_stable_identities(Db& db) {
  // Read once, so the rows written in one run share the same time.
  const std::int64_t now = now_ms();

  std::string device_id;
  // A stored id is reused, because the sources and assets refer to it; a new one on each run would
  // make this machine look like another device.
  if (auto stored = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'")) {
    device_id = *stored;
  } else {
    device_id = new_uuid_v4();
  }
  db.execute("INSERT INTO app_settings (key, value) VALUES ('local_device_id', ?1) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             device_id);
  // This build runs on Linux; the name follows the platform it reports.
  db.execute("INSERT INTO devices (id, name, platform, last_seen_at, created_at, updated_at) "
             "VALUES (?1, 'This linux device', 'linux', ?2, ?2, ?2) "
             "ON CONFLICT(id) DO UPDATE SET last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at",
             device_id, now);

  struct FolderRow {
    std::int64_t id;
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> source_uuid;
  };
  std::vector<FolderRow> folders;
  {
    // Picks folders without a uuid and also those whose uuid has no media_sources row, so a lost
    // row is made again. The result is copied out before the loop updates the same table.
    auto query = db.prepare(
        "SELECT id, path, name, source_uuid FROM folders "
        "WHERE source_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_sources WHERE media_sources.id = folders.source_uuid)");
    while (query.step()) {
      folders.push_back({query.column_int64(0), query.column_text(1), query.column_optional_text(2),
                         query.column_optional_text(3)});
    }
  }
  for (const auto& folder : folders) {
    // An existing uuid is kept, so a source that is made again gets its old id and references to
    // it still hold.
    const std::string source_id = folder.source_uuid.value_or(new_uuid_v4());
    db.execute("UPDATE folders SET source_uuid = ?1 WHERE id = ?2", source_id, folder.id);
    // Only a NULL name falls back to the path, where "/photos/trip" gives "trip"; an empty name is
    // kept as it is.
    const std::string display_name = folder.name ? *folder.name : last_component_or_whole(folder.path);
    db.execute(
        "INSERT INTO media_sources (id, device_id, legacy_folder_id, kind, display_name, locator, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'filesystem', ?4, ?5, ?6, ?6) "
        "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, legacy_folder_id = excluded.legacy_folder_id, "
        "display_name = excluded.display_name, locator = excluded.locator, updated_at = excluded.updated_at, "
        "deleted_at = NULL",
        source_id, device_id, folder.id, display_name, folder.path, now);
  }

  struct MediaRow {
    std::int64_t id;
    std::string path;
    std::optional<std::int64_t> folder_id;
    std::string hash;
    std::optional<std::string> asset_uuid;
    std::optional<std::string> created;
    std::optional<std::string> modified;
    std::int64_t duration = 0;
  };
  // One routine serves both tables because the two queries return the same eight columns in the
  // same order. Images select a literal 0 in place of a duration.
  auto fill_assets = [&](bool video) {
    std::vector<MediaRow> rows;
    {
      auto query = db.prepare(
          video ? "SELECT id, path, folder_id, hash, asset_uuid, CAST(video_created_at AS TEXT), "
                  "CAST(video_modified_at AS TEXT), duration FROM videos "
                  "WHERE asset_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_assets WHERE media_assets.id = videos.asset_uuid)"
                : "SELECT id, path, folder_id, hash, asset_uuid, CAST(image_created_at AS TEXT), "
                  "CAST(image_modified_at AS TEXT), 0 FROM images "
                  "WHERE asset_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_assets WHERE media_assets.id = images.asset_uuid)");
      while (query.step()) {
        // The type must be asked before the value is read, since SQLite leaves it undefined after
        // a conversion. Text, REAL or NULL stops the backfill with the video's id in the message
        // instead of being turned into a number.
        if (video && sqlite3_column_type(query.raw(), 7) != SQLITE_INTEGER) {
          throw Error(std::string("invalid video duration for video ") + std::to_string(query.column_int64(0)));
        }
        rows.push_back({query.column_int64(0), query.column_text(1), query.column_optional_int64(2),
                        query.column_text(3), query.column_optional_text(4), query.column_optional_text(5),
                        query.column_optional_text(6), query.column_int64(7)});
      }
    }
    for (const auto& row : rows) {
      // An asset needs a source, so a row with no folder, or with a folder that no longer exists,
      // is passed over. Its asset_uuid is not touched, and a later run looks at it again.
      if (!row.folder_id) continue;
      auto folder = db.prepare("SELECT source_uuid FROM folders WHERE id = ?1");
      folder.bind(1, *row.folder_id);
      if (!folder.step()) continue;
      const std::optional<std::string> source_id = folder.column_optional_text(0);
      // The folder loop above has given each folder a uuid, so a NULL here means that this rule is
      // broken, and the run stops.
      if (!source_id) throw Error("invalid column type Null for the folder's source_uuid");
      const std::string asset_id = row.asset_uuid.value_or(new_uuid_v4());
      // The uuid is stored before the asset is inserted. If the insert is then skipped as a
      // conflict, the row keeps a uuid without an asset, and the next run selects it again with
      // the same uuid.
      db.execute(video ? "UPDATE videos SET asset_uuid = ?1 WHERE id = ?2" : "UPDATE images SET asset_uuid = ?1 WHERE id = ?2",
                 asset_id, row.id);
      const std::string filename = last_component_or_whole(row.path);
      if (video) {
        std::int64_t duration_ms = 0;
        // Normally 90 seconds become 90000. On overflow the builtin returns true and leaves a
        // wrapped value, so the result is set to the nearest limit: 9223372036854776 seconds give
        // the largest 64-bit number.
        if (__builtin_mul_overflow(row.duration, std::int64_t{1000}, &duration_ms)) {
          duration_ms = row.duration < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        // The clause for `id` updates an asset that has this uuid and clears its deletion mark.
        // The one without a target catches the remaining uniqueness conflicts and must stand last,
        // as SQLite allows only the final clause to omit its target.
        db.execute(
            "INSERT INTO media_assets (id, device_id, source_id, legacy_video_id, media_type, locator, filename, duration_ms, "
            "captured_at, modified_at, fingerprint, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'video', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
            "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, source_id = excluded.source_id, "
            "legacy_video_id = excluded.legacy_video_id, locator = excluded.locator, filename = excluded.filename, "
            "duration_ms = excluded.duration_ms, captured_at = excluded.captured_at, modified_at = excluded.modified_at, "
            "fingerprint = excluded.fingerprint, updated_at = excluded.updated_at, deleted_at = NULL " kSkipLiveLocatorConflict,
            asset_id, device_id, *source_id, row.id, row.path, filename, duration_ms, row.created, row.modified, row.hash, now);
      } else {
        // duration_ms is left out for images, so the parameters number one fewer than for videos
        // and ?10 supplies both times.
        db.execute(
            "INSERT INTO media_assets (id, device_id, source_id, legacy_image_id, media_type, locator, filename, "
            "captured_at, modified_at, fingerprint, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'image', ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
            "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, source_id = excluded.source_id, "
            "legacy_image_id = excluded.legacy_image_id, locator = excluded.locator, filename = excluded.filename, "
            "captured_at = excluded.captured_at, modified_at = excluded.modified_at, "
            "fingerprint = excluded.fingerprint, updated_at = excluded.updated_at, deleted_at = NULL " kSkipLiveLocatorConflict,
            asset_id, device_id, *source_id, row.id, row.path, filename, row.created, row.modified, row.hash, now);
      }
    }
  };
  // Both calls must follow the folder loop, which fills the source_uuid they read.
  fill_assets(false);
  fill_assets(true);
}

}  // namespace kestrova::db
