// Full scan of an unchanged, already indexed folder of 1k / 10k / 100k small JPEGs, each with its image
// vector, through the real path: the real indexer, the real queue and the scan job as the
// start-up rescan runs it. Counters: `anchor_ms`, in the same run, `find` over the same files
// printing each one's size and modification time (the facts the scan compares); `ratio` is the
// scan's time over it. After the scans, what the window waits for at start-up: the gallery's
// first page (`list_images`, 96 at offset 0, through its registered body and turned into JSON
// text) while a rescan runs (`page_during_scan_ms`, the median of 5) and with the library idle
// (`page_ms`).
//
// Then the removal of rows whose files are gone (`BM_VanishedFilesRemoved`, 10k indexed files):
// whole subfolders are deleted from the disk, a tenth of the files or all of them, and the folder
// is scanned (mode 0 and 1), or the deleted paths go through the watcher's change batch (mode 2).
// `anchor_ms` is the scan of the same folder unchanged, just before (the quickest of three);
// `ms_per_removed_row` is the time beyond it over the rows removed (all of the time, for the
// change batch).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/app_state.h"
#include "base/command_registry.h"
#include "base/logging.h"
#include "library/db.h"
#include "media/media_indexer.h"
#include "media/media_listing.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace {

using namespace kestrova;
using namespace kestrova::testing_support;
namespace fs = std::filesystem;

void quiet_logs() {
  for (const char* module : {"queue", "folders", "types", "media", "images", "db"}) {
    logging::module_logger(module)->set_level(spdlog::level::err);
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Bodies : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { bodies_[std::string(command)] = std::move(body); }
  const CommandBody& at(const std::string& name) const { return bodies_.at(name); }

 private:
  std::map<std::string, CommandBody> bodies_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The gallery's first page of the folder as the window asks for it, in ms; negative on an error.
double first_page_ms(const fs::path& library_dir, std::int64_t folder) {
  Bodies bodies;
  media_listing::register_media_listing_commands(bodies);
  AppServices services;
  services.library_dir = library_dir;
  services.state = std::make_shared<AppState>();
  const auto started = std::chrono::steady_clock::now();
  auto reply = bodies.at("list_images")(services, {{"folderId", folder}, {"limit", 96}, {"offset", 0}});
  if (!reply.ok() || reply.value().dump().empty() || reply.value().size() != 96) return -1;
  return ms_since(started);
}

// `files` small JPEGs under `root`, a thousand per subfolder d0, d1, ..., indexed by a first scan,
// each with its image vector as after the embedding fill. The folder's id, or 0 on a failure.
std::int64_t indexed_folder(benchmark::State& state, TestLibrary& lib, const fs::path& root, std::int64_t files,
                            std::shared_ptr<PersistentQueueHandle>& queue) {
  fs::create_directories(root / "d0");
  test::run_python(R"PY(
import sys
from PIL import Image
Image.new("RGB", (32, 24), (90, 120, 30)).save(sys.argv[1] + "/d0/img0.jpg")
)PY",
                   {root.string()});
  for (std::int64_t k = 1; k < files; ++k) {
    const fs::path dir = root / fmt::format("d{}", k / 1000);
    fs::create_directories(dir);
    fs::copy_file(root / "d0" / "img0.jpg", dir / fmt::format("img{}.jpg", k));
  }
  fs::create_directories(lib.library_dir() / "thumbnails");
  lib.services.media = media_indexer::make_media_indexer(lib.library_dir());
  const auto folder = insert_folder(lib.library_dir(), root.string());
  queue = lib.start();
  if (!folders::check_folder_initial(*queue, folder).ok()) {
    state.SkipWithError("first scan failed");
    return 0;
  }
  {
    // Every picture has its vector, as after the embedding fill.
    auto conn = open_db(lib.library_dir());
    std::vector<float> v(1152, 0.0f);
    v[0] = 1.0f;
    db::Transaction tx(conn);
    auto insert = conn.prepare("INSERT INTO image_embeddings(id, vector) SELECT id, ?1 FROM images");
    insert.bind_blob(1, db::vector_blob(v)).run();
    tx.commit();
    if (conn.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(0) != files) {
      state.SkipWithError("vectors missing");
      return 0;
    }
  }
  return folder;
}

double find_ms(benchmark::State& state, const fs::path& root) {
  const auto started = std::chrono::steady_clock::now();
  if (test::run_program({"/bin/sh", "-c", fmt::format("find '{}' -type f -printf '%s %T@\\n' >/dev/null", root.string())}) != 0) {
    state.SkipWithError("anchor failed");
  }
  return ms_since(started);
}

void BM_UnchangedFolderScan(benchmark::State& state) {
  quiet_logs();
  const auto files = state.range(0);
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "Library";
  std::shared_ptr<PersistentQueueHandle> queue;
  const auto folder = indexed_folder(state, lib, root, files, queue);
  if (folder == 0) return;
  double scan_ms = 0, anchor_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("scan failed");
    scan_ms += ms_since(started);
    state.PauseTiming();
    anchor_ms += find_ms(state, root);
    state.ResumeTiming();
  }
  std::vector<double> page_during_scan, page_alone;
  for (int run = 0; run < 5; ++run) {
    std::thread scan([&] { (void)folders::check_folder_initial(*queue, folder); });
    // Inside the scan's reads and walk: a tenth of the time it took above.
    const double tenth_ms = scan_ms / static_cast<double>(state.iterations()) / 10;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(tenth_ms));
    page_during_scan.push_back(first_page_ms(lib.library_dir(), folder));
    scan.join();
    page_alone.push_back(first_page_ms(lib.library_dir(), folder));
  }
  if (std::ranges::any_of(page_during_scan, [](double ms) { return ms < 0; }) ||
      std::ranges::any_of(page_alone, [](double ms) { return ms < 0; })) {
    state.SkipWithError("first page failed");
  }
  state.counters["page_during_scan_ms"] = median(page_during_scan);
  state.counters["page_ms"] = median(page_alone);
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["ratio"] = anchor_ms > 0 ? scan_ms / anchor_ms : 0;
  state.SetItemsProcessed(state.iterations() * files);
  queue->shutdown(std::chrono::seconds(60));
}
BENCHMARK(BM_UnchangedFolderScan)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t rows_of(const fs::path& library_dir, std::int64_t folder) {
  return count(library_dir, fmt::format("SELECT count(*) FROM images WHERE folder_id = {}", folder));
}

