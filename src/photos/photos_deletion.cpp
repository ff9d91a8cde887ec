/*
 * Deletes Photos originals through the bridge in two steps: a preview stores a plan with one
 * fingerprint per asset, and applying the plan recomputes the fingerprints from the database and a
 * new inspection and refuses if one differs. A receipt in `apple_photos_deletions` is committed as
 * 'submitted' before the delete request goes out, so a repeat call for that plan settles the
 * receipt instead of sending again. The receipt then becomes 'deleted' or 'failed'; after
 * 'deleted' the library's own rows are removed and the plan is marked applied. Reconciliation
 * finishes plans that stopped between those points.
 */
#include "photos/photos_deletion.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "folders/jobs.h"
#include "inference/sync_staging.h"
#include "media/images.h"
#include "media/videos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_organization.h"
#include "photos/photos_sources.h"
#include "recovery/recovery_services.h"
#include "recovery/row_snapshots.h"

namespace kestrova::photos {
using nlohmann::json;

namespace {

constexpr std::string_view kUnconfirmed =
    "Photos deletion outcome is unconfirmed. The request will not be resubmitted. Check Photos and sync Zelm to "
    "reconcile its outcome before taking another action.";
constexpr std::string_view kDeletedMessage =
    "The selected originals are no longer available in Photos. Recovery is managed in Photos > Recently Deleted.";
// 900,000 ms is 15 minutes, counted from the moment the preview's inspection has returned.
constexpr std::int64_t kPlanLifetimeMs = 900'000;

// Wall-clock time, because the values are stored in the database and compared in later runs, where
// a steady clock would have no common origin.
std::int64_t deletion_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns null for a missing key and for a value that is not an object, so bridge replies can be
// probed without exceptions. A key holding JSON null still gives a pointer, which is why callers
// also test the type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void recovery_fields(json& object) {
  object["operation"] = "photos_recently_deleted";
  object["recovery_provider"] = "apple_photos";
  object["restore_supported"] = false;
  object["restore_instructions"] = recovery::kPhotosRestoreInstructions;
}

// A running SHA-256 fed with JSON text. The escaping is the JSON writer's (quote, backslash,
// the short control escapes, \u00xx for the other control bytes), so the streamed text equals
// what the writer would produce for the same values.
class JsonHasher {
 public:
  JsonHasher() { crypto_hash_sha256_init(&state_); }
  // Continues from a copy of a saved state, so the same prefix can be finished several times with
  // different endings.
  explicit JsonHasher(const crypto_hash_sha256_state& state) : state_(state) {}
  void raw(std::string_view text) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // `text` escaped `depth` times (1: the body of a JSON string; 2: the body of a JSON string
  // holding a JSON string).
  void escaped(std::string_view text, int depth) {
    std::string once, twice;
    // Hashing in pieces of 64 KiB keeps the escaped copies small. Escaping works byte by byte, so
    // a cut in the middle of a UTF-8 sequence does not alter the hashed text.
    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      once.clear();
      escape(text.substr(at, kChunk), once);
      if (depth == 1) {
        raw(once);
      } else {
        // A quote becomes \" in the first pass and \\\" in the second; a newline becomes \n and
        // then \\n.
        twice.clear();
        escape(once, twice);
        raw(twice);
      }
    }
  }
  // At depth 2 the delimiting quotes belong to the inner JSON text, so the outer string escapes
  // them once, while the content between them is escaped twice.
  void string(std::string_view text, int depth = 1) {
    if (depth == 1) {
      raw("\"");
      escaped(text, 1);
      raw("\"");
    } else {
      raw("\\\"");
      escaped(text, 2);
      raw("\\\"");
    }
  }
  const crypto_hash_sha256_state& state() const { return state_; }
  // Finalises the state, so this must be the last call on the object. The result is 64 lower-case
  // digits.
  std::string hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
    return out;
  }

 private:
  static void escape(std::string_view text, std::string& out) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(ch);
          }
      }
    }
  }
  crypto_hash_sha256_state state_;
};

// A library asset that is not deleted and stands for a Photos asset. `legacy_id` is an image id or
// a video id, as `media_type` tells, so the two must be passed on together.
struct LiveAsset {
  std::string id;
  std::string media_type;
  std::int64_t legacy_id = 0;
  bool favorite = false;
};

