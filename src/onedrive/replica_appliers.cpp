// The appliers of sources, assets and asset states. They run inside the page's transaction with
// the triggers fenced, so they write every identity row (device "cloud:onedrive") themselves and
// nothing of theirs is captured for a push from this device.
#include <fmt/format.h>

#include "base/utf8.h"
#include "cloud/http_client.h"
#include "media/images.h"
#include "media/videos.h"
#include "onedrive/replica.h"

namespace kestrova::onedrive {
namespace {

// Finds the folder by its source id, not by row id, so it also works right after an insert that
// let SQLite choose the id. None when no folder carries the source.
std::optional<std::int64_t> folder_of_source(db::Db& db, const std::string& source_id) {
  return db.query_int64("SELECT id FROM folders WHERE source_uuid=?1", source_id);
}

// The media table chosen by a payload's media type; every statement below that names a table
// takes it from here, never from the payload's text.
struct MediaTable {
  // The singular form, which also builds names: "image" gives favorite_images and its image_id
  // column.
  const char* media_type;
  const char* table;
};

// The match is exact, so "Image" or an empty string throws as well. The returned strings are
// literals, which is what makes it sound to format them into SQL text, where a table name cannot
// be a bound parameter.
MediaTable media_table(const std::string& media_type) {
  if (media_type == "image") return {"image", "images"};
  if (media_type == "video") return {"video", "videos"};
  throw ReplicaError("Invalid cloud media type");
}

// Folder names are unique without regard to case across the whole library (local folders too), and
// two OneDrive folders may share a name: taken as it is, such a source would fail its page on every
// pull and stop the replica for good. The folder gets the first free "{name} (n)" instead; the
// source row keeps the name the service gave.
std::string free_folder_name(db::Db& db, const std::string& name, std::optional<std::int64_t> own_id) {
  // IS NOT matters for a new source, whose own_id is null: "id IS NOT NULL" holds for every
  // folder, so all of them are compared, while "id<>NULL" would match none and report every name
  // as free. For a known source, its own row is left out, so a re-sent source does not collide
  // with itself.
  auto taken = [&](const std::string& candidate) {
    return db.query_int64("SELECT EXISTS(SELECT 1 FROM folders WHERE name=?1 COLLATE NOCASE AND id IS NOT ?2)",
                          candidate, own_id)
               .value_or(0) != 0;
  };
  if (!taken(name)) return name;
  // Numbering starts at 2, the unnumbered folder counting as the first: with "Photos" and "photos
  // (2)" present, a new "Photos" becomes "Photos (3)". The loop ends because the library holds a
  // finite number of folders.
  for (int n = 2;; ++n) {
    // The suffix is built first because its length sets the room left for the name. " (2)" takes 4
    // bytes and leaves 196, " (10)" takes 5 and leaves 195, so a numbered name stays within 200
    // bytes.
    const std::string suffix = fmt::format(" ({})", n);
    // Cut by bytes, but never inside a character: a name of "é"s cut mid-sequence would be
    // stored as invalid UTF-8.
    std::string candidate = std::string(utf8::prefix_within(name, 200 - suffix.size())) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

std::string cloud_asset_locator(const std::string& asset_id, const std::string& filename) {
  // Encoding keeps the file name a single path segment: "a b/c.jpg" becomes "a+b%2Fc.jpg". The
  // asset id goes in as it is, since the page apply skips ids that could not serve as a host.
  return "zelm-cloud://" + asset_id + "/" + http::form_encode(filename);
}

// Writes the folder, then media_sources, then the per-source cache, because the source row needs
// the folder's integer id. A delete hides and empties the folder but keeps its row, so the
// returned id stays valid for the mapping and a source sent again gets the same folder back.
std::optional<std::int64_t> apply_cloud_source(db::Db& db, const std::string& source_id, const nlohmann::json& payload,
                                               bool is_delete) {
  const auto legacy = cloud_legacy_id(db, "source", source_id);
  if (is_delete) {
    // A source that was never mapped has no folder here, so its delete has nothing to undo.
    if (!legacy) return std::nullopt;
    // The purge works on hidden folders only, so the flag has to be set before it runs.
    db.execute("UPDATE folders SET cloud_hidden=1 WHERE id=?1", *legacy);
    purge_hidden_cloud_folders(db);
    // An absent or unreadable updated_at reads as 0, which is still not NULL and so still marks
    // the source as deleted.
    db.execute("UPDATE media_sources SET deleted_at=?1 WHERE id=?2", cloud_payload_integer(payload, "updated_at"),
               source_id);
    return legacy;
  }
  // Read after the delete branch, so a delete need not carry these fields. In an upsert, a missing
  // one throws and rolls the page back.
  const std::string locator = cloud_payload_text(payload, "locator");
  const std::string display_name = cloud_payload_text(payload, "display_name");
  const std::int64_t detect_faces = cloud_payload_integer(payload, "detect_faces");
  const std::string folder_name = free_folder_name(db, display_name, legacy);
  // A null legacy id makes SQLite assign a fresh one; a known id lands in the conflict branch and
  // updates the row in place. That branch also clears cloud_hidden, which brings back a folder
  // hidden by an earlier delete, and leaves indexing_status as it was.
  db.execute(
      "INSERT INTO folders(id,path,name,source_uuid,indexing_status,detect_faces) VALUES(?1,?2,?3,?4,'ready',?5) "
      "ON CONFLICT(id) DO UPDATE SET path=excluded.path,name=excluded.name,source_uuid=excluded.source_uuid,"
      "detect_faces=excluded.detect_faces,cloud_hidden=0",
      legacy, locator, folder_name, source_id, detect_faces);
  const auto folder_id = folder_of_source(db, source_id);
  if (!folder_id) throw ReplicaError("Cloud source has not been replicated yet");
  db.execute("UPDATE folders SET non_repeating_groups=?1 WHERE id=?2",
             cloud_payload_integer(payload, "non_repeating_groups"), *folder_id);
  // Stores display_name rather than the possibly numbered folder_name. On conflict, created_at
  // keeps its first value and deleted_at is cleared, so a tombstoned source becomes live again.
  db.execute(
      "INSERT INTO media_sources(id,device_id,legacy_folder_id,kind,display_name,locator,created_at,updated_at,revision) "
      "VALUES(?1,?2,?3,'media_store',?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET "
      "legacy_folder_id=excluded.legacy_folder_id,display_name=excluded.display_name,locator=excluded.locator,"
      "updated_at=excluded.updated_at,revision=excluded.revision,deleted_at=NULL",
      source_id, kCloudDevice, *folder_id, display_name, locator, cloud_payload_integer(payload, "created_at"),
      cloud_payload_integer(payload, "updated_at"), cloud_payload_integer(payload, "revision"));
  const std::string inference_mode = cloud_payload_optional_text(payload, "inference_mode").value_or("local");
  db.execute(
      "INSERT INTO cloud_source_cache(source_id,inference_mode) VALUES(?1,?2) ON CONFLICT(source_id) DO UPDATE SET "
      "inference_mode=excluded.inference_mode",
      source_id, inference_mode);
  return folder_id;
}

std::optional<std::int64_t> apply_cloud_asset(db::Db& db, const std::string& asset_id, const nlohmann::json& payload,
                                              bool is_delete) {
  const auto legacy = cloud_legacy_id(db, "asset", asset_id);
  // Read before the delete branch because a delete needs the table too: a delete event without a
  // valid media_type throws.
  const MediaTable target = media_table(cloud_payload_text(payload, "media_type"));
  const bool image = std::string_view(target.media_type) == "image";

  if (is_delete) {
    if (legacy) {
      const bool exists =
          db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1)", target.table), *legacy).value_or(0);
      // The media row may already be gone, for example after a purge of its folder, while the
      // mapping still holds its id.
      if (exists) {
        if (image) {
          images::delete_image_rows(db, *legacy);
        } else {
          videos::delete_video_rows(db, *legacy);
        }
      }
    }
    // The device condition keeps a delete from tombstoning an asset row that belongs to another
    // device.
    db.execute("UPDATE media_assets SET deleted_at=?1 WHERE id=?2 AND device_id=?3",
               cloud_payload_integer(payload, "updated_at"), asset_id, kCloudDevice);
    return legacy;
  }

  const std::string source_id = cloud_payload_text(payload, "source_id");
  const auto folder = cloud_legacy_id(db, "source", source_id);
  // Sources must be applied before their assets. Throwing rolls the page back instead of storing
  // an asset without a folder.
  if (!folder) throw ReplicaError("Cloud source has not been replicated yet");
  const std::string locator = cloud_asset_locator(asset_id, cloud_payload_text(payload, "filename"));
  const std::string fingerprint = cloud_payload_optional_text(payload, "fingerprint").value_or("");
  const std::string status = cloud_payload_optional_text(payload, "index_status").value_or("pending");
  const bool ready = status == "ready";
  const std::int64_t detect_faces = cloud_payload_integer(payload, "detect_faces");
  // True only when the service has finished the asset and face detection was on: "ready" with
  // detect_faces 0 stays unprocessed.
  const bool face_processed = ready && detect_faces != 0;
  const std::int64_t created = cloud_payload_integer(payload, "captured_at");
  const std::int64_t modified = cloud_payload_integer(payload, "modified_at");

  // An asset the service moved to another source moves with its rows: keeping the old folder would
  // leave it to that folder's later purge, which drops a live asset the feed never sends again.
  if (image) {
    // The id and asset_uuid are left out of the update, so favorites and other rows that refer to
    // the image by id stay attached.
    db.execute(
        "INSERT INTO images(id,path,folder_id,hash,asset_uuid,image_created_at,image_modified_at,face_processed) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET path=excluded.path,hash=excluded.hash,"
        "image_created_at=excluded.image_created_at,image_modified_at=excluded.image_modified_at,"
        "face_processed=excluded.face_processed,folder_id=excluded.folder_id",
        legacy, locator, *folder, fingerprint, asset_id, created, modified, face_processed);
  } else {
    // Whole seconds, rounded down: 2999 ms is stored as 2. The media_assets row below keeps the
    // milliseconds.
    const std::int64_t duration = cloud_payload_integer(payload, "duration_ms") / 1000;
    db.execute(
        "INSERT INTO videos(id,path,folder_id,hash,asset_uuid,video_created_at,video_modified_at,duration,is_indexed,"
        "face_processed) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET path=excluded.path,"
        "hash=excluded.hash,video_created_at=excluded.video_created_at,video_modified_at=excluded.video_modified_at,"
        "duration=excluded.duration,is_indexed=excluded.is_indexed,face_processed=excluded.face_processed,"
        "folder_id=excluded.folder_id",
        legacy, locator, *folder, fingerprint, asset_id, created, modified, duration, ready, face_processed);
  }
  // Looked up by asset id because an upsert that took the update path does not set SQLite's last
  // insert rowid.
  const auto id = db.query_int64(fmt::format("SELECT id FROM {} WHERE asset_uuid=?1", target.table), asset_id);
  if (!id) throw ReplicaError("Cloud asset is not replicated");
  const std::string filename = cloud_payload_text(payload, "filename");
  // Exactly one of the two legacy ids is set, the other is NULL. A re-sent asset loses its
  // tombstone and follows its new source_id, in step with the folder_id written above; its device,
  // media type and created_at stay as first inserted.
  db.execute(
      "INSERT INTO media_assets(id,device_id,source_id,legacy_image_id,legacy_video_id,media_type,locator,filename,"
      "mime_type,width,height,duration_ms,captured_at,modified_at,fingerprint,revision,created_at,updated_at,"
      "capture_source,camera_make,camera_model) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
      "'provider',?19,?20) ON CONFLICT(id) DO UPDATE SET legacy_image_id=excluded.legacy_image_id,"
      "legacy_video_id=excluded.legacy_video_id,locator=excluded.locator,filename=excluded.filename,"
      "mime_type=excluded.mime_type,width=excluded.width,height=excluded.height,duration_ms=excluded.duration_ms,"
      "captured_at=excluded.captured_at,modified_at=excluded.modified_at,fingerprint=excluded.fingerprint,"
      "revision=excluded.revision,updated_at=excluded.updated_at,camera_make=excluded.camera_make,"
      "camera_model=excluded.camera_model,deleted_at=NULL,source_id=excluded.source_id",
      asset_id, kCloudDevice, source_id, image ? std::optional<std::int64_t>(*id) : std::nullopt,
      image ? std::nullopt : std::optional<std::int64_t>(*id), target.media_type, locator, filename,
      cloud_payload_optional_text(payload, "mime_type"), cloud_payload_optional_integer(payload, "width"),
      cloud_payload_optional_integer(payload, "height"), cloud_payload_optional_integer(payload, "duration_ms"),
      cloud_payload_optional_text(payload, "captured_at"), cloud_payload_optional_text(payload, "modified_at"),
      fingerprint, cloud_payload_integer(payload, "revision"), cloud_payload_integer(payload, "created_at"),
      cloud_payload_integer(payload, "updated_at"), cloud_payload_optional_text(payload, "camera_make"),
      cloud_payload_optional_text(payload, "camera_model"));
  db.execute(
      "INSERT INTO cloud_asset_index_state(asset_id,status,detect_faces,size) VALUES(?1,?2,?3,?4) ON CONFLICT(asset_id) "
      "DO UPDATE SET status=excluded.status,detect_faces=excluded.detect_faces,size=excluded.size",
      asset_id, status, detect_faces, cloud_payload_integer(payload, "original_size"));
  return id;
}

// The asset must already be replicated, or resolving it throws and the page fails, so states come
// after assets.
void apply_cloud_asset_state(db::Db& db, const nlohmann::json& payload, bool /*is_delete*/) {
  // The operation does not matter: a delete without "favorite" clears the mark like favorite 0.
  const ResolvedCloudAsset asset = resolve_cloud_asset(db, cloud_payload_text(payload, "asset_id"));
  const MediaTable target = media_table(asset.media_type);
  // Deleting first makes the result the same however often the event is applied: at most one mark,
  // and none when the favorite is 0 or absent.
  db.execute(fmt::format("DELETE FROM favorite_{0}s WHERE {0}_id=?1", target.media_type), asset.id);
  if (cloud_payload_integer(payload, "favorite") == 0) return;
  // Inserts the mark only while the media row exists, so no favorite points at a missing image or
  // video.
  if (db.query_int64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1)", target.table), asset.id).value_or(0)) {
    db.execute(fmt::format("INSERT INTO favorite_{0}s({0}_id) VALUES(?1)", target.media_type), asset.id);
  }
}

}  // namespace kestrova::onedrive
