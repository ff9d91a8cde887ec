// The schema of data.db, migration by migration. Each entry is applied once, in this order, in
// one transaction with the others that are missing; its name is recorded in `migrations`. A
// new schema change is always a new entry at the end: entries already shipped never change.
//
// Conventions the SQL below keeps:
//   - identity and sync times are Unix milliseconds: CAST(unixepoch('subsec') * 1000 AS INTEGER);
//   - a version-4 UUID built in SQL is the expression of KESTROVA_SQL_UUID;
//   - collection, group and person ids are 32 lower-case hex digits: lower(hex(randomblob(16))).
#include "library/db_migrations.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <sodium.h>
#include <sqlite3.h>

#include "library/db.h"

namespace kestrova::db {
namespace {

// unixepoch('subsec') gives seconds with a fraction, so multiplying by 1000 before the cast keeps
// the milliseconds: 1700000000.25 becomes 1700000000250. An SQLite build that does not know the
// 'subsec' modifier returns NULL, and the NOT NULL time columns then refuse the row. SQLite holds
// the current time still within one step of a statement, so two uses in the same INSERT, such as
// created_at and updated_at, store the same number.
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

// folder_id may be NULL, and path carries no unique key, so the table accepts an image without a
// folder and two rows with one path. backfill_stable_identities has to allow for both. TIMESTAMP
// gives the columns numeric affinity: the media times are compared as numbers in 060 and cast to
// text before they reach media_assets, while the CURRENT_TIMESTAMP defaults store date text.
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

// vec0 is the virtual table module of the sqlite-vec extension, so the extension must be loaded on
// the connection before this entry runs, or SQLite stops with an unknown module. The length is
// part of the declaration: a vector is 1152 floats, which is 4608 bytes, and one of another length
// is refused. SQLite allows no triggers on a virtual table, so no trigger in this list can follow
// writes to the vectors.
constexpr const char* k003ImageEmbeddings = R"sql(
CREATE VIRTUAL TABLE image_embeddings USING vec0(
  id INTEGER PRIMARY KEY,
  vector float[1152] distance_metric=l2
);
)sql";

// SQLite does not index the child side of a foreign key by itself. Without this index, listing a
// folder's images, and the reference check when a folder row is deleted, would read the whole
// images table.
constexpr const char* k004FolderIndex = "CREATE INDEX folder_idx ON images(folder_id);";

// cluster_id is a plain number with no table behind it; the members of one duplicate set are the
// rows that share folder_id and cluster_id, which is the pair 087 indexes later. Nothing in the
// table stops an image from appearing in more than one set.
constexpr const char* k005DuplicateItems = R"sql(
CREATE TABLE duplicate_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER REFERENCES folders(id),
  cluster_id INTEGER,
  image_id INTEGER REFERENCES images(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Serves lookups of all duplicate rows of one folder. Finding the members of a single set needs
// the wider key of 087, and finding the sets of one image needs the index on image_id from 073.
constexpr const char* k006DuplicateItemsIndex = "CREATE INDEX duplicate_items_idx ON duplicate_items(folder_id);";

// Later entries widen this table: 037 and 038 add the time range, 046 adds group_uuid. Triggers of
// 058 and 071 read folder_id, so a group with a NULL folder_id marks no source and queues no
// Photos job.
constexpr const char* k007Groups = R"sql(
CREATE TABLE groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// A membership can be switched off through is_removed while its row stays. The marker helpers
// below do not look at either flag: a member row counts for them whatever the flags say, so an
// image whose membership was switched off is still marked when the group changes. There is no
// unique key on (group_id, image_id), so code that adds members must itself keep a pair from being
// stored twice.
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

// The mark is the presence of a row, not a value in it. That is why the Photos triggers of 071
// translate an INSERT here into a desired favourite of 1 and a DELETE into 0. image_id has no
// unique key, so the table itself would accept a second row for the same image.
constexpr const char* k009FavoriteImages = R"sql(
CREATE TABLE favorite_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER REFERENCES images(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Has the same shape as groups, and the two are handled side by side from here on: both gain a
// random id in 046, domain markers in 058 and Photos jobs in 071. A change to how one of them is
// tracked usually needs the matching change for the other.
constexpr const char* k010Collections = R"sql(
CREATE TABLE collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Image members carry the added_manually and is_removed flags, while the video members of 018 have
// neither column. SQL written for both membership tables can therefore not use the flags without a
// separate case for videos.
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

// ADD COLUMN with NOT NULL needs a constant default, since rows already stored take their value
// from it. Folders that exist at this point read 0 until their count is written; no trigger in
// this list keeps the number up to date, so the code that adds or removes images has to.
constexpr const char* k012ImagesCount = "ALTER TABLE folders ADD COLUMN images_count INTEGER NOT NULL DEFAULT 0;";

// prompt and generated_image_path may both be NULL, so a row can exist before there is a result to
// point at. image_id names the source image, and it is the column through which 056 and 057 mark
// that image's asset when a row is added, changed or removed.
constexpr const char* k013Reimagines = R"sql(
CREATE TABLE reimagines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER REFERENCES images(id),
  prompt TEXT,
  generated_image_path TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Mirrors images with its own time columns and is_indexed in place of is_optimized. updated_at is
// absent here and arrives in 020, which edits the stored text of this definition; a new library
// passes through the same two steps as an old one and ends with the same table.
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

// A video owns many vectors, one row each, and the ascending id is the one trace of frame order:
// 045 derives frame times from it. SQLite checks no foreign key on a virtual table, so the
// REFERENCES text neither blocks the removal of a video nor takes its vectors away with it.
constexpr const char* k015VideoEmbeddings = R"sql(
CREATE VIRTUAL TABLE video_embeddings USING vec0(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id INTEGER REFERENCES videos(id),
  vector float[1152] distance_metric=l2
);
)sql";

// The counterpart of folder_idx for videos: it keeps per-folder listings and the reference check
// on a deleted folder from reading the whole table.
constexpr const char* k016VideoIndex = "CREATE INDEX video_folder_idx ON videos(folder_id);";

// Works like images_count: rows already stored start at 0, and no trigger here maintains the
// value.
constexpr const char* k017VideosCount = "ALTER TABLE folders ADD COLUMN videos_count INTEGER NOT NULL DEFAULT 0;";

// No flags and no unique key on the pair, unlike collection_images, which at least records how a
// member came in. A video leaves a collection when its row is deleted, so the delete triggers of
// 056 and 071 are what report the removal.
constexpr const char* k018CollectionVideos = R"sql(
CREATE TABLE collection_videos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id INTEGER REFERENCES collections(id),
  video_id INTEGER REFERENCES videos(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Again the row itself is the mark. 071 watches inserts and deletes here separately from
// favorite_images, because it looks the media row up in videos instead of images.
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
PRAGMA writable_schema = RESET;
)sql";

// Holds whole seconds: the asset triggers multiply it by 1000 to fill duration_ms, so 90 becomes
// 90000. INTEGER is an affinity in SQLite and not a strict type, so text or a fraction can still
// end up stored; backfill_stable_identities checks the storage type for that reason and stops on
// anything but an integer.
constexpr const char* k021VideosDuration = "ALTER TABLE videos ADD COLUMN duration INTEGER NOT NULL DEFAULT 0;";

// Off by default, so folders that already exist do not start face detection merely because the
// library was upgraded.
constexpr const char* k022FolderDetectFaces = "ALTER TABLE folders ADD COLUMN detect_faces BOOLEAN NOT NULL DEFAULT 0;";

// A row is a named person within one folder; the detections that belong to it hang off face_images
// and face_videos through face_id. The name is what other devices see, so 056 marks the assets
// behind all those rows when it changes, using person_assets.
constexpr const char* k023Faces = R"sql(
CREATE TABLE faces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR NOT NULL,
  folder_id INTEGER REFERENCES folders(id),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// One row per detected face, with the corners of its box beside the vector, so an image with three
// faces has three rows here. face_images.embedding_id carries no REFERENCES clause, and a virtual
// table takes part in no foreign key check, so the schema does not keep the two in step when a
// detection is deleted.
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

// Zero for the images already stored, which leaves them looking unprocessed, so a library from
// before face detection needs no separate backfill of this column.
constexpr const char* k025ImageFaceProcessed = "ALTER TABLE images ADD COLUMN face_processed BOOLEAN NOT NULL DEFAULT 0;";

// Same rule as 025: videos already in the library start out as not processed.
constexpr const char* k026VideoFaceProcessed = "ALTER TABLE videos ADD COLUMN face_processed BOOLEAN NOT NULL DEFAULT 0;";

// Adds frame_idx to the columns of the image version, because a video face is placed by its frame
// as well as by its box.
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

// Ties a person to one detection (embedding_id) in one image. The same image may appear several
// times for a person, since there is no unique key, and person_assets tolerates that because it
// uses the rows inside an IN list, where repeats change nothing.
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

// Finds the people of an image. The opposite direction, the images of a person, and the lookup by
// detection get their own indexes in 077.
constexpr const char* k029FaceImagesIndex = "CREATE INDEX face_images_idx ON face_images(image_id);";

// Same columns as face_images with a video in place of the image, which lets the marker helpers
// treat both tables alike and pass just the table and column names.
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

// Finds the people of a video, as 029 does for an image; 077 covers the lookups by person and by
// detection.
constexpr const char* k031FaceVideosIndex = "CREATE INDEX face_videos_idx ON face_videos(video_id);";

// Unlike the neighbouring columns it lacks NOT NULL, so a reader has to be ready for NULL as well
// as 0.
constexpr const char* k032FolderNonRepeatingGroups = "ALTER TABLE folders ADD COLUMN non_repeating_groups INTEGER DEFAULT 0;";

// Removed again by 035. The entry has to stay even so: a library that recorded it has the column,
// and a new library must go through both steps for the DROP COLUMN of 035 to find something to
// drop.
constexpr const char* k033FolderUseLocalEmbeddings = "ALTER TABLE folders ADD COLUMN use_local_embeddings INTEGER DEFAULT 0;";

// Everything is stored as text, so a switch is the word 'true' or 'false' and SQL must compare it
// with those words. A missing key makes a subquery return NULL; in a trigger's WHEN clause a
// comparison with NULL counts as not met, so capture stays off until operating_mode is there.
// Because key is the primary key, the INSERT OR IGNORE seeds further down never overwrite a value
// that is already set.
constexpr const char* k034AppSettings = R"sql(
CREATE TABLE app_settings (
  key VARCHAR PRIMARY KEY,
  value VARCHAR NOT NULL
);
)sql";

// Undoes 033. SQLite refuses to drop a column that an index, trigger or view still uses; no SQL
// before this entry refers to use_local_embeddings, so the drop goes through.
constexpr const char* k035FolderUseLocalEmbeddings = "ALTER TABLE folders DROP COLUMN use_local_embeddings;";

// The keyword's vector is an ordinary BLOB here and not a vec0 column, so SQLite checks neither
// its length nor its element type; the writer and the reader must agree on both.
constexpr const char* k036GroupKeywords = R"sql(
CREATE TABLE group_keywords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER REFERENCES groups(id),
  keyword VARCHAR NOT NULL,
  vector BLOB NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Unix seconds, not the milliseconds of the sync tables, and NULL for the groups that already
// exist. Mixing the units would move a boundary by a factor of 1000.
constexpr const char* k037GroupTimestamps = "ALTER TABLE groups ADD COLUMN start_timestamp INTEGER;";

// Also Unix seconds, and NULL allowed. The meaning of a stored value is settled in 082, which
// moves ends lying exactly on a UTC midnight to the last second of that day.
constexpr const char* k038GroupTimestampsEnd = "ALTER TABLE groups ADD COLUMN end_timestamp INTEGER;";

// Text and image watermarks share one table: the text columns and the image columns are all
// nullable, and no CHECK ties them to watermark_type, so a row missing the content its type needs
// is accepted here. The columns declared NOT NULL have a default except name and watermark_type,
// so those two are the ones an insert must supply.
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

// --- 040–050: device and media identity, the job store, the sync outbox ---------------------------

constexpr const char* k040CrossDeviceIndex = R"sql(
ALTER TABLE folders ADD COLUMN source_uuid TEXT;
ALTER TABLE images ADD COLUMN asset_uuid TEXT;
ALTER TABLE videos ADD COLUMN asset_uuid TEXT;
CREATE UNIQUE INDEX folders_source_uuid_idx ON folders(source_uuid) WHERE source_uuid IS NOT NULL;
CREATE UNIQUE INDEX images_asset_uuid_idx ON images(asset_uuid) WHERE asset_uuid IS NOT NULL;
CREATE UNIQUE INDEX videos_asset_uuid_idx ON videos(asset_uuid) WHERE asset_uuid IS NOT NULL;

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  last_seen_at INTEGER,
  last_indexed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE media_sources (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  legacy_folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  kind TEXT NOT NULL CHECK (kind IN ('filesystem', 'photo_library', 'media_store')),
  display_name TEXT NOT NULL,
  locator TEXT NOT NULL,
  change_cursor TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE UNIQUE INDEX media_sources_legacy_folder_idx ON media_sources(legacy_folder_id) WHERE legacy_folder_id IS NOT NULL;
CREATE INDEX media_sources_device_idx ON media_sources(device_id, deleted_at);

CREATE TABLE embedding_models (
  id TEXT PRIMARY KEY,
  dimensions INTEGER NOT NULL CHECK (dimensions > 0),
  distance_metric TEXT NOT NULL,
  normalization TEXT NOT NULL,
  preprocessing_version TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE media_assets (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES media_sources(id),
  legacy_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,
  legacy_video_id INTEGER REFERENCES videos(id) ON DELETE SET NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('image', 'video')),
  locator TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  captured_at TEXT,
  modified_at TEXT,
  fingerprint TEXT,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  CHECK ((media_type = 'image' AND legacy_video_id IS NULL) OR (media_type = 'video' AND legacy_image_id IS NULL))
);
CREATE UNIQUE INDEX media_assets_legacy_image_idx ON media_assets(legacy_image_id) WHERE legacy_image_id IS NOT NULL;
CREATE UNIQUE INDEX media_assets_legacy_video_idx ON media_assets(legacy_video_id) WHERE legacy_video_id IS NOT NULL;
CREATE UNIQUE INDEX media_assets_source_locator_idx ON media_assets(source_id, locator) WHERE deleted_at IS NULL;
CREATE INDEX media_assets_device_type_idx ON media_assets(device_id, media_type, deleted_at);

CREATE TABLE media_segments (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE CASCADE,
  segment_type TEXT NOT NULL CHECK (segment_type IN ('global', 'keyframe', 'face')),
  start_ms INTEGER NOT NULL DEFAULT 0,
  end_ms INTEGER NOT NULL DEFAULT 0,
  model_id TEXT NOT NULL REFERENCES embedding_models(id),
  embedding BLOB,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'ready', 'failed')),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (asset_id, segment_type, start_ms, model_id)
);
CREATE INDEX media_segments_asset_idx ON media_segments(asset_id, status);

