// OneDrive generated outputs and cloud local indexing on their real paths, against the in-process
// fake cloud over loopback HTTP and a fully migrated library.
//
//   BM_ListAndMirror10kOutputs  10,000 outputs of one source listed as 100 pages of 100 through
//                         list_onedrive_outputs: the first listing into an empty cache (10,000
//                         inserts) and a second one over the full cache (10,000 upserts, the prune).
//                         Counters: first_s, again_s. Anchor: fetch_only_s, the same 100 pages
//                         requested and parsed through cloud_source_request without writing.
//   BM_UploadBody20MiB    the multipart body of a 20 MiB image (output_upload_body), and the whole
//                         upload (save_onedrive_output, the refresh and pulls included). Counters:
//                         body_ms, body_alloc_mib (bytes this thread allocated while building: one
//                         body means one copy of the image), upload_s, upload_alloc_mib (bytes the
//                         calling thread allocated in blocks of 1 MiB or more during the upload).
//                         Anchor: memcpy_ms, one plain copy of the 20 MiB.
//   BM_IndexingStepOverhead 100 image jobs and 10 video jobs from the fake, each one
//                         cloud_local_indexing_step with the stand-in image model. Counters:
//                         image_step_ms, video_step_ms (per job), image_overhead_ms,
//                         video_overhead_ms (per job, the step's time less the model calls' own).
//                         Anchor: image_model_ms, video_model_ms (the model calls' time per job).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/logging.h"
#include "cloud/api.h"
#include "inference/inference_services.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "media/imaging.h"
#include "onedrive/indexing.h"
#include "onedrive/outputs.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"
#include "support/cloud_env.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"

