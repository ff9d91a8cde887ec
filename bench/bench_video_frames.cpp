// Peak memory of the video frame paths on one long clip: the thumbnail (first sampled frame
// only) and the local frame embeddings (every sampled frame through the image encoder, here the
// test stand-in model, so the figure is the frame handling's, not a real encoder's weights),
// beside the anchor that holds the whole series of up to 100 frames at once.
//
// ru_maxrss is the process's peak, so run one benchmark per process:
//   build/bin/bench_video_frames --benchmark_filter=BM_VideoThumbnail_Ours
// The clip is $KESTROVA_BENCH_VIDEO; a 10-minute 4K one can be made with
//   ffmpeg -f lavfi -i testsrc2=size=3840x2160:rate=10:duration=600 -c:v libx264 -preset ultrafast
//          -pix_fmt yuv420p clip.mp4
// The counters exclude the FFmpeg child process, which decodes in its own address space.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "inference/embeddings.h"
#include "inference/local_embeddings.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/videos.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

bool clip(benchmark::State& state, VideoRecord& video) {
  const char* env = std::getenv("KESTROVA_BENCH_VIDEO");
  if (env == nullptr || !fs::exists(env)) {
    state.SkipWithError("set KESTROVA_BENCH_VIDEO to a video file");
    return false;
  }
  video.id = 1;
  video.path = env;
  return true;
}

void BM_VideoThumbnail_Ours(benchmark::State& state) {
  VideoRecord video;
  if (!clip(state, video)) return;
  test::TempDir lib;
  fs::create_directories(lib.path() / "thumbnails");
  for (auto _ : state) {
    fs::remove(videos::video_thumbnail_path(lib.path(), video));
    if (!videos::make_video_thumbnail(lib.path(), video).ok()) state.SkipWithError("thumbnail failed");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_VideoThumbnail_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_VideoFrameEmbeddings_Ours(benchmark::State& state) {
  VideoRecord video;
  if (!clip(state, video)) return;
  test::TempDir lib;
  {
    auto conn = db::open_library_database(lib.path());
    if (!conn.ok()) return state.SkipWithError("no library database");
    put_app_setting(conn.value(), "use_local_indexing", "true");
  }
  local_embeddings::configure_local_models(lib.path(), [] { return local_embeddings::LocalModelSwitches{false, true, false}; });
  fs::create_directories(local_embeddings::models_dir());
  test::make_onnx_model("image", local_embeddings::models_dir() / local_embeddings::kImageModelFile);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto vectors = embeddings::get_video_frame_vectors(lib.path(), video);
    if (!vectors.ok()) return state.SkipWithError("frame embeddings failed");
    frames = vectors->size();
  }
  state.counters["frames"] = double(frames);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_VideoFrameEmbeddings_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The anchor: the whole sampled series in memory at once, as every frame path used to hold it.
void BM_VideoSeriesHeldAtOnce_Anchor(benchmark::State& state) {
  VideoRecord video;
  if (!clip(state, video)) return;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto series = videos::read_video(video.path);
    if (!series.ok()) return state.SkipWithError("reading failed");
    frames = series->size();
  }
  state.counters["frames"] = double(frames);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_VideoSeriesHeldAtOnce_Anchor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
