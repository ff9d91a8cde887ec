// Full scan of an unchanged, already indexed folder of 1k / 10k / 100k small JPEGs, each with its image
// vector, through the real path: the real indexer, the real queue and the scan job as the
// start-up rescan runs it. Counters: `anchor_ms`, in the same run, `find` over the same files
// printing each one's size and modification time (the facts the scan compares); `ratio` is the
// scan's time over it.
#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>

#include "base/logging.h"
#include "library/db.h"
#include "media/media_indexer.h"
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
