// The read-only replica of a OneDrive library: the service's metadata feed written into the
// ordinary library tables (folders, images, videos, media_sources, media_assets, …) so every other
// subsystem reads cloud items like local ones.
//
// The road of one page: `pull_cloud_replica` reads the cursor and the authorisation generation,
// asks the index service for the page after the cursor, and hands it to
// `apply_cloud_replica_page`, which writes it in one BEGIN IMMEDIATE transaction: generation and
// namespace checks, the cursor check, `applying` = 1 (the fenced triggers stay silent), the eight
// kinds in dependency order through their appliers, the folder counts, the new cursor. Any failure
// rolls the whole page back, so the next pull asks for the same page again.
//
// Cloud rows keep their integer ids for life: `cloud_replica_rows` maps every cloud id to the id
// of its ordinary row, and a reset only zeroes the mapping's revisions, so re-sent rows come back
// under their old ids.
//
// Every function takes the caller's read-write connection and runs on the caller's thread.
// Failures are causes with a message; callers wrap them. Several threads may pull at once: the
// write lock serialises the applies, and the stale check makes a page applied twice a no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "library/db.h"

namespace kestrova::onedrive {

inline constexpr const char* kCloudDevice = "cloud:onedrive";

// A replica rule broken by the feed or a payload ("Invalid cloud event", "Cloud metadata is
// missing locator", …). Appliers throw it or db::Error; the apply turns both into its failure.
class ReplicaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- the feed records ----------------------------------------------------------------------

struct CloudEvent {
  std::string entity_kind;
  std::string entity_id;
  std::int64_t revision = 0;
  std::string operation;
  nlohmann::json payload;
};

struct CloudPage {
  std::vector<CloudEvent> events;
  std::int64_t next_sequence = 0;
  std::optional<std::string> feed_namespace;  // absent and null are the same
};

// Reads a page from the JSON of GET /sync/pull; the message names the field that does not fit.
Outcome<CloudPage> read_cloud_page(const nlohmann::json& value);

// ---- pull, apply, reset, purge -------------------------------------------------------------

// Pulls the page after the stored cursor (50 events asked for) and applies it. Returns the number
// of changes written: 0 when nothing was new or an account change reset the replica meanwhile, 1
// after a namespace change (the replica was reset; the next pull starts at cursor 0). A feed that
// no longer serves the cursor (410) resets the replica and is pulled again from the start. A
// failure other than an outage is kept (`cloud_replica_failure`) until a pull succeeds or the
// replica is reset.
Outcome<std::int64_t> pull_cloud_replica(db::Db& db);

// Applies one page. An event naming an asset id that could not serve as a locator host (outside
// [A-Za-z0-9_-]{1,200}) is skipped and logged, and the rest of the page goes in: refusing the page
// would hold the cursor, and the feed, there for good. So is an event naming an asset that is not
// the feed's (one of this computer's folders, or another device's): the feed writes OneDrive rows
// only. With an expected generation, a page fetched before a reset is dropped (0).
// Rows the page wrote into the hidden folder of a removed source (its last assets, sent after
// its removal) are purged before the page commits.
// With the cursor the page was requested after, a page that another puller overtook while it was
// in flight (the stored cursor moved past that cursor and past the page's end) is dropped (0)
// instead of failing as a cursor that moved backwards.
Outcome<std::int64_t> apply_cloud_replica_page(db::Db& db, const CloudPage& page,
                                               std::optional<std::int64_t> expected_generation,
                                               std::optional<std::int64_t> requested_after = std::nullopt);

// Drops the whole replica inside the caller's transaction: folders hidden and emptied, sources and
// assets tombstoned, command references and the output cache cleared, every mapping revision 0, the
// namespace forgotten, the generation raised. Throws db::Error.
void reset_cloud_replica(db::Db& db);

// Empties every hidden cloud folder (media and everything hanging off them, groups, collections,
// people) and zeroes the mapping revisions of their sources, so the feed re-applies those rows.
// The folder rows stay. Throws db::Error.
void purge_hidden_cloud_folders(db::Db& db);

// Installs reset_cloud_replica as the reset every account change runs.
void install_cloud_replica_reset();

// ---- lookups -------------------------------------------------------------------------------

// Throw db::Error.
std::int64_t cloud_replica_sequence(db::Db& db);
// The text of the last pull's failure while the feed keeps failing; none once a pull succeeded.
std::optional<std::string> cloud_replica_failure(db::Db& db);
bool cloud_sources_enabled_setting(db::Db& db);
// The live cloud source of a folder; none for a local folder or a tombstoned source.
std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id);
void store_cloud_replica_namespace(db::Db& db, const std::string& feed_namespace);

// This device's sync device id (the `local_device_id` setting) when its `devices` row exists.
std::optional<std::string> local_device_id(db::Db& db);

// The mapping's integer id of a cloud row, if any.
std::optional<std::int64_t> cloud_legacy_id(db::Db& db, const std::string& kind, const std::string& id);

struct ResolvedCloudAsset {
  std::int64_t id = 0;
  std::string media_type;  // "image" or "video"
};
// A OneDrive asset's media row. Throws ReplicaError "Cloud asset is not replicated" for any
// failure, including an asset that belongs to another device.
ResolvedCloudAsset resolve_cloud_asset(db::Db& db, const std::string& asset_id);

// ---- payload readers -----------------------------------------------------------------------

// A JSON string, else ReplicaError "Cloud metadata is missing {key}".
std::string cloud_payload_text(const nlohmann::json& payload, const char* key);
// A JSON integer within int64, or a string of an optional sign and decimal digits that fits;
// anything else reads as 0.
std::int64_t cloud_payload_integer(const nlohmann::json& payload, const char* key);
// Absent or null: none; else cloud_payload_integer.
std::optional<std::int64_t> cloud_payload_optional_integer(const nlohmann::json& payload, const char* key);
std::optional<std::string> cloud_payload_optional_text(const nlohmann::json& payload, const char* key);
std::optional<double> cloud_payload_optional_real(const nlohmann::json& payload, const char* key);

// ---- appliers (inside the page's transaction, triggers fenced) -------------------------------

// Each returns the integer id of the ordinary row it maps to (none when there is none).
std::optional<std::int64_t> apply_cloud_source(db::Db& db, const std::string& source_id, const nlohmann::json& payload,
                                               bool is_delete);
std::optional<std::int64_t> apply_cloud_asset(db::Db& db, const std::string& asset_id, const nlohmann::json& payload,
                                              bool is_delete);
void apply_cloud_asset_state(db::Db& db, const nlohmann::json& payload, bool is_delete);

// "zelm-cloud://{asset id}/{file name, form-urlencoded}".
std::string cloud_asset_locator(const std::string& asset_id, const std::string& filename);

// The folder counts exactly as defined for cloud folders, computed over the whole replica. The
// apply keeps the same numbers incrementally; tests and repair use this one.
void recount_all_cloud_folders(db::Db& db);

}  // namespace kestrova::onedrive
