/*
 * Holds the process-wide Photos bridge and turns its replies into JSON objects or PhotosError. A
 * request takes the installed bridge under the mutex, calls it, then parses the reply strictly.
 * Until a bridge is installed, and after null is installed, the unsupported one answers.
 */
#include "photos/photos_bridge.h"

#include <mutex>

#include "base/logging.h"
#include "base/strict_json.h"

namespace kestrova::photos {
namespace {

class UnsupportedBridge final : public PhotosBridge {
 public:
  BridgeOutcome request(const nlohmann::json& request) override {
    auto action = request.is_object() ? request.find("action") : request.end();
    // The type checks come before get, which throws on a non-string; a malformed request is
    // refused like an unknown action.
    if (request.is_object() && action != request.end() && action->is_string() &&
        action->get<std::string>() == "status") {
      return std::string(R"({"supported":false,"authorization":"not_determined"})");
    }
    return BridgeFailure{std::string(kMacOsOnly), std::string("unsupported_platform")};
  }
};

std::mutex g_bridge_mutex;
std::shared_ptr<PhotosBridge>& installed() {
  static std::shared_ptr<PhotosBridge> bridge = unsupported_photos_bridge();
  return bridge;
}

}  // namespace

std::string PhotosError::full_text() const {
  std::string text = what();
  for (const auto& cause : causes_) text += ": " + cause;
  return text;
}

std::shared_ptr<PhotosBridge> unsupported_photos_bridge() { return std::make_shared<UnsupportedBridge>(); }

void install_photos_bridge(std::shared_ptr<PhotosBridge> bridge) {
  std::lock_guard lock(g_bridge_mutex);
  installed() = bridge ? std::move(bridge) : unsupported_photos_bridge();
}

nlohmann::json photos_bridge_request(const nlohmann::json& request) {
  std::shared_ptr<PhotosBridge> bridge;
  {
    // Just the pointer is copied under the lock: a slow request then holds up no install, and the
    // copy keeps this bridge alive if it is replaced meanwhile.
    std::lock_guard lock(g_bridge_mutex);
    bridge = installed();
  }
  auto reply = bridge->request(request);
  // The bridge's code travels on in the exception; the unreadable replies below carry none.
  if (!reply) throw PhotosError(reply.error().message, {}, reply.error().code);
  auto parsed = strict_json::parse(reply.value());
  if (!parsed) throw PhotosError("Invalid Photos bridge reply", {parsed.error().full_text()});
  if (!parsed->is_object()) throw PhotosError("Invalid Photos bridge reply", {"the reply is not a JSON object"});
  return std::move(parsed).value();
}

AppError apple_photos_error(const PhotosError& failure) {
  const std::string text = failure.full_text();
  logging::module_logger("apple_photos")->warn("Apple Photos: {}", text);
  return AppError{std::nullopt, "apple_photos", text, "Try again"};
}

AppError apple_photos_error(std::string_view message) { return apple_photos_error(PhotosError(std::string(message))); }

}  // namespace kestrova::photos
