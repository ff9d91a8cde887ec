// The sync worker: the one background loop that runs sync passes — every 15 s, at once when
// woken, and back to back while a pass reports more work (a full batch, a pulled change, an
// executed command). It keeps the worker state the status shows and tells the front end
// "library-changed" when a pass changed library content.
//
// The loop runs on a thread of its own that only waits and runs passes one after another; it
// is counted by the runtime's task tracker. Cancellation closes the wake channel, which ends
// the loop at its next wait: a pass that has started is always finished and recorded.
#pragma once

#include <chrono>
#include <memory>

#include "base/events.h"
#include "base/runtime.h"
#include "base/sync_worker.h"
#include "sync/sync_pass.h"

namespace kestrova::sync {

inline constexpr std::chrono::milliseconds kSyncInterval{15000};

struct SyncWorkerOptions {
  SyncPassContext pass;
  std::shared_ptr<EventSink> events;
  std::chrono::milliseconds interval = kSyncInterval;
};

std::shared_ptr<SyncWorkerHandle> start_sync_worker(SyncWorkerOptions options, CancellationToken token,
                                                   TaskTracker tracker);

// The worker started last in this process (none before the runtime starts one): the services the
// queue and the settings hold are built before the worker, so they look it up on every wake.
std::shared_ptr<SyncWorkerHandle> current_sync_worker();

// Never blocks; a closed channel logs "Failed to wake the media index sync worker".
void wake_sync_worker(SyncWorkerHandle& handle);

// The worker's record of a failed pass: connectivity problems set `waiting_for_connection` and
// leave no error; anything else keeps the full text and is logged.
void record_sync_failure(SyncWorkerState& state, const ContextError& error);

// Whether the worker would run a pass now: sync on, or cloud sources on. False when the library
// cannot be read (logged).
bool sync_pass_wanted(const std::filesystem::path& library_dir);

// What the media relay needs to connect: the account's credential and this device's id.
struct RelayIdentity {
  network::RemoteCredential credential;
  std::string device_id;
};
Outcome<RelayIdentity> load_relay_identity(const std::filesystem::path& library_dir);

}  // namespace kestrova::sync
