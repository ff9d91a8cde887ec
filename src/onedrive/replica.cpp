#include "onedrive/replica.h"
#include "onedrive/replica_org_appliers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

const std::shared_ptr<spdlog::logger>& replica_log() {
  static const auto logger = logging::module_logger("onedrive");
  return logger;
}

constexpr std::size_t kPageEventLimit = 1250;

// The order puts every row after the rows it refers to: sources before assets and entities,
// entities before memberships, duplicate sets before their members, assets before states and
// face candidates.
constexpr std::array<std::string_view, 8> kKindOrder = {
    "source",           "asset",  "library_entity", "duplicate_set", "library_membership", "duplicate_membership",
    "asset_state",      "face_candidate"};

using EntityApplier = std::function<std::optional<std::int64_t>(db::Db&, const std::string& entity_id,
                                                                const nlohmann::json& payload, bool is_delete)>;

[[noreturn]] void unsupported_kind() { throw ReplicaError("Unsupported cloud metadata kind; update Zelm"); }

// Appliers that map to no ordinary row answer none, so the mapping keeps no legacy id for them.
template <typename F>
EntityApplier without_row(F apply) {
  return [apply](db::Db& db, const std::string&, const nlohmann::json& payload,
                 bool is_delete) -> std::optional<std::int64_t> {
    apply(db, payload, is_delete);
    return std::nullopt;
  };
}

const std::map<std::string_view, EntityApplier>& applier_table() {
  static const std::map<std::string_view, EntityApplier> table = {
      {"source", apply_cloud_source},
      {"asset", apply_cloud_asset},
      {"asset_state", without_row(apply_cloud_asset_state)},
      {"library_entity", apply_cloud_library_entity},
      {"duplicate_set",
       [](db::Db& db, const std::string& id, const nlohmann::json& payload, bool is_delete)
           -> std::optional<std::int64_t> { return apply_cloud_duplicate_set(db, id, payload, is_delete); }},
      {"library_membership", without_row(apply_cloud_library_membership)},
      {"duplicate_membership", without_row(apply_cloud_duplicate_membership)},
      {"face_candidate", without_row(apply_cloud_face_candidate)},
  };
  return table;
}

// The asset id becomes the host of its `zelm-cloud://` locator, read back by the content scheme:
// anything beyond these characters ("a/b", "x:1", "") would name another asset there.
bool is_valid_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Refusing the page for such an id would wedge the feed: the cursor stays, the service sends the
// same page again, and the library never updates. The asset is left out instead, with the rows
// that name it (its state, memberships and face candidates could not resolve it anyway).
std::optional<std::string_view> unusable_asset_id(const CloudEvent& event) {
  if (event.entity_kind == "asset") {
    if (!is_valid_asset_id(event.entity_id)) return event.entity_id;
    return std::nullopt;
  }
  if (!event.payload.is_object()) return std::nullopt;
  const auto named = event.payload.find("asset_id");
  if (named == event.payload.end() || !named->is_string()) return std::nullopt;
  const auto& id = named->get_ref<const std::string&>();
  if (is_valid_asset_id(id)) return std::nullopt;
  return id;
}

// The asset an event acts on: the asset's own id, or the asset its payload names.
std::optional<std::string_view> named_asset_id(const CloudEvent& event) {
  if (event.entity_kind == "asset") return event.entity_id;
  if (!event.payload.is_object()) return std::nullopt;
  const auto named = event.payload.find("asset_id");
  if (named == event.payload.end() || !named->is_string()) return std::nullopt;
  return named->get_ref<const std::string&>();
}

// Whether the id already names media of this computer (or of another device's source): such rows
// are not the feed's to write. Without this check a page naming a local photo's id hid it from its
// folder, moved it under OneDrive and dropped its favourite.
bool names_foreign_asset(db::Db& db, std::string_view asset_id) {
  return db.query_int64(
                 "SELECT EXISTS(SELECT 1 FROM media_assets WHERE id=?1 AND device_id IS NOT ?2) OR "
                 "EXISTS(SELECT 1 FROM images i JOIN folders f ON f.id=i.folder_id WHERE i.asset_uuid=?1 AND NOT "
                 "EXISTS(SELECT 1 FROM media_sources s WHERE s.id=f.source_uuid AND s.device_id=?2)) OR "
                 "EXISTS(SELECT 1 FROM videos v JOIN folders f ON f.id=v.folder_id WHERE v.asset_uuid=?1 AND NOT "
                 "EXISTS(SELECT 1 FROM media_sources s WHERE s.id=f.source_uuid AND s.device_id=?2))",
                 std::string(asset_id), kCloudDevice)
             .value_or(0) != 0;
}

