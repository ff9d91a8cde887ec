// This device's sync bookkeeping as the status shows it: whether sync is on, the device, the
// outbox counts and the initial-upload figures, joined with the worker's in-memory state into
// the `get_sync_status` answer. Read by the status command, the sync pass and the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sync_worker.h"
#include "library/db.h"

namespace kestrova::sync {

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

// Throws db::Error, whose text carries the context ("local device identity is missing",
// "local device record is missing", …).
SyncStatus load_sync_status(db::Db& connection);

// "{index base without trailing slashes}/mcp?device_id={id, form-encoded}"; without the query
// when the base does not read as an absolute URL.
std::string remote_mcp_url(const std::string& index_base, const std::string& device_id);

// The command's answer: the ten status fields and the worker's eight. An absent value is null,
// never a missing key.
nlohmann::json sync_worker_status_json(const SyncStatus& status, const SyncWorkerState& worker,
                                       const std::string& index_base);

}  // namespace kestrova::sync