CREATE TABLE persistent_jobs (
  id TEXT PRIMARY KEY,
  dedup_key TEXT,
  kind TEXT NOT NULL,
  entity_id TEXT,
  payload_json TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'running', 'retry', 'completed', 'failed', 'cancelled')),
  priority INTEGER NOT NULL DEFAULT 1,
  attempt INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
  max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts > 0),
  lease_owner TEXT,
  lease_expires_at INTEGER,
  next_attempt_at INTEGER NOT NULL,
  progress REAL NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 1),
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE UNIQUE INDEX persistent_jobs_active_dedup_idx ON persistent_jobs(dedup_key)
  WHERE dedup_key IS NOT NULL AND state IN ('queued', 'running', 'retry');
CREATE INDEX persistent_jobs_claim_idx ON persistent_jobs(state, next_attempt_at, priority, created_at);

CREATE TABLE sync_outbox (
  id TEXT PRIMARY KEY,
  entity_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  payload_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'acknowledged', 'failed')),
  attempt INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  acknowledged_at INTEGER,
  UNIQUE (entity_kind, entity_id, revision, operation)
);
CREATE INDEX sync_outbox_pending_idx ON sync_outbox(state, next_attempt_at, created_at);

CREATE TABLE sync_checkpoints (
  device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  remote_sequence INTEGER NOT NULL DEFAULT 0,
  last_pulled_at INTEGER,
  last_pushed_at INTEGER,
  updated_at INTEGER NOT NULL
);

INSERT OR IGNORE INTO app_settings (key, value) VALUES ('operating_mode', 'local_only');
)sql";

// The first form of the folder triggers: the source is named after the path (051 replaces it).
constexpr const char* k041CrossDeviceTriggers = R"sql(
CREATE TRIGGER folders_create_media_source AFTER INSERT ON folders
BEGIN
  UPDATE folders SET source_uuid = COALESCE(NEW.source_uuid, )sql" KESTROVA_SQL_UUID R"sql() WHERE id = NEW.id;
  INSERT OR IGNORE INTO media_sources (id, device_id, legacy_folder_id, kind, display_name, locator, created_at, updated_at)
  SELECT f.source_uuid, s.value, f.id, 'filesystem', f.path, f.path, )sql" KESTROVA_SQL_NOW_MS R"sql(, )sql" KESTROVA_SQL_NOW_MS R"sql(
    FROM folders f JOIN app_settings s ON s.key = 'local_device_id'
   WHERE f.id = NEW.id;
END;

CREATE TRIGGER folders_tombstone_media_source BEFORE DELETE ON folders WHEN OLD.source_uuid IS NOT NULL
BEGIN
  UPDATE media_sources SET legacy_folder_id = NULL, deleted_at = )sql" KESTROVA_SQL_NOW_MS R"sql(,
         updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
   WHERE id = OLD.source_uuid;
END;

CREATE TRIGGER images_create_media_asset AFTER INSERT ON images
BEGIN
  UPDATE images SET asset_uuid = COALESCE(NEW.asset_uuid, )sql" KESTROVA_SQL_UUID R"sql() WHERE id = NEW.id;
  INSERT OR IGNORE INTO media_assets (id, device_id, source_id, legacy_image_id, media_type, locator, filename,
                                      captured_at, modified_at, fingerprint, created_at, updated_at)
  SELECT i.asset_uuid, s.device_id, s.id, i.id, 'image', i.path, i.path,
         CAST(i.image_created_at AS TEXT), CAST(i.image_modified_at AS TEXT), i.hash,
         )sql" KESTROVA_SQL_NOW_MS R"sql(, )sql" KESTROVA_SQL_NOW_MS R"sql(
    FROM images i
    JOIN folders f ON f.id = i.folder_id
    JOIN media_sources s ON s.id = f.source_uuid
   WHERE i.id = NEW.id;
END;

CREATE TRIGGER videos_create_media_asset AFTER INSERT ON videos
BEGIN
  UPDATE videos SET asset_uuid = COALESCE(NEW.asset_uuid, )sql" KESTROVA_SQL_UUID R"sql() WHERE id = NEW.id;
  INSERT OR IGNORE INTO media_assets (id, device_id, source_id, legacy_video_id, media_type, locator, filename,
                                      duration_ms, captured_at, modified_at, fingerprint, created_at, updated_at)
  SELECT v.asset_uuid, s.device_id, s.id, v.id, 'video', v.path, v.path, v.duration * 1000,
         CAST(v.video_created_at AS TEXT), CAST(v.video_modified_at AS TEXT), v.hash,
         )sql" KESTROVA_SQL_NOW_MS R"sql(, )sql" KESTROVA_SQL_NOW_MS R"sql(
    FROM videos v
    JOIN folders f ON f.id = v.folder_id
    JOIN media_sources s ON s.id = f.source_uuid
   WHERE v.id = NEW.id;
END;

CREATE TRIGGER images_update_media_asset
AFTER UPDATE OF path, hash, image_created_at, image_modified_at ON images WHEN NEW.asset_uuid IS NOT NULL
BEGIN
  UPDATE media_assets
     SET locator = NEW.path, filename = NEW.path,
         captured_at = CAST(NEW.image_created_at AS TEXT), modified_at = CAST(NEW.image_modified_at AS TEXT),
         fingerprint = NEW.hash, revision = revision + 1, updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
   WHERE id = NEW.asset_uuid;
END;

CREATE TRIGGER videos_update_media_asset
AFTER UPDATE OF path, hash, duration, video_created_at, video_modified_at ON videos WHEN NEW.asset_uuid IS NOT NULL
BEGIN
  UPDATE media_assets
     SET locator = NEW.path, filename = NEW.path, duration_ms = NEW.duration * 1000,
         captured_at = CAST(NEW.video_created_at AS TEXT), modified_at = CAST(NEW.video_modified_at AS TEXT),
         fingerprint = NEW.hash, revision = revision + 1, updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
   WHERE id = NEW.asset_uuid;
END;

CREATE TRIGGER images_tombstone_media_asset BEFORE DELETE ON images WHEN OLD.asset_uuid IS NOT NULL
BEGIN
  UPDATE media_assets SET deleted_at = )sql" KESTROVA_SQL_NOW_MS R"sql(, revision = revision + 1,
         updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
   WHERE id = OLD.asset_uuid;
END;

CREATE TRIGGER videos_tombstone_media_asset BEFORE DELETE ON videos WHEN OLD.asset_uuid IS NOT NULL
BEGIN
  UPDATE media_assets SET deleted_at = )sql" KESTROVA_SQL_NOW_MS R"sql(, revision = revision + 1,
         updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
   WHERE id = OLD.asset_uuid;
END;
)sql";

// First forms of the capture triggers: one outbox row per entity, revision and operation, with
// the row as JSON. Replaced by the compact outbox of 050.
#define KESTROVA_SQL_SYNC_MODE_042                                                    \
  "(SELECT value FROM app_settings WHERE key = 'operating_mode') = 'remote_sync' AND " \
  "COALESCE((SELECT value FROM app_settings WHERE key = 'sync_applying_remote'), 'false') <> 'true'"
// The nine columns must stay in the order of the SELECT lists in the row fragments below; state
// and attempt are left to their defaults. OR IGNORE works against the key (entity_kind, entity_id,
// revision, operation): a second change of the same kind at an unchanged revision adds no row, so
// an update is captured here only if it also raises the revision or turns an upsert into a delete.
#define KESTROVA_SQL_OUTBOX_042_COLUMNS \
  "INSERT OR IGNORE INTO sync_outbox (id, entity_kind, entity_id, revision, operation, payload_json, next_attempt_at, created_at, updated_at)"
// The operation is the constant 'upsert' because devices has no deleted_at to turn into a
// deletion. The row is frozen as JSON when the trigger fires, so a later change does not alter an
// entry already queued. The three closing times fill next_attempt_at, created_at and updated_at,
// which makes the entry due at once.
#define KESTROVA_SQL_DEVICE_042_ROW                                                                   \
  "SELECT lower(hex(randomblob(16))), 'device', NEW.id, NEW.revision, 'upsert', "                     \
  "json_object('id', NEW.id, 'name', NEW.name, 'platform', NEW.platform, 'last_seen_at', NEW.last_seen_at, " \
  "'last_indexed_at', NEW.last_indexed_at, 'revision', NEW.revision, 'created_at', NEW.created_at, "  \
  "'updated_at', NEW.updated_at), " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ";"
// A source is deleted by setting deleted_at, so an ordinary UPDATE can mean a removal; the CASE
// looks at the new value and queues 'delete' for it. The payload is the whole row either way.
// legacy_folder_id is left out, since it numbers a row of this database and says nothing to
// another device.
#define KESTROVA_SQL_SOURCE_042_ROW                                                                          \
  "SELECT lower(hex(randomblob(16))), 'source', NEW.id, NEW.revision, "                                      \
  "CASE WHEN NEW.deleted_at IS NULL THEN 'upsert' ELSE 'delete' END, "                                       \
  "json_object('id', NEW.id, 'device_id', NEW.device_id, 'kind', NEW.kind, 'display_name', NEW.display_name, " \
  "'locator', NEW.locator, 'change_cursor', NEW.change_cursor, 'revision', NEW.revision, "                   \
  "'created_at', NEW.created_at, 'updated_at', NEW.updated_at, 'deleted_at', NEW.deleted_at), "              \
  KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ";"
// Follows the source fragment, including the deletion read from deleted_at. Of the columns the
// asset has at this point, the two legacy ids stay out of the JSON because they count rows of this
// database alone.
#define KESTROVA_SQL_ASSET_042_ROW                                                                            \
  "SELECT lower(hex(randomblob(16))), 'asset', NEW.id, NEW.revision, "                                        \
  "CASE WHEN NEW.deleted_at IS NULL THEN 'upsert' ELSE 'delete' END, "                                        \
  "json_object('id', NEW.id, 'device_id', NEW.device_id, 'source_id', NEW.source_id, 'media_type', NEW.media_type, " \
  "'locator', NEW.locator, 'filename', NEW.filename, 'mime_type', NEW.mime_type, 'width', NEW.width, "        \
  "'height', NEW.height, 'duration_ms', NEW.duration_ms, 'captured_at', NEW.captured_at, "                    \
  "'modified_at', NEW.modified_at, 'fingerprint', NEW.fingerprint, 'revision', NEW.revision, "                \
  "'created_at', NEW.created_at, 'updated_at', NEW.updated_at, 'deleted_at', NEW.deleted_at), "               \
  KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ";"

// The revision columns come first because the capture triggers read NEW.revision; rows already
// stored start at 1. The update triggers list their columns, so touching only updated_at or a
// legacy id queues nothing. The folder tombstone trigger of 041 was written when media_sources had
// no revision; it is recreated to raise it, and that UPDATE in turn fires
// media_sources_sync_update, so deleting a folder queues a 'delete' for its source.
constexpr const char* k042SyncOutboxProjection =
    "ALTER TABLE devices ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;\n"
    "ALTER TABLE media_sources ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;\n"
    "ALTER TABLE media_segments ADD COLUMN deleted_at INTEGER;\n"
    "INSERT OR IGNORE INTO embedding_models (id, dimensions, distance_metric, normalization, preprocessing_version, created_at)\n"
    "VALUES ('jina-clip-v2-1152', 1152, 'l2', 'model', 'kestrova-v1', " KESTROVA_SQL_NOW_MS ");\n"
    "CREATE TRIGGER devices_sync_insert AFTER INSERT ON devices WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_DEVICE_042_ROW "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_insert AFTER INSERT ON media_sources WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_SOURCE_042_ROW "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_update AFTER UPDATE OF device_id, kind, display_name, locator, change_cursor, "
    "revision, deleted_at ON media_sources WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_SOURCE_042_ROW "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_insert AFTER INSERT ON media_assets WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_ASSET_042_ROW "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_update AFTER UPDATE OF device_id, source_id, media_type, locator, filename, "
    "mime_type, width, height, duration_ms, captured_at, modified_at, fingerprint, revision, deleted_at ON media_assets "
    "WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_ASSET_042_ROW "\nEND;\n"
    "DROP TRIGGER folders_tombstone_media_source;\n"
    "CREATE TRIGGER folders_tombstone_media_source BEFORE DELETE ON folders WHEN OLD.source_uuid IS NOT NULL\n"
    "BEGIN\n"
    "  UPDATE media_sources SET legacy_folder_id = NULL, deleted_at = " KESTROVA_SQL_NOW_MS ", revision = revision + 1,\n"
    "         updated_at = " KESTROVA_SQL_NOW_MS "\n"
    "   WHERE id = OLD.source_uuid;\n"
    "END;\n";

// Both event_id and remote_sequence are unique, so recording an event a second time fails instead
// of passing for a new one. The table is short-lived: 049 drops it, and nothing after that entry
// may refer to it.
constexpr const char* k043RemoteSyncReceipts = R"sql(
CREATE TABLE remote_event_receipts (
  event_id TEXT PRIMARY KEY,
  remote_sequence INTEGER NOT NULL UNIQUE,
  origin_device_id TEXT NOT NULL,
  applied_at INTEGER NOT NULL
);
CREATE INDEX remote_event_receipts_origin_idx ON remote_event_receipts(origin_device_id, remote_sequence);
)sql";

// SQLite fires an UPDATE OF trigger whenever the column is named in the SET list, even if the
// value stays the same. The comparison of OLD.path with NEW.path keeps such a write from raising
// the source's revision and queueing it for nothing. A real path change updates media_sources,
// which fires media_sources_sync_update in turn, so the folder trigger needs no outbox code of its
// own.
constexpr const char* k044DeviceAndSourceSyncUpdates =
    "CREATE TRIGGER devices_sync_update AFTER UPDATE OF name, platform, last_seen_at, last_indexed_at, revision "
    "ON devices WHEN " KESTROVA_SQL_SYNC_MODE_042 "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_042_COLUMNS "\n  " KESTROVA_SQL_DEVICE_042_ROW "\nEND;\n"
    "CREATE TRIGGER folders_update_media_source AFTER UPDATE OF path ON folders "
    "WHEN NEW.source_uuid IS NOT NULL AND OLD.path IS NOT NEW.path\n"
    "BEGIN\n"
    "  UPDATE media_sources SET display_name = NEW.path, locator = NEW.path, revision = revision + 1,\n"
    "         updated_at = " KESTROVA_SQL_NOW_MS "\n"
    "   WHERE id = NEW.source_uuid;\n"
    "END;\n";

// Frames of videos with 64 or more embeddings came from an indexer that sampled at random and
// kept no positions; removing them lets the video be indexed again with real times.
#define KESTROVA_SQL_DROP_LONG_VIDEO_FRAMES                                                                     \
  "DELETE FROM video_embeddings WHERE video_id IN "                                                             \
  "(SELECT video_id FROM video_embedding_timestamps GROUP BY video_id HAVING COUNT(*) >= 64);\n"                \
  "DELETE FROM video_embedding_timestamps WHERE video_id IN "                                                   \
  "(SELECT video_id FROM video_embedding_timestamps GROUP BY video_id HAVING COUNT(*) >= 64);\n"

