// What the viewer waits for, side by side with its anchor in one run: the display rendition of a
// 12-MP HEIC photo (4032 × 3024) as the web view receives it from the asset scheme (decode,
// fit, JPEG at the display quality) vs `vips copy photo.heic out.jpg[Q=90]` doing the same
// decode and encode on one worker (VIPS_CONCURRENCY=1), then on every core. Two parts of ours
// alone say where the time goes: the HEIC decode, and the JPEG encode of the decoded picture.
// The allocator is set as the application sets it; the first rendition of a process finds the
// heap cold, so worst_ms shows what the first photo a user opens waits.
// The photo lives in $KESTROVA_BENCH_DIR (default /tmp/kestrova-bench-viewing) and is reused.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/allocator.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/media_routes.h"
#include "support/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

fs::path bench_dir() {
  const char* dir = std::getenv("KESTROVA_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp/kestrova-bench-viewing");
}

// A camera-sized photo of the moving test pattern with its colour halved both ways (4:2:0), as
// phones store it; vips would keep every chroma sample at this quality, which no phone does.
const fs::path& heic_photo() {
  static const fs::path photo = [] {
    const fs::path dir = bench_dir();
    fs::create_directories(dir);
    const fs::path heic = dir / "photo-4032x3024-420.heic";
    if (!fs::exists(heic)) {
      const fs::path png = dir / "photo-4032x3024.png";
      if (!fs::exists(png)) {
        test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=4032x3024", "-frames:v", "1", png.string()});
      }
      if (test::run_program({"vips", "copy", png.string(), heic.string() + "[Q=90,subsample_mode=on]"}) != 0) {
        return fs::path();
      }
    }
    return heic;
  }();
  return photo;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_HeicDisplayRendition_Ours(benchmark::State& state) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  media_routes::asset_scope().allow(photo.parent_path());
  std::size_t bytes = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = media_routes::serve({"GET", "asset", photo.string(), std::nullopt});
    worst = std::max(worst, elapsed_ms(start));
    if (response.status != 200) return state.SkipWithError("the rendition failed");
    bytes = response.body.size();
  }
  state.counters["jpeg_KiB"] = double(bytes) / 1024.0;
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_HeicDisplayRendition_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeicDisplayRendition_Part_decode(benchmark::State& state) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  for (auto _ : state) {
    auto decoded = image_decoding::read_local_image(photo.string(), "heic");
    if (!decoded.ok()) return state.SkipWithError("the decode failed");
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
}
BENCHMARK(BM_HeicDisplayRendition_Part_decode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeicDisplayRendition_Part_jpeg_encode(benchmark::State& state) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  auto decoded = image_decoding::read_local_image(photo.string(), "heic");
  if (!decoded.ok()) return state.SkipWithError("the decode failed");
  for (auto _ : state) {
    std::vector<std::uint8_t> jpeg;
    std::string error;
    if (!imaging::encode_jpeg(decoded->image, 90, jpeg, error)) return state.SkipWithError("the encode failed");
    benchmark::DoNotOptimize(jpeg.data());
  }
}
BENCHMARK(BM_HeicDisplayRendition_Part_jpeg_encode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void vips_anchor(benchmark::State& state, const char* concurrency) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  ::setenv("VIPS_CONCURRENCY", concurrency, 1);
  const std::string out = (bench_dir() / "anchor.jpg").string() + "[Q=90]";
  for (auto _ : state) {
    if (test::run_program({"vips", "copy", photo.string(), out}) != 0) return state.SkipWithError("vips failed");
  }
  ::unsetenv("VIPS_CONCURRENCY");
}
void BM_HeicDisplayRendition_Anchor_vips_one_worker(benchmark::State& state) { vips_anchor(state, "1"); }
void BM_HeicDisplayRendition_Anchor_vips_every_core(benchmark::State& state) { vips_anchor(state, "0"); }
BENCHMARK(BM_HeicDisplayRendition_Anchor_vips_one_worker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HeicDisplayRendition_Anchor_vips_every_core)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

// The allocator as the application sets it at start.
int main(int argc, char** argv) {
  if (!kestrova::base::keep_large_blocks_in_heap()) std::fputs("the allocator setting was refused\n", stderr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
