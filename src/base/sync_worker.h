// The handle of the cloud sync worker that the commands and the library runtime hold: the wake
// channel and the worker's small in-memory record of how its last pass went. The worker itself
// lives in sync/sync_worker; this header only carries what lower layers and the commands share.
//
// Wakes are counted, not merged: every wake sent while the worker lives causes one further wait
// to end, so a wake that arrives during a pass is never lost. The state sits behind one mutex
// that is held only to read or update fields.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

struct SyncRunSummary {
  std::int64_t pushed_events = 0;
  std::int64_t processed_commands = 0;
  std::int64_t failed_commands = 0;
  std::int64_t pulled_changes = 0;
  // The push batch took as many outbox rows as a batch holds and some were acknowledged: more
  // rows may be waiting. Not part of the summary's JSON.
  bool full_batch = false;
};

struct SyncWorkerState {
  std::optional<std::int64_t> last_success_at;
  std::optional<SyncRunSummary> last_run;
  std::optional<double> upload_rate_per_second;
  std::optional<std::string> last_error;
  bool running = false;
  bool waiting_for_connection = false;
};

class SyncWorkerHandle {
 public:
  enum class WaitResult { Woken, TimedOut, Closed };

  // False when the worker has ended (the channel is closed); never blocks.
  bool wake() {
    wake_requests_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++pending_wakes_;
    wakeup_.notify_all();
    return true;
  }
  std::uint64_t wake_requests() const { return wake_requests_.load(std::memory_order_relaxed); }

  // The worker's wait: one pending wake is consumed, else the timeout or the close ends it.
  WaitResult wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool ready = wakeup_.wait_for(lock, timeout, [this] { return closed_ || pending_wakes_ > 0; });
    if (closed_) return WaitResult::Closed;
    if (!ready) return WaitResult::TimedOut;
    --pending_wakes_;
    return WaitResult::Woken;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wakeup_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  SyncWorkerState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void update(const std::function<void(SyncWorkerState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::uint64_t pending_wakes_ = 0;
  bool closed_ = false;
  SyncWorkerState state_;
  std::atomic<std::uint64_t> wake_requests_{0};
};

}  // namespace kestrova
