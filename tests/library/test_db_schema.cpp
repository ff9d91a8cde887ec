// The schema the 73 migrations build: its size, the replica fence, the identity and sync
// triggers, the backfill of older libraries, and upgrades of libraries that already hold rows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include "base/logging.h"

#include "library/db.h"
#include "library/db_migrations.h"
#include "support/paths.h"

namespace kestrova::db {
namespace {

using test::TempDir;

// A query that yields no value gives -1, which differs from every non-negative number the tests
// expect, so a missing row fails the comparison instead of passing as 0. The helper also reads
// single integer columns and 0/1 conditions, not only COUNT(*).
std::int64_t count(Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

// Throws instead of using an ASSERT, because gtest's fatal assertions only work in functions
// returning void. An exception thrown here still fails the calling test, with the open error's
// message in the report.
Db open_new_library(const TempDir& dir) {
  auto opened = open_library_database(dir.path());
  if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
  return std::move(*opened);
}

// A library as an older build left it: every migration of the list up to and including `last`,
// recorded in `migrations`, without the runner's extra steps.
Db build_library_through(const std::filesystem::path& path, std::string_view last) {
  // Comes before the open because the migrations create vec0 virtual tables on this connection.
  register_vector_extension();
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("open failed");
  Db db(handle);
  db.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;");
  // One transaction holds the whole build, so an exception on the way leaves no half-built
  // library, and there is one commit instead of one per migration.
  Transaction tx(db);
  db.execute_batch("CREATE TABLE migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  for (const auto& migration : migration_list()) {
    db.execute_batch(migration.sql);
    // The fence is C++ code, not part of the migration's SQL, so it has to be called at this point
    // in the list. A library cut before 067 therefore has unfenced triggers.
    if (migration.name == "067_cloud_source_replicas") install_cloud_replica_fence(db);
    db.execute("INSERT INTO migrations (name) VALUES (?1)", migration.name);
    // The check follows the insert, so `last` itself is applied and recorded. A name that is not
    // in the list never matches and gives a library with every migration applied.
    if (migration.name == last) break;
  }
  tx.commit();
  return db;
}

// Renders the whole schema as one string, so that two states can be compared with a single
// equality. The fixed order makes the text independent of creation order, and COALESCE covers the
// automatic indexes, whose sql is NULL.
std::string schema_text(Db& db) {
  std::string out;
  auto query = db.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (query.step()) out += query.column_text(0) + " " + query.column_text(1) + ": " + query.column_text(2) + "\n";
  return out;
}

// Leaves out applied_at, so the comparison is about which migrations are recorded and not about
// when they ran.
std::string migration_rows(Db& db) {
  std::string out;
  auto query = db.prepare("SELECT name FROM migrations ORDER BY name");
  while (query.step()) out += query.column_text(0) + "\n";
  return out;
}

// Pins the totals of a freshly built library. A migration that adds or drops a table, trigger or
// index has to change the matching number here, which makes an accidental schema change visible.
TEST(DbSchema, CurrentLibraryHasTheSpecifiedTablesIndexesAndTriggers) {
  TempDir dir;
  Db db = open_new_library(dir);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM migrations"), std::int64_t(migration_list().size()));
  // The count above compares the list with itself as applied; this literal also catches a
  // migration dropped from the list or added to it.
  EXPECT_EQ(migration_list().size(), 90u);
  // vec0 keeps its rows in shadow tables named after the virtual table.
  const std::string not_shadow =
      " AND name <> 'sqlite_sequence' AND name NOT GLOB 'image_embeddings_*' AND name NOT GLOB 'video_embeddings_*'"
      " AND name NOT GLOB 'face_image_embeddings_*' AND name NOT GLOB 'face_video_embeddings_*'";
  // GLOB treats the underscore as a plain character, so the patterns match only names that
  // continue after `_embeddings_`. The virtual tables themselves have no such suffix and stay
  // among the 66.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'" + not_shadow), 66);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%'"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 86);
  // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have a NULL sql and are left
  // out, so only those made by CREATE INDEX are counted.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                      " AND name NOT GLOB '*_embeddings_*'"),
            64);  // 37, the six of 073, the two of 074, the four of 075, the six owner lookups of 077, 079's, 080's, 081's four, 085's, 087's, 090's
  EXPECT_EQ(db.query_text("PRAGMA integrity_check").value_or(""), "ok");
  // integrity_check does not look at foreign keys, so they need this separate check, which returns
  // one row per violation.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// Asks SQLite for its query plan instead of measuring time, so the result does not depend on the
// machine or on the number of rows.
TEST(DbSchema, PathLookupsOfARescanUseAnIndex) {
  TempDir dir;
  Db db = open_new_library(dir);
  for (const char* table : {"images", "videos"}) {
    SCOPED_TRACE(table);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. All steps are
    // joined into one string, because the position of the wanted step is not fixed.
    auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN SELECT id, hash FROM ") + table + " WHERE path = ?1");
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    // The text must be exactly `USING INDEX` followed by the name. SQLite words a covering index
    // as `USING COVERING INDEX`, so adding hash to this index would call for a change here.
    EXPECT_NE(steps.find(std::string("USING INDEX ") + table + "_path_idx"), std::string::npos) << steps;
  }
}

// A browse page over every source walks an index in page order and stops after the page; a
// temporary B-tree means every live asset was read and sorted first (a third of a second per page
// at 100,000 pictures). The membership filters keep their own plans, so only the order is checked.
TEST(DbSchema, BrowseOverEverySourceWalksAnIndexInPageOrder) {
  TempDir dir;
  Db db = open_new_library(dir);
  // The two placeholders take the same direction. With both keys running the same way, one index
  // serves both orders, read forwards for one and backwards for the other; mixed directions would
  // need a sort.
  const std::string page =
      "SELECT a.id, a.filename, d.name, s.display_name FROM media_assets a JOIN devices d ON d.id = a.device_id "
      "JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL WHERE a.deleted_at IS NULL AND "
      "a.media_type = ?1 ORDER BY COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER)) {}, "
      "a.id {} LIMIT 20 OFFSET ?2";
  for (const char* dir_word : {"DESC", "ASC"}) {
    SCOPED_TRACE(dir_word);
    // fmt::runtime is needed because the format string is a variable and cannot be checked at
    // compile time. Only the direction is inserted as text, since SQL does not allow a bound
    // parameter there.
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + fmt::format(fmt::runtime(page), dir_word, dir_word));
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    // The part in parentheses shows that media_type is used to seek into the index. Without it, a
    // scan of the whole index would satisfy the check too.
    EXPECT_NE(steps.find("USING INDEX media_assets_type_browse_idx (media_type=?)"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

// Lookups the Photos code makes once per asset of a scan or of a deletion, and once per mapped
// album of a reconciliation.
TEST(DbSchema, PhotosLookupsByLocalIdLocatorAndCollectionUseAnIndex) {
  TempDir dir;
  Db db = open_new_library(dir);
  // Each entry pairs a statement with the index and the equality its plan must contain. The
  // expected text leaves out `USING INDEX`, so a plan that uses the same index as a covering index
  // passes as well. In the joins, it also shows that the search starts from the bound value.
  const struct {
    const char* sql;
    const char* index;
  } cases[] = {
      {"UPDATE apple_photos_assets SET favorite=?2 WHERE local_id=?1", "apple_photos_assets_local_id (local_id=?)"},
      {"SELECT i.id FROM images i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1",
       "apple_photos_assets_local_id (local_id=?)"},
      {"SELECT a.id FROM media_assets a JOIN apple_photos_assets p ON a.locator='apple-photos://'||p.id "
       "WHERE p.local_id=?1 AND a.deleted_at IS NULL ORDER BY a.id",
       "apple_photos_assets_local_id (local_id=?)"},
      {"SELECT p.id FROM apple_photos_assets p LEFT JOIN media_assets a ON a.locator='apple-photos://'||p.id AND "
       "a.deleted_at IS NULL WHERE p.local_id IN (SELECT value FROM json_each(?1))",
       "apple_photos_assets_local_id (local_id=?)"},
      {"UPDATE media_assets SET filename=?2 WHERE locator=?1 AND deleted_at IS NULL AND filename IS NOT ?2",
       "media_assets_locator_idx (locator=?)"},
      {"SELECT s.id FROM media_segments s JOIN media_assets a ON a.id=s.asset_id WHERE a.locator=?1 AND "
       "s.deleted_at IS NULL",
       "media_assets_locator_idx (locator=?)"},
      {"SELECT image_id,is_removed FROM collection_images WHERE collection_id=?1",
       "collection_images_collection_idx (collection_id=?)"},
      {"SELECT video_id FROM collection_videos WHERE collection_id=?1",
       "collection_videos_collection_idx (collection_id=?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN ") + c.sql);
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    EXPECT_NE(steps.find(c.index), std::string::npos) << steps;
  }
}

// Compares trigger names from a library cut before the fence with the guards found in a finished
// one, then tries the fence out by inserting rows with the applying flag on and off.
TEST(DbSchema, FenceCoversEveryTriggerUpToTheReplicaMigrationAndNoLaterOne) {
  TempDir dir;
  Db db = open_new_library(dir);
  // The triggers that exist right after 067 are exactly the ones that must be fenced.
  Db through_067 = build_library_through(dir.path() / "cut.db", "066_onedrive_sources");
  std::set<std::string> before_fence;
  {
    auto query = through_067.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (query.step()) before_fence.insert(query.column_text(0));
  }
  // Together with the checks below, this shows that each of the 67 early triggers still exists
  // under its name in the finished library and carries the guard, whichever migration last created
  // it.
  EXPECT_EQ(before_fence.size(), 67u);
  auto query = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
  int fenced = 0;
  int unfenced = 0;
  while (query.step()) {
    const std::string name = query.column_text(0);
    const bool has_guard =
        query.column_text(1).find("(SELECT applying FROM cloud_replica_control WHERE id=1)=0") != std::string::npos;
    // Comparing the two booleans catches both mistakes: an early trigger that lost its guard and a
    // later one that gained it.
    EXPECT_EQ(has_guard, before_fence.contains(name)) << name;
    (has_guard ? fenced : unfenced)++;
  }
  EXPECT_EQ(fenced, 67);
  // 67 fenced and 19 unfenced add up to the 86 triggers that the schema test expects.
  EXPECT_EQ(unfenced, 19);

  // Fenced triggers are silent while the replica applies rows.
  db.execute("INSERT INTO app_settings (key, value) VALUES ('operating_mode', 'remote_sync') "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  db.execute("UPDATE cloud_replica_control SET applying = 1 WHERE id = 1");
  db.execute("INSERT INTO folders (path) VALUES ('/replica')");
  const std::int64_t replica_folder = db.last_insert_rowid();
  db.execute("INSERT INTO images (path, folder_id, hash) VALUES ('zelm-cloud://a', ?1, 'h')", replica_folder);
  // The missing source_uuid shows that the trigger which gives a folder its source did not run;
  // the two counts below show the same for the image's asset and for the outbox.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM folders WHERE source_uuid IS NULL"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox"), 0);
  // The same kind of insert with the flag cleared is the control: now it makes a source and an
  // outbox entry. The count of one source entry also shows that clearing the flag does not catch
  // up on the '/replica' folder.
  db.execute("UPDATE cloud_replica_control SET applying = 0 WHERE id = 1");
  db.execute("INSERT INTO folders (path) VALUES ('/local')");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_sources WHERE locator = '/local'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox WHERE entity_kind = 'source'"), 1);
}

// Runs the fence over hand-written triggers that test its text handling: a quoted name with a
// doubled quote inside, lower-case keywords, a trigger with a condition and one without.
TEST(DbSchema, FenceRewritesConditionsAndIsRepeatable) {
  TempDir dir;
  Db db = open_new_library(dir);
  db.execute_batch(R"(
    CREATE TABLE t (a INTEGER);
    CREATE TABLE log (x INTEGER);
    CREATE TRIGGER "odd""name" AFTER INSERT ON t when NEW.a = 1 begin INSERT INTO log VALUES (NEW.a); END;
    CREATE TRIGGER plain AFTER INSERT ON t
    BEGIN INSERT INTO log VALUES (NEW.a + 100); END;
  )");
  install_cloud_replica_fence(db);
  // The old condition is wrapped in parentheses before the guard is added. Otherwise a condition
  // such as `x OR y` would become `x OR (y AND guard)` and could still fire while the replica
  // applies rows. The body keeps its own spelling, here the lower-case begin.
  EXPECT_EQ(db.query_text("SELECT sql FROM sqlite_master WHERE name = 'odd\"name'").value_or(""),
            "CREATE TRIGGER \"odd\"\"name\" AFTER INSERT ON t  WHEN (NEW.a = 1) AND "
            "(SELECT applying FROM cloud_replica_control WHERE id=1)=0 begin INSERT INTO log VALUES (NEW.a); END");
  EXPECT_EQ(db.query_text("SELECT sql FROM sqlite_master WHERE name = 'plain'").value_or(""),
            "CREATE TRIGGER plain AFTER INSERT ON t WHEN (SELECT applying FROM cloud_replica_control WHERE id=1)=0 "
            "BEGIN INSERT INTO log VALUES (NEW.a + 100); END");
  const std::string before = schema_text(db);
  // A second run must recognise the guard and leave the trigger alone. If it did not, each run
  // would add another copy of the condition.
  install_cloud_replica_fence(db);
  EXPECT_EQ(schema_text(db), before);
  db.execute("INSERT INTO t VALUES (1)");
  // The flag is 0 in a new library, so both triggers fire for a = 1: one logs 1 and the other 101.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM log"), 2);
}

// Each step is a statement and the identity rows it must leave behind.
struct IdentityCase {
  // Printed when the check fails, so it states the expected behaviour.
  const char* what;
  // Runs through execute_batch, so it may hold several statements separated by semicolons.
  const char* statement;
  const char* check;  // evaluates to 1 when the layer is as described
};

// The cases run in order on one library and build on each other, so moving or removing one shifts
// the row ids and revisions that later ones expect.
TEST(DbSchema, IdentityTriggersFollowFoldersImagesAndVideos) {
  TempDir dir;
  Db db = open_new_library(dir);
  const std::string device = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'").value_or("");
  // 36 characters is the length of a UUID written with its hyphens. An ASSERT stops the test here,
  // since the sources and assets below depend on this device.
  ASSERT_EQ(device.size(), 36u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices WHERE id = (SELECT value FROM app_settings WHERE key = "
                      "'local_device_id') AND platform = 'linux' AND name = 'This linux device'"),
            1);
  // The first image shows how revisions count: 1 when inserted, still 1 after is_optimized, 2
  // after the new hash, 3 after the move and 4 when deleted. Its metadata_version is first set to
  // 1 by hand, without raising the revision, so that the reset to 0 can be seen. The last case
  // runs an empty statement, because it checks the outbox after all the steps before it.
  const IdentityCase cases[] = {
      {"adding a folder makes one filesystem source named after the trimmed name",
       "INSERT INTO folders (path, name) VALUES ('/photos/trip', '  Trip  ')",
       "SELECT COUNT(*) = 1 FROM media_sources s JOIN folders f ON f.source_uuid = s.id WHERE f.id = 1 AND "
       "s.kind = 'filesystem' AND s.display_name = 'Trip' AND s.locator = '/photos/trip' AND s.revision = 1 "
       "AND s.legacy_folder_id = 1 AND s.device_id = (SELECT value FROM app_settings WHERE key = 'local_device_id')"},
      {"a folder without a name is named after its whole path",
       "INSERT INTO folders (path) VALUES ('/photos/other')",
       "SELECT display_name = '/photos/other' FROM media_sources WHERE legacy_folder_id = 2"},
      {"renaming raises the revision and renames the source",
       "UPDATE folders SET name = 'Journey' WHERE id = 1",
       "SELECT revision = 2 AND display_name = 'Journey' FROM media_sources WHERE legacy_folder_id = 1"},
      {"setting the same name changes nothing",
       "UPDATE folders SET name = 'Journey' WHERE id = 1",
       "SELECT revision = 2 FROM media_sources WHERE legacy_folder_id = 1"},
      {"an image gets an asset whose locator is its path and whose filename its last component",
       "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) "
       "VALUES ('/photos/trip/a.jpg', 1, 'h1', 1700000000, 1700000100)",
       "SELECT COUNT(*) = 1 FROM media_assets a JOIN images i ON i.asset_uuid = a.id WHERE a.legacy_image_id = 1 "
       "AND a.filename = 'a.jpg' AND a.locator = '/photos/trip/a.jpg' AND a.captured_at = '1700000000' "
       "AND a.modified_at = '1700000100' AND a.fingerprint = 'h1' AND a.media_type = 'image' AND a.revision = 1 "
       "AND a.source_id = (SELECT source_uuid FROM folders WHERE id = 1)"},
      {"changing only is_optimized leaves the asset alone",
       "UPDATE images SET is_optimized = 1 WHERE id = 1",
       "SELECT revision = 1 FROM media_assets WHERE legacy_image_id = 1"},
      {"a new hash raises the revision and resets the capture metadata",
       "UPDATE media_assets SET metadata_version = 1 WHERE legacy_image_id = 1; "
       "UPDATE images SET hash = 'h2' WHERE id = 1",
       "SELECT revision = 2 AND fingerprint = 'h2' AND metadata_version = 0 FROM media_assets WHERE legacy_image_id = 1"},
      {"a 7-second video gets 7000 ms",
       "INSERT INTO videos (path, folder_id, hash, duration) VALUES ('/photos/trip/v.mp4', 1, 'hv', 7)",
       "SELECT duration_ms = 7000 AND media_type = 'video' FROM media_assets WHERE legacy_video_id = 1"},
      {"a moved image keeps the last component as its filename",
       "UPDATE images SET path = '/photos/trip/2024/b.jpg' WHERE id = 1",
       "SELECT filename = 'b.jpg' AND locator = '/photos/trip/2024/b.jpg' AND revision = 3 FROM media_assets "
       "WHERE legacy_image_id = 1"},
      {"a renamed video too",
       "UPDATE videos SET path = '/photos/trip/clips/día de playa.mp4' WHERE id = 1",
       "SELECT filename = 'día de playa.mp4' FROM media_assets WHERE legacy_video_id = 1"},
      {"an image without a folder gets an id but no asset",
       "INSERT INTO images (path, hash) VALUES ('/loose.jpg', 'h3')",
       "SELECT asset_uuid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM media_assets WHERE id = images.asset_uuid) "
       "FROM images WHERE path = '/loose.jpg'"},
      {"deleting an image tombstones its asset and clears the link",
       "DELETE FROM images WHERE id = 1",
       "SELECT deleted_at IS NOT NULL AND revision = 4 AND legacy_image_id IS NULL FROM media_assets "
       "WHERE locator = '/photos/trip/2024/b.jpg'"},
      {"deleting a folder tombstones its source",
       "DELETE FROM folders WHERE id = 2",
       "SELECT deleted_at IS NOT NULL AND legacy_folder_id IS NULL AND revision = 2 FROM media_sources "
       "WHERE locator = '/photos/other'"},
      {"local-only changes queue nothing for sync", "SELECT 1", "SELECT COUNT(*) = 0 FROM sync_outbox"},
  };
  for (const auto& c : cases) {
    db.execute_batch(c.statement);
    // A failed check does not stop the loop, so a report with several failures is best read from
    // the first one, as later steps use its rows.
    EXPECT_EQ(count(db, c.check), 1) << c.what;
  }
}

// Libraries written while the asset triggers published whole paths as file names: the upgrade
// names this device's assets by their last component at a new revision, queued for the service,
// and leaves the names of Photos rows and of other devices' assets as they were.
TEST(DbSchema, UpgradeNamesAssetsWrittenWithTheirPathByTheirLastComponent) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    // The inner block closes this connection before the upgrade opens the same file.
    Db old = build_library_through(path, "087_duplicate_items_cluster_index");
    // The cut library has no local device, because that is an extra step of the runner. It is set
    // up by hand before the first folder, so that the triggers can create sources and assets. Two
    // updates raise the first image and the video to revision 2. The Photos row also reaches 2
    // through its hash, and then gets its file name directly, which leaves the revision alone.
    old.execute_batch(R"(
      INSERT INTO app_settings (key, value) VALUES ('local_device_id', 'here')
        ON CONFLICT(key) DO UPDATE SET value = excluded.value;
      INSERT INTO app_settings (key, value) VALUES ('operating_mode', 'remote_sync')
        ON CONFLICT(key) DO UPDATE SET value = excluded.value;
      INSERT INTO devices (id, name, platform, created_at, updated_at) VALUES ('here', 'h', 'linux', 1, 1);
      INSERT INTO devices (id, name, platform, created_at, updated_at) VALUES ('there', 't', 'linux', 1, 1);
      INSERT INTO folders (path) VALUES ('/m/trip');
      INSERT INTO images (path, folder_id, hash) VALUES ('/m/trip/a.jpg', 1, 'a');
      UPDATE images SET path = '/m/trip/sub/b.jpg' WHERE id = 1;
      INSERT INTO videos (path, folder_id, hash, duration) VALUES ('/m/trip/v.mp4', 1, 'v', 2);
      UPDATE videos SET hash = 'v2' WHERE id = 1;
      INSERT INTO images (path, folder_id, hash) VALUES ('apple-photos://k1', 1, 'p');
      UPDATE images SET hash = 'p2' WHERE id = 2;
      UPDATE media_assets SET filename = 'IMG_0001.HEIC' WHERE legacy_image_id = 2;
      INSERT INTO media_sources (id, device_id, kind, display_name, locator, created_at, updated_at)
        VALUES ('s-there', 'there', 'filesystem', 'T', '/t', 1, 1);
      INSERT INTO media_assets (id, device_id, source_id, media_type, locator, filename, created_at, updated_at)
        VALUES ('a-there', 'there', 's-there', 'image', '/t/x.jpg', '/t/x.jpg', 1, 1);
    )");
    // Makes sure the old library really holds a whole path as a file name. Otherwise the upgrade
    // would have nothing to repair and the test would pass for the wrong reason.
    ASSERT_EQ(old.query_text("SELECT filename FROM media_assets WHERE legacy_image_id = 1").value_or(""),
              "/m/trip/sub/b.jpg");
  }
  auto opened = initialize_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display_message;
  Db& db = *opened;
  struct Expected {
    const char* where;
    const char* filename;
    std::int64_t revision;
  };
  // The two renamed assets go from revision 2 to 3. The Photos asset stays at 2 and the other
  // device's asset at 1, which shows that the upgrade did not touch them at all, not merely that
  // their names look right.
  const Expected expected[] = {
      {"legacy_image_id = 1", "b.jpg", 3},
      {"legacy_video_id = 1", "v.mp4", 3},
      {"legacy_image_id = 2", "IMG_0001.HEIC", 2},
      {"id = 'a-there'", "/t/x.jpg", 1},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.where);
    EXPECT_EQ(db.query_text(std::string("SELECT filename FROM media_assets WHERE ") + e.where).value_or(""), e.filename);
    EXPECT_EQ(count(db, std::string("SELECT revision FROM media_assets WHERE ") + e.where), e.revision);
  }
  // The two entries are those of the first image and the video. The join on the revision requires
  // that what is queued is the renamed state and not an earlier one.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox o JOIN media_assets a ON a.id = o.entity_id "
                      "WHERE o.entity_kind = 'asset' AND o.revision = a.revision AND a.revision = 3"),
            2);
  // The edit of a Photos row after the upgrade keeps the name its scan gave it.
  db.execute("UPDATE images SET hash = 'p3' WHERE id = 2");
  EXPECT_EQ(db.query_text("SELECT filename FROM media_assets WHERE legacy_image_id = 2").value_or(""), "IMG_0001.HEIC");
}

// The outbox holds the latest state of an entity, not a history: a later change replaces the
// waiting entry, and also revives one that was already sent.
TEST(DbSchema, SyncCaptureKeepsOneEntryPerEntityAtTheHighestRevision) {
  TempDir dir;
  Db db = open_new_library(dir);
  // A plain UPDATE is enough, since a new library already has a row for operating_mode.
  db.execute("UPDATE app_settings SET value = 'remote_sync' WHERE key = 'operating_mode'");
  db.execute("INSERT INTO folders (path, name) VALUES ('/p', 'A')");
  db.execute("UPDATE folders SET name = 'B' WHERE id = 1");
  db.execute("UPDATE folders SET name = 'C' WHERE id = 1");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox WHERE entity_kind = 'source'"), 1);
  // The insert is revision 1 and the two renames are 2 and 3, so the single entry must stand at 3.
  EXPECT_EQ(count(db, "SELECT revision FROM sync_outbox WHERE entity_kind = 'source'"), 3);
  db.execute("INSERT INTO images (path, folder_id, hash) VALUES ('/p/a.jpg', 1, 'h')");
  // Puts the entry in the state left by a send with retries and an error. The deletion below must
  // undo every one of these values, which would not show if they still had their defaults.
  db.execute("UPDATE sync_outbox SET state = 'sent', attempt = 2, last_error = 'x' WHERE entity_kind = 'asset'");
  const std::string old_id = db.query_text("SELECT id FROM sync_outbox WHERE entity_kind = 'asset'").value_or("");
  db.execute("DELETE FROM images WHERE id = 1");
  auto entry = db.prepare("SELECT state, attempt, last_error IS NULL, id, operation, revision FROM sync_outbox "
                          "WHERE entity_kind = 'asset'");
  ASSERT_TRUE(entry.step());
  EXPECT_EQ(entry.column_text(0), "pending");
  EXPECT_EQ(entry.column_int64(1), 0);
  EXPECT_EQ(entry.column_int64(2), 1);
  // The entry gets a new id along with its new content, so the old id no longer refers to anything
  // in the outbox.
  EXPECT_NE(entry.column_text(3), old_id);
  EXPECT_EQ(entry.column_text(4), "delete");
  // The asset was created at revision 1 and its tombstone raised it to 2.
  EXPECT_EQ(entry.column_int64(5), 2);
}

// Covers two kinds of bookkeeping that triggers do when collections are edited: markers for sync,
// and jobs for albums when the folder is a Photos source.
TEST(DbSchema, MarkersAndPhotosJobsFollowOrganisationEdits) {
  TempDir dir;
  Db db = open_new_library(dir);
  // The markers are emptied after the folder and media are in, so that the generations checked
  // below come from the collections alone.
  db.execute_batch(R"(
    INSERT INTO folders (path) VALUES ('/p');
    INSERT INTO images (path, folder_id, hash) VALUES ('/p/a.jpg', 1, 'h');
    INSERT INTO videos (path, folder_id, hash) VALUES ('/p/v.mp4', 1, 'hv');
    DELETE FROM sync_catalog_dirty; DELETE FROM sync_domain_dirty;
    INSERT INTO collections (name, folder_id) VALUES ('c1', 1);
    INSERT INTO collections (name, folder_id) VALUES ('c2', 1);
  )");
  // Each insert marks the source, and so does the id the assigning trigger writes right after.
  EXPECT_EQ(count(db, "SELECT generation FROM sync_domain_dirty"), 4);
  EXPECT_EQ(count(db, "SELECT length(collection_uuid) FROM collections WHERE id = 1"), 32);
  db.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (1, 1)");
  EXPECT_EQ(count(db, "SELECT generation FROM sync_catalog_dirty"), 2);
  db.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (2, 1)");
  // One more membership raises the generation by one, from 2 to 3.
  EXPECT_EQ(count(db, "SELECT generation FROM sync_catalog_dirty"), 3);
  // The marker left by adding the video is deleted again, so that the next count shows only what
  // the rename itself marks, namely the members of the collection.
  db.execute_batch("INSERT INTO collection_videos (collection_id, video_id) VALUES (1, 1); DELETE FROM sync_catalog_dirty;");
  db.execute("UPDATE collections SET name = 'renamed' WHERE id = 1");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_catalog_dirty"), 2);  // the image and the video
  // No Photos source: no album jobs.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM apple_photos_organization_jobs"), 0);
  // The folder becomes a Photos source first, so the three edits after it are the first ones that
  // can queue a job. The image is already in the collection, yet adding it again counts as a
  // membership change.
  db.execute_batch(R"(
    INSERT INTO apple_photos_sources (folder_id) VALUES (1);
    UPDATE collections SET name = 'again' WHERE id = 1;
    UPDATE collections SET name = 'and again' WHERE id = 1;
    INSERT INTO collection_images (collection_id, image_id) VALUES (1, 1);
  )");
  auto job = db.prepare("SELECT desired_revision, dirty_title, dirty_membership, state FROM apple_photos_organization_jobs");
  ASSERT_TRUE(job.step());
  // Two renames and one added member make three revisions, gathered in a single job with both
  // dirty flags set. The step that returns false below confirms that there is no second job.
  EXPECT_EQ(job.column_int64(0), 3);
  EXPECT_EQ(job.column_int64(1), 1);
  EXPECT_EQ(job.column_int64(2), 1);
  EXPECT_EQ(job.column_text(3), "queued");
  EXPECT_FALSE(job.step());
  // With inbound set, the same insert that raised the revision before leaves it at 3, so changes
  // marked as coming from Photos do not queue a job back to Photos.
  db.execute_batch("UPDATE apple_photos_organization_control SET inbound = 1; "
                   "INSERT INTO collection_images (collection_id, image_id) VALUES (1, 1);");
  EXPECT_EQ(count(db, "SELECT desired_revision FROM apple_photos_organization_jobs"), 3);
}

// Builds a library from before the identity tables, upgrades it, and then runs the backfill a
// second time to show that repeating it creates nothing new.
TEST(DbSchema, BackfillOfALibraryCutAfter039GivesEveryRowItsIdentityOnce) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    // Cut before migration 040, so these rows go in without identity triggers and have to get
    // their sources and assets from the backfill.
    Db old = build_library_through(path, "039_watermarks");
    old.execute_batch(R"(
      INSERT INTO folders (path) VALUES ('/media/holiday');
      INSERT INTO folders (path) VALUES ('/media/work/');
      INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES ('/media/holiday/a.jpg', 1, 'a', 50, 40);
      INSERT INTO images (path, folder_id, hash) VALUES ('/media/holiday/b.jpg', 1, 'b');
      INSERT INTO images (path, folder_id, hash) VALUES ('/media/work/c.jpg', 2, 'c');
      INSERT INTO images (path, hash) VALUES ('/orphan.jpg', 'd');
      INSERT INTO videos (path, folder_id, hash, duration) VALUES ('/media/work/v.mp4', 2, 'v', 7);
      INSERT INTO collections (name, folder_id) VALUES ('x', 1);
      INSERT INTO collections (name, folder_id) VALUES ('y', 1);
    )");
  }
  auto opened = initialize_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display_message;
  Db& db = *opened;
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM migrations"), std::int64_t(migration_list().size()));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices WHERE platform = 'linux' AND name = 'This linux device'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_sources"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM folders f JOIN media_sources s ON s.id = f.source_uuid "
                      "AND s.legacy_folder_id = f.id"),
            2);
  // The backfill names a folder without a name after its last component. The insert trigger
  // differs: it takes the whole path, as the identity test shows.
  EXPECT_EQ(db.query_text("SELECT display_name FROM media_sources WHERE legacy_folder_id = 1").value_or(""), "holiday");
  // Three images and one video have a folder. The orphan gets no asset and, unlike a folderless
  // image inserted through the trigger, no id either.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_assets"), 4);
  EXPECT_EQ(db.query_text("SELECT filename FROM media_assets WHERE legacy_image_id = 1").value_or(""), "a.jpg");
  EXPECT_EQ(count(db, "SELECT duration_ms FROM media_assets WHERE legacy_video_id = 1"), 7000);
  // Migration 060 repaired the capture time before the backfill read it.
  EXPECT_EQ(db.query_text("SELECT captured_at FROM media_assets WHERE legacy_image_id = 1").value_or(""), "40");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images WHERE asset_uuid IS NULL"), 1);  // the orphan
  // COUNT(DISTINCT) skips NULL, so 2 means that both collections have an id and that the ids
  // differ.
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT collection_uuid) FROM collections"), 2);
  // The backfilled assets are marked by their own insert trigger.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_catalog_dirty"), 4);

  // total_changes counts every row written on the connection, including those written by triggers.
  // It therefore also catches a rewrite with equal values, which the row counts below would miss.
  const std::int64_t changes_before = db.total_changes();
  {
    Transaction tx(db);
    backfill_stable_identities(db);
    tx.commit();
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_sources"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_assets"), 4);
  EXPECT_EQ(db.total_changes() - changes_before, 2);  // the setting and the device's last_seen_at
}

