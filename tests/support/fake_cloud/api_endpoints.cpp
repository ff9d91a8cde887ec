// The maker's cloud API under "/api": hosted embeddings, face embeddings, image generation,
// credential validation and revocation, account information.
#include "fake_cloud/fake_cloud.h"

namespace kestrova::fake_cloud {
namespace {


nlohmann::json vector_of(std::size_t dimension, float value) { return std::vector<float>(dimension, value); }

}  // namespace

void register_api_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state) {
  cloud.route("POST", "/api/auth/validate", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    return Reply::json(200, nlohmann::json::object());
  });

  cloud.route("GET", "/api/user", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    return Reply::json(200, state->user_info);
  });

  cloud.route("POST", "/api/auth/revoke", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("refresh_token")) return Reply::json(400, {{"error", "invalid_request"}});
    std::string token = body["refresh_token"].get<std::string>();
    state->refresh_tokens.erase(token);
    state->revoked_refresh_tokens.insert(token);
    return Reply::json(200, nlohmann::json::object());
  });

  cloud.route("POST", "/api/embeddings", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, {{"error", "invalid_json"}});
    std::size_t inputs = body.value("request_type", "") == "text" ? 1 : body.value("image_bytes", nlohmann::json::array()).size();
    nlohmann::json result = nlohmann::json::array();
    for (std::size_t i = 0; i < inputs; ++i) result.push_back(vector_of(state->embedding_dimension, 0.5f));
    return Reply::json(200, {{"result", result}});
  });

  cloud.route("POST", "/api/embed_faces", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, {{"error", "invalid_json"}});
    nlohmann::json result = nlohmann::json::array();
    for (std::size_t i = 0; i < body.value("image_bytes", nlohmann::json::array()).size(); ++i) {
      result.push_back({{"embeddings", {vector_of(state->embedding_dimension, 0.25f)}},
                        {"face_bboxes", {{1.0, 2.0, 30.0, 40.0}}}});
    }
    return Reply::json(200, {{"result", result}});
  });

  cloud.route("POST", "/api/reimagine", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, {{"error", "invalid_json"}});
    if (state->user_info.value("reimagines_remaining", 0) <= 0) return Reply::json(402, {{"error", "no_credits"}});
    // A 4 x 3 RGB PNG (red = 60·x, green = 100·y, blue = 200), so a client can decode what it keeps.
    static const char* const kGeneratedPng =
        "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAGElEQVR4nGNkYDhhw8AAQSwMKQxwgMIBAEE2Ak41R8jFAAAAAElFTkSuQmCC";
    const std::string prompt = state->reimagine_prompt.value_or(body.value("prompt", ""));
    return Reply::json(200, {{"prompt", prompt}, {"image", kGeneratedPng}});
  });
}

}  // namespace kestrova::fake_cloud
