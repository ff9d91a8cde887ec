// The library command record and the default executor (see the header for why it is a default).
#include "mcp/library_commands.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "media/media_links.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "recovery/recovery_history.h"

namespace kestrova::local_mcp {
namespace {

// Kinds the real executor runs that this build has no local operation for yet.
bool awaits_executor(const std::string& kind) {
  // Each prefix is tested only at position 0, so "group.x" matches and "my.group.x" does not.
  // duplicates.delete_assets is carved out because run_local_operation has a branch for it; a kind
  // that gains a local branch must also stop matching here, or execute answers before reaching it.
  for (std::string_view prefix : {"collection.", "group.", "person.", "duplicates."}) {
    if (kind.rfind(prefix, 0) == 0 && kind != "duplicates.delete_assets") return true;
  }
  return kind == "media.export" || kind == "media.set_favorite";
}

// Returns the trimmed text, so " a1 " yields "a1". A payload that is not an object, a missing key,
// a non-string and a blank string all give the same failure.
Outcome<std::string> payload_text(const json& payload, const std::string& key) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      std::string trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return trimmed;
    }
  }
  return Failure(fmt::format("command payload requires {}", key));
}

// Replaces whatever asset_ids_argument reports with one fixed message, so a missing list and one
// of 501 ids read alike to the caller.
Outcome<std::vector<std::string>> payload_asset_ids(const json& payload) {
  auto ids = asset_ids_argument(payload, 500);
  if (!ids) return Failure("command payload requires asset_ids");
  return ids;
}

// The fallback applies only when the key is absent; an explicit null is refused like any other
// non-integer, and so is 2.0. A max of 0 means no upper bound and lets 0 through, as offset needs;
// with max 100, both 0 and 101 fail.
Outcome<std::int64_t> payload_paging(const json& payload, const std::string& key, std::int64_t fallback,
                                     std::int64_t max) {
  if (!payload.is_object() || !payload.contains(key)) return fallback;
  const json& value = payload[key];
  // Only a signed value can be negative, so the sign is tested on that representation alone;
  // unsigned values go on to the range check below.
  if (!value.is_number_integer() || (value.is_number_unsigned() ? false : value.get<std::int64_t>() < 0)) {
    return Failure(fmt::format("command payload {} must be a non-negative integer", key));
  }
  // An unsigned value above INT64_MAX would not survive the conversion to int64 below, so
  // 9223372036854775808 is refused here while 9223372036854775807 passes.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Failure(fmt::format("command payload {} is too large", key));
  }
  std::int64_t number = value.get<std::int64_t>();
  if (max > 0 && (number < 1 || number > max)) {
    return Failure(fmt::format("command payload {} must be between 1 and {}", key, max));
  }
  return number;
}

// Adapts the recovery functions' outcomes to this file's Outcome<json>: the value is moved out and
// the error's context chain is kept as message and causes.
template <typename T>
Outcome<json> lift(T&& outcome) {
  if (!outcome) return failure_from_context(outcome.error());
  return std::move(outcome).value();
}

