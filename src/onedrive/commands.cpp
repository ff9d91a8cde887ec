/*
 * Carries out the OneDrive requests of the front end. A request names an action and its arguments;
 * the action is found in a fixed table, talks to the service or the local library, and answers
 * with JSON. Changes to sources are followed by a replica pull, so the local tables catch up
 * before the answer is returned. Playback bypasses the table because it alone needs the progress
 * sink. Inner steps report ContextError, and onedrive_request turns it into the AppError the front
 * end receives. Service requests made directly here run with no database connection open.
 */
#include "onedrive/commands.h"

#include <functional>
#include <limits>
#include <map>

#include "base/logging.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/vault.h"
#include "library/app_settings.h"
#include "onedrive/cloud_commands.h"
#include "onedrive/cloud_media_cache.h"
#include "onedrive/cloud_playback.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"

namespace kestrova::onedrive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The static is built on the first call, so no logger is created during program start-up.
const std::shared_ptr<spdlog::logger>& commands_log() {
  static const auto logger = logging::module_logger("onedrive::commands");
  return logger;
}

constexpr std::string_view kNotAvailable = "This feature is not available yet";

// Missing, null and wrongly typed values all give nullopt, so an action needs only one "Missing …"
// message for them. An empty string counts as present.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps "absent" apart from false: "cache" insists on the flag being given, while "add" falls back
// to false. The number 1 or the text "true" counts as absent.
std::optional<bool> flag_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Passes a value on whatever its type, with null for a missing one, and so leaves judging it to
// the service.
json any_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