// The source an event writes or files its row under: the source's own id, or the one its payload
// names.
std::optional<std::string_view> named_source_id(const CloudEvent& event) {
  if (event.entity_kind == "source") return event.entity_id;
  if (!event.payload.is_object()) return std::nullopt;
  const auto named = event.payload.find("source_id");
  if (named == event.payload.end() || !named->is_string()) return std::nullopt;
  return named->get_ref<const std::string&>();
}

// Whether the id names a source of this computer or of another device: its folder and source row
// are not the feed's to write (the folder's source id is unique, so the page would fail for good).
bool names_foreign_source(db::Db& db, std::string_view source_id) {
  return db.query_int64(
                 "SELECT EXISTS(SELECT 1 FROM media_sources WHERE id=?1 AND device_id IS NOT ?2) OR "
                 "EXISTS(SELECT 1 FROM folders f WHERE f.source_uuid=?1 AND NOT EXISTS(SELECT 1 FROM media_sources s "
                 "WHERE s.id=f.source_uuid AND s.device_id=?2))",
                 std::string(source_id), kCloudDevice)
             .value_or(0) != 0;
}

// The collection, group or person an event writes or adds members to: (entity type, id).
std::optional<std::pair<std::string, std::string>> named_library_entity(const CloudEvent& event) {
  if (event.entity_kind != "library_entity" && event.entity_kind != "library_membership") return std::nullopt;
  const auto type = cloud_payload_optional_text(event.payload, "entity_type");
  if (!type) return std::nullopt;
  if (event.entity_kind == "library_entity") return std::make_pair(*type, event.entity_id);
  const auto id = cloud_payload_optional_text(event.payload, "entity_id");
  if (!id) return std::nullopt;
  return std::make_pair(*type, *id);
}

// The id is the feed's: cut and quoted so a log line stays one readable line.
std::string loggable_id(std::string_view id) {
  constexpr std::size_t kShown = 64;
  return nlohmann::json(std::string(id.substr(0, kShown))).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         (id.size() > kShown ? "…" : "");
}


// ---- folder counts ----
//
// A cloud folder's counts are: its images rows, its videos rows, and the live assets of its source
// whose index state is "ready". Recounting every cloud folder after each page would read the whole
// replica per page, so the apply keeps the numbers as it goes: the stored counts are exact after
// every committed page (and after a reset), each asset change moves them by the difference of the
// asset's contribution before and after it, and a folder a source change touched (or emptied by a
// purge) is counted exactly once at the end of the page.

struct Contribution {
  std::optional<std::int64_t> image_folder;
  std::optional<std::int64_t> video_folder;
  std::optional<std::int64_t> indexed_folder;
};

struct FolderCounts {
  std::int64_t images = 0;
  std::int64_t videos = 0;
  std::int64_t indexed = 0;
};

class CountTracker {
 public:
  explicit CountTracker(db::Db& db) : db_(db) {}

  Contribution contribution(const std::string& asset_id) {
    auto query = db_.prepare(
        "SELECT (SELECT folder_id FROM images WHERE asset_uuid = ?1), (SELECT folder_id FROM videos WHERE asset_uuid = "
        "?1), (SELECT f.id FROM media_assets a JOIN cloud_asset_index_state s ON s.asset_id = a.id JOIN folders f ON "
        "f.source_uuid = a.source_id WHERE a.id = ?1 AND a.deleted_at IS NULL AND s.status = 'ready')");
    query.bind(1, asset_id);
    Contribution out;
    if (query.step()) {
      out.image_folder = query.column_optional_int64(0);
      out.video_folder = query.column_optional_int64(1);
      out.indexed_folder = query.column_optional_int64(2);
    }
    return out;
  }