// Runs the operation of one command; every failure becomes a failed outcome.
Outcome<json> run_local_operation(db::Db& db, const RemoteLibraryCommand& command,
                                  const std::filesystem::path& library_dir) {
  const json& payload = command.payload;
  const std::string& kind = command.kind;
  if (kind == "media.open") {
    auto asset_id = payload_text(payload, "asset_id");
    if (!asset_id) return asset_id.error();
    // Opening reports trouble by throwing, unlike the recovery calls below, so the exception is
    // turned into a returned Failure that execute can store as a failed outcome.
    try {
      auto link = media_links::open_media_asset(db, library_dir, *asset_id);
      json result = json::object();
      result["asset_id"] = *asset_id;
      result["device_id"] = link.device_id ? json(*link.device_id) : json(nullptr);
      result["device_name"] = link.device_name ? json(*link.device_name) : json(nullptr);
      result["open"] = true;
      return result;
    } catch (const std::exception& e) {
      return Failure(e.what());
    }
  }
  if (kind == "media.restore") {
    auto recovery_id = payload_text(payload, "recovery_id");
    if (!recovery_id) return recovery_id.error();
    return lift(recovery::restore_recovery_entry(db, *recovery_id));
  }
  if (kind == "library.history") {
    auto limit = payload_paging(payload, "limit", 20, 100);
    if (!limit) return limit.error();
    // Here the max of 0 leaves the offset unbounded above, while the limit stays within 1 to 100
    // and defaults to 20.
    auto offset = payload_paging(payload, "offset", 0, 0);
    if (!offset) return offset.error();
    return lift(recovery::library_history_page(db, *limit, *offset));
  }
  if (kind == "media.preview_delete") {
    auto ids = payload_asset_ids(payload);
    if (!ids) return ids.error();
    return lift(recovery::preview_media_delete(db, *ids));
  }
  if (kind == "media.apply_delete" || kind == "duplicates.delete_assets") {
    // The object check must come first because value() throws on other JSON types. Only the JSON
    // boolean true confirms; 1 and "true" do not. Since execute records the refusal under the
    // command id, a confirmed retry has a different payload and needs a new id.
    if (!payload.is_object() || payload.value("confirm_delete_originals", json()) != json(true)) {
      return Failure("deletion was not confirmed");
    }
    auto plan_id = payload_text(payload, "plan_id");
    // The hint becomes the outer message and the missing plan_id its cause, so the text shown
    // starts with what the caller has to do next.
    if (!plan_id) return plan_id.error().wrap("preview selected assets first with preview_media_deletion; then pass plan_id");
    if (kind == "duplicates.delete_assets") {
      auto ids = payload_asset_ids(payload);
      if (!ids) return ids.error();
      // Compared as sets, so order and repeats do not matter: b, a, a matches a plan of a and b,
      // but a alone does not. An unknown plan id gives an empty planned set and so never matches,
      // as the id list holds at least one entry.
      std::set<std::string> given(ids->begin(), ids->end());
      std::set<std::string> planned;
      // A db::Error thrown by this query is not caught here; it reaches execute's handler, which
      // returns a Failure without writing a receipt.
      auto rows = db.prepare("SELECT asset_id FROM deletion_plan_items WHERE plan_id=?1");
      rows.bind(1, *plan_id);
      while (rows.step()) planned.insert(rows.column_text(0));
      if (given != planned) return Failure("asset_ids do not match the reviewed deletion plan");
    }
    // An absent member or anything but the JSON boolean true leaves favorites out. Calling value()
    // is fine here because the branch has already refused payloads that are not objects.
    bool include_favorites = payload.value("include_favorites", json()) == json(true);
    return lift(recovery::apply_media_delete(db, *plan_id, include_favorites));
  }
  return Failure("unsupported library command " + kind);
}

// A plain INSERT with no conflict clause, so it never replaces an existing receipt. SQLite
// supplies completed_at in milliseconds at the moment of the insert.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO library_command_receipts(command_id, kind, succeeded, result_json, error, completed_at, payload_json)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, unixepoch('subsec') * 1000, ?6)";

// Guards the pointer in executor_slot; both accessors at the end of the file take it before
// touching the slot.
std::mutex executor_mutex;
// The function-local static builds the default executor on first use, so the slot is never null,
// even before the app installs its own.
std::shared_ptr<LibraryCommandExecutor>& executor_slot() {
  static std::shared_ptr<LibraryCommandExecutor> executor = std::make_shared<LibraryCommandExecutor>();
  return executor;
}

}  // namespace

// The first chain entry becomes the message and the rest the causes in the same order: a chain of
// "a", "b", "c" gives message "a" with causes "b" and "c". An empty chain gives an empty Failure.
Failure failure_from_context(const ContextError& error) {
  if (error.chain().empty()) return Failure();
  Failure failure(error.chain().front().text);
  for (std::size_t i = 1; i < error.chain().size(); ++i) failure.causes.push_back(error.chain()[i].text);
  return failure;
}

json library_command_json(const RemoteLibraryCommand& command) {
  json value = json::object();
  value["id"] = command.id;
  value["device_id"] = command.device_id;
  value["kind"] = command.kind;
  value["payload"] = command.payload;
  value["status"] = command.status;
  value["attempt"] = command.attempt;
  value["requested_at"] = command.requested_at;
  value["claimed_at"] = command.claimed_at ? json(*command.claimed_at) : json(nullptr);
  value["completed_at"] = command.completed_at ? json(*command.completed_at) : json(nullptr);
  value["result"] = command.result ? *command.result : json(nullptr);
  value["error"] = command.error ? json(*command.error) : json(nullptr);
  return value;
}

std::string library_command_text(const RemoteLibraryCommand& command) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = command.id;
  value["device_id"] = command.device_id;
  value["kind"] = command.kind;
  // Round-trips through text because the two JSON types order keys differently. The nested keys
  // arrive already sorted, and compact_json has replaced invalid UTF-8, which the parser would
  // otherwise reject.
  value["payload"] = nlohmann::ordered_json::parse(compact_json(command.payload));
  value["status"] = command.status;
  value["attempt"] = command.attempt;
  value["requested_at"] = command.requested_at;
  value["claimed_at"] = command.claimed_at ? nlohmann::ordered_json(*command.claimed_at) : nullptr;
  value["completed_at"] = command.completed_at ? nlohmann::ordered_json(*command.completed_at) : nullptr;
  value["result"] = command.result ? nlohmann::ordered_json::parse(compact_json(*command.result))
                                   : nlohmann::ordered_json(nullptr);
  value["error"] = command.error ? nlohmann::ordered_json(*command.error) : nullptr;
  // The plain string members have not passed through compact_json, so the replace handler keeps
  // invalid UTF-8 in an id or error from making dump throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks run in a fixed order and the first violation is returned. Unknown members are ignored,
