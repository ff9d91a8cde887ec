// The shared values a command body or a background loop may need: where the library lives,
// where events go, and the handles of the long-lived services. The setup step fills it once;
// a service that is not running (not built yet, or failed to start) is a null pointer and
// its commands answer "not available".
#pragma once

#include <filesystem>
#include <memory>

#include "events.h"

namespace kestrova {

class PersistentQueueHandle;  // queue.h
class SyncWorkerHandle;       // sync_worker.h
struct AppState;              // desktop/state: the gallery page map and update flag
class LibraryRuntime;         // runtime.h

struct AppServices {
  std::filesystem::path library_dir;  // data.db, thumbnails/, models/, …
  std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
  std::shared_ptr<PersistentQueueHandle> queue;
  std::shared_ptr<SyncWorkerHandle> sync;
  std::shared_ptr<AppState> state;
  LibraryRuntime* runtime = nullptr;
};

}  // namespace kestrova