// Each cut gets its own directory and library, with rows in the tables that later migrations
// rebuild or extend. The upgrade must keep those rows and leave the tables usable for new ones.
TEST(DbSchema, UpgradesLibrariesThatAlreadyHoldRows) {
  // Cut points just before migrations that change tables holding rows.
  for (const char* last : {"019_favorite_videos", "044_device_and_source_sync_updates", "064_scan_coverage"}) {
    SCOPED_TRACE(last);
    TempDir dir;
    const auto path = dir.path() / "data.db";
    {
      Db old = build_library_through(path, last);
      old.execute_batch(R"(
        INSERT INTO folders (path) VALUES ('/m');
        INSERT INTO images (path, folder_id, hash) VALUES ('/m/a.jpg', 1, 'a');
        INSERT INTO videos (path, folder_id, hash) VALUES ('/m/v.mp4', 1, 'v');
        INSERT INTO collections (name, folder_id) VALUES ('c', 1);
        INSERT INTO collection_videos (collection_id, video_id) VALUES (1, 1);
        INSERT INTO favorite_videos (video_id) VALUES (1);
      )");
      // Not every cut has this table, so the schema is asked first. The row matters for the 064
      // cut, whose checks at the end of the loop read it back.
      if (old.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'media_trash'").value_or(0) == 1) {
        old.execute("INSERT INTO media_trash (id, batch_id, asset_id, folder_id, media_type, legacy_id, original_path, "
                    "trash_path, file_hash, restore_sql, state, created_at) "
                    "VALUES ('t', 'b', 'a', 1, 'image', 9, '/o', '/t', 'h', '', 'trashed', 5)");
      }
    }
    auto opened = initialize_database(path);
    ASSERT_TRUE(opened.ok()) << opened.error().display_message;
    Db& db = *opened;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM migrations"), std::int64_t(migration_list().size()));
    // Expects one row because only the video from before the upgrade exists so far; the insert
    // further down tests the default for new rows.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM videos WHERE updated_at IS NOT NULL"), 1);
    EXPECT_EQ(db.query_text("PRAGMA integrity_check").value_or(""), "ok");
    // Only a run that applies 040 backfills; later cuts had no device when their rows went in.
    const bool backfilled = std::string_view(last) == "019_favorite_videos";
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_assets WHERE legacy_video_id = 1"), backfilled ? 1 : 0);
    // Rows inserted after the upgrade still take the declared default.
    db.execute("INSERT INTO videos (path, folder_id, hash) VALUES ('/m/w.mp4', 1, 'w')");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM videos WHERE path = '/m/w.mp4' AND updated_at IS NOT NULL"), 1);
    if (std::string_view(last) == "064_scan_coverage") {
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM media_trash WHERE state = 'trashed' AND purged_at IS NULL"), 1);
      // The new state must be accepted by the upgraded table. If a constraint refused it, execute
      // would throw and fail the test.
      db.execute("UPDATE media_trash SET state = 'purged'");
    }
  }
}

