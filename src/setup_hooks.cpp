// Which subsystems take part in the setup step and the library runtime in this build. A
// subsystem that lands sets its hook here; both the desktop application and the test host
// start the library through this one list.
#include <memory>
#include <mutex>
#include <thread>

#include "api.h"
#include "app_handle.h"
#include "app_settings.h"
#include "desktop.h"
#include "folders.h"
#include "library_services.h"
#include "local_embeddings.h"
#include "local_inference.h"
#include "local_mcp.h"
#include "logging.h"
#include "oauth.h"
#include "queue.h"

namespace kestrova::desktop {
namespace {

std::optional<std::string> failure_text(const auto& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().full_text();
}

// Long-lived services the setup step starts and the process keeps until it exits.
struct Running {
  std::mutex mutex;
  std::unique_ptr<local_mcp::LocalMcpService> mcp;
};
Running& running() {
  static Running r;
  return r;
}

// What the settings' availability checks ask of the inference and account subsystems.
void register_inference_probes() {
  InferenceProbes probes;
  probes.is_local_model_available = local_embeddings::is_local_model_available;
  probes.image_model_files_exist = local_embeddings::image_model_files_exist;
  probes.face_model_files_exist = local_embeddings::face_model_files_exist;
  probes.has_oauth_session = oauth::has_oauth_session;
  probes.app_key_available = api::app_key_available;
  probes.list_available_inference_backends = [] {
    std::vector<InferenceBackend> out;
    for (auto backend : local_inference::available_inference_backends()) {
      if (auto parsed = inference_backend_from_name(local_inference::inference_backend_name(backend))) {
        out.push_back(*parsed);
      }
    }
    return out;
  };
  set_inference_probes(std::move(probes));
}

library_services::LibraryServices library_services_for(const std::filesystem::path& library_dir) {
  return library_services::default_library_services(library_dir);
}

}  // namespace

SetupHooks library_setup_hooks() {
  SetupHooks hooks;
  register_inference_probes();

  hooks.initialize_app_key_cache = [] { return failure_text(api::initialize_app_key_cache()); };
  hooks.load_oauth_session = [] { return failure_text(oauth::load_oauth_session()); };
  hooks.start_oauth_callback_listener = [](AppServices& services) {
    std::shared_ptr<AppHandle> app = services.app;
    return oauth::start_application_callback_listener({services.events, [app] {
                                                         if (app) app->show_main_window();
                                                       }});
  };
  hooks.start_local_mcp_service =
      [](const std::filesystem::path& dir) -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> {
    auto service = local_mcp::start_local_mcp_service(dir);
    if (!service) return service.failure().full_text();
    auto markers = service.value()->shared_state();
    std::lock_guard lock(running().mutex);
    running().mcp = std::move(service.value());
    return markers;
  };

  hooks.runtime.start_persistent_queue = [](AppServices& services, CancellationToken token, TaskTracker tracker,
                                            bool /*passive*/) -> std::shared_ptr<PersistentQueueHandle> {
    auto queue = PersistentQueueHandle::start(services.events, library_services_for(services.library_dir));
    // The runtime's shutdown cancels the token and waits for the tracker: the queue stops its
    // worker, persister and watchers inside that wait.
    if (tracker.enter()) {
      std::thread([queue, token, tracker]() mutable {
        while (!token.wait_for(std::chrono::hours(24))) {
        }
        queue->shutdown();
        tracker.leave();
      }).detach();
    }
    return queue;
  };
  hooks.runtime.list_folders = [](AppServices& services)
      -> Result<std::vector<RuntimeHooks::FolderToScan>> {
    auto folders = folders::list_folders(services.library_dir);
    if (!folders) return folders.error();
    std::vector<RuntimeHooks::FolderToScan> out;
    for (const auto& folder : *folders) {
      out.push_back({folder.id, folders::folder_display_name(folder.path, folder.name)});
    }
    return out;
  };
  hooks.runtime.scan_and_watch_folder = [](AppServices& services, const RuntimeHooks::FolderToScan& folder) {
    if (!services.queue) return;
    services.queue->submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder.id), 1,
                                     "Scanning folder", "Full scan of " + folder.display_name);
    folders::watch_folder(*services.queue, folder.id);
  };
  hooks.runtime.start_model_preload = [](AppServices&) { local_embeddings::start_model_preload(); };
  // Not wired yet (their subsystems are not part of this build):
  //   runtime.start_sync_worker, runtime.wake_sync_worker                          (sync)
  //   runtime.loops: onedrive, photos organisation, photos checks, media relay, recovery
  return hooks;
}

}  // namespace kestrova::desktop
