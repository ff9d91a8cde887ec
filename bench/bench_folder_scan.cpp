// Full scan of an unchanged, already indexed folder of 1k / 10k / 100k small JPEGs, each with its image
// vector, through the real path: the real indexer, the real queue and the scan job as the
// start-up rescan runs it. Counters: `anchor_ms`, in the same run, `find` over the same files
// printing each one's size and modification time (the facts the scan compares); `ratio` is the
// scan's time over it. After the scans, what the window waits for at start-up: the gallery's
// first page (`list_images`, 96 at offset 0, through its registered body and turned into JSON
// text) while a rescan runs (`page_during_scan_ms`, the median of 5) and with the library idle
// (`page_ms`).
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

void BM_UnchangedFolderScan(benchmark::State& state) {
  quiet_logs();
  const auto files = state.range(0);
  TestLibrary lib;
  const fs::path root = lib.media_dir() / "Library";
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
  auto queue = lib.start();
  if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("first scan failed");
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
    }
  }
  double scan_ms = 0, anchor_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("scan failed");
    scan_ms += ms_since(started);
    state.PauseTiming();
    const auto anchor_started = std::chrono::steady_clock::now();
    if (test::run_program({"/bin/sh", "-c", fmt::format("find '{}' -type f -printf '%s %T@\\n' >/dev/null", root.string())}) != 0) {
      state.SkipWithError("anchor failed");
    }
    anchor_ms += ms_since(anchor_started);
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

}  // namespace

BENCHMARK_MAIN();