// A migration that fails must leave the schema, the list of applied migrations and the rows
// exactly as they were, and the caller must get an error fit to show a user.
TEST(DbSchema, FailedMigrationLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    Db old = build_library_through(path, "060_copy_safe_capture_timestamps");
    // A table in the way of migration 061 makes its SQL fail.
    old.execute_batch("CREATE TABLE deletion_plans (x INTEGER); INSERT INTO folders (path) VALUES ('/keep');");
  }
  std::string schema_before;
  std::string rows_before;
  {
    // Opened through SQLite directly, because initialize_database would start the migrations and
    // change the very state to be recorded.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    Db raw(handle);
    schema_before = schema_text(raw);
    rows_before = migration_rows(raw);
  }
  auto opened = initialize_database(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().method_name, "initialize_database");
  EXPECT_EQ(opened.error().display_message, "There is an issue with database setup");
  EXPECT_EQ(opened.error().action, "Please restart the application");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  Db raw(handle);
  EXPECT_EQ(schema_text(raw), schema_before);
  EXPECT_EQ(migration_rows(raw), rows_before);
  // The folder inserted before the failed upgrade is still there, so user rows survive along with
  // the schema.
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM folders"), 1);
}

// Missing migrations are found by name and not by position or count: a gap in the middle is
// filled, and an unknown name neither blocks the open nor gets removed.
TEST(DbSchema, OnlyTheMissingMigrationRunsAndForeignNamesAreIgnored) {
  TempDir dir;
  {
    Db db = open_new_library(dir);
    // Removing the two indexes together with the record makes the library look as if 052 had never
    // run. The journal mode comes last and is changed on purpose: it is stored in the file, so the
    // WAL mode seen later must have been set by the reopen.
    db.execute_batch("DROP INDEX images_folder_modified_idx; DROP INDEX videos_folder_modified_idx; "
                     "DELETE FROM migrations WHERE name = '052_modified_time_browse_indexes'; "
                     "INSERT INTO migrations (name) VALUES ('999_from_the_future'); "
                     "PRAGMA journal_mode = DELETE;");
  }
  Db db = open_new_library(dir);
  EXPECT_EQ(db.query_text("PRAGMA journal_mode").value_or(""), "wal");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM migrations"), std::int64_t(migration_list().size()) + 1);  // and the foreign name
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'images_folder_modified_idx'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices"), 1);
}

