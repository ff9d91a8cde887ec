// The shared values a command body or a background loop may need: where the library lives,
// where events go, and the handles of the long-lived services. The setup step fills it once;
// a service that is not running (not built yet, or failed to start) is a null pointer and
// its commands answer "not available".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace kestrova {

class PersistentQueueHandle;  // queue.h
class SyncWorkerHandle;       // sync_worker.h
struct AppState;              // desktop/state: the gallery page map and update flag
class LibraryRuntime;         // runtime.h
class AppHandle;              // app_handle.h: the injected `app`

struct AppServices {
  std::filesystem::path library_dir;  // data.db, thumbnails/, models/, …
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  std::shared_ptr<PersistentQueueHandle> queue;
  std::shared_ptr<SyncWorkerHandle> sync;
  std::shared_ptr<AppState> state;
  LibraryRuntime* runtime = nullptr;
  std::shared_ptr<AppHandle> app;
  // Sends one message on a progress channel the page passed as an argument ("__CHANNEL__:<id>").
  std::function<void(std::string_view channel_ref, const nlohmann::json& message)> send_to_channel;
};

}  // namespace kestrova
