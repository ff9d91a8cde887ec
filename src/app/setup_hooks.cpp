// Which subsystems take part in the setup step and the library runtime in this build. A
// subsystem that lands sets its hook here; both the desktop application and the test host
// start the library through this one list.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop.h"
#include "base/app_handle.h"
#include "base/logging.h"
#include "base/sync_worker.h"
#include "cloud/account_services.h"
#include "cloud/api.h"
#include "cloud/oauth.h"
#include "exports/media_exports.h"
#include "exports/reimagine.h"
#include "folders/folders.h"
#include "folders/library_services.h"
#include "folders/queue.h"
#include "folders/queue_runtime_hooks.h"
#include "inference/inference_services.h"
#include "inference/local_embeddings.h"
#include "inference/local_inference.h"
#include "inference/sync_staging.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "library/db_changes.h"
#include "mcp/local_mcp.h"
#include "organise/face_extension.h"
#include "media/capture_metadata_refresh.h"
#include "media/media_indexer.h"
#include "media/media_links.h"
#include "media/media_routes.h"
#include "onedrive/background_task.h"
#include "onedrive/cloud_routing.h"
#include "onedrive/legacy.h"
#include "onedrive/replica.h"
#include "organise/group_extension.h"
#include "onedrive/cloud_media_scheme.h"
#include "photos/photos_handoffs.h"
#include "photos/photos_organization.h"
#include "photos/photos_requests.h"
#include "recovery/media_trash.h"
#include "remote/media_relay.h"
#include "recovery/retention.h"
#include "search/media_search.h"
#include "remote/library_commands.h"
#include "mcp/remote_executor.h"
#include "search/gallery_search.h"
#include "sync/sync_services.h"
#include "sync/sync_worker.h"

