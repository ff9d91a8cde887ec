// Full scan of an unchanged, already indexed folder of 1k / 10k / 50k files: the scan's own
// cost (walk, in-memory match against the known rows, coverage, statistics), with an indexer
// that answers from memory so the figure is not the indexer's.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include <fmt/format.h>

#include "base/logging.h"
#include "support/queue_test_support.h"

namespace {

using namespace kestrova;
using namespace kestrova::testing_support;

void quiet_logs() {
  for (const char* module : {"queue", "folders", "types"}) {
    kestrova::logging::module_logger(module)->set_level(spdlog::level::warn);
  }
}

class MemoryMedia final : public library_services::MediaIndexer {
 public:
  std::string folder_path;
  std::unordered_map<std::string, ImageRecord> images;
  Result<bool> is_supported_image_file(const std::string& p, std::int64_t) override {
    return library_services::is_supported_image_path(p, folder_path);
  }
  Result<bool> is_supported_video_file(const std::string& p, std::int64_t) override {
    return library_services::is_supported_video_path(p, folder_path);
  }
  Result<ImageRecord> get_image_by_path(const std::string& p) override {
    auto it = images.find(p);
    if (it == images.end()) return AppError{std::nullopt, "get_image_by_path", "missing", ""};
    return it->second;
  }
  Result<VideoRecord> get_video_by_path(const std::string&) override {
    return AppError{std::nullopt, "get_video_by_path", "missing", ""};
  }
  Result<bool> should_optimize_image(const std::string&, std::int64_t) override { return false; }
  Result<void> process_new_file(const std::string& p, std::int64_t folder, const std::string&, bool, std::int64_t,
                                const std::optional<std::string>&) override {
    ImageRecord r;
    r.id = static_cast<std::int64_t>(images.size()) + 1;
    r.path = p;
    r.folder_id = folder;
    r.is_indexed = true;
    r.is_optimized = true;
    images[p] = r;
    return {};
  }
  Result<void> process_new_video(const std::string&, std::int64_t, const std::string&,
                                 const std::optional<std::string>&) override {
    return {};
  }
  Result<std::string> calculate_file_hash(const std::string&) override { return std::string("h"); }
  Result<void> process_changed_image_file(std::int64_t, const std::string&, const ImageRecord&, bool, std::int64_t) override {
    return {};
  }
  Result<void> process_changed_video_file(std::int64_t, const std::string&, const VideoRecord&) override { return {}; }
  Result<void> make_image_thumbnail(const ImageRecord&) override { return {}; }
  Result<void> make_video_thumbnail(const VideoRecord&) override { return {}; }
  Result<void> process_deleted_file(const std::string&, std::int64_t) override { return {}; }
  Result<void> process_deleted_video_file(const std::string&, std::int64_t) override { return {}; }
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t, std::int64_t, std::int64_t) override {
    std::vector<ImageRecord> out;
    out.reserve(images.size());
    for (auto& [_, r] : images) out.push_back(r);
    return out;
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t, std::int64_t, std::int64_t) override {
    return std::vector<VideoRecord>{};
  }
};

// Capture metadata is already stored for every known file.
class StoredMetadataSync final : public library_services::SyncServices {
 public:
  std::shared_ptr<library_services::SyncServices> base;
  void record_scan_issue(db::Db& d, std::int64_t f, const std::string& p, const std::string& r) override {
    base->record_scan_issue(d, f, p, r);
  }
  void finish_scan_coverage(db::Db& d, std::int64_t f, std::int64_t s, bool c) override {
    base->finish_scan_coverage(d, f, s, c);
  }
  std::optional<std::string> refresh_image_capture_metadata(db::Db&, const ImageRecord&) override { return std::nullopt; }
  std::optional<std::string> refresh_video_capture_metadata(db::Db&, const VideoRecord&) override { return std::nullopt; }
  void wake_sync_worker() override {}
  void prepare_remote_sync(db::Db&) override {}
  void seed_sync_outbox(db::Db&) override {}
  std::string load_local_device_id(db::Db&) override { return ""; }
};

void BM_UnchangedFolderScan(benchmark::State& state) {
  quiet_logs();
  TestLibrary lib;
  const auto root = lib.media_dir() / "Library";
  const auto files = state.range(0);
  for (std::int64_t k = 0; k < files; ++k) {
    std::ofstream(root / fmt::format("d{}", k / 1000) / fmt::format("img{}.jpg", k)).flush();
    if (k % 1000 == 0) std::filesystem::create_directories(root / fmt::format("d{}", k / 1000));
  }
  for (std::int64_t k = 0; k < files; ++k) {
    const auto p = root / fmt::format("d{}", k / 1000) / fmt::format("img{}.jpg", k);
    if (!std::filesystem::exists(p)) std::ofstream(p).flush();
  }
  auto media = std::make_shared<MemoryMedia>();
  media->folder_path = root.string();
  auto sync = std::make_shared<StoredMetadataSync>();
  sync->base = lib.services.sync;
  lib.services.media = media;
  lib.services.sync = sync;
  const auto folder = insert_folder(lib.library_dir(), root.string());
  queue::QueueTimings timings = TestLibrary::fast_timings();
  auto queue = lib.start(timings);
  if (!folders::check_folder_initial(*queue, folder).ok()) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto scanned = folders::check_folder_initial(*queue, folder);
    if (!scanned.ok()) state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * files);
  queue->shutdown(std::chrono::seconds(30));
}
BENCHMARK(BM_UnchangedFolderScan)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