// Two connections race to create the same library. One has to wait for the other and then find the
// work done, instead of failing or applying the migrations again.
TEST(DbSchema, TwoSimultaneousFirstOpensMigrateOnce) {
  TempDir dir;
  std::vector<std::string> failures;
  std::mutex mutex;
  auto open_one = [&] {
    // The open stays outside the lock so that the two really overlap; the mutex protects only the
    // shared list of failures.
    auto opened = open_library_database(dir.path());
    std::lock_guard lock(mutex);
    if (!opened.ok()) failures.push_back(opened.error().display_message);
  };
  std::thread a(open_one);
  std::thread b(open_one);
  a.join();
  b.join();
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  Db db = open_new_library(dir);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM migrations"), std::int64_t(migration_list().size()));
  // A first open also registers this device, and a second registration would be the sign that both
  // threads had taken the library for new.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM devices"), 1);
}

}  // namespace
}  // namespace kestrova::db

namespace kestrova::db {
namespace {

// Checks two upgrades that have to work out or choose data: the times of stored video frames, and
// the one outbox entry to keep where the old schema allowed several.
TEST(DbSchema, UpgradeKeepsFrameTimesAndTheNewestOutboxEntry) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    Db old = build_library_through(path, "044_device_and_source_sync_updates");
    // The embedding ids 7, 9 and 12 have gaps, so a time computed from the id instead of the
    // position would be noticed. The outbox is emptied before three entries for the same asset go
    // in, so nothing queued earlier can mix with them.
    old.execute_batch(R"(
      INSERT INTO folders (path) VALUES ('/m');
      INSERT INTO videos (path, folder_id, hash) VALUES ('/m/short.mp4', 1, 'a');
      INSERT INTO videos (path, folder_id, hash) VALUES ('/m/long.mp4', 1, 'b');
      INSERT INTO videos (path, folder_id, hash) VALUES ('/m/edge.mp4', 1, 'c');
      INSERT INTO video_embeddings (id, video_id, vector) VALUES (7, 1, zeroblob(4608)), (9, 1, zeroblob(4608)),
                                                                 (12, 1, zeroblob(4608));
      INSERT INTO app_settings (key, value) VALUES ('local_device_id', 'dev-1');
      UPDATE app_settings SET value = 'remote_sync' WHERE key = 'operating_mode';
      INSERT INTO devices (id, name, platform, created_at, updated_at) VALUES ('dev-1', 'd', 'linux', 1, 1);
      INSERT INTO sync_checkpoints (device_id, updated_at) VALUES ('dev-1', 1);
      DELETE FROM sync_outbox;
      INSERT INTO sync_outbox (id, entity_kind, entity_id, revision, operation, payload_json, next_attempt_at, created_at, updated_at)
      VALUES ('e1', 'asset', 'A', 1, 'upsert', '{}', 1, 1, 1), ('e2', 'asset', 'A', 2, 'upsert', '{}', 2, 2, 2),
             ('e3', 'asset', 'A', 3, 'delete', '{}', 3, 3, 3);
    )");
    // Declared after `old` and so destroyed before it, which leaves no open statement when the
    // connection closes.
    auto insert = old.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, zeroblob(4608))");
    // Video 2 gets 64 frames and video 3 gets 63, one on each side of the limit: the upgrade drops
    // all embeddings of the first and keeps those of the second.
    for (int i = 0; i < 64; ++i) insert.bind(1, 2).run();
    for (int i = 0; i < 63; ++i) insert.bind(1, 3).run();
  }
  auto opened = initialize_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display_message;
  Db& db = *opened;
  auto times = db.prepare("SELECT embedding_id, timestamp_ms FROM video_embedding_timestamps WHERE video_id = 1 "
                          "ORDER BY embedding_id");
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  while (times.step()) got.emplace_back(times.column_int64(0), times.column_int64(1));
  // Times follow the order of the ids in steps of 5000 ms: the first frame is at 0, the second at
  // 5000 and the third at 10000.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 0}, {9, 5000}, {12, 10000}}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM video_embeddings WHERE video_id = 2"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM video_embedding_timestamps WHERE video_id = 2"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM video_embeddings WHERE video_id = 3"), 63);

  auto entry = db.prepare("SELECT id, device_id, revision, operation FROM sync_outbox WHERE entity_id = 'A'");
  ASSERT_TRUE(entry.step());
  // Of revisions 1, 2 and 3 the last one stays, together with its delete operation. It also gains
  // a device_id, which the old rows did not have.
  EXPECT_EQ(entry.column_text(0), "e3");
  EXPECT_EQ(entry.column_text(1), "dev-1");
  EXPECT_EQ(entry.column_int64(2), 3);
  EXPECT_EQ(entry.column_text(3), "delete");
  EXPECT_FALSE(entry.step());
  EXPECT_EQ(db.query_text("SELECT value FROM app_settings WHERE key = 'cloud_sync_enabled'").value_or(""), "true");
  EXPECT_EQ(db.query_text("SELECT value FROM app_settings WHERE key = 'sync_bootstrap_initialized'").value_or(""), "true");
}

