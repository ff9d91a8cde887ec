/*
 * Keeps `sync_domain_rows` in step with the library's own tables and queues an outbox entry for
 * each row that changes. A refresh collects the sources marked dirty, builds a fresh snapshot of
 * each, compares it with the stored rows by content hash, and writes upserts and tombstones under
 * raised revisions. Each source runs in its own savepoint, so a database error in one leaves the
 * others' work standing. The marks are cleared last, in the same transaction as the rows, so a
 * rollback of that transaction brings both back. Refreshing source display names and asset file
 * names is a separate pass that does not touch these rows directly.
 */
#include "sync/sync_domain.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/crash_point.h"
#include "base/logging.h"
#include "inference/sync_staging.h"
#include "organise/duplicates.h"
#include "sync/sync_device.h"

namespace kestrova::sync {
namespace {

using nlohmann::json;
using Key = std::pair<std::string, std::string>;

const auto& log() {
  static const auto logger = logging::module_logger("sync_worker");
  return logger;
}

// Stops at the largest 64-bit value, since adding 1 there would be signed overflow.
std::int64_t next_revision(std::int64_t revision) {
  return revision == std::numeric_limits<std::int64_t>::max() ? revision : revision + 1;
}

// JSON has no NaN or infinity, so such a value is stored as null, just like a NULL column.
json finite_or_null(const db::Statement& row, int i) {
  if (row.column_is_null(i)) return nullptr;
  const double v = row.column_double(i);
  return std::isfinite(v) ? json(v) : json(nullptr);
}

json optional_int(const db::Statement& row, int i) {
  return row.column_is_null(i) ? json(nullptr) : json(row.column_int64(i));
}

// A NULL here raises db::Error, which fails the refresh of this one source instead of storing an
// empty text.
std::string required_text(const db::Statement& row, int i, const char* what) {
  if (row.column_is_null(i)) throw db::Error(fmt::format("Invalid column type Null at index: {}, name: {}", i, what));
  return row.column_text(i);
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" on a
// Turkish system too. The text is part of the hashed content, so a locale-dependent result would
// make unchanged rows look changed.
std::string lower_full(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The id is put into the content as well as the key, so it is covered by the hash. A second row
// with the same kind and id replaces the first.
void insert_domain_row(SyncDomainSnapshot& snapshot, const std::string& kind, const std::string& id, json content) {
  content["id"] = id;
  snapshot.rows[{kind, id}] = std::move(content);
}

// Undoes everything since its construction unless release() was reached, so leaving the scope by
// an exception or after a caught error rolls back.
class SavepointGuard {
 public:
  explicit SavepointGuard(db::Db& db, std::string name) : db_(db), name_(std::move(name)) {
    db_.execute_batch("SAVEPOINT " + name_);
  }
  ~SavepointGuard() {
    if (open_) {
      try {
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE
        // takes it off. Errors are swallowed because a destructor that throws during unwinding
        // would end the process.
        db_.execute_batch("ROLLBACK TO SAVEPOINT " + name_ + "; RELEASE SAVEPOINT " + name_ + ";");
      } catch (...) {
      }
    }
  }
  void release() {
    db_.execute_batch("RELEASE SAVEPOINT " + name_);
    // Cleared only after the RELEASE went through, so a failed release still rolls back in the
    // destructor.
    open_ = false;
  }

 private:
  db::Db& db_;
  std::string name_;
  bool open_ = true;
};

struct StoredDomainRow {
  std::int64_t revision = 0;
  std::string payload_json, payload_hash;
  bool deleted = false;
};

// Works in two passes over the difference between stored rows and snapshot: stored keys that the
// snapshot lacks become tombstones, then new, changed or revived keys are written. It relies on
// the caller's savepoint to undo a half-finished source.
void refresh_one_source(db::Db& db, const std::string& source_id, std::int64_t now) {
  // Sources of this device id are left as they are. A source whose row is gone gives no value here
  // and goes on, so that its stored rows are tombstoned below.
  if (db.query_int64("SELECT device_id = ?2 FROM media_sources WHERE id = ?1", source_id, "cloud:onedrive")
          .value_or(0) != 0) {
    return;
  }
  SyncDomainSnapshot snapshot = build_sync_domain_snapshot(db, source_id);
  std::map<Key, StoredDomainRow> stored;
  {
    auto rows = db.prepare(
        "SELECT entity_kind, entity_id, revision, payload_json, payload_hash, deleted_at FROM sync_domain_rows "
        "WHERE source_id = ?1");
    rows.bind(1, source_id);
    while (rows.step()) {
      stored[{rows.column_text(0), rows.column_text(1)}] = {rows.column_int64(2), rows.column_text(3),
                                                           rows.column_text(4), !rows.column_is_null(5)};
    }
  }
  auto tombstone = db.prepare(
      "UPDATE sync_domain_rows SET revision = ?1, payload_json = ?2, deleted_at = ?3, updated_at = ?3 "
      "WHERE entity_kind = ?4 AND entity_id = ?5");
  for (const auto& [key, row] : stored) {
    // A row that is already a tombstone is passed over, so its deletion is queued once and not on
    // every refresh.
    if (row.deleted || snapshot.rows.contains(key)) continue;
    const std::int64_t revision = next_revision(row.revision);
    // Parsing without exceptions lets a damaged payload be reported as db::Error, the type that
    // refresh_sync_domain handles per source.
    json payload = json::parse(row.payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
      throw db::Error(fmt::format("failed to decode synchronized domain row: {} {}", key.first, key.second));
    }
    // The tombstone keeps the last content and changes only these three fields. payload_hash stays
    // that of the live content, which is why the write pass below must also look at the deleted
    // flag.
    payload["revision"] = revision;
    payload["updated_at"] = now;
    payload["deleted_at"] = now;
    tombstone.reset();
    tombstone.bind_all(revision, domain_content_text(payload), now, key.first, key.second);
    tombstone.run();
    sync_staging::upsert_sync_outbox(db, key.first, key.second, revision, "delete");
  }
  auto write = db.prepare(
      "INSERT INTO sync_domain_rows(entity_kind, entity_id, device_id, source_id, revision, payload_json, payload_hash, "
      "deleted_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8) ON CONFLICT(entity_kind, entity_id) DO "
      "UPDATE SET device_id = excluded.device_id, source_id = excluded.source_id, revision = excluded.revision, "
      "payload_json = excluded.payload_json, payload_hash = excluded.payload_hash, updated_at = excluded.updated_at, "
      "deleted_at = NULL");
  for (auto& [key, content] : snapshot.rows) {
    const std::string text = domain_content_text(content);
    // The hash is taken before revision and times are added. Were they included, the hash would
    // differ on every refresh and each row would be pushed again.
    const std::string hash = sync_staging::sha256_hex(text);
    auto found = stored.find(key);
    // Equal hashes mean nothing to send, except for a tombstone: an entity that came back with the
    // same content has the same hash and must still be revived.
    if (found != stored.end() && found->second.payload_hash == hash && !found->second.deleted) continue;
    std::optional<std::int64_t> previous;
    if (found != stored.end()) {
      previous = found->second.revision;
    } else {
      // A row stored under another source (the entity moved) still carries the revision to raise.
      previous = db.query_int64("SELECT revision FROM sync_domain_rows WHERE entity_kind = ?1 AND entity_id = ?2",
                                key.first, key.second);
    }
    // A stored revision of 4 gives 5, and a key never stored starts at 1. Tombstones count as
    // stored, so a revived row continues above its deletion.
    const std::int64_t revision = previous ? next_revision(*previous) : 1;
    json payload = content;
    payload["revision"] = revision;
    payload["updated_at"] = now;
    payload["deleted_at"] = nullptr;
    write.reset();
    write.bind_all(key.first, key.second, snapshot.device_id, source_id, revision, domain_content_text(payload), hash,
                   now);
    write.run();
    sync_staging::upsert_sync_outbox(db, key.first, key.second, revision, "upsert");
  }
}

// The last normal component of a path read with both separators; empty when there is none.
std::string path_file_name(const std::string& locator) {
  // Walks back from the end, dropping separators and "." parts: "/a/b/./" gives "b". A path ending
  // in "..", or a bare drive such as "C:\", gives an empty text.
  std::size_t end = locator.size();
  while (true) {
    while (end > 0 && (locator[end - 1] == '/' || locator[end - 1] == '\\')) --end;
    if (end == 0) return {};
    std::size_t begin = locator.find_last_of("/\\", end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string part = locator.substr(begin, end - begin);
    if (part == ".") {
      end = begin;
      continue;
    }
    if (part == ".." || (begin == 0 && part.size() == 2 && part[1] == ':')) return {};
    return part;
  }
}

}  // namespace

// These are the six kinds that build_sync_domain_snapshot inserts; a kind added there belongs here
// too.
bool is_domain_kind(const std::string& kind) {
  static const std::set<std::string> kinds = {"library_entity", "library_membership", "asset_state",
                                              "duplicate_set",  "duplicate_membership", "face_candidate"};
  return kinds.contains(kind);
}

// The zero byte after each part keeps the boundaries in the hash, so {"ab","c"} and {"a","bc"} get
// different ids. The parts and their order are the row's identity: changing them at a call site
// would tombstone the stored rows and insert them again under new ids.
std::string derive_entity_id(const std::vector<std::string>& parts) {
  std::string input;
  for (const auto& part : parts) {
    input += part;
    input.push_back('\0');
  }
  return sync_staging::sha256_hex(input);
}

// The default nlohmann object keeps its keys sorted, so equal content gives equal text whatever
// the order of assignment, and the hash comparison depends on that. dump() throws on text that is
// not UTF-8; this becomes db::Error so that only the source concerned fails.
std::string domain_content_text(const json& content) {
  try {
    return content.dump();
  } catch (const json::exception& e) {
    throw db::Error(fmt::format("failed to encode synchronized domain row: {}", e.what()));
  }
}

// Reads the rows a source should have now, without writing. A source that is missing, deleted or
// without a folder yields no rows, which makes refresh_one_source tombstone all it had stored.
SyncDomainSnapshot build_sync_domain_snapshot(db::Db& db, const std::string& source_id) {
  SyncDomainSnapshot snapshot;
  std::optional<std::string> source_device;
  std::optional<std::int64_t> folder;
  bool deleted = false;
  {
    auto row = db.prepare("SELECT device_id, legacy_folder_id, deleted_at FROM media_sources WHERE id = ?1");
    row.bind(1, source_id);
    if (row.step()) {
      source_device = row.column_text(0);
      folder = row.column_optional_int64(1);
      deleted = !row.column_is_null(2);
    }
  }
  if (source_device) {
    // With the source row gone, its stored rows still tell which device it belonged to; the local
    // device comes last, and the id stays empty if that cannot be loaded either.
    snapshot.device_id = *source_device;
  } else if (auto fallback = db.query_text("SELECT device_id FROM sync_domain_rows WHERE source_id = ?1 LIMIT 1",
                                           source_id)) {
    snapshot.device_id = *fallback;
  } else {
    try {
      snapshot.device_id = sync_staging::load_local_device_id(db);
    } catch (const db::Error&) {
    }
  }
  if (!source_device || !folder || deleted) return snapshot;
  const std::int64_t f = *folder;
  auto base = [&] {
    json c = json::object();
    c["device_id"] = snapshot.device_id;
    c["source_id"] = source_id;
    return c;
  };

  {
    // Three tables are read as one list with the same five columns; only groups have timestamps.
    // Entries without a uuid are left out, because the uuid is the row's id.
    auto rows = db.prepare(
        "SELECT 'collection', collection_uuid, name, NULL, NULL FROM collections WHERE folder_id = ?1 AND "
        "collection_uuid IS NOT NULL UNION ALL SELECT 'group', group_uuid, name, start_timestamp, end_timestamp FROM "
        "groups WHERE folder_id = ?1 AND group_uuid IS NOT NULL UNION ALL SELECT 'person', person_uuid, name, NULL, "
        "NULL FROM faces WHERE folder_id = ?1 AND person_uuid IS NOT NULL");
    rows.bind(1, f);
    // Prepared once and reset for each group. The fixed order matters, since the keywords are an
    // array inside the hashed content.
    auto keywords = db.prepare(
        "SELECT keyword.id, keyword.keyword FROM group_keywords keyword JOIN groups group_row ON group_row.id = "
        "keyword.group_id WHERE group_row.group_uuid = ?1 ORDER BY keyword.created_at, keyword.id");
    while (rows.step()) {
      const std::string type = rows.column_text(0);
      const std::string uuid = rows.column_text(1);
      const std::string name = required_text(rows, 2, "name");
      json c = base();
      c["entity_type"] = type;
      c["name"] = name;
      c["normalized_name"] = lower_full(name);
      c["start_timestamp"] = optional_int(rows, 3);
      c["end_timestamp"] = optional_int(rows, 4);
      c["keywords"] = json::array();
      if (type == "group") {
        keywords.reset();
        keywords.bind(1, uuid);
        while (keywords.step()) {
          c["keywords"].push_back({{"id", keywords.column_int64(0)}, {"keyword", keywords.column_text(1)}});
        }
      }
      insert_domain_row(snapshot, "library_entity", uuid, std::move(c));
    }
  }
  {
    // GROUP BY folds several links between one entity and one asset into a single row, and MAX
    // marks it as manual if one of them was: a person linked to an image by two faces with flags 0
    // and 1 gives one row with true. Links with is_removed set are filtered out where the query
    // tests it, so taking an asset out of a group ends as a tombstone. Collection videos are
    // reported as not manual.
    auto rows = db.prepare(
        "SELECT 'collection', c.collection_uuid, a.id, MAX(m.added_manually) FROM collection_images m JOIN collections "
        "c ON c.id = m.collection_id JOIN media_assets a ON a.legacy_image_id = m.image_id AND a.deleted_at IS NULL "
        "WHERE c.folder_id = ?1 AND m.is_removed = 0 AND c.collection_uuid IS NOT NULL GROUP BY c.collection_uuid, a.id "
        "UNION ALL SELECT 'collection', c.collection_uuid, a.id, 0 FROM collection_videos m JOIN collections c ON c.id = "
        "m.collection_id JOIN media_assets a ON a.legacy_video_id = m.video_id AND a.deleted_at IS NULL WHERE "
        "c.folder_id = ?1 AND c.collection_uuid IS NOT NULL GROUP BY c.collection_uuid, a.id "
        "UNION ALL SELECT 'group', g.group_uuid, a.id, MAX(m.added_manually) FROM group_images m JOIN groups g ON g.id = "
        "m.group_id JOIN media_assets a ON a.legacy_image_id = m.image_id AND a.deleted_at IS NULL WHERE g.folder_id = "
        "?1 AND m.is_removed = 0 AND g.group_uuid IS NOT NULL GROUP BY g.group_uuid, a.id "
        "UNION ALL SELECT 'person', p.person_uuid, a.id, MAX(m.added_manually) FROM face_images m JOIN faces p ON p.id "
        "= m.face_id JOIN media_assets a ON a.legacy_image_id = m.image_id AND a.deleted_at IS NULL WHERE p.folder_id "
        "= ?1 AND m.is_removed = 0 AND p.person_uuid IS NOT NULL GROUP BY p.person_uuid, a.id "
        "UNION ALL SELECT 'person', p.person_uuid, a.id, MAX(m.added_manually) FROM face_videos m JOIN faces p ON p.id "
        "= m.face_id JOIN media_assets a ON a.legacy_video_id = m.video_id AND a.deleted_at IS NULL WHERE p.folder_id "
        "= ?1 AND m.is_removed = 0 AND p.person_uuid IS NOT NULL GROUP BY p.person_uuid, a.id");
    rows.bind(1, f);
    while (rows.step()) {
      const std::string type = rows.column_text(0), uuid = rows.column_text(1), asset = rows.column_text(2);
      json c = base();
      c["added_manually"] = rows.column_int64(3) != 0;
      c["asset_id"] = asset;
      c["entity_id"] = uuid;
      c["entity_type"] = type;
      insert_domain_row(snapshot, "library_membership", derive_entity_id({"membership", type, uuid, asset}),
                        std::move(c));
    }
  }
  {
    // The media type picks the favorites table to ask; reimagines are looked up for images only,
    // and other assets get 0.
    auto rows = db.prepare(
        "SELECT a.id, CASE WHEN a.media_type = 'image' THEN EXISTS(SELECT 1 FROM favorite_images f WHERE f.image_id = "
        "a.legacy_image_id) ELSE EXISTS(SELECT 1 FROM favorite_videos f WHERE f.video_id = a.legacy_video_id) END, "
        "CASE WHEN a.media_type = 'image' THEN EXISTS(SELECT 1 FROM reimagines r WHERE r.image_id = a.legacy_image_id) "
        "ELSE 0 END FROM media_assets a WHERE a.source_id = ?1 AND a.deleted_at IS NULL");
    rows.bind(1, source_id);
    while (rows.step()) {
      const bool favorite = rows.column_int64(1) != 0, reimagined = rows.column_int64(2) != 0;
      // Assets with neither flag have no row, so clearing the last flag of an asset turns its
      // stored row into a tombstone.
      if (!favorite && !reimagined) continue;
      json c = base();
      c["asset_id"] = rows.column_text(0);
      c["favorite"] = favorite;
      c["has_reimagines"] = reimagined;
      insert_domain_row(snapshot, "asset_state", rows.column_text(0), std::move(c));
    }
  }
  {
    auto sets = duplicates::load_duplicate_sets(db, f, duplicates::DuplicateSort::MostSimilar);
    if (!sets.ok()) throw db::Error(sets.error().full_text());
    for (const auto& set : sets.value()) {
      std::vector<std::string> ids;
      for (const auto& m : set.members) ids.push_back(m.asset_id);
      // Sorting makes the set's id depend on its members and not on the order they were loaded in.
      // A changed membership is a new set: when {a,b} becomes {a,b,c}, the old set and its
      // memberships are tombstoned and new ones written.
      std::sort(ids.begin(), ids.end());
      std::vector<std::string> parts = {"duplicate_set", source_id};
      parts.insert(parts.end(), ids.begin(), ids.end());
      const std::string set_id = derive_entity_id(parts);
      json c = base();
      c["asset_count"] = static_cast<std::int64_t>(ids.size());
      // The score is content and not part of the id, so a new score raises the revision of the
      // same row.
      c["similarity_score"] = std::isfinite(set.similarity_score) ? json(set.similarity_score) : json(nullptr);
      insert_domain_row(snapshot, "duplicate_set", set_id, std::move(c));
      for (const auto& asset : ids) {
        json m = base();
        m["asset_id"] = asset;
        m["duplicate_set_id"] = set_id;
        insert_domain_row(snapshot, "duplicate_membership", derive_entity_id({"duplicate_membership", set_id, asset}),
                          std::move(m));
      }
    }
  }
  {
    // A candidate is a detected face without a live link to a person. Assigning it drops it from
    // the snapshot and so deletes the row; marking that link as removed makes it a candidate
    // again.
    auto rows = db.prepare(
        "SELECT 'image', a.id, e.id, e.x_start, e.y_start, e.x_end, e.y_end FROM face_image_embeddings e JOIN "
        "media_assets a ON a.legacy_image_id = e.image_id WHERE a.source_id = ?1 AND a.deleted_at IS NULL AND NOT "
        "EXISTS (SELECT 1 FROM face_images f WHERE f.embedding_id = e.id AND f.is_removed = 0) "
        "UNION ALL SELECT 'video', a.id, e.id, e.x_start, e.y_start, e.x_end, e.y_end FROM face_video_embeddings e JOIN "
        "media_assets a ON a.legacy_video_id = e.video_id WHERE a.source_id = ?1 AND a.deleted_at IS NULL AND NOT "
        "EXISTS (SELECT 1 FROM face_videos f WHERE f.embedding_id = e.id AND f.is_removed = 0) ORDER BY 1, 3");
    rows.bind(1, source_id);
    while (rows.step()) {
      const std::string type = rows.column_text(0), asset = rows.column_text(1);
      const std::int64_t detection = rows.column_int64(2);
      json c = base();
      c["asset_id"] = asset;
      c["bbox"] = json::array({finite_or_null(rows, 3), finite_or_null(rows, 4), finite_or_null(rows, 5),
                               finite_or_null(rows, 6)});
      c["face_embedding_id"] = detection;
      c["media_type"] = type;
      // Image and video detections come from two tables whose ids may coincide, so the media type
      // and the asset go into the id beside the detection number.
      insert_domain_row(snapshot, "face_candidate",
                        derive_entity_id({"face_candidate", type, asset, std::to_string(detection)}), std::move(c));
    }
  }
  return snapshot;
}

// The two checks at the top end the call before a transaction is opened. While sync is off the
// marks are left in place, so they are still there for a later call with sync on.
void refresh_sync_domain(db::Db& db) {
  if (!sync_staging::sync_is_enabled(db)) return;
  if (db.query_int64("SELECT (SELECT COUNT(*) FROM sync_domain_dirty) + (SELECT COUNT(*) FROM sync_catalog_dirty)")
          .value_or(0) == 0) {
    return;
  }
  // The write lock comes before the first read: a mark committed between a deferred read and
  // the first write would fail the write (the snapshot is stale) and with it every push while
  // indexing runs. Inside a caller's transaction the caller holds the lock already.
  std::optional<db::Transaction> own;
  if (db.autocommit()) own.emplace(db);
  std::vector<std::string> sources;
  {
    // UNION drops repeats, so a source marked itself and through several of its assets is
    // refreshed once. The list is read out in full before the refresh starts to write.
    auto rows = db.prepare(
        "SELECT source_id FROM sync_domain_dirty UNION SELECT a.source_id FROM media_assets a JOIN sync_catalog_dirty d "
        "ON d.asset_id = a.id");
    while (rows.step()) sources.push_back(rows.column_text(0));
  }
  // One time for the whole pass, so all rows written by it carry the same updated_at.
  const std::int64_t now = current_time_ms();
  std::vector<std::string> failed;
  for (const auto& source : sources) {
    // Declared outside the try block, so after a caught error it is still open and rolls back when
    // this turn of the loop ends.
    SavepointGuard savepoint(db, "refresh_sync_domain");
    try {
      refresh_one_source(db, source, now);
      savepoint.release();
    } catch (const db::Error& e) {
      // A lock conflict is no fault of this source, so it ends the whole refresh instead of being
      // recorded as one source's failure.
      if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED) throw;
      // One source's failure keeps its marks and rolls back its rows; the others go on.
      log()->warn("Could not refresh the sync rows of source {}: {}", source, e.what());
      failed.push_back(source);
    }
  }
  crash_point::reach("sync.inside_refresh");
  {
    // Inside a caller's transaction this savepoint makes the clearing of marks all or nothing,
    // even if the caller catches the error and carries on.
    SavepointGuard savepoint(db, "refresh_sync_domain_marks");
    // Emptying both tables drops no mark this pass has not seen from another connection, because
    // the write lock was taken before the marks were read.
    if (failed.empty()) {
      db.execute("DELETE FROM sync_domain_dirty");
      db.execute("DELETE FROM sync_catalog_dirty");
    } else {
      auto keep = db.prepare(
          "DELETE FROM sync_domain_dirty WHERE source_id NOT IN (SELECT value FROM json_each(?1))");
      json ids = failed;
      keep.bind(1, ids.dump());
      keep.run();
      // Marks of assets that belong to a failed source stay. Those whose asset row no longer
      // exists are deleted, since they lead to no source.
      auto keep_assets = db.prepare(
          "DELETE FROM sync_catalog_dirty WHERE asset_id NOT IN (SELECT id FROM media_assets WHERE source_id IN "
          "(SELECT value FROM json_each(?1)))");
      keep_assets.bind(1, ids.dump());
      keep_assets.run();
      // A failed source keeps a source mark even when only its assets were marked.
      auto mark = db.prepare(
          "INSERT INTO sync_domain_dirty(source_id, generation) SELECT value, 1 FROM json_each(?1) WHERE true "
          "ON CONFLICT(source_id) DO NOTHING");
      // If source S failed with only asset marks, it gets a source mark of generation 1 here; a
      // mark that already exists keeps its generation. SQLite needs the "WHERE true", as it would
      // otherwise read the ON of ON CONFLICT as a join condition.
      mark.bind(1, ids.dump());
      mark.run();
    }
    savepoint.release();
  }
  // Without a transaction of its own, the rows and cleared marks become final only with the
  // caller's commit.
  if (own) own->commit();
}

void refresh_local_source_names(db::Db& db) {
  const std::string device = sync_staging::load_local_device_id(db);
  struct Source {
    std::string id, locator;
    std::optional<std::string> folder_name;
  };
  std::vector<Source> sources;
  {
    // The LEFT JOIN keeps sources whose folder row is gone; they arrive without a folder name and
    // are named from their locator.
    auto rows = db.prepare(
        "SELECT s.id, s.locator, f.name FROM media_sources s LEFT JOIN folders f ON f.id = s.legacy_folder_id "
        "WHERE s.device_id = ?1 AND s.deleted_at IS NULL");
    rows.bind(1, device);
    while (rows.step()) sources.push_back({rows.column_text(0), rows.column_text(1), rows.column_optional_text(2)});
  }
  for (const auto& s : sources) {
    std::string name;
    if (s.folder_name) {
      name = *s.folder_name;
    } else {
      // A locator "/data/Photos/" gives "Photos"; one without a usable last part, such as "/", is
      // shown whole.
      name = path_file_name(s.locator);
      if (name.empty()) name = s.locator;
    }
    // The comparison with the current name keeps an unchanged source from getting a new revision.
    db.execute(
        "UPDATE media_sources SET display_name = ?1, revision = revision + 1, updated_at = ?2 WHERE id = ?3 AND "
        "display_name != ?1",
        name, current_time_ms(), s.id);
  }
  std::vector<std::string> assets;
  {
    auto rows = db.prepare("SELECT id FROM media_assets WHERE device_id = ?1 AND deleted_at IS NULL");
    rows.bind(1, device);
    while (rows.step()) assets.push_back(rows.column_text(0));
  }
  // Goes through every live asset of this device, not just those of sources renamed above.
  for (const auto& id : assets) sync_staging::refresh_asset_filename(db, id);
}

}  // namespace kestrova::sync
