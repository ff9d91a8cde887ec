/*
 * Turns rows of the sync_outbox table into push requests and records what became of each one.
 * prepare_push_batch selects the due rows, build_payload reads each entity's present state and
 * checks it against the queued revision and operation, and push_request_text writes the result as
 * JSON. The table holds all progress: a row stays eligible in states pending, sent and failed,
 * next_attempt_at decides when it is taken again, and only an acknowledgement deletes it as
 * delivered. A row that has fallen behind its entity is queued again from the current state, so a
 * payload never goes out under a revision it does not carry.
 */
#include "sync/sync_outbox.h"
#include "base/saturating.h"

#include <cmath>
#include <map>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include "base/logging.h"
#include "inference/sync_staging.h"
#include "sync/sync_device.h"
#include "sync/sync_domain.h"

namespace kestrova::sync {
namespace {

using nlohmann::json;

// The function-local static creates the logger on first use, not during static initialisation.
const auto& sync_outbox_log() {
  static const auto logger = logging::module_logger("sync_worker");
  return logger;
}

// Converts by the storage class of the value itself, not by the declared column type, so one
// column can yield a number in one row and null in another.
json column(const db::Statement& row, int i) {
  switch (sqlite3_column_type(row.raw(), i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return row.column_int64(i);
    case SQLITE_FLOAT: {
      const double v = row.column_double(i);
      // JSON has no NaN or infinity, so a non-finite double becomes an explicit null.
      return std::isfinite(v) ? json(v) : json(nullptr);
    }
    default: return row.column_text(i);
  }
}

// The statement takes the id as its one parameter, and keys must name the selected columns in the
// same order: keys[0] labels column 0 and so on. Adding a column to the SELECT without its key, or
// in another place, mislabels or drops values silently. A missing row throws, which
// prepare_push_batch handles as a row that no longer fits its entity.
json row_object(db::Db& db, std::string_view sql, const std::string& id, const std::vector<const char*>& keys) {
  auto row = db.prepare(sql);
  row.bind(1, id);
  if (!row.step()) throw db::Error("Query returned no rows");
  json out = json::object();
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) out[keys[i]] = column(row, i);
  return out;
}

// Standard alphabet with padding. The libsodium length macro counts the terminator: 4 bytes give a
// buffer of 9, cut to 8 characters. Empty input gives a buffer of 1 and so an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Also true for nlohmann's unsigned integers, which is how json::parse stores non-negative
// numbers; a revision read from stored domain JSON passes like one read from a column.
bool is_i64(const json& v) { return v.is_number_integer(); }

// A copy of one selected outbox row, so that the query can be closed before the batch loop writes
// to the same table.
struct OutboxEntry {
  std::string id, entity_kind, entity_id;
  std::int64_t revision = 0;
  std::string operation;
  std::int64_t attempt = 0, created_at = 0;
};

// The entity's present revision and tombstone state, for queueing a stale row again; nothing
// when the entity is gone.
std::optional<std::pair<std::int64_t, bool>> current_state(db::Db& db, const std::string& kind, const std::string& id) {
  std::string sql;
  // Devices have no tombstone here: the constant NULL makes the second value of the result false
  // for them.
  if (kind == "device") sql = "SELECT revision, NULL FROM devices WHERE id = ?1";
  else if (kind == "source") sql = "SELECT revision, deleted_at FROM media_sources WHERE id = ?1";
  else if (kind == "asset") sql = "SELECT revision, deleted_at FROM media_assets WHERE id = ?1";
  else if (kind == "segment") sql = "SELECT revision, deleted_at FROM media_segments WHERE id = ?1";
  else sql = "SELECT revision, deleted_at FROM sync_domain_rows WHERE entity_kind = ?2 AND entity_id = ?1";
  auto row = db.prepare(sql);
  row.bind(1, id);
  // Domain rows of several kinds share one table, so they are looked up by kind and id together.
  // The other four statements have no second parameter to bind.
  if (kind != "device" && kind != "source" && kind != "asset" && kind != "segment") row.bind(2, kind);
  if (!row.step()) return std::nullopt;
  return std::make_pair(row.column_int64(0), !row.column_is_null(1));
}

// The frames of the videos of one batch, numbered once per video: (frame time, embedding id) in
// id order. A video's 100 keyframes otherwise numbered its frames 100 times over.
struct FrameCache {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> frames;
};

// Gives the same vector as the keyframe branch of load_segment_embedding, but numbers a video's
// frames only on its first request in the batch. The two queries must keep the same timestamp
// rule, or a segment's vector would depend on which path built it.
std::vector<std::uint8_t> cached_keyframe_embedding(db::Db& db, FrameCache& cache, const std::string& asset_id,
                                                    std::int64_t start_ms) {
  auto it = cache.frames.find(asset_id);
  if (it == cache.frames.end()) {
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    // A frame without a stored timestamp gets its position times the interval: the third frame by
    // id falls at 2 * kFrameIntervalMs. The position counts all frames of the video, including
    // those that do have a timestamp.
    auto rows = db.prepare(
        "SELECT e.id, COALESCE(t.timestamp_ms, (ROW_NUMBER() OVER (ORDER BY e.id) - 1) * ?2) FROM media_assets a JOIN "
        "video_embeddings e ON e.video_id = a.legacy_video_id LEFT JOIN video_embedding_timestamps t ON "
        "t.embedding_id = e.id WHERE a.id = ?1 ORDER BY e.id");
    rows.bind_all(asset_id, sync_staging::kFrameIntervalMs);
    while (rows.step()) frames.emplace_back(rows.column_int64(1), rows.column_int64(0));
    // A video without frames is cached as an empty list, so its other segments do not repeat the
    // query.
    it = cache.frames.emplace(asset_id, std::move(frames)).first;
  }
  // The list is in id order, so when two frames share a time the lowest id wins, as with ORDER BY
  // id LIMIT 1 in load_segment_embedding.
  for (const auto& [time, id] : it->second) {
    if (time != start_ms) continue;
    auto read = db.prepare("SELECT vector FROM video_embeddings WHERE id = ?1");
    read.bind(1, id);
    if (read.step()) {
      if (sqlite3_column_type(read.raw(), 0) != SQLITE_BLOB) throw db::Error("segment vector is not a blob");
      return read.column_blob(0);
    }
    break;
  }
  throw db::Error(fmt::format("the local embedding for segment {}:keyframe:{} is missing", asset_id, start_ms));
}

}  // namespace

// Writes the envelope by hand, which fixes the field order; no events gives "events":[]. Strings
// pass through json().dump() for quoting and escaping. The payload is dumped with the replace
// handler, so invalid UTF-8 in, say, a filename becomes U+FFFD, where the default handler would
// throw and stop the whole request.
std::string push_request_text(const PushRequest& request) {
  std::string out = "{\"device_id\":" + json(request.device_id).dump() + ",\"events\":[";
  bool first = true;
  for (const auto& e : request.events) {
    if (!first) out += ',';
    first = false;
    out += fmt::format(
        "{{\"id\":{},\"entity_kind\":{},\"entity_id\":{},\"revision\":{},\"operation\":{},\"payload\":{},"
        "\"attempt\":{},\"created_at\":{}}}",
        json(e.id).dump(), json(e.entity_kind).dump(), json(e.entity_id).dump(), e.revision, json(e.operation).dump(),
        e.payload.dump(-1, ' ', false, json::error_handler_t::replace), e.attempt, e.created_at);
  }
  out += "]}";
  return out;
}

// The segment type picks the source: "global" reads the image's single vector and ignores
// start_ms, "keyframe" finds the frame whose time equals start_ms exactly. Any other type, a
// missing row or a vector that is not a blob throws.
std::vector<std::uint8_t> load_segment_embedding(db::Db& db, const std::string& asset_id,
                                                 const std::string& segment_type, std::int64_t start_ms) {
  std::optional<db::Statement> query;
  if (segment_type == "global") {
    query.emplace(db.prepare(
        "SELECT e.vector FROM media_assets a JOIN image_embeddings e ON e.id = a.legacy_image_id WHERE a.id = ?1"));
    query->bind(1, asset_id);
  } else if (segment_type == "keyframe") {
    // The frames are numbered by their ids alone; only the one vector sent is read (by its row
    // id). Numbering over the vectors read every frame of the video for each keyframe sent.
    query.emplace(db.prepare(
        "WITH frames AS (SELECT e.id, COALESCE(t.timestamp_ms, (ROW_NUMBER() OVER (ORDER BY e.id) - 1) * ?3) AS "
        "timestamp_ms FROM media_assets a JOIN video_embeddings e ON e.video_id = a.legacy_video_id LEFT JOIN "
        "video_embedding_timestamps t ON t.embedding_id = e.id WHERE a.id = ?1), chosen AS (SELECT id FROM frames "
        "WHERE timestamp_ms = ?2 ORDER BY id LIMIT 1) SELECT v.vector FROM chosen JOIN video_embeddings v ON v.id = "
        "chosen.id"));
    query->bind_all(asset_id, start_ms, sync_staging::kFrameIntervalMs);
  } else {
    throw db::Error(fmt::format("unsupported synchronized segment type {}", segment_type));
  }
  if (!query->step()) {
    throw db::Error(fmt::format("the local embedding for segment {}:{}:{} is missing", asset_id, segment_type, start_ms));
  }
  if (sqlite3_column_type(query->raw(), 0) != SQLITE_BLOB) throw db::Error("segment vector is not a blob");
  return query->column_blob(0);
}

namespace {

// Reads the entity as it is now, then checks it against what the caller queued: id, revision and
// operation must all agree, or it throws. With frames set, keyframe vectors come through the batch
// cache; null makes each call look up its own.
json build_payload(db::Db& db, const std::string& kind, const std::string& id, std::int64_t revision,
                   const std::string& operation, FrameCache* frames) {
  json payload;
  if (kind == "device") {
    payload = row_object(db,
                         "SELECT id, name, platform, last_seen_at, last_indexed_at, revision, created_at, updated_at "
                         "FROM devices WHERE id = ?1",
                         id, {"id", "name", "platform", "last_seen_at", "last_indexed_at", "revision", "created_at",
                              "updated_at"});
  } else if (kind == "source") {
    payload = row_object(
        db,
        "SELECT id, device_id, kind, display_name, locator, change_cursor, revision, created_at, updated_at, "
        "deleted_at, scan_completed_at, scan_issue_count FROM media_sources WHERE id = ?1",
        id, {"id", "device_id", "kind", "display_name", "locator", "change_cursor", "revision", "created_at",
             "updated_at", "deleted_at", "scan_completed_at", "scan_issue_count"});
  } else if (kind == "asset") {
    payload = row_object(
        db,
        "SELECT id, device_id, source_id, media_type, locator, filename, mime_type, width, height, duration_ms, "
        "captured_at, modified_at, fingerprint, revision, created_at, updated_at, deleted_at, capture_source, "
        "capture_local_time, capture_offset_minutes, camera_make, camera_model, latitude, longitude, "
        "metadata_version FROM media_assets WHERE id = ?1",
        id, {"id", "device_id", "source_id", "media_type", "locator", "filename", "mime_type", "width", "height",
             "duration_ms", "captured_at", "modified_at", "fingerprint", "revision", "created_at", "updated_at",
             "deleted_at", "capture_source", "capture_local_time", "capture_offset_minutes", "camera_make",
             "camera_model", "latitude", "longitude", "metadata_version"});
  } else if (kind == "segment") {
    payload = row_object(db,
                         "SELECT id, asset_id, segment_type, start_ms, end_ms, status, revision, created_at, "
                         "updated_at, deleted_at FROM media_segments WHERE id = ?1",
                         id, {"id", "asset_id", "segment_type", "start_ms", "end_ms", "status", "revision",
                              "created_at", "updated_at", "deleted_at"});
    payload["model_id"] = sync_staging::kSearchModelId;
    payload["embedding_encoding"] = "f32le_base64";
    payload["embedding"] = nullptr;
    // Only an upsert loads the vector. A delete keeps the null embedding, so a tombstone can go
    // out even when the local vector no longer exists.
    if (operation == "upsert") {
      const std::string asset = payload["asset_id"].get<std::string>();
      const std::string type = payload["segment_type"].get<std::string>();
      const std::int64_t start = payload["start_ms"].get<std::int64_t>();
      payload["embedding"] = base64(frames != nullptr && type == "keyframe"
                                        ? cached_keyframe_embedding(db, *frames, asset, start)
                                        : load_segment_embedding(db, asset, type, start));
    }
  } else if (is_domain_kind(kind)) {
    auto row = db.prepare("SELECT payload_json FROM sync_domain_rows WHERE entity_kind = ?1 AND entity_id = ?2");
    row.bind_all(kind, id);
    if (!row.step()) throw db::Error("Query returned no rows");
    // Parsing without exceptions turns malformed text into a discarded value, which is then
    // reported as db::Error, the one type that prepare_push_batch catches per row.
    payload = json::parse(row.column_text(0), nullptr, false);
    if (payload.is_discarded()) throw db::Error("stored domain payload is not JSON");
  } else {
    throw db::Error(fmt::format("unsupported sync entity kind {}", kind));
  }
  if (!payload.is_object() || !payload.contains("id") || payload["id"] != json(id)) {
    throw db::Error("sync entity identity changed before upload");
  }
  // The entity may have changed since the row was queued. If revision 5 was queued and the entity
  // is now at 6, sending would label newer content as 5, so this throws and the batch loop queues
  // 6 instead.
  if (!payload.contains("revision") || !is_i64(payload["revision"]) || payload["revision"].get<std::int64_t>() != revision) {
    throw db::Error("sync entity revision changed before upload");
  }
  // An integer deleted_at marks a tombstone, and it must be present exactly when the operation is
  // "delete". The device payload has no such field, so devices skip the check.
  if (kind != "device") {
    const bool deleted = payload.contains("deleted_at") && is_i64(payload["deleted_at"]);
    if (deleted != (operation == "delete")) throw db::Error("sync entity operation changed before upload");
  }
  return payload;
}

}  // namespace

// Builds one payload outside a batch, with the same checks and no frame cache; a mismatch reaches
// the caller as db::Error and nothing is queued again.
json build_push_event(db::Db& db, const std::string& kind, const std::string& id, std::int64_t revision,
                      const std::string& operation) {
  return build_payload(db, kind, id, revision, operation, nullptr);
}

// Takes at most limit due rows of the local device. Rows that cannot be built are queued again or
// marked failed here, so the request can hold fewer events than rows_taken, even none.
PushRequest prepare_push_batch(db::Db& db, std::int64_t limit) {
  // These kinds have no place in the order below, and rows left in the outbox would also count as
  // remaining in acknowledge_pushed_events and hold back the end of the initial sync.
  db.execute("DELETE FROM sync_outbox WHERE entity_kind IN ('catalog', 'catalog_asset')");
  // Must run before the selection: it queues changed domain rows, which can then go out in this
  // same batch.
  refresh_sync_domain(db);
  PushRequest request;
  request.device_id = sync_staging::load_local_device_id(db);
  const std::int64_t now = current_time_ms();
  std::vector<OutboxEntry> entries;
  {
    // The order puts devices before sources, sources before assets and segments last, so within a
    // batch a row follows those it refers to; cursor orders rows of one kind. Rows in state 'sent'
    // are selected too: one that was never acknowledged goes out again once its next_attempt_at
    // has passed.
    auto rows = db.prepare(
        "SELECT id, entity_kind, entity_id, revision, operation, attempt, created_at FROM sync_outbox WHERE device_id = "
        "?1 AND state IN ('pending', 'sent', 'failed') AND next_attempt_at <= ?2 ORDER BY CASE entity_kind WHEN 'device' "
        "THEN 0 WHEN 'source' THEN 1 WHEN 'asset' THEN 2 WHEN 'library_entity' THEN 3 WHEN 'library_membership' THEN 4 "
        "WHEN 'asset_state' THEN 5 WHEN 'duplicate_set' THEN 6 WHEN 'duplicate_membership' THEN 7 WHEN "
        "'face_candidate' THEN 8 WHEN 'segment' THEN 9 ELSE 10 END, cursor LIMIT ?3");
    rows.bind_all(request.device_id, now, limit);
    while (rows.step()) {
      entries.push_back({rows.column_text(0), rows.column_text(1), rows.column_text(2), rows.column_int64(3),
                         rows.column_text(4), rows.column_int64(5), rows.column_int64(6)});
    }
  }
  // Counts the rows read, not the events built, so a batch whose rows all failed can be told from
  // an empty outbox.
  request.rows_taken = static_cast<std::int64_t>(entries.size());
  FrameCache frames;
  for (const auto& entry : entries) {
    try {
      json payload = build_payload(db, entry.entity_kind, entry.entity_id, entry.revision, entry.operation, &frames);
      request.events.push_back({entry.id, entry.entity_kind, entry.entity_id, entry.revision, entry.operation,
                                std::move(payload), entry.attempt, entry.created_at});
    } catch (const db::Error& e) {
      if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED || e.code() == SQLITE_IOERR ||
          e.code() == SQLITE_NOMEM || e.code() == SQLITE_FULL) {
        throw;  // the library, not the row, is at fault: the whole batch waits for the next pass
      }
      // A row that no longer describes its entity: queue the entity's present state instead
      // (a higher revision replaces the row); a row whose entity or vector is gone, or whose
      // entity did not move on, fails alone so the rest of the batch goes out.
      const auto state = current_state(db, entry.entity_kind, entry.entity_id);
      bool requeued = false;
      // Queue again only if the entity moved on: a higher revision, or the same revision with the
      // opposite operation. For a queued upsert at revision 5, an entity at 7 or a tombstone at 5
      // is queued again; a live entity at 5 or one at 4 is not, since the same row would fail in
      // the same way.
      if (state && state->first >= entry.revision &&
          (state->first != entry.revision || (entry.entity_kind != "device" && state->second != (entry.operation == "delete")))) {
        sync_staging::upsert_sync_outbox(db, entry.entity_kind, entry.entity_id, state->first,
                                         state->second ? "delete" : "upsert");
        requeued = true;
      }
      // The delay keeps a row that cannot be built from being selected again in every pass and
      // taking up places under the limit.
      if (!requeued) mark_outbox_failed(db, {entry.id}, e.what(), kFailedRetryMs);
      sync_outbox_log()->warn("Sync event {} {} {}: {}", entry.entity_kind, entry.entity_id,
                              requeued ? "queued again from its current state" : "held back", e.what());
    }
  }
  return request;
}

