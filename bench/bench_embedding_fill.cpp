// The image-embedding fill with the local stand-in image model on camera-sized JPEGs (4000×3000),
// as the queue's fill step runs it: batches of 10 records through get_image_embeddings (decode,
// stretch to 512×512, the model) and add_image_embeddings_to_db. The stand-in model only slices its
// input, so it does a small fraction of a real encoder's work and a ratio to it says nothing about
// a real library: the figures are milliseconds per photo. `fill_ms_per_photo` is what the fill
// takes a photo; `model_ms_per_photo`, measured in the same run, is the stand-in alone on a prepared
// 512×512 picture; `beyond_model_ms_per_photo`, their difference, is what the fill adds to any
// model's own work (decode, stretch, storing), which a real encoder's time is to be added to.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "base/logging.h"
#include "inference/embeddings.h"
#include "inference/local_embeddings.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/imaging.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace {

using namespace kestrova;
namespace fs = std::filesystem;

constexpr int kPictures = 200;
constexpr std::size_t kBatch = 10;

struct Fixture {
  test::TempDir dir{"kestrova-bench-fill"};
  std::vector<ImageRecord> records;

  Fixture() {
    for (const char* module : {"local_embeddings", "embeddings", "images", "db"})
      logging::module_logger(module)->set_level(spdlog::level::err);
    const fs::path photos = dir.path() / "camera";
    fs::create_directories(photos);
    test::run_python(R"PY(
import sys
from PIL import Image, ImageDraw
d, n = sys.argv[1], int(sys.argv[2])
small = Image.effect_noise((500, 375), 60).convert("RGB")
r, g, b = small.split()
base = Image.merge("RGB", (r, g.rotate(180), b.transpose(Image.FLIP_LEFT_RIGHT))).resize((4000, 3000), Image.BICUBIC)
for i in range(n):
    im = base.copy()
    ImageDraw.Draw(im).rectangle([i * 13 % 3900, i * 7 % 2900, i * 13 % 3900 + 100, i * 7 % 2900 + 100],
                                 fill=(i % 255, 255 - i % 255, 128))
    im.save(f"{d}/IMG_{i:04}.jpg", quality=92)
)PY",
                     {photos.string(), std::to_string(kPictures)});
    db::register_vector_extension();
    db::Db db = std::move(db::open_library_database(dir.path()).value());
    db.execute("INSERT INTO folders (path) VALUES (?1)", photos.string());
    const auto folder = db.last_insert_rowid();
    put_app_setting(db, "use_local_indexing", "true");
    for (int i = 0; i < kPictures; ++i) {
      ImageRecord r;
      r.path = (photos / fmt::format("IMG_{:04}.jpg", i)).string();
      r.hash = fmt::format("h{}", i);
      r.folder_id = folder;
      db.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)", r.path, folder, r.hash);
      r.id = db.last_insert_rowid();
      records.push_back(r);
    }
    local_embeddings::configure_local_models(dir.path(), [] { return local_embeddings::LocalModelSwitches{false, true, false}; });
    fs::create_directories(local_embeddings::models_dir());
    test::make_onnx_model("image", local_embeddings::models_dir() / local_embeddings::kImageModelFile);
    if (!local_embeddings::initialize_local_image_embeddings(true).ok()) throw std::runtime_error("model did not load");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FillCameraJpegs(benchmark::State& state) {
  auto& f = fixture();
  imaging::Image square{512, 512, 3, std::vector<std::uint8_t>(512 * 512 * 3, 90)};
  double fill_s = 0, inference_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      db::Db db = std::move(db::open_library_database(f.dir.path()).value());
      db.execute("DELETE FROM image_embeddings");
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < f.records.size(); at += kBatch) {
      const std::vector<ImageRecord> batch(f.records.begin() + static_cast<std::ptrdiff_t>(at),
                                           f.records.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, f.records.size())));
      auto embedded = embeddings::get_image_embeddings(f.dir.path(), batch);
      if (!embedded.ok() || embedded->images.size() != batch.size()) {
        state.SkipWithError("fill failed");
        return;
      }
      if (!embeddings::add_image_embeddings_to_db(f.dir.path(), embedded->images, embedded->vectors).ok()) {
        state.SkipWithError("store failed");
        return;
      }
    }
    fill_s += seconds_since(started);
    state.PauseTiming();
    const auto anchor_started = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      square.pixels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
      if (!local_embeddings::get_local_embedding_for_image(square).ok()) state.SkipWithError("inference failed");
    }
    inference_s += seconds_since(anchor_started);
    state.ResumeTiming();
  }
  const double photos = static_cast<double>(state.iterations()) * kPictures;
  state.counters["fill_ms_per_photo"] = fill_s * 1000.0 / photos;
  state.counters["model_ms_per_photo"] = inference_s * 1000.0 / photos;
  state.counters["beyond_model_ms_per_photo"] = (fill_s - inference_s) * 1000.0 / photos;
}
BENCHMARK(BM_FillCameraJpegs)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
