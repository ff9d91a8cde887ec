// The sync status the front end reads on every visit of the home page and in the settings
// (`get_sync_status`): the library's sync bookkeeping from data.db — whether sync is on, this
// device, the outbox counts and the initial-upload figures — with the worker's in-memory state.
// This build has no sync worker, so the worker's part is its state before a first pass: not
// running, never failed, no rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "library/db.h"

namespace kestrova::sync_status {

struct SyncStatus {
  bool enabled = false;
  std::string device_id;
  std::string device_name;
  std::int64_t pending_count = 0;
  std::int64_t failed_count = 0;
  std::optional<std::int64_t> last_pushed_at;
  std::int64_t initial_sync_total = 0;
  std::int64_t initial_sync_completed = 0;
  std::optional<std::int64_t> initial_sync_started_at;
  std::optional<std::int64_t> initial_sync_completed_at;
};

// Reads the status on `connection`. Throws db::Error, whose text carries the context
// ("local device identity is missing", "local device record is missing", …).
SyncStatus load_sync_status(db::Db& connection);

// `cloud_sync_enabled` ("true" or "1"), else the legacy `operating_mode` "remote_sync".
bool sync_is_enabled(db::Db& connection);

// "{index base without trailing slashes}/mcp?device_id={id, form-encoded}"; without the query
// when the base does not read as an absolute URL.
std::string remote_mcp_url(const std::string& index_base, const std::string& device_id);

// The command's JSON: the ten status fields, then the worker's (idle in this build).
nlohmann::json sync_worker_status_json(const SyncStatus& status, const std::string& index_base);

// Command "get_sync_status".
void register_sync_status_commands(CommandBodies& bodies);

}  // namespace kestrova::sync_status
