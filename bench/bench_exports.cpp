// Exports and watermark rendering on the real paths: export_selection over a group of camera-size
// JPEGs (plain copies, and JPEG re-encoding with a text watermark), and apply_watermark of a
// tiled text preset on a 4000 × 3000 picture. The anchor for plain copies is `cp` of the same
// files followed by `sync`, timed by the benchmark itself.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "exports/media_exports.h"
#include "exports/watermark_rendering.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 200;

struct GroupFixture {
  test::MediaLibrary lib;
  std::int64_t group = 0;
  GroupFixture() {
    const auto folder = lib.add_folder(lib.media_dir());
    lib.db().execute("INSERT INTO groups (name, folder_id) VALUES ('bench', ?1)", folder);
    group = lib.db().last_insert_rowid();
    // A 12-megapixel camera JPEG (smooth gradients with noise, quality 90), copied 200 times.
    imaging::Image photo = test::noise_image(4000, 3000, 3, 5);
    for (std::uint32_t y = 0; y < 3000; ++y) {
      for (std::uint32_t x = 0; x < 4000; ++x) {
        auto* p = &photo.pixels[(std::size_t{y} * 4000 + x) * 3];
        p[0] = static_cast<std::uint8_t>((x / 16 + p[0] / 16) & 0xFF);
        p[1] = static_cast<std::uint8_t>((y / 12 + p[1] / 16) & 0xFF);
        p[2] = static_cast<std::uint8_t>(((x + y) / 28 + p[2] / 16) & 0xFF);
      }
    }
    test::write_jpeg(lib.media_dir() / "source.jpg", photo, 90);
    lib.db().execute_batch("BEGIN");
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path path = lib.media_dir() / ("IMG_" + std::to_string(i) + ".jpg");
      fs::copy_file(lib.media_dir() / "source.jpg", path);
      lib.db().execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group,
                       lib.add_image(folder, path.string(), 1, 1));
    }
    lib.db().execute_batch("COMMIT");
    fs::remove(lib.media_dir() / "source.jpg");
  }
};

GroupFixture& fixture() {
  static GroupFixture f;
  return f;
}

watermarks::Watermark tiled_text() {
  watermarks::Watermark w;
  w.fields.text_content = "Kestrova";
  w.fields.mode = watermarks::WatermarkMode::Tiled;
  w.fields.rotation = 30;
  return w;
}

void BM_ExportGroup(benchmark::State& state, bool watermark) {
  auto& f = fixture();
  for (auto _ : state) {
    auto done = media_exports::export_selection(
        f.lib.db(), f.lib.library_dir(),
        {"group", f.group, watermark ? std::optional(tiled_text()) : std::nullopt, std::nullopt, std::nullopt, false});
    if (!done.ok() || done->exported != kPhotos) state.SkipWithError("export failed");
    state.PauseTiming();
    fs::remove_all(f.lib.media_dir() / "_groups");
    state.ResumeTiming();
  }
  state.counters["images/s"] = benchmark::Counter(kPhotos * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ExportGroup, plain_copy, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ExportGroup, text_watermark, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The anchor: `cp` of the same 200 files into a new directory, then `sync`.
void BM_CpAndSync(benchmark::State& state) {
  auto& f = fixture();
  const fs::path target = f.lib.media_dir().parent_path() / "cp-target";
  for (auto _ : state) {
    fs::create_directory(target);
    std::vector<std::string> argv{"cp"};
    for (int i = 0; i < kPhotos; ++i) argv.push_back((f.lib.media_dir() / ("IMG_" + std::to_string(i) + ".jpg")).string());
    argv.push_back(target.string());
    if (test::run_program(argv) != 0 || test::run_program({"sync"}) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.counters["images/s"] = benchmark::Counter(kPhotos * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TiledTextWatermark4000x3000(benchmark::State& state) {
  const imaging::Image picture = test::noise_image(4000, 3000, 3, 2);
  const auto preset = tiled_text();
  for (auto _ : state) {
    auto out = watermark_rendering::apply_watermark(picture, preset);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TiledTextWatermark4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
