#include "shell/sync_status.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/library_dir.h"
#include "base/types.h"
#include "cloud/http_client.h"

namespace kestrova::sync_status {
namespace {

using nlohmann::json;

constexpr std::string_view kLocalDeviceId = "SELECT value FROM app_settings WHERE key = 'local_device_id'";
constexpr std::string_view kDeviceName = "SELECT name FROM devices WHERE id = ?1";
constexpr std::string_view kPendingCount = "SELECT COUNT(*) FROM sync_outbox WHERE state IN ('pending', 'sent')";
constexpr std::string_view kFailedCount = "SELECT COUNT(*) FROM sync_outbox WHERE state = 'failed'";
constexpr std::string_view kCheckpoint =
    "SELECT last_pushed_at, initial_sync_total, initial_sync_completed_count, initial_sync_started_at, "
    "initial_sync_completed_at FROM sync_checkpoints WHERE device_id = ?1";
constexpr std::string_view kCloudSyncEnabled = "SELECT value FROM app_settings WHERE key = 'cloud_sync_enabled'";
constexpr std::string_view kOperatingMode = "SELECT value FROM app_settings WHERE key = 'operating_mode'";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::string load_local_device_id(db::Db& connection) {
  try {
    auto statement = connection.prepare(kLocalDeviceId);
    if (!statement.step()) throw db::Error("Query returned no rows");
    return statement.column_text(0);
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("local device identity is missing: {}", e.what()), e.code(), e.extended_code());
  }
}

json optional_json(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// An absolute URL with a scheme and a host ("https://index.example/base").
bool reads_as_url(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

}  // namespace

bool sync_is_enabled(db::Db& connection) {
  try {
    auto statement = connection.prepare(kCloudSyncEnabled);
    if (statement.step()) return statement.column_text(0) == "true" || statement.column_text(0) == "1";
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to read cloud sync setting: {}", e.what()), e.code(), e.extended_code());
  }
  try {
    auto statement = connection.prepare(kOperatingMode);
    return statement.step() && statement.column_text(0) == "remote_sync";
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to read legacy operating mode: {}", e.what()), e.code(), e.extended_code());
  }
}

SyncStatus load_sync_status(db::Db& connection) {
  SyncStatus status;
  status.device_id = load_local_device_id(connection);
  try {
    auto statement = connection.prepare(kDeviceName);
    statement.bind(1, status.device_id);
    if (!statement.step()) throw db::Error("Query returned no rows");
    status.device_name = statement.column_text(0);
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("local device record is missing: {}", e.what()), e.code(), e.extended_code());
  }
  const std::int64_t pending = connection.query_int64(kPendingCount).value_or(0);
  const std::int64_t failed = connection.query_int64(kFailedCount).value_or(0);
  status.pending_count = pending;
  status.failed_count = failed;

  auto checkpoint = connection.prepare(kCheckpoint);
  checkpoint.bind(1, status.device_id);
  if (!checkpoint.step()) {
    status.initial_sync_total = saturating_add(pending, failed);
  } else {
    status.last_pushed_at = checkpoint.column_optional_int64(0);
    const auto total = checkpoint.column_optional_int64(1);
    const auto completed = checkpoint.column_optional_int64(2);
    status.initial_sync_started_at = checkpoint.column_optional_int64(3);
    status.initial_sync_completed_at = checkpoint.column_optional_int64(4);
    if (status.initial_sync_completed_at) {
      status.initial_sync_total = total ? *total : completed.value_or(0);
      status.initial_sync_completed = status.initial_sync_total;
    } else {
      status.initial_sync_total =
          std::max(total.value_or(0), saturating_add(saturating_add(completed.value_or(0), pending), failed));
      status.initial_sync_completed = std::clamp<std::int64_t>(completed.value_or(0), 0, status.initial_sync_total);
    }
  }
  status.enabled = sync_is_enabled(connection);
  return status;
}

std::string remote_mcp_url(const std::string& index_base, const std::string& device_id) {
  std::string base = index_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string text = base + "/mcp";
  if (!reads_as_url(text)) return text;
  return text + (text.find('?') == std::string::npos ? "?" : "&") + "device_id=" + http::form_encode(device_id);
}

json sync_worker_status_json(const SyncStatus& status, const std::string& index_base) {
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
  // The worker's state before its first pass: there is no sync worker in this build.
  out["running"] = false;
  out["waiting_for_connection"] = false;
  out["last_error"] = nullptr;
  out["last_success_at"] = optional_json(status.last_pushed_at);
  out["last_run"] = nullptr;
  out["upload_rate_per_second"] = nullptr;
  // Only with an upload rate, which needs a pass.
  out["estimated_seconds_remaining"] = nullptr;
  return out;
}

void register_sync_status_commands(CommandBodies& bodies) {
  bodies.add("get_sync_status", [](AppServices& services, const json&) -> Result<json> {
    auto opened = db::open_library_database(services.library_dir);
    if (!opened) return opened.error();
    std::optional<AppError> failure;
    SyncStatus status;
    try {
      status = load_sync_status(*opened);
    } catch (const db::Error& e) {
      failure = app_error_from_sqlite(e.what(), "get_sync_status", {}, "Failed to read media index sync status",
                                      "Could not load the sync status", kDefaultAction);
    }
    auto closed = db::close_database(std::move(*opened));
    if (!closed) return closed.error();
    if (failure) return *failure;
    return sync_worker_status_json(status, library_dir::index_server_url());
  });
}

}  // namespace kestrova::sync_status