// Opens one connection for a step; the opener's display text is the step's failure.
template <typename F>
auto with_connection(const fs::path& library_dir, F&& body) -> Outcome<std::invoke_result_t<F, db::Db&>> {
  // The connection belongs to this call, so the body must not keep a reference to it. Exceptions
  // other than db::Error pass through to onedrive_request.
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  try {
    // A void body needs its own branch, because its call yields nothing from which an Outcome
    // could be built.
    if constexpr (std::is_void_v<std::invoke_result_t<F, db::Db&>>) {
      body(opened.value());
      return {};
    } else {
      return body(opened.value());
    }
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// Callers need only know that the pull succeeded, so its value is dropped.
Outcome<void> pull_once(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  auto pulled = pull_cloud_replica(opened.value());
  if (!pulled.ok()) return std::move(pulled).error();
  return {};
}

// "local" tells the service that this computer indexes the source's assets itself.
std::string inference_mode(const fs::path& library_dir, bool detect_faces) {
  // Local face detection matters only when faces are wanted: with local indexing off and local
  // face detection on, a source with detect_faces true is "local" and one with false is "remote".
  const bool local =
      is_local_indexing_enabled(library_dir) || (detect_faces && is_local_face_detection_enabled(library_dir));
  return local ? "local" : "remote";
}

// A failed request skips the pull. A failed pull replaces the answer with its error, so success
// means that the library has pulled since the change.
Outcome<json> post_then_pull(const fs::path& library_dir, const std::string& path, const json& body) {
  auto answer = cloud_source_request("POST", path, body);
  if (!answer.ok()) return answer;
  if (auto pulled = pull_once(library_dir); !pulled.ok()) return std::move(pulled).error();
  return answer;
}

Outcome<json> action_add(const fs::path& library_dir, const json& args) {
  const bool detect_faces = flag_arg(args, "detect_faces").value_or(false);
  const json body = {{"drive", any_arg(args, "drive")},
                     {"item", any_arg(args, "item")},
                     {"detect_faces", detect_faces},
                     {"inference_mode", inference_mode(library_dir, detect_faces)}};
  auto answer = cloud_source_request("POST", "/providers/onedrive/sources", body);
  if (!answer.ok()) return answer;
  auto source_id = text_arg(answer.value(), "source_id");
  if (!source_id) return ContextError("Missing cloud source");
  // The id exists only once the service has answered, and the cache policy has to be in place
  // before the pull below brings in the source's row.
  if (auto cached = set_onedrive_cache_options(library_dir, *source_id,
                                               flag_arg(args, "retain_originals").value_or(false), read_limit_gib(args));
      !cached.ok()) {
    return std::move(cached).error();
  }
  if (auto pulled = pull_once(library_dir); !pulled.ok()) return std::move(pulled).error();
  // Comes last, so the setting is switched on only after the source has been added and pulled.
  if (auto enabled = with_connection(library_dir, enable_cloud_sources); !enabled.ok()) return std::move(enabled).error();
  return answer;
}

// The sources as the library knows them, for a status while the service cannot be reached: the
// cards still show their folders, limits and why they are not current. None when the library
// holds no OneDrive source.
std::optional<json> local_status(const fs::path& library_dir, const ContextError& outage) {
  auto opened = db::open_library_database(library_dir);
  // Every failure in here gives nullopt, which makes action_status report the original outage
  // rather than a second error about the library.
  if (!opened.ok()) return std::nullopt;
  db::Db& db = opened.value();
  json sources = json::array();
  try {
    // A recorded replica failure takes precedence over the current outage message and is shown on
    // every source.
    const std::string shown = cloud_replica_failure(db).value_or(outage.message());
    auto query = db.prepare(
        "SELECT s.id,s.display_name,f.detect_faces,f.non_repeating_groups FROM media_sources s LEFT JOIN folders f ON "
        "f.id=s.legacy_folder_id WHERE s.device_id=?1 AND s.deleted_at IS NULL ORDER BY s.created_at,s.id");
    query.bind(1, kCloudDevice);
    while (query.step()) {
      // Mirrors the fields of a service answer. What only the service knows is null or empty, and
      // action_status adds the cache fields to these entries just as it does to real ones.
      sources.push_back({{"source_id", query.column_text(0)},
                         {"name", query.column_text(1)},
                         {"last_sync", nullptr},
                         {"last_error", shown},
                         {"detect_faces", query.column_int64(2) != 0},
                         {"non_repeating_groups", query.column_int64(3) != 0},
                         {"indexing", json::array()},
                         {"operations", json::array()}});
    }
  } catch (const db::Error&) {
    return std::nullopt;
  }
  if (sources.empty()) return std::nullopt;
  // Sources exist only through a connected account; the service will say otherwise once it answers.
  return json{{"connected", true}, {"client_id_configured", true}, {"sources", std::move(sources)}};
}

// Asks the service first, falls back to local_status when it cannot be reached, then adds to each
// source what only this computer knows: its folder, cache policy and cached bytes.
Outcome<json> action_status(const fs::path& library_dir) {
  auto answer = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
  if (!answer.ok()) {
    // Only an unreachable service is papered over with local data; any other error goes back to
    // the caller as it is.
    if (!network::is_remote_unavailable_error(answer.error())) return answer;
    auto local = local_status(library_dir, answer.error());
    if (!local) return answer;
    answer = std::move(*local);
  }
  json status = std::move(answer).value();
  // An answer of another shape has no sources to extend and is returned unchanged.
  if (!status.is_object() || !status.contains("sources") || !status["sources"].is_array()) return status;
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return ContextError(opened.error().display_message);
  db::Db& db = opened.value();
  // The feed is one for the whole account: while it keeps failing, no source is current.
  std::optional<std::string> replica_failure;
  // This lookup is optional: if it fails, the status goes out without a replica error.
  try {
    replica_failure = cloud_replica_failure(db);
  } catch (const db::Error&) {
  }
  for (auto& source : status["sources"]) {
    auto id = text_arg(source, "source_id");
    if (!id) return ContextError("Invalid OneDrive source");
    // Stays null while the library has no row or no folder for the source, for example before its
    // first pull.
    json folder_id = nullptr;
    try {
      if (auto folder = db.query_int64("SELECT legacy_folder_id FROM media_sources WHERE id=?1", *id)) folder_id = *folder;
    } catch (const db::Error&) {
    }
    bool retain = false;
    // A source without a stored policy shows the defaults: originals not retained, standard limit.
    std::int64_t max_bytes = kDefaultCacheLimitBytes;
    try {
      auto query = db.prepare("SELECT retain_originals,max_bytes FROM cloud_source_cache WHERE source_id=?1");
      query.bind(1, *id);
      if (query.step()) {
        retain = query.column_int64(0) != 0;
        max_bytes = query.column_int64(1);
      }
    } catch (const db::Error&) {
    }
    std::int64_t cached = 0;
    try {
      // SUM over no rows is NULL, hence the COALESCE to 0. Only the 'original' variant is counted,
      // so other cached variants do not appear in the figure. Unlike the lookups above, a failure
      // here ends the whole status.
      cached = db.query_int64(
                     "SELECT COALESCE(SUM(c.size),0) FROM cloud_media_cache c JOIN media_assets a ON a.id=c.asset_id "
                     "WHERE a.source_id=?1 AND c.variant='original'",
                     *id)
                   .value_or(0);
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
    source["folder_id"] = folder_id;
    source["retain_originals"] = retain;
    source["max_bytes"] = max_bytes;
    source["cached_bytes"] = cached;
    // An error the source already carries wins. Entries from local_status always have one, so this
    // step leaves them alone.
    if (replica_failure && !(source.contains("last_error") && source["last_error"].is_string())) {
      source["last_error"] = *replica_failure;
    }
  }
  return status;
}

Outcome<json> action_disconnect() {
  auto answer = cloud_source_request("POST", "/providers/onedrive/disconnect", json::object());
  if (!answer.ok()) return answer;
  // The stored session goes only after the service has accepted the disconnect; a failed request
  // leaves it in place for another try.
  if (auto removed = vault::remove_stored_credential(kOneDriveSessionRecord); !removed.ok()) {
    return std::move(removed).error();
  }
  return answer;
}

Outcome<json> action_browse(const json& args) {
  std::vector<std::pair<std::string, std::string>> query;
  // Only text values are sent, and absent ones are left out rather than sent empty. Form encoding
  // keeps an `&` inside an item from starting a new parameter.
  for (const char* key : {"drive", "item", "next"}) {
    if (auto value = text_arg(args, key)) query.emplace_back(key, *value);
  }
  return cloud_source_request("GET", "/providers/onedrive/browse?" + http::form_encode_pairs(query), std::nullopt);
}

using Action = std::function<Outcome<json>(const fs::path& library_dir, const json& args)>;

// Built once on first use and not changed afterwards. All entries share one signature, so those
// that need no directory or arguments ignore them. Supporting a new action takes only an entry
// here, unless it has to report progress.
const std::map<std::string, Action, std::less<>>& action_table() {
  static const std::map<std::string, Action, std::less<>> table = {
      {"connect",
       [](const fs::path& dir, const json&) -> Outcome<json> {
         auto answer = cloud_source_request("POST", "/providers/onedrive/connect", json::object());
         if (!answer.ok()) return answer;
         // Switched on as soon as the service has accepted the connect request, without waiting
         // for a later "poll".
         if (auto enabled = with_connection(dir, enable_cloud_sources); !enabled.ok()) return std::move(enabled).error();
         return answer;
       }},
      {"poll",
       [](const fs::path&, const json& args) {
         return cloud_source_request("POST", "/providers/onedrive/poll", json{{"session_id", any_arg(args, "session_id")}});
       }},
      {"browse", [](const fs::path&, const json& args) { return action_browse(args); }},
      {"add", action_add},
      {"configure",
       [](const fs::path& dir, const json& args) {
         // Works on a copy because a field is added. Arguments that are no object become an empty
         // one, and an inference_mode sent by the caller is overwritten with this computer's own
         // settings.
         json body = args;
         if (!body.is_object()) body = json::object();
         body["inference_mode"] = inference_mode(dir, flag_arg(args, "detect_faces").value_or(false));
         return post_then_pull(dir, "/providers/onedrive/configure", body);
       }},
      {"sync", [](const fs::path& dir, const json& args) { return post_then_pull(dir, "/providers/onedrive/sync", args); }},
      {"remove",
       [](const fs::path& dir, const json& args) -> Outcome<json> {
         auto removed = post_then_pull(dir, "/providers/onedrive/remove", args);
         // No limit covers a removed source's originals any more; without this they stayed.
         if (removed.ok()) drop_removed_source_media(dir);
         return removed;
       }},
      {"status", [](const fs::path& dir, const json&) { return action_status(dir); }},
      {"disconnect", [](const fs::path&, const json&) { return action_disconnect(); }},
      {"cache",
       [](const fs::path& dir, const json& args) -> Outcome<json> {
         auto source = text_arg(args, "source_id");
         if (!source) return ContextError("Missing source");
         auto retain = flag_arg(args, "retain_originals");
         // The flag must be given, but the limit may be left out; read_limit_gib then supplies the
         // default, which replaces a limit stored earlier.
         if (!retain) return ContextError("Missing cache option");
         if (auto stored = set_onedrive_cache_options(dir, *source, *retain, read_limit_gib(args)); !stored.ok()) {
           return std::move(stored).error();
         }
         return json{{"updated", true}};
       }},
      {"download",
       [](const fs::path& dir, const json& args) -> Outcome<json> {
         auto asset_id = text_arg(args, "asset_id");
         if (!asset_id) return ContextError("Missing asset ID");
         auto destination = text_arg(args, "destination");
         if (!destination) return ContextError("Choose a download destination");
         if (auto done = download_cloud_original(dir, *asset_id, *destination); !done.ok()) return std::move(done).error();
         return json{{"downloaded", true}, {"path", *destination}};
       }},
      {"playback_start", [](const fs::path&, const json&) { return start_playback_session(); }},
      {"playback_close",
       [](const fs::path&, const json& args) -> Outcome<json> {
         auto session = text_arg(args, "session_id");
         if (!session) return ContextError("Missing playback session");
         // An unknown id is ignored, so closing a session twice answers "closed" both times.
         close_playback_session(*session);
         return json{{"closed", true}};
       }},
      // The organisation actions arrive with their subsystem; their arguments are already checked
      // in the order the front end relies on.
      {"command_status",
       [](const fs::path& dir, const json& args) -> Outcome<json> {
         auto command_id = text_arg(args, "command_id");
         if (!command_id) return ContextError("Missing command ID");
         auto opened = db::open_library_database(dir);
         if (!opened.ok()) return ContextError(opened.error().display_message);
         return cloud_command_status(opened.value(), *command_id);
       }},
  };
  return table;
}

}  // namespace

// A missing limit, a fraction such as 2.5 or a text gives the default. Zero and negative integers
// are returned as they are and get refused by set_onedrive_cache_options.
std::int64_t read_limit_gib(const json& args) {
  if (!args.is_object()) return kDefaultCacheLimitGib;
  auto it = args.find("limit_gib");
  if (it == args.end()) return kDefaultCacheLimitGib;
  // Tested before the signed case because is_number_integer also accepts unsigned values. A number
  // above INT64_MAX gives the default instead of turning negative in the cast.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? kDefaultCacheLimitGib
               : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return kDefaultCacheLimitGib;
}

Outcome<void> set_onedrive_cache_options(const fs::path& library_dir, const std::string& source_id,
                                         bool retain_originals, std::int64_t limit_gib) {
  // One comparison covers both ends. Zero wraps to the largest unsigned value and negatives become
  // huge, so both are refused; 1 becomes 0 and 10240 becomes 10239, which pass, while 10241
  // becomes 10240 and fails.
  if (static_cast<std::uint64_t>(limit_gib) - 1 >= 10240) {
    return ContextError("Cache limit must be between 1 and 10240 GiB");
  }
  // A shift by 30 turns GiB into bytes: 1 gives 1073741824. The range check above keeps the
  // largest result, 10995116277760, well inside 64 bits.
  const std::int64_t max_bytes = limit_gib << 30;
  // "add" stores the policy before the first pull brings the source's row; such a source has
  // nothing cached yet, so its policy is stored as it stands. A replicated source goes through
  // the cache, which trims its originals to the new limit first.
  auto live = with_connection(library_dir, [&](db::Db& db) {
    return db.query_int64(
                 "SELECT EXISTS(SELECT 1 FROM media_sources WHERE id=?1 AND device_id=?2 AND deleted_at IS NULL)",
                 source_id, kCloudDevice)
               .value_or(0) != 0;
  });
  if (!live.ok()) return std::move(live).error();
  if (live.value()) return set_cloud_cache_limits(library_dir, source_id, retain_originals, max_bytes);
  // Reached for a source that has no row yet and for one marked deleted. The upsert lets a
  // repeated call replace the earlier policy instead of failing on the existing source_id.
  auto stored = with_connection(library_dir, [&](db::Db& db) {
    db.execute(
        "INSERT INTO cloud_source_cache(source_id,retain_originals,max_bytes) VALUES(?1,?2,?3) ON CONFLICT(source_id) "
        "DO UPDATE SET retain_originals=excluded.retain_originals,max_bytes=excluded.max_bytes",
        source_id, retain_originals, max_bytes);
  });
  // A removed source keeps nothing, whatever its policy says.
  if (stored.ok()) drop_removed_source_media(library_dir);
  return stored;
}

// Can be repeated freely: an existing row is set to 'true' again. The value is stored as text, not
// as a number.
void enable_cloud_sources(db::Db& db) {
  db.execute(
      "INSERT INTO app_settings(key,value) VALUES('cloud_sources_enabled','true') ON CONFLICT(key) DO UPDATE SET "
      "value='true'");
}

// Names must match a table entry exactly. "playback" is not among them and would be unknown here;
// onedrive_request handles it beforehand.
Outcome<json> dispatch_onedrive_action(const fs::path& library_dir, const std::string& action, const json& args) {
  const auto& table = action_table();
  auto it = table.find(action);
  if (it == table.end()) return ContextError("Unknown OneDrive action");
  return it->second(library_dir, args);
}

AppError onedrive_request_error(ContextError failure) {
  // The text is copied out first, because the error is moved away in the next statement.
  const std::string display = failure.message();
  return network::remote_request_error(std::move(failure), "onedrive_request", display, "Try again");
}

Result<json> onedrive_request(const fs::path& library_dir, const std::string& action, const json& args,
                              const PlaybackProgressSink& progress) {
  Outcome<json> outcome = ContextError(std::string(kNotAvailable));
  try {
    // Handled apart from the table, whose signature has no place for the progress sink.
    if (action == "playback") {
      auto session = text_arg(args, "session_id");
      if (!session) return onedrive_request_error(ContextError("Missing playback session"));
      auto asset_id = text_arg(args, "asset_id");
      if (!asset_id) return onedrive_request_error(ContextError("Missing asset ID"));
      outcome = prepare_cloud_playback(library_dir, *session, *asset_id, progress);
    } else {
      outcome = dispatch_onedrive_action(library_dir, action, args);
    }
  } catch (const std::exception& e) {
    // Turns an exception that escaped an action, such as a JSON type error, into an ordinary
    // failure. It is logged because no step expected it; failures returned as outcomes are not
    // logged here.
    commands_log()->error("OneDrive action {} failed unexpectedly: {}", action, e.what());
    outcome = ContextError(e.what());
  }
  if (!outcome.ok()) return onedrive_request_error(std::move(outcome).error());
  return std::move(outcome).value();
}

void register_onedrive_commands(CommandBodies& bodies) {
  bodies.add("onedrive_request", [](AppServices& services, const json& args) -> Result<json> {
    // A missing action becomes an empty string, which matches no entry and ends as "Unknown
    // OneDrive action".
    const std::string action = args.value("action", std::string());
    // Null stands for missing arguments; the argument helpers read it as an object without
    // members.
    const json action_args = args.contains("args") ? args["args"] : json(nullptr);
    PlaybackProgressSink progress;
    // Without a channel, or without a way to send to one, the sink stays empty, and
    // prepare_cloud_playback receives it like that.
    if (auto channel = text_arg(args, "progress"); channel && services.send_to_channel) {
      // The sink holds its own copies of the sender and the channel reference, so it does not
      // depend on the services object or on the arguments.
      progress = [send = services.send_to_channel, ref = *channel](const json& message) { send(ref, message); };
    }
    return onedrive_request(services.library_dir, action, action_args, progress);
  });
}

}  // namespace kestrova::onedrive
