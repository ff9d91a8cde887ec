// GET /assets/{id}/content?variant=…: the bytes of an asset's variant as a test set them up in
// CloudState::media (fixture bytes, or a generated body of any size that is never held), with the
// faults of a real download: another status, no Content-Length, a length that lies, slow chunks,
// a reset mid-body, and a hook that runs after K bytes (to change the asset meanwhile); and the
// knob POST /__fake/media that sets an asset's bytes for a browser test.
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
  // A browser test's picture for an asset: POST /__fake/media {"id", "variant", "hex", "type"}.
  cloud.route("POST", "/__fake/media", [state](const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, {{"error", "invalid_json"}});
    const std::string hex = body.value("hex", std::string());
    if (hex.size() % 2 != 0) return Reply::json(400, {{"error", "odd_hex"}});
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    Reply media;
    media.body.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = nibble(hex[i]);
      const int low = nibble(hex[i + 1]);
      if (high < 0 || low < 0) return Reply::json(400, {{"error", "bad_hex"}});
      media.body.push_back(static_cast<char>(high * 16 + low));
    }
    media.headers.emplace_back("Content-Type", body.value("type", std::string("application/octet-stream")));
    std::lock_guard lock(state->mutex);
    state->media[body.value("id", std::string()) + ":" + body.value("variant", std::string())] = std::move(media);
    return Reply::json(200, {{"ok", true}});
  });
}

}  // namespace kestrova::fake_cloud
