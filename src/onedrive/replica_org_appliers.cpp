/*
 * Applies single changes from the cloud feed to the local organisation tables, turning cloud ids
 * into integer row ids on the way. Order matters: a source must be mapped before entities or
 * duplicate-set memberships that name it, an entity before assets can join it, and a duplicate set
 * before its members. Missing links of this kind throw ReplicaError, except where a delete has
 * nothing to remove. Memberships are written as a delete followed by an insert, while entities,
 * candidates and set scores are upserts, so a repeated change ends in the same state instead of
 * adding rows.
 */
#include "onedrive/replica_org_appliers.h"

#include <fmt/format.h>

#include "onedrive/replica.h"
#include "organise/collections.h"
#include "organise/face_store.h"
#include "organise/groups.h"

namespace kestrova::onedrive {
namespace {

// Every table and column name that goes into a statement below comes from these tables, never
// from the payload's text.
struct EntityTable {
  const char* table;
  const char* id_column;
};

// Maps the feed's entity type to its table and the column holding the cloud id. Note that "person"
// lives in `faces` under `person_uuid`. Any other type throws, so callers that must not throw
// check the type first.
EntityTable library_entity_table(const std::string& entity_type) {
  if (entity_type == "group") return {"groups", "group_uuid"};
  if (entity_type == "collection") return {"collections", "collection_uuid"};
  if (entity_type == "person") return {"faces", "person_uuid"};
  throw ReplicaError("Unsupported cloud entity");
}

struct MembershipTable {
  const char* table;
  const char* entity_column;
  // Whether the table takes an `added_manually` value on insert; `collection_videos` is written
  // without one.
  bool added_manually;
};

// Picks the join table from both types, for example "person" with "video" gives `face_videos`
// keyed by `face_id`. A group accepts images only, so a group with a video is refused here, before
// any row is touched.
MembershipTable membership_table(const std::string& entity_type, const std::string& media_type) {
  if (entity_type == "group" && media_type == "image") return {"group_images", "group_id", true};
  if (entity_type == "collection" && media_type == "image") return {"collection_images", "collection_id", true};
  if (entity_type == "collection" && media_type == "video") return {"collection_videos", "collection_id", false};
  if (entity_type == "person" && media_type == "image") return {"face_images", "face_id", true};
  if (entity_type == "person" && media_type == "video") return {"face_videos", "face_id", true};
  throw ReplicaError("Invalid cloud membership");
}

// `table` is formatted into the statement because SQLite cannot bind a table name, so pass only
// names fixed in the code.
bool row_exists(db::Db& db, const char* table, std::int64_t id) {
  return db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1)", table), id).value_or(0) != 0;
}

// Resolves the payload's `source_id` to the local folder id, and throws when the source has no
// mapping yet, so no row is written without a folder.
std::int64_t source_folder(db::Db& db, const nlohmann::json& payload) {
  const auto folder = cloud_legacy_id(db, "source", cloud_payload_text(payload, "source_id"));
  if (!folder) throw ReplicaError("Cloud source has not been replicated yet");
  return *folder;
}

// Rebuilds the group's keywords from the full list: the old rows go first, then each element is
// inserted again under its remembered row id. If keyword "k1" is remembered as 41, row 41 is
// deleted and comes back as 41. A rewritten row starts with an empty vector.
void replace_group_keywords(db::Db& db, std::int64_t group_id, const std::string& cloud_group_id,
                            const nlohmann::json& keywords) {
  db.execute("DELETE FROM group_keywords WHERE group_id=?1", group_id);
  auto insert_keyword = db.prepare("INSERT INTO group_keywords(id,group_id,keyword,vector) VALUES(?1,?2,?3,X'')");
  auto remember_keyword = db.prepare(
      "INSERT INTO cloud_keyword_ids(id,legacy_id,group_id) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
      "legacy_id=excluded.legacy_id");
  for (const auto& element : keywords) {
    const std::string keyword_id = cloud_payload_text(element, "id");
    const auto kept = cloud_keyword_legacy_id(db, keyword_id);
    const std::string keyword = cloud_payload_text(element, "keyword");
    insert_keyword.reset();
    insert_keyword.bind_all(kept, group_id, keyword);
    insert_keyword.run();
    remember_keyword.reset();
    // The row id has to be read while the keyword insert is still the latest insert. It covers
    // both cases: the remembered id, or the new one just assigned to a keyword seen for the first
    // time.
    remember_keyword.bind_all(keyword_id, db.last_insert_rowid(), cloud_group_id);
    remember_keyword.run();
  }
}

}  // namespace