// One Photos asset can yield several rows, since the match is on `local_id` and not on the
// library's own id. The ORDER BY matters: the fingerprint hashes the rows in this order, and an
// unstable order would make an unchanged asset look changed.
std::vector<LiveAsset> live_assets_of(db::Db& db, const std::string& local_id) {
  std::vector<LiveAsset> out;
  auto rows = db.prepare(
      "SELECT a.id,a.media_type,COALESCE(a.legacy_image_id,a.legacy_video_id),CASE WHEN a.media_type='image' THEN "
      "EXISTS(SELECT 1 FROM favorite_images WHERE image_id=a.legacy_image_id) ELSE EXISTS(SELECT 1 FROM "
      "favorite_videos WHERE video_id=a.legacy_video_id) END FROM media_assets a JOIN apple_photos_assets p ON "
      "a.locator='apple-photos://'||p.id WHERE p.local_id=?1 AND a.deleted_at IS NULL ORDER BY a.id");
  rows.bind(1, local_id);
  while (rows.step()) out.push_back({rows.column_text(0), rows.column_text(1), rows.column_int64(2), rows.column_int64(3) != 0});
  return out;
}

std::string json_array_text(const std::vector<std::string>& values) { return json(values).dump(); }

// Reads back what json_array_text stored. Malformed text or an element that is not a string throws
// the JSON library's exception, not PhotosError.
std::vector<std::string> parse_id_list(const std::string& text) {
  const json parsed = json::parse(text);
  std::vector<std::string> out;
  for (const auto& v : parsed) out.push_back(v.get<std::string>());
  return out;
}

// `expected_assets` carries, in the order of `asset_ids`, the entries the fingerprints were
// checked against. The `at` relies on inspect_photos_deletion having returned an entry for each
// candidate.
json send_delete(const std::vector<PhotosDeletionCandidate>& candidates, const PhotosDeletionInspection& inspection,
                 bool include_favorites) {
  json ids = json::array(), expected = json::array();
  for (const auto& c : candidates) {
    ids.push_back(c.local_id);
    expected.push_back(inspection.at(c.local_id));
  }
  return photos_bridge_request({{"action", "delete"},
                                {"asset_ids", ids},
                                {"expected_assets", expected},
                                {"confirm_delete_originals", true},
                                {"include_favorites", include_favorites}});
}

}  // namespace

// The whole-string form of what resolve_photos_deletion_assets streams into its hash: an array of
// [id, restore SQL] pairs, or "[]" when no live asset matches.
std::string photos_recovery_snapshots(db::Db& db, const std::string& local_id) {
  json pairs = json::array();
  for (const auto& a : live_assets_of(db, local_id))
    pairs.push_back({a.id, recovery::asset_restore_sql(db, a.media_type, a.legacy_id)});
  return pairs.dump();
}

// Builds in one piece the same text that resolve_photos_deletion_assets and
// photos_deletion_fingerprint hash in parts: asset id, local id, folder, locator, snapshots,
// favorite, entry. A change to the fields or their order has to be made in both places, or the
// digests part.
std::string photos_deletion_fingerprint_of(const std::string& asset_id, const std::string& local_id,
                                           std::int64_t folder_id, const std::string& locator,
                                           const std::string& recovery_snapshots, bool favorite, const json& entry) {
  JsonHasher hasher;
  hasher.raw(json::array({asset_id, local_id, folder_id, locator, recovery_snapshots, favorite, entry}).dump());
  return hasher.hex();
}

