/*
 * Fills the sync outbox from the library's tables, either completely or only where a queued row is
 * missing or out of date. The queries yield rows of kind, id and revision, which are collected
 * first and then handed to upsert_sync_outbox. A reseed ties the parts together in one
 * transaction: it prepares the rows, empties the outbox, queues live entities and recent removals,
 * and resets the checkpoint. The time of the last push sets how far back removals are looked for,
 * so it has to be read before that reset.
 */
#include "sync/sync_seed.h"

#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "inference/sync_staging.h"
#include "sync/sync_device.h"
#include "sync/sync_domain.h"

namespace kestrova::sync {
namespace {

using Row = std::tuple<std::string, std::string, std::int64_t>;

// The inner block ends the read statement before the first write, so no cursor is open on the
// source tables while the outbox changes.
void queue_all(db::Db& db, std::string_view sql) {
  std::vector<Row> rows;
  {
    auto read = db.prepare(sql);
    while (read.step()) rows.emplace_back(read.column_text(0), read.column_text(1), read.column_int64(2));
  }
  for (const auto& [kind, id, revision] : rows) sync_staging::upsert_sync_outbox(db, kind, id, revision, "upsert");
}

// Only rows that are not queued at this revision already: an unchanged library costs reads.
void queue_unless_current(db::Db& db, const std::string& device, const std::vector<Row>& rows,
                          const std::string& operation) {
  auto queued = db.prepare(
      "SELECT revision FROM sync_outbox WHERE device_id = ?1 AND entity_kind = ?2 AND entity_id = ?3");
  for (const auto& [kind, id, revision] : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    queued.reset();
    queued.bind_all(device, kind, id);
    // A row queued at revision 5 for an entity at 5 is skipped; one queued at 4, or none at all,
    // leads to a write at 5.
    if (queued.step() && queued.column_int64(0) == revision) continue;
    sync_staging::upsert_sync_outbox(db, kind, id, revision, operation);
  }
}

std::optional<std::int64_t> last_pushed_at(db::Db& db, const std::string& device) {
  return db.query_int64("SELECT last_pushed_at FROM sync_checkpoints WHERE device_id = ?1", device);
}

// Removals no trigger saw (sync was off, or a reseed emptied the outbox) would stay live at the
// service for good: every local source, asset and segment tombstoned since the last acknowledged
// push goes out as a delete. Without any push the service holds nothing of ours to delete.
void queue_local_deletions(db::Db& db, const std::string& device, std::optional<std::int64_t> since) {
  if (!since) return;
  std::vector<Row> rows;
  {
    // The bound is inclusive: with a last push at 1000, a removal at 1000 is queued and one at 999
    // is not. Live rows have a null deleted_at, which fails the comparison. Segments are matched
    // to the device through their asset.
    auto read = db.prepare(
        "SELECT 'source', id, revision FROM media_sources WHERE deleted_at >= ?2 AND device_id = ?1 UNION ALL "
        "SELECT 'asset', id, revision FROM media_assets WHERE deleted_at >= ?2 AND device_id = ?1 UNION ALL "
        "SELECT 'segment', s.id, s.revision FROM media_segments s JOIN media_assets a ON a.id = s.asset_id "
        "WHERE s.deleted_at >= ?2 AND a.device_id = ?1");
    read.bind_all(device, *since);
    while (read.step()) rows.emplace_back(read.column_text(0), read.column_text(1), read.column_int64(2));
  }
  queue_unless_current(db, device, rows, "delete");
}

}  // namespace

void seed_sync_outbox(db::Db& db) {
  queue_all(db,
            "SELECT 'device', id, revision FROM devices WHERE id != 'cloud:onedrive' UNION ALL SELECT 'source', id, "
            "revision FROM media_sources WHERE deleted_at IS NULL AND device_id != 'cloud:onedrive' UNION ALL SELECT "
            "'asset', id, revision FROM media_assets WHERE deleted_at IS NULL AND device_id != 'cloud:onedrive' UNION "
            "ALL SELECT 'segment', s.id, s.revision FROM media_segments s JOIN media_assets a ON a.id=s.asset_id WHERE "
            "s.deleted_at IS NULL AND a.device_id != 'cloud:onedrive' UNION ALL SELECT entity_kind, entity_id, revision "
            "FROM sync_domain_rows WHERE deleted_at IS NULL AND device_id != 'cloud:onedrive'");
}

// Leaves the outbox's other rows in place, unlike a reseed.
void requeue_local_identity_rows(db::Db& db) {
  const std::string device = sync_staging::load_local_device_id(db);
  std::vector<Row> rows;
  {
    auto read = db.prepare(
        "SELECT 'device', id, revision FROM devices WHERE id = ?1 UNION ALL SELECT 'source', id, revision FROM "
        "media_sources WHERE deleted_at IS NULL AND device_id = ?1 UNION ALL SELECT 'asset', id, revision FROM "
        "media_assets WHERE deleted_at IS NULL AND device_id = ?1");
    read.bind(1, device);
    while (read.step()) rows.emplace_back(read.column_text(0), read.column_text(1), read.column_int64(2));
  }
  queue_unless_current(db, device, rows, "upsert");
  queue_local_deletions(db, device, last_pushed_at(db, device));
}

void prepare_remote_sync(db::Db& db) {
  sync_staging::register_search_embedding_model(db);
  refresh_local_source_names(db);
  sync_staging::reconcile_media_segments(db);
  refresh_sync_domain(db);
}

void reseed_remote_sync(db::Db& db, const std::string& generation) {
  // Refused before the transaction starts, so nothing has been touched.
  if (generation.empty()) throw db::Error("remote database generation is empty");
  // Held in an optional so that a failure to begin can be reworded in the try block while the
  // transaction itself lives on to the commit below.
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const db::Error& e) {
    throw db::Error(fmt::format("failed to start remote sync reseed: {}", e.what()), e.code(), e.extended_code());
  }
  if (!sync_staging::sync_is_enabled(db)) throw db::Error("remote sync is disabled");
  // Runs before the outbox is emptied, so rows queued by the preparation are cleared too, and
  // seeding reads the revisions as the preparation left them.
  prepare_remote_sync(db);
  const std::string device = sync_staging::load_local_device_id(db);
  // Read before the checkpoint is written below, which sets last_pushed_at to null; read
  // afterwards, the removals would find no starting time and none would be queued.
  const auto pushed = last_pushed_at(db, device);
  db.execute("DELETE FROM sync_outbox");
  crash_point::reach("sync.reseed_after_delete");
  seed_sync_outbox(db);
  queue_local_deletions(db, device, pushed);
  const std::int64_t now = current_time_ms();
  // The total is counted after both live rows and removals are queued: an outbox of 125 rows
  // starts the upload at 0 of 125. The conflict branch resets the same fields for a device that
  // already has a checkpoint.
  db.execute(
      "INSERT INTO sync_checkpoints(device_id, last_pushed_at, updated_at, initial_sync_total, "
      "initial_sync_completed_count, initial_sync_started_at, initial_sync_completed_at) VALUES (?1, NULL, ?2, (SELECT "
      "COUNT(*) FROM sync_outbox), 0, ?2, NULL) ON CONFLICT(device_id) DO UPDATE SET last_pushed_at = NULL, updated_at "
      "= excluded.updated_at, initial_sync_total = excluded.initial_sync_total, initial_sync_completed_count = 0, "
      "initial_sync_started_at = excluded.initial_sync_started_at, initial_sync_completed_at = NULL",
      device, now);
  // Stored in the same transaction as the refilled outbox. If the commit is not reached, the old
  // generation stays, and the next pass that receives the new one reseeds again.
  db.execute(
      "INSERT INTO app_settings(key, value) VALUES ('remote_sync_generation', ?1) ON CONFLICT(key) DO UPDATE SET value "
      "= excluded.value",
      generation);
  try {
    tx->commit();
  } catch (const db::Error& e) {
    // The message is reworded, but both error codes are carried over for callers that examine
    // them.
    throw db::Error(fmt::format("failed to finish remote sync reseed: {}", e.what()), e.code(), e.extended_code());
  }
}

}  // namespace kestrova::sync