// An end stored as the midnight that starts a day is moved to the last second of that day, 86399
// seconds later; any other end is kept.
TEST(DbSchema, UpgradeMovesOldDayEndsOfGroupsToTheLastSecondOfTheirDay) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  // For example, 1711843200 is 19813 whole days of 86400 seconds and becomes 1711929599, while the
  // same value plus 3600 is no midnight and stays. The day before 1970 starts at -86400 and ends
  // at -1, so negative values must follow the same rule.
  struct Case {
    const char* name;
    // An empty optional stands for NULL, a group with no end, which must stay NULL.
    std::optional<std::int64_t> stored, upgraded;
  };
  // 2024-03-31T00:00:00Z, a day before 1970 and an exact end that is no midnight.
  const Case cases[] = {
      {"utc midnight", 1711843200, 1711843200 + 86399},
      {"midnight before 1970", -86400, -1},
      {"epoch", 0, 86399},
      {"exact second", 1711843200 + 3600, 1711843200 + 3600},
      {"open end", std::nullopt, std::nullopt},
  };
  {
    Db old = build_library_through(path, "081_media_assets_catalogue_indexes");
    old.execute("INSERT INTO folders (path) VALUES ('/m')");
    for (const auto& c : cases) {
      old.execute("INSERT INTO groups (name, folder_id, start_timestamp, end_timestamp) VALUES (?1, 1, 0, ?2)", c.name,
                  c.stored);
    }
  }
  auto opened = initialize_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display_message;
  for (const auto& c : cases) {
    auto end = opened->prepare("SELECT end_timestamp FROM groups WHERE name = ?1");
    end.bind(1, c.name);
    // An ASSERT, because reading a column without a current row makes no sense.
    ASSERT_TRUE(end.step()) << c.name;
    EXPECT_EQ(end.column_optional_int64(0), c.upgraded) << c.name;
  }
}

