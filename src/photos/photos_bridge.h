// The one road from the library to the user's Photos library: a request object naming an action
// goes in, a reply object (or a failure with an optional code) comes out.
//
// This build has no native Photos side. The installed bridge answers "status" with "not
// supported" and refuses every other action; tests install a scripted bridge instead. The bridge
// is process-wide and may be replaced at any time; every call takes the bridge installed at its
// start. Calls block and run only on worker threads.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "base/types.h"

namespace kestrova::photos {

// A Photos failure: its own message, the causes below it (outermost first) and, for bridge
// refusals, the code the organisation jobs read to tell a permanent failure from a retry.
class PhotosError : public std::runtime_error {
 public:
  explicit PhotosError(std::string message, std::vector<std::string> causes = {},
                       std::optional<std::string> code = std::nullopt)
      : std::runtime_error(std::move(message)), causes_(std::move(causes)), code_(std::move(code)) {}
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<std::string>& code() const { return code_; }
  // The message followed by each cause, joined by ": ".
  std::string full_text() const;

 private:
  std::vector<std::string> causes_;
  std::optional<std::string> code_;
};

inline constexpr std::string_view kMacOsOnly = "Apple Photos is available on macOS only";

struct BridgeFailure {
  std::string message;
  std::optional<std::string> code;
};
// The reply as JSON text, or the failure.
using BridgeOutcome = BasicOutcome<std::string, BridgeFailure>;

class PhotosBridge {
 public:
  virtual ~PhotosBridge() = default;
  virtual BridgeOutcome request(const nlohmann::json& request) = 0;
};

// "status" exactly → {"supported": false, "authorization": "not_determined"}; anything else
// fails with kMacOsOnly and the code "unsupported_platform" (a permanent code, so organisation
// jobs fail once instead of being retried forever).
std::shared_ptr<PhotosBridge> unsupported_photos_bridge();

// Installs the bridge every later call uses; null restores the unsupported one.
void install_photos_bridge(std::shared_ptr<PhotosBridge> bridge);

// Sends one request and reads the reply strictly (a key given twice or trailing data is a
// failure). Throws PhotosError: the bridge's own failure (with its code), or an unreadable reply.
nlohmann::json photos_bridge_request(const nlohmann::json& request);

// The Photos error record: "apple_photos", the failure with its causes joined by ": ",
// "Try again", no code. Logs "Apple Photos: {failure}" at warning level first.
AppError apple_photos_error(const PhotosError& failure);
AppError apple_photos_error(std::string_view message);

}  // namespace kestrova::photos
