/*
 * Runs one sync pass: run_sync_pass obtains the credential, the service client and the open
 * database, and pass_on then does the work on them. The command pull comes before the push because
 * its reply carries the generation that decides whether the outbox must be refilled before a batch
 * is read from it. A step that fails ends the pass with its error, and a db::Error caught around
 * the database steps becomes a failed outcome. The installed command executor is process-wide
 * state, reached only under its mutex.
 */
#include "sync/sync_pass.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "cloud/oauth.h"
#include "onedrive/replica.h"
#include "sync/sync_device.h"
#include "sync/sync_seed.h"
#include "sync/sync_status.h"

namespace kestrova::sync {
namespace {

const auto& sync_pass_log() {
  static const auto logger = logging::module_logger("sync_worker");
  return logger;
}

std::mutex& executor_mutex() {
  static std::mutex m;
  return m;
}
// A function-local static is built on first use, so an executor can be installed even during
// another module's static initialisation.
LibraryCommandExecutor& installed_executor() {
  static LibraryCommandExecutor e;
  return e;
}

ContextError from_db(const db::Error& e) { return ContextError(e.what()); }

Outcome<SyncRunSummary> pass_on(db::Db& db, const SyncServiceClient& client, const SyncPassContext& context) {
  SyncRunSummary summary;
  SyncStatus status;
  try {
    status = load_sync_status(db);
  } catch (const db::Error& e) {
    return from_db(e);
  }
  bool cloud_sources = false;
  try {
    cloud_sources = onedrive::cloud_sources_enabled_setting(db);
  } catch (const db::Error& e) {
    return from_db(e);
  }
  // The replica is pulled before the enabled check, so cloud sources are refreshed even while
  // remote sync is off.
  if (cloud_sources) {
    auto pulled = onedrive::pull_cloud_replica(db);
    if (!pulled.ok()) return std::move(pulled).error();
    summary.pulled_changes = pulled.value();
  }
  if (!status.enabled) return summary;

  auto response = pull_library_commands(client, status.device_id, kCommandPullLimit);
  if (!response.ok()) return std::move(response).error();
  crash_point::reach("sync.after_commands_pull");
  PushRequest batch;
  try {
    // A reply without a generation leaves the outbox alone. With "g1" stored and "g2" received the
    // outbox is reseeded, and because the reseed stores "g2", the same reply next time changes
    // nothing. It must precede the batch, which would otherwise hold rows that the reseed deletes.
    if (response.value().remote_generation) {
      const auto stored = load_remote_sync_generation(db);
      if (!stored || *stored != *response.value().remote_generation) {
        reseed_remote_sync(db, *response.value().remote_generation);
      }
    }
    touch_local_device(db);
    batch = prepare_push_batch(db, kPushBatchLimit);
  } catch (const db::Error& e) {
    return from_db(e);
  }
  if (!batch.events.empty()) {
    std::vector<std::string> ids;
    for (const auto& event : batch.events) ids.push_back(event.id);
    try {
      // Marked before the request, so a process that dies while waiting for the answer leaves the
      // rows recorded as sent.
      mark_outbox_sent(db, ids);
    } catch (const db::Error& e) {
      return from_db(e);
    }
    crash_point::reach("sync.after_mark_sent");
    auto pushed = push_sync_events(client, batch);
    if (!pushed.ok()) {
      try {
        // The whole batch is marked with the push error, since no reply tells which events
        // arrived.
        mark_outbox_failed(db, ids, pushed.error().full_text(), kFailedRetryMs);
      } catch (const db::Error& e) {
        return from_db(e);
      }
      return std::move(pushed).error();
    }
    crash_point::reach("sync.after_push_reply");
    const auto& acknowledged = pushed.value().acknowledged_event_ids;
    try {
      acknowledge_pushed_events(db, acknowledged);
      crash_point::reach("sync.after_ack_commit");
      // If a, b and c were sent and a and c acknowledged, b is left over and is marked failed with
      // a 5000 ms delay.
      const std::set<std::string> acked(acknowledged.begin(), acknowledged.end());
      std::vector<std::string> missing;
      for (const auto& id : ids) {
        if (!acked.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        mark_outbox_failed(db, missing, "The sync service did not acknowledge these events", kFailedRetryMs);
      }
    } catch (const db::Error& e) {
      return from_db(e);
    }
    summary.pushed_events = static_cast<std::int64_t>(acknowledged.size());
    // Decided on the rows taken, not on the events sent: a row that cannot be built is held back
    // for a few seconds, and counting only what went out made every batch beside it one short
    // of full, so a large outbox drained one batch per worker interval.
    summary.full_batch = batch.rows_taken >= kPushBatchLimit && summary.pushed_events > 0;
  }
  const LibraryCommandExecutor execute = context.execute ? context.execute : library_command_executor();
  if (!execute) return summary;  // no executor yet: the commands stay with the service
  for (const auto& command : response.value().commands) {
    auto completion = execute(db, command);
    if (!completion.ok()) return std::move(completion).error();
    // An unsuccessful completion is still reported below: three reported commands, one of them
    // unsuccessful, give processed 3 and failed 1.
    if (completion.value().succeeded) {
      if (context.wake_queue) context.wake_queue();
    } else {
      ++summary.failed_commands;
    }
    auto reported = complete_library_command(client, command.id, completion.value());
    if (!reported.ok()) return std::move(reported).error();
    ++summary.processed_commands;
  }
  return summary;
}

}  // namespace

void set_library_command_executor(LibraryCommandExecutor executor) {
  std::lock_guard lock(executor_mutex());
  installed_executor() = std::move(executor);
}

// Hands out a copy, so the caller runs it without holding the mutex and a later install does not
// alter a pass already under way.
LibraryCommandExecutor library_command_executor() {
  std::lock_guard lock(executor_mutex());
  return installed_executor();
}

Outcome<SyncRunSummary> run_sync_pass(const SyncPassContext& context) {
  auto credential = context.resolve_credential ? context.resolve_credential() : oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return std::move(credential).error().context("Remote sync requires a connected Zelm account or developer key");
  }
  auto client = sync_service_client(std::move(credential.value()),
                                    context.index_base ? context.index_base() : library_dir::index_server_url());
  if (!client.ok()) return std::move(client).error();
  auto opened = db::open_library_database(context.library_dir);
  if (!opened) return ContextError(fmt::format("failed to open the media index: {}", opened.error().display_message));
  // The outcome is held until the database is closed; a failed close is only logged and does not
  // replace it.
  auto result = pass_on(*opened, client.value(), context);
  auto closed = db::close_database(std::move(*opened));
  if (!closed) sync_pass_log()->warn("Failed to close the media index after sync: {}", closed.error().display_message);
  return result;
}

}  // namespace kestrova::sync