// Sets the time of the next resend and clears the last error. Only this function raises attempt,
// so failures recorded by mark_outbox_failed do not count as sends. Ids whose row is already gone
// match nothing.
void mark_outbox_sent(db::Db& db, const std::vector<std::string>& ids) {
  const std::int64_t now = current_time_ms();
  // Saturating, because an overflowing sum would turn negative and make the row due at once.
  const std::int64_t next = saturating_add(now, kSentRetryMs);
  // One commit for the batch: a kill between two rows never leaves half a batch marked.
  std::optional<db::Transaction> own;
  // Opens a transaction only when none is active; inside a caller's transaction the updates commit
  // or roll back with it.
  if (db.autocommit()) own.emplace(db);
  {
    auto update = db.prepare(
        "UPDATE sync_outbox SET state = 'sent', attempt = attempt + 1, next_attempt_at = ?2, updated_at = ?1, "
        "last_error = NULL WHERE id = ?3 AND state IN ('pending', 'sent', 'failed')");
    for (const auto& id : ids) {
      update.reset();
      update.bind_all(now, next, id);
      update.run();
    }
  }
  if (own) own->commit();
}

// Holds the rows back for delay_ms and keeps the message in last_error. attempt stays as it was.
void mark_outbox_failed(db::Db& db, const std::vector<std::string>& ids, const std::string& message,
                        std::int64_t delay_ms) {
  const std::int64_t now = current_time_ms();
  const std::int64_t next = saturating_add(now, delay_ms);
  std::optional<db::Transaction> own;
  if (db.autocommit()) own.emplace(db);
  {
    auto update = db.prepare(
        "UPDATE sync_outbox SET state = 'failed', next_attempt_at = ?1, last_error = ?2, updated_at = ?3 "
        "WHERE id = ?4 AND state != 'acknowledged'");
    for (const auto& id : ids) {
      update.reset();
      update.bind_all(next, message, now, id);
      update.run();
    }
  }
  if (own) own->commit();
}

