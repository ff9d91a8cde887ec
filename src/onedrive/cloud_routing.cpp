/*
 * Decides whether a library operation concerns the OneDrive device and, if it does, sends it as a
 * cloud command. route_library_command_to_cloud gathers two flags from the ids in the payload,
 * fails when both sides appear, and submits a copy of the payload when only OneDrive is named; an
 * empty optional hands the operation back to the caller. Two further lookups turn legacy row ids
 * into cloud ids. Nothing is kept between calls: the answers come from the tables behind the
 * caller's connection.
 */
#include "onedrive/cloud_routing.h"

#include <fmt/format.h>

#include "onedrive/cloud_commands.h"
#include "onedrive/replica.h"

namespace kestrova::onedrive {
namespace {

using nlohmann::json;

const char* const kMixedTargetsText = "Cannot mix local and OneDrive media in one library operation";

// The pointer leads into the payload, so it holds only while that payload is alive and unchanged.
// A missing key, null or a number gives nullptr, which callers treat as a target that was not
// named.
const json* string_member(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &*it : nullptr;
}

// One device lookup: "cloud:onedrive" marks the OneDrive side, any other device the local side,
// no row (or no device) neither.
void mark(OperationTargets& targets, const std::optional<std::string>& device) {
  // Flags are only switched on here, so the lookups may run in any order and a repeated id changes
  // nothing.
  if (!device) return;
  if (*device == kCloudDevice) {
    targets.onedrive = true;
  } else {
    targets.local = true;
  }
}

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// The kind "group.remove_keyword" may name its keyword by the local row id; the command must
// carry the cloud keyword id.
Outcome<void> use_cloud_keyword_id(db::Db& db, json& payload) {
  auto it = payload.find("keyword_id");
  // A non-blank string is taken as the cloud id already and stays as it is; only an integer goes
  // on to the lookup.
  if (it != payload.end() && it->is_string() && !is_blank(it->get<std::string>())) return {};
  // nlohmann counts unsigned values as integers too, so values above INT64_MAX are ruled out
  // before the signed read: 9223372036854775808 ends as "keyword_id is required" instead of a
  // negative row id.
  const bool fits = it != payload.end() && it->is_number_integer() &&
                    !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  if (!fits) return ContextError("keyword_id is required");
  const std::int64_t legacy_id = it->get<std::int64_t>();
  const std::string unavailable = fmt::format("cloud group keyword {} is not available", legacy_id);
  try {
    auto cloud_id = db.query_text("SELECT id FROM cloud_keyword_ids WHERE legacy_id=?1", legacy_id);
    if (!cloud_id) return ContextError(unavailable);
    *it = *cloud_id;
  } catch (const db::Error& e) {
    return ContextError(e.what()).context(unavailable);
  }
  return {};
}

}  // namespace

Outcome<OperationTargets> operation_targets_onedrive(db::Db& db, const json& payload) {
  OperationTargets targets;
  // A payload that is no object names no target and succeeds with both flags false.
  if (!payload.is_object()) return targets;
  try {
    if (const json* source = string_member(payload, "source_id")) {
      mark(targets, db.query_text("SELECT device_id FROM media_sources WHERE id=?1", source->get_ref<const std::string&>()));
    }
    for (const char* key : {"collection_id", "group_id", "person_id", "selection_id"}) {
      const json* entity = string_member(payload, key);
      if (!entity) continue;
      mark(targets, db.query_text("SELECT s.device_id FROM cloud_replica_rows r JOIN media_sources s ON s.id=r.source_id "
                                  "WHERE r.kind='library_entity' AND r.id=?1",
                                  entity->get_ref<const std::string&>()));
    }
    auto asset_device = [&](const std::string& id) {
      mark(targets, db.query_text("SELECT device_id FROM media_assets WHERE id=?1", id));
    };
    if (auto assets = payload.find("asset_ids"); assets != payload.end() && assets->is_array()) {
      for (const auto& id : *assets) {
        if (id.is_string()) asset_device(id.get<std::string>());
      }
    }
    if (const json* asset = string_member(payload, "asset_id")) asset_device(asset->get<std::string>());
    // Plans and recoveries are not looked up by device; a recorded command reference of the
    // matching kind marks OneDrive, and without one neither flag is set.
    if (const json* plan = string_member(payload, "plan_id")) {
      if (db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='delete_plan')",
                         plan->get_ref<const std::string&>())
              .value_or(0)) {
        targets.onedrive = true;
      }
    }
    if (const json* recovery = string_member(payload, "recovery_id")) {
      if (db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='history')",
                         recovery->get_ref<const std::string&>())
              .value_or(0)) {
        targets.onedrive = true;
      }
    }
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  // Checked after all lookups because the two sides may come from different members: a OneDrive
  // `asset_id` beside a local `source_id` sets both flags.
  if (targets.onedrive && targets.local) return ContextError(kMixedTargetsText);
  return targets;
}

Outcome<std::optional<json>> route_library_command_to_cloud(db::Db& db, const std::string& kind, const json& payload,
                                                            const std::string& idempotency_key) {
  // These kinds leave before the transaction check, so asking about them inside an open
  // transaction is not an error.
  if (kind == "library.inspect" || kind == "duplicates.inspect" || kind == "media.open") return std::optional<json>{};
  if (!db.autocommit()) return ContextError(kOpenTransactionText);
  auto targets = operation_targets_onedrive(db, payload);
  if (!targets.ok()) return std::move(targets).error();
  if (!targets.value().onedrive) return std::optional<json>{};
  // The keyword id is replaced in this copy, so the caller still holds the payload it passed if it
  // needs it afterwards.
  json command_payload = payload;
  if (kind == "group.remove_keyword") {
    if (auto ready = use_cloud_keyword_id(db, command_payload); !ready.ok()) return std::move(ready).error();
  }
  auto sent = submit_cloud_command(db, kind, command_payload, idempotency_key);
  if (!sent.ok()) return std::move(sent).error();
  return std::optional<json>(std::move(sent).value());
}

Outcome<std::optional<std::string>> cloud_asset_id_for_legacy(db::Db& db, const std::string& media_type,
                                                              std::int64_t legacy_id) {
  // The media type picks the column, so image 7 and video 7 are looked up separately. A deleted
  // row or one of another device gives an empty optional, not an error.
  const char* sql = nullptr;
  if (media_type == "image") {
    sql = "SELECT id FROM media_assets WHERE legacy_image_id=?1 AND device_id=?2 AND deleted_at IS NULL";
  } else if (media_type == "video") {
    sql = "SELECT id FROM media_assets WHERE legacy_video_id=?1 AND device_id=?2 AND deleted_at IS NULL";
  } else {
    return ContextError("Invalid media type");
  }
  try {
    return db.query_text(sql, legacy_id, kCloudDevice);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// The entity type is part of the match, so the same legacy id under another type is not returned.
Outcome<std::optional<std::string>> cloud_entity_id_for_legacy(db::Db& db, const std::string& entity_type,
                                                               std::int64_t legacy_id) {
  try {
    return db.query_text(
        "SELECT r.id FROM cloud_replica_rows r JOIN media_sources s ON s.id=r.source_id WHERE r.kind='library_entity' "
        "AND r.entity_type=?1 AND r.legacy_id=?2 AND s.deleted_at IS NULL",
        entity_type, legacy_id);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

}  // namespace kestrova::onedrive
