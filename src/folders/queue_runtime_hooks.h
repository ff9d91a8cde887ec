// How the library runtime starts the queue, the start-up scans and the folder watchers.
#pragma once

#include <filesystem>
#include <functional>

#include "base/runtime.h"
#include "folders/library_services.h"

namespace kestrova::queue {

// Sets start_persistent_queue, list_folders and scan_and_watch_folder of the runtime's hooks.
// The queue's threads are tracked by the runtime's TaskTracker and stop on its token. The queue
// reaches the other subsystems through `services_for(library_dir)`.
using LibraryServicesFactory = std::function<library_services::LibraryServices(const std::filesystem::path&)>;
void install_queue_runtime_hooks(RuntimeHooks& hooks, LibraryServicesFactory services_for);

}  // namespace kestrova::queue