// Existing frames get a time from their position: within each video the rows are numbered by id
// and spaced 5000 ms apart, so ids 10, 14 and 20 become 0, 5000 and 10000. The removal of long
// videos comes after that, since it counts the rows just written: 63 frames stay, with the last at
// 310000 ms, and 64 go. Its two deletes must keep their order, because the first one finds the
// videos through the timestamps that the second one removes.
constexpr const char* k045VideoEmbeddingTimestamps =
    "CREATE TABLE video_embedding_timestamps (\n"
    "  embedding_id INTEGER PRIMARY KEY,\n"
    "  video_id INTEGER NOT NULL,\n"
    "  timestamp_ms INTEGER NOT NULL CHECK (timestamp_ms >= 0)\n"
    ");\n"
    "CREATE INDEX video_embedding_timestamps_video_idx ON video_embedding_timestamps(video_id, timestamp_ms);\n"
    "INSERT INTO video_embedding_timestamps (embedding_id, video_id, timestamp_ms)\n"
    "SELECT id, video_id, (ROW_NUMBER() OVER (PARTITION BY video_id ORDER BY id) - 1) * 5000 FROM video_embeddings;\n"
    KESTROVA_SQL_DROP_LONG_VIDEO_FRAMES;

// Rows already stored get their ids before the unique indexes are built; randomblob is evaluated
// anew for each row, so the ids differ. An insert that brings its own id keeps it, and otherwise
// the trigger fills it in afterwards. A RETURNING clause on that insert still shows NULL, because
// it reports the row as it was before the AFTER trigger ran. Receipts are keyed by command_id, so
// a command can have one recorded outcome at most.
constexpr const char* k046LibraryManagementCommands = R"sql(
ALTER TABLE collections ADD COLUMN collection_uuid TEXT;
ALTER TABLE groups ADD COLUMN group_uuid TEXT;
ALTER TABLE faces ADD COLUMN person_uuid TEXT;
UPDATE collections SET collection_uuid = lower(hex(randomblob(16))) WHERE collection_uuid IS NULL;
UPDATE groups SET group_uuid = lower(hex(randomblob(16))) WHERE group_uuid IS NULL;
UPDATE faces SET person_uuid = lower(hex(randomblob(16))) WHERE person_uuid IS NULL;
CREATE UNIQUE INDEX collections_uuid_idx ON collections(collection_uuid) WHERE collection_uuid IS NOT NULL;
CREATE UNIQUE INDEX groups_uuid_idx ON groups(group_uuid) WHERE group_uuid IS NOT NULL;
CREATE UNIQUE INDEX faces_uuid_idx ON faces(person_uuid) WHERE person_uuid IS NOT NULL;
CREATE TRIGGER collections_assign_uuid AFTER INSERT ON collections WHEN NEW.collection_uuid IS NULL
BEGIN
  UPDATE collections SET collection_uuid = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER groups_assign_uuid AFTER INSERT ON groups WHEN NEW.group_uuid IS NULL
BEGIN
  UPDATE groups SET group_uuid = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER faces_assign_uuid AFTER INSERT ON faces WHEN NEW.person_uuid IS NULL
BEGIN
  UPDATE faces SET person_uuid = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TABLE library_command_receipts (
  command_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  succeeded INTEGER NOT NULL CHECK (succeeded IN (0, 1)),
  result_json TEXT,
  error TEXT,
  completed_at INTEGER NOT NULL
);
)sql";

// The same two deletes that close 045, for a library that recorded 045 in an earlier upgrade and
// has gathered 64 or more frames for some video since. When both entries run in one pass there is
// nothing left for it to match.
constexpr const char* k047ReindexLegacyLongVideoTimestamps = KESTROVA_SQL_DROP_LONG_VIDEO_FRAMES;

// OR IGNORE makes these defaults and not resets: a library in which the user has already chosen a
// value keeps it, and just a missing key becomes 'false'.
constexpr const char* k048InferenceDefaultsDisabled = R"sql(
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('use_local_search', 'false');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('use_local_indexing', 'false');
)sql";

// The progress has to be computed before the acknowledged rows are deleted, since it is counted
// from them. With ten outbox rows of which seven are acknowledged, the total becomes 10, the
// completed count 7, and the completion time stays NULL because three are still open; the DELETE
// then leaves those three. If none is open, the last push time stands in as the completion time.
// Outside remote_sync the new columns stay NULL.
constexpr const char* k049InitialSyncProgress = R"sql(
ALTER TABLE sync_checkpoints ADD COLUMN initial_sync_total INTEGER;
ALTER TABLE sync_checkpoints ADD COLUMN initial_sync_completed_count INTEGER;
ALTER TABLE sync_checkpoints ADD COLUMN initial_sync_started_at INTEGER;
ALTER TABLE sync_checkpoints ADD COLUMN initial_sync_completed_at INTEGER;
UPDATE sync_checkpoints
   SET initial_sync_total = (SELECT COUNT(*) FROM sync_outbox),
       initial_sync_completed_count = (SELECT COUNT(*) FROM sync_outbox WHERE state = 'acknowledged'),
       initial_sync_started_at = COALESCE((SELECT MIN(created_at) FROM sync_outbox), updated_at),
       initial_sync_completed_at =
         CASE WHEN EXISTS (SELECT 1 FROM sync_outbox WHERE state IN ('pending', 'sent', 'failed')) THEN NULL
              ELSE COALESCE(last_pushed_at, updated_at) END
 WHERE (SELECT value FROM app_settings WHERE key = 'operating_mode') = 'remote_sync';
DELETE FROM sync_outbox WHERE state = 'acknowledged';
DROP TABLE remote_event_receipts;
)sql";

// The compact outbox: one entry per device and entity, rewritten in place by every change of
// an equal or higher revision.
#define KESTROVA_SQL_SYNC_MODE "(SELECT value FROM app_settings WHERE key = 'operating_mode') = 'remote_sync'"
// The kind is put in quotes by the macro, while device, entity and operation are pasted in as SQL
// expressions, so a literal operation must bring its own quotes. A conflict keeps the row and its
// cursor but gives it a new random id, so a reply to the id sent earlier no longer finds the
// rewritten entry. A failed entry returns to 'pending' with its attempts cleared. With revision 5
// queued, a change at 5 or 6 replaces it and one at 4 is ignored.
#define KESTROVA_SQL_OUTBOX_UPSERT(device, kind, entity, operation)                                             \
  "INSERT INTO sync_outbox (id, device_id, entity_kind, entity_id, revision, operation, state, attempt, "        \
  "next_attempt_at, last_error, created_at, updated_at)\n"                                                      \
  "  VALUES (lower(hex(randomblob(16))), " device ", '" kind "', " entity ", NEW.revision, " operation ", "     \
  "'pending', 0, " KESTROVA_SQL_NOW_MS ", NULL, " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS ")\n"             \
  "  ON CONFLICT(device_id, entity_kind, entity_id) DO UPDATE SET id = excluded.id, revision = excluded.revision, " \
  "operation = excluded.operation, state = 'pending', attempt = 0, next_attempt_at = excluded.next_attempt_at, " \
  "last_error = NULL, created_at = excluded.created_at, updated_at = excluded.updated_at\n"                    \
  "  WHERE excluded.revision >= sync_outbox.revision;"
// Yields the two words that the CHECK on sync_outbox.operation accepts. It reads NEW.deleted_at,
// so it fits the insert and update triggers of tables that have this column; devices has none and
// passes the constant instead.
#define KESTROVA_SQL_TOMBSTONE_OPERATION "CASE WHEN NEW.deleted_at IS NULL THEN 'upsert' ELSE 'delete' END"

// The old capture triggers go first: they write payload_json, which the new table lacks, and they
// would otherwise still name sync_outbox while it is dropped and replaced. Of the open rows of an
// entity the highest revision survives, so 3, 4 and 5 collapse to 5. Inserting them in creation
// order hands out cursors in that order. The join with local_device_id copies nothing when no such
// setting exists. The progress total is recounted from the smaller table: 7 completed with 2 rows
// left gives 9.
constexpr const char* k050CompactSyncOutbox =
    "DROP TRIGGER IF EXISTS devices_sync_insert;\n"
    "DROP TRIGGER IF EXISTS devices_sync_update;\n"
    "DROP TRIGGER IF EXISTS media_sources_sync_insert;\n"
    "DROP TRIGGER IF EXISTS media_sources_sync_update;\n"
    "DROP TRIGGER IF EXISTS media_assets_sync_insert;\n"
    "DROP TRIGGER IF EXISTS media_assets_sync_update;\n"
    R"sql(
CREATE TABLE sync_outbox_compact (
  cursor INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL,
  entity_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  operation TEXT NOT NULL CHECK (operation IN ('upsert', 'delete')),
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'failed')),
  attempt INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (device_id, entity_kind, entity_id)
);
INSERT INTO sync_outbox_compact (id, device_id, entity_kind, entity_id, revision, operation, state, attempt,
                                 next_attempt_at, last_error, created_at, updated_at)
SELECT newest.id, device.value, newest.entity_kind, newest.entity_id, newest.revision, newest.operation, newest.state,
       newest.attempt, newest.next_attempt_at, newest.last_error, newest.created_at, newest.updated_at
  FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY entity_kind, entity_id
                                     ORDER BY revision DESC, created_at DESC, id DESC) AS rank
          FROM sync_outbox WHERE state <> 'acknowledged') AS newest
  JOIN app_settings AS device ON device.key = 'local_device_id'
 WHERE newest.rank = 1
 ORDER BY newest.created_at, newest.id;
DROP TABLE sync_outbox;
ALTER TABLE sync_outbox_compact RENAME TO sync_outbox;
CREATE INDEX sync_outbox_pending_idx ON sync_outbox(state, next_attempt_at, cursor);
UPDATE media_segments SET embedding = NULL WHERE embedding IS NOT NULL;
UPDATE sync_checkpoints
   SET initial_sync_total = COALESCE(initial_sync_completed_count, 0) + (SELECT COUNT(*) FROM sync_outbox),
       updated_at = )sql" KESTROVA_SQL_NOW_MS R"sql(
 WHERE initial_sync_completed_at IS NULL;
)sql"
    "CREATE TRIGGER devices_sync_insert AFTER INSERT ON devices WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.id", "device", "NEW.id", "'upsert'") "\nEND;\n"
    "CREATE TRIGGER devices_sync_update AFTER UPDATE OF name, platform, last_seen_at, last_indexed_at, revision "
    "ON devices WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.id", "device", "NEW.id", "'upsert'") "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_insert AFTER INSERT ON media_sources WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "source", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_update AFTER UPDATE OF device_id, kind, display_name, locator, change_cursor, "
    "revision, deleted_at ON media_sources WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "source", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_insert AFTER INSERT ON media_assets WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "asset", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_update AFTER UPDATE OF device_id, source_id, media_type, locator, filename, "
    "mime_type, width, height, duration_ms, captured_at, modified_at, fingerprint, revision, deleted_at ON media_assets "
    "WHEN " KESTROVA_SQL_SYNC_MODE "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "asset", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n";

// --- 051–060: folder names, browse indexes, settings seeds, sync markers -------------------------

#define KESTROVA_SQL_FOLDER_DISPLAY_NAME "CASE WHEN NEW.name IS NULL OR trim(NEW.name) = '' THEN NEW.path ELSE trim(NEW.name) END"

// Stored folders get a NULL name, which passes the CHECK; a name of blanks fails it, as its
// trimmed length is 0. The unique index ignores ASCII case, so 'Trips' and 'trips' collide, while
// unnamed folders do not count. Both source triggers are recreated to show the trimmed name, or
// the path when there is none. IS NOT is needed in the update condition: naming a folder for the
// first time compares NULL with text, and an ordinary <> would give NULL and not fire.
constexpr const char* k051FolderNames =
    "ALTER TABLE folders ADD COLUMN name TEXT CHECK (name IS NULL OR length(trim(name)) BETWEEN 1 AND 200);\n"
    "CREATE UNIQUE INDEX folders_name_unique_idx ON folders(name COLLATE NOCASE) WHERE name IS NOT NULL;\n"
    "DROP TRIGGER folders_create_media_source;\n"
    "CREATE TRIGGER folders_create_media_source AFTER INSERT ON folders\n"
    "BEGIN\n"
    "  UPDATE folders SET source_uuid = COALESCE(NEW.source_uuid, " KESTROVA_SQL_UUID ") WHERE id = NEW.id;\n"
    "  INSERT OR IGNORE INTO media_sources (id, device_id, legacy_folder_id, kind, display_name, locator, created_at, updated_at)\n"
    "  SELECT f.source_uuid, s.value, f.id, 'filesystem', " KESTROVA_SQL_FOLDER_DISPLAY_NAME ", NEW.path, "
    KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS "\n"
    "    FROM folders f JOIN app_settings s ON s.key = 'local_device_id'\n"
    "   WHERE f.id = NEW.id;\n"
    "END;\n"
    "DROP TRIGGER folders_update_media_source;\n"
    "CREATE TRIGGER folders_update_media_source AFTER UPDATE OF path, name ON folders\n"
    "WHEN NEW.source_uuid IS NOT NULL AND (OLD.path IS NOT NEW.path OR OLD.name IS NOT NEW.name)\n"
    "BEGIN\n"
    "  UPDATE media_sources SET display_name = " KESTROVA_SQL_FOLDER_DISPLAY_NAME ", locator = NEW.path,\n"
    "         revision = revision + 1, updated_at = " KESTROVA_SQL_NOW_MS "\n"
    "   WHERE id = NEW.source_uuid;\n"
    "END;\n";

// Equality on folder_id followed by modified, created and id, all descending, lets a query with
// that same order read a folder newest first straight from the index. id comes last so that rows
// with equal times still have one fixed order from page to page.
constexpr const char* k052ModifiedTimeBrowseIndexes = R"sql(
CREATE INDEX images_folder_modified_idx ON images(folder_id, image_modified_at DESC, image_created_at DESC, id DESC);
CREATE INDEX videos_folder_modified_idx ON videos(folder_id, video_modified_at DESC, video_created_at DESC, id DESC);
)sql";

// Copies the state implied by operating_mode into a switch of its own, once; later changes of the
// mode do not carry over. A library without the operating_mode key gets 'false', because a
// comparison with NULL takes the ELSE branch.
constexpr const char* k053ExplicitCloudSyncSetting = R"sql(
INSERT OR IGNORE INTO app_settings (key, value)
SELECT 'cloud_sync_enabled',
       CASE WHEN (SELECT value FROM app_settings WHERE key = 'operating_mode') = 'remote_sync' THEN 'true' ELSE 'false' END;
)sql";

// Face detection used to follow use_local_indexing, so the new key starts from that value and an
// upgraded library behaves as it did before. 048 has seeded the source key, and the COALESCE
// covers a library from which it has since been removed.
constexpr const char* k054IndependentFaceInferenceSetting = R"sql(
INSERT OR IGNORE INTO app_settings (key, value)
SELECT 'use_local_face_detection', COALESCE((SELECT value FROM app_settings WHERE key = 'use_local_indexing'), 'false');
)sql";

