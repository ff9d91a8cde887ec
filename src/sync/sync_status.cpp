/*
 * Reads the local device's sync bookkeeping from the database and turns it, together with the
 * worker's in-memory state, into a JSON answer. load_sync_status has to find the device id first,
 * because the name, the outbox counts and the checkpoint are looked up by it.
 * sync_worker_status_json takes that result without touching the database, and adds the remote URL
 * and an estimate of the time left.
 */
#include "sync/sync_status.h"
#include "base/saturating.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cloud/http_client.h"
#include "inference/sync_staging.h"

namespace kestrova::sync {
namespace {

using nlohmann::json;

constexpr std::string_view kDeviceName = "SELECT name FROM devices WHERE id = ?1";
// Only this device's rows are ever pushed; a row of another device would never leave the counts.
constexpr std::string_view kPendingCount =
    "SELECT COUNT(*) FROM sync_outbox WHERE state IN ('pending', 'sent') AND device_id = ?1";
constexpr std::string_view kFailedCount = "SELECT COUNT(*) FROM sync_outbox WHERE state = 'failed' AND device_id = ?1";
constexpr std::string_view kCheckpoint =
    "SELECT last_pushed_at, initial_sync_total, initial_sync_completed_count, initial_sync_started_at, "
    "initial_sync_completed_at FROM sync_checkpoints WHERE device_id = ?1";

json optional_json(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// An absolute URL with a scheme and a host ("https://index.example/base").
bool reads_as_url(std::string_view text) {
  auto colon = text.find("://");
  // Position 0 means nothing stands before the separator, so "://host" is refused like text
  // without a separator.
  if (colon == std::string_view::npos || colon == 0) return false;
  // The cast to unsigned char matters here and below: passing a negative char to the cctype
  // functions is undefined behaviour.
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : text) {
    // Spaces and control characters refuse the text wherever they stand; the cast keeps bytes from
    // 0x80 up out of this range.
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

}  // namespace

SyncStatus load_sync_status(db::Db& connection) {
  SyncStatus status;
  status.device_id = sync_staging::load_local_device_id(connection);
  try {
    auto statement = connection.prepare(kDeviceName);
    statement.bind(1, status.device_id);
    // Thrown inside the try so that a missing row gets the same context prefix as a failing query.
    if (!statement.step()) throw db::Error("Query returned no rows");
    status.device_name = statement.column_text(0);
  } catch (const db::Error& e) {
    // The codes are passed on, so a caller can still tell one SQLite failure from another behind
    // the new text.
    throw db::Error(fmt::format("local device record is missing: {}", e.what()), e.code(), e.extended_code());
  }
  const std::int64_t pending = connection.query_int64(kPendingCount, status.device_id).value_or(0);
  const std::int64_t failed = connection.query_int64(kFailedCount, status.device_id).value_or(0);
  status.pending_count = pending;
  status.failed_count = failed;

  auto checkpoint = connection.prepare(kCheckpoint);
  checkpoint.bind(1, status.device_id);
  if (!checkpoint.step()) {
    // Without a checkpoint row the outbox is the only measure: 7 pending and 2 failed rows give a
    // total of 9, with completed left at 0.
    status.initial_sync_total = saturating_add(pending, failed);
  } else {
    status.last_pushed_at = checkpoint.column_optional_int64(0);
    const auto total = checkpoint.column_optional_int64(1);
    const auto completed = checkpoint.column_optional_int64(2);
    status.initial_sync_started_at = checkpoint.column_optional_int64(3);
    status.initial_sync_completed_at = checkpoint.column_optional_int64(4);
    if (status.initial_sync_completed_at) {
      // Once the upload has finished, completed is set equal to the total, so rows queued later do
      // not make it look unfinished. A missing total falls back to the completed count, then to 0.
      status.initial_sync_total = total ? *total : completed.value_or(0);
      status.initial_sync_completed = status.initial_sync_total;
    } else {
      // The total grows when the outbox holds more than was recorded: a stored total of 100 with
      // 60 completed, 45 pending and 5 failed gives 110. The additions saturate, so huge counts
      // cannot overflow.
      status.initial_sync_total =
          std::max(total.value_or(0), saturating_add(saturating_add(completed.value_or(0), pending), failed));
      status.initial_sync_completed = std::clamp<std::int64_t>(completed.value_or(0), 0, status.initial_sync_total);
    }
  }
  status.enabled = sync_staging::sync_is_enabled(connection);
  return status;
}

std::string remote_mcp_url(const std::string& index_base, const std::string& device_id) {
  std::string base = index_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string text = base + "/mcp";
  // Text that is no URL goes back without the device id; an empty base, for example, gives just
  // "/mcp".
  if (!reads_as_url(text)) return text;
  return text + (text.find('?') == std::string::npos ? "?" : "&") + "device_id=" + http::form_encode(device_id);
}

json sync_worker_status_json(const SyncStatus& status, const SyncWorkerState& worker,
                              const std::string& index_base) {
  json out = json::object();
  out["enabled"] = status.enabled;
  out["device_id"] = status.device_id;
  out["device_name"] = status.device_name;
  out["pending_count"] = status.pending_count;
  out["failed_count"] = status.failed_count;
  out["last_pushed_at"] = optional_json(status.last_pushed_at);
  out["initial_sync_total"] = status.initial_sync_total;
  out["initial_sync_completed"] = status.initial_sync_completed;
  out["initial_sync_started_at"] = optional_json(status.initial_sync_started_at);
  out["initial_sync_completed_at"] = optional_json(status.initial_sync_completed_at);
  out["remote_mcp_url"] = remote_mcp_url(index_base, status.device_id);
  out["running"] = worker.running;
  out["waiting_for_connection"] = worker.waiting_for_connection;
  out["last_error"] = worker.last_error ? json(*worker.last_error) : json(nullptr);
  // Until the worker has had a success of its own, the stored push time stands in, so the value is
  // not lost over a restart.
  out["last_success_at"] = optional_json(worker.last_success_at ? worker.last_success_at : status.last_pushed_at);
  if (worker.last_run) {
    json run;
    run["pushed_events"] = worker.last_run->pushed_events;
    run["processed_commands"] = worker.last_run->processed_commands;
    run["failed_commands"] = worker.last_run->failed_commands;
    run["pulled_changes"] = worker.last_run->pulled_changes;
    out["last_run"] = std::move(run);
  } else {
    out["last_run"] = nullptr;
  }
  if (worker.upload_rate_per_second) out["upload_rate_per_second"] = *worker.upload_rate_per_second;
  else out["upload_rate_per_second"] = nullptr;
  // Set to null first, so the key is present when no estimate can be made.
  out["estimated_seconds_remaining"] = nullptr;
  const double rate = worker.upload_rate_per_second.value_or(0);
  // The rate must be above zero because it is the divisor. With 40 of 100 completed at 8 per
  // second, 60 / 8 = 7.5 is rounded up to 8 seconds.
  if (!status.initial_sync_completed_at && status.initial_sync_completed < status.initial_sync_total && rate > 0) {
    const double left = std::ceil(static_cast<double>(status.initial_sync_total - status.initial_sync_completed) / rate);
    // Converting a double outside the int64 range is undefined behaviour, so from 9.2e18, a little
    // under the limit, the largest value is used.
    out["estimated_seconds_remaining"] =
        left >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(left);
  }
  return out;
}

}  // namespace kestrova::sync
