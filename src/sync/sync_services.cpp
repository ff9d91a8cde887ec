/*
 * Puts the sync functions behind the library_services::SyncServices interface, so holders of that
 * interface need none of the sync headers. Calls that take a database run on the caller's
 * connection and forward to free functions or to the capture refresher. The refresher and the
 * worker may both be absent, and that is checked at call time rather than at construction.
 */
#include "sync/sync_services.h"

#include "inference/sync_staging.h"
#include "sync/scan_coverage.h"
#include "sync/sync_seed.h"
#include "sync/sync_worker.h"

namespace kestrova::sync {
namespace {

class Services final : public library_services::SyncServices {
 public:
  Services(std::shared_ptr<library_services::CaptureMetadataRefresh> capture,
           std::function<std::shared_ptr<SyncWorkerHandle>()> worker)
      : capture_(std::move(capture)), worker_(std::move(worker)) {}

  void record_scan_issue(db::Db& db, std::int64_t folder_id, const std::string& path,
                         const std::string& reason) override {
    // The sync:: qualifier is required: the bare name would find this member first, with the same
    // parameters, and call itself without end. The other forwarding methods depend on it in the
    // same way.
    sync::record_scan_issue(db, folder_id, path, reason);
  }
  void finish_scan_coverage(db::Db& db, std::int64_t folder_id, std::int64_t scan_start_ms,
                            bool walk_complete) override {
    sync::finish_scan_coverage(db, folder_id, scan_start_ms, walk_complete);
  }
  std::optional<std::string> refresh_image_capture_metadata(db::Db& db, const ImageRecord& image) override {
    // With a null refresher the returned text is the answer, and the pointer is not dereferenced.
    if (!capture_) return std::string("capture metadata refresh is not available yet");
    return capture_->refresh_image(db, image);
  }
  std::optional<std::string> refresh_video_capture_metadata(db::Db& db, const VideoRecord& video) override {
    if (!capture_) return std::string("capture metadata refresh is not available yet");
    return capture_->refresh_video(db, video);
  }
  void wake_sync_worker() override {
    // An empty function and a null handle both make the wake a no-op. The local shared_ptr keeps
    // the handle alive until the call returns.
    if (auto handle = worker_ ? worker_() : nullptr) sync::wake_sync_worker(*handle);
  }
  void prepare_remote_sync(db::Db& db) override {
    sync::prepare_remote_sync(db);
    sync::requeue_local_identity_rows(db);
  }
  void seed_sync_outbox(db::Db& db) override { sync::seed_sync_outbox(db); }
  std::string load_local_device_id(db::Db& db) override { return sync_staging::load_local_device_id(db); }

 private:
  std::shared_ptr<library_services::CaptureMetadataRefresh> capture_;
  std::function<std::shared_ptr<SyncWorkerHandle>()> worker_;
};

}  // namespace

std::shared_ptr<library_services::SyncServices> make_sync_services(
    std::shared_ptr<library_services::CaptureMetadataRefresh> capture,
    std::function<std::shared_ptr<SyncWorkerHandle>()> worker) {
  return std::make_shared<Services>(std::move(capture), std::move(worker));
}

}  // namespace kestrova::sync