// The flag sync_bootstrap_initialized becomes 'true' if there is a sign that the library has
// synchronised before: the switch, the mode, a queued entry or a started first upload. The
// 'catalog' entries are deleted ahead of that test on purpose of order: left in place, they would
// make the outbox look non-empty and turn the flag on by themselves.
constexpr const char* k055IncrementalRemoteSync = R"sql(
ALTER TABLE media_segments ADD COLUMN embedding_hash TEXT;
CREATE TABLE sync_catalog_assets (
  asset_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  payload_json TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  deleted_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX sync_catalog_assets_device_idx ON sync_catalog_assets(device_id, deleted_at);
DELETE FROM sync_outbox WHERE entity_kind = 'catalog';
INSERT OR IGNORE INTO app_settings (key, value)
SELECT 'sync_bootstrap_initialized',
       CASE WHEN (SELECT value FROM app_settings WHERE key = 'cloud_sync_enabled') IN ('true', '1')
              OR (SELECT value FROM app_settings WHERE key = 'operating_mode') = 'remote_sync'
              OR EXISTS (SELECT 1 FROM sync_outbox)
              OR EXISTS (SELECT 1 FROM sync_checkpoints WHERE initial_sync_started_at IS NOT NULL)
            THEN 'true' ELSE 'false' END;
DELETE FROM app_settings WHERE key IN ('sync_catalog_hash', 'sync_catalog_revision');
)sql";

// Marker triggers of the organisation tables. Rule A (an asset's own change): mark it, or raise
// the generation of its marker. Rule B (an organisation change): mark every affected asset, then
// raise every affected marker, so a new marker ends at generation 2. Source rule: mark the
// source of each affected folder that has one.
std::string trigger_sql(std::string_view name, std::string_view event, std::string_view body) {
  // The body must bring its own statements, each ended with a semicolon and the last followed by a
  // line break, since END is appended directly. The event carries the ON clause too, and a WHEN
  // clause if there is one. Names are not quoted. install_cloud_replica_fence later splits the
  // stored text at its first BEGIN, in any case of letters, so a trigger or table name must not
  // contain that word.
  return std::string("CREATE TRIGGER ") + std::string(name) + " " + std::string(event) + "\nBEGIN\n" +
         std::string(body) + "END;\n";
}

// asset_id is an SQL expression such as NEW.id and not a value. In DO UPDATE the bare generation
// means the stored one, so a first change leaves 1, the next 2. The growing number lets a reader
// tell whether an asset changed again after its marker was read, which a plain flag could not
// show.
std::string mark_asset_rule_a(std::string_view asset_id) {
  return "  INSERT INTO sync_catalog_dirty (asset_id, generation) VALUES (" + std::string(asset_id) +
         ", 1)\n    ON CONFLICT(asset_id) DO UPDATE SET generation = generation + 1;\n";
}

// The filter goes in twice because the inserted markers and the raised ones must come from the
// same set of assets. A marker at 4 passes the INSERT untouched and becomes 5 in the UPDATE. The
// filter is the entire WHERE clause, so it may contain a bare OR, as person_assets does; anyone
// adding a further condition here must put parentheses round the filter first.
std::string mark_assets_rule_b(std::string_view asset_filter) {
  const std::string assets = "SELECT id FROM media_assets WHERE " + std::string(asset_filter);
  return "  INSERT OR IGNORE INTO sync_catalog_dirty (asset_id) " + assets +
         ";\n  UPDATE sync_catalog_dirty SET generation = generation + 1 WHERE asset_id IN (" + assets + ");\n";
}

// folder_ids is a comma-separated list of SQL expressions. A NULL in it matches no folder, and the
// same id given twice still selects the folder once, so an update that leaves folder_id alone
// raises the marker by one. SQLite needs the WHERE clause in front of ON CONFLICT in an INSERT
// from a SELECT; without it the parser would take ON for the start of a join condition.
std::string mark_folder_sources(std::string_view folder_ids) {
  return "  INSERT INTO sync_domain_dirty (source_id, generation)\n    SELECT source_uuid, 1 FROM folders WHERE id IN (" +
         std::string(folder_ids) +
         ") AND source_uuid IS NOT NULL\n    ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1;\n";
}

// The three row triggers of a membership-like table whose rows point at one image or video.
std::string member_catalog_triggers(std::string_view table, std::string_view column, std::string_view legacy_column,
                                    bool with_update) {
  // table and column name the membership row, legacy_column the field of media_assets that holds
  // the same number. All three become part of the SQL text as they are. The trigger names are
  // built from the table name, so a table can go through this function once in the whole list.
  const std::string t(table);
  const std::string c(column);
  const std::string l(legacy_column);
  std::string out;
  out += trigger_sql(t + "_catalog_dirty_insert", "AFTER INSERT ON " + t, mark_assets_rule_b(l + " = NEW." + c));
  // Tables that pass false get their update trigger from member_catalog_update_trigger in 057. It
  // creates the same name, so asking for it in both places would make the second CREATE TRIGGER
  // fail.
  if (with_update) {
    // Old and new value are both needed: if a row moves from image 3 to image 8, the asset of 3
    // has lost a member and that of 8 has gained one, and both have to be marked. When the value
    // stays the same, IN still yields the asset once.
    out += trigger_sql(t + "_catalog_dirty_update", "AFTER UPDATE ON " + t,
                       mark_assets_rule_b(l + " IN (OLD." + c + ", NEW." + c + ")"));
  }
  // An AFTER trigger is enough here, because OLD still holds the image or video id once the row is
  // gone, and the asset is found through media_assets and not through the deleted row.
  out += trigger_sql(t + "_catalog_dirty_delete", "AFTER DELETE ON " + t, mark_assets_rule_b(l + " = OLD." + c));
  return out;
}

// The update trigger of member_catalog_triggers on its own, with the same name and body, for
// tables whose other two triggers were created earlier.
std::string member_catalog_update_trigger(std::string_view table, std::string_view column, std::string_view legacy_column) {
  const std::string t(table);
  const std::string c(column);
  return trigger_sql(t + "_catalog_dirty_update", "AFTER UPDATE ON " + t,
                     mark_assets_rule_b(std::string(legacy_column) + " IN (OLD." + c + ", NEW." + c + ")"));
}

// Returns a bare OR of two tests, one through the person's images and one through the videos, with
// face_id pasted into both. Member rows count regardless of is_removed. A NULL image_id in the
// list matches no asset.
std::string person_assets(std::string_view face_id) {
  const std::string f(face_id);
  return "legacy_image_id IN (SELECT image_id FROM face_images WHERE face_id = " + f +
         ") OR legacy_video_id IN (SELECT video_id FROM face_videos WHERE face_id = " + f + ")";
}

// The same form as person_assets with the two collection tables. Image and video ids are separate
// number series, so each list has to be compared with its own legacy column; image 7 and video 7
// are different media.
std::string collection_assets(std::string_view collection_id) {
  const std::string c(collection_id);
  return "legacy_image_id IN (SELECT image_id FROM collection_images WHERE collection_id = " + c +
         ") OR legacy_video_id IN (SELECT video_id FROM collection_videos WHERE collection_id = " + c + ")";
}

// Groups have image members only, as there is no table of group videos, so one test is enough.
std::string group_assets(std::string_view group_id) {
  return "legacy_image_id IN (SELECT image_id FROM group_images WHERE group_id = " + std::string(group_id) + ")";
}

// The marker table is created and filled before the triggers that write to it. Seeding each
// existing asset with generation 1 makes the whole library look changed, so the first pass over
// the markers covers rows that were written before any of these triggers existed.
std::string migration_056_incremental_catalog_projection() {
  std::string sql = R"sql(
CREATE TABLE sync_catalog_dirty (
  asset_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL DEFAULT 1
);
INSERT OR IGNORE INTO sync_catalog_dirty (asset_id, generation) SELECT id, 1 FROM media_assets;
)sql";
  // An inserted asset has no marker yet and gets one at generation 1 through rule A.
  sql += trigger_sql("media_assets_catalog_dirty_insert", "AFTER INSERT ON media_assets", mark_asset_rule_a("NEW.id"));
  // Reacts to deleted_at alone, so tombstoning or reviving an asset marks it. Other edits of the
  // asset row, such as a new locator or hash, do not raise the marker here.
  sql += trigger_sql("media_assets_catalog_dirty_update", "AFTER UPDATE OF deleted_at ON media_assets",
                     mark_asset_rule_a("NEW.id"));
  // The marker has no foreign key to media_assets, so it outlives the deleted row and still names
  // the id.
  sql += trigger_sql("media_assets_catalog_dirty_delete", "AFTER DELETE ON media_assets", mark_asset_rule_a("OLD.id"));
  sql += member_catalog_triggers("face_images", "image_id", "legacy_image_id", true);
  sql += member_catalog_triggers("face_videos", "video_id", "legacy_video_id", true);
  // A rename touches no member row, so the three row triggers would miss it; the assets are found
  // through the person's memberships instead. Listing name keeps other updates of the row, such as
  // the assignment of person_uuid, from marking all of them.
  sql += trigger_sql("faces_catalog_dirty_update", "AFTER UPDATE OF name ON faces",
                     mark_assets_rule_b(person_assets("NEW.id")));
  sql += member_catalog_triggers("collection_images", "image_id", "legacy_image_id", true);
  sql += member_catalog_triggers("collection_videos", "video_id", "legacy_video_id", true);
  sql += trigger_sql("collections_catalog_dirty_update", "AFTER UPDATE OF name ON collections",
                     mark_assets_rule_b(collection_assets("NEW.id")));
  sql += member_catalog_triggers("group_images", "image_id", "legacy_image_id", true);
  sql += trigger_sql("groups_catalog_dirty_update", "AFTER UPDATE OF name ON groups",
                     mark_assets_rule_b(group_assets("NEW.id")));
  // false leaves out the update trigger for this table and the three below it; 057 supplies those
  // four.
  sql += member_catalog_triggers("favorite_images", "image_id", "legacy_image_id", false);
  sql += member_catalog_triggers("favorite_videos", "video_id", "legacy_video_id", false);
  sql += member_catalog_triggers("duplicate_items", "image_id", "legacy_image_id", false);
  sql += member_catalog_triggers("reimagines", "image_id", "legacy_image_id", false);
  return sql;
}

// Adds the cases 056 left open: deletion of a person, collection or group, and updates in the four
// tables that had insert and delete triggers only. The entries stay separate because a library may
// already have recorded 056, which would then never run again.
std::string migration_057_complete_catalog_dirty_triggers() {
  std::string sql;
  // Before the delete: the membership rows still name the affected assets.
  sql += trigger_sql("faces_catalog_dirty_delete", "BEFORE DELETE ON faces", mark_assets_rule_b(person_assets("OLD.id")));
  // collection_assets reads collection_images and collection_videos, so the trigger has to run
  // while those rows still exist. Code that deletes the members first finds them marked by the
  // member tables' own delete triggers.
  sql += trigger_sql("collections_catalog_dirty_delete", "BEFORE DELETE ON collections",
                     mark_assets_rule_b(collection_assets("OLD.id")));
  sql += trigger_sql("groups_catalog_dirty_delete", "BEFORE DELETE ON groups", mark_assets_rule_b(group_assets("OLD.id")));
  // From here to the end of the function, each call completes a table that went through
  // member_catalog_triggers with false; a new table of this kind should pass true there instead
  // and not appear here.
  sql += member_catalog_update_trigger("favorite_images", "image_id", "legacy_image_id");
  sql += member_catalog_update_trigger("favorite_videos", "video_id", "legacy_video_id");
  sql += member_catalog_update_trigger("duplicate_items", "image_id", "legacy_image_id");
  sql += member_catalog_update_trigger("reimagines", "image_id", "legacy_image_id");
  return sql;
}

// Collections, groups and people belong to a folder and not to an asset, so their changes are
// tracked per source in a second marker table. It must exist before the triggers below, which
// write to it through mark_folder_sources. The seed takes all sources, including those already
// tombstoned. sync_domain_rows keeps one row per kind and id, with its deletion recorded in
// deleted_at.
std::string migration_058_normalized_remote_domain() {
  std::string sql = R"sql(
CREATE TABLE sync_domain_rows (
  entity_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  payload_json TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  deleted_at INTEGER,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (entity_kind, entity_id)
);
CREATE INDEX sync_domain_rows_source_idx ON sync_domain_rows(source_id, entity_kind, deleted_at);
CREATE TABLE sync_domain_dirty (
  source_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL DEFAULT 1
);
INSERT OR IGNORE INTO sync_domain_dirty (source_id, generation) SELECT id, 1 FROM media_sources;
DELETE FROM sync_outbox WHERE entity_kind IN ('catalog', 'catalog_asset');
)sql";
  // The three tables qualify because each has a folder_id column, which the generated bodies read
  // from NEW or OLD.
  for (const char* table : {"collections", "groups", "faces"}) {
    const std::string t(table);
    sql += trigger_sql(t + "_domain_dirty_insert", "AFTER INSERT ON " + t, mark_folder_sources("NEW.folder_id"));
    // Has no column list, so a rename, a changed time range or a new uuid also marks the source.
    // Passing both folder ids marks the source that lost the row and the one that received it when
    // it changes folder.
    sql += trigger_sql(t + "_domain_dirty_update", "AFTER UPDATE ON " + t,
                       mark_folder_sources("OLD.folder_id, NEW.folder_id"));
    // mark_folder_sources finds the source through the folders row, so that row must still be
    // there when the trigger runs. Delete a folder's collections, groups and faces before the
    // folder itself.
    sql += trigger_sql(t + "_domain_dirty_delete", "BEFORE DELETE ON " + t, mark_folder_sources("OLD.folder_id"));
  }
  // Takes source_id from the asset row directly and needs no folder, so it works even when the
  // folder has gone. It fires on a real DELETE; setting deleted_at is an update and does not pass
  // through here.
  sql += trigger_sql("media_assets_domain_dirty_delete", "BEFORE DELETE ON media_assets",
                     "  INSERT INTO sync_domain_dirty (source_id, generation) VALUES (OLD.source_id, 1)\n"
                     "    ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1;\n");
  return sql;
}

// Leaving 'running' out of the condition lets a second job with the same key wait while the first
// one runs, so a change that arrives in the middle of a run is not lost. Two waiting jobs with one
// key are still refused. A running job that goes back to 'retry' enters the index again, so the
// code that moves it must expect a conflict if a follow-up is already queued.
constexpr const char* k059QueueFollowUpAfterRunning = R"sql(
DROP INDEX persistent_jobs_active_dedup_idx;
CREATE UNIQUE INDEX persistent_jobs_active_dedup_idx ON persistent_jobs(dedup_key)
  WHERE dedup_key IS NOT NULL AND state IN ('queued', 'retry');
)sql";

// Copying a file often gives it a new creation time later than its modification time, and the
// older of the two is the better guess for when it was taken. Created 2000 with modified 1500
// becomes 1500; a missing or zero creation time is filled in the same way; a row without a usable
// modification time is left alone. For rows that have an asset_uuid, the update triggers carry the
// new value into media_assets and raise its revision.
constexpr const char* k060CopySafeCaptureTimestamps = R"sql(
UPDATE images SET image_created_at = image_modified_at
 WHERE image_modified_at IS NOT NULL AND image_modified_at > 0
   AND (image_created_at IS NULL OR image_created_at <= 0 OR image_created_at > image_modified_at);
UPDATE videos SET video_created_at = video_modified_at
 WHERE video_modified_at IS NOT NULL AND video_modified_at > 0
   AND (video_created_at IS NULL OR video_created_at <= 0 OR video_created_at > video_modified_at);
)sql";

// --- 061–067: recovery, history, scan coverage, OneDrive and the cloud replica ------------------

