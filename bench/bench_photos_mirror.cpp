// The organisation mirror and Photos deletion with the scripted bridge.
// - The pending list over 100,000 finished jobs and 150 unfinished ones; anchor: the same
//   condition counted with the partial index refused (NOT INDEXED), a scan of the whole table.
// - A runner pass of 100 favourite jobs (bridge request, receipt transaction, local mirror);
//   anchor: the same 100 requests sent to the scripted bridge alone.
// - Preview memory: a preview of 20 Photos assets whose recovery snapshots are 8 MiB each, peak
//   anonymous-memory growth; anchor: building the same snapshot texts and keeping them, as a
//   plain preview would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/library_dir.h"
#include "base/logging.h"
#include "fake_photos/fake_photos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_deletion.h"
#include "photos/photos_organization.h"
#include "photos/photos_requests.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"
#include "support/paths.h"

namespace {

using namespace kestrova;
namespace fs = std::filesystem;
using nlohmann::json;

void quiet() {
  for (const char* module : {"apple_photos", "apple_photos_organization", "folders", "queue", "types"})
    logging::module_logger(module)->set_level(spdlog::level::err);
}

struct MirrorLibrary {
  test::TempDir dir;
  std::shared_ptr<test::FakePhotos> fake = std::make_shared<test::FakePhotos>();
  std::int64_t folder_id = 0;
  MirrorLibrary() {
    quiet();
    photos::install_photos_bridge(fake);
    folder_id = photos::add_apple_photos_source(dir.path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
  }
  ~MirrorLibrary() { photos::install_photos_bridge(nullptr); }
  db::Db open() { return std::move(*db::open_library_database(dir.path())); }
  void insert_jobs(db::Db& db, int count, int first, bool finished) {
    db.execute_batch("BEGIN");
    for (int i = first; i < first + count; ++i)
      db.execute(
          "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite,completed_revision,"
          "state) VALUES(?1,'favorite',?2,?3,1,?4,?5)",
          fmt::format("{:032x}", i), fmt::format("L{:06}", i), folder_id, finished ? 1 : 0,
          finished ? "applied" : "queued");
    db.execute_batch("COMMIT");
  }
};

MirrorLibrary& big_job_table() {
  static MirrorLibrary* library = [] {
    auto* lib = new MirrorLibrary();
    db::Db db = lib->open();
    lib->insert_jobs(db, 100'000, 0, true);
    lib->insert_jobs(db, 150, 100'000, false);
    return lib;
  }();
  return *library;
}

void BM_AnchorJobTableScan(benchmark::State& state) {
  db::Db db = big_job_table().open();
  for (auto _ : state)
    benchmark::DoNotOptimize(db.query_int64(
        "SELECT COUNT(*) FROM apple_photos_organization_jobs NOT INDEXED WHERE desired_revision>completed_revision"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorJobTableScan)->Unit(benchmark::kMillisecond);

void BM_PendingPhotosOperations(benchmark::State& state) {
  db::Db db = big_job_table().open();
  std::size_t listed = 0;
  for (auto _ : state) listed = photos::pending_photos_operations(db)["operations"].size();
  if (listed != 150) state.SkipWithError("the pending list is not the 150 unfinished jobs");
  state.counters["operations"] = static_cast<double>(listed);
}
BENCHMARK(BM_PendingPhotosOperations)->Unit(benchmark::kMillisecond);

void BM_AnchorBridgeRequests(benchmark::State& state) {
  MirrorLibrary library;
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      benchmark::DoNotOptimize(photos::photos_bridge_request(
          {{"action", "favorite_set"}, {"asset_ids", {fmt::format("L{:06}", i)}}, {"favorite", true}}));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AnchorBridgeRequests)->Unit(benchmark::kMillisecond);

void BM_RunnerPassOf100Jobs(benchmark::State& state) {
  MirrorLibrary library;
  db::Db db = library.open();
  library.insert_jobs(db, 100, 0, false);
  std::size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.execute("UPDATE apple_photos_organization_jobs SET desired_revision=desired_revision+1,state='queued'");
    state.ResumeTiming();
    json report = photos::run_photos_organization_jobs(db);
    applied = 0;
    for (const auto& op : report["operations"]) applied += op["status"] == "applied";
  }
  if (applied != 100) state.SkipWithError("the pass did not apply the 100 jobs");
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RunnerPassOf100Jobs)->Unit(benchmark::kMillisecond);

// Anonymous resident memory in KiB. The library is read through a memory map, whose file pages
// count as resident too; they are the page cache, not what the preview holds, so only anonymous
// memory is measured.
long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// Samples the anonymous memory every millisecond while `body` runs; returns the peak growth.
template <typename Body>
long peak_anon_growth_kib(Body&& body) {
  const long before = rss_anon_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const long now = rss_anon_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  body();
  done = true;
  sampler.join();
  return std::max(peak.load(), rss_anon_kib()) - before;
}

struct SnapshotLibrary {
  test::TempDir dir;
  std::shared_ptr<test::FakePhotos> fake = std::make_shared<test::FakePhotos>();
  std::int64_t folder_id = 0;
  std::vector<std::string> asset_ids;
  std::vector<std::string> local_ids;
};

SnapshotLibrary& snapshot_library() {
  static SnapshotLibrary* library = [] {
    auto* lib = new SnapshotLibrary();
    quiet();
    (void)library_dir::set_app_data_dir(lib->dir.path());
    photos::install_photos_media_hooks();
    fs::create_directories(lib->dir.path() / "thumbnails");
    std::vector<test::FakePhotoAsset> assets;
    for (int i = 0; i < 20; ++i)
      assets.push_back({.id = fmt::format("S{:02}", i), .filename = fmt::format("s{}.jpg", i),
                        .created_at = 1600000000.0 + i, .modified_at = 1600000000.0 + i});
    lib->fake->set_library(assets, {});
    photos::install_photos_bridge(lib->fake);
    lib->folder_id = photos::add_apple_photos_source(lib->dir.path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
    photos::scan_apple_photos_source(lib->dir.path(), lib->folder_id, nullptr);
    db::Db db = std::move(*db::open_library_database(lib->dir.path()));
    // 8 MiB of text in each image row, with quotes so that the double escaping has work to do.
    db.execute(
        "UPDATE images SET hash=replace(hex(zeroblob(4194304)),'00','a\"') WHERE folder_id=?1", lib->folder_id);
    auto rows = db.prepare(
        "SELECT a.id,p.local_id FROM media_assets a JOIN apple_photos_assets p ON a.locator='apple-photos://'||p.id "
        "ORDER BY a.id");
    while (rows.step()) {
      lib->asset_ids.push_back(rows.column_text(0));
      lib->local_ids.push_back(rows.column_text(1));
    }
    return lib;
  }();
  return *library;
}

void BM_AnchorKeptSnapshots(benchmark::State& state) {
  SnapshotLibrary& library = snapshot_library();
  db::Db db = std::move(*db::open_library_database(library.dir.path()));
  long growth = 0;
  for (auto _ : state) {
    growth = peak_anon_growth_kib([&] {
      std::vector<std::string> kept;
      for (const auto& id : library.local_ids) kept.push_back(photos::photos_recovery_snapshots(db, id));
      benchmark::DoNotOptimize(kept.data());
    });
  }
  state.counters["rss_growth_mib"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_AnchorKeptSnapshots)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PreviewOf20AssetsWith8MiBSnapshots(benchmark::State& state) {
  SnapshotLibrary& library = snapshot_library();
  db::Db db = std::move(*db::open_library_database(library.dir.path()));
  long growth = 0;
  for (auto _ : state) {
    std::optional<json> record;
    growth = peak_anon_growth_kib([&] { record = photos::preview_photos_deletion(db, library.asset_ids); });
    if (!record || (*record)["items"].size() != library.asset_ids.size()) state.SkipWithError("no preview");
  }
  state.counters["rss_growth_mib"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_PreviewOf20AssetsWith8MiBSnapshots)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
