/*
 * Mirrors embedding vectors into media_segments rows and queues each resulting change in
 * sync_outbox. The two stage functions serve one image or video: they check the sync switch, find
 * the live asset, refresh its file name, then upsert or tombstone segments. The reconciliation
 * does this for the whole library from the vector tables. Both routes meet in upsert_media_segment
 * and tombstone_media_segment, which settle the new revision first and hand it to
 * upsert_sync_outbox. Nothing here begins or commits a transaction, so the caller must hold one
 * for a segment and its outbox entry to appear together.
 */
#include "inference/sync_staging.h"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "cloud/network.h"
#include "folders/jobs.h"

namespace kestrova::sync_staging {
namespace {

// The codes are carried over so that a caller can still branch on the kind of database failure.
// Contexts nest from the outside in, as in "no sync asset exists for image 7: Query returned no
// rows".
db::Error with_context(const std::string& context, const db::Error& cause) {
  return db::Error(fmt::format("{}: {}", context, cause.what()), cause.code(), cause.extended_code());
}

// Stops at the largest value because signed overflow is undefined. A change at that limit is still
// queued, since the outbox accepts an equal revision.
std::int64_t next_revision(std::int64_t revision) {
  return revision == std::numeric_limits<std::int64_t>::max() ? revision : revision + 1;
}

// The last normal component of a POSIX path; empty for a root or a path ending in "..".
std::string last_component(const std::string& locator) {
  // `end` moves left past slashes and "." parts until a real name is found: "/a/b/./" loses its
  // slash, then ".", then another slash, and gives "b".
  std::size_t end = locator.size();
  while (true) {
    while (end > 0 && locator[end - 1] == '/') --end;
    if (end == 0) return {};
    // `end` is at least 1 here, so `end - 1` cannot wrap. No slash found means the name starts at
    // offset 0.
    std::size_t begin = locator.rfind('/', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string part = locator.substr(begin, end - begin);
    if (part == ".") {
      end = begin;
      continue;
    }
    // What ".." refers to cannot be told from its own text, so the caller falls back to the whole
    // locator.
    if (part == "..") return {};
    return part;
  }
}

}  // namespace

bool sync_is_enabled(db::Db& db) {
  try {
    auto statement = db.prepare("SELECT value FROM app_settings WHERE key = 'cloud_sync_enabled'");
    // An existing row settles the answer, even when it says "false"; the legacy setting is read
    // only when this row is absent.
    if (statement.step()) return statement.column_text(0) == "true" || statement.column_text(0) == "1";
  } catch (const db::Error& e) {
    throw with_context("failed to read cloud sync setting", e);
  }
  try {
    auto statement = db.prepare("SELECT value FROM app_settings WHERE key = 'operating_mode'");
    return statement.step() && statement.column_text(0) == "remote_sync";
  } catch (const db::Error& e) {
    throw with_context("failed to read legacy operating mode", e);
  }
}

std::string load_local_device_id(db::Db& db) {
  try {
    auto statement = db.prepare("SELECT value FROM app_settings WHERE key = 'local_device_id'");
    // Thrown inside the try so that a missing row gets the same context sentence as a failed read.
    if (!statement.step()) throw db::Error("Query returned no rows");
    return statement.column_text(0);
  } catch (const db::Error& e) {
    throw with_context("local device identity is missing", e);
  }
}

void upsert_sync_outbox(db::Db& db, const std::string& entity_kind, const std::string& entity_id,
                        std::int64_t revision, const std::string& operation) {
  const std::int64_t now = jobs::current_time_ms();
  // Read outside the try below, so a missing identity is reported as such and not wrapped in the
  // enqueue message.
  const std::string device = load_local_device_id(db);
  try {
    // The table holds one entry per device and entity, so a delete replaces an upsert that is
    // still waiting. A replaced entry starts afresh: pending, attempt 0, no error and due at once.
    // With revision 5 queued, an incoming 4 changes nothing, while 5 or 6 takes over.
    db.execute(
        "INSERT INTO sync_outbox(id, device_id, entity_kind, entity_id, revision, operation, next_attempt_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7) "
        "ON CONFLICT(device_id, entity_kind, entity_id) DO UPDATE SET id = excluded.id, revision = excluded.revision, "
        "operation = excluded.operation, state = 'pending', attempt = 0, next_attempt_at = excluded.next_attempt_at, "
        "last_error = NULL, created_at = excluded.created_at, updated_at = excluded.updated_at "
        "WHERE excluded.revision >= sync_outbox.revision",
        network::random_uuid(), device, entity_kind, entity_id, revision, operation, now);
  } catch (const db::Error& e) {
    throw with_context(fmt::format("failed to enqueue {} {} for sync", entity_kind, entity_id), e);
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: byte 0xAF gives index 10, then 15, hence "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string embedding_hash(const std::vector<float>& vector) {
  // The stored blobs are the floats' little-endian bytes; this build only runs on little-endian.
  static_assert(std::endian::native == std::endian::little);
  // Hashes the raw bytes, so a vector staged in memory and the same vector read back as a blob by
  // the reconciliation give equal digests. The comparison is bitwise: 0.0 and -0.0 count as
  // different.
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float)));
}