// and the status text and the sign of the integers are not checked.
Outcome<RemoteLibraryCommand> library_command_from_json(const json& value) {
  if (!value.is_object()) return Failure("invalid type: expected a library command object");
  RemoteLibraryCommand command;
  auto text = [&](const char* key, std::string& out) -> std::optional<Failure> {
    auto it = value.find(key);
    if (it == value.end()) return Failure(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return Failure(fmt::format("invalid type for field `{}`: expected a string", key));
    out = it->get<std::string>();
    return std::nullopt;
  };
  // Null counts as absent for an optional integer, which lets the nulls written by
  // library_command_json read back; for a required one it is a type failure. Values above
  // INT64_MAX are refused instead of wrapping.
  auto integer = [&](const char* key, std::optional<std::int64_t>& out, bool required) -> std::optional<Failure> {
    auto it = value.find(key);
    if (it == value.end() || (!required && it->is_null())) {
      if (required) return Failure(fmt::format("missing field `{}`", key));
      return std::nullopt;
    }
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      return Failure(fmt::format("invalid type for field `{}`: expected i64", key));
    }
    out = it->get<std::int64_t>();
    return std::nullopt;
  };
  for (auto [key, out] : {std::pair{"id", &command.id}, std::pair{"device_id", &command.device_id},
                          std::pair{"kind", &command.kind}, std::pair{"status", &command.status}}) {
    if (auto failure = text(key, *out)) return *failure;
  }
  // Only presence is required: a payload of any JSON type, null included, is accepted here, and
  // the payload helpers check its shape when the command runs.
  if (!value.contains("payload")) return Failure("missing field `payload`");
  command.payload = value["payload"];
  std::optional<std::int64_t> attempt;
  std::optional<std::int64_t> requested_at;
  if (auto failure = integer("attempt", attempt, true)) return *failure;
  if (auto failure = integer("requested_at", requested_at, true)) return *failure;
  command.attempt = *attempt;
  command.requested_at = *requested_at;
  if (auto failure = integer("claimed_at", command.claimed_at, false)) return *failure;
  if (auto failure = integer("completed_at", command.completed_at, false)) return *failure;
  if (auto it = value.find("result"); it != value.end() && !it->is_null()) command.result = *it;
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return Failure("invalid type for field `error`: expected a string");
    command.error = it->get<std::string>();
  }
  return command;
}

Outcome<std::string> load_local_device_id(db::Db& db) {
  try {
    auto row = db.prepare("SELECT value FROM app_settings WHERE key = 'local_device_id'");
    // A row holding SQL NULL is treated like no row at all, so callers never get an empty identity
    // from it.
    if (row.step() && !row.column_is_null(0)) return row.column_text(0);
    return Failure("local device identity is missing", "Query returned no rows");
  } catch (const db::Error& e) {
    return Failure("local device identity is missing", e.what());
  }
}

