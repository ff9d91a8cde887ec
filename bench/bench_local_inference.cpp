// The local encoders' costs: pre-processing of a camera-sized JPEG for the image encoder (decode
// at a reduced DCT scale, Catmull-Rom stretch to 512×512, planar tensor), and session creation
// and one run of the stand-in models.
#include <benchmark/benchmark.h>

#include <fstream>

#include "inference/local_embeddings.h"
#include "inference/local_inference.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace {

using namespace kestrova;

// Holds the inputs the benchmarks share: one synthetic 4000×3000 JPEG and two generated models.
// They are files inside `dir`, so the paths stay usable only as long as the Fixture lives.
struct Fixture {
  test::TempDir dir;
  std::string jpeg;
  std::filesystem::path text_model, image_model;
  Fixture() {
    imaging::Image img;
    img.width = 4000;
    img.height = 3000;
    img.channels = 3;
    img.pixels.resize(std::size_t{4000} * 3000 * 3);
    for (std::size_t y = 0; y < 3000; ++y) {
      for (std::size_t x = 0; x < 4000; ++x) {
        uint8_t* p = &img.pixels[(y * 4000 + x) * 3];
        p[0] = static_cast<uint8_t>(x * 255 / 4000);
        p[1] = static_cast<uint8_t>(y * 255 / 3000);
        // Red and green are smooth ramps, while blue takes the low eight bits of x XOR y (x = 5, y
        // = 3 gives 6) and so changes at every pixel, which leaves the JPEG some fine detail to
        // decode.
        p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
      }
    }
    std::vector<uint8_t> bytes;
    std::string error;
    imaging::encode_jpeg(img, 90, bytes, error);
    jpeg = (dir.path() / "camera.jpg").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark reads it.
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    text_model = dir.path() / "text.onnx";
    image_model = dir.path() / "image.onnx";
    test::make_onnx_model("text", text_model);
    test::make_onnx_model("image", image_model);
  }
};

// The fixture is built on the first call and kept until the process exits. The benchmarks call
// this ahead of their timed loops, so the encoding and model generation stay out of the
// measurements.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ImageEncoderPreprocessing(benchmark::State& state) {
  const std::string path = fixture().jpeg;
  for (auto _ : state) {
    auto decoded = image_decoding::read_image(path, {.min_short_side = 512});
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(local_embeddings::image_encoder_tensor(decoded->image));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageEncoderPreprocessing)->Unit(benchmark::kMillisecond);

// The same work without the `min_short_side` hint: the gap to BM_ImageEncoderPreprocessing is what
// the hint saves.
void BM_ImageEncoderPreprocessingFullDecode(benchmark::State& state) {
  const std::string path = fixture().jpeg;
  for (auto _ : state) {
    auto decoded = image_decoding::read_image(path);
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(local_embeddings::image_encoder_tensor(decoded->image));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageEncoderPreprocessingFullDecode)->Unit(benchmark::kMillisecond);

// Argument 0 loads the text model, 1 the image model. The returned value is destroyed inside the
// iteration, so its release is timed as well.
void BM_SessionCreation(benchmark::State& state) {
  const auto path = state.range(0) == 0 ? fixture().text_model : fixture().image_model;
  for (auto _ : state) benchmark::DoNotOptimize(local_inference::create_loaded_model(path));
}
BENCHMARK(BM_SessionCreation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ImageStandInRun(benchmark::State& state) {
  auto model = local_inference::create_loaded_model(fixture().image_model);
  // 3 × 512 × 512 = 786,432 floats, the product of `shape`. CreateTensor wraps this buffer without
  // copying it, so the vector must outlive every run and keep its size.
  std::vector<float> tensor(3 * 512 * 512, 0.5f);
  const std::array<int64_t, 4> shape = {1, 3, 512, 512};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The input is wrapped anew on each call and nothing is kept from one session to the next, so
  // the step works with whichever session it is handed. It returns the number of outputs, 1 here.
  const std::function<int(Ort::Session&)> step = [&](Ort::Session& session) {
    std::array<Ort::Value, 1> inputs = {Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape.data(), 4)};
    const std::array<const char*, 1> in = {"pixel_values"};
    const std::array<const char*, 1> out = {"embeddings"};
    auto result = session.Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), 1, out.data(), 1);
    return static_cast<int>(result.size());
  };
  for (auto _ : state) benchmark::DoNotOptimize(local_inference::run_with_cpu_fallback(model, step));
}
BENCHMARK(BM_ImageStandInRun)->Unit(benchmark::kMicrosecond);

}  // namespace


namespace {
// The decoding share of BM_ImageEncoderPreprocessing: what remains of that figure is the stretch
// and the tensor.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string path = fixture().jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::image_decoding::read_image(path, {.min_short_side = 512}));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
}  // namespace
BENCHMARK_MAIN();
