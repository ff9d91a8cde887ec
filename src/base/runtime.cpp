/*
 * Runs coroutines on a pool of worker threads and blocking jobs on a second pool, and provides
 * what is needed to end them in order. Copies of a cancellation token or task tracker share one
 * locked state, so tasks can hold their own copy. Spawned work enters the tracker before it is
 * queued and leaves when it ends; waiting for the tracker to empty succeeds only after it has been
 * closed. The start function at the end wires queue, sync worker, loops and folder scans to one
 * token and one tracker.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"

namespace kestrova {

namespace asio = boost::asio;

// ---- AsyncRuntime ---------------------------------------------------------------------------

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      set_current_thread_name("kestrova-async");
      for (;;) {
        try {
          // The work guard keeps run() from returning while idle, so a normal return means
          // shutdown. After an exception run() may be called again without a restart, which is
          // what the loop does.
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the whole runtime down with it.
          logging::module_logger("runtime")->error("async task failed: {}", e.what());
        }
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    // A thread cannot join itself, so a worker that calls stop() is passed over.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

// ---- CancellationToken ----------------------------------------------------------------------

struct CancellationToken::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Ids start at 1, which leaves 0 free to mean that nothing was registered.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The callbacks are taken out under the lock and run after it is released, so a callback may
    // use this token without deadlock. Each runs at most once, as a second cancel() returns above.
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True as soon as the token is cancelled, at once if it already was; false when the timeout
  // passes first.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    // Test and registration share one lock: a callback either lands in the list cancel() will take
    // or runs below on the caller's thread, and none is lost between the two.
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

// Once cancel() has taken the list there is nothing to remove, and the callback may still be
// running when this returns. An id of 0 matches no entry.
void CancellationToken::remove_callback(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [id](const auto& entry) { return entry.first == id; });
}

// ---- TaskTracker ----------------------------------------------------------------------------

struct TaskTracker::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::size_t live = 0;
  bool closed = false;
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

bool TaskTracker::enter() {
  std::lock_guard lock(state_->mutex);
  // After close() the count can only fall, which is what makes an empty tracker final.
  if (state_->closed) return false;
  ++state_->live;
  return true;
}

void TaskTracker::leave() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->live > 0) --state_->live;
  }
  state_->cv.notify_all();
}

void TaskTracker::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  // With no task live, closing is itself the event a waiter needs, so it must be signalled too.
  state_->cv.notify_all();
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

bool TaskTracker::wait_until_empty(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  // A count of 0 is not enough while the tracker is open, because more work could still enter.
  // False means the deadline passed first.
  return state_->cv.wait_until(lock, deadline, [&] { return state_->closed && state_->live == 0; });
}

// ---- select_cancel_or_timer -----------------------------------------------------------------

asio::awaitable<WaitOutcome> select_cancel_or_timer(CancellationToken token, std::chrono::milliseconds delay) {
  if (token.is_cancelled()) co_return WaitOutcome::Cancelled;
  auto executor = co_await asio::this_coro::executor;
  // The timer lives on a strand that the wait is started from, so the cancellation callback
  // (any thread) never touches the timer while the wait is being set up.
  auto strand = asio::make_strand(executor);
  co_await asio::post(strand, asio::use_awaitable);
  auto timer = std::make_shared<asio::steady_timer>(strand, delay);
  // If the token was cancelled since the check above, the callback runs right here, but it only
  // posts the timer's cancellation. Its shared pointer keeps the timer alive for a post that
  // arrives after this coroutine has ended.
  std::uint64_t id = token.on_cancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Without this, a long-lived token would gather one callback and one timer for every wait.
  token.remove_callback(id);
  bool timer_elapsed = !ec;
  bool cancelled = token.is_cancelled();
  if (timer_elapsed && cancelled) {
    // Both branches are ready at this poll: pick one at random, as a fair select would. No
    // thread-local engine: a coroutine may resume on another thread than the one whose
    // thread-local the compiler has already located, and this case is rare enough to draw afresh.
    co_return (std::random_device{}() & 1U) ? WaitOutcome::Cancelled : WaitOutcome::TimerElapsed;
  }
  co_return cancelled ? WaitOutcome::Cancelled : WaitOutcome::TimerElapsed;
}

// ---- LibraryRuntime -------------------------------------------------------------------------

LibraryRuntime::LibraryRuntime(AsyncRuntime& async, bool passive) : async_(async), passive_(passive) {}

bool LibraryRuntime::spawn(std::string name, std::function<asio::awaitable<void>()> body) {
  // Entered before the coroutine is queued, so a waiter counts a task that has not yet begun. A
  // closed tracker refuses and the body never runs.
  if (!tracker_.enter()) return false;
  TaskTracker tracker = tracker_;
  asio::co_spawn(
      async_.io(),
      [name = std::move(name), body = std::move(body), tracker]() mutable -> asio::awaitable<void> {
        // Leaving from a destructor covers a normal end, an exception and a frame destroyed while
        // suspended. The captured tracker copy shares the state, so this does not depend on the
        // LibraryRuntime object.
        struct Leave {
          TaskTracker t;
          ~Leave() { t.leave(); }
        } leave{tracker};
        try {
          co_await body();
        } catch (const std::exception& e) {
          logging::module_logger("runtime")->error("{} ended with an error: {}", name, e.what());
        }
      },
      asio::detached);
  return true;
}

bool LibraryRuntime::spawn_blocking(std::string name, std::function<void()> body) {
  if (!tracker_.enter()) return false;
  TaskTracker tracker = tracker_;
  // The blocking pool takes the body so that a long call does not occupy an async worker.
  asio::post(async_.blocking(), [name = std::move(name), body = std::move(body), tracker]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      logging::module_logger("runtime")->error("{} ended with an error: {}", name, e.what());
    }
    tracker.leave();
  });
  return true;
}

Result<std::shared_ptr<LibraryRuntime>> start_library_runtime(AsyncRuntime& async, AppServices& services,
                                                             const RuntimeHooks& hooks, bool passive) {
  std::vector<RuntimeHooks::FolderToScan> folders;
  // Listing comes first because it is the step that can return an error; at this point no queue or
  // worker has been started.
  if (hooks.list_folders) {
    auto listed = hooks.list_folders(services);
    if (!listed.ok()) return listed.error();
    folders = std::move(listed.value());
  }
  auto runtime = std::make_shared<LibraryRuntime>(async, passive);
  if (hooks.start_persistent_queue) {
    runtime->queue_ = hooks.start_persistent_queue(services, runtime->token_, runtime->tracker_, passive);
    // Published before the sync hook runs, so that hook already finds the queue in `services`.
    services.queue = runtime->queue_;
  }
  if (hooks.start_sync_worker) {
    runtime->sync_ = hooks.start_sync_worker(services, runtime->token_, runtime->tracker_);
    services.sync = runtime->sync_;
  }
  // A passive runtime keeps its queue and sync worker but starts no loops, scans, preload or
  // wake-up.
  if (passive) return runtime;

  for (const BackgroundLoop& loop : hooks.loops) {
    CancellationToken token = runtime->token_;
    // The loops keep this bare pointer, so `services` must outlive them.
    AppServices* shared = &services;
    if (loop.run_tracked) {
      // When a loop has both forms, the tracked one wins; a loop with neither is skipped. The
      // function is copied, so the task does not depend on `hooks` staying alive.
      auto run = loop.run_tracked;
      TaskTracker tracker = runtime->tracker_;
      runtime->spawn(loop.name, [run, token, tracker, shared]() { return run(token, tracker, *shared); });
      continue;
    }
    if (!loop.run) continue;
    auto run = loop.run;
    runtime->spawn(loop.name, [run, token, shared]() { return run(token, *shared); });
  }
  if (hooks.scan_and_watch_folder) {
    for (const auto& folder : folders) hooks.scan_and_watch_folder(services, folder);
  }
  if (hooks.start_model_preload) hooks.start_model_preload(services);
  if (hooks.wake_sync_worker) hooks.wake_sync_worker(services);
  return runtime;
}

}  // namespace kestrova
