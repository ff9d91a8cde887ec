// The organisation handlers of library commands: collections, groups, people, duplicates and
// favourites. Each runs inside the executor's write transaction, validates the payload, maps
// stable ids to local rows, keeps every asset within the object's media source, and calls the
// organisation store. The first failure (a CommandFailure or a store/database exception) ends
// the command; the executor rolls the whole transaction back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "library/db.h"

namespace kestrova::remote {

// {"collection_id"}.
nlohmann::json run_collection_command(db::Db& db, const std::string& kind, const nlohmann::json& payload);
// {"group_id"} (with "keyword_id" for the keyword kinds).
nlohmann::json run_group_command(db::Db& db, const std::string& kind, const nlohmann::json& payload);
// {"person_id"}, or {"asset_id", …} for the two per-photo kinds.
nlohmann::json run_person_command(db::Db& db, const std::string& kind, const nlohmann::json& payload);
// {"asset_ids", "operation"}.
nlohmann::json run_duplicates_command(db::Db& db, const std::string& kind, const nlohmann::json& payload);

// The checks "media.set_favorite" makes before any transaction: at most 100 ids, a boolean mark.
struct FavoriteRequest {
  std::vector<std::string> asset_ids;
  bool favorite = false;
};
FavoriteRequest read_favorite_request(const nlohmann::json& payload);
// {"asset_ids", "changed", "favorite"}; inside the transaction.
nlohmann::json run_favorite_change(db::Db& db, const FavoriteRequest& request);

// A keyword vector: 1152 finite numbers whose squares sum to 1 within 0.02, as little-endian
// 32-bit floats.
std::vector<std::uint8_t> parse_embedding(const nlohmann::json& payload);

}  // namespace kestrova::remote
