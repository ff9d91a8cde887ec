// Cloud sync's two heavy moments, each beside an anchor of the same run:
//   - a push batch of 1,000 image segments: prepare_push_batch over a seeded outbox (the domain
//     refresh's count, the due-row selection, one row read and one vector read per event, the
//     identity checks, base64 of every 4,608-byte vector); anchor: reading the same 1,000 vector
//     blobs with one statement and base64-encoding them;
//   - a push batch of 1,000 keyframe segments of 10 videos of 100 frames without stored times
//     (each frame placed by its rank); anchor: reading the same 1,000 frame vectors with one
//     statement and base64-encoding them;
//   - switching sync on, and a reseed, at 25,000, 50,000 and 100,000 assets (one write
//     transaction each: model registration, source and file names, segment reconciliation,
//     domain refresh, then the re-queue and seeding or the emptied and refilled outbox); anchor:
//     inserting as many rows into a plain table in one transaction;
//   - the domain refresh of a marked 20,000-asset source in which nothing changed; anchor: one
//     read of the source's 20,000 asset rows;
//   - draining 10,000 outbox rows in 10 back-to-back passes against the loopback fake index
//     service; anchor: posting the same ten 1,000-event bodies to the same fake.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "fake_cloud/fake_cloud.h"
#include "folders/library_services.h"
#include "library/db.h"
#include "shell/settings_commands.h"
#include "support/paths.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "sync/sync_domain.h"
#include "sync/sync_outbox.h"
#include "sync/sync_pass.h"
#include "sync/sync_seed.h"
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
      // Every switch-on measured is a first one: assets carry the names their insert gave them.
      db.execute("UPDATE media_assets SET filename = locator");
    }
    auto db = open(lib.path());
    state.ResumeTiming();
    settings_commands::switch_remote_sync_on(db, lib.services);
  }
}
BENCHMARK(BM_SwitchOn_Ours)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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
BENCHMARK(BM_SwitchOn_Anchor_InsertRows)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 10 videos of 100 frames each, no stored frame times; their keyframe segments queued.
struct VideoLibrary : Library {
  VideoLibrary() : Library(0, false) {
    auto db = open(path());
    db::Transaction tx(db);
    const auto folder = db.query_int64("SELECT id FROM folders").value();
    auto video = db.prepare("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, 'h') RETURNING id");
    auto frame = db.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)");
    std::vector<float> v(1152);
    for (int i = 0; i < 10; ++i) {
      video.reset();
      video.bind_all("/media/VID_" + std::to_string(i) + ".mp4", folder);
      video.step();
      const auto id = video.column_int64(0);
      while (video.step()) {
      }
      for (int f = 0; f < 100; ++f) {
        v[0] = static_cast<float>(i * 100 + f);
        frame.reset();
        frame.bind(1, id).bind_blob(2, db::vector_blob(v));
        frame.run();
      }
    }
    tx.commit();
  }
};