// Allocation accounting of the calling thread only (the in-process fake allocates on its own).
// The replaced operator new takes its memory from malloc, so the replaced deletes free it; g++
// cannot see that pairing once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocated = 0;
thread_local std::size_t g_large_allocated = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) {
    g_allocated += size;
    if (size >= (std::size_t{1} << 20)) g_large_allocated += size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

void quiet_logs() {
  for (const char* module : {"onedrive", "onedrive::transport", "onedrive::outputs", "network", "types", "db",
                             "embeddings", "local_embeddings"}) {
    logging::module_logger(module)->set_level(spdlog::level::err);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A replicated library with one source holding `files`.
struct Library {
  test::CloudEnv env;
  std::string source_id;

  explicit Library(std::vector<fake_cloud::OneDriveAsset> files) {
    quiet_logs();
    env.cloud.accept_app_key("dev-key");
    if (!api::store_app_key("dev-key").ok()) throw std::runtime_error("app key");
    {
      std::lock_guard lock(env.cloud.state().mutex);
      auto& account = env.cloud.state().onedrive;
      account.add_folder("f1", "Bench", account.root, std::move(files));
      source_id = account.add_source("f1", false, "remote");
    }
    auto db = open();
    for (;;) {
      auto pulled = onedrive::pull_cloud_replica(db);
      if (!pulled.ok()) throw std::runtime_error(pulled.error().full_text());
      if (pulled.value() == 0) break;
    }
  }
  db::Db open() { return std::move(db::open_library_database(env.dir.path()).value()); }
};

fake_cloud::OneDriveAsset asset(const std::string& id, const std::string& name, const std::string& type) {
  fake_cloud::OneDriveAsset a;
  a.id = id;
  a.filename = name;
  a.media_type = type;
  a.size = 1000;
  a.fingerprint = "fp-" + id;
  a.index_status = "pending";
  return a;
}

void BM_ListAndMirror10kOutputs(benchmark::State& state) {
  for (auto _ : state) {
    Library library({asset("a1", "one.jpg", "image")});
    {
      std::lock_guard lock(library.env.cloud.state().mutex);
      auto& account = library.env.cloud.state().onedrive;
      for (int i = 0; i < 10000; ++i) account.add_output("a1", "prompt", "reimagine", "x");
    }
    auto db = library.open();
    const auto fetch_start = Clock::now();
    std::string cursor;
    for (;;) {
      auto page = onedrive::cloud_source_request(
          "GET", "/providers/onedrive/outputs?source_id=" + library.source_id + "&after=" + cursor, std::nullopt);
      if (!page.ok()) throw std::runtime_error(page.error().full_text());
      const auto& outputs = page.value()["outputs"];
      if (outputs.empty()) break;
      cursor = outputs.back()["id"].get<std::string>();
      if (outputs.size() < 100) break;
    }
    const double fetch_only = seconds_since(fetch_start);
    const auto first_start = Clock::now();
    auto first = onedrive::list_onedrive_outputs(db, library.source_id);
    const double first_s = seconds_since(first_start);
    const auto again_start = Clock::now();
    auto again = onedrive::list_onedrive_outputs(db, library.source_id);
    const double again_s = seconds_since(again_start);
    if (!first.ok() || !again.ok() || again->front().reimagines.size() != 10000) {
      throw std::runtime_error("listing failed");
    }
    state.counters["fetch_only_s"] = fetch_only;
    state.counters["first_s"] = first_s;
    state.counters["again_s"] = again_s;
    state.counters["first_over_fetch"] = first_s / fetch_only;
  }
}
BENCHMARK(BM_ListAndMirror10kOutputs)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UploadBody20MiB(benchmark::State& state) {
  const std::string image(onedrive::kMaxOutputBytes, '\x5a');
  for (auto _ : state) {
    Library library({asset("a1", "one.jpg", "image")});
    std::string plain;
    const auto copy_start = Clock::now();
    plain.resize(image.size());
    std::memcpy(plain.data(), image.data(), image.size());
    const double memcpy_ms = seconds_since(copy_start) * 1000;
    benchmark::DoNotOptimize(plain.data());

    g_allocated = 0;
    g_counting = true;
    const auto body_start = Clock::now();
    std::string body = onedrive::output_upload_body("zelm-bench", onedrive::output_upload_metadata("a1", "", "watermark", "r"),
                                                    image);
    const double body_ms = seconds_since(body_start) * 1000;
    g_counting = false;
    const double body_alloc = static_cast<double>(g_allocated) / (1 << 20);
    benchmark::DoNotOptimize(body.data());

    g_large_allocated = 0;
    g_counting = true;
    const auto upload_start = Clock::now();
    auto saved = onedrive::save_onedrive_output(library.env.dir.path(), "a1", "watermark", "", image, "req-1");
    const double upload_s = seconds_since(upload_start);
    g_counting = false;
    if (!saved.ok()) throw std::runtime_error(saved.error().full_text());
    state.counters["memcpy_ms"] = memcpy_ms;
    state.counters["body_ms"] = body_ms;
    state.counters["body_alloc_mib"] = body_alloc;
    state.counters["upload_s"] = upload_s;
    state.counters["upload_alloc_mib"] = static_cast<double>(g_large_allocated) / (1 << 20);
  }
}
BENCHMARK(BM_UploadBody20MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The library's own inference services, with the time spent inside them added up.
class TimedInference final : public library_services::InferenceServices {
 public:
  explicit TimedInference(std::shared_ptr<library_services::InferenceServices> inner) : inner_(std::move(inner)) {}
  double seconds = 0;

  template <typename F>
  auto timed(F&& call) -> decltype(call()) {
    const auto start = Clock::now();
    auto result = call();
    seconds += seconds_since(start);
    return result;
  }

  bool image_model_files_exist() override { return inner_->image_model_files_exist(); }
  bool face_model_files_exist() override { return inner_->face_model_files_exist(); }
  bool is_local_model_available() override { return inner_->is_local_model_available(); }
  std::vector<std::string> list_available_inference_backends() override { return {}; }
  void set_active_inference_backend(const std::string&) override {}
  void unload_disabled_local_models() override {}
  void start_model_preload() override {}
  Result<library_services::ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>& b) override {
    return timed([&] { return inner_->get_image_embeddings(b); });
  }
  Result<library_services::VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>& b) override {
    return timed([&] { return inner_->get_video_embeddings(b); });
  }
  Result<library_services::FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>& b) override {
    return timed([&] { return inner_->get_face_image_embeddings(b); });
  }
  Result<library_services::FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord& v) override {
    return timed([&] { return inner_->get_face_video_embeddings(v); });
  }
  Result<void> add_image_embeddings_to_db(const library_services::ImageEmbeddingBatch&) override { return {}; }
  Result<void> add_video_embeddings_to_db(const library_services::VideoEmbeddingBatch&) override { return {}; }
  Result<void> add_face_image_embeddings_to_db(const library_services::FaceImageEmbeddingBatch&) override { return {}; }
  Result<void> add_face_video_embeddings_to_db(const library_services::FaceVideoEmbeddings&) override { return {}; }
  Result<void> update_clusters(std::int64_t) override { return {}; }

 private:
  std::shared_ptr<library_services::InferenceServices> inner_;
};

