// Which subsystems take part in the setup step and the library runtime in this build. A
// subsystem that lands sets its hook here; both the desktop application and the test host
// start the library through this one list.
#include "desktop.h"

#include "api.h"
#include "app_handle.h"
#include "oauth.h"

namespace kestrova::desktop {

SetupHooks library_setup_hooks() {
  SetupHooks hooks;
  hooks.initialize_app_key_cache = []() -> std::optional<std::string> {
    auto loaded = api::initialize_app_key_cache();
    if (loaded.ok()) return std::nullopt;
    return loaded.error().full_text();
  };
  hooks.load_oauth_session = []() -> std::optional<std::string> {
    auto loaded = oauth::load_oauth_session();
    if (loaded.ok()) return std::nullopt;
    return loaded.error().full_text();
  };
  hooks.start_oauth_callback_listener = [](AppServices& services) {
    std::shared_ptr<AppHandle> app = services.app;
    return oauth::start_application_callback_listener({services.events, [app] {
                                                         if (app) app->show_main_window();
                                                       }});
  };
  // Not wired yet (their subsystems are not part of this build):
  //   start_local_mcp_service                                                     (local MCP)
  //   runtime.list_folders, runtime.scan_and_watch_folder                          (folders)
  //   runtime.start_persistent_queue                                              (queue)
  //   runtime.start_sync_worker, runtime.wake_sync_worker                          (sync)
  //   runtime.loops: onedrive, photos organisation, photos checks, media relay, recovery
  //   runtime.start_model_preload                                                 (local inference)
  return hooks;
}

}  // namespace kestrova::desktop
