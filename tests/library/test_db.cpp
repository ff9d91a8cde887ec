// The library database opener: the connection wrapper, the migration runner and its failures.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "library/db.h"
#include "library/db_changes.h"
#include "library/db_migrations.h"
#include "support/paths.h"

namespace kestrova::db {
namespace {

using test::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::int64_t query_int(Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

TEST(DbConnection, StatementCacheReusesAndCapsAtSixteen) {
  TempDir dir;
  auto opened = initialize_database(dir.path() / "data.db");
  ASSERT_TRUE(opened.ok()) << opened.error().display_message;
  Db& db = *opened;
  sqlite3_stmt* first = nullptr;
  {
    auto statement = db.prepare("SELECT 1");
    first = statement.raw();
  }
  {
    auto statement = db.prepare("SELECT 1");
    EXPECT_EQ(statement.raw(), first);
  }
  for (int i = 0; i < 40; ++i) {
    auto statement = db.prepare("SELECT " + std::to_string(i + 100));
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column_int64(0), i + 100);
  }
  int cached = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.raw(), s)) ++cached;
  EXPECT_EQ(cached, 16);
  // Closing with cached statements succeeds.
  EXPECT_TRUE(close_database(std::move(db)).ok());
}

TEST(DbConnection, BindAndReadEveryKind) {
  TempDir dir;
  auto opened = initialize_database(dir.path() / "data.db");
  ASSERT_TRUE(opened.ok());
  Db& db = *opened;
  db.execute_batch("CREATE TEMP TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)");
  std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, std::int64_t{1} << 40).bind(2, 0.5).bind(3, std::string_view("a\0b", 3)).bind_blob(4, bytes);
  insert.bind(5, std::optional<std::string>{});
  EXPECT_EQ(insert.run(), 1);
  auto read = db.prepare("SELECT i, d, s, b, n FROM t");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_int64(0), std::int64_t{1} << 40);
  EXPECT_EQ(read.column_double(1), 0.5);
  EXPECT_EQ(read.column_text(2), std::string("a\0b", 3));
  EXPECT_EQ(read.column_blob(3), bytes);
  EXPECT_FALSE(read.column_optional_text(4).has_value());
  EXPECT_FALSE(read.step());
}

TEST(DbConnection, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto opened = initialize_database(dir.path() / "data.db");
  ASSERT_TRUE(opened.ok());
  Db& db = *opened;
  db.execute_batch("CREATE TABLE t (x INTEGER)");
  {
    Transaction tx(db);
    db.execute("INSERT INTO t VALUES (?1)", 1);
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_TRUE(db.autocommit());
  {
    Transaction tx(db);
    db.execute("INSERT INTO t VALUES (?1)", 2);
    tx.commit();
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1);
  try {
    db.execute("INSERT INTO nowhere VALUES (1)");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos);
  }
}

TEST(DbOpen, NewLibraryIsWalWithEveryMigrationAndReopenWritesNothing) {
  TempDir dir;
  {
    auto opened = open_library_database(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().display_message;
    EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM migrations"), static_cast<std::int64_t>(migration_list().size()));
    EXPECT_EQ(opened->query_text("PRAGMA journal_mode").value_or(""), "wal");
    EXPECT_EQ(query_int(*opened, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM pragma_module_list WHERE name = 'vec0'"), 1);
    ASSERT_TRUE(close_database(std::move(*opened)).ok());
  }
  const std::string before = read_file(dir.path() / "data.db");
  auto reopened = open_library_database(dir.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->total_changes(), 0);
  EXPECT_TRUE(reopened->autocommit());
  ASSERT_TRUE(close_database(std::move(*reopened)).ok());
  EXPECT_EQ(read_file(dir.path() / "data.db"), before);
}

TEST(DbOpen, ReaderIsQueryOnlyAndCreatesNothing) {
  TempDir dir;
  const auto missing = dir.path() / "none.db";
  try {
    open_database_reader(missing);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to open database reader at " + missing.string(), 0), 0u) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  {
    auto opened = open_library_database(dir.path());
    ASSERT_TRUE(opened.ok());
  }
  Db reader = open_database_reader(dir.path() / "data.db");
  EXPECT_GT(query_int(reader, "SELECT COUNT(*) FROM migrations"), 0);
  EXPECT_THROW(reader.execute("INSERT INTO migrations (name) VALUES ('x')"), Error);
}

}  // namespace

// --- Parked connections: a hand-out must be indistinguishable from a fresh open ---------------

Db open_or_throw(const std::filesystem::path& dir) {
  auto opened = open_library_database(dir);
  if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
  return std::move(*opened);
}

// A parked connection keeps its statement cache; a fresh one starts without this statement.
constexpr const char* kMarker = "SELECT 'prepared before parking'";

bool holds_marker(Db& db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.raw(), s)) {
    if (std::string_view(sqlite3_sql(s)) == kMarker) return true;
  }
  return false;
}

