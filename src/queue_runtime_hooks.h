// How the library runtime starts the queue, the start-up scans and the folder watchers.
#pragma once

#include "runtime.h"

namespace kestrova::queue {

// Sets start_persistent_queue, list_folders and scan_and_watch_folder of the runtime's hooks.
// The queue's threads are tracked by the runtime's TaskTracker and stop on its token.
void install_queue_runtime_hooks(RuntimeHooks& hooks);

}  // namespace kestrova::queue