  // Records the folders' stored counts before the change that follows can touch them.
  void remember(const Contribution& c) {
    for (const auto& folder : {c.image_folder, c.video_folder, c.indexed_folder}) {
      if (folder) base(*folder);
    }
  }

  void moved(const Contribution& before, const Contribution& after) {
    remember(after);
    if (before.image_folder) counts_[*before.image_folder].images -= 1;
    if (after.image_folder) counts_[*after.image_folder].images += 1;
    if (before.video_folder) counts_[*before.video_folder].videos -= 1;
    if (after.video_folder) counts_[*after.video_folder].videos += 1;
    if (before.indexed_folder) counts_[*before.indexed_folder].indexed -= 1;
    if (after.indexed_folder) counts_[*after.indexed_folder].indexed += 1;
  }

  void count_exactly(std::int64_t folder_id) { exact_.insert(folder_id); }
  void count_hidden_exactly() {
    auto query = db_.prepare("SELECT id FROM folders WHERE cloud_hidden = 1");
    while (query.step()) exact_.insert(query.column_int64(0));
  }

  void write() {
    for (std::int64_t folder : exact_) counts_.erase(folder);
    for (const auto& [folder, counts] : counts_) {
      db_.execute(
          "UPDATE folders SET images_count = ?2, videos_count = ?3, indexed_count = ?4 WHERE id = ?1 AND id IN "
          "(SELECT legacy_folder_id FROM media_sources WHERE device_id = ?5)",
          folder, counts.images, counts.videos, counts.indexed, kCloudDevice);
    }
    for (std::int64_t folder : exact_) recount_folder(folder);
  }

  static void recount_folder(db::Db& db, std::int64_t folder) {
    db.execute(
        "UPDATE folders SET images_count = (SELECT COUNT(*) FROM images WHERE folder_id = folders.id), "
        "videos_count = (SELECT COUNT(*) FROM videos WHERE folder_id = folders.id), "
        "indexed_count = (SELECT COUNT(*) FROM media_assets a JOIN cloud_asset_index_state s ON s.asset_id = a.id "
        "WHERE a.source_id = folders.source_uuid AND a.deleted_at IS NULL AND s.status = 'ready') "
        "WHERE id = ?1 AND id IN (SELECT legacy_folder_id FROM media_sources WHERE device_id = ?2)",
        folder, kCloudDevice);
  }

 private:
  void recount_folder(std::int64_t folder) { recount_folder(db_, folder); }

  void base(std::int64_t folder) {
    if (counts_.contains(folder)) return;
    auto query = db_.prepare("SELECT images_count, videos_count, indexed_count FROM folders WHERE id = ?1");
    query.bind(1, folder);
    FolderCounts counts;
    if (query.step()) counts = {query.column_int64(0), query.column_int64(1), query.column_int64(2)};
    counts_.emplace(folder, counts);
  }

  db::Db& db_;
  std::map<std::int64_t, FolderCounts> counts_;
  std::set<std::int64_t> exact_;
};

std::optional<std::string> payload_text_field(const nlohmann::json& payload, const char* key) {
  return cloud_payload_optional_text(payload, key);
}

void upsert_mapping(db::Db& db, const CloudEvent& event, std::optional<std::int64_t> legacy_id) {
  db.execute(
      "INSERT INTO cloud_replica_rows(kind,id,revision,legacy_id,source_id,asset_id,entity_id,entity_type) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(kind,id) DO UPDATE SET revision=excluded.revision,"
      "source_id=excluded.source_id,asset_id=excluded.asset_id,entity_id=excluded.entity_id,"
      "entity_type=excluded.entity_type,legacy_id=COALESCE(excluded.legacy_id,cloud_replica_rows.legacy_id)",
      event.entity_kind, event.entity_id, event.revision, legacy_id, payload_text_field(event.payload, "source_id"),
      payload_text_field(event.payload, "asset_id"), payload_text_field(event.payload, "entity_id"),
      payload_text_field(event.payload, "entity_type"));
}

