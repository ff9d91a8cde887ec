// The application's spine between the shell and the library: the setup step that claims the
// library and starts the runtime, the exit path with its deadline, and the shell's own
// commands (the log file). Both transports (the GTK window, the test host) drive it the same
// way: construct, setup() on the ready event, on_exit_requested() from the run-event hook.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/app_handle.h"
#include "base/command_registry.h"
#include "base/library_dir.h"
#include "base/runtime.h"
#include "folders/library_services.h"
#include "mcp/mcp_service_markers.h"
#include "media/media_links.h"
#include "shell/bridge.h"

namespace kestrova::desktop {

using McpServiceMarkers = kestrova::McpServiceMarkers;

// Steps of the setup that belong to the window or to subsystems built elsewhere. Each is
// optional: a hook that is not set is a step whose owner is not part of this build (or, for
// the window and tray, a transport without them), and the step is skipped.
struct SetupHooks {
  // Step 1: install the process-wide viewer notifier and clipboard writer (window only).
  std::function<void()> install_viewer_notifier;
  std::function<void()> install_clipboard_writer;
  // Step 6: the credential preload, run on the detached thread "zelm-credential-preload".
  // Each returns its failure in alternate form.
  std::function<std::optional<std::string>()> initialize_app_key_cache;
  std::function<std::optional<std::string>()> load_oauth_session;
  // Step 7: the tray. A failure to create the menu and its "show"/"quit" items is fatal; a
  // failure to build the icon only logs.
  std::function<std::optional<std::string>()> create_tray_menu;
  std::function<std::optional<std::string>()> build_tray_icon;
  // Step 9: the sign-in callback listener; failure (alternate form) only logs.
  std::function<std::optional<std::string>(AppServices&)> start_oauth_callback_listener;
  // Step 10: the local MCP service; failure (alternate form) is fatal.
  // The events are the window's: an assistant's change to the library reaches the open page.
  std::function<std::variant<std::shared_ptr<McpServiceMarkers>, std::string>(const std::filesystem::path&,
                                                                               std::shared_ptr<EventSink>)>
      start_local_mcp_service;
  // End of the process: lets go of the service started in step 10, which joins its accept
  // thread and removes mcp-service.json when the file still holds this run's token. The process
  // ends with _Exit and runs no destructors, so the exit path calls this itself; a stale
  // descriptor would hand the next assistant's token to whoever binds its port.
  std::function<void()> release_local_mcp_service;
  // Step 4: whether another process still serves the library; the default pings the service
  // named by mcp-service.json with its token.
  library_dir::ServedCheck library_served_by_another_process;
  // Step 11: the queue, sync worker, loops and start-up work.
  RuntimeHooks runtime;
};

inline constexpr std::chrono::milliseconds kShutdownDeadline{60'000};
inline constexpr std::chrono::milliseconds kMcpIdlePoll{50};
// How long the exit waits at most for a search copy being saved (at 100,000 pictures the save
// writes about 117 MB), within the shutdown deadline.
inline constexpr std::chrono::milliseconds kSearchCopySaveWait{15'000};
// How long the exit waits for the database's log to be free to empty it.
inline constexpr std::chrono::milliseconds kLogTruncationWait{1'000};
inline constexpr const char* kShutdownDeadlineWarning =
    "Shutdown deadline reached; unfinished durable work will resume on restart";

class Application {
 public:
  // `request_exit` asks the transport to exit with a code; the transport's run-event hook
  // calls on_exit_requested() for it, which lets the second request through.
  Application(AsyncRuntime& async, std::shared_ptr<bridge::Bridge> bridge, std::function<void(int)> request_exit,
              std::chrono::milliseconds shutdown_deadline = kShutdownDeadline);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The setup step, once, in its fixed order. Nothing on success (the Bridge then serves
  // calls); else the fatal error, which the transport reports as "Failed to setup app: {e}"
  // before ending the process.
  std::optional<std::string> setup(const SetupHooks& hooks);

  // The run-event hook for an exit request. The first request is deferred (returns true) and
  // starts the shutdown on the async runtime; when the shutdown is done it calls
  // request_exit(code). Any later request returns false: the transport lets it through.
  // Works before setup() (or after a failed one): the shutdown then only exits.
  bool on_exit_requested(std::optional<int> code);

  std::filesystem::path library_dir() const;
  std::shared_ptr<LibraryRuntime> runtime() const;
  std::shared_ptr<AppServices> services() const;

 private:
  void shutdown_on_exit(int code);
  void release_mcp_service();
  bool shutdown_library_runtime(const std::shared_ptr<LibraryRuntime>& runtime,
                                const std::shared_ptr<McpServiceMarkers>& mcp,
                                std::chrono::steady_clock::time_point deadline);

  AsyncRuntime& async_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::function<void(int)> request_exit_;
  std::chrono::milliseconds shutdown_deadline_;
  std::atomic<bool> exit_handled_{false};

  mutable std::mutex mutex_;
  std::filesystem::path library_dir_;
  std::unique_ptr<library_dir::LibraryOwnerLock> owner_lock_;
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<McpServiceMarkers> mcp_;
  std::function<void()> release_mcp_;
  std::shared_ptr<LibraryRuntime> runtime_;
};

// The hooks of the library's subsystems, shared by the desktop application and the test host
// (setup_hooks.cpp is where a landed subsystem wires its step). The window's own steps
// (viewer notifier, clipboard, tray) are added by desktop_setup_hooks on top.
SetupHooks library_setup_hooks();

// What the window contributes to the set-up.
struct WindowServices {
  std::shared_ptr<EventSink> events;  // where "open-cloud-media" goes (the Bridge)
  std::shared_ptr<AppHandle> app;     // shows the window when a viewer is asked for
  media_links::ClipboardWriter clipboard;  // the system clipboard
  std::function<std::optional<std::string>()> build_tray;  // menu and icon; a failure only logs
};

// The desktop application's set-up: `library` (library_setup_hooks()) with the window's viewer
// notifier, clipboard writer and tray.
SetupHooks desktop_setup_hooks(SetupHooks library, WindowServices window);

// The steps of the desktop set-up that `hooks` leaves unset, by name; empty when the set-up is
// complete. Steps whose subsystem is not part of this build (the background loops of OneDrive,
// Photos, the relay and recovery) and the optional ownership check are not counted.
std::vector<std::string_view> missing_setup_hooks(const SetupHooks& hooks);

// The queue's view of the other subsystems for the library at `library_dir`: the real ones of
// this build, the defaults for the rest. The runtime's queue hook uses it.
library_services::LibraryServices library_services_for(const std::filesystem::path& library_dir);

// The shell's own command bodies: open_log_file.
void register_shell_commands(CommandBodies& bodies);

}  // namespace kestrova::desktop