constexpr const char* k061RecoverableLibraryActions = R"sql(
CREATE TABLE media_trash (
  id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  folder_id INTEGER NOT NULL,
  media_type TEXT NOT NULL,
  legacy_id INTEGER NOT NULL,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  file_hash TEXT NOT NULL,
  restore_sql TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('prepared', 'trashed', 'restored')),
  created_at INTEGER NOT NULL,
  restored_at INTEGER
);
CREATE INDEX media_trash_state_date ON media_trash(state, created_at DESC);
CREATE TABLE deletion_plans (
  id TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL,
  applied_at INTEGER
);
CREATE TABLE deletion_plan_items (
  plan_id TEXT NOT NULL REFERENCES deletion_plans(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  PRIMARY KEY (plan_id, asset_id)
);
)sql";

// metadata_version 0 marks an asset whose metadata has not been read by any version of the reader,
// which is true of all rows present at this point. 064 sets it back to 0 when the file's hash
// changes. The two NOT NULL columns need their constant defaults for the rows already stored, and
// the other fields stay NULL until something is known.
constexpr const char* k062CaptureMetadataEvidence = R"sql(
ALTER TABLE media_assets ADD COLUMN capture_source TEXT NOT NULL DEFAULT 'filesystem_fallback';
ALTER TABLE media_assets ADD COLUMN capture_local_time TEXT;
ALTER TABLE media_assets ADD COLUMN capture_offset_minutes INTEGER;
ALTER TABLE media_assets ADD COLUMN camera_make TEXT;
ALTER TABLE media_assets ADD COLUMN camera_model TEXT;
ALTER TABLE media_assets ADD COLUMN latitude REAL;
ALTER TABLE media_assets ADD COLUMN longitude REAL;
ALTER TABLE media_assets ADD COLUMN metadata_version INTEGER NOT NULL DEFAULT 0;
)sql";

// asset_id and legacy_id are stored without a reference, so an entry survives the removal of its
// asset. undone_at stays NULL while the edit is in force. Receipts written before this entry have
// a NULL payload_json, and code that compares payloads has to allow for that.
constexpr const char* k063OrganizationHistory = R"sql(
CREATE TABLE organization_history (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  legacy_id INTEGER NOT NULL,
  before_sql TEXT NOT NULL,
  after_sql TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  undone_at INTEGER
);
CREATE INDEX organization_history_created_idx ON organization_history(created_at DESC, id);
ALTER TABLE library_command_receipts ADD COLUMN payload_json TEXT;
)sql";

// The key (folder_id, path) holds one issue per file, so a repeated scan must replace the row and
// not add another. The reference to folders has no cascade: with foreign keys enforced, a folder's
// issues must be deleted before the folder. The two triggers reset metadata_version alone; that
// column is not in the list of media_assets_sync_update, so the reset itself queues nothing and
// leaves the revision unchanged.
constexpr const char* k064ScanCoverage = R"sql(
CREATE TABLE scan_issues (
  folder_id INTEGER NOT NULL REFERENCES folders(id),
  path TEXT NOT NULL,
  reason TEXT NOT NULL,
  seen_at INTEGER NOT NULL,
  PRIMARY KEY (folder_id, path)
);
ALTER TABLE media_sources ADD COLUMN scan_completed_at INTEGER;
ALTER TABLE media_sources ADD COLUMN scan_issue_count INTEGER;
CREATE TRIGGER image_capture_metadata_changed AFTER UPDATE OF hash ON images WHEN OLD.hash IS NOT NEW.hash
BEGIN
  UPDATE media_assets SET metadata_version = 0 WHERE legacy_image_id = NEW.id;
END;
CREATE TRIGGER video_capture_metadata_changed AFTER UPDATE OF hash ON videos WHEN OLD.hash IS NOT NEW.hash
BEGIN
  UPDATE media_assets SET metadata_version = 0 WHERE legacy_video_id = NEW.id;
END;
)sql";

// A CHECK list cannot be widened in place: the table is rebuilt with 'purged' allowed.
constexpr const char* k065RecoveryRetention = R"sql(
CREATE TABLE media_trash_retention (
  id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  folder_id INTEGER NOT NULL,
  media_type TEXT NOT NULL,
  legacy_id INTEGER NOT NULL,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  file_hash TEXT NOT NULL,
  restore_sql TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('prepared', 'trashed', 'restored', 'purged')),
  created_at INTEGER NOT NULL,
  restored_at INTEGER,
  purged_at INTEGER,
  purge_error TEXT
);
INSERT INTO media_trash_retention (id, batch_id, asset_id, folder_id, media_type, legacy_id, original_path, trash_path,
                                   file_hash, restore_sql, state, created_at, restored_at)
SELECT id, batch_id, asset_id, folder_id, media_type, legacy_id, original_path, trash_path,
       file_hash, restore_sql, state, created_at, restored_at
  FROM media_trash;
DROP TABLE media_trash;
ALTER TABLE media_trash_retention RENAME TO media_trash;
CREATE INDEX media_trash_state_date ON media_trash(state, created_at, id);
)sql";

// With foreign keys enforced, deleting the folder removes its source, and through that the
// source's items. UNIQUE (drive_id, root_id) lets one remote folder be added once. The trigger
// aborts an update that would change the path or switch optimising on; writing the same path back,
// or setting to_optimize to 0, still passes, so a general update of the folder row works as long
// as it keeps those values.
constexpr const char* k066OnedriveSources = R"sql(
CREATE TABLE onedrive_sources (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  drive_id TEXT NOT NULL,
  root_id TEXT NOT NULL,
  delta_link TEXT,
  max_bytes INTEGER NOT NULL CHECK (max_bytes > 0),
  last_sync INTEGER,
  last_error TEXT,
  needs_scan INTEGER NOT NULL DEFAULT 1,
  retry_at INTEGER,
  UNIQUE (drive_id, root_id)
);
CREATE TABLE onedrive_items (
  folder_id INTEGER NOT NULL REFERENCES onedrive_sources(folder_id) ON DELETE CASCADE,
  item_id TEXT NOT NULL,
  parent_id TEXT,
  name TEXT NOT NULL,
  content_tag TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified_ms INTEGER,
  is_folder INTEGER NOT NULL,
  is_media INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  cached_name TEXT,
  cached_tag TEXT,
  cached_size INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, item_id)
);
CREATE TRIGGER onedrive_readonly_folder BEFORE UPDATE OF path, to_optimize ON folders
WHEN EXISTS (SELECT 1 FROM onedrive_sources WHERE folder_id = OLD.id)
     AND (NEW.path IS NOT OLD.path OR NEW.to_optimize <> 0)
BEGIN
  SELECT RAISE(ABORT, 'OneDrive source paths and originals are read-only');
END;
)sql";

// cloud_replica_control has one row, forced by CHECK (id = 1), and it must be inserted here: the
// fence compares its applying column with 0, and with no row the comparison gives NULL, which
// would silence each fenced trigger. While applying is not 0, replicated rows can be written
// without the triggers treating them as local edits. The default of max_bytes, 21474836480, is 20
// times 1024 cubed, that is 20 GiB.
constexpr const char* k067CloudSourceReplicas = R"sql(
CREATE TABLE cloud_replica_control (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  applying INTEGER NOT NULL DEFAULT 0,
  sequence INTEGER NOT NULL DEFAULT 0
);
INSERT INTO cloud_replica_control (id, applying, sequence) VALUES (1, 0, 0);
CREATE TABLE cloud_replica_rows (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  legacy_id INTEGER,
  source_id TEXT,
  asset_id TEXT,
  entity_id TEXT,
  entity_type TEXT,
  PRIMARY KEY (kind, id)
);
CREATE INDEX cloud_replica_source_idx ON cloud_replica_rows(source_id, kind);
CREATE TABLE cloud_source_cache (
  source_id TEXT PRIMARY KEY,
  retain_originals INTEGER NOT NULL DEFAULT 0,
  max_bytes INTEGER NOT NULL DEFAULT 21474836480,
  inference_mode TEXT NOT NULL DEFAULT 'local'
);
CREATE TABLE cloud_media_cache (
  asset_id TEXT NOT NULL,
  variant TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  PRIMARY KEY (asset_id, variant)
);
CREATE TABLE cloud_asset_index_state (
  asset_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  detect_faces INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE cloud_duplicate_scores (
  set_id TEXT PRIMARY KEY,
  cluster_id INTEGER NOT NULL UNIQUE,
  similarity_score REAL,
  asset_count INTEGER NOT NULL
);
CREATE TABLE cloud_face_candidates (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  face_embedding_id INTEGER NOT NULL,
  x_start REAL,
  y_start REAL,
  x_end REAL,
  y_end REAL,
  deleted INTEGER NOT NULL DEFAULT 0,
  person_id TEXT
);
CREATE INDEX cloud_face_candidates_asset_idx ON cloud_face_candidates(asset_id, deleted);
CREATE TABLE cloud_command_refs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL
);
ALTER TABLE folders ADD COLUMN cloud_hidden INTEGER NOT NULL DEFAULT 0;
)sql";

// --- 068–071: after the replica fence; the triggers from here on carry their own conditions ------

constexpr const char* k068CloudReplicaSessions = R"sql(
ALTER TABLE cloud_replica_control ADD COLUMN auth_generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE cloud_asset_index_state ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
CREATE TABLE cloud_keyword_ids (
  id TEXT PRIMARY KEY,
  legacy_id INTEGER NOT NULL UNIQUE,
  group_id TEXT NOT NULL
);
)sql";

// request_id and asset_id are each unique, so repeating a request or storing the same asset twice
// meets a conflict the writer must handle. The index leads with origin_id, which serves the
// question of what was made from a given original, narrowed by purpose.
constexpr const char* k069CloudOutputCache = R"sql(
CREATE TABLE cloud_output_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  asset_id TEXT NOT NULL UNIQUE,
  origin_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  prompt TEXT NOT NULL,
  purpose TEXT NOT NULL
);
CREATE INDEX cloud_output_origin_idx ON cloud_output_cache(origin_id, purpose);
)sql";

// local_id is unique within a folder and not across the table: a photo shown by two sources has
// two rows with different ids, so a search by local_id alone may return several. Removing a source
// clears its assets and their album rows by cascade. apple_photos_deletions refers to
// deletion_plans without a cascade, so with foreign keys enforced a plan that was submitted cannot
// be deleted while its row here remains.
constexpr const char* k070ApplePhotosSources = R"sql(
CREATE TABLE apple_photos_sources (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  album_id TEXT NOT NULL DEFAULT '',
  last_scan INTEGER,
  last_error TEXT,
  UNIQUE (album_id)
);
CREATE TABLE apple_photos_assets (
  id TEXT PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES apple_photos_sources(folder_id) ON DELETE CASCADE,
  local_id TEXT NOT NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('image', 'video')),
  filename TEXT NOT NULL,
  created_at REAL,
  modified_at REAL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  latitude REAL,
  longitude REAL,
  is_live_photo INTEGER NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  revision TEXT NOT NULL,
  indexed_revision TEXT,
  UNIQUE (folder_id, local_id)
);
CREATE INDEX apple_photos_assets_folder ON apple_photos_assets(folder_id);
CREATE TABLE apple_photos_asset_albums (
  asset_id TEXT NOT NULL REFERENCES apple_photos_assets(id) ON DELETE CASCADE,
  album_id TEXT NOT NULL,
  title TEXT NOT NULL,
  PRIMARY KEY (asset_id, album_id)
);
CREATE TABLE apple_photos_cache (
  cache_key TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  last_used INTEGER NOT NULL
);
CREATE TABLE apple_photos_deletions (
  plan_id TEXT PRIMARY KEY REFERENCES deletion_plans(id),
  asset_ids_json TEXT NOT NULL,
  local_ids_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('submitted', 'deleted', 'failed')),
  created_at INTEGER NOT NULL,
  error TEXT
);
)sql";

// The Photos album queue. Every trigger inserts one job or, when the (kind, local_key) job
// exists, raises its desired revision; pending dirty flags are never cleared by a later change.
// Nothing is queued while `inbound` is 1 (the change came from Photos).
std::string photos_job_upsert(std::string_view kind, std::string_view select_key_and_folder,
                              std::string_view desired_favorite, int dirty_title, int dirty_membership) {
  // The inner SELECT must return local_key and folder_id; when it returns no row, nothing is
  // queued. The upsert's right-hand sides read the stored row. A new title (1, 0) followed by a
  // new member (0, 1) leaves both flags at 1 through max, with desired_revision at 2, so neither
  // task is forgotten. If creating the album has begun and its id is not known yet, the state goes
  // to 'pending' and not 'queued', which keeps that unfinished creation distinct. desired_favorite
  // is SQL text: NULL, 1 or 0.
  return "  INSERT INTO apple_photos_organization_jobs (id, kind, local_key, folder_id, desired_favorite, dirty_title, "
         "dirty_membership)\n"
         "  SELECT lower(hex(randomblob(16))), '" + std::string(kind) + "', job.local_key, job.folder_id, " +
         std::string(desired_favorite) + ", " + std::to_string(dirty_title) + ", " + std::to_string(dirty_membership) +
         "\n    FROM (" + std::string(select_key_and_folder) + ") AS job\n"
         "   WHERE (SELECT inbound FROM apple_photos_organization_control WHERE id = 1) = 0\n"
         "  ON CONFLICT(kind, local_key) DO UPDATE SET\n"
         "    desired_revision = desired_revision + 1,\n"
         "    folder_id = excluded.folder_id,\n"
         "    dirty_title = max(dirty_title, excluded.dirty_title),\n"
         "    dirty_membership = max(dirty_membership, excluded.dirty_membership),\n"
         "    state = CASE WHEN creation_started = 1 AND album_id IS NULL THEN 'pending' ELSE 'queued' END,\n"
         "    desired_favorite = excluded.desired_favorite,\n"
         "    error = NULL,\n"
         "    updated_at = " KESTROVA_SQL_NOW_MS ";\n";
}

// The row's own id and folder, when that folder is a Photos source.
std::string photos_own_row(std::string_view row) {
  // A SELECT without FROM but with WHERE gives one row or none, which makes the EXISTS test the
  // switch for the whole job. row is the word NEW or OLD. The id is cast to text because local_key
  // also holds the Photos identifiers of favourites, and the unique key must compare like with
  // like.
  const std::string r(row);
  return "SELECT CAST(" + r + ".id AS TEXT) AS local_key, " + r + ".folder_id AS folder_id WHERE EXISTS "
         "(SELECT 1 FROM apple_photos_sources WHERE folder_id = " + r + ".folder_id)";
}

// The parent collection or group of a member row, with its folder, when that folder is a source.
std::string photos_parent_row(std::string_view parent_table, std::string_view parent_id) {
  // A member row does not know its folder, so the parent is read for it. If the parent has already
  // been deleted the SELECT is empty and no job arises from the member; the parent's own delete
  // trigger takes care of that case.
  return "SELECT CAST(p.id AS TEXT) AS local_key, p.folder_id AS folder_id FROM " + std::string(parent_table) +
         " AS p WHERE p.id = " + std::string(parent_id) +
         " AND EXISTS (SELECT 1 FROM apple_photos_sources WHERE folder_id = p.folder_id)";
}