// Runs the checks and the applier of one event; returns whether it was written (not stale).
bool apply_event(db::Db& db, const CloudEvent& event, CountTracker& counts) {
  const auto stored = db.query_int64("SELECT revision FROM cloud_replica_rows WHERE kind=?1 AND id=?2",
                                     event.entity_kind, event.entity_id);
  if (stored && *stored >= event.revision) return false;
  if (event.revision <= 0 || (event.operation != "upsert" && event.operation != "delete")) {
    throw ReplicaError("Invalid cloud event");
  }
  if (event.payload.is_object()) {
    auto device = event.payload.find("device_id");
    if (device != event.payload.end() && device->is_string() && device->get_ref<const std::string&>() != kCloudDevice) {
      throw ReplicaError("Cloud feed contains a desktop-owned row");
    }
  }
  const bool is_delete = event.operation == "delete";
  const auto& applier = applier_table().at(event.entity_kind);

  std::optional<std::int64_t> legacy_id;
  if (event.entity_kind == "asset") {
    const Contribution before = counts.contribution(event.entity_id);
    counts.remember(before);
    legacy_id = applier(db, event.entity_id, event.payload, is_delete);
    counts.moved(before, counts.contribution(event.entity_id));
  } else {
    legacy_id = applier(db, event.entity_id, event.payload, is_delete);
    if (event.entity_kind == "source") {
      if (legacy_id) counts.count_exactly(*legacy_id);
      if (is_delete) counts.count_hidden_exactly();
    }
  }
  upsert_mapping(db, event, legacy_id);
  return true;
}

bool hidden_folders_hold_rows(db::Db& db) {
  return db.query_int64(
                 "SELECT EXISTS(SELECT 1 FROM folders f WHERE f.cloud_hidden=1 AND (EXISTS(SELECT 1 FROM images WHERE "
                 "folder_id=f.id) OR EXISTS(SELECT 1 FROM videos WHERE folder_id=f.id) OR EXISTS(SELECT 1 FROM groups "
                 "WHERE folder_id=f.id) OR EXISTS(SELECT 1 FROM collections WHERE folder_id=f.id) OR EXISTS(SELECT 1 "
                 "FROM faces WHERE folder_id=f.id)))")
             .value_or(0) != 0;
}

std::int64_t auth_generation(db::Db& db) {
  return db.query_int64("SELECT auth_generation FROM cloud_replica_control WHERE id=1").value_or(0);
}

void commit(db::Transaction& tx) { tx.commit(); }

// The feed's end answered again, as every pull of an idle library is: nothing would change, so
// no write lock is taken and nothing is committed (a commit would keep the log from being emptied).
bool page_changes_nothing(db::Db& db, const CloudPage& page, std::optional<std::int64_t> expected_generation) {
  if (!page.events.empty() || page.next_sequence != cloud_replica_sequence(db)) return false;
  if (expected_generation && auth_generation(db) != *expected_generation) return false;
  if (page.feed_namespace &&
      db.query_text("SELECT value FROM app_settings WHERE key='cloud_replica_namespace'") != *page.feed_namespace) {
    return false;
  }
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM app_settings WHERE key='cloud_replica_catching_up')")
             .value_or(1) == 0 &&
         !hidden_folders_hold_rows(db);
}