// A burst of writes while a reader holds an old snapshot grows the log past what a checkpoint can
// fold. Truncation leaves it alone while the reader holds on, and empties it, every row kept,
// once the reader lets go.
TEST(DbLog, TheLogIsEmptiedOnceNoReaderHoldsIt) {
  using namespace std::chrono_literals;
  TempDir dir;
  Db writer = open_or_throw(dir.path());
  EXPECT_EQ(query_int(writer, "PRAGMA journal_size_limit"), 64 << 20);
  writer.execute_batch("CREATE TABLE blobs (b BLOB)");
  Db reader = open_database_reader(dir.path() / "data.db");
  reader.execute_batch("BEGIN");
  EXPECT_GT(query_int(reader, "SELECT COUNT(*) FROM migrations"), 0);  // the snapshot is taken here
  for (int i = 0; i < 80; ++i) writer.execute("INSERT INTO blobs VALUES (zeroblob(65536))");
  const auto log = dir.path() / "data.db-wal";
  const auto grown = std::filesystem::file_size(log);
  EXPECT_GT(grown, 5u << 20);
  EXPECT_FALSE(truncate_write_ahead_log(dir.path(), 50ms));
  EXPECT_EQ(std::filesystem::file_size(log), grown);
  reader.execute_batch("COMMIT");
  EXPECT_TRUE(truncate_write_ahead_log(dir.path(), 50ms));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(query_int(writer, "SELECT COUNT(*) FROM blobs"), 80);
  EXPECT_EQ(query_int(writer, "SELECT SUM(length(b)) FROM blobs"), 80 * 65536);
}