void BM_IndexingStepOverhead(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<fake_cloud::OneDriveAsset> files;
    for (int i = 0; i < 100; ++i) files.push_back(asset(fmt::format("img-{:03}", i), "p.jpg", "image"));
    for (int i = 0; i < 10; ++i) files.push_back(asset(fmt::format("vid-{:02}", i), "c.mp4", "video"));
    Library library(files);
    const auto dir = library.env.dir.path();
    local_embeddings::configure_local_models(dir, [] { return local_embeddings::LocalModelSwitches{false, true, false}; });
    std::filesystem::create_directories(local_embeddings::models_dir());
    test::make_onnx_model("image", local_embeddings::models_dir() / local_embeddings::kImageModelFile);
    {
      auto db = library.open();
      db.execute("INSERT INTO app_settings(key,value) VALUES('cloud_sources_enabled','true'),('use_local_indexing','true') "
                 "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    }
    imaging::Image picture{640, 480, 3, std::vector<std::uint8_t>(640 * 480 * 3, 100)};
    std::vector<std::uint8_t> jpeg;
    std::string error;
    imaging::encode_jpeg(picture, 90, jpeg, error);
    test::make_test_clip(dir / "clip.mp4", 4.0);
    const auto clip = test::read_file_bytes(dir / "clip.mp4");
    {
      std::lock_guard lock(library.env.cloud.state().mutex);
      for (const auto& file : files) {
        fake_cloud::Reply reply;
        reply.body = file.media_type == "image" ? std::string(jpeg.begin(), jpeg.end())
                                                : std::string(clip.begin(), clip.end());
        library.env.cloud.state().media[file.id + ":original"] = reply;
      }
    }
    auto timed = std::make_shared<TimedInference>(embeddings::make_inference_services(dir));
    const onedrive::CloudIndexing indexing{dir, timed};
    // The first step configures the source "local"; the model is loaded outside the measure.
    if (!local_embeddings::initialize_local_image_embeddings(true).ok()) throw std::runtime_error("model");

    auto run = [&](int jobs, double& step_s, double& model_s) {
      timed->seconds = 0;
      const auto start = Clock::now();
      for (int done = 0; done < jobs;) {
        auto step = onedrive::cloud_local_indexing_step(indexing);
        if (!step.ok()) throw std::runtime_error(step.error().full_text());
        if (step.value()) ++done;
      }
      step_s = seconds_since(start);
      model_s = timed->seconds;
    };
    double image_step = 0, image_model = 0, video_step = 0, video_model = 0;
    run(100, image_step, image_model);  // the fake offers assets in id order: the images first
    run(10, video_step, video_model);
    state.counters["image_step_ms"] = image_step * 1000 / 100;
    state.counters["image_model_ms"] = image_model * 1000 / 100;
    state.counters["image_overhead_ms"] = (image_step - image_model) * 1000 / 100;
    state.counters["video_step_ms"] = video_step * 1000 / 10;
    state.counters["video_model_ms"] = video_model * 1000 / 10;
    state.counters["video_overhead_ms"] = (video_step - video_model) * 1000 / 10;
  }
}
BENCHMARK(BM_IndexingStepOverhead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