// The Photos asset behind a favourite image or video row.
std::string photos_favorite_asset(std::string_view media_table, std::string_view media_id) {
  // The path of an imported Photos item is its scheme followed by the id of its
  // apple_photos_assets row, and the join relies on that exact form. At most one asset matches,
  // and an ordinary file matches none. The key is the Photos identifier and not the row number, so
  // it stays the same if the media row is recreated. The media row must still exist when a
  // favourite is deleted, or no job is queued.
  return "SELECT a.local_id AS local_key, a.folder_id AS folder_id FROM " + std::string(media_table) +
         " AS m JOIN apple_photos_assets AS a ON m.path = 'apple-photos://' || a.id WHERE m.id = " +
         std::string(media_id);
}

// The gallery's plain page walks one source's live assets newest first. Without an index in
// that order every page sorts the whole folder (a 100,000-row folder cost ~180 ms a page); the
// key repeats the browse statement's ORDER BY expression exactly, or the planner cannot use it.
// The legacy row ids ride along so that a page reads no asset row, only its images or videos.
constexpr const char* k072MediaAssetsBrowseIndex = R"sql(
CREATE INDEX media_assets_browse_idx ON media_assets(
  source_id, media_type,
  COALESCE(CAST(modified_at AS INTEGER), CAST(captured_at AS INTEGER)) DESC, id DESC,
  legacy_image_id, legacy_video_id
) WHERE deleted_at IS NULL;
)sql";

// The search filters test membership per asset; without these every filtered search scanned the
// whole membership table for each candidate.
constexpr const char* k073MembershipImageIndexes = R"sql(
CREATE INDEX group_images_image_idx ON group_images(image_id);
CREATE INDEX collection_images_image_idx ON collection_images(image_id);
CREATE INDEX collection_videos_video_idx ON collection_videos(video_id);
CREATE INDEX duplicate_items_image_idx ON duplicate_items(image_id);
CREATE INDEX favorite_images_image_idx ON favorite_images(image_id);
CREATE INDEX favorite_videos_video_idx ON favorite_videos(video_id);
)sql";

// A rescan looks each walked file up by its path; without these that lookup reads the whole table.
constexpr const char* k074MediaPathIndexes = R"sql(
CREATE INDEX images_path_idx ON images(path);
CREATE INDEX videos_path_idx ON videos(path);
)sql";

// Photos favourite marks, the deletion's resolution and its local removal find assets by their
// Photos identifier alone, across every source that shows it; the (folder_id, local_id) key
// cannot serve that, and each lookup read the whole table. A Photos scan refreshes each asset's
// media row by its locator alone, which the (source_id, locator) key cannot serve either: a
// rescan of 50,000 imported assets read the whole media table 50,000 times. The album
// reconciliation reads each mapped collection's members.
constexpr const char* k075PhotosLookupIndexes = R"sql(
CREATE INDEX apple_photos_assets_local_id ON apple_photos_assets(local_id);
CREATE INDEX media_assets_locator_idx ON media_assets(locator);
CREATE INDEX collection_images_collection_idx ON collection_images(collection_id);
CREATE INDEX collection_videos_collection_idx ON collection_videos(collection_id);
)sql";

// A library command of a kind that manages its own transactions holds a claim while it runs; a
// claim that outlives its process tells the next run of the id that the work may have happened.
constexpr const char* k076LibraryCommandClaims = R"sql(
CREATE TABLE library_command_claims (
  command_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  claimed_at INTEGER NOT NULL
);
)sql";

// Lookups by owner that the inspection views make for every group, person and detection of a
// source (collections are served by 075); without these each one reads its whole membership table.
constexpr const char* k077OwnerLookupIndexes = R"sql(
CREATE INDEX group_images_group_idx ON group_images(group_id);
CREATE INDEX group_keywords_group_idx ON group_keywords(group_id);
CREATE INDEX face_images_face_idx ON face_images(face_id);
CREATE INDEX face_videos_face_idx ON face_videos(face_id);
CREATE INDEX face_images_embedding_idx ON face_images(embedding_id);
CREATE INDEX face_videos_embedding_idx ON face_videos(embedding_id);
)sql";
// A browse over every source (the assistants' search_media without a source) has no source to
// lead with, so media_assets_browse_idx cannot give its order and every page sorted the whole
// library (~330 ms at 100,000 pictures). The devices and sources ride along so that rows skipped
// on the way to a page, or left out by a membership filter, read no asset row.
constexpr const char* k079MediaAssetsTypeBrowseIndex = R"sql(
CREATE INDEX media_assets_type_browse_idx ON media_assets(
  media_type,
  COALESCE(CAST(modified_at AS INTEGER), CAST(captured_at AS INTEGER)) DESC, id DESC,
  source_id, device_id, legacy_image_id, legacy_video_id
) WHERE deleted_at IS NULL;
)sql";

// The claim takes the most urgent due job. persistent_jobs_claim_idx leads with the due time, so
// it cannot give that order, and every claim read and sorted every due job: a burst of a thousand
// short jobs spent a third of the worker's time there. This index holds only the waiting jobs, in
// the claim's order (rowid last), so the claim stops at the first one that is due.
constexpr const char* k080QueueClaimOrderIndex = R"sql(
CREATE INDEX persistent_jobs_waiting_idx ON persistent_jobs(priority, created_at) WHERE state IN ('queued', 'retry');
)sql";

// A new process's first search reads the filter columns of every live asset once, and checks each
// asset's image or video row exists. From the tables that meant every wide row (locators, file
// names, fingerprints, paths, hashes); these indexes hold only those columns, pictures and videos
// apart, in the order of the image and video rows the read joins, and the image and video ids on
// their own. deleted_at is in the keys only so the planner sees the asset indexes as covering.
constexpr const char* k081MediaAssetsCatalogueIndexes = R"sql(
CREATE INDEX media_assets_image_catalogue_idx ON media_assets(
  legacy_image_id, id, media_type, source_id, device_id, captured_at, modified_at, deleted_at
) WHERE deleted_at IS NULL AND legacy_image_id IS NOT NULL;
CREATE INDEX media_assets_video_catalogue_idx ON media_assets(
  legacy_video_id, id, media_type, source_id, device_id, captured_at, modified_at, deleted_at
) WHERE deleted_at IS NULL AND legacy_video_id IS NOT NULL;
CREATE INDEX images_catalogue_idx ON images(id);
CREATE INDEX videos_catalogue_idx ON videos(id);
)sql";

// Group ends were once stored as the UTC midnight that starts the end day, and read as "through
// that day". Ends are now exact seconds, so such an end moves to the last second of its day; a
// later extension would otherwise drop the end day's automatic members.
constexpr const char* k082GroupEndsThroughTheirLastSecond = R"sql(
UPDATE groups SET end_timestamp = end_timestamp + 86399
 WHERE end_timestamp IS NOT NULL AND end_timestamp % 86400 = 0;
)sql";

// The device a folder's files were last found on: a scan that finds the folder on another
// device (an unmounted drive's empty mount point) keeps the folder's rows instead of removing them.
constexpr const char* k083FolderDevice = "ALTER TABLE folders ADD COLUMN device_id INTEGER;";

// Size and modification time (nanoseconds) of a media file when its row was last written from
// it, so that a scan re-reads a file edited while the application was closed without hashing
// every unchanged file. NULL: not known yet.
constexpr const char* k084MediaFileStamps = R"sql(
ALTER TABLE images ADD COLUMN file_size INTEGER;
ALTER TABLE images ADD COLUMN file_mtime_ns INTEGER;
ALTER TABLE videos ADD COLUMN file_size INTEGER;
ALTER TABLE videos ADD COLUMN file_mtime_ns INTEGER;
)sql";

// The pairs of images the user said are not duplicates of each other, smaller id first. The
// folder's clustering runs again after every scan and would put them back together; it keeps
// them apart instead. A pair goes with either image.
constexpr const char* k085NonDuplicatePairs = R"sql(
CREATE TABLE non_duplicate_pairs (
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  other_image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (image_id, other_image_id),
  CHECK (image_id < other_image_id)
) WITHOUT ROWID;
CREATE INDEX non_duplicate_pairs_other_idx ON non_duplicate_pairs(other_image_id);
)sql";

// The duplicates filter of a search counts the live members of each set a picture is in; with
// only the folder index that read every row of the folder once per picture.
constexpr const char* k087DuplicateItemsClusterIndex = R"sql(
CREATE INDEX duplicate_items_cluster_idx ON duplicate_items(folder_id, cluster_id);
)sql";

// The identity (device and inode) and change time (nanoseconds) of a media file beside its size
// and modification time: a file overwritten with its size and modification time kept is still
// read again, a renamed file is known by its identity, and a file on a drive mounted inside a
// folder is known to lie on that drive. NULL: recorded before these were kept.
constexpr const char* k088MediaFileIdentity = R"sql(
ALTER TABLE images ADD COLUMN file_device INTEGER;
ALTER TABLE images ADD COLUMN file_inode INTEGER;
ALTER TABLE images ADD COLUMN file_ctime_ns INTEGER;
ALTER TABLE videos ADD COLUMN file_device INTEGER;
ALTER TABLE videos ADD COLUMN file_inode INTEGER;
ALTER TABLE videos ADD COLUMN file_ctime_ns INTEGER;
)sql";

// A folder card names the failure of the folder's last finished job of each kind: one lookup per
// folder and kind, where the finished jobs are never deleted.
constexpr const char* k090FinishedJobsByFolderIndex = R"sql(
CREATE INDEX persistent_jobs_finished_idx ON persistent_jobs(entity_id, kind, completed_at)
  WHERE state IN ('completed', 'failed');
)sql";

// Why an organisation edit can no longer be undone (its collection, group or person was deleted
// since); NULL while it can.
constexpr const char* k086OrganizationHistoryUndoRefusal = R"sql(
ALTER TABLE organization_history ADD COLUMN undo_refused TEXT;
)sql";

// Capture queues only this device's rows. Rows of another device (a replicated one) are never
// pushed, so queueing them kept the outbox, the pending count and the initial upload from ever
// reaching zero. The six capture triggers are recreated with the device condition; they keep
// the replica fence they had, and the rows already queued for other devices are dropped.
#define KESTROVA_SQL_REPLICA_FENCE "(SELECT applying FROM cloud_replica_control WHERE id=1)=0"
// column must be a string literal, because the preprocessor joins it to the text that follows. If
// no local_device_id is stored, the comparison gives NULL and the trigger does not fire.
#define KESTROVA_SQL_LOCAL_DEVICE(column) \
  column " = (SELECT value FROM app_settings WHERE key = 'local_device_id')"
// Three conditions together: synchronisation is on, the row belongs to this device, and no replica
// is being applied. Since the text names cloud_replica_control, install_cloud_replica_fence
// recognises such a trigger as already fenced and leaves it alone.
#define KESTROVA_SQL_LOCAL_CAPTURE(column) \
  "(" KESTROVA_SQL_SYNC_MODE " AND " KESTROVA_SQL_LOCAL_DEVICE(column) ") AND " KESTROVA_SQL_REPLICA_FENCE

// The device condition looks at NEW, so a row of another device is skipped whatever changes in it.
// For devices the row's own id is compared, for sources and assets the device_id. The closing
// DELETE uses IS NOT, which treats a missing local_device_id as different from any stored device
// and then empties the outbox; an ordinary <> would compare with NULL and delete nothing.
constexpr const char* k078LocalDeviceSyncCapture =
    "DROP TRIGGER IF EXISTS devices_sync_insert;\n"
    "DROP TRIGGER IF EXISTS devices_sync_update;\n"
    "DROP TRIGGER IF EXISTS media_sources_sync_insert;\n"
    "DROP TRIGGER IF EXISTS media_sources_sync_update;\n"
    "DROP TRIGGER IF EXISTS media_assets_sync_insert;\n"
    "DROP TRIGGER IF EXISTS media_assets_sync_update;\n"
    "CREATE TRIGGER devices_sync_insert AFTER INSERT ON devices WHEN " KESTROVA_SQL_LOCAL_CAPTURE("NEW.id")
    "\nBEGIN\n  " KESTROVA_SQL_OUTBOX_UPSERT("NEW.id", "device", "NEW.id", "'upsert'") "\nEND;\n"
    "CREATE TRIGGER devices_sync_update AFTER UPDATE OF name, platform, last_seen_at, last_indexed_at, revision "
    "ON devices WHEN " KESTROVA_SQL_LOCAL_CAPTURE("NEW.id")
    "\nBEGIN\n  " KESTROVA_SQL_OUTBOX_UPSERT("NEW.id", "device", "NEW.id", "'upsert'") "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_insert AFTER INSERT ON media_sources WHEN "
    KESTROVA_SQL_LOCAL_CAPTURE("NEW.device_id") "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "source", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_sources_sync_update AFTER UPDATE OF device_id, kind, display_name, locator, change_cursor, "
    "revision, deleted_at ON media_sources WHEN " KESTROVA_SQL_LOCAL_CAPTURE("NEW.device_id") "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "source", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_insert AFTER INSERT ON media_assets WHEN "
    KESTROVA_SQL_LOCAL_CAPTURE("NEW.device_id") "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "asset", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "CREATE TRIGGER media_assets_sync_update AFTER UPDATE OF device_id, source_id, media_type, locator, filename, "
    "mime_type, width, height, duration_ms, captured_at, modified_at, fingerprint, revision, deleted_at ON media_assets "
    "WHEN " KESTROVA_SQL_LOCAL_CAPTURE("NEW.device_id") "\nBEGIN\n  "
    KESTROVA_SQL_OUTBOX_UPSERT("NEW.device_id", "asset", "NEW.id", KESTROVA_SQL_TOMBSTONE_OPERATION) "\nEND;\n"
    "DELETE FROM sync_outbox WHERE device_id IS NOT (SELECT value FROM app_settings WHERE key = 'local_device_id');\n";

// An asset publishes the last component of its path as its file name, never the whole path: the
// cloud shows the name beside other devices' and must not learn the folder layout. The asset
// triggers wrote the path itself (the insert's was mended only once a vector was staged), so they
// are recreated with the name, keeping the replica fence 067 gave them; a Photos row keeps the
// name its scan gives it. This device's rows written before are corrected at a new revision, so
// that the corrected name is pushed.
#define KESTROVA_SQL_FILE_NAME(path)                                                               \
  "COALESCE(NULLIF(substr(" path ", length(rtrim(" path ", replace(" path ", '/', ''))) + 1), ''), " \
  path ")"
// The first 13 characters are compared because 'apple-photos:' is 13 long. For other paths the
// file name fragment strips trailing characters other than '/' and cuts there: '/a/b/c.jpg' is
// trimmed to '/a/b/', 5 characters, so the name starts at the sixth and is 'c.jpg'. A path that
// ends in '/' would leave nothing, and COALESCE then returns the whole path. kept is the
// expression used for a Photos row.
#define KESTROVA_SQL_ASSET_NAME(path, kept)                                                  \
  "CASE WHEN substr(" path ", 1, 13) = 'apple-photos:' THEN " kept " ELSE " KESTROVA_SQL_FILE_NAME(path) \
  " END"