// Deletes the acknowledged rows and updates the device's checkpoint in one transaction, so the
// progress counts cannot drift from the rows actually removed.
void acknowledge_pushed_events(db::Db& db, const std::vector<std::string>& ids) {
  const std::int64_t now = current_time_ms();
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const db::Error& e) {
    // Wrapped with context but with both SQLite codes kept, so a caller can still tell a busy
    // database from other failures.
    throw db::Error(fmt::format("failed to start sync acknowledgement transaction: {}", e.what()), e.code(),
                    e.extended_code());
  }
  std::int64_t deleted = 0;
  {
    auto remove = db.prepare("DELETE FROM sync_outbox WHERE id = ?1 AND state IN ('pending', 'sent', 'failed')");
    for (const auto& id : ids) {
      remove.reset();
      remove.bind(1, id);
      // Adds up the rows really removed, so an id acknowledged twice is counted once.
      deleted += remove.run();
    }
  }
  const std::string device = sync_staging::load_local_device_id(db);
  // Only this device's rows are ever pushed: rows the triggers queued for a replicated device
  // would otherwise keep the initial upload from ever completing.
  const std::int64_t remaining =
      db.query_int64("SELECT COUNT(*) FROM sync_outbox WHERE state IN ('pending', 'sent', 'failed') AND device_id = ?1",
                     device)
          .value_or(0);
  std::optional<std::int64_t> total, completed, started, completed_at;
  {
    auto row = db.prepare(
        "SELECT initial_sync_total, initial_sync_completed_count, initial_sync_started_at, initial_sync_completed_at "
        "FROM sync_checkpoints WHERE device_id = ?1");
    row.bind(1, device);
    if (row.step()) {
      total = row.column_optional_int64(0);
      completed = row.column_optional_int64(1);
      started = row.column_optional_int64(2);
      completed_at = row.column_optional_int64(3);
    }
  }
  std::int64_t new_total = 0, new_completed = 0;
  std::optional<std::int64_t> new_completed_at;
  // Once the initial sync has completed, its numbers are frozen: later pushes change neither count
  // nor the completion time. If one of the two counts is missing, the other stands in for it.
  if (completed_at) {
    new_total = total ? *total : completed.value_or(0);
    new_completed = completed ? *completed : total.value_or(0);
    new_completed_at = completed_at;
  } else {
    new_completed = saturating_add(completed.value_or(0), deleted);
    // The total can grow as new rows are queued but never shrinks. With 40 completed, 10 deleted
    // now, 50 remaining and an old total of 90, completed becomes 50 and the total max(90, 50 +
    // 50) = 100.
    new_total = std::max(total.value_or(0), saturating_add(new_completed, remaining));
    // The first acknowledgement that leaves this device's outbox empty ends the initial sync.
    if (remaining == 0) new_completed_at = now;
  }
  // COALESCE keeps the start time already stored, so only a checkpoint without one takes the value
  // passed here.
  db.execute(
      "INSERT INTO sync_checkpoints(device_id, last_pushed_at, updated_at, initial_sync_total, "
      "initial_sync_completed_count, initial_sync_started_at, initial_sync_completed_at) VALUES (?1, ?2, ?2, ?3, ?4, "
      "?5, ?6) ON CONFLICT(device_id) DO UPDATE SET last_pushed_at = excluded.last_pushed_at, updated_at = "
      "excluded.updated_at, initial_sync_total = excluded.initial_sync_total, initial_sync_completed_count = "
      "excluded.initial_sync_completed_count, initial_sync_started_at = COALESCE(sync_checkpoints.initial_sync_started_at, "
      "excluded.initial_sync_started_at), initial_sync_completed_at = excluded.initial_sync_completed_at",
      device, now, new_total, new_completed, started.value_or(now), new_completed_at);
  try {
    tx->commit();
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to commit sync acknowledgement: {}", e.what()), e.code(), e.extended_code());
  }
}

}  // namespace kestrova::sync
