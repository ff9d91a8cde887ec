// The organisation of each local media source as normalised domain rows: collections, groups
// and people (`library_entity`) with their members (`library_membership`), favourite and
// reimagine flags (`asset_state`), duplicate sets with their members, and face detections no
// person claims (`face_candidate`).
//
// Triggers on the organisation tables mark the affected source or assets whatever the sync
// setting; the refresh turns the marks into rows. It rebuilds every marked source whole,
// compares by content hash, writes only what changed with the next revision, tombstones what
// disappeared, queues each write in the outbox, and clears the marks — all in one savepoint
// under the write lock, so a mark committed meanwhile is either seen or kept for the next run.
// A source whose snapshot fails is rolled back alone and keeps its marks; the others refresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::sync {

bool is_domain_kind(const std::string& kind);

// SHA-256 over each part followed by one zero byte, as 64 lower-case hex digits.
std::string derive_entity_id(const std::vector<std::string>& parts);

// The content text that is hashed and stored: compact, keys sorted by bytes, doubles in their
// shortest round-trip form. Throws db::Error "failed to encode synchronized domain row".
std::string domain_content_text(const nlohmann::json& content);

struct SyncDomainSnapshot {
  std::string device_id;
  std::map<std::pair<std::string, std::string>, nlohmann::json> rows;  // (kind, id) -> content
};

// Reads only. Throws db::Error, or the duplicate loader's failure as db::Error.
SyncDomainSnapshot build_sync_domain_snapshot(db::Db& db, const std::string& source_id);

// Does nothing while sync is off (the marks wait). Throws db::Error.
void refresh_sync_domain(db::Db& db);

// Local sources take their folder's name; local assets their published file name. Runs on the
// caller's transaction.
void refresh_local_source_names(db::Db& db);

}  // namespace kestrova::sync