namespace kestrova::desktop {
namespace {

// Turns a result into the form the setup hooks return, where the sense is reversed: an empty
// optional means success and a string is the failure's full text.
std::optional<std::string> failure_text(const auto& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().full_text();
}

// The database's log grows with each burst of writes and keeps its size; once a whole check
// interval passed without a commit of this process, the log is folded into the database and
// emptied, on a thread of its own (it waits briefly for readers).
BackgroundLoop log_truncation_loop() {
  // The test host shortens the interval; a real library keeps a minute.
  std::chrono::milliseconds check{std::chrono::seconds(60)};
  // An unset or empty variable keeps the minute.
  if (const char* quiet = std::getenv("KESTROVA_TEST_LOG_QUIET_MS"); quiet && *quiet) {
    try {
      // The floor of 10 ms keeps a zero or negative value from turning the loop into a busy one:
      // "3" gives 10 ms, "250" gives 250 ms. Text that does not start with a number makes stol
      // throw, and the minute stays.
      check = std::chrono::milliseconds(std::max(10L, std::stol(quiet)));
    } catch (const std::exception&) {
    }
  }
  return {"wal_truncation_task", [check](CancellationToken token, AppServices& services) -> boost::asio::awaitable<void> {
            // A lambda's captures live in the lambda object and not in the coroutine's frame.
            // Copying the interval into a local before the first suspension means that later
            // rounds no longer read the lambda.
            const std::chrono::milliseconds kCheck = check;
            static boost::asio::thread_pool pass(1);
            const boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
            const std::filesystem::path library = services.library_dir;
            // Starting from the current generation means that commits made before the loop began
            // do not count as activity in the first interval.
            std::uint64_t seen = db::write_generation();
            while (co_await select_cancel_or_timer(token, kCheck) == WaitOutcome::TimerElapsed) {
              // exchange stores the new reading in seen and returns the previous one. With seen at
              // 7 and a generation now at 9, before is 7 and seen becomes 9, so this round is
              // skipped; if the next reading is 9 again, the interval was quiet and the log is
              // truncated.
              const std::uint64_t before = std::exchange(seen, db::write_generation());
              if (before != seen) continue;  // written to during the interval
              co_await boost::asio::post(pass.get_executor(), boost::asio::use_awaitable);
              (void)db::truncate_write_ahead_log(library, std::chrono::milliseconds(100));
              co_await boost::asio::post(home, boost::asio::use_awaitable);
            }
          }};
}

// Long-lived services the setup step starts and the process keeps until it exits.
struct Running {
  // Guards mcp: setup stores the service, while the exit path takes it away from a thread of the
  // blocking executor.
  std::mutex mutex;
  // Null until the service has started and again once it has been released.
  std::unique_ptr<local_mcp::LocalMcpService> mcp;
};
// Created on first use, so no code depends on the initialization order of globals between source
// files.
Running& running() {
  static Running r;
  return r;
}

// What the settings' availability checks ask of the inference and account subsystems.
void register_inference_probes() {
  // Functions are handed over, not their answers: nothing is checked here, and a probe called
  // later reports the models, key and session as they are then.
  InferenceProbes probes;
  probes.is_local_model_available = local_embeddings::is_local_model_available;
  probes.image_model_files_exist = local_embeddings::image_model_files_exist;
  probes.face_model_files_exist = local_embeddings::face_model_files_exist;
  probes.has_oauth_session = oauth::has_oauth_session;
  probes.app_key_available = api::app_key_available;
  probes.list_available_inference_backends = [] { return local_inference::available_inference_backends(); };
  set_inference_probes(std::move(probes));
}

}  // namespace

// Starts from the defaults and replaces one member after another, so a member not assigned here
// keeps its default.
library_services::LibraryServices library_services_for(const std::filesystem::path& library_dir) {
  auto services = library_services::default_library_services(library_dir);
  services.inference = embeddings::make_inference_services(library_dir);
  services.account = account_services::make_account_services();
  // Both organization lines pass in the current value and store what comes back, so the group
  // extension is built on the services that already carry the face extension. Starting either from
  // a fresh value would drop the one before.
  services.organization = face_extension::with_face_extension(library_dir, services.organization);
  services.organization = organise::with_group_extension(services.organization, library_dir);
  // The worker is looked up when the function is called and not captured, since a different hook
  // starts it and it may not exist yet.
  services.sync = sync::make_sync_services(capture_metadata_refresh::make_capture_metadata_refresh(),
                                          [] { return sync::current_sync_worker(); });
  services.cloud = onedrive::make_cloud_library_services(library_dir);
  services.photos = photos::make_photos_services(library_dir);
  services.relay = media_relay::relay_services();
  // Called for its effect on the media indexer and not for a member of services. It must follow
  // the assignment of services.inference, which it is given.
  media_indexer::use_inference_for_changed_media(services.inference, sync_staging::stage_image_embedding_segment,
                                                 sync_staging::stage_video_keyframe_segments);
  return services;
}

// Does two kinds of work. The register and install calls take effect at once, before
// Application::setup runs; the functions stored in hooks run only when setup or the runtime
// reaches their step.
SetupHooks library_setup_hooks() {
  SetupHooks hooks;
  register_inference_probes();
  search::install_gallery_search();
  onedrive::install_cloud_replica_reset();
  onedrive::install_cloud_library_routes();
  remote::install_library_command_executor();
  local_mcp::install_remote_library_command_executor();
  onedrive::install_cloud_media_hooks();

  // Both credential hooks run on the preload thread, where a returned text is logged as a warning
  // and does not stop the start.
  hooks.initialize_app_key_cache = [] { return failure_text(api::initialize_app_key_cache()); };
  hooks.load_oauth_session = [] { return failure_text(oauth::load_oauth_session()); };
  hooks.start_oauth_callback_listener = [](AppServices& services) {
    // The callback keeps its own shared pointer, so it does not depend on the services reference
    // after this hook returns. Without an app handle a sign-in simply shows no window.
    std::shared_ptr<AppHandle> app = services.app;
    return oauth::start_application_callback_listener({services.events, [app] {
                                                         if (app) app->show_main_window();
                                                       }});
  };
  hooks.start_local_mcp_service =
      [](const std::filesystem::path& dir,
         std::shared_ptr<EventSink> events) -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> {
    // Set before the service starts, so that a request it accepts straight away already has
    // somewhere to report library changes.
    local_mcp::set_library_change_events(std::move(events));
    auto service = local_mcp::start_local_mcp_service(dir);
    // Nothing has been stored in running() at this point, so a failed start leaves no service to
    // release.
    if (!service) return service.error().full_text();
    // Taken before the service is moved into running() below. The application keeps these shared
    // markers to ask the service to stop and to watch its connections drain.
    auto markers = service.value()->shared_state();
    std::lock_guard lock(running().mutex);
    running().mcp = std::move(service.value());
    return markers;
  };
  // Takes the service out under the lock but destroys it after the lock is gone, because its end
  // joins the accept thread and the mutex should not be held for that long. A second call, or one
  // without a started service, finds null and does nothing.
  hooks.release_local_mcp_service = [] {
    std::unique_ptr<local_mcp::LocalMcpService> service;
    {
      std::lock_guard lock(running().mutex);
      service = std::move(running().mcp);
    }
    service.reset();
  };

  // Has to come before the list_folders step below, which captures the hook found in hooks.runtime
  // at that moment; installing afterwards could replace the wrapper and its clean-up.
  queue::install_queue_runtime_hooks(hooks.runtime, library_services_for);
  // The front end may show files of the library's folders through the asset scheme.
  media_routes::asset_scope().set_folder_source([] {
    // The list is read anew on each call. If it cannot be read, no paths are returned.
    std::vector<std::filesystem::path> paths;
    if (auto folders = folders::list_folders(library_dir::app_data_dir())) {
      for (const auto& folder : *folders) paths.emplace_back(folder.path);
    }
    return paths;
  });
  hooks.runtime.start_model_preload = [](AppServices& services) {
    local_embeddings::start_model_preload();
    // The exit path ends this preparation with stop_background_preparation before it waits for
    // search copies being saved.
    search::prepare_in_background(services.library_dir / "data.db");
  };
  hooks.runtime.start_sync_worker = [](AppServices& services, CancellationToken token, TaskTracker tracker) {
    sync::SyncWorkerOptions options;
    options.pass.library_dir = services.library_dir;
    // Captures the queue as it is now, so services.queue must be set before this hook runs; one
    // assigned later would not be seen. A null queue makes the wake do nothing.
    options.pass.wake_queue = [queue = services.queue] {
      if (queue) queue->wake_queue_worker();
    };
    options.events = services.events;
    // The test host shortens the schedule; a real library keeps the 15-second one.
    if (const char* timings = std::getenv("KESTROVA_TEST_SYNC_TIMINGS"); timings && *timings) {
      try {
        // Values under 50 ms are raised to 50, so "20" gives 50 ms; text that is not a number
        // keeps the default interval.
        options.interval = std::chrono::milliseconds(std::max(50L, std::stol(timings)));
      } catch (const std::exception&) {
      }
    }
    return sync::start_sync_worker(std::move(options), token, tracker);
  };
  hooks.runtime.wake_sync_worker = [](AppServices& services) {
    // Before a worker exists there is nothing to wake, and the call has no effect.
    if (services.sync) sync::wake_sync_worker(*services.sync);
  };
  // Interrupted deletions and restores are finished before the start-up scans could mistake a
  // file in the trash folder for a vanished one.
  hooks.runtime.list_folders = [list = hooks.runtime.list_folders](AppServices& services) {
    // If the database cannot be opened, this step is skipped and the start goes on. The handle
    // lives only inside this block; the check of generated pictures opens its own.
    if (auto opened = db::open_library_database(services.library_dir)) {
      try {
        recovery::recover_interrupted_operations(opened.value());
      } catch (const std::exception& e) {
        logging::module_logger("media_trash")->warn("Could not check interrupted deletions: {}", e.what());
      }
    }
    // Exports and generated pictures killed before their rename left their temporaries there.
    std::vector<std::filesystem::path> bases{services.library_dir / "apple-photos-outputs"};
    // The same bases serve both clean-ups below. When the folder list cannot be read, they cover
    // just the output directory in the library.
    if (auto folders = folders::list_folders(services.library_dir)) {
      for (const auto& folder : *folders) bases.emplace_back(folder.path);
    }
    if (const std::size_t removed = media_exports::remove_stale_parts(bases)) {
      logging::module_logger("media_exports")->info("Removed {} unfinished export files", removed);
    }
    if (auto opened = db::open_library_database(services.library_dir)) {
      try {
        // Needs the database, since a picture counts as left over only when no record names it;
        // without an open database nothing is removed.
        if (const std::size_t removed = reimagine::remove_unrecorded_outputs(opened.value(), bases)) {
          logging::module_logger("reimagine")->info("Removed {} generated pictures no record names", removed);
        }
      } catch (const std::exception& e) {
        logging::module_logger("reimagine")->warn("Could not check the generated pictures: {}", e.what());
      }
    }
    return list(services);
  };
  // The OneDrive loop comes first among the loops, as the runtime starts them in order. The test
  // host shortens its pauses; a real library keeps 1, 15 and 30 seconds.
  onedrive::BackgroundWaits onedrive_waits;
  if (const char* wait = std::getenv("KESTROVA_TEST_ONEDRIVE_WAIT_MS"); wait && *wait) {
    try {
      const std::chrono::milliseconds pause(std::max(10L, std::stol(wait)));
      // One value replaces all three pauses: "5" is raised to 10 and gives 10, 10 and 10 ms. The
      // assignment comes after the parsing, so an unreadable value leaves all three defaults in
      // place.
      onedrive_waits = {pause, pause, pause};
    } catch (const std::exception&) {
    }
  }
  hooks.runtime.loops.push_back(onedrive::onedrive_background_loop(onedrive_waits));
  hooks.runtime.loops.push_back(recovery::recovery_cleanup_loop());
  photos::install_photos_media_hooks();
  photos::install_photos_handoffs();
  hooks.runtime.loops.push_back(photos::photos_organization_task());
  hooks.runtime.loops.push_back(photos::apple_photos_check_task());
  hooks.runtime.loops.push_back(media_relay::media_relay_loop());
  hooks.runtime.loops.push_back(log_truncation_loop());
  return hooks;
}

// Adds the window's steps to the library's and leaves the others as they are. The lambdas hold
// copies of the window's shared pointers and clipboard writer, because the window parameter is
// gone once this returns.
SetupHooks desktop_setup_hooks(SetupHooks library, WindowServices window) {
  SetupHooks hooks = std::move(library);
  hooks.install_viewer_notifier = [events = window.events, app = window.app] {
    media_links::install_shell_viewer_notifier(events, app);
  };
  hooks.install_clipboard_writer = [clipboard = window.clipboard] { media_links::set_clipboard_writer(clipboard); };
  // Menu and icon are built together under the icon's hook, whose failure setup only logs; a
  // failure from create_tray_menu would end the start. That hook stays as the library left it.
  hooks.build_tray_icon = std::move(window.build_tray);
  return hooks;
}

// The views point at string literals, so the returned names stay valid after hooks is gone.
std::vector<std::string_view> missing_setup_hooks(const SetupHooks& hooks) {
  std::vector<std::string_view> missing;
  auto need = [&missing](bool set, std::string_view name) {
    if (!set) missing.push_back(name);
  };
  need(bool(hooks.install_viewer_notifier), "install_viewer_notifier");
  need(bool(hooks.install_clipboard_writer), "install_clipboard_writer");
  need(bool(hooks.initialize_app_key_cache), "initialize_app_key_cache");
  need(bool(hooks.load_oauth_session), "load_oauth_session");
  // The window builds the tray's menu together with its icon; without a tray host it runs on.
  need(bool(hooks.create_tray_menu) || bool(hooks.build_tray_icon), "build_tray_icon");
  need(bool(hooks.start_oauth_callback_listener), "start_oauth_callback_listener");
  need(bool(hooks.start_local_mcp_service), "start_local_mcp_service");
  need(bool(hooks.runtime.list_folders), "runtime.list_folders");
  need(bool(hooks.runtime.start_persistent_queue), "runtime.start_persistent_queue");
  need(bool(hooks.runtime.start_sync_worker), "runtime.start_sync_worker");
  need(bool(hooks.runtime.scan_and_watch_folder), "runtime.scan_and_watch_folder");
  need(bool(hooks.runtime.start_model_preload), "runtime.start_model_preload");
  need(bool(hooks.runtime.wake_sync_worker), "runtime.wake_sync_worker");
  return missing;
}

}  // namespace kestrova::desktop