// Existing rows are ignored, so this can run before every segment upsert and the model row is
// there when a segment names it.
void register_search_embedding_model(db::Db& db) {
  try {
    db.execute(
        "INSERT OR IGNORE INTO embedding_models(id, dimensions, distance_metric, normalization, "
        "preprocessing_version, created_at) VALUES (?1, 1152, 'l2', 'model', 'kestrova-v1', ?2)",
        kSearchModelId, jobs::current_time_ms());
  } catch (const db::Error& e) {
    throw with_context("failed to register the search embedding model", e);
  }
}

// There are four outcomes. No row: insert at revision 1 and queue. Unchanged row without a digest:
// store the digest only. Same digest: write nothing. Anything else: raise the revision, store the
// new state and queue it.
std::string upsert_media_segment(db::Db& db, const std::string& asset_id, const std::string& segment_type,
                                 std::int64_t start_ms, std::int64_t end_ms, const std::string& digest) {
  register_search_embedding_model(db);
  struct Row {
    std::string id;
    std::int64_t revision = 0, end_ms = 0;
    std::string status;
    std::optional<std::string> hash;
    bool deleted = false;
  };
  std::optional<Row> row;
  try {
    // Does not filter on deleted_at, so a tombstoned segment is found and revived under its old id
    // instead of getting a second row.
    auto lookup = db.prepare(
        "SELECT id, revision, end_ms, status, embedding_hash, deleted_at FROM media_segments "
        "WHERE asset_id = ?1 AND segment_type = ?2 AND start_ms = ?3 AND model_id = ?4");
    lookup.bind_all(asset_id, segment_type, start_ms, kSearchModelId);
    if (lookup.step()) {
      row = Row{lookup.column_text(0), lookup.column_int64(1), lookup.column_int64(2), lookup.column_text(3),
                lookup.column_optional_text(4), !lookup.column_is_null(5)};
    }
  } catch (const db::Error& e) {
    throw with_context(fmt::format("failed to inspect segment for asset {}", asset_id), e);
  }
  const std::int64_t now = jobs::current_time_ms();
  if (!row) {
    const std::string id = network::random_uuid();
    try {
      db.execute(
          "INSERT INTO media_segments(id, asset_id, segment_type, start_ms, end_ms, model_id, embedding, status, "
          "revision, created_at, updated_at, deleted_at, embedding_hash) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'ready', 1, ?7, ?7, NULL, ?8)",
          id, asset_id, segment_type, start_ms, end_ms, kSearchModelId, now, digest);
    } catch (const db::Error& e) {
      throw with_context(fmt::format("failed to stage segment for asset {}", asset_id), e);
    }
    // The revision must equal the one written by the insert above.
    upsert_sync_outbox(db, "segment", id, 1, "upsert");
    return id;
  }
  const bool changed = row->end_ms != end_ms || row->status != "ready" || row->deleted;
  // With no earlier digest there is nothing to compare against, so the digest is filled in without
  // a new revision or outbox entry.
  if (!changed && !row->hash) {
    db.execute("UPDATE media_segments SET embedding_hash = ?1 WHERE id = ?2", digest, row->id);
    return row->id;
  }
  // `hash` holds a value here, because the unchanged row without one has already returned.
  if (!changed && *row->hash == digest) return row->id;
  const std::int64_t revision = next_revision(row->revision);
  // Clearing deleted_at is what revives a tombstone; the raised revision lets this upsert replace
  // a queued delete.
  db.execute(
      "UPDATE media_segments SET end_ms = ?1, embedding = NULL, embedding_hash = ?2, status = 'ready', "
      "revision = ?3, updated_at = ?4, deleted_at = NULL WHERE id = ?5",
      end_ms, digest, revision, now, row->id);
  upsert_sync_outbox(db, "segment", row->id, revision, "upsert");
  return row->id;
}

