// Which library operations belong to a OneDrive library, and the ids their commands carry.
//
// Shared operations ("media.apply_delete", "group.remove_keyword", …) name their targets by the
// ids of the shared catalogue; when any target is a OneDrive one the operation becomes a cloud
// library command instead of running locally. The desktop's own edits name local row ids; the
// two legacy lookups turn a replica row id into the cloud id a command carries.
//
// Everything here runs on the caller's blocking thread with the caller's connection. Routing
// refuses to run inside an open transaction (it may send a command); callers route first and
// begin their own transaction only when the answer is "not handled".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::onedrive {

struct OperationTargets {
  bool onedrive = false;  // some target belongs to the OneDrive device
  bool local = false;     // some target belongs to another device
};

// Looks only at string members: `source_id`; `collection_id`, `group_id`, `person_id`,
// `selection_id` (replicated entities only); the strings of `asset_ids`, then `asset_id`;
// `plan_id` recorded as a 'delete_plan'; `recovery_id` recorded as 'history'. Targets on both
// sides fail with "Cannot mix local and OneDrive media in one library operation".
Outcome<OperationTargets> operation_targets_onedrive(db::Db& db, const nlohmann::json& payload);

// nullopt: not a OneDrive operation, the caller runs it locally. A value: the cloud command's
// result or its pending form. "library.inspect", "duplicates.inspect" and "media.open" are never
// routed.
Outcome<std::optional<nlohmann::json>> route_library_command_to_cloud(db::Db& db, const std::string& kind,
                                                                      const nlohmann::json& payload,
                                                                      const std::string& idempotency_key);

// The cloud asset id of a live OneDrive image or video row; fails with "Invalid media type" for
// a media type other than "image" or "video".
Outcome<std::optional<std::string>> cloud_asset_id_for_legacy(db::Db& db, const std::string& media_type,
                                                              std::int64_t legacy_id);
// The cloud id of a replicated collection, group or person whose source is live.
Outcome<std::optional<std::string>> cloud_entity_id_for_legacy(db::Db& db, const std::string& entity_type,
                                                               std::int64_t legacy_id);

}  // namespace kestrova::onedrive

namespace kestrova::onedrive {

// Puts the routing, the edits, the command submission, the hosted search and the generated
// outputs with the OneDrive export behind the interfaces the organisation, recovery, search and
// exports code ask (in place of their "not a OneDrive object" or "not available" defaults).
void install_cloud_library_routes();

}  // namespace kestrova::onedrive