// Mode 0: a tenth of the files deleted, then a scan; 1: all of them, then a scan; 2: a tenth, and
// their paths through the watcher's change batch.
void BM_VanishedFilesRemoved(benchmark::State& state) {
  quiet_logs();
  const std::int64_t files = 10000;
  const auto mode = state.range(0);
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "Library";
  std::shared_ptr<PersistentQueueHandle> queue;
  const auto folder = indexed_folder(state, lib, root, files, queue);
  if (folder == 0) return;
  double anchor_ms = 0, removal_ms = 0, find_anchor_ms = 0;
  std::int64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    find_anchor_ms = find_ms(state, root);
    // The quickest of three: the first scan's follow-up work still runs beside the first ones.
    std::vector<double> unchanged;
    for (int run = 0; run < 3; ++run) {
      const auto started = std::chrono::steady_clock::now();
      if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("unchanged scan failed");
      unchanged.push_back(ms_since(started));
    }
    anchor_ms = *std::ranges::min_element(unchanged);
    // A thousand files a subfolder: d0 is a tenth of them.
    const std::int64_t subfolders = mode == 1 ? files / 1000 : 1;
    std::vector<std::string> paths;
    for (std::int64_t d = 0; d < subfolders; ++d) {
      for (const auto& entry : fs::directory_iterator(root / fmt::format("d{}", d))) paths.push_back(entry.path().string());
      fs::remove_all(root / fmt::format("d{}", d));
    }
    const std::int64_t before = rows_of(lib.library_dir(), folder);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    const bool ok = mode == 2 ? folders::process_file_changes(*queue, folder, paths).ok()
                              : folders::check_folder_initial(*queue, folder).ok();
    removal_ms = ms_since(started);
    if (!ok) state.SkipWithError("removal failed");
    removed = before - rows_of(lib.library_dir(), folder);
    if (removed != static_cast<std::int64_t>(paths.size())) state.SkipWithError("rows left behind");
  }
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["removal_ms"] = removal_ms;
  state.counters["anchor_ms"] = anchor_ms;
  state.counters["find_ms"] = find_anchor_ms;
  state.counters["ratio"] = anchor_ms > 0 ? removal_ms / anchor_ms : 0;
  state.counters["ms_per_removed_row"] = removed > 0 ? (removal_ms - (mode == 2 ? 0 : anchor_ms)) / removed : 0;
  queue->shutdown(std::chrono::seconds(60));
}
BENCHMARK(BM_VanishedFilesRemoved)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