void tombstone_media_segment(db::Db& db, const std::string& segment_id) {
  std::optional<std::int64_t> revision;
  try {
    const std::int64_t now = jobs::current_time_ms();
    // The deleted_at condition makes a repeated call match no row, and RETURNING hands back the
    // raised revision without a second read.
    auto update = db.prepare(
        "UPDATE media_segments SET deleted_at = ?1, revision = revision + 1, updated_at = ?1 "
        "WHERE id = ?2 AND deleted_at IS NULL RETURNING revision");
    update.bind_all(now, segment_id);
    if (update.step()) revision = update.column_int64(0);
    // Steps the statement to its end so that the update is complete before the outbox write.
    while (update.step()) {
    }
  } catch (const db::Error& e) {
    throw with_context(fmt::format("failed to tombstone media segment {}", segment_id), e);
  }
  if (revision) upsert_sync_outbox(db, "segment", segment_id, *revision, "delete");
}

void refresh_asset_filename(db::Db& db, const std::string& asset_id) {
  std::string locator;
  try {
    auto read = db.prepare("SELECT locator FROM media_assets WHERE id = ?1");
    read.bind(1, asset_id);
    if (!read.step()) throw db::Error("Query returned no rows");
    locator = read.column_text(0);
  } catch (const db::Error& e) {
    throw with_context(fmt::format("failed to read locator for asset {}", asset_id), e);
  }
  std::optional<std::string> name;
  if (locator.starts_with("apple-photos:")) {
    const std::string photos_id = locator.starts_with("apple-photos://") ? locator.substr(15) : std::string();
    name = db.query_text("SELECT filename FROM apple_photos_assets WHERE id = ?1", photos_id);
  }
  // Reached for ordinary paths and for Photos assets without a stored name. A locator such as "/"
  // has no last component and is used whole.
  if (!name) {
    std::string last = last_component(locator);
    name = last.empty() ? locator : last;
  }
  // IS NOT treats NULL as a comparable value, so a missing name gets filled in, while an equal
  // name matches no row and leaves the revision alone.
  db.execute(
      "UPDATE media_assets SET filename = ?1, revision = revision + 1, updated_at = ?2 "
      "WHERE id = ?3 AND filename IS NOT ?1",
      *name, jobs::current_time_ms(), asset_id);
}

// Works in three steps: read the digests of all live vectors, upsert a segment for each while
// collecting its id, then tombstone the live segments whose id was not collected.
void reconcile_media_segments(db::Db& db) {
  std::set<std::string> kept;
  struct Vector {
    std::string asset;
    std::int64_t time = 0;
    std::string digest;
  };
  // Filled completely before the first upsert, so the reads are finished when the writes begin.
  // Only digests are held, not the vectors.
  std::vector<Vector> images, frames;
  {
    auto read = db.prepare(
        "SELECT a.id, e.vector FROM image_embeddings e JOIN media_assets a ON a.legacy_image_id = e.id "
        "WHERE a.deleted_at IS NULL");
    while (read.step()) {
      auto blob = read.column_blob(1);
      images.push_back({read.column_text(0), 0,
                        sha256_hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()))});
    }
  }
  {
    // A frame without a stored timestamp gets one from its position in the video: the third
    // embedding by id becomes (3 - 1) * 5000 = 10000 ms.
    auto read = db.prepare(
        "SELECT a.id, e.vector, COALESCE(t.timestamp_ms, (ROW_NUMBER() OVER (PARTITION BY e.video_id ORDER BY e.id) - 1) "
        "* ?1) FROM video_embeddings e JOIN media_assets a ON a.legacy_video_id = e.video_id "
        "LEFT JOIN video_embedding_timestamps t ON t.embedding_id = e.id WHERE a.deleted_at IS NULL "
        "ORDER BY e.video_id, e.id");
    read.bind(1, kFrameIntervalMs);
    while (read.step()) {
      auto blob = read.column_blob(1);
      frames.push_back({read.column_text(0), read.column_int64(2),
                        sha256_hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()))});
    }
  }
  for (const auto& v : images) kept.insert(upsert_media_segment(db, v.asset, "global", 0, 0, v.digest));
  for (const auto& v : frames) kept.insert(upsert_media_segment(db, v.asset, "keyframe", v.time, v.time, v.digest));
  // Collected before the tombstoning, so the query is not walking rows that are being changed.
  // Segments of deleted assets land here too, because the reads above skip those assets.
  std::vector<std::string> stale;
  {
    auto live = db.prepare("SELECT id FROM media_segments WHERE model_id = ?1 AND deleted_at IS NULL");
    live.bind(1, kSearchModelId);
    while (live.step()) {
      std::string id = live.column_text(0);
      if (!kept.contains(id)) stale.push_back(std::move(id));
    }
  }
  for (const auto& id : stale) tombstone_media_segment(db, id);
}

