// Library database costs: the fast-path open of an up-to-date library, applying all migrations
// to a new library, and the trigger overhead of image inserts with sync capture off and on.
#include <benchmark/benchmark.h>

#include <string>

#include "db.h"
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
