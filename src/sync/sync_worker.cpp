/*
 * Runs sync passes on one background thread and records their results in a shared handle.
 * start_sync_worker publishes the handle, enters the task tracker and detaches the thread; the
 * loop then waits on the handle, asks sync_pass_wanted, runs a pass and writes the outcome through
 * the handle's update. Wakes and cancellation reach the loop through that same handle.
 * load_relay_identity stands apart and only reads the credential and the device id.
 */
#include "sync/sync_worker.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/named_thread.h"
#include "base/types.h"
#include "cloud/oauth.h"
#include "onedrive/replica.h"
#include "sync/sync_device.h"
#include "sync/sync_status.h"

namespace kestrova::sync {
namespace {

const auto& sync_worker_log() {
  static const auto logger = logging::module_logger("sync_worker");
  return logger;
}

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
// Weak, so this record does not keep a finished worker's handle alive. Access it only with
// current_mutex held.
std::weak_ptr<SyncWorkerHandle>& current_handle() {
  static std::weak_ptr<SyncWorkerHandle> h;
  return h;
}

void run_worker(SyncWorkerOptions options, std::shared_ptr<SyncWorkerHandle> handle, CancellationToken token) {
  bool rerun = false;
  while (true) {
    if (token.is_cancelled()) return;
    // A rerun skips the wait but not the cancellation check above, so back-to-back passes can be
    // stopped between two of them.
    if (!rerun) {
      const auto waited = handle->wait(options.interval);
      if (waited == SyncWorkerHandle::WaitResult::Closed || token.is_cancelled()) return;
    }
    // Cleared before the check below, so that when no pass is wanted the loop returns to waiting
    // instead of spinning.
    rerun = false;
    if (!sync_pass_wanted(options.pass.library_dir)) continue;
    handle->update([](SyncWorkerState& s) {
      s.running = true;
      s.last_error.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    std::optional<Outcome<SyncRunSummary>> outcome;
    try {
      outcome.emplace(run_sync_pass(options.pass));
    } catch (const std::exception& e) {
      // An exception becomes a failed outcome, so the update below still clears `running` and the
      // loop lives on.
      outcome.emplace(ContextError(e.what()));
    }
    // Carries the result out of the update callback, so logging and the event happen after the
    // state has been updated.
    std::optional<SyncRunSummary> summary;
    handle->update([&](SyncWorkerState& s) {
      s.running = false;
      if (!outcome->ok()) {
        record_sync_failure(s, outcome->error());
        return;
      }
      const SyncRunSummary run = outcome->value();
      s.waiting_for_connection = false;
      if (run.pushed_events > 0) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The floor of 1 ms keeps a very short pass from dividing by zero. The rate is smoothed:
        // 300 events in 2 s are 150 per second, and after an earlier 100 the new value is 0.3 *
        // 150 + 0.7 * 100 = 115.
        const double rate = static_cast<double>(run.pushed_events) / std::max(elapsed, 0.001);
        s.upload_rate_per_second = s.upload_rate_per_second ? 0.3 * rate + 0.7 * *s.upload_rate_per_second : rate;
      }
      rerun = run.pushed_events == kPushBatchLimit || run.full_batch || run.pulled_changes != 0 ||
              run.processed_commands != 0;
      s.last_success_at = current_time_ms();
      s.last_run = run;
      s.last_error.reset();
      summary = run;
    });
    if (summary) {
      sync_worker_log()->info("Media index sync completed: pushed {}, commands {} ({} failed)",
                              summary->pushed_events, summary->processed_commands, summary->failed_commands);
      // More processed than failed means at least one command succeeded; 3 processed and 3 failed,
      // with nothing pulled, send no event.
      if ((summary->processed_commands > summary->failed_commands || summary->pulled_changes != 0) && options.events) {
        try {
          options.events->emit("library-changed", nullptr);
        } catch (const std::exception& e) {
          sync_worker_log()->warn("Failed to notify the UI about remote library changes: {}", e.what());
        }
      }
    }
  }
}

}  // namespace

void record_sync_failure(SyncWorkerState& state, const ContextError& error) {
  state.waiting_for_connection = network::is_remote_unavailable_error(error);
  // The average restarts after a failure: the next pass that pushes sets the rate from its own
  // figure alone.
  state.upload_rate_per_second.reset();
  if (state.waiting_for_connection) {
    state.last_error.reset();
    return;
  }
  state.last_error = error.full_text();
  sync_worker_log()->warn("Media index sync failed: {}", error.full_text());
}

bool sync_pass_wanted(const std::filesystem::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return false;  // logged by the opener's error record
  bool run = false;
  bool read = true;
  try {
    run = load_sync_status(*opened).enabled;
  } catch (const db::Error& e) {
    read = false;
    (void)app_error_from_sqlite(e.what(), "start_sync_worker", {}, "Failed to read sync status",
                                "Could not check whether remote sync is enabled", "Please restart the application");
  }
  // Cloud sources are asked about only when the status was read and sync is off; a failed status
  // read already settles the answer as false.
  if (read && !run) {
    try {
      run = onedrive::cloud_sources_enabled_setting(*opened);
    } catch (const db::Error&) {
      run = false;
    }
  }
  if (!db::close_database(std::move(*opened))) return false;
  return read && run;
}

std::shared_ptr<SyncWorkerHandle> start_sync_worker(SyncWorkerOptions options, CancellationToken token,
                                                   TaskTracker tracker) {
  auto handle = std::make_shared<SyncWorkerHandle>();
  {
    std::lock_guard lock(current_mutex());
    // Published before the tracker is asked, so a refused worker also replaces the earlier one,
    // with a closed handle.
    current_handle() = handle;
  }
  if (!tracker.enter()) {
    handle->close();
    return handle;
  }
  // The callback holds the handle weakly, so the token does not prolong its life.
  token.on_cancel([weak = std::weak_ptr<SyncWorkerHandle>(handle)] {
    if (auto h = weak.lock()) h->close();
  });
  std::thread([options = std::move(options), handle, token, tracker]() mutable {
    set_current_thread_name("zelm-sync-worker");
    try {
      run_worker(std::move(options), handle, token);
    } catch (const std::exception& e) {
      sync_worker_log()->error("The media index sync worker ended with an error: {}", e.what());
    }
    // Reached after an exception too, so later wakes find a closed channel. Leaving the tracker
    // comes last and balances the enter above.
    handle->close();
    tracker.leave();
  }).detach();
  return handle;
}

std::shared_ptr<SyncWorkerHandle> current_sync_worker() {
  std::lock_guard lock(current_mutex());
  return current_handle().lock();
}

void wake_sync_worker(SyncWorkerHandle& handle) {
  if (!handle.wake()) sync_worker_log()->warn("Failed to wake the media index sync worker");
}

Outcome<RelayIdentity> load_relay_identity(const std::filesystem::path& library_dir) {
  // Resolved first, so without a credential the database is not opened at all.
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) return std::move(credential).error();
  auto opened = db::open_library_database(library_dir);
  if (!opened) return ContextError("cannot open media index");
  try {
    SyncStatus status = load_sync_status(*opened);
    (void)db::close_database(std::move(*opened));
    return RelayIdentity{std::move(credential.value()), std::move(status.device_id)};
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

}  // namespace kestrova::sync