// Returns nothing when no asset in the selection belongs to Photos, and throws when only some do:
// with three ids, a count of 0 gives nullopt, 1 or 2 throws, 3 goes on. The candidates keep the
// order of `ids`, which applying a plan relies on to pair them with the plan's items by index.
std::optional<std::vector<PhotosDeletionCandidate>> resolve_photos_deletion_assets(db::Db& db,
                                                                                 const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 100) throw PhotosError("select between 1 and 100 assets");
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) throw PhotosError("asset IDs must be unique");
  std::size_t counted = 0;
  for (const auto& id : ids) {
    auto row = db.prepare(
        "SELECT a.locator,s.legacy_folder_id FROM media_assets a JOIN media_sources s ON s.id=a.source_id WHERE "
        "a.id=?1 AND a.deleted_at IS NULL AND s.deleted_at IS NULL");
    row.bind(1, id);
    if (!row.step()) throw db::Error("Query returned no rows");
    const std::string locator = row.column_text(0);
    const std::int64_t folder = row.column_int64(1);
    row.reset();
    // Either sign is enough: the locator's scheme, 13 characters with its colon, or a folder
    // registered as a Photos source.
    if ((locator.size() >= 13 && locator.rfind("apple-photos:", 0) == 0) || apple_photos_source_exists(db, folder))
      ++counted;
  }
  if (counted == 0) return std::nullopt;
  if (counted != ids.size()) throw PhotosError("all assets must belong to the same folder/source");

  std::vector<PhotosDeletionCandidate> candidates;
  for (const auto& id : ids) {
    PhotosDeletionCandidate c;
    c.asset_id = id;
    try {
      auto row = db.prepare(
          "SELECT p.local_id,p.folder_id,a.locator,p.filename FROM media_assets a JOIN apple_photos_assets p ON "
          "a.locator='apple-photos://'||p.id JOIN apple_photos_sources s ON s.folder_id=p.folder_id WHERE a.id=?1 AND "
          "a.deleted_at IS NULL");
      row.bind(1, id);
      if (!row.step()) throw db::Error("Query returned no rows");
      c.local_id = row.column_text(0);
      c.folder_id = row.column_int64(1);
      c.locator = row.column_text(2);
      c.filename = row.column_text(3);
    } catch (const db::Error& e) {
      throw PhotosError("Apple Photos source metadata is unavailable; sync before previewing deletion", {e.what()});
    }
    // Hashed while it is built, so the restore SQL of a large selection is not collected in
    // memory; each candidate keeps only the hash state.
    JsonHasher hasher;
    hasher.raw("[");
    hasher.string(c.asset_id);
    hasher.raw(",");
    hasher.string(c.local_id);
    hasher.raw(fmt::format(",{},", c.folder_id));
    hasher.string(c.locator);
    // The snapshots enter as one JSON string holding the compact array of [id, sql] pairs.
    hasher.raw(",\"[");
    bool first = true;
    for (const auto& a : live_assets_of(db, c.local_id)) {
      // One favorite among the library's copies marks the whole candidate, because deleting the
      // original affects them all. The flag is therefore complete, and can be hashed, only after
      // the loop.
      c.favorite = c.favorite || a.favorite;
      hasher.raw(first ? "[" : ",[");
      first = false;
      hasher.string(a.id, 2);
      hasher.raw(",");
      hasher.string(recovery::asset_restore_sql(db, a.media_type, a.legacy_id), 2);
      hasher.raw("]");
    }
    hasher.raw("]\",");
    hasher.raw(c.favorite ? "true" : "false");
    // The array is still open here: the bridge's entry and the closing bracket are added by
    // photos_deletion_fingerprint once the entry is known.
    c.partial = hasher.state();
    candidates.push_back(std::move(c));
  }
  for (const auto& c : candidates)
    if (c.folder_id != candidates.front().folder_id) throw PhotosError("all assets must belong to the same folder/source");
  return candidates;
}

// Works on a copy of `partial`, so a candidate can be fingerprinted again. The JSON library keeps
// object keys sorted, so the order of keys in the bridge's reply does not matter, but a changed
// value in the entry gives another digest.
std::string photos_deletion_fingerprint(const PhotosDeletionCandidate& candidate, const json& entry) {
  JsonHasher hasher(candidate.partial);
  hasher.raw(",");
  hasher.raw(entry.dump());
  hasher.raw("]");
  return hasher.hex();
}

// On return the map holds exactly one entry per candidate, keyed by local id, and each entry is
// marked deletable. Callers depend on this when they use `at`.
PhotosDeletionInspection inspect_photos_deletion(const std::vector<PhotosDeletionCandidate>& candidates) {
  json ids = json::array();
  for (const auto& c : candidates) ids.push_back(c.local_id);
  const json reply = photos_bridge_request({{"action", "inspect_delete"}, {"asset_ids", ids}});
  const json* assets = member(reply, "assets");
  if (!assets || !assets->is_array()) throw PhotosError("Photos returned an invalid deletion preview");
  PhotosDeletionInspection inspection;
  for (const auto& entry : *assets) {
    const json* id = member(entry, "id");
    if (!id || !id->is_string()) throw PhotosError("Photos returned an invalid asset identity");
    if (!inspection.emplace(id->get<std::string>(), entry).second)
      throw PhotosError("Photos returned duplicate asset identities");
  }
  // Equal size alone is not enough: for candidates A and B a reply with A and C has two entries,
  // yet B is missing.
  if (inspection.size() != candidates.size() ||
      std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return !inspection.count(c.local_id); }))
    throw PhotosError("Photos selection changed; sync and preview again");
  // A missing or non-boolean `deletable` counts as a refusal, and one refusal stops the whole
  // selection.
  for (const auto& [id, entry] : inspection) {
    const json* deletable = member(entry, "deletable");
    if (!deletable || !deletable->is_boolean() || !deletable->get<bool>())
      throw PhotosError("Photos does not permit deletion of one or more selected assets");
  }
  return inspection;
}

