// GET /assets/{id}/content?variant=…: the bytes of an asset's variant as a test set them up in
// CloudState::media (fixture bytes, or a generated body of any size that is never held), with the
// faults of a real download: another status, no Content-Length, a length that lies, slow chunks,
// a reset mid-body, and a hook that runs after K bytes (to change the asset meanwhile).
#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {

void generated_media_bytes(std::uint64_t offset, char* out, std::size_t size) {
  // Varies with the offset (a shifted or dropped block shows), costs next to nothing per byte.
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>((at * 131) ^ (at >> 13));
  }
}

void register_media_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("GET", "/assets/*/content", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return Reply::json(401, {{"error", "unauthorized"}});
    std::string id = request.path.substr(std::string_view("/assets/").size());
    id = url_decode(id.substr(0, id.find('/')));
    const auto params = request.query_params();
    const auto variant = params.count("variant") ? params.at("variant") : std::string();
    auto it = state->media.find(id + ":" + variant);
    if (it == state->media.end()) {
      Reply reply;
      reply.body = "media:" + request.path + "?" + request.query;
      reply.headers.emplace_back("Content-Type", "application/octet-stream");
      return reply;
    }
    return it->second;
  });
}

}  // namespace kestrova::fake_cloud
