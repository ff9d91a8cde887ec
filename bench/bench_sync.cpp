// Cloud sync's two heavy moments, each beside an anchor of the same run:
//   - a push batch of 1,000 image segments: prepare_push_batch over a seeded outbox (the domain
//     refresh's count, the due-row selection, one row read and one vector read per event, the
//     identity checks, base64 of every 4,608-byte vector); anchor: reading the same 1,000 vector
//     blobs with one statement and base64-encoding them;
//   - switching sync on at 25,000 and 50,000 assets (one write transaction: model registration,
//     source and file names, segment reconciliation, domain refresh, re-queue of the identity
//     rows and the seeding); anchor: inserting as many rows into a plain table in one transaction.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "folders/library_services.h"
#include "library/db.h"
#include "shell/settings_commands.h"
#include "support/paths.h"
#include "sync/sync_outbox.h"
#include "sync/sync_services.h"

namespace {

using namespace kestrova;

db::Db open(const std::filesystem::path& dir) {
  auto opened = db::open_library_database(dir);
  if (!opened) throw std::runtime_error(opened.error().display_message);
  return std::move(*opened);
}

struct Library {
  test::TempDir dir{"kestrova-bench-sync"};
  library_services::LibraryServices services;
  explicit Library(int images, bool vectors) {
    std::filesystem::create_directories(path());
    services = library_services::default_library_services(path());
    services.sync = sync::make_sync_services(nullptr, {});
    auto db = open(path());
    db::Transaction tx(db);
    const auto folder = db.query_int64("INSERT INTO folders (path, name) VALUES ('/media', 'Media') RETURNING id").value();
    auto image = db.prepare("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h') RETURNING id");
    auto vector = db.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)");
    std::vector<float> v(1152);
    for (int i = 0; i < images; ++i) {
      image.reset();
      image.bind_all("/media/IMG_" + std::to_string(i) + ".jpg", folder);
      image.step();
      const auto id = image.column_int64(0);
      while (image.step()) {
      }
      if (vectors) {
        v[0] = static_cast<float>(i);
        vector.reset();
        vector.bind(1, id).bind_blob(2, db::vector_blob(v));
        vector.run();
      }
    }
    tx.commit();
  }
  std::filesystem::path path() const { return dir.path() / "library"; }
};

void BM_PushBatch1000Segments_Ours(benchmark::State& state) {
  Library lib(1000, true);
  {
    auto db = open(lib.path());
    settings_commands::switch_remote_sync_on(db, lib.services);
    // Only the segments stay queued: the batch is 1,000 segment events.
    db.execute("DELETE FROM sync_outbox WHERE entity_kind != 'segment'");
  }
  auto db = open(lib.path());
  for (auto _ : state) {
    auto batch = sync::prepare_push_batch(db, 1000);
    if (batch.events.size() != 1000) state.SkipWithError("the batch is not 1,000 events");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_PushBatch1000Segments_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushBatch1000Segments_Anchor_ReadAndEncodeVectors(benchmark::State& state) {
  Library lib(1000, true);
  auto db = open(lib.path());
  for (auto _ : state) {
    auto rows = db.prepare("SELECT vector FROM image_embeddings");
    std::size_t total = 0;
    while (rows.step()) {
      auto blob = rows.column_blob(0);
      std::string out(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(out.data(), out.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
      total += out.size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PushBatch1000Segments_Anchor_ReadAndEncodeVectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwitchOn_Ours(benchmark::State& state) {
  Library lib(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = open(lib.path());
      settings_commands::switch_remote_sync_off(db);
      db.execute("DELETE FROM sync_outbox");
      db.execute("UPDATE app_settings SET value = 'false' WHERE key = 'sync_bootstrap_initialized'");
    }
    auto db = open(lib.path());
    state.ResumeTiming();
    settings_commands::switch_remote_sync_on(db, lib.services);
  }
}
BENCHMARK(BM_SwitchOn_Ours)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SwitchOn_Anchor_InsertRows(benchmark::State& state) {
  test::TempDir dir{"kestrova-bench-sync-anchor"};
  std::filesystem::create_directories(dir.path() / "library");
  auto db = open(dir.path() / "library");
  db.execute_batch("CREATE TABLE anchor (id TEXT PRIMARY KEY, kind TEXT, revision INTEGER)");
  for (auto _ : state) {
    state.PauseTiming();
    db.execute("DELETE FROM anchor");
    state.ResumeTiming();
    db::Transaction tx(db);
    auto insert = db.prepare("INSERT INTO anchor VALUES (?1, 'asset', 1)");
    for (std::int64_t i = 0; i < state.range(0) * 2; ++i) {  // an asset and its seeded row
      insert.reset();
      insert.bind(1, "row-" + std::to_string(i));
      insert.run();
    }
    tx.commit();
  }
}
BENCHMARK(BM_SwitchOn_Anchor_InsertRows)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