// Deletes nothing; it records what the user was shown so that applying can detect a change. A
// selection outside Photos passes on as nullopt, without a bridge call or a plan.
std::optional<json> preview_photos_deletion(db::Db& db, const std::vector<std::string>& asset_ids) {
  auto candidates = resolve_photos_deletion_assets(db, asset_ids);
  if (!candidates) return std::nullopt;
  const auto inspection = inspect_photos_deletion(*candidates);
  const std::string plan_id = "photos-delete-" + jobs::new_uuid_v4();
  const std::int64_t expires_at = deletion_now_ms() + kPlanLifetimeMs;
  json items = json::array();
  {
    // Opened only after the bridge has answered, so no transaction waits on Photos. Plan and items
    // commit together; a plan with some items missing would otherwise apply to fewer assets than
    // were previewed.
    db::Transaction tx(db, db::TransactionKind::Deferred);
    db.execute("INSERT INTO deletion_plans(id,expires_at) VALUES(?1,?2)", plan_id, expires_at);
    for (const auto& c : *candidates) {
      db.execute("INSERT INTO deletion_plan_items(plan_id,asset_id,fingerprint) VALUES(?1,?2,?3)", plan_id,
                 c.asset_id, photos_deletion_fingerprint(c, inspection.at(c.local_id)));
    }
    tx.commit();
  }
  for (const auto& c : *candidates) {
    const json* fav = member(inspection.at(c.local_id), "favorite");
    // Photos and the library keep separate favorite marks. The item reports both, and `favorite`
    // is true if either is: false in Photos and true in the library gives true.
    const bool photos_favorite = fav && fav->is_boolean() && fav->get<bool>();
    items.push_back({{"asset_id", c.asset_id},
                     {"filename", c.filename},
                     {"locator", c.locator},
                     {"favorite", photos_favorite || c.favorite},
                     {"photos_favorite", photos_favorite},
                     {"zelm_favorite", c.favorite},
                     {"logical_bytes", nullptr}});
  }
  json record = {{"plan_id", plan_id},         {"expires_at", expires_at},   {"bytes_reclaimed_now", 0},
                 {"logical_bytes", nullptr},   {"retention_days", nullptr}, {"warning", kPhotosDeletionWarning},
                 {"items", std::move(items)}};
  recovery_fields(record);
  return record;
}

// The answer of each successful path through apply_photos_deletion, whether the deletion happened
// in this call or an earlier one.
json photos_restore_instructions(const std::string& plan_id) {
  json result = {{"plan_id", plan_id},       {"applied", true},          {"pending", false},
                 {"recovery_ids", {plan_id}}, {"bytes_reclaimed_now", 0}, {"retention_days", nullptr},
                 {"message", kDeletedMessage}};
  recovery_fields(result);
  return result;
}

// Adds the Photos outcome to an item whose id is a Photos plan and leaves other items untouched. A
// plan id without a receipt throws.
void photos_deletion_status(db::Db& db, json& item) {
  const json* id = member(item, "id");
  if (!id || !id->is_string()) return;
  const std::string plan = id->get<std::string>();
  // The prefix has 14 characters, so anything of 13 or fewer cannot match.
  if (plan.size() <= 13 || plan.compare(0, 14, "photos-delete-") != 0) return;
  auto row = db.prepare("SELECT state,error FROM apple_photos_deletions WHERE plan_id=?1");
  row.bind(1, plan);
  if (!row.step()) throw db::Error("Query returned no rows");
  recovery_fields(item);
  item["mutation_state"] = row.column_text(0);
  auto error = row.column_optional_text(1);
  item["error"] = error ? json(*error) : json(nullptr);
}