Outcome<std::int64_t> apply_page_in_transaction(db::Db& db, const CloudPage& page,
                                                std::optional<std::int64_t> expected_generation,
                                                std::optional<std::int64_t> requested_after) {
  if (page_changes_nothing(db, page, expected_generation)) return std::int64_t{0};
  db::Transaction tx(db);
  if (expected_generation && auth_generation(db) != *expected_generation) {
    commit(tx);
    return std::int64_t{0};
  }
  if (page.feed_namespace) {
    auto stored = db.query_text("SELECT value FROM app_settings WHERE key='cloud_replica_namespace'");
    if (stored && *stored != *page.feed_namespace) {
      reset_cloud_replica(db);
      store_cloud_replica_namespace(db, *page.feed_namespace);
      commit(tx);
      return std::int64_t{1};
    }
    store_cloud_replica_namespace(db, *page.feed_namespace);
  }
  const std::int64_t current = cloud_replica_sequence(db);
  if (page.next_sequence < current) {
    // Pullers run concurrently (the sync worker, actions, the background task): one that fetched
    // an earlier page than another one has since applied holds nothing new.
    if (requested_after && *requested_after < current && page.next_sequence >= *requested_after) {
      commit(tx);
      return std::int64_t{0};
    }
    throw ReplicaError("Cloud metadata cursor moved backwards");
  }
  db.execute("UPDATE cloud_replica_control SET applying=1 WHERE id=1");
  // A page with nothing after the cursor is the feed's end: every source the service still has
  // has come back since the last reset, so the ones that did not are gone.
  if (page.events.empty()) db.execute("DELETE FROM app_settings WHERE key='cloud_replica_catching_up'");
  db.execute(
      "INSERT OR IGNORE INTO devices(id,name,platform,created_at,updated_at) VALUES(?1,'OneDrive','cloud',0,0)",
      kCloudDevice);

  CountTracker counts(db);
  std::int64_t written = 0;
  std::int64_t skipped = 0;
  for (std::string_view kind : kKindOrder) {
    for (const auto& event : page.events) {
      if (event.entity_kind != kind) continue;
      if (const auto bad = unusable_asset_id(event)) {
        replica_log()->warn("Cloud {} event {} skipped: unusable asset id {}", event.entity_kind,
                            loggable_id(event.entity_id), loggable_id(*bad));
        ++skipped;
        continue;
      }
      if (const auto named = named_asset_id(event); named && names_foreign_asset(db, *named)) {
        replica_log()->warn("Cloud {} event {} skipped: asset {} is not a OneDrive asset", event.entity_kind,
                            loggable_id(event.entity_id), loggable_id(*named));
        ++skipped;
        continue;
      }
      if (const auto source = named_source_id(event); source && names_foreign_source(db, *source)) {
        replica_log()->warn("Cloud {} event {} skipped: source {} is not a OneDrive source", event.entity_kind,
                            loggable_id(event.entity_id), loggable_id(*source));
        ++skipped;
        continue;
      }
      // A cloud id equal to a local collection's, group's or person's would fail the page on the
      // unique id and hold the cursor for good; the local row is not the feed's to change.
      if (const auto entity = named_library_entity(event);
          entity && names_foreign_library_entity(db, entity->first, entity->second)) {
        replica_log()->warn("Cloud {} event {} skipped: {} {} is not a OneDrive {}", event.entity_kind,
                            loggable_id(event.entity_id), entity->first, loggable_id(entity->second), entity->first);
        ++skipped;
        continue;
      }
      if (apply_event(db, event, counts)) ++written;
    }
  }
  for (const auto& event : page.events) {
    if (std::find(kKindOrder.begin(), kKindOrder.end(), event.entity_kind) == kKindOrder.end()) unsupported_kind();
  }
  // A source removed in this page (or earlier) while the service still sends its assets and
  // albums: they were written into its hidden folder, where nothing shows or removes them.
  if (hidden_folders_hold_rows(db)) {
    purge_hidden_cloud_folders(db);
    counts.count_hidden_exactly();
  }
  counts.write();
  db.execute("UPDATE cloud_replica_control SET applying=0,sequence=?1 WHERE id=1", page.next_sequence);
  commit(tx);
  if (skipped > 0) {
    replica_log()->warn("Cloud replica page up to {} applied without {} event(s) naming unusable or foreign ids",
                        page.next_sequence, skipped);
  }
  return written;
}

Outcome<std::int64_t> read_i64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return ContextError(fmt::format("missing field `{}`", key));
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return ContextError(fmt::format("invalid value for `{}`: integer out of range for i64", key));
    }
    return it->get<std::int64_t>();
  }
  return ContextError(fmt::format("invalid type for `{}`: expected i64", key));
}