// A row is foreign when its folder has no media source on `kCloudDevice`; a folder without any
// source counts too, since the join then yields nothing. When no row carries the id the answer is
// false. The type check comes first because `library_entity_table` would throw on an unknown type.
bool names_foreign_library_entity(db::Db& db, const std::string& entity_type, const std::string& entity_id) {
  if (entity_type != "group" && entity_type != "collection" && entity_type != "person") return false;
  const EntityTable target = library_entity_table(entity_type);
  return db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {0} t WHERE t.{1}=?1 AND NOT EXISTS(SELECT 1 FROM "
                                    "folders f JOIN media_sources s ON s.id=f.source_uuid WHERE f.id=t.folder_id "
                                    "AND s.device_id=?2))",
                                    target.table, target.id_column),
                        entity_id, kCloudDevice)
             .value_or(0) != 0;
}

std::optional<std::int64_t> cloud_keyword_legacy_id(db::Db& db, const std::string& keyword_id) {
  return db.query_int64("SELECT legacy_id FROM cloud_keyword_ids WHERE id=?1", keyword_id);
}

std::optional<std::int64_t> apply_cloud_library_entity(db::Db& db, const std::string& entity_id,
                                                       const nlohmann::json& payload, bool is_delete) {
  const std::string entity_type = cloud_payload_text(payload, "entity_type");
  // Runs for deletes as well, so a delete payload also needs its `entity_type` to pick the table.
  const EntityTable target = library_entity_table(entity_type);
  const auto legacy = cloud_legacy_id(db, "library_entity", entity_id);

  if (is_delete) {
    if (!legacy) return std::nullopt;
    // The row may already be gone while its mapping remains. Without this check a repeated
    // collection delete would fail, as `delete_collection_rows` throws when it finds no row. The
    // remembered id is returned either way.
    if (row_exists(db, target.table, *legacy)) {
      if (entity_type == "group") {
        organise::delete_group_rows(db, *legacy);
      } else if (entity_type == "collection") {
        organise::delete_collection_rows(db, *legacy);
      } else {
        face_store::delete_face_rows(db, *legacy);
      }
    }
    return legacy;
  }

  const std::int64_t folder = source_folder(db, payload);
  const std::string name = cloud_payload_text(payload, "name");
  // Only the name follows the feed on a re-send: the row stays in the folder and under the cloud
  // id it was first written with.
  db.execute(fmt::format("INSERT INTO {0}(id,{1},folder_id,name) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET "
                         "name=excluded.name",
                         target.table, target.id_column),
             legacy, entity_id, folder, name);
  // The id is read back by cloud id, because an upsert that takes the update path does not set
  // SQLite's last insert rowid. Nothing is found if the remembered id belongs to a row with
  // another cloud id, and the change is then refused.
  const auto id = db.query_int64(fmt::format("SELECT id FROM {} WHERE {}=?1", target.table, target.id_column), entity_id);
  if (!id) throw ReplicaError("Cloud entity is not replicated");
  if (entity_type == "group") {
    // The dates are rewritten on each apply, unlike the keywords below, which change only when the
    // payload carries a list.
    db.execute("UPDATE groups SET start_timestamp=?1,end_timestamp=?2 WHERE id=?3",
               cloud_payload_optional_integer(payload, "start_timestamp"),
               cloud_payload_optional_integer(payload, "end_timestamp"), *id);
    // An absent list means "unchanged"; an empty one means "no keywords".
    if (payload.is_object()) {
      auto keywords = payload.find("keywords");
      if (keywords != payload.end() && keywords->is_array()) replace_group_keywords(db, *id, entity_id, *keywords);
    }
  }
  return id;
}

void apply_cloud_library_membership(db::Db& db, const nlohmann::json& payload, bool is_delete) {
  const auto entity = cloud_legacy_id(db, "library_entity", cloud_payload_text(payload, "entity_id"));
  if (!entity) {
    if (is_delete) return;
    throw ReplicaError("Cloud entity is not replicated");
  }
  const ResolvedCloudAsset asset = resolve_cloud_asset(db, cloud_payload_text(payload, "asset_id"));
  const std::string entity_type = cloud_payload_text(payload, "entity_type");
  const MembershipTable target = membership_table(entity_type, asset.media_type);
  // Anything other than "image" can only be "video" here, since `membership_table` has already
  // thrown for other types.
  const char* media = asset.media_type == "image" ? "image" : "video";

  // The old row is removed for adds too, so a re-send replaces it and takes the new
  // `added_manually` instead of leaving two rows. Being ahead of the existence checks, it also
  // clears a membership whose asset or entity row is gone.
  db.execute(fmt::format("DELETE FROM {} WHERE {}=?1 AND {}_id=?2", target.table, target.entity_column, media), *entity,
             asset.id);
  if (is_delete) return;
  // A member whose row is gone (removed by an earlier change of the same page) is left out.
  if (!row_exists(db, asset.media_type == "image" ? "images" : "videos", asset.id)) return;
  if (!row_exists(db, library_entity_table(entity_type).table, *entity)) return;
  if (target.added_manually) {
    db.execute(fmt::format("INSERT INTO {}({},{}_id,added_manually) VALUES(?1,?2,?3)", target.table,
                           target.entity_column, media),
               *entity, asset.id, cloud_payload_integer(payload, "added_manually"));
  } else {
    db.execute(fmt::format("INSERT INTO {}({},{}_id) VALUES(?1,?2)", target.table, target.entity_column, media),
               *entity, asset.id);
  }
}

