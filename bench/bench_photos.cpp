// Photos library costs with the scripted bridge: storing a 50,000-asset inventory, rescanning it
// unchanged (no exports), the organisation reconciliation of such a rescan on its own, and a cache
// hit among 10,000 cached files, single and from 8 threads. The "imported" variants give every
// asset its library image row and the source 20 editable albums of 500 members, mapped to
// collections by a first reconciliation, as a library in use has them.
// Anchors from the same run: a plain 50,000-row insert in one transaction for the inventory, the
// rescan and the reconciliation, and open + shared flock + fstat + close of one cached file for
// the hit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "fake_photos/fake_photos.h"
#include "photos/photos_cache.h"
#include "photos/photos_organization.h"
#include "photos/photos_records.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"
#include "support/paths.h"

namespace {

using namespace kestrova;
namespace fs = std::filesystem;
using nlohmann::json;

struct PhotosLibrary {
  test::TempDir dir;
  std::shared_ptr<test::FakePhotos> fake = std::make_shared<test::FakePhotos>();
  std::int64_t folder_id = 0;
  std::vector<photos::Asset> assets;

  explicit PhotosLibrary(int count, int albums = 0, int members = 0) {
    for (const char* module : {"apple_photos", "apple_photos_organization", "folders", "queue", "types"}) {
      logging::module_logger(module)->set_level(spdlog::level::warn);
    }
    std::vector<test::FakePhotoAsset> fakes;
    for (int i = 0; i < count; ++i) {
      fakes.push_back({.id = fmt::format("A{:06}", i), .filename = fmt::format("a{}.jpg", i),
                       .created_at = 1600000000.0 + i, .modified_at = 1600000000.0 + i});
    }
    std::vector<test::FakePhotoAlbum> fake_albums;
    for (int a = 0; a < albums; ++a) {
      test::FakePhotoAlbum album{fmt::format("AL{:03}", a), fmt::format("Album {}", a), {}, true, ""};
      for (int m = 0; m < members && count > 0; ++m) album.members.push_back(fmt::format("A{:06}", (a * members + m) % count));
      fake_albums.push_back(std::move(album));
    }
    fake->set_library(std::move(fakes), std::move(fake_albums));
    photos::install_photos_bridge(fake);
    folder_id = photos::add_apple_photos_source(dir.path(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
    auto reply = fake->request({{"action", "scan"}, {"album_id", nullptr}});
    assets = photos::decode_assets(json::parse(reply.value())["assets"]).value();
  }
  ~PhotosLibrary() { photos::install_photos_bridge(nullptr); }
  db::Db open() { return std::move(*db::open_library_database(dir.path())); }
};

void BM_AnchorPlainInsert(benchmark::State& state) {
  PhotosLibrary library(0);
  db::Db db = library.open();
  db.execute_batch("CREATE TABLE anchor(id TEXT PRIMARY KEY, body TEXT NOT NULL)");
  for (auto _ : state) {
    db.execute_batch("DELETE FROM anchor");
    db.execute_batch("BEGIN");
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      db.execute("INSERT INTO anchor(id,body) VALUES(?1,?2)", fmt::format("{:064}", i), fmt::format("a{}.jpg", i));
    }
    db.execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnchorPlainInsert)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhotosInventoryStore(benchmark::State& state) {
  PhotosLibrary library(static_cast<int>(state.range(0)));
  db::Db db = library.open();
  for (auto _ : state) {
    state.PauseTiming();
    db.execute("DELETE FROM apple_photos_assets WHERE folder_id=?1", library.folder_id);
    state.ResumeTiming();
    photos::upsert_apple_photos_asset(db, library.folder_id, library.assets);
  }
  state.counters["rows"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM apple_photos_assets").value_or(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosInventoryStore)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhotosUnchangedRescan(benchmark::State& state) {
  PhotosLibrary library(static_cast<int>(state.range(0)));
  {
    db::Db db = library.open();
    photos::upsert_apple_photos_asset(db, library.folder_id, library.assets);
    // As if every asset had been imported: the rescan must match them all and export none.
    db.execute("UPDATE apple_photos_assets SET indexed_revision=revision");
  }
  for (auto _ : state) photos::scan_apple_photos_source(library.dir.path(), library.folder_id, nullptr);
  if (library.fake->export_count() != 0) state.SkipWithError("the unchanged rescan exported");
  state.counters["exports"] = library.fake->export_count();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosUnchangedRescan)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kAlbums = 20;
constexpr int kAlbumMembers = 500;

// Every asset stored and imported (its image row in place), then one scan that brings the rows up
// to date and adopts the albums, so that the measured scans find nothing to change.
void prepare_imported(PhotosLibrary& library) {
  {
    db::Db db = library.open();
    photos::upsert_apple_photos_asset(db, library.folder_id, library.assets);
    db.execute("UPDATE apple_photos_assets SET indexed_revision=revision");
    db.execute_batch("BEGIN");
    db.execute("INSERT INTO images(path,folder_id,hash) SELECT 'apple-photos://'||id,folder_id,id FROM apple_photos_assets");
    db.execute_batch("COMMIT");
  }
  photos::scan_apple_photos_source(library.dir.path(), library.folder_id, nullptr);
}

void BM_PhotosUnchangedRescanImported(benchmark::State& state) {
  PhotosLibrary library(static_cast<int>(state.range(0)), kAlbums, kAlbumMembers);
  prepare_imported(library);
  for (auto _ : state) photos::scan_apple_photos_source(library.dir.path(), library.folder_id, nullptr);
  if (library.fake->export_count() != 0) state.SkipWithError("the unchanged rescan exported");
  db::Db db = library.open();
  state.counters["members"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM collection_images").value_or(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosUnchangedRescanImported)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reconciliation of an unchanged full scan alone (the reply parsed once beforehand), in the
// plain and the imported library.
void BM_PhotosUnchangedReconciliation(benchmark::State& state) {
  const bool imported = state.range(1) != 0;
  PhotosLibrary library(static_cast<int>(state.range(0)), imported ? kAlbums : 0, kAlbumMembers);
  if (imported) {
    prepare_imported(library);
  } else {
    db::Db db = library.open();
    photos::upsert_apple_photos_asset(db, library.folder_id, library.assets);
  }
  db::Db db = library.open();
  const json reply = json::parse(library.fake->request({{"action", "scan"}, {"album_id", nullptr}}).value());
  const std::int64_t epoch = photos::read_native_epoch(db);
  const auto before = db.query_int64("SELECT total_changes()").value_or(0);
  for (auto _ : state) photos::reconcile_photos_organization(db, library.folder_id, reply, epoch);
  // Nothing changed, so a pass writes only the suppression switch, on and back off.
  const double writes = static_cast<double>(db.query_int64("SELECT total_changes()").value_or(0) - before) /
                        static_cast<double>(state.iterations());
  state.counters["writes_per_pass"] = writes;
  if (writes > 2) state.SkipWithError("the unchanged reconciliation wrote rows");
  state.counters["collections"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM collections").value_or(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosUnchangedReconciliation)
    ->Args({50'000, 0})
    ->Args({50'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One library for the hit benchmarks: 10,000 cached files with rows, one of them the asset fetched.
PhotosLibrary& cached_library() {
  static PhotosLibrary* library = [] {
    auto* lib = new PhotosLibrary(1);
    db::Db db = lib->open();
    photos::upsert_apple_photos_asset(db, lib->folder_id, lib->assets);
    (void)photos::fetch_apple_photos_resource(lib->dir.path(),
                                              std::string(photos::kPhotosLocatorPrefix) +
                                                  photos::photos_asset_key(lib->folder_id, lib->assets[0]));
    const fs::path cache = lib->dir.path() / "apple-photos-cache";
    db.execute_batch("BEGIN");
    for (int i = 1; i < 10'000; ++i) {
      const std::string name = fmt::format("{:064x}-r.jpg", i);
      std::ofstream(cache / name, std::ios::binary) << "cached";
      db.execute("INSERT INTO apple_photos_cache(cache_key,size,last_used) VALUES(?1,6,?2)", name, i);
    }
    db.execute_batch("COMMIT");
    // A cache at rest: the files were not all written within the last moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return lib;
  }();
  return *library;
}

void BM_AnchorOpenLockFile(benchmark::State& state) {
  PhotosLibrary& library = cached_library();
  const fs::path path = library.dir.path() / "apple-photos-cache" / fmt::format("{:064x}-r.jpg", 1);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ::flock(fd, LOCK_SH);
    struct stat st {};
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(st.st_size);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorOpenLockFile)->Unit(benchmark::kMicrosecond);

void BM_PhotosCacheHit(benchmark::State& state) {
  PhotosLibrary& library = cached_library();
  const std::string locator =
      std::string(photos::kPhotosLocatorPrefix) + photos::photos_asset_key(library.folder_id, library.assets[0]);
  for (auto _ : state) benchmark::DoNotOptimize(photos::fetch_apple_photos_resource(library.dir.path(), locator));
  if (library.fake->export_count() != 1) state.SkipWithError("a hit exported");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhotosCacheHit)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PhotosCacheHit)->Unit(benchmark::kMillisecond)->Iterations(100)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
