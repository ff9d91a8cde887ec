// The maker's index service at the root: OneDrive outputs. Cloud media, the feed (/sync/pull), the
// sync push and commands, library commands and the OneDrive provider endpoints have files of their own.
#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {
Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
}  // namespace

void register_index_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("POST", "/providers/onedrive/outputs", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    std::string id = state->next_id("output");
    return Reply::json(200, {{"asset_id", id}, {"filename", id + ".webp"}});
  });
}

}  // namespace kestrova::fake_cloud
