// Library database costs: the fast-path open of an up-to-date library (whole, step by step, and
// against the same steps on a connection whose schema is already parsed), applying all migrations
// to a new library, and the trigger overhead of image inserts with sync capture off and on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <sqlite3.h>

#include "library/db.h"
#include "support/paths.h"

namespace kestrova::db {
namespace {

Db must_open(const std::filesystem::path& dir) {
  auto opened = open_library_database(dir);
  if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
  return std::move(*opened);
}

// Open + close of a current library, as nearly every command does. A second connection stays
// open the whole time, as the running application's other connections do, so the close does not
// checkpoint and remove the WAL each time.
void BM_OpenUpToDate(benchmark::State& state) {
  test::TempDir dir("kestrova-bench");
  Db keeper = must_open(dir.path());
  for (auto _ : state) {
    Db db = must_open(dir.path());
    benchmark::DoNotOptimize(db.raw());
    if (!close_database(std::move(db)).ok()) state.SkipWithError("close failed");
  }
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMicrosecond);

// The same with no other connection: every close checkpoints the WAL into the file.
void BM_OpenUpToDateLastConnection(benchmark::State& state) {
  test::TempDir dir("kestrova-bench");
  { Db db = must_open(dir.path()); }
  for (auto _ : state) {
    Db db = must_open(dir.path());
    benchmark::DoNotOptimize(db.raw());
    if (!close_database(std::move(db)).ok()) state.SkipWithError("close failed");
  }
}
BENCHMARK(BM_OpenUpToDateLastConnection)->Unit(benchmark::kMicrosecond);

// Where the time of one open of a current library goes, step by step, with raw SQLite calls in
// the order the opener takes them. Each counter is microseconds per open.
void BM_OpenStepBreakdown(benchmark::State& state) {
  test::TempDir dir("kestrova-bench");
  Db keeper = must_open(dir.path());
  const std::string path = (dir.path() / "data.db").string();
  using Clock = std::chrono::steady_clock;
  constexpr int kSteps = 8;
  const char* names[kSteps] = {"open_us", "pragmas_us", "journal_mode_us", "schema_load_us",
                               "exists_query_us", "names_query_us", "first_table_read_us", "close_us"};
  double totals[kSteps] = {};
  auto run = [](sqlite3* h, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  };
  for (auto _ : state) {
    Clock::time_point t[kSteps + 1];
    sqlite3* h = nullptr;
    t[0] = Clock::now();
    sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_busy_timeout(h, 5000);
    t[1] = Clock::now();
    sqlite3_exec(h, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 1073741824; "
                 "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    t[2] = Clock::now();
    run(h, "PRAGMA journal_mode");
    t[3] = Clock::now();
    run(h, "PRAGMA schema_version");
    t[4] = Clock::now();
    run(h, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'migrations')");
    t[5] = Clock::now();
    run(h, "SELECT name FROM migrations");
    t[6] = Clock::now();
    run(h, "SELECT COUNT(*) FROM folders");
    t[7] = Clock::now();
    sqlite3_close(h);
    t[8] = Clock::now();
    for (int i = 0; i < kSteps; ++i) totals[i] += std::chrono::duration<double, std::micro>(t[i + 1] - t[i]).count();
  }
  for (int i = 0; i < kSteps; ++i) state.counters[names[i]] = totals[i] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenStepBreakdown)->Unit(benchmark::kMicrosecond);

// For comparison: the same configuration and migration check run again on a connection that is
// already open (its schema parsed). The gap to BM_OpenUpToDate is what parsing the schema of a
// fresh connection, and tearing it down at close, costs.
void BM_ReconfigureOpenConnection(benchmark::State& state) {
  test::TempDir dir("kestrova-bench");
  Db db = must_open(dir.path());
  sqlite3* h = db.raw();
  auto run = [](sqlite3* handle, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(handle, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  };
  for (auto _ : state) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_exec(h, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 1073741824; "
                 "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    run(h, "PRAGMA journal_mode");
    run(h, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'migrations')");
    run(h, "SELECT name FROM migrations");
  }
}
BENCHMARK(BM_ReconfigureOpenConnection)->Unit(benchmark::kMicrosecond);

void BM_ApplyAllMigrations(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<test::TempDir>("kestrova-bench");
    state.ResumeTiming();
    Db db = must_open(dir->path());
    state.PauseTiming();
    db = Db(nullptr);
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyAllMigrations)->Unit(benchmark::kMillisecond);

void insert_images(benchmark::State& state, const char* mode, bool memory_temp_store = false) {
  constexpr int kRows = 10'000;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir("kestrova-bench");
    Db db = must_open(dir.path());
    db.execute("UPDATE app_settings SET value = ?1 WHERE key = 'operating_mode'", mode);
    db.execute("INSERT INTO folders (path) VALUES ('/bench')");
    if (memory_temp_store) db.execute_batch("PRAGMA temp_store = MEMORY");
    state.ResumeTiming();
    Transaction tx(db);
    for (int i = 0; i < kRows; ++i) {
      db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) "
                 "VALUES (?1, 1, ?2, ?3, ?3)",
                 "/bench/" + std::to_string(i) + ".jpg", "hash" + std::to_string(i), std::int64_t{1700000000} + i);
    }
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertImagesSyncOff(benchmark::State& state) { insert_images(state, "local_only"); }
void BM_InsertImagesSyncOn(benchmark::State& state) { insert_images(state, "remote_sync"); }
// For comparison: statement journals kept in memory instead of a temporary file.
void BM_InsertImagesSyncOffMemoryTemp(benchmark::State& state) { insert_images(state, "local_only", true); }
BENCHMARK(BM_InsertImagesSyncOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertImagesSyncOffMemoryTemp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertImagesSyncOn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::db

BENCHMARK_MAIN();