// Captures the log of a first open and of a reopen, to show one line per migration plus one total,
// and silence once nothing is left to apply.
TEST(DbOpenFailures, NewLibraryLogsEveryMigrationOnceAndReopenLogsNothing) {
  // The buffer must hold more lines than the first open writes. If it filled up, new lines would
  // push out old ones and the size comparison at the end could not detect a noisy reopen.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  // Prints the logger's name and the bare message, without a time or level, so that whole lines
  // can be compared.
  sink->set_pattern("%n|%v");
  logging::add_sink_for_tests(sink);
  TempDir dir;
  { Db db = open_new_library(dir); }
  auto lines = sink->last_formatted();
  { Db db = open_new_library(dir); }
  const auto after_reopen = sink->last_formatted();
  // Detached before the checks, so that the shared logging setup no longer writes to this test's
  // buffer.
  logging::remove_sink_for_tests(sink);
  int applied = 0;
  int totals = 0;
  // Taken by value because the line ending added by the formatter is stripped from it, which the
  // exact comparison of the total needs.
  for (auto line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("client_lib::db|Applied migration: ", 0) == 0) ++applied;
    if (line == fmt::format("client_lib::db|Applied {} migrations", migration_list().size())) ++totals;
  }
  EXPECT_EQ(applied, static_cast<int>(migration_list().size()));
  EXPECT_EQ(totals, 1);
  // The same buffer is still attached during the reopen, so an equal size means that no line was
  // added.
  EXPECT_EQ(after_reopen.size(), lines.size());
}

