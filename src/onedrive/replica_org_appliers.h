// The appliers of a OneDrive library's organisation: collections, groups (with their dates and
// keywords) and people, the memberships of assets in them, face candidates, and duplicate sets
// with their members. Like the other appliers they run inside the page's transaction with the
// triggers fenced, throw ReplicaError or db::Error, and never commit.
//
// Rows keep their integer ids across re-sends: an entity is inserted under the id its mapping row
// remembers, a group keyword under the id `cloud_keyword_ids` remembers, and a duplicate set under
// the cluster id its score row remembers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::onedrive {

// A collection, group or person; returns its row id (none for a delete of an entity never seen).
std::optional<std::int64_t> apply_cloud_library_entity(db::Db& db, const std::string& entity_id,
                                                       const nlohmann::json& payload, bool is_delete);
void apply_cloud_library_membership(db::Db& db, const nlohmann::json& payload, bool is_delete);

void apply_cloud_face_candidate(db::Db& db, const nlohmann::json& payload, bool is_delete);
// Returns the set's cluster id.
std::int64_t apply_cloud_duplicate_set(db::Db& db, const std::string& set_id, const nlohmann::json& payload,
                                       bool is_delete);
void apply_cloud_duplicate_membership(db::Db& db, const nlohmann::json& payload, bool is_delete);

// Whether a collection, group or person with this id already exists outside the OneDrive folders
// (made on this computer, or brought by another device): the feed may not write over it. An
// unknown entity type answers false and is left to the applier's own refusal. Throws db::Error.
bool names_foreign_library_entity(db::Db& db, const std::string& entity_type, const std::string& entity_id);

// The group_keywords row id a cloud keyword keeps; none when it was never applied. Throws db::Error.
std::optional<std::int64_t> cloud_keyword_legacy_id(db::Db& db, const std::string& keyword_id);

}  // namespace kestrova::onedrive