TEST(DbParking, ConnectionLeftInATransactionComesBackCleanAndUnlocked) {
  struct Case {
    const char* name;
    bool close_explicitly;
  };
  for (const Case& c : {Case{"closed", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A connection that changed the schema is not parked, so the table comes first.
    open_or_throw(dir.path()).execute_batch("CREATE TABLE t (x INTEGER)");
    {
      Db db = open_or_throw(dir.path());
      db.prepare(kMarker).run();
      db.execute_batch("PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
      // The caller never commits or rolls back.
      if (c.close_explicitly) {
        ASSERT_TRUE(close_database(std::move(db)).ok());
      }
    }
    EXPECT_EQ(parked_connection_count(dir.path() / "data.db"), 1u);
    Db again = open_or_throw(dir.path());
    EXPECT_TRUE(holds_marker(again));  // really the parked one
    EXPECT_TRUE(again.autocommit());
    EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM t"), 0);
    EXPECT_EQ(query_int(again, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(again.total_changes(), 0);
    EXPECT_EQ(again.changes(), 0);
    EXPECT_EQ(again.last_insert_rowid(), 0);
    // No lock survived: a second connection can write at once.
    Db other = open_or_throw(dir.path());
    EXPECT_FALSE(holds_marker(other));
    other.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT;");
    EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM t"), 1);
  }
}

// A hand-out puts the fresh open's settings back without expiring what the connection prepared:
// setting a flag by its pragma made every cached statement compile again at its next use.
TEST(DbParking, AHandOutKeepsItsStatementsCompiledAndItsSettingsFresh) {
  struct Case {
    const char* name;
    bool reader;
    const char* changed;  // what the caller changed before it let the connection go
  };
  for (const Case& c : {Case{"writer", false, ""}, Case{"reader", true, ""},
                        Case{"writer without foreign keys", false, "PRAGMA foreign_keys = OFF"},
                        Case{"reader that may write", true, "PRAGMA query_only = OFF; PRAGMA foreign_keys = OFF"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    open_or_throw(dir.path()).execute_batch("CREATE TABLE t (x INTEGER)");
    const auto path = dir.path() / "data.db";
    auto open = [&] { return c.reader ? open_database_reader(path) : open_or_throw(dir.path()); };
    {
      Db db = open();
      ASSERT_TRUE(db.prepare("SELECT COUNT(*) FROM t").step());
      db.execute_batch(c.changed);
    }
    ASSERT_EQ(parked_connection_count(path), 1u);
    Db again = open();
    auto counted = again.prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(counted.step());
    // Compiled again only where a setting really changed back.
    if (std::string_view(c.changed).empty()) {
      EXPECT_EQ(sqlite3_stmt_status(counted.raw(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
    }
    EXPECT_EQ(query_int(again, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(again, "PRAGMA query_only"), c.reader ? 1 : 0);
  }
}

TEST(DbParking, TemporaryAndAttachedObjectsAreNeverHandedOut) {
  struct Case {
    const char* name;
    const char* sql;
  };
  for (const Case& c : {Case{"temp table", "CREATE TEMP TABLE scratch (x)"},
                        Case{"attached", "ATTACH DATABASE ':memory:' AS side"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Db db = open_or_throw(dir.path());
      db.execute_batch(c.sql);
    }
    EXPECT_EQ(parked_connection_count(dir.path() / "data.db"), 0u);
    Db again = open_or_throw(dir.path());
    EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"), 0);
  }
}

TEST(DbParking, ReplacedDatabaseFileIsOpenedAfresh) {
  TempDir dir;
  TempDir elsewhere;
  {
    Db db = open_or_throw(dir.path());
    db.execute_batch("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('old');");
  }
  {
    Db db = open_or_throw(elsewhere.path());
    db.execute_batch("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('new');");
  }
  close_parked_connections();  // checkpoints `elsewhere` into its main file
  {
    // Park a connection on the old file again, then put the other library in its place.
    Db db = open_or_throw(dir.path());
  }
  ASSERT_EQ(parked_connection_count(dir.path() / "data.db"), 1u);
  std::filesystem::rename(elsewhere.path() / "data.db", dir.path() / "data.db");
  Db again = open_or_throw(dir.path());
  EXPECT_EQ(again.query_text("SELECT v FROM marker").value_or(""), "new");
  EXPECT_EQ(parked_connection_count(dir.path() / "data.db"), 0u);
}

TEST(DbParking, MovedSchemaMeansAFreshOpenWithTheMigrationCheck) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    Db parked = open_or_throw(dir.path());
    Db migrating = open_or_throw(dir.path());
    parked.prepare(kMarker).run();
    ASSERT_TRUE(close_database(std::move(parked)).ok());
    // Another connection takes a migration back out; its own schema moved, so it is not parked.
    migrating.execute_batch(
        "DROP INDEX images_folder_modified_idx; DROP INDEX videos_folder_modified_idx; "
        "DELETE FROM migrations WHERE name = '052_modified_time_browse_indexes';");
    ASSERT_TRUE(close_database(std::move(migrating)).ok());
  }
  EXPECT_EQ(parked_connection_count(path), 1u);
  Db again = open_or_throw(dir.path());
  EXPECT_FALSE(holds_marker(again));
  EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'images_folder_modified_idx'"), 1);
  EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM migrations"), static_cast<std::int64_t>(migration_list().size()));
}

// Readers are parked too, and come back only to readers, exactly as a fresh reader would be.
TEST(DbParking, ReaderComesBackToReadersOnlyAsAFreshReader) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  open_or_throw(dir.path()).execute_batch("CREATE TABLE t (x INTEGER)");
  close_parked_connections();
  {
    Db reader = open_database_reader(path);
    reader.prepare(kMarker).run();
    // A careless caller: loosened settings and a read left open.
    reader.execute_batch(
        "PRAGMA query_only = OFF; PRAGMA foreign_keys = OFF; PRAGMA cache_size = 10; PRAGMA busy_timeout = 0; "
        "BEGIN; SELECT COUNT(*) FROM t;");
  }
  ASSERT_EQ(parked_connection_count(path), 1u);
  {
    // A writer never gets the reader; its commit lands while the reader is parked.
    Db writer = open_or_throw(dir.path());
    EXPECT_FALSE(holds_marker(writer));
    writer.execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(writer.changes(), 1);
  }
  Db again = open_database_reader(path);
  EXPECT_TRUE(holds_marker(again));  // really the parked one
  EXPECT_TRUE(again.autocommit());
  EXPECT_EQ(query_int(again, "SELECT COUNT(*) FROM t"), 1);  // no old snapshot kept
  EXPECT_EQ(query_int(again, "PRAGMA query_only"), 1);
  EXPECT_EQ(query_int(again, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(again, "PRAGMA cache_size"), -4096);
  EXPECT_EQ(query_int(again, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(again.total_changes(), 0);
  EXPECT_THROW(again.execute("INSERT INTO t VALUES (2)"), Error);
  // Nor does a reader ever get the parked writer: a second reader is a fresh one.
  Db second = open_database_reader(path);
  EXPECT_FALSE(holds_marker(second));
  EXPECT_EQ(query_int(second, "PRAGMA query_only"), 1);
  EXPECT_THROW(second.execute("INSERT INTO t VALUES (2)"), Error);
}

// Resident kilobytes of the maps of `file` in this process.
std::int64_t mapped_kb_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/smaps");
  const std::string name = std::filesystem::canonical(file).string();
  std::string line;
  bool in_file = false;
  std::int64_t kb = 0;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      in_file = line.ends_with(" " + name);
    } else if (in_file && line.starts_with("Rss:")) {
      kb += std::stoll(line.substr(4));
    }
  }
  return kb;
}

// A connection, writer or reader, reads the library file without mapping it and keeps at most
// 4 MiB of it cached while used, none while parked: through a map, each pooled connection held
// every page it had ever read resident, and a parked one's cache held up to 4 MiB nothing used.
TEST(DbParking, AParkedConnectionKeepsNoPageOfTheFile) {
  TempDir dir;
  const auto path = dir.path() / "data.db";
  {
    Db db = open_or_throw(dir.path());
    db.execute_batch(
        "CREATE TABLE rows (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO rows SELECT printf('%0200d', i) FROM n");
    (void)sqlite3_wal_checkpoint_v2(db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  close_parked_connections();
  const auto cache_used = [](Db& db) {
    int used = 0, highest = 0;
    sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  const std::function<Db()> opens[] = {[&] { return open_or_throw(dir.path()); },
                                       [&] { return open_database_reader(path); }};
  for (const auto& open : opens) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "fresh" : "handed out again");
      Db db = open();
      EXPECT_LT(cache_used(db), 512 << 10);
      EXPECT_EQ(query_int(db, "PRAGMA cache_size"), -4096);
      EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM rows WHERE length(x) = 200"), 20000);  // every page read
      EXPECT_GT(cache_used(db), 2 << 20);
      EXPECT_LT(cache_used(db), 5 << 20);
      EXPECT_EQ(mapped_kb_of(path), 0);
      ASSERT_TRUE(close_database(std::move(db)).ok());
      EXPECT_GE(parked_connection_count(path), 1u);
    }
  }
}

TEST(DbParking, ReaderIsNotHandedOutOverAChangedFileOrWithLeftovers) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    std::function<void(Db& reader, const Path& dir)> on_reader;  // while in use
    std::function<void(const Path& dir)> while_parked;           // after it was dropped
    const char* probe;
    std::int64_t expected;
  };
  const auto add_table = [](const Path& dir) { open_or_throw(dir).execute_batch("CREATE TABLE added (x)"); };
  TempDir elsewhere;
  open_or_throw(elsewhere.path()).execute_batch("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('new');");
  const std::vector<Case> cases = {
      {"temp table", [](Db& r, const Path&) { r.execute_batch("PRAGMA query_only = OFF; CREATE TEMP TABLE s (x)"); },
       {}, "SELECT COUNT(*) FROM temp.sqlite_master", 0},
      {"attached", [](Db& r, const Path&) { r.execute_batch("ATTACH DATABASE ':memory:' AS side"); }, {},
       "SELECT COUNT(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')", 0},
      {"schema moved while in use", [&](Db&, const Path& dir) { add_table(dir); }, {},
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'added'", 1},
      {"schema moved while parked", {}, add_table, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'added'", 1},
      {"file replaced", {},
       [&](const Path& dir) { std::filesystem::rename(elsewhere.path() / "data.db", dir / "data.db"); },
       "SELECT COUNT(*) FROM marker", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "data.db";
    open_or_throw(dir.path());
    // Everything written so far goes into the main files (the other library's too), so a file
    // put in place later meets an empty log.
    close_parked_connections();
    open_or_throw(dir.path());
    {
      Db reader = open_database_reader(path);
      reader.prepare(kMarker).run();
      if (c.on_reader) c.on_reader(reader, dir.path());
    }
    if (c.while_parked) {
      EXPECT_EQ(parked_connection_count(path), 2u);  // the writer and the reader: the hand-out must refuse it
      c.while_parked(dir.path());
    }
    Db again = open_database_reader(path);
    EXPECT_FALSE(holds_marker(again));
    EXPECT_EQ(query_int(again, c.probe), c.expected);
    EXPECT_EQ(query_int(again, "PRAGMA query_only"), 1);
  }
}

TEST(DbParking, StatementStillHeldMakesTheCloseFailAsBefore) {
  TempDir dir;
  Db db = open_or_throw(dir.path());
  sqlite3_stmt* loose = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.raw(), "SELECT 1", -1, &loose, nullptr), SQLITE_OK);
  auto closed = close_database(std::move(db));
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(parked_connection_count(dir.path() / "data.db"), 0u);
  sqlite3_finalize(loose);
}


// What the observers of this binary saw, in order ("update t", "commit", "committed", "rollback").
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;
void note(std::string what) {
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(std::move(what));
}

TEST(DbChanges, WriteCommitsMoveTheGenerationAndReachTheObservers) {
  // The commit events name the connection that wrote (the search copy finds its library by it).
  add_change_observer({[](const char* table) { note(std::string("update ") + table); },
                       [](sqlite3* handle) { note(handle ? "commit" : "commit of no connection"); },
                       [] { note("rollback"); },
                       [](sqlite3* handle) { note(handle ? "committed" : "committed on no connection"); }});
  TempDir dir;
  Db db = open_or_throw(dir.path());
  db.execute_batch("CREATE TABLE t (a INTEGER)");
  auto raw_open = [&] {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir.path() / "data.db").c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return Db(handle);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    bool moves;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"plain read", [&] { query_int(db, "SELECT count(*) FROM t"); }, false, {}},
      {"read transaction",
       [&] {
         Transaction tx(db, TransactionKind::Deferred);
         query_int(db, "SELECT count(*) FROM t");
         tx.commit();
       },
       false,
       {}},
      {"write rolled back",
       [&] {
         Transaction tx(db);
         db.execute("INSERT INTO t VALUES (1)");
       },
       false,
       {"update t", "rollback"}},
      {"write committed", [&] { db.execute("INSERT INTO t VALUES (1)"); }, true, {"update t", "commit", "committed"}},
      {"write committed by another thread's connection",
       [&] {
         std::thread([&] {
           Db other = open_or_throw(dir.path());
           other.execute("UPDATE t SET a = 2");
         }).join();
       },
       true,
       {"update t", "commit", "committed"}},
      {"write through a connection opened outside the opener, once tracked",
       [&] {
         Db raw = raw_open();
         track_changes(raw.raw());
         raw.execute("DELETE FROM t WHERE a = 2");
       },
       true,
       {"update t", "commit", "committed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_seen_mutex);
      g_seen.clear();
    }
    const auto before = write_generation();
    c.run();
    EXPECT_EQ(write_generation() != before, c.moves);
    std::lock_guard lock(g_seen_mutex);
    EXPECT_EQ(g_seen, c.seen);
  }
}

}  // namespace kestrova::db