// Removes the library's side of a finished deletion. The rows and the `applied_at` mark change in
// one transaction, so an interruption leaves the plan unapplied and the call can be repeated. On a
// repeat, ids that no longer match a row are simply not found.
void remove_deleted_photos_assets(db::Db& db, const std::string& plan_id, const std::vector<std::string>& local_ids) {
  db::Transaction tx(db);
  // Organisation rows that go with the assets must not be mirrored back to Photos.
  set_photos_inbound_suppression(db, true);
  struct Row {
    std::string id, media_type;
    std::optional<std::int64_t> image, video;
  };
  std::vector<Row> rows;
  {
    // The LEFT JOIN keeps Photos rows that have no live library asset; their legacy ids are null
    // and only the `apple_photos_assets` row is deleted. The list is read to its end before the
    // loop below changes these tables. Passing the ids as one JSON array lets a single parameter
    // carry a selection of any size.
    auto list = db.prepare(
        "SELECT p.id,p.media_type,a.legacy_image_id,a.legacy_video_id FROM apple_photos_assets p LEFT JOIN media_assets "
        "a ON a.locator='apple-photos://'||p.id AND a.deleted_at IS NULL WHERE p.local_id IN (SELECT value FROM "
        "json_each(?1))");
    list.bind(1, json_array_text(local_ids));
    while (list.step())
      rows.push_back({list.column_text(0), list.column_text(1), list.column_optional_int64(2), list.column_optional_int64(3)});
  }
  for (const auto& row : rows) {
    std::vector<std::string> segments;
    {
      // The asset's own `deleted_at` is not tested, so segments left under an already deleted
      // asset with this locator are tombstoned too. The ids are collected first because the query
      // filters on the segments' `deleted_at`.
      auto list = db.prepare(
          "SELECT s.id FROM media_segments s JOIN media_assets a ON a.id=s.asset_id WHERE a.locator=?1 AND "
          "s.deleted_at IS NULL");
      list.bind(1, "apple-photos://" + row.id);
      while (list.step()) segments.push_back(list.column_text(0));
    }
    for (const auto& segment : segments) sync_staging::tombstone_media_segment(db, segment);
    if (row.media_type == "image") {
      if (row.image) images::delete_image_rows(db, *row.image);
    } else if (row.video) {
      videos::delete_video_rows(db, *row.video);
    }
    db.execute("DELETE FROM apple_photos_assets WHERE id=?1", row.id);
  }
  // This mark takes the plan out of reconciliation and makes a repeated apply return early, so it
  // must not become visible before the rows are gone.
  db.execute("UPDATE deletion_plans SET applied_at=?2 WHERE id=?1", plan_id, deletion_now_ms());
  set_photos_inbound_suppression(db, false);
  tx.commit();
}

// Asks Photos what became of a submitted deletion without requesting it again. Returns true once
// all the assets are missing and the library rows are removed, and false, with nothing changed,
// while at least one still exists.
bool confirm_photos_deletion_outcome(db::Db& db, const std::string& plan_id, const std::vector<std::string>& local_ids) {
  json reply;
  try {
    reply = photos_bridge_request({{"action", "inspect_delete"}, {"asset_ids", local_ids}, {"allow_missing", true}});
  } catch (const PhotosError& e) {
    // A failed inspection says nothing about the outcome, so the receipt stays 'submitted' and can
    // be inspected again later.
    throw PhotosError(std::string(kUnconfirmed), {e.full_text()});
  }
  const json* assets = member(reply, "assets");
  const json* missing = member(reply, "missing_ids");
  if (!assets || !assets->is_array() || !missing || !missing->is_array())
    throw PhotosError("Photos returned an incomplete deletion status");
  std::vector<std::string> reported;
  for (const auto& entry : *assets) {
    const json* id = member(entry, "id");
    if (!id || !id->is_string()) throw PhotosError("Photos returned an invalid asset identity");
    reported.push_back(id->get<std::string>());
  }
  for (const auto& id : *missing) {
    if (!id.is_string()) throw PhotosError("Photos returned an invalid asset identity");
    reported.push_back(id.get<std::string>());
  }
  const std::set<std::string> distinct(reported.begin(), reported.end());
  // Each requested id has to appear exactly once across both lists. For A and B, a reply with A in
  // both lists has two reports but one distinct id and is refused. Without this check an empty
  // `assets` with a short `missing_ids` would pass for a complete deletion.
  if (reported.size() != local_ids.size() || distinct.size() != reported.size() ||
      std::any_of(local_ids.begin(), local_ids.end(), [&](const auto& id) { return !distinct.count(id); }))
    throw PhotosError("Photos returned an incomplete deletion status");
  if (!assets->empty()) return false;
  // Recorded before the rows are removed: if the process ends between the two steps, the next
  // apply or reconciliation finds 'deleted' and finishes the removal without asking Photos.
  db.execute("UPDATE apple_photos_deletions SET state='deleted',error=NULL WHERE plan_id=?1 AND state='submitted'",
             plan_id);
  remove_deleted_photos_assets(db, plan_id, local_ids);
  return true;
}

