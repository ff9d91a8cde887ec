// The resampler and the decode step on their own, at the sizes the pipelines use:
//   - image encoder: a 4000 × 3000 JPEG decoded at 1/2 scale (2000 × 1500), Catmull-Rom to 512²;
//   - thumbnail: the same JPEG at 1/4 scale (1000 × 750), Lanczos3 to 341 × 256, JPEG q75;
//   - optimisation: 4000 × 3000 RGBA, Lanczos3 to 1920 × 1440;
//   - preview: 4000 × 3000 RGB to 1600 × 1200 with Box (reduction) and Triangle;
//   - enlargement: 100 × 50 to 512 × 256 with Lanczos3;
//   - EXIF orientation of a 2000 × 1500 picture.
// One thread each; compare the stages' times to see where a pipeline's time goes.
#include <benchmark/benchmark.h>

#include <fstream>

#include "inference/local_embeddings.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "support/paths.h"

namespace {

using namespace kestrova;
using imaging::Filter;
using imaging::Image;

// Smooth gradients with some noise: compresses like a camera picture rather than a flat fill.
Image camera_like(uint32_t width, uint32_t height, uint32_t channels) {
  Image img{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
  uint32_t state = 7;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &img.pixels[(size_t{y} * width + x) * channels];
      for (uint32_t c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        const int smooth = int((x * (c + 1) * 255u) / width + (y * 255u) / height) / 2;
        p[c] = uint8_t(std::clamp(smooth + int(state >> 29) - 4, 0, 255));
      }
    }
  }
  return img;
}

struct Fixture {
  test::TempDir dir{"bench-imaging"};
  std::string jpeg;
  Fixture() {
    std::vector<uint8_t> bytes;
    std::string error;
    imaging::encode_jpeg(camera_like(4000, 3000, 3), 92, bytes, error);
    jpeg = (dir.path() / "camera.jpg").string();
    std::ofstream(jpeg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Arg: the shorter side the caller resamples to (0: full decode).
void BM_ReadImage(benchmark::State& state) {
  const std::string path = fixture().jpeg;
  const uint32_t side = uint32_t(state.range(0));
  for (auto _ : state) {
    auto decoded = image_decoding::read_image(path, {.min_short_side = side});
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadImage)->Arg(512)->Arg(256)->Arg(0)->Unit(benchmark::kMillisecond);

// Args: input width, height, channels, output width, height, filter.
void BM_Resize(benchmark::State& state) {
  const Image in = camera_like(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2)));
  const auto width = uint32_t(state.range(3)), height = uint32_t(state.range(4));
  const auto filter = Filter(state.range(5));
  for (auto _ : state) benchmark::DoNotOptimize(imaging::resize(in, width, height, filter));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Resize)
    ->ArgNames({"in_w", "in_h", "ch", "out_w", "out_h", "filter"})
    ->Args({2000, 1500, 3, 512, 512, int(Filter::CatmullRom)})
    ->Args({1000, 750, 3, 341, 256, int(Filter::Lanczos3)})
    ->Args({4000, 3000, 4, 1920, 1440, int(Filter::Lanczos3)})
    ->Args({4000, 3000, 3, 1600, 1200, int(Filter::Box)})
    ->Args({4000, 3000, 3, 1600, 1200, int(Filter::Triangle)})
    ->Args({100, 50, 3, 512, 256, int(Filter::Lanczos3)})
    ->Unit(benchmark::kMillisecond);

// A phone picture stored on its side (EXIF orientation 6) and one upside down (3), as decoded at
// 1/2 scale.
void BM_ApplyOrientation(benchmark::State& state) {
  const Image in = camera_like(2000, 1500, 3);
  const int orientation = int(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(imaging::apply_orientation(in, orientation));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyOrientation)->Arg(6)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ImageEncoderTensor(benchmark::State& state) {
  const Image in = camera_like(2000, 1500, 3);
  for (auto _ : state) benchmark::DoNotOptimize(local_embeddings::image_encoder_tensor(in));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageEncoderTensor)->Unit(benchmark::kMillisecond);

// The thumbnail steps after hashing: decode at reduced scale, Lanczos3, JPEG q75.
void BM_ThumbnailSteps(benchmark::State& state) {
  const std::string path = fixture().jpeg;
  std::vector<uint8_t> out;
  std::string error;
  for (auto _ : state) {
    auto decoded = image_decoding::read_image(path, {.min_short_side = 256});
    if (!decoded.ok()) state.SkipWithError("decode failed");
    const imaging::Size size = imaging::thumbnail_size(decoded->source_width, decoded->source_height);
    const Image small = imaging::resize(decoded->image, size.width, size.height, Filter::Lanczos3);
    if (!imaging::encode_jpeg(small, 75, out, error)) state.SkipWithError("encode failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailSteps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
