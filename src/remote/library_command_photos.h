// The Apple Photos side of organisation commands: which Photos jobs a command's edit can touch,
// the transaction end that records their statuses under "native_sync" with the receipt, and the
// settling after the commit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"
#include "sync/sync_protocol.h"

namespace kestrova::remote {

struct PhotosTarget {
  std::string job_kind;   // "collection", "group" or "favorite"
  std::string local_key;  // the row id in decimal, or the Photos asset's local id
};
using OperationRef = std::pair<std::string, std::int64_t>;  // (job id, revision)

// Reads only; throws CommandFailure or db::Error.
std::vector<PhotosTarget> photos_organization_targets(db::Db& db, const sync::RemoteLibraryCommand& command);

// The status block of the given operations: {"operations": [{"id", "revision", "status", "error"?}],
// "status": "failed" | "pending" | "applied"}.
nlohmann::json photos_operation_statuses(db::Db& db, const std::vector<OperationRef>& refs);

// Operation references of a native_sync block: elements whose "id" is a string and "revision"
// an integer within the signed 64-bit range; others are skipped.
std::vector<OperationRef> operation_refs(const nlohmann::json& block);

// Ends the open write transaction of an organisation command: commits the edit with its
// receipt (and the "native_sync" block when Photos jobs are involved); rolls back on failure.
nlohmann::json finish_organization_command(db::Db& db, db::Transaction& tx, const sync::RemoteLibraryCommand& command,
                                           const nlohmann::json& snapshot, std::vector<PhotosTarget> targets,
                                           nlohmann::json result);

// Replaces a result's "native_sync" block by its settled form (after the commit only).
Outcome<nlohmann::json> settle_native_sync(db::Db& db, nlohmann::json result);

}  // namespace kestrova::remote