Outcome<std::string> read_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return ContextError(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return ContextError(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

}  // namespace

// ---- the feed records ----

Outcome<CloudPage> read_cloud_page(const nlohmann::json& value) {
  if (!value.is_object()) return ContextError("invalid type: expected a page object");
  CloudPage page;
  auto events = value.find("events");
  if (events == value.end()) return ContextError("missing field `events`");
  if (!events->is_array()) return ContextError("invalid type for `events`: expected an array");
  auto next = read_i64(value, "next_sequence");
  if (!next.ok()) return std::move(next).error();
  page.next_sequence = next.value();
  if (auto ns = value.find("namespace"); ns != value.end() && !ns->is_null()) {
    if (!ns->is_string()) return ContextError("invalid type for `namespace`: expected a string");
    page.feed_namespace = ns->get<std::string>();
  }
  page.events.reserve(events->size());
  for (const auto& item : *events) {
    if (!item.is_object()) return ContextError("invalid type for an event: expected an object");
    CloudEvent event;
    auto kind = read_string(item, "entity_kind");
    if (!kind.ok()) return std::move(kind).error();
    auto id = read_string(item, "entity_id");
    if (!id.ok()) return std::move(id).error();
    auto revision = read_i64(item, "revision");
    if (!revision.ok()) return std::move(revision).error();
    auto operation = read_string(item, "operation");
    if (!operation.ok()) return std::move(operation).error();
    auto payload = item.find("payload");
    if (payload == item.end()) return ContextError("missing field `payload`");
    event.entity_kind = std::move(kind).value();
    event.entity_id = std::move(id).value();
    event.revision = revision.value();
    event.operation = std::move(operation).value();
    event.payload = *payload;
    page.events.push_back(std::move(event));
  }
  return page;
}

// ---- pull, apply, reset, purge ----

namespace {

Outcome<std::int64_t> pull_page(db::Db& db, bool may_restart);

// A 410 says the service no longer keeps the changes after this cursor (the feed was compacted):
// the replica starts over from the beginning, as after a namespace change. Asking again at the
// same cursor would fail the same way for good.
Outcome<std::int64_t> restart_compacted_feed(db::Db& db, std::int64_t cursor, std::int64_t generation) {
  replica_log()->warn("The cloud feed no longer serves the changes after {}; the replica starts over", cursor);
  try {
    db::Transaction tx(db);
    // Another puller or an account change may have reset it meanwhile; once is enough.
    if (auth_generation(db) == generation && cloud_replica_sequence(db) == cursor) reset_cloud_replica(db);
    commit(tx);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  return pull_page(db, false);
}

Outcome<std::int64_t> pull_page(db::Db& db, bool may_restart) {
  std::optional<std::string> device;
  std::int64_t cursor = 0;
  std::int64_t generation = 0;
  try {
    device = local_device_id(db);
    if (!device) return ContextError("local device record is missing");
    cursor = cloud_replica_sequence(db);
    generation = auth_generation(db);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  const std::string path = "/sync/pull?" + http::form_encode_pairs({{"device_id", *device},
                                                                     {"after", std::to_string(cursor)},
                                                                     {"limit", "50"}});
  auto answer = cloud_source_request("GET", path, std::nullopt);
  if (!answer.ok()) {
    const ErrorCause* status = answer.error().first_status();
    if (status != nullptr && status->status == 410 && cursor > 0 && may_restart) {
      return restart_compacted_feed(db, cursor, generation);
    }
    return std::move(answer).error();
  }
  auto page = read_cloud_page(answer.value());
  if (!page.ok()) return std::move(page).error();
  return apply_cloud_replica_page(db, page.value(), generation, cursor);
}

}  // namespace

Outcome<std::int64_t> pull_cloud_replica(db::Db& db) {
  auto pulled = pull_page(db, true);
  // Kept until a pull succeeds, an outage too: a failure would otherwise only reach whoever
  // happened to pull, while every later pull failed the same way and the cards showed nothing.
  try {
    const auto stored = cloud_replica_failure(db);
    if (pulled.ok() && stored) {
      db.execute("DELETE FROM app_settings WHERE key='cloud_replica_failure'");
    } else if (!pulled.ok() && stored != pulled.error().message()) {
      db.execute(
          "INSERT INTO app_settings(key,value) VALUES('cloud_replica_failure',?1) ON CONFLICT(key) DO UPDATE SET "
          "value=excluded.value",
          pulled.error().message());
    }
  } catch (const db::Error& e) {
    replica_log()->warn("The cloud replica's pull state could not be recorded: {}", e.what());
  }
  return pulled;
}

Outcome<std::int64_t> apply_cloud_replica_page(db::Db& db, const CloudPage& page,
                                               std::optional<std::int64_t> expected_generation,
                                               std::optional<std::int64_t> requested_after) {
  if (page.events.size() > kPageEventLimit) return ContextError("Cloud page exceeds the metadata limit");
  try {
    return apply_page_in_transaction(db, page, expected_generation, requested_after);
  } catch (const ReplicaError& e) {
    return ContextError(e.what());
  } catch (const db::Error& e) {
    replica_log()->warn("Cloud replica page was rolled back: {}", e.what());
    return ContextError(e.what());
  }
}

void reset_cloud_replica(db::Db& db) {
  db.execute("UPDATE cloud_replica_control SET applying=1,sequence=0,auth_generation=auth_generation+1");
  db.execute("UPDATE folders SET cloud_hidden=1 WHERE source_uuid IN (SELECT id FROM media_sources WHERE device_id=?1)",
             kCloudDevice);
  purge_hidden_cloud_folders(db);
  db.execute("DELETE FROM cloud_command_refs");
  db.execute("DELETE FROM cloud_output_cache");
  db.execute("UPDATE media_sources SET deleted_at=1 WHERE device_id=?1", kCloudDevice);
  db.execute("UPDATE media_assets SET deleted_at=1 WHERE device_id=?1", kCloudDevice);
  // Every cloud folder is now empty and every cloud asset tombstoned, so zero is what a recount
  // would give; writing it here keeps the stored counts exact between pages, which the page
  // apply relies on to count incrementally.
  db.execute(
      "UPDATE folders SET images_count=0,videos_count=0,indexed_count=0 WHERE id IN (SELECT legacy_folder_id FROM "
      "media_sources WHERE device_id=?1)",
      kCloudDevice);
  db.execute("UPDATE cloud_replica_rows SET revision=0");
  db.execute("DELETE FROM app_settings WHERE key IN ('cloud_replica_namespace','cloud_replica_failure')");
  db.execute(
      "INSERT INTO app_settings(key,value) VALUES('cloud_replica_catching_up','1') ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  db.execute("UPDATE cloud_replica_control SET applying=0");
}

void purge_hidden_cloud_folders(db::Db& db) {
  // Table and column names are fixed words of this file; nothing from outside enters the text.
  static const std::string kHidden = "SELECT id FROM folders WHERE cloud_hidden=1";
  static const std::vector<std::string> kStatements = [] {
    const std::string images = "SELECT id FROM images WHERE folder_id IN (" + kHidden + ")";
    const std::string videos = "SELECT id FROM videos WHERE folder_id IN (" + kHidden + ")";
    std::vector<std::string> out;
    for (const char* table : {"duplicate_items", "group_images", "collection_images", "favorite_images", "reimagines",
                              "face_images", "face_image_embeddings"}) {
      out.push_back(fmt::format("DELETE FROM {} WHERE image_id IN ({})", table, images));
    }
    out.push_back(fmt::format("DELETE FROM image_embeddings WHERE id IN ({})", images));
    out.push_back(fmt::format("DELETE FROM images WHERE folder_id IN ({})", kHidden));
    for (const char* table : {"video_embedding_timestamps", "video_embeddings", "face_videos", "face_video_embeddings",
                              "collection_videos", "favorite_videos"}) {
      out.push_back(fmt::format("DELETE FROM {} WHERE video_id IN ({})", table, videos));
    }
    out.push_back(fmt::format("DELETE FROM videos WHERE folder_id IN ({})", kHidden));
    out.push_back(fmt::format(
        "DELETE FROM group_keywords WHERE group_id IN (SELECT id FROM groups WHERE folder_id IN ({}))", kHidden));
    for (const char* table : {"groups", "collections", "faces"}) {
      out.push_back(fmt::format("DELETE FROM {} WHERE folder_id IN ({})", table, kHidden));
    }
    out.push_back(fmt::format(
        "UPDATE cloud_replica_rows SET revision=0 WHERE source_id IN (SELECT source_uuid FROM folders WHERE id IN ({}))",
        kHidden));
    return out;
  }();
  // An empty hidden set is the common case of a reset on a library without cloud folders; the
  // statements would still scan the vector tables.
  if (db.query_int64("SELECT EXISTS(" + kHidden + ")").value_or(0) == 0) return;
  for (const auto& sql : kStatements) db.execute(sql);
}

void install_cloud_replica_reset() { api::set_cloud_replica_reset([](db::Db& db) { reset_cloud_replica(db); }); }

void recount_all_cloud_folders(db::Db& db) {
  std::vector<std::int64_t> folders;
  {
    auto query = db.prepare(
        "SELECT legacy_folder_id FROM media_sources WHERE device_id=?1 AND legacy_folder_id IS NOT NULL");
    query.bind(1, kCloudDevice);
    while (query.step()) folders.push_back(query.column_int64(0));
  }
  for (std::int64_t folder : folders) CountTracker::recount_folder(db, folder);
}

// ---- lookups ----

std::optional<std::string> cloud_replica_failure(db::Db& db) {
  return db.query_text("SELECT value FROM app_settings WHERE key='cloud_replica_failure'");
}

std::int64_t cloud_replica_sequence(db::Db& db) {
  return db.query_int64("SELECT sequence FROM cloud_replica_control WHERE id=1").value_or(0);
}

bool cloud_sources_enabled_setting(db::Db& db) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM app_settings WHERE key='cloud_sources_enabled' AND value='true')")
             .value_or(0) != 0;
}

std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id) {
  return db.query_text("SELECT id FROM media_sources WHERE legacy_folder_id=?1 AND device_id=?2 AND deleted_at IS NULL",
                       folder_id, kCloudDevice);
}

void store_cloud_replica_namespace(db::Db& db, const std::string& feed_namespace) {
  db.execute(
      "INSERT INTO app_settings(key,value) VALUES('cloud_replica_namespace',?1) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      feed_namespace);
}

std::optional<std::int64_t> cloud_legacy_id(db::Db& db, const std::string& kind, const std::string& id) {
  return db.query_int64("SELECT legacy_id FROM cloud_replica_rows WHERE kind=?1 AND id=?2", kind, id);
}

ResolvedCloudAsset resolve_cloud_asset(db::Db& db, const std::string& asset_id) {
  try {
    auto query = db.prepare(
        "SELECT COALESCE(a.legacy_image_id,a.legacy_video_id,r.legacy_id),a.media_type FROM media_assets a LEFT JOIN "
        "cloud_replica_rows r ON r.id=a.id AND r.kind='asset' WHERE a.id=?1 AND a.device_id=?2");
    query.bind_all(asset_id, kCloudDevice);
    if (query.step() && !query.column_is_null(0)) return {query.column_int64(0), query.column_text(1)};
  } catch (const db::Error&) {
  }
  throw ReplicaError("Cloud asset is not replicated");
}

// ---- payload readers ----

namespace {
const nlohmann::json* payload_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::int64_t decimal_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && text.front() == '-' ) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign so that INT64_MIN fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}
}  // namespace

std::string cloud_payload_text(const nlohmann::json& payload, const char* key) {
  const auto* value = payload_member(payload, key);
  if (value == nullptr || !value->is_string()) throw ReplicaError(fmt::format("Cloud metadata is missing {}", key));
  return value->get<std::string>();
}

std::int64_t cloud_payload_integer(const nlohmann::json& payload, const char* key) {
  const auto* value = payload_member(payload, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) return decimal_or_zero(value->get_ref<const std::string&>());
  return 0;
}

std::optional<std::int64_t> cloud_payload_optional_integer(const nlohmann::json& payload, const char* key) {
  const auto* value = payload_member(payload, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return cloud_payload_integer(payload, key);
}

std::optional<std::string> cloud_payload_optional_text(const nlohmann::json& payload, const char* key) {
  const auto* value = payload_member(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> cloud_payload_optional_real(const nlohmann::json& payload, const char* key) {
  const auto* value = payload_member(payload, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> local_device_id(db::Db& db) {
  auto id = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
  if (!id || id->empty()) return std::nullopt;
  if (db.query_int64("SELECT EXISTS(SELECT 1 FROM devices WHERE id = ?1)", *id).value_or(0) == 0) return std::nullopt;
  return id;
}

}  // namespace kestrova::onedrive
