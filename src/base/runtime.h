// The async runtime (one io_context on a small worker pool, plus a blocking pool) and the
// library runtime built on it: the cancellation token and task tracker that every background
// loop shares, so that shutdown can cancel them all and wait with a deadline.
#pragma once

#include <atomic>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without including it
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/app_services.h"
#include "base/events.h"
#include "base/named_thread.h"
#include "base/types.h"

namespace kestrova {

// Process-wide executors. Created before the shell starts (so scheme requests and commands
// have somewhere to run) and stopped last.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned workers = 2, unsigned blocking_threads = 8);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // SQLite, decoding, inference, file I/O, command bodies.
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops the workers and joins every thread; idempotent.
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  boost::asio::thread_pool blocking_;
  std::atomic<bool> stopped_{false};
};

// One cancellation broadcast shared by every task of the library runtime. Copies share state.
class CancellationToken {
 public:
  CancellationToken();
  void cancel();
  bool is_cancelled() const;
  // Blocking wait for threads that are not coroutines: true when cancelled before `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `callback` once on cancellation (at once when already cancelled). Returns an id for
  // remove_callback.
  std::uint64_t on_cancel(std::function<void()> callback) const;
  void remove_callback(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Counts live tasks; shutdown closes it and waits until the last one has ended.
class TaskTracker {
 public:
  TaskTracker();
  // Fails (returns false) once the tracker is closed: no new work after shutdown began.
  bool enter();
  void leave();
  void close();
  bool is_closed() const;
  std::size_t live() const;
  // True when closed and empty before `deadline`.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class WaitOutcome { Cancelled, TimerElapsed };

// The wait of every background loop: the cancellation or the timer, whichever comes first;
// when both are ready at the same poll, a random branch decides (even split).
boost::asio::awaitable<WaitOutcome> select_cancel_or_timer(CancellationToken token,
                                                           std::chrono::milliseconds delay);

// A subsystem's background loop, started by start_library_runtime once its subsystem exists.
// Loops end when the token is cancelled; they run on the io_context as tracked coroutines.
struct BackgroundLoop {
  std::string name;  // for the log: "onedrive_background_task", …
  std::function<boost::asio::awaitable<void>(CancellationToken token, AppServices& services)> run;
  // Set instead of `run` by a loop that starts work it does not await itself (the relay's
  // uploads): that work enters the runtime's tracker, so shutdown waits for it too.
  std::function<boost::asio::awaitable<void>(CancellationToken token, TaskTracker tracker, AppServices& services)>
      run_tracked = {};
};

// The parts of the library runtime that other subsystems provide. Each is optional: a hook
// that is not set belongs to a subsystem that has not landed, and its step is skipped.
struct RuntimeHooks {
  // Step 1: the folders to scan at start ({id, display name}); an error's display message
  // fails the start ("Library startup failed: " is added by the setup step).
  struct FolderToScan {
    std::int64_t id = 0;
    std::string display_name;
  };
  std::function<Result<std::vector<FolderToScan>>(AppServices&)> list_folders;
  // Step 3: opens the persistent queue and starts its persister and worker on the tracker.
  std::function<std::shared_ptr<PersistentQueueHandle>(AppServices&, CancellationToken, TaskTracker, bool passive)>
      start_persistent_queue;
  // Step 4: creates the sync worker handle (starts the worker on the tracker).
  std::function<std::shared_ptr<SyncWorkerHandle>(AppServices&, CancellationToken, TaskTracker)> start_sync_worker;
  // Step 6: the background loops, in start order (onedrive, photos organisation, photos
  // checks, media relay, recovery cleanup).
  std::vector<BackgroundLoop> loops;
  // Step 7: queue the start-up scan of one folder (priority 1) and start its watcher.
  std::function<void(AppServices&, const FolderToScan&)> scan_and_watch_folder;
  // Step 8: decide and start the model preload thread.
  std::function<void(AppServices&)> start_model_preload;
  // Step 9: wake the sync worker once.
  std::function<void(AppServices&)> wake_sync_worker;
};

// The handle of the running library. Built by start_library_runtime; read-only afterwards.
class LibraryRuntime {
 public:
  LibraryRuntime(AsyncRuntime& async, bool passive);

  AsyncRuntime& async() { return async_; }
  CancellationToken token() const { return token_; }
  TaskTracker tracker() const { return tracker_; }
  bool passive() const { return passive_; }
  std::shared_ptr<PersistentQueueHandle> queue() const { return queue_; }
  std::shared_ptr<SyncWorkerHandle> sync() const { return sync_; }

  // Starts a tracked coroutine on the io_context (a background loop). Returns false when the
  // tracker is closed (shutdown began) and nothing was started.
  bool spawn(std::string name, std::function<boost::asio::awaitable<void>()> body);
  // Starts tracked blocking work on the blocking pool; false when the tracker is closed.
  bool spawn_blocking(std::string name, std::function<void()> body);

 private:
  friend Result<std::shared_ptr<LibraryRuntime>> start_library_runtime(AsyncRuntime&, AppServices&,
                                                                       const RuntimeHooks&, bool);
  AsyncRuntime& async_;
  CancellationToken token_;
  TaskTracker tracker_;
  bool passive_;
  std::shared_ptr<PersistentQueueHandle> queue_;
  std::shared_ptr<SyncWorkerHandle> sync_;
};

// Builds and starts the runtime in the fixed order: folders, token and tracker, queue, sync
// worker, (unless passive) the loops, the start-up scans, the model preload and one wake.
// The failure's display message is the folder listing's.
Result<std::shared_ptr<LibraryRuntime>> start_library_runtime(AsyncRuntime& async, AppServices& services,
                                                             const RuntimeHooks& hooks, bool passive);

}  // namespace kestrova