// In the insert triggers a Photos row starts with its path as the name, since no better one is
// known yet; in the update triggers kept is filename, the value already stored, so a later scan
// does not lose it. The correction at the end touches just the rows whose name differs from the
// computed one, so correct rows keep their revision. Its change of filename and revision fires
// media_assets_sync_update, which queues the asset when synchronisation is on.
constexpr const char* k089MediaAssetFileNames =
    "DROP TRIGGER IF EXISTS images_create_media_asset;\n"
    "DROP TRIGGER IF EXISTS videos_create_media_asset;\n"
    "DROP TRIGGER IF EXISTS images_update_media_asset;\n"
    "DROP TRIGGER IF EXISTS videos_update_media_asset;\n"
    "CREATE TRIGGER images_create_media_asset AFTER INSERT ON images WHEN " KESTROVA_SQL_REPLICA_FENCE "\n"
    "BEGIN\n"
    "  UPDATE images SET asset_uuid = COALESCE(NEW.asset_uuid, " KESTROVA_SQL_UUID ") WHERE id = NEW.id;\n"
    "  INSERT OR IGNORE INTO media_assets (id, device_id, source_id, legacy_image_id, media_type, locator, filename,\n"
    "                                      captured_at, modified_at, fingerprint, created_at, updated_at)\n"
    "  SELECT i.asset_uuid, s.device_id, s.id, i.id, 'image', i.path, " KESTROVA_SQL_ASSET_NAME("i.path", "i.path") ",\n"
    "         CAST(i.image_created_at AS TEXT), CAST(i.image_modified_at AS TEXT), i.hash,\n"
    "         " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS "\n"
    "    FROM images i\n"
    "    JOIN folders f ON f.id = i.folder_id\n"
    "    JOIN media_sources s ON s.id = f.source_uuid\n"
    "   WHERE i.id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER videos_create_media_asset AFTER INSERT ON videos WHEN " KESTROVA_SQL_REPLICA_FENCE "\n"
    "BEGIN\n"
    "  UPDATE videos SET asset_uuid = COALESCE(NEW.asset_uuid, " KESTROVA_SQL_UUID ") WHERE id = NEW.id;\n"
    "  INSERT OR IGNORE INTO media_assets (id, device_id, source_id, legacy_video_id, media_type, locator, filename,\n"
    "                                      duration_ms, captured_at, modified_at, fingerprint, created_at, updated_at)\n"
    "  SELECT v.asset_uuid, s.device_id, s.id, v.id, 'video', v.path, " KESTROVA_SQL_ASSET_NAME("v.path", "v.path")
    ", v.duration * 1000,\n"
    "         CAST(v.video_created_at AS TEXT), CAST(v.video_modified_at AS TEXT), v.hash,\n"
    "         " KESTROVA_SQL_NOW_MS ", " KESTROVA_SQL_NOW_MS "\n"
    "    FROM videos v\n"
    "    JOIN folders f ON f.id = v.folder_id\n"
    "    JOIN media_sources s ON s.id = f.source_uuid\n"
    "   WHERE v.id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER images_update_media_asset\n"
    "AFTER UPDATE OF path, hash, image_created_at, image_modified_at ON images\n"
    "WHEN (NEW.asset_uuid IS NOT NULL) AND " KESTROVA_SQL_REPLICA_FENCE "\n"
    "BEGIN\n"
    "  UPDATE media_assets\n"
    "     SET locator = NEW.path, filename = " KESTROVA_SQL_ASSET_NAME("NEW.path", "filename") ",\n"
    "         captured_at = CAST(NEW.image_created_at AS TEXT), modified_at = CAST(NEW.image_modified_at AS TEXT),\n"
    "         fingerprint = NEW.hash, revision = revision + 1, updated_at = " KESTROVA_SQL_NOW_MS "\n"
    "   WHERE id = NEW.asset_uuid;\n"
    "END;\n"
    "CREATE TRIGGER videos_update_media_asset\n"
    "AFTER UPDATE OF path, hash, duration, video_created_at, video_modified_at ON videos\n"
    "WHEN (NEW.asset_uuid IS NOT NULL) AND " KESTROVA_SQL_REPLICA_FENCE "\n"
    "BEGIN\n"
    "  UPDATE media_assets\n"
    "     SET locator = NEW.path, filename = " KESTROVA_SQL_ASSET_NAME("NEW.path", "filename")
    ", duration_ms = NEW.duration * 1000,\n"
    "         captured_at = CAST(NEW.video_created_at AS TEXT), modified_at = CAST(NEW.video_modified_at AS TEXT),\n"
    "         fingerprint = NEW.hash, revision = revision + 1, updated_at = " KESTROVA_SQL_NOW_MS "\n"
    "   WHERE id = NEW.asset_uuid;\n"
    "END;\n"
    "UPDATE media_assets SET filename = " KESTROVA_SQL_FILE_NAME("locator") ", revision = revision + 1,\n"
    "       updated_at = " KESTROVA_SQL_NOW_MS "\n"
    " WHERE deleted_at IS NULL AND (legacy_image_id IS NOT NULL OR legacy_video_id IS NOT NULL)\n"
    "   AND substr(locator, 1, 13) <> 'apple-photos:'\n"
    "   AND device_id = (SELECT value FROM app_settings WHERE key = 'local_device_id')\n"
    "   AND filename IS NOT " KESTROVA_SQL_FILE_NAME("locator") ";\n";

// Tables come first, then the control row, then jobs for the collections and groups already in
// Photos folders, and the triggers last. Those first jobs have both dirty flags set, so title and
// members are written in full; existing favourites are not queued. A job counts as open while
// desired_revision exceeds completed_revision, and the three partial indexes cover just such jobs.
// Like the replica fence, the triggers depend on the single control row being present, because a
// missing inbound value would read as NULL.
std::string migration_071_apple_photos_organization() {
  std::string sql = R"sql(
CREATE TABLE apple_photos_organization_control (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  inbound INTEGER NOT NULL DEFAULT 0,
  native_epoch INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE apple_photos_album_links (
  kind TEXT NOT NULL CHECK (kind IN ('collection', 'group')),
  local_id INTEGER NOT NULL,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  album_id TEXT NOT NULL,
  PRIMARY KEY (kind, local_id),
  UNIQUE (folder_id, album_id)
);
CREATE TABLE apple_photos_organization_jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('collection', 'group', 'favorite')),
  local_key TEXT NOT NULL,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  desired_revision INTEGER NOT NULL DEFAULT 1,
  completed_revision INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued',
  desired_favorite INTEGER,
  dirty_title INTEGER NOT NULL DEFAULT 0,
  dirty_membership INTEGER NOT NULL DEFAULT 0,
  creation_token TEXT,
  creation_started INTEGER NOT NULL DEFAULT 0,
  album_id TEXT,
  error TEXT,
  created_at INTEGER NOT NULL DEFAULT ()sql" KESTROVA_SQL_NOW_MS R"sql(),
  updated_at INTEGER NOT NULL DEFAULT ()sql" KESTROVA_SQL_NOW_MS R"sql(),
  UNIQUE (kind, local_key)
);
CREATE INDEX apple_photos_jobs_pending ON apple_photos_organization_jobs(created_at, id)
  WHERE desired_revision > completed_revision;
CREATE INDEX apple_photos_jobs_pending_source ON apple_photos_organization_jobs(folder_id, state, updated_at DESC)
  WHERE desired_revision > completed_revision;
CREATE INDEX apple_photos_jobs_ready ON apple_photos_organization_jobs(updated_at, id)
  WHERE desired_revision > completed_revision AND state != 'failed';
CREATE TABLE apple_photos_organization_applied (
  job_id TEXT NOT NULL REFERENCES apple_photos_organization_jobs(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  PRIMARY KEY (job_id, revision)
);
CREATE TABLE apple_photos_undo_jobs (
  history_id TEXT NOT NULL REFERENCES organization_history(id) ON DELETE CASCADE,
  job_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY (history_id, job_id)
);
INSERT INTO apple_photos_organization_control (id, inbound, native_epoch) VALUES (1, 0, 0);
INSERT INTO apple_photos_organization_jobs (id, kind, local_key, folder_id, dirty_title, dirty_membership)
SELECT lower(hex(randomblob(16))), 'collection', CAST(c.id AS TEXT), c.folder_id, 1, 1
  FROM collections AS c WHERE EXISTS (SELECT 1 FROM apple_photos_sources WHERE folder_id = c.folder_id)
ON CONFLICT(kind, local_key) DO NOTHING;
INSERT INTO apple_photos_organization_jobs (id, kind, local_key, folder_id, dirty_title, dirty_membership)
SELECT lower(hex(randomblob(16))), 'group', CAST(g.id AS TEXT), g.folder_id, 1, 1
  FROM groups AS g WHERE EXISTS (SELECT 1 FROM apple_photos_sources WHERE folder_id = g.folder_id)
ON CONFLICT(kind, local_key) DO NOTHING;
)sql";
  // The second name of each pair goes into the kind column and must be one of the words its CHECK
  // allows.
  for (const auto& [table, kind] : {std::pair{"collections", "collection"}, std::pair{"groups", "group"}}) {
    const std::string t(table);
    sql += trigger_sql("photos_" + t + "_insert", "AFTER INSERT ON " + t,
                       photos_job_upsert(kind, photos_own_row("NEW"), "NULL", 1, 1));
    // Limited to name, since that is the part of the row an album shows; it sets the title flag
    // and leaves the membership flag as it was.
    sql += trigger_sql("photos_" + t + "_update", "AFTER UPDATE OF name ON " + t,
                       photos_job_upsert(kind, photos_own_row("NEW"), "NULL", 1, 0));
    // Reads OLD, as the row is already gone. Both flags are 0 because neither title nor members
    // are left to write, but the conflict branch still raises desired_revision, and that alone
    // opens the job again.
    sql += trigger_sql("photos_" + t + "_delete", "AFTER DELETE ON " + t,
                       photos_job_upsert(kind, photos_own_row("OLD"), "NULL", 0, 0));
  }
  // Describes one membership table: where its parent lives, which column points there, and the job
  // kind of the parent.
  struct Members {
    const char* table;
    const char* parent;
    const char* parent_column;
    const char* kind;
  };
  // Image and video members of a collection both lead to the job keyed by that collection, so
  // adding twenty photos and two videos gives one job whose desired revision has risen 22 times,
  // not 22 jobs.
  for (const Members& m : {Members{"collection_images", "collections", "collection_id", "collection"},
                           Members{"collection_videos", "collections", "collection_id", "collection"},
                           Members{"group_images", "groups", "group_id", "group"}}) {
    const std::string t(m.table);
    const std::string c(m.parent_column);
    sql += trigger_sql("photos_" + t + "_insert", "AFTER INSERT ON " + t,
                       photos_job_upsert(m.kind, photos_parent_row(m.parent, "NEW." + c), "NULL", 0, 1));
    // Has no column list, so a change of is_removed alone also queues the parent with its
    // membership flag set.
    sql += trigger_sql("photos_" + t + "_update", "AFTER UPDATE ON " + t,
                       photos_job_upsert(m.kind, photos_parent_row(m.parent, "NEW." + c), "NULL", 0, 1));
    // Uses OLD to find the parent, which is then read from its own table. When the parent has been
    // deleted first, the lookup is empty and this trigger adds nothing.
    sql += trigger_sql("photos_" + t + "_delete", "AFTER DELETE ON " + t,
                       photos_job_upsert(m.kind, photos_parent_row(m.parent, "OLD." + c), "NULL", 0, 1));
  }
  // Both dirty flags stay 0 for favourites, because the wanted state travels in desired_favorite.
  // Marking and unmarking a photo meets the same job, so the last action decides: mark, unmark,
  // mark ends with 1 at revision 3.
  sql += trigger_sql("photos_favorite_image_insert", "AFTER INSERT ON favorite_images",
                     photos_job_upsert("favorite", photos_favorite_asset("images", "NEW.image_id"), "1", 0, 0));
  // Queues 0 for the asset behind the deleted row. The favourite must be removed while its image
  // row is still there, since the path that leads to the Photos asset is read from images.
  sql += trigger_sql("photos_favorite_image_delete", "AFTER DELETE ON favorite_images",
                     photos_job_upsert("favorite", photos_favorite_asset("images", "OLD.image_id"), "0", 0, 0));
  sql += trigger_sql("photos_favorite_video_insert", "AFTER INSERT ON favorite_videos",
                     photos_job_upsert("favorite", photos_favorite_asset("videos", "NEW.video_id"), "1", 0, 0));
  sql += trigger_sql("photos_favorite_video_delete", "AFTER DELETE ON favorite_videos",
                     photos_job_upsert("favorite", photos_favorite_asset("videos", "OLD.video_id"), "0", 0, 0));
  return sql;
}

