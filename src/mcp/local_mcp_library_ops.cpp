// The shared seam through which tool handlers run library operations: the read-only inspection
// views rendered as a text page, and every other operation as a library command for this device
// run by the executor (exactly once per command id), plus get_library_command, which follows
// such a command until it leaves the pending states.
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "library/db.h"
#include "mcp/library_commands.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"
#include "recovery/recovery_services.h"

namespace kestrova::local_mcp {
namespace {

// Routes a library tool call by its kind. Kinds that start with the inspection prefix are read
// through a reader connection and rendered as text, while the others become a RemoteLibraryCommand
// that is handed to the executor. When the work is still pending, the answer carries the id that a
// caller later gives to get_library_command_tool, which polls until the status settles or the wait
// runs out. The calls share one event sink, kept under a mutex, and a change is announced only
// once set_library_change_events has installed it.
constexpr std::string_view kOneDriveDeviceId = "cloud:onedrive";
constexpr std::string_view kInspectPrefix = "library.inspect";
// The refusal text in get_library_command_tool spells this limit out as 20000, so the two must
// change together.
constexpr std::int64_t kMaxWaitMs = 20000;

// The sink is read and replaced only with the mutex held, since tool calls and the installer may
// run on different threads.
struct ChangeEvents {
  std::mutex mutex;
  std::shared_ptr<EventSink> sink;
};
// A function-local static is built on first use, and C++ makes that first use thread-safe, so no
// start-up order is needed.
ChangeEvents& change_events() {
  static ChangeEvents events;
  return events;
}

// Kinds whose success leaves the library as it was: opening, exporting, previewing and reading.
bool changes_library(std::string_view kind) {
  // This is a list of exceptions: a kind not named here counts as changing the library, so a new
  // read-only kind must be added or its success will emit a change event.
  return kind != "media.open" && kind != "media.export" && kind != "media.preview_delete" &&
         kind != "library.history";
}

void tell_library_changed() {
  std::shared_ptr<EventSink> sink;
  {
    // The pointer is copied under the lock and used after it is released. The copy keeps the sink
    // alive if another thread replaces it meanwhile, and emit may itself call
    // set_library_change_events without deadlocking on this non-recursive mutex.
    std::lock_guard lock(change_events().mutex);
    sink = change_events().sink;
  }
  if (sink) sink->emit("library-changed", nullptr);
}

// Wall-clock milliseconds since the epoch, used for the command's timestamps. The wait deadline
// uses the steady clock instead, because this one can jump.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text_or(const json& object, const char* key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Falls back for a missing member, a non-object, or a number that is not stored as an integer, so
// 3.0 yields the fallback as well.
std::int64_t integer_or(const json& object, const char* key, std::int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  // An unsigned value above INT64_MAX would turn negative when converted, so it is treated as
  // absent.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fallback;
  return it->get<std::int64_t>();
}

// Returns a reference into `object`, or to a shared static null. The caller must keep `object`
// alive while using it, so a temporary must not be passed in and its member held.
const json& member_or_null(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Lets the renderers loop without checks: a missing or wrongly typed list gives zero rounds. The
// reference has the same lifetime rule as member_or_null.
const json& array_or_empty(const json& object, const char* key) {
  static const json empty = json::array();
  const json& value = member_or_null(object, key);
  return value.is_array() ? value : empty;
}

std::string structure_text(const json& view) {
  const json& sources = array_or_empty(view, "sources");
  if (sources.empty()) return "No local library sources were found.";
  std::vector<std::string> lines;
  for (const json& source : sources) {
    lines.push_back(fmt::format("Source: {} (source_id={}, device_id={}, device_name={}, kind={}, active_assets={})",
                                text_or(source, "display_name", "Unnamed"), text_or(source, "id", "unknown"),
                                text_or(source, "device_id", "unknown"),
                                text_or(source, "device_name", "Unknown device"), text_or(source, "kind", "unknown"),
                                integer_or(source, "active_assets", 0)));
    // The contains check has to come first, because operator[] on a const json requires the key to
    // exist.
    if (source.is_object() && source.contains("coverage")) {
      lines.push_back("  Coverage: " + compact_json(source["coverage"]));
    }
    for (auto [key, label] : {std::pair{"collections", "Collection"}, std::pair{"groups", "Group"},
                              std::pair{"people", "Person"}}) {
      for (const json& item : array_or_empty(source, key)) {
        std::string rules;
        // The string_view makes this compare characters rather than pointers. For collections,
        // people and groups without rules, `rules` stays empty and the line ends right after
        // video_count.
        if (std::string_view(key) == "groups" && item.is_object() && item.contains("rules") && !item["rules"].is_null()) {
          rules = ", rules=" + compact_json(item["rules"]);
        }
        lines.push_back(fmt::format("  {}: {} (id={}, image_count={}, video_count={}{})", label,
                                    text_or(item, "name", "Unnamed"), text_or(item, "id", "unknown"),
                                    integer_or(item, "image_count", 0), integer_or(item, "video_count", 0), rules));
      }
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string duplicates_text(const json& view) {
  const json& sets = array_or_empty(view, "duplicate_sets");
  const json& page = member_or_null(view, "page");
  const json& source = member_or_null(view, "source");
  // Stands in when the page gives no numbers: with three sets and no page object, the header reads
  // "returned 3 of 3 duplicate sets".
  const auto count = static_cast<std::int64_t>(sets.size());
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Folder {} (source_id={}): returned {} of {} duplicate sets ({} assets total), sorted {}.",
                              text_or(source, "display_name", "unknown"), text_or(source, "id", "unknown"),
                              integer_or(page, "returned", count), integer_or(page, "total_sets", count),
                              integer_or(page, "total_assets", 0), text_or(page, "sort", "most_similar")));
  std::size_t number = 0;
  for (const json& set : sets) {
    const json& score = member_or_null(set, "similarity_score");
    // Accepts integer and floating scores alike. A score of 1 prints as 1.000000, and a missing
    // one as 0.000000.
    double similarity = score.is_number() ? score.get<double>() : 0.0;
    std::int64_t asset_count = integer_or(set, "asset_count", 0);
    lines.push_back(fmt::format("{}. duplicate_set_id={} similarity_score={:.6f} asset_count={}", ++number,
                                text_or(set, "id", "unknown"), similarity, asset_count < 0 ? 0 : asset_count));
    for (const json& asset : array_or_empty(set, "assets")) {
      lines.push_back(fmt::format("   asset_id={}; filename={}", text_or(asset, "asset_id", "unknown"),
                                  text_or(asset, "filename", "unknown")));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string face_candidates_text(const json& view) {
  const json& candidates = array_or_empty(view, "face_candidates");
  const json& page = member_or_null(view, "page");
  const json& source = member_or_null(view, "source");
  const auto count = static_cast<std::int64_t>(candidates.size());
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Folder {} (source_id={}): returned {} of {} unassigned face candidates.",
                              text_or(source, "display_name", "unknown"), text_or(source, "id", "unknown"),
                              integer_or(page, "returned", count), integer_or(page, "total", count)));
  std::size_t number = 0;
  for (const json& candidate : candidates) {
    const json& asset = member_or_null(candidate, "asset");
    // The running number restarts at 1 for each page, so candidate_id is the value that identifies
    // an entry. A missing bbox is passed on as JSON null.
    lines.push_back(fmt::format("{}. candidate_id={} asset_id={} filename={} media_type={} face_embedding_id={} bbox={}",
                                ++number, text_or(candidate, "id", "unknown"), text_or(asset, "asset_id", "unknown"),
                                text_or(asset, "filename", "unknown"), text_or(asset, "media_type", "unknown"),
                                integer_or(candidate, "face_embedding_id", 0),
                                compact_json(member_or_null(candidate, "bbox"))));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Opens the reader before looking at the kind, so an unavailable index is reported ahead of an
// unsupported kind. Each accepted branch sets both the view and its renderer, and the last one
// returns, so `render` is not null when called.
Outcome<json> run_inspection(const std::filesystem::path& database_path, const std::string& kind,
                             const json& arguments) {
  std::optional<db::Db> reader;
  try {
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  std::string_view view;
  std::string (*render)(const json&) = nullptr;
  if (kind == "library.inspect") {
    view = "structure";
    render = structure_text;
  } else if (kind == "library.inspect_duplicates") {
    view = "duplicates";
    render = duplicates_text;
  } else if (kind == "library.inspect_face_candidates") {
    view = "face_candidates";
    render = face_candidates_text;
  } else {
    return Failure("unsupported library inspection " + kind);
  }
  auto result = library_command_executor()->inspect(*reader, view, arguments);
  if (!result) return result.error();
  // The text must be rendered before the next statement moves the result away.
  std::string text = render(*result);
  return tool_result(std::move(text), std::move(*result));
}

// Gives the same id for the same kind and idempotency key, which lets a repeated request reach the
// executor under its earlier id. The other arguments play no part in the id. Without a key, each
// call gets a fresh random one.
std::string command_identifier(const std::string& kind, const json& arguments) {
  if (arguments.is_object()) {
    auto key = optional_string_argument(arguments, "idempotency_key");
    if (key) {
      std::string bytes = kind;
      // The NUL keeps the boundary between the parts in the hash: kind "ab" with key "c" and kind
      // "a" with key "bc" would otherwise hash the same bytes.
      bytes.push_back('\0');
      bytes += *key;
      return "local-mcp:" + kind + ":" + digest_uuid(bytes);
    }
  }
  return random_uuid_text();
}

bool is_pending_status(const json& status) {
  return status == json("queued") || status == json("pending") || status == json("running");
}

}  // namespace

// Formats the first 16 bytes of the SHA-256 digest as hex, with dashes before bytes 4, 6, 8 and
// 10, giving groups of 8-4-4-4-12 digits. Equal input gives equal text, so changing this would
// break the match between a repeated idempotency key and its earlier command id.
std::string digest_uuid(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

// Relies on random_uuid_hex returning 32 digits: the cuts at 8, 12, 16 and 20 leave 12 digits for
// the last group.
std::string random_uuid_text() {
  std::string hex = detail::random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Replaces the current sink. A null pointer switches the announcements off, as
// tell_library_changed skips an empty sink.
void set_library_change_events(std::shared_ptr<EventSink> events) {
  std::lock_guard lock(change_events().mutex);
  change_events().sink = std::move(events);
}

Outcome<json> run_shared_library_operation(const std::filesystem::path& database_path, const std::string& kind,
                                           const json& arguments) {
  // Tests the prefix only, so a kind such as "library.inspect_other" also goes this way and is
  // refused by run_inspection instead of reaching the executor.
  if (kind.size() >= kInspectPrefix.size() && kind.rfind(kInspectPrefix, 0) == 0) {
    return run_inspection(database_path, kind, arguments);
  }
  auto opened = db::initialize_database(database_path);
  if (!opened) return Failure(std::string(kLocalIndexUnavailable));
  db::Db& db = *opened;
  auto device = load_local_device_id(db);
  if (!device) return device.error();

  RemoteLibraryCommand command;
  command.id = command_identifier(kind, arguments);
  command.device_id = *device;
  command.kind = kind;
  command.payload = arguments;
  if (command.payload.is_object()) {
    // The key has already done its work in the command id, so it is kept out of the payload that
    // the executor receives.
    command.payload.erase("idempotency_key");
    command.payload.erase("operation");
  }
  command.status = "running";
  command.attempt = 1;
  command.requested_at = now_ms();
  command.claimed_at = command.requested_at;

  bool cloud_owned = false;
  if (kind != "media.open") {
    kestrova::Outcome<bool> owned = false;
    try {
      owned = recovery::recovery_services().cloud->operation_targets_onedrive(db, command.payload);
    } catch (const db::Error& e) {
      return Failure(e.what());
    }
    // This tests whether the lookup failed, not whether the answer was false. The answer itself is
    // read through *owned on the next line.
    if (!owned) return failure_from_context(owned.error());
    cloud_owned = *owned;
  }

  auto outcome = library_command_executor()->execute(db, command, database_path.parent_path());
  if (!outcome) return outcome.error();
  // Set only after execute, so the executor is handed the local device id while the answer names
  // the cloud device.
  if (cloud_owned) command.device_id = std::string(kOneDriveDeviceId);

  if (outcome->succeeded) {
    json result = outcome->result ? *outcome->result : json::object();
    bool pending = false;
    // value() throws on anything but an object, hence the guard. A result of another type leaves a
    // null status, which counts as not pending.
    json cloud_status = result.is_object() ? result.value("status", json()) : json();
    if (is_pending_status(cloud_status)) {
      auto tracking = result.find("command_id");
      if (tracking == result.end() || !tracking->is_string()) {
        return Failure("Pending cloud command omitted its tracking ID");
      }
      // The answer now carries the cloud's id instead of the local one, so that a follow-up call
      // asks about the command that is still running.
      command.id = tracking->get<std::string>();
      pending = true;
    } else if (result.is_object() && result.contains("native_sync") && result["native_sync"].is_object() &&
               result["native_sync"].value("status", json()) == json("pending")) {
      // The command itself is done but its native sync is not, so it is reported as pending under
      // its own id.
      pending = true;
    }
    // A cloud status of "queued" is reported as "pending", and only "running" is kept as it is.
    command.status = pending ? (cloud_status == json("running") ? "running" : "pending") : "succeeded";
    if (!pending) command.completed_at = now_ms();
    // A pending command changes the library later, through the sync pass, which tells the window.
    if (!pending && changes_library(kind)) tell_library_changed();
    command.result = result;
    std::string text = fmt::format("Library command {} {}.\nResult:\n{}", command.id,
                                   pending ? "was accepted and is still processing; it has not completed" : "completed",
                                   compact_json(result));
    return tool_result(std::move(text), json{{"command", library_command_json(command)}});
  }

  // A failed command's text travels in a successful answer, past the tool-error masking.
  std::string error = mask_database_wording(outcome->error ? *outcome->error : "library command failed");
  command.status = "failed";
  command.completed_at = now_ms();
  command.result = outcome->result;
  command.error = error;
  std::string text = fmt::format("Library command {} failed: {}.\nResult:\n{}", command.id, error,
                                 outcome->result ? compact_json(*outcome->result) : "");
  json answer = tool_result(std::move(text), json{{"command", library_command_json(command)}});
  // The failure is returned as an answer with this flag, not as a Failure, so the caller still
  // receives the structured command with its id and result.
  answer["isError"] = true;
  return answer;
}

Outcome<json> get_library_command_tool(const std::filesystem::path& database_path, const json& arguments) {
  auto command_id = required_string_argument(arguments, "command_id");
  if (!command_id) return command_id.error();
  std::int64_t wait_ms = 15000;
  if (arguments.is_object() && arguments.contains("wait_ms")) {
    const json& value = arguments["wait_ms"];
    // Unsigned values are compared as unsigned first, so a huge one cannot wrap into the range.
    // Thus 20000 passes, while 20001, -1 and 5.0 are refused.
    bool valid = value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxWaitMs)
                                            : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                                                  value.get<std::int64_t>() <= kMaxWaitMs;
    if (!valid) return Failure("wait_ms must be an integer from 0 through 20000");
    wait_ms = value.get<std::int64_t>();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);

  std::optional<RemoteLibraryCommand> found;
  for (;;) {
    // Clears the previous round's command, so that an id which is no longer found ends as not
    // found rather than with an old status.
    found.reset();
    {
      // The inner scope closes the database before the sleep below, so no connection is held while
      // waiting.
      auto opened = db::initialize_database(database_path);
      if (!opened) return Failure(std::string(kLocalIndexUnavailable));
      db::Db& db = *opened;
      auto local = library_command_executor()->refresh(db, *command_id, database_path.parent_path());
      if (!local) return local.error();
      // Two layers are unwrapped here: the outcome, already checked for failure, and an optional
      // that is empty when the executor has no such command. Only then is the cloud reference
      // table asked.
      if (*local) {
        found = std::move(**local);
      } else {
        bool cloud = false;
        try {
          cloud = db.query_int64("SELECT EXISTS(SELECT 1 FROM cloud_command_refs WHERE id=?1 AND kind='command')",
                                 *command_id)
                      .value_or(0) != 0;
        } catch (const db::Error& e) {
          return Failure(e.what());
        }
        // The id is known neither locally nor as a cloud command, so waiting is pointless. `found`
        // stays empty and leads to the not-found answer.
        if (!cloud) break;
        auto status = recovery::recovery_services().cloud->cloud_command_status(db, *command_id);
        if (!status) return failure_from_context(status.error());
        auto decoded = library_command_from_json(status->is_object() ? status->value("command", json()) : json());
        if (!decoded) return decoded.error();
        // The cloud's own status, as the service gives it ("queued", "cancelled", …): only
        // pending and running are waited on.
        found = std::move(*decoded);
      }
    }
    const bool waiting = found->status == "pending" || found->status == "running";
    const auto now = std::chrono::steady_clock::now();
    // The check follows the lookup, so a wait_ms of 0 still gives one full look at the status.
    if (!waiting || now >= deadline) break;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Sleeps at most a second and no longer than the time left. With wait_ms 2500, the looks fall
    // at roughly 0, 1000, 2000 and 2500 ms, plus the time the lookups take.
    std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(1000)));
  }

  if (!found) {
    return tool_result("That library command was not found.", json{{"command", nullptr}, {"result", nullptr}});
  }
  // Must come before the text and the structured form are built, since both take the error from
  // `found`.
  if (found->error) found->error = mask_database_wording(*found->error);
  std::string text =
      fmt::format("Library command {} is {}.\n{}", *command_id, found->status, library_command_text(*found));
  json structured = json::object();
  structured["command"] = library_command_json(*found);
  structured["result"] = found->result ? *found->result : json(nullptr);
  json answer = tool_result(std::move(text), std::move(structured));
  // Only "failed" sets the flag. A command still pending when the wait ends is an ordinary answer,
  // and the caller may ask again.
  if (found->status == "failed") answer["isError"] = true;
  return answer;
}

}  // namespace kestrova::local_mcp
