#include "app/desktop.h"

#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/app_handle.h"
#include "base/app_state.h"
#include "base/file_io.h"
#include "base/logging.h"
#include "library/db.h"
#include "media/media_files.h"
#include "search/media_search.h"
#include "search/vector_index.h"

namespace kestrova::desktop {
namespace fs = std::filesystem;

namespace {

void preload_saved_credentials(const SetupHooks& hooks) {
  auto log = logging::module_logger("");
  auto started = std::chrono::steady_clock::now();
  if (hooks.initialize_app_key_cache) {
    if (auto error = hooks.initialize_app_key_cache()) log->warn("Failed to preload the saved developer key: {}", *error);
  }
  if (hooks.load_oauth_session) {
    if (auto error = hooks.load_oauth_session()) log->warn("Failed to preload the saved OAuth session: {}", *error);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log->info("Credential cache initialized in {} ms", elapsed.count());
}

// A start that cannot write in the library: what is wrong and where, before any window is drawn.
std::string library_write_failure(const std::filesystem::path& library, const std::filesystem::path& path,
                                  const std::string& cause) {
  if (is_disk_full_text(cause)) {
    return fmt::format("The disk holding the library ({}) is full: {} cannot be written. Free some space on that "
                       "disk, then start again",
                       library.string(), path.string());
  }
  return fmt::format("The library cannot use {}: {}", path.string(), cause);
}

}  // namespace

Application::Application(AsyncRuntime& async, std::shared_ptr<bridge::Bridge> bridge,
                         std::function<void(int)> request_exit, std::chrono::milliseconds shutdown_deadline)
    : async_(async),
      bridge_(std::move(bridge)),
      request_exit_(std::move(request_exit)),
      shutdown_deadline_(shutdown_deadline) {}

Application::~Application() = default;

std::optional<std::string> Application::setup(const SetupHooks& hooks) {
  auto desktop_log = logging::module_logger("desktop");

  // 1. viewer notifier and clipboard
  if (hooks.install_viewer_notifier) hooks.install_viewer_notifier();
  if (hooks.install_clipboard_writer) hooks.install_clipboard_writer();

  // 2–3. library directory
  std::string resolve_error;
  auto dir = library_dir::resolve_library_dir(&resolve_error);
  if (!dir) return resolve_error;
  if (auto error = library_dir::set_app_data_dir(*dir)) return *error;

  // 4. ownership
  auto claimed = library_dir::open_library_owner_lock(*dir, hooks.library_served_by_another_process);
  if (auto* failure = std::get_if<library_dir::Failure>(&claimed)) return failure->full();
  {
    std::lock_guard lock(mutex_);
    library_dir_ = *dir;
    owner_lock_ = std::move(std::get<0>(claimed));
  }

  // 5. directories
  std::error_code ec;
  file_io::create_private_directory(*dir, ec);
  if (ec) return library_write_failure(*dir, *dir, ec.message());
  file_io::create_private_directory(*dir / "thumbnails", ec);
  if (ec) return library_write_failure(*dir, *dir / "thumbnails", ec.message());
  // A thumbnail being written when the last run was killed is never renamed into place.
  media_files::remove_stale_temporaries(*dir / "thumbnails");
  search::vector_index::remove_stale_copy_files(*dir);

  // 6. credential preload
  if (hooks.initialize_app_key_cache || hooks.load_oauth_session) {
    if (auto error = start_named_thread("zelm-credential-preload", [hooks] { preload_saved_credentials(hooks); })) {
      logging::module_logger("")->warn("Failed to start credential preloading: {}", *error);
    }
  }

  // 7. tray
  if (hooks.create_tray_menu) {
    if (auto error = hooks.create_tray_menu()) return *error;
  }
  if (hooks.build_tray_icon) {
    if (auto error = hooks.build_tray_icon()) desktop_log->warn("Failed to create the system tray icon: {}", *error);
  }

  // 8. application state
  auto services = std::make_shared<AppServices>();
  services->library_dir = *dir;
  services->state = std::make_shared<AppState>();
  services->events = bridge_;
  services->app = bridge_->host();

  // 9. sign-in preparation
  if (hooks.start_oauth_callback_listener) {
    if (auto error = hooks.start_oauth_callback_listener(*services)) {
      desktop_log->warn("Zelm account sign-in is unavailable: {}", *error);
    }
  }

  // 10. local MCP service
  if (hooks.start_local_mcp_service) {
    auto started = hooks.start_local_mcp_service(*dir, services->events);
    if (auto* error = std::get_if<std::string>(&started)) {
      // The service's first step is its descriptor in the library: a full disk there is the
      // library's, not the service's.
      if (is_disk_full_text(*error)) return library_write_failure(*dir, *dir / library_dir::kServiceDescriptorFile, *error);
      return "failed to start the local MCP application service: " + *error;
    }
    std::lock_guard lock(mutex_);
    mcp_ = std::get<0>(started);
    release_mcp_ = hooks.release_local_mcp_service;
  }

  // 11. library runtime
  auto runtime = start_library_runtime(async_, *services, hooks.runtime, /*passive=*/false);
  if (!runtime.ok()) {
    // The transport ends the process next, without the exit path.
    release_mcp_service();
    return "Library startup failed: " + filled_display_message(runtime.error());
  }
  services->runtime = runtime.value().get();
  {
    std::lock_guard lock(mutex_);
    runtime_ = runtime.value();
    services_ = services;
  }
  logging::module_logger("runtime")->info("Library runtime started for {}", dir->string());
  bridge_->start(services);
  return std::nullopt;
}

bool Application::on_exit_requested(std::optional<int> code) {
  if (exit_handled_.exchange(true)) return false;
  int exit_code = code.value_or(0);
  boost::asio::post(async_.blocking(), [this, exit_code] { shutdown_on_exit(exit_code); });
  return true;
}

void Application::shutdown_on_exit(int code) {
  std::shared_ptr<LibraryRuntime> runtime;
  std::shared_ptr<McpServiceMarkers> mcp;
  {
    std::lock_guard lock(mutex_);
    runtime = runtime_;
    mcp = mcp_;
  }
  if (mcp) mcp->stop_requested = true;
  auto deadline = std::chrono::steady_clock::now() + shutdown_deadline_;
  // Without a runtime (an exit before or after a failed setup) there is nothing to wait for,
  // but the exit must still happen.
  if (runtime && !shutdown_library_runtime(runtime, mcp, deadline)) {
    logging::module_logger("desktop")->warn(kShutdownDeadlineWarning);
  }
  // Before the wait for the saves: the preparation would start one after it.
  search::stop_background_preparation();
  // A search copy being saved is what the next start loads instead of rebuilding for seconds; a
  // save cut off by the exit is lost and leaves its files behind.
  if (!search::vector_index::wait_for_saved_copies(
          std::min(deadline, std::chrono::steady_clock::now() + kSearchCopySaveWait))) {
    logging::module_logger("desktop")->warn("The search copy was still being saved at exit; it is rebuilt at the next start");
  }
  release_mcp_service();
  bridge_->close();
  // The process ends without closing its connections, which would have emptied the database's
  // log: the next start would inherit the log's file at its largest. Last, so that nothing this
  // process still writes follows it; and at every exit of the library's owner, with or without a
  // runtime.
  if (const fs::path dir = library_dir(); !dir.empty() && !db::truncate_write_ahead_log(dir, kLogTruncationWait)) {
    logging::module_logger("desktop")->warn("The database log was in use at exit and keeps its size");
  }
  request_exit_(code);
}

void Application::release_mcp_service() {
  std::function<void()> release;
  {
    std::lock_guard lock(mutex_);
    release = std::exchange(release_mcp_, nullptr);
  }
  if (release) release();
}

bool Application::shutdown_library_runtime(const std::shared_ptr<LibraryRuntime>& runtime,
                                           const std::shared_ptr<McpServiceMarkers>& mcp,
                                           std::chrono::steady_clock::time_point deadline) {
  // Every in-flight MCP request may finish before the library is torn down.
  while (mcp && !(mcp->stopped && mcp->active_connections == 0)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kMcpIdlePoll);
  }
  runtime->token().cancel();
  TaskTracker tracker = runtime->tracker();
  tracker.close();
  if (tracker.live() == 0) return true;
  auto inner = std::chrono::steady_clock::now() + shutdown_deadline_;
  return tracker.wait_until_empty(std::min(deadline, inner));
}

fs::path Application::library_dir() const {
  std::lock_guard lock(mutex_);
  return library_dir_;
}

std::shared_ptr<LibraryRuntime> Application::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

std::shared_ptr<AppServices> Application::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

// ---- open_log_file ----------------------------------------------------------------------------

namespace {

Result<nlohmann::json> open_log_file(AppServices& services, const nlohmann::json&) {
  constexpr std::string_view kMethod = "open_log_file";
  constexpr std::string_view kLogMessage = "Failed to open log file";
  constexpr std::string_view kDisplay = "Unable to open log file";
  auto fail = [&](std::string_view cause) {
    return app_error_from_opener(cause, kMethod, {}, kLogMessage, kDisplay, kDefaultAction);
  };
  auto dir = library_dir::application_log_dir();
  if (!dir) return fail("the application's log directory is unknown");
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (ec) return fail(ec.message());
  }
  fs::path log_file = *dir / "app.log";
  // The command never creates the file; a missing one is the opener's failure.
  if (!fs::exists(log_file, ec)) return fail(log_file.string() + ": No such file or directory");
  if (!services.app) return fail("no opener is available");
  if (auto error = services.app->open_path(log_file)) return fail(*error);
  return nlohmann::json(nullptr);
}

}  // namespace

void register_shell_commands(CommandBodies& bodies) { bodies.add("open_log_file", open_log_file); }

}  // namespace kestrova::desktop
