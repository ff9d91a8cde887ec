// Which subsystems take part in the setup step and the library runtime in this build. A
// subsystem that lands sets its hook here; both the desktop application and the test host
// start the library through this one list.
#include "desktop.h"

namespace kestrova::desktop {

SetupHooks library_setup_hooks() {
  SetupHooks hooks;
  // Not wired yet (their subsystems are not part of this build):
  //   initialize_app_key_cache, load_oauth_session, start_oauth_callback_listener  (account)
  //   start_local_mcp_service                                                     (local MCP)
  //   runtime.list_folders, runtime.scan_and_watch_folder                          (folders)
  //   runtime.start_persistent_queue                                              (queue)
  //   runtime.start_sync_worker, runtime.wake_sync_worker                          (sync)
  //   runtime.loops: onedrive, photos organisation, photos checks, media relay, recovery
  //   runtime.start_model_preload                                                 (local inference)
  return hooks;
}

}  // namespace kestrova::desktop
