// Deletion preview of 100 camera-sized JPEGs (about 5 MB each), side by side with its anchor:
//   - ours: preview_media_delete over the 100 assets of one scanned-style library folder (the
//     whole preview: rows, link and identity checks, SHA-256 of every file in 64 KiB reads,
//     restore SQL, companion check and the plan's rows);
//   - anchor: `sha256sum` over the same 100 files.
// Both run with the files in the page cache; the preview's time is dominated by the hashing.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "recovery/deletion_plans.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/recovery_library.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

constexpr int kPhotos = 100;

struct Fixture {
  test::RecoveryLibrary lib;
  std::vector<std::string> assets;
  std::vector<std::string> paths;
  Fixture() {
    const fs::path base = lib.media_dir() / "base.bin";
    // Noise compresses badly, so a 2,240 × 1,680 JPEG at quality 97 lands near 5 MB.
    test::write_jpeg(base, test::noise_image(2240, 1680, 3, 7), 97);
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path p = lib.media_dir() / ("IMG_" + std::to_string(1000 + i) + ".jpg");
      fs::copy_file(base, p);
      lib.add_image(lib.folder_id(), p.string(), 1, 1);
      assets.push_back(lib.asset_of_path(p.filename().string()));
      paths.push_back(p.string());
    }
    fs::remove(base);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PreviewDelete100Jpegs_Ours(benchmark::State& state) {
  auto& f = fixture();
  (void)recovery::preview_media_delete(f.lib.db(), f.assets);  // warm the page cache
  for (auto _ : state) {
    auto plan = recovery::preview_media_delete(f.lib.db(), f.assets);
    if (!plan) state.SkipWithError(plan.error().full_text().c_str());
    benchmark::DoNotOptimize(plan);
  }
  state.counters["MiB"] = double(fs::file_size(f.paths[0])) * kPhotos / 1048576.0;
}
BENCHMARK(BM_PreviewDelete100Jpegs_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PreviewDelete100Jpegs_Anchor_sha256sum(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> argv = {"sh", "-c", "sha256sum \"$@\" > /dev/null", "sh"};
  argv.insert(argv.end(), f.paths.begin(), f.paths.end());
  (void)test::run_program(argv);
  for (auto _ : state) {
    if (test::run_program(argv) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_PreviewDelete100Jpegs_Anchor_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