// Takes the first case that fits: an applied plan returns its result, a plan with a receipt is
// settled from that receipt, and only a plan with neither is validated and sent.
json apply_photos_deletion(db::Db& db, const std::string& plan_id, bool include_favorites) {
  std::int64_t expires_at = 0;
  {
    auto plan = db.prepare("SELECT expires_at,applied_at FROM deletion_plans WHERE id=?1");
    plan.bind(1, plan_id);
    if (!plan.step()) throw db::Error("Query returned no rows");
    expires_at = plan.column_int64(0);
    // Tested before the expiry, so repeating an applied plan succeeds however old it is.
    if (!plan.column_is_null(1)) {
      plan.reset();
      json result = photos_restore_instructions(plan_id);
      result["already_applied"] = true;
      return result;
    }
  }
  {
    std::optional<std::pair<std::string, std::string>> receipt;
    {
      auto row = db.prepare("SELECT state,local_ids_json FROM apple_photos_deletions WHERE plan_id=?1");
      row.bind(1, plan_id);
      if (row.step()) receipt.emplace(row.column_text(0), row.column_text(1));
    }
    // A receipt means the request may already have gone out, so no branch here sends it. Expiry is
    // not checked either, because the outcome still has to be settled after the 15 minutes.
    // 'failed' is final for the plan, 'submitted' is inspected, and 'deleted' only needs the rows
    // removed.
    if (receipt) {
      if (receipt->first == "failed")
        throw PhotosError("The earlier Photos deletion did not complete. Sync and create a new preview before retrying.");
      const auto local_ids = parse_id_list(receipt->second);
      if (receipt->first == "submitted") {
        if (!confirm_photos_deletion_outcome(db, plan_id, local_ids)) throw PhotosError(std::string(kUnconfirmed));
      } else {
        remove_deleted_photos_assets(db, plan_id, local_ids);
      }
      return photos_restore_instructions(plan_id);
    }
  }
  // The last valid millisecond is `expires_at` itself: a preview stamped at 1,000,000 can be
  // applied at 1,900,000 but not at 1,900,001.
  if (expires_at < deletion_now_ms()) throw PhotosError("preview expired; preview again before applying");
  std::vector<std::pair<std::string, std::string>> items;
  {
    // The candidates are resolved in this order, so `items[i]` and `candidates[i]` are the same
    // asset in both loops below.
    auto rows = db.prepare("SELECT asset_id,fingerprint FROM deletion_plan_items WHERE plan_id=?1 ORDER BY asset_id");
    rows.bind(1, plan_id);
    while (rows.step()) items.emplace_back(rows.column_text(0), rows.column_text(1));
  }
  std::vector<std::string> asset_ids;
  for (const auto& item : items) asset_ids.push_back(item.first);
  auto candidates = resolve_photos_deletion_assets(db, asset_ids);
  if (!candidates) throw PhotosError("This is no longer an Apple Photos selection");
  const auto inspection = inspect_photos_deletion(*candidates);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& c = (*candidates)[i];
    const json& entry = inspection.at(c.local_id);
    // Covers the database fields, the restore SQL and the bridge's entry at once, so a favorite
    // mark added since the preview already fails here, before the favorites rule is applied.
    if (photos_deletion_fingerprint(c, entry) != items[i].second)
      throw PhotosError("asset changed since preview; preview again");
    const json* fav = member(entry, "favorite");
    if (!include_favorites && (c.favorite || (fav && fav->is_boolean() && fav->get<bool>())))
      throw PhotosError("selection contains favorites; explicitly include favorites or change the selection");
  }
  std::vector<std::string> local_ids;
  for (const auto& c : *candidates) local_ids.push_back(c.local_id);
  {
    db::Transaction tx(db);
    // The database may have changed while the bridge was inspecting, so the candidates are
    // resolved a second time inside the transaction that writes the receipt. The saved inspection
    // is reused, so this pass detects changes on the library's side only.
    auto again = resolve_photos_deletion_assets(db, asset_ids);
    if (!again) throw PhotosError("Photos source changed before deletion");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& c = (*again)[i];
      auto entry = inspection.find(c.local_id);
      if (entry == inspection.end() || photos_deletion_fingerprint(c, entry->second) != items[i].second)
        throw PhotosError("asset changed before deletion; preview again");
    }
    const std::string local_json = json_array_text(local_ids);
    // One shared asset is enough: a submitted receipt for A and B blocks a selection of B and C.
    // This keeps a second plan from requesting an asset whose first outcome is still open.
    const bool pending =
        db.query_int64(
              "SELECT EXISTS(SELECT 1 FROM apple_photos_deletions d,json_each(d.local_ids_json) old,json_each(?1) "
              "selected WHERE d.state='submitted' AND old.value=selected.value)",
              local_json)
            .value_or(0) != 0;
    if (pending) throw PhotosError("A deletion for these Photos assets is already pending. Check Photos and sync first.");
    db.execute(
        "INSERT INTO apple_photos_deletions(plan_id,asset_ids_json,local_ids_json,state,created_at) "
        "VALUES(?1,?2,?3,'submitted',?4)",
        plan_id, json_array_text(asset_ids), local_json, deletion_now_ms());
    tx.commit();
  }
  // The receipt is durable from here on: whatever happens to this request, the plan is never
  // sent again.
  crash_point::reach("photos_deletion.before_request");
  json reply;
  try {
    reply = send_delete(*candidates, inspection, include_favorites);
  } catch (const PhotosError& e) {
    // Only the error text is stored. The request may have reached Photos before the bridge failed,
    // so the state stays 'submitted' and a later call inspects the outcome.
    db.execute("UPDATE apple_photos_deletions SET error=?2 WHERE plan_id=?1", plan_id, std::string(e.what()));
    throw PhotosError(fmt::format("{} Details: {}", kUnconfirmed, e.what()));
  }
  const json* state = member(reply, "state");
  if (state && *state == "failed") {
    const json* message = member(reply, "message");
    const std::string text =
        message && message->is_string() ? message->get<std::string>() : "Photos did not delete the selected assets";
    // Leaving 'submitted' also lifts the pending check above, so a new preview of the same assets
    // can be applied.
    db.execute("UPDATE apple_photos_deletions SET state='failed',error=?2 WHERE plan_id=?1", plan_id, text);
    throw PhotosError(
        fmt::format("Photos did not complete deletion: {}. Sync and create a new preview before retrying.", text));
  }
  if (state && *state == "deleted") {
    // State first, rows second, as in confirm_photos_deletion_outcome, so an interruption in
    // between can be completed later.
    db.execute("UPDATE apple_photos_deletions SET state='deleted' WHERE plan_id=?1", plan_id);
    remove_deleted_photos_assets(db, plan_id, local_ids);
    return photos_restore_instructions(plan_id);
  }
  // A reply with no state, or one that is neither 'failed' nor 'deleted', proves nothing; the
  // receipt remains 'submitted'.
  throw PhotosError(std::string(kUnconfirmed));
}

// Settles receipts whose plan is not yet applied; failed ones are not selected. An exception ends
// the pass, and the receipts not reached stay unapplied, so the next call selects them again.
void reconcile_photos_deletion_receipts(db::Db& db) {
  // Copied out first because settling a receipt updates the tables this query reads.
  std::vector<std::tuple<std::string, std::string, std::string>> receipts;
  {
    auto rows = db.prepare(
        "SELECT plan_id,local_ids_json,state FROM apple_photos_deletions d JOIN deletion_plans p ON p.id=d.plan_id "
        "WHERE d.state IN ('submitted','deleted') AND p.applied_at IS NULL");
    while (rows.step()) receipts.emplace_back(rows.column_text(0), rows.column_text(1), rows.column_text(2));
  }
  for (const auto& [plan, ids_text, state] : receipts) {
    const auto ids = parse_id_list(ids_text);
    // Photos has already confirmed these, so only the library rows are left to remove. The others
    // are inspected, and one whose assets still exist stays 'submitted'.
    if (state == "deleted") {
      remove_deleted_photos_assets(db, plan, ids);
    } else {
      (void)confirm_photos_deletion_outcome(db, plan, ids);
    }
  }
}

}  // namespace kestrova::photos