// SQLite creates a missing file but not a missing directory, so the open itself fails. The user
// sees a different message and advice than for a migration that fails in a file that could be
// opened.
TEST(DbOpenFailures, UnopenableFile) {
  TempDir dir;
  auto failed = initialize_database(dir.path() / "missing-dir" / "data.db");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().method_name, "initialize_database");
  EXPECT_EQ(failed.error().display_message, "There is an issue with the database file");
  EXPECT_EQ(failed.error().action, "Please try again or restart the application");
}

}  // namespace
}  // namespace kestrova::db

namespace kestrova::db {
namespace {

// Triggers refuse path and optimisation changes on a folder that has a onedrive_sources row,
// unless the applying flag is set.
TEST(DbSchema, OneDriveFoldersAreReadOnlyExceptWhileTheReplicaApplies) {
  TempDir dir;
  Db db = open_new_library(dir);
  db.execute_batch(R"(
    INSERT INTO folders (path) VALUES ('/cloud');
    INSERT INTO folders (path) VALUES ('/local');
    INSERT INTO onedrive_sources (folder_id, drive_id, root_id, max_bytes) VALUES (1, 'd', 'r', 10);
  )");
  // Writing the current path and a zero to_optimize is accepted, so an ordinary save that rewrites
  // unchanged values does not fail.
  db.execute("UPDATE folders SET path = '/cloud', to_optimize = 0 WHERE id = 1");
  // The refusal arrives as an exception, so reaching ADD_FAILURE means the update went through.
  // The text is checked too, since another SQL error would also throw.
  try {
    db.execute("UPDATE folders SET to_optimize = 1 WHERE id = 1");
    ADD_FAILURE() << "optimisation enabled on a OneDrive folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("OneDrive source paths and originals are read-only"), std::string::npos);
  }
  // Folder 2 has no OneDrive row, so its path can change freely even with the flag off.
  db.execute("UPDATE folders SET path = '/elsewhere' WHERE id = 2");
  // The same change of path that local edits may not make now succeeds, because the replica has to
  // be able to follow moves made elsewhere.
  db.execute("UPDATE cloud_replica_control SET applying = 1");
  db.execute("UPDATE folders SET path = '/cloud-moved' WHERE id = 1");
  EXPECT_EQ(db.query_text("SELECT path FROM folders WHERE id = 1").value_or(""), "/cloud-moved");
  EXPECT_EQ(count(db, "SELECT cloud_hidden FROM folders WHERE id = 1"), 0);
  db.execute("INSERT INTO cloud_source_cache (source_id) VALUES ('s')");
  // Only source_id was given, so these are the defaults of the table; 21474836480 bytes is 20 GiB
  // (20 * 1024 * 1024 * 1024).
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM cloud_source_cache WHERE retain_originals = 0 AND max_bytes = 21474836480 "
                      "AND inference_mode = 'local'"),
            1);
}

}  // namespace
}  // namespace kestrova::db