// Changes single bytes and never the length, so a position found in the result is valid in the
// original text; install_cloud_replica_fence cuts the original at such positions. Bytes of a
// multi-byte UTF-8 character lie outside a to z and pass through, and the locale has no influence
// as toupper would give it.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Inside double quotes SQL reads a doubled quote as one, so the name a"b becomes "a""b". Without
// that, a quote in a trigger name would end the identifier early and the rest would be read as
// SQL.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// The C++ side of KESTROVA_SQL_UUID, with the same layout and lower case, for ids that must be
// known before the insert. sodium_init returns 1 when the library is already initialised, and only
// a negative result is a failure, so calling this for each row is allowed.
std::string new_uuid_v4() {
  if (sodium_init() < 0) throw Error("failed to initialise the random generator");
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Keeps the low four bits and sets the high ones to the version: 0xb7 becomes 0x47, so the third
  // block starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to binary 10 and keeps the other six: 0xf3 becomes 0xb3. The fourth
  // block therefore starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10, which splits the 32 digits into 8-4-4-4-12 and
    // gives the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// Unix milliseconds, the unit of KESTROVA_SQL_NOW_MS, so times written from C++ and from triggers
// can be compared directly.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The last component of a path, when there is one; the whole text otherwise.
std::string last_component_or_whole(const std::string& path) {
  // filename() is empty when the path ends in a separator, as in '/photos/'; the whole text is
  // returned then, so a display name or file name is not left blank. For '/home/me/a.jpg' the
  // result is 'a.jpg'.
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

// The position in this list decides the order of execution, not the place of a constant in the
// source, where a few stand out of sequence. Names are what a library records, so renaming an
// entry would make it look missing and run again. Later entries build on earlier ones: 071 refers
// to the sources of 070 and the history of 063, and 078 and 089 read the control table of 067.
const std::vector<Migration>& migration_list() {
  // A local static is built at the first call, once even if threads arrive together, and lives
  // until the process ends, so callers may keep the reference. The entries made by functions have
  // their SQL assembled at that moment.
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
      {"040_cross_device_index", k040CrossDeviceIndex},
      {"041_cross_device_triggers", k041CrossDeviceTriggers},
      {"042_sync_outbox_projection", k042SyncOutboxProjection},
      {"043_remote_sync_receipts", k043RemoteSyncReceipts},
      {"044_device_and_source_sync_updates", k044DeviceAndSourceSyncUpdates},
      {"045_video_embedding_timestamps", k045VideoEmbeddingTimestamps},
      {"046_library_management_commands", k046LibraryManagementCommands},
      {"047_reindex_legacy_long_video_timestamps", k047ReindexLegacyLongVideoTimestamps},
      {"048_inference_defaults_disabled", k048InferenceDefaultsDisabled},
      {"049_initial_sync_progress", k049InitialSyncProgress},
      {"050_compact_sync_outbox", k050CompactSyncOutbox},
      {"051_folder_names", k051FolderNames},
      {"052_modified_time_browse_indexes", k052ModifiedTimeBrowseIndexes},
      {"053_explicit_cloud_sync_setting", k053ExplicitCloudSyncSetting},
      {"054_independent_face_inference_setting", k054IndependentFaceInferenceSetting},
      {"055_incremental_remote_sync", k055IncrementalRemoteSync},
      {"056_incremental_catalog_projection", migration_056_incremental_catalog_projection()},
      {"057_complete_catalog_dirty_triggers", migration_057_complete_catalog_dirty_triggers()},
      {"058_normalized_remote_domain", migration_058_normalized_remote_domain()},
      {"059_queue_follow_up_after_running", k059QueueFollowUpAfterRunning},
      {"060_copy_safe_capture_timestamps", k060CopySafeCaptureTimestamps},
      {"061_recoverable_library_actions", k061RecoverableLibraryActions},
      {"062_capture_metadata_evidence", k062CaptureMetadataEvidence},
      {"063_organization_history", k063OrganizationHistory},
      {"064_scan_coverage", k064ScanCoverage},
      {"065_recovery_retention", k065RecoveryRetention},
      {"066_onedrive_sources", k066OnedriveSources},
      {"067_cloud_source_replicas", k067CloudSourceReplicas},
      {"068_cloud_replica_sessions", k068CloudReplicaSessions},
      {"069_cloud_output_cache", k069CloudOutputCache},
      {"070_apple_photos_sources", k070ApplePhotosSources},
      {"071_apple_photos_organization", migration_071_apple_photos_organization()},
      {"072_media_assets_browse_index", k072MediaAssetsBrowseIndex},
      {"073_membership_image_indexes", k073MembershipImageIndexes},
      {"074_media_path_indexes", k074MediaPathIndexes},
      {"075_photos_lookup_indexes", k075PhotosLookupIndexes},
      {"076_library_command_claims", k076LibraryCommandClaims},
      {"077_owner_lookup_indexes", k077OwnerLookupIndexes},
      {"078_local_device_sync_capture", k078LocalDeviceSyncCapture},
      {"079_media_assets_type_browse_index", k079MediaAssetsTypeBrowseIndex},
      {"080_queue_claim_order_index", k080QueueClaimOrderIndex},
      {"081_media_assets_catalogue_indexes", k081MediaAssetsCatalogueIndexes},
      {"082_group_ends_through_their_last_second", k082GroupEndsThroughTheirLastSecond},
      {"083_folder_device", k083FolderDevice},
      {"084_media_file_stamps", k084MediaFileStamps},
      {"085_non_duplicate_pairs", k085NonDuplicatePairs},
      {"086_organization_history_undo_refusal", k086OrganizationHistoryUndoRefusal},
      {"087_duplicate_items_cluster_index", k087DuplicateItemsClusterIndex},
      {"088_media_file_identity", k088MediaFileIdentity},
      {"089_media_asset_file_names", k089MediaAssetFileNames},
      {"090_finished_jobs_by_folder_index", k090FinishedJobsByFolderIndex},
  };
  return list;
}

// Rewrites the triggers present at the time of the call so that they stay quiet while a replica is
// being applied. cloud_replica_control must exist with its row, so 067 has to come first. Triggers
// that already name that table are skipped, which makes a second call harmless to them. A trigger
// created later is not covered unless it carries the condition itself, so the place of this call
// among the entries decides which triggers get it.
void install_cloud_replica_fence(Db& db) {
  // The trailing space is needed: BEGIN is appended directly, and without it the text would read
  // 0BEGIN, which SQLite cannot parse.
  static constexpr std::string_view kGuard = "(SELECT applying FROM cloud_replica_control WHERE id=1)=0 ";
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    // The names and texts are copied out and the query is closed at the end of this block before
    // any trigger is touched. Dropping and creating triggers changes the very table the query
    // reads, and SQLite may refuse or disturb a schema change under an open read.
    auto query = db.prepare("SELECT name,sql FROM sqlite_master WHERE type='trigger' AND sql IS NOT NULL");
    while (query.step()) triggers.emplace_back(query.column_text(0), query.column_text(1));
  }
  for (const auto& [name, text] : triggers) {
    // Recognises a fenced trigger by the table name anywhere in its text, body included. Without
    // the test a repeated call would add the same condition once more each time.
    if (text.find("cloud_replica_control") != std::string::npos) continue;
    const std::string upper = ascii_upper(text);
    // Stored trigger text keeps the letter case it was written in, so the search runs on an
    // upper-case copy. The first match is taken as the start of the body, which holds as long as
    // neither the name nor the condition contains the word.
    const std::size_t begin = upper.find("BEGIN");
    // A trigger that cannot be split cannot be fenced, and leaving it as it was would let
    // replicated rows pass for local edits, so the upgrade stops instead.
    if (begin == std::string::npos) throw Error("Invalid database trigger");
    std::string head = text.substr(0, begin);
    // Removes the line break or blanks in front of BEGIN, so the closing parenthesis or the new
    // WHEN follows the last word of the head. The check for an empty string has to come first, as
    // back() on one is undefined.
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\n' || head.back() == '\r')) {
      head.pop_back();
    }
    const std::string body = text.substr(begin);
    // Searches the head alone, since CASE WHEN is common in the bodies. The pattern is five
    // characters with its space, which is the 5 skipped below, so a trigger's WHEN must be
    // followed by a blank and not by a line break to be recognised.
    const std::size_t when = ascii_upper(head).find("WHEN ");
    std::string new_head;
    if (when != std::string::npos) {
      // The old condition goes into parentheses because AND binds tighter than OR: 'a OR b AND
      // fence' would leave a unfenced. As an example, 'WHEN NEW.x IS NULL' becomes 'WHEN (NEW.x IS
      // NULL) AND' followed by the fence.
      new_head = head.substr(0, when) + " WHEN (" + head.substr(when + 5) + ") AND ";
    } else {
      new_head = head + " WHEN ";
    }
    // Drop and create go in one batch under the same name; SQLite has no statement that alters a
    // trigger. The body is reused exactly as stored, from BEGIN to END, so only the condition
    // differs afterwards.
    db.execute_batch("DROP TRIGGER " + quote_identifier(name) + "; " + new_head + std::string(kGuard) + body);
  }
}

// A legacy library may hold two rows with one path in one folder; the second gets no asset
// (as the insert triggers do) instead of failing the whole upgrade on the live-locator index.
#define kSkipLiveLocatorConflict "ON CONFLICT DO NOTHING"

// Gives rows from before 041 what its triggers give new ones: the device first, then a source for
// each folder, then an asset for each image and video, because each step refers to the one before
// it. It selects just rows whose id is missing or points to nothing, so it can run again and finds
// little to do. It reads folders.name, so 051 must have been applied.
void backfill_stable_identities(Db& db) {
  // Read once, so all rows written in this run carry the same time.
  const std::int64_t now = now_ms();

  std::string device_id;
  // The stored id is kept whenever there is one. It is the identity under which this device's
  // sources, assets and outbox rows are filed, and a fresh id on a later run would make them
  // belong to another device.
  if (auto stored = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'")) {
    device_id = *stored;
  } else {
    device_id = new_uuid_v4();
  }
  // Stored before any source or asset is written, because the capture triggers compare each new
  // row with this setting, and the folder trigger of 041 creates no source without it.
  db.execute("INSERT INTO app_settings (key, value) VALUES ('local_device_id', ?1) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             device_id);
  // This build runs on Linux; the name follows the platform it reports.
  db.execute("INSERT INTO devices (id, name, platform, last_seen_at, created_at, updated_at) "
             "VALUES (?1, 'This linux device', 'linux', ?2, ?2, ?2) "
             "ON CONFLICT(id) DO UPDATE SET last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at",
             device_id, now);

  // Holds a copy of the row, so the query can finish before the loop below updates the table it
  // reads from.
  struct FolderRow {
    std::int64_t id;
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> source_uuid;
  };
  std::vector<FolderRow> folders;
  {
    // Covers two cases: a folder that never got an id, and one whose id has no media_sources row,
    // which happens when it was inserted while local_device_id was not yet stored.
    auto query = db.prepare(
        "SELECT id, path, name, source_uuid FROM folders "
        "WHERE source_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_sources WHERE media_sources.id = folders.source_uuid)");
    while (query.step()) {
      folders.push_back({query.column_int64(0), query.column_text(1), query.column_optional_text(2),
                         query.column_optional_text(3)});
    }
  }
  for (const auto& folder : folders) {
    // An id already on the folder is kept, so references to it stay valid. The argument of
    // value_or is evaluated either way, and the id drawn for such a folder is simply discarded.
    const std::string source_id = folder.source_uuid.value_or(new_uuid_v4());
    // Neither path nor name is in the SET list, so folders_update_media_source does not fire and
    // the source is written by the INSERT below alone.
    db.execute("UPDATE folders SET source_uuid = ?1 WHERE id = ?2", source_id, folder.id);
    // A folder without a name shows the last part of its path: '/home/me/Pictures' appears as
    // 'Pictures'.
    const std::string display_name = folder.name ? *folder.name : last_component_or_whole(folder.path);
    // ?6 is used for both times. Should the id exist after all, created_at and revision keep their
    // values, while the folder link is renewed and deleted_at is cleared, which revives a
    // tombstoned source.
    db.execute(
        "INSERT INTO media_sources (id, device_id, legacy_folder_id, kind, display_name, locator, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'filesystem', ?4, ?5, ?6, ?6) "
        "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, legacy_folder_id = excluded.legacy_folder_id, "
        "display_name = excluded.display_name, locator = excluded.locator, updated_at = excluded.updated_at, "
        "deleted_at = NULL",
        source_id, device_id, folder.id, display_name, folder.path, now);
  }

  // One shape for images and videos. The capture times are text, since both queries cast them for
  // the text columns of media_assets, and duration is 0 for an image and not used there.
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
  // Runs the same steps for either table; the flag selects the query, the id update and the
  // insert. All rows are read before the first write, for the same reason as with the folders.
  auto fill_assets = [&](bool video) {
    std::vector<MediaRow> rows;
    {
      // Both queries return eight columns in the same order, with a constant 0 as the image's
      // duration, so the code that reads them needs no second version. A column added to one must
      // be added to the other.
      auto query = db.prepare(
          video ? "SELECT id, path, folder_id, hash, asset_uuid, CAST(video_created_at AS TEXT), "
                  "CAST(video_modified_at AS TEXT), duration FROM videos "
                  "WHERE asset_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_assets WHERE media_assets.id = videos.asset_uuid)"
                : "SELECT id, path, folder_id, hash, asset_uuid, CAST(image_created_at AS TEXT), "
                  "CAST(image_modified_at AS TEXT), 0 FROM images "
                  "WHERE asset_uuid IS NULL OR NOT EXISTS (SELECT 1 FROM media_assets WHERE media_assets.id = images.asset_uuid)");
      while (query.step()) {
        // Reading text or a fraction with column_int64 would convert it silently, so 'abc' would
        // become a duration of 0. The storage type is checked first, and a NULL is refused as
        // well. Column 7 is the duration, counted from 0.
        if (video && sqlite3_column_type(query.raw(), 7) != SQLITE_INTEGER) {
          throw Error(std::string("invalid video duration for video ") + std::to_string(query.column_int64(0)));
        }
        rows.push_back({query.column_int64(0), query.column_text(1), query.column_optional_int64(2),
                        query.column_text(3), query.column_optional_text(4), query.column_optional_text(5),
                        query.column_optional_text(6), query.column_int64(7)});
      }
    }
    for (const auto& row : rows) {
      // Without a folder there is no source, and media_assets.source_id is NOT NULL. The row keeps
      // its NULL asset_uuid and is picked up by a later run once it has a folder.
      if (!row.folder_id) continue;
      auto folder = db.prepare("SELECT source_uuid FROM folders WHERE id = ?1");
      folder.bind(1, *row.folder_id);
      // Skips a row whose folder_id names a folder that no longer exists, which can occur where
      // foreign keys were not enforced.
      if (!folder.step()) continue;
      const std::optional<std::string> source_id = folder.column_optional_text(0);
      // The loop over the folders has already given an id to each one that lacked it, so a NULL
      // here means that the data contradicts that step, and the upgrade stops instead of writing
      // an asset without a source.
      if (!source_id) throw Error("invalid column type Null for the folder's source_uuid");
      // Keeps an id that is already there, as with the folders, so whatever refers to the asset
      // still finds it.
      const std::string asset_id = row.asset_uuid.value_or(new_uuid_v4());
      // Written even if the insert below is then skipped because a live asset of the same source
      // has that path. Such a row has an id without an asset, so each later run selects it again
      // and skips it again for as long as the other asset is live.
      db.execute(video ? "UPDATE videos SET asset_uuid = ?1 WHERE id = ?2" : "UPDATE images SET asset_uuid = ?1 WHERE id = ?2",
                 asset_id, row.id);
      const std::string filename = last_component_or_whole(row.path);
      if (video) {
        std::int64_t duration_ms = 0;
        // Seconds become milliseconds. The largest duration that fits is 9223372036854775 seconds;
        // one more overflows, and the result is then set to the largest 64-bit number, or the
        // smallest for a negative duration. The builtin leaves a wrapped value behind on overflow,
        // so duration_ms has to be assigned again.
        if (__builtin_mul_overflow(row.duration, std::int64_t{1000}, &duration_ms)) {
          duration_ms = row.duration < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        // Two conflict clauses with different tasks: a row with the same id is brought up to date
        // and revived, while a clash on another unique index, such as the live locator of the
        // source, drops the insert silently. The first clause does not touch revision or
        // created_at. ?11 supplies both times.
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
        // The image form without duration_ms, so the parameters after the file name are numbered
        // one lower than for videos and the time is ?10. Keep the numbers in step with the
        // argument list when a column is added.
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
  // Called after the folder loop, since each asset takes its source from folders.source_uuid.
  // Images and videos do not depend on each other, so their order is free.
  fill_assets(false);
  fill_assets(true);
}

}  // namespace kestrova::db

// The back end compiles in batches of sources: the SQL fragments stay this file's own.
#undef KESTROVA_SQL_NOW_MS
#undef KESTROVA_SQL_UUID
#undef KESTROVA_SQL_SYNC_MODE_042
#undef KESTROVA_SQL_OUTBOX_042_COLUMNS
#undef KESTROVA_SQL_DEVICE_042_ROW
#undef KESTROVA_SQL_SOURCE_042_ROW
#undef KESTROVA_SQL_ASSET_042_ROW
#undef KESTROVA_SQL_DROP_LONG_VIDEO_FRAMES
#undef KESTROVA_SQL_SYNC_MODE
#undef KESTROVA_SQL_OUTBOX_UPSERT
#undef KESTROVA_SQL_TOMBSTONE_OPERATION
#undef KESTROVA_SQL_FOLDER_DISPLAY_NAME
#undef KESTROVA_SQL_REPLICA_FENCE
#undef KESTROVA_SQL_LOCAL_DEVICE
#undef KESTROVA_SQL_LOCAL_CAPTURE
#undef KESTROVA_SQL_FILE_NAME
#undef KESTROVA_SQL_ASSET_NAME
#undef kSkipLiveLocatorConflict