std::optional<std::string> stage_image_embedding_segment(db::Db& db, std::int64_t image_id,
                                                         const std::vector<float>& vector) {
  try {
    if (!sync_is_enabled(db)) return std::nullopt;
    std::optional<std::string> asset;
    try {
      asset = db.query_text("SELECT id FROM media_assets WHERE legacy_image_id = ?1 AND deleted_at IS NULL", image_id);
      // Thrown into the inner handler so that a missing asset and a failed lookup carry the same
      // sentence.
      if (!asset) throw db::Error("Query returned no rows");
    } catch (const db::Error& e) {
      throw with_context(fmt::format("no sync asset exists for image {}", image_id), e);
    }
    refresh_asset_filename(db, *asset);
    if (vector.empty()) {
      auto live = db.prepare(
          "SELECT id FROM media_segments WHERE asset_id = ?1 AND segment_type = 'global' AND model_id = ?2 "
          "AND deleted_at IS NULL");
      live.bind_all(*asset, kSearchModelId);
      std::vector<std::string> ids;
      while (live.step()) ids.push_back(live.column_text(0));
      for (const auto& id : ids) tombstone_media_segment(db, id);
      return std::nullopt;
    }
    upsert_media_segment(db, *asset, "global", 0, 0, embedding_hash(vector));
    return std::nullopt;
  } catch (const db::Error& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> stage_video_keyframe_segments(db::Db& db, std::int64_t video_id,
                                                         const std::vector<videos::FrameVector>& frames) {
  try {
    if (!sync_is_enabled(db)) return std::nullopt;
    std::optional<std::string> asset;
    try {
      asset = db.query_text("SELECT id FROM media_assets WHERE legacy_video_id = ?1 AND deleted_at IS NULL", video_id);
      if (!asset) throw db::Error("Query returned no rows");
    } catch (const db::Error& e) {
      throw with_context(fmt::format("no sync asset exists for video {}", video_id), e);
    }
    refresh_asset_filename(db, *asset);
    // Taken before the upserts, so it lists what was live under the previous set of frames.
    std::vector<std::pair<std::string, std::int64_t>> existing;
    {
      auto live = db.prepare(
          "SELECT id, start_ms FROM media_segments WHERE asset_id = ?1 AND segment_type = 'keyframe' "
          "AND model_id = ?2 AND deleted_at IS NULL");
      live.bind_all(*asset, kSearchModelId);
      while (live.step()) existing.emplace_back(live.column_text(0), live.column_int64(1));
    }
    // With live segments at 0, 5000 and 10000 and new frames at 0 and 5000, only the one at 10000
    // is tombstoned below.
    std::set<std::int64_t> times;
    for (const auto& frame : frames) times.insert(frame.time_ms);
    // Frames sharing a time share a segment: if their digests differ, the later one wins and
    // raises the revision again.
    for (const auto& frame : frames) {
      upsert_media_segment(db, *asset, "keyframe", frame.time_ms, frame.time_ms, embedding_hash(frame.vector));
    }
    for (const auto& [id, start] : existing) {
      if (!times.contains(start)) tombstone_media_segment(db, id);
    }
    return std::nullopt;
  } catch (const db::Error& e) {
    return std::string(e.what());
  }
}

void mark_sync_domain_dirty(db::Db& db, std::int64_t folder_id) {
  // Folders with the same source_uuid share one row, and each call raises its counter by one, so a
  // reader can notice marks added since it last looked.
  db.execute(
      "INSERT INTO sync_domain_dirty(source_id, generation) "
      "SELECT source_uuid, 1 FROM folders "
      "WHERE id = ?1 AND source_uuid IS NOT NULL "
      "ON CONFLICT(source_id) DO UPDATE SET generation = generation + 1",
      folder_id);
}

}  // namespace kestrova::sync_staging