Outcome<LibraryCommandOutcome> LibraryCommandExecutor::execute(db::Db& db, const RemoteLibraryCommand& command,
                                                               const std::filesystem::path& library_dir) {
  auto device = load_local_device_id(db);
  if (!device) return device.error();
  // Checked before the receipt lookup, so a command meant for another device neither runs nor
  // replays an outcome here.
  if (*device != command.device_id) return Failure("command is addressed to a different device");
  try {
    auto receipt = db.prepare(
        "SELECT succeeded, result_json, error, kind, payload_json FROM library_command_receipts WHERE command_id = ?1");
    receipt.bind(1, command.id);
    if (receipt.step()) {
      bool same = receipt.column_text(3) == command.kind;
      // A receipt without a stored payload is matched on its kind alone. Otherwise the payloads
      // must be equal under the catalogue's rules, where 20 and 20.0 differ; a stored payload that
      // no longer parses counts as a mismatch.
      if (same && !receipt.column_is_null(4)) {
        auto stored = parse_json_strict(receipt.column_text(4));
        same = stored && catalog_json_equal(*stored, command.payload);
      }
      if (!same) return Failure("idempotency key was already used for different command arguments");
      LibraryCommandOutcome outcome;
      outcome.succeeded = receipt.column_int64(0) != 0;
      if (!receipt.column_is_null(1)) {
        auto result = parse_json_strict(receipt.column_text(1));
        // An unreadable stored result is reported as a failure; running the command again could
        // repeat its effects.
        if (!result) return result.error();
        outcome.result = std::move(*result);
      }
      outcome.error = receipt.column_optional_text(2);
      return outcome;
    }
    // Ends the receipt query before the operation runs, so this read is not left open on the
    // connection while the operation writes.
    receipt.reset();

    // Tested after the receipt lookup, so a command of one of these kinds that already has a
    // receipt still replays its outcome.
    if (awaits_executor(command.kind)) {
      return LibraryCommandOutcome{false, std::nullopt,
                                   fmt::format("library command {} is not available yet in this build of Zelm",
                                               command.kind)};
    }
    LibraryCommandOutcome outcome;
    auto ran = run_local_operation(db, command, library_dir);
    if (ran) {
      outcome.succeeded = true;
      outcome.result = std::move(*ran);
    } else {
      // A receipt written meanwhile means another call ran this command: report, never overwrite.
      if (db.query_int64("SELECT EXISTS(SELECT 1 FROM library_command_receipts WHERE command_id=?1)", command.id)
              .value_or(0) != 0) {
        return ran.error();
      }
      // The receipt has a single error column, so the message and its causes are flattened into
      // one text, joined by ": ".
      outcome.error = ran.error().full_text();
    }
    auto insert = db.prepare(kInsertReceipt);
    insert.bind(1, command.id).bind(2, command.kind).bind(3, outcome.succeeded);
    if (outcome.result) {
      insert.bind(4, compact_json(*outcome.result));
    } else {
      // A failed command stores no result, and a replay then leaves the result absent, just as the
      // first answer did.
      insert.bind_null(4);
    }
    // The payload is kept so that a later call with this id can be compared with it, and so that
    // refresh can rebuild the command.
    insert.bind(5, outcome.error).bind(6, compact_json(command.payload));
    insert.run();
    return outcome;
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
}

Outcome<std::optional<RemoteLibraryCommand>> LibraryCommandExecutor::refresh(db::Db& db, const std::string& command_id,
                                                                             const std::filesystem::path& library_dir) {
  try {
    auto row = db.prepare("SELECT kind,payload_json,completed_at FROM library_command_receipts WHERE command_id=?1");
    row.bind(1, command_id);
    if (!row.step()) return std::optional<RemoteLibraryCommand>();
    auto device = load_local_device_id(db);
    if (!device) return device.error();
    RemoteLibraryCommand command;
    command.id = command_id;
    command.device_id = *device;
    command.kind = row.column_text(0);
    // Stands in when the receipt has no payload; execute skips the comparison for such a receipt,
    // so the empty object does not cause a mismatch.
    command.payload = json::object();
    if (!row.column_is_null(1)) {
      auto payload = parse_json_strict(row.column_text(1));
      if (!payload) return payload.error();
      command.payload = std::move(*payload);
    }
    std::int64_t completed_at = row.column_int64(2);
    // The columns needed are copied out before this reset, because execute runs its own query on
    // the same connection.
    row.reset();
    // The receipt keeps no request time, so the completion time is used for it; attempt stays at
    // its default of 1.
    command.requested_at = completed_at;
    // Goes through execute to replay the stored outcome: id, kind and payload come from the
    // receipt and the device is this one, so its checks match.
    auto outcome = execute(db, command, library_dir);
    if (!outcome) return outcome.error();
    command.result = outcome->result;
    command.error = outcome->error;
    // Each level is checked before it is read, since the result may be absent or of any JSON type.
    // A result such as {"native_sync": {"status": "pending"}} keeps the command pending, with
    // completed_at left empty although the receipt has a time.
    bool pending = outcome->result && outcome->result->is_object() && outcome->result->contains("native_sync") &&
                   (*outcome->result)["native_sync"].is_object() &&
                   (*outcome->result)["native_sync"].value("status", json()) == json("pending");
    if (pending) {
      command.status = "pending";
    } else {
      command.status = outcome->succeeded ? "succeeded" : "failed";
      command.completed_at = completed_at;
    }
    return std::optional<RemoteLibraryCommand>(std::move(command));
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
}

// The default fails for every view without touching the database; an installed executor overrides
// this to provide them.
Outcome<json> LibraryCommandExecutor::inspect(db::Db&, std::string_view, const json&) {
  return Failure("library inspection is not available yet in this build of Zelm");
}

void set_library_command_executor(std::shared_ptr<LibraryCommandExecutor> executor) {
  std::lock_guard lock(executor_mutex);
  executor_slot() = executor ? std::move(executor) : std::make_shared<LibraryCommandExecutor>();
}

// Returns a shared copy, so a caller can go on using its executor after the lock is released, even
// if another one is installed meanwhile.
std::shared_ptr<LibraryCommandExecutor> library_command_executor() {
  std::lock_guard lock(executor_mutex);
  return executor_slot();
}

}  // namespace kestrova::local_mcp