void BM_PushBatch1000Keyframes_Ours(benchmark::State& state) {
  VideoLibrary lib;
  {
    auto db = open(lib.path());
    settings_commands::switch_remote_sync_on(db, lib.services);
    db.execute("DELETE FROM sync_outbox WHERE entity_kind != 'segment'");
  }
  auto db = open(lib.path());
  for (auto _ : state) {
    auto batch = sync::prepare_push_batch(db, 1000);
    if (batch.events.size() != 1000) state.SkipWithError("the batch is not 1,000 keyframe events");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_PushBatch1000Keyframes_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushBatch1000Keyframes_Anchor_ReadAndEncodeVectors(benchmark::State& state) {
  VideoLibrary lib;
  auto db = open(lib.path());
  for (auto _ : state) {
    auto rows = db.prepare("SELECT vector FROM video_embeddings");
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
BENCHMARK(BM_PushBatch1000Keyframes_Anchor_ReadAndEncodeVectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reseed_Ours(benchmark::State& state) {
  Library lib(static_cast<int>(state.range(0)), false);
  {
    auto db = open(lib.path());
    settings_commands::switch_remote_sync_on(db, lib.services);
  }
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open(lib.path());
    state.ResumeTiming();
    sync::reseed_remote_sync(db, "g" + std::to_string(++generation));
  }
}
BENCHMARK(BM_Reseed_Ours)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_UnchangedRefresh20000_Ours(benchmark::State& state) {
  Library lib(20000, false);
  {
    auto db = open(lib.path());
    settings_commands::switch_remote_sync_on(db, lib.services);
  }
  auto db = open(lib.path());
  for (auto _ : state) {
    state.PauseTiming();
    db.execute("INSERT INTO sync_domain_dirty (source_id, generation) SELECT id, 1 FROM media_sources WHERE true "
               "ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1");
    const auto queued = db.query_int64("SELECT COUNT(*) FROM sync_outbox").value_or(0);
    state.ResumeTiming();
    sync::refresh_sync_domain(db);
    state.PauseTiming();
    if (db.query_int64("SELECT COUNT(*) FROM sync_outbox").value_or(0) != queued) {
      state.SkipWithError("an unchanged refresh queued rows");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnchangedRefresh20000_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedRefresh20000_Anchor_ReadAssets(benchmark::State& state) {
  Library lib(20000, false);
  auto db = open(lib.path());
  for (auto _ : state) {
    auto rows = db.prepare("SELECT * FROM media_assets WHERE source_id = (SELECT id FROM media_sources LIMIT 1)");
    std::size_t total = 0;
    while (rows.step()) total += rows.column_text(0).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_UnchangedRefresh20000_Anchor_ReadAssets)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 queued assets, pushed by passes against the fake until none is left.
void BM_Drain10000In10Passes_Ours(benchmark::State& state) {
  fake_cloud::FakeCloud cloud;
  cloud.accept_app_key("bench-key");
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>(10000, false);
    {
      auto db = open(lib->path());
      settings_commands::switch_remote_sync_on(db, lib->services);
      db.execute("DELETE FROM sync_outbox WHERE entity_kind != 'asset'");
    }
    sync::SyncPassContext context;
    context.library_dir = lib->path();
    context.resolve_credential = [] {
      return Outcome<network::RemoteCredential>(network::RemoteCredential::developer_key("bench-key"));
    };
    context.index_base = [url = cloud.index_url()] { return url; };
    state.ResumeTiming();
    int passes = 0;
    for (;; ++passes) {
      auto run = sync::run_sync_pass(context);
      if (!run.ok()) {
        state.SkipWithError(run.error().full_text().c_str());
        break;
      }
      if (run.value().pushed_events == 0) break;
    }
    state.PauseTiming();
    if (passes != 10) state.SkipWithError("the drain did not take 10 passes");
    lib.reset();
    {
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().sync = fake_cloud::SyncServiceModel{};
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Drain10000In10Passes_Ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Drain10000In10Passes_Anchor_PostBodies(benchmark::State& state) {
  fake_cloud::FakeCloud cloud;
  cloud.accept_app_key("bench-key");
  // The bodies the passes send: ten batches of 1,000 asset events of the same size.
  Library lib(10000, false);
  std::vector<std::string> bodies;
  {
    auto db = open(lib.path());
    settings_commands::switch_remote_sync_on(db, lib.services);
    db.execute("DELETE FROM sync_outbox WHERE entity_kind != 'asset'");
    for (int i = 0; i < 10; ++i) {
      auto batch = sync::prepare_push_batch(db, 1000);
      bodies.push_back(sync::push_request_text(batch));
      std::vector<std::string> ids;
      for (const auto& e : batch.events) ids.push_back(e.id);
      sync::acknowledge_pushed_events(db, ids);
    }
  }
  const auto credential = network::RemoteCredential::developer_key("bench-key");
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().sync = fake_cloud::SyncServiceModel{};
    }
    state.ResumeTiming();
    for (const auto& body : bodies) {
      auto reply = network::request_sync_push_text(cloud.index_url() + "/sync/push", credential, body);
      if (!reply.ok()) state.SkipWithError("the fake refused a push");
      else benchmark::DoNotOptimize(reply.value()->read_all(1 << 20));
    }
  }
}
BENCHMARK(BM_Drain10000In10Passes_Anchor_PostBodies)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace


BENCHMARK_MAIN();
