// The managed application state of the shell: one mutex over the gallery map that the list
// commands keep, and the flag that hides the update offer for the rest of the run.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova {

struct AppState {
  std::mutex mutex;
  // Kept by list_images and list_videos under `mutex`; its content is theirs.
  std::map<std::string, nlohmann::json> gallery;
  bool update_notification_hidden = false;
};

}  // namespace kestrova