// Upserts a detected face with its box and person. A delete for a candidate never seen still
// inserts a row, already marked deleted.
void apply_cloud_face_candidate(db::Db& db, const nlohmann::json& payload, bool is_delete) {
  bool deleted = is_delete;
  if (payload.is_object()) {
    auto mark = payload.find("detection_deleted_at");
    // When the payload has this key it overrides `is_delete`: a null value means the detection
    // stands, any other value means it was removed. Only when the key is absent does `is_delete`
    // decide.
    if (mark != payload.end()) deleted = !mark->is_null();
  }
  const std::string id = cloud_payload_text(payload, "id");
  const std::string asset_id = cloud_payload_text(payload, "asset_id");
  // The candidate stays keyed to the asset and detection it was first seen on; a delete only
  // marks it, so the face queries can still tell a removed detection from one never made.
  db.execute(
      "INSERT INTO cloud_face_candidates(id,asset_id,face_embedding_id,x_start,y_start,x_end,y_end,deleted,person_id) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO UPDATE SET deleted=excluded.deleted,"
      "x_start=excluded.x_start,y_start=excluded.y_start,x_end=excluded.x_end,y_end=excluded.y_end,"
      "person_id=excluded.person_id",
      id, asset_id, cloud_payload_integer(payload, "face_embedding_id"), cloud_payload_optional_real(payload, "x_start"),
      cloud_payload_optional_real(payload, "y_start"), cloud_payload_optional_real(payload, "x_end"),
      cloud_payload_optional_real(payload, "y_end"), deleted, cloud_payload_optional_text(payload, "person_id"));
}

std::int64_t apply_cloud_duplicate_set(db::Db& db, const std::string& set_id, const nlohmann::json& payload,
                                       bool is_delete) {
  const auto legacy = cloud_legacy_id(db, "duplicate_set", set_id);
  // Cloud clusters come from their own sequence, so a set keeps its number across resets (its
  // score row survives them) and never collides with another cloud folder's set.
  const std::int64_t cluster =
      legacy ? *legacy : db.query_int64("SELECT COALESCE(MAX(cluster_id),0)+1 FROM cloud_duplicate_scores").value_or(1);
  // Written for deletes as well, which keeps the set's number taken for later sets. On a conflict
  // only the score and count change, never `cluster_id`.
  db.execute(
      "INSERT INTO cloud_duplicate_scores(set_id,cluster_id,similarity_score,asset_count) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(set_id) DO UPDATE SET similarity_score=excluded.similarity_score,asset_count=excluded.asset_count",
      set_id, cluster, cloud_payload_optional_real(payload, "similarity_score"),
      cloud_payload_integer(payload, "asset_count"));
  if (!is_delete) return cluster;
  // Both columns are needed, so that items in another folder under the same cluster number stay.
  db.execute("DELETE FROM duplicate_items WHERE cluster_id=?1 AND folder_id=?2", cluster, source_folder(db, payload));
  return cluster;
}

// Puts one image into a duplicate set or takes it out. Unlike a library membership, a delete for
// an unknown set throws instead of being ignored.
void apply_cloud_duplicate_membership(db::Db& db, const nlohmann::json& payload, bool is_delete) {
  const auto cluster = cloud_legacy_id(db, "duplicate_set", cloud_payload_text(payload, "duplicate_set_id"));
  if (!cluster) throw ReplicaError("Duplicate set is not replicated");
  const ResolvedCloudAsset asset = resolve_cloud_asset(db, cloud_payload_text(payload, "asset_id"));
  if (asset.media_type != "image") throw ReplicaError("Duplicate member is not an image");
  const std::int64_t folder = source_folder(db, payload);
  db.execute("DELETE FROM duplicate_items WHERE folder_id=?1 AND cluster_id=?2 AND image_id=?3", folder, *cluster,
             asset.id);
  // The old row is already gone at this point, so a delete is finished, and an image whose row no
  // longer exists is left out of the set.
  if (is_delete || !row_exists(db, "images", asset.id)) return;
  db.execute("INSERT INTO duplicate_items(folder_id,cluster_id,image_id) VALUES(?1,?2,?3)", folder, *cluster, asset.id);
}

}  // namespace kestrova::onedrive
