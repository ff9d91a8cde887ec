/*
 * Runs library commands and stores each recorded outcome as a receipt under the command id, so a
 * repeated id is answered from its receipt instead of running again. Every entry point ends in
 * run_library_command: it checks the device, takes a lock on the id, looks for a receipt, then
 * runs the work and records it. Organisation edits write their receipt in the edit's own
 * transaction. Other kinds first store a claim, which a later run of the id finds if the process
 * died before the receipt was written. The claim is deleted in the transaction that writes the
 * receipt.
 */
#include "remote/library_commands.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "base/crash_point.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "exports/media_exports.h"
#include "exports/watermarks.h"
#include "inference/sync_staging.h"
#include "media/media_links.h"
#include "onedrive/cloud_routing.h"
#include "organise/edit_routes.h"
#include "recovery/deletion_plans.h"
#include "recovery/media_trash.h"
#include "recovery/recovery_history.h"
#include "remote/library_command_handlers.h"
#include "remote/library_command_photos.h"
#include "remote/library_command_readers.h"
#include "remote/library_command_views.h"
#include "sync/sync_pass.h"

namespace kestrova::remote {
namespace {

const auto& log() {
  static const auto logger = logging::module_logger("library_commands");
  return logger;
}

// Turns an Outcome's failure into the command's failure; returns the value.
template <typename T>
T take(Outcome<T> outcome) {
  // Under run_library_command this throw normally ends as a failed receipt, while a ContextError
  // returned from there leaves nothing recorded as the outcome.
  if (!outcome) throw CommandFailure(outcome.error().full_text());
  return std::move(outcome).value();
}

// Returns the database error instead of throwing it, because the two callers treat it differently:
// run_library_command hands it back with no receipt written, run_command throws it as the
// command's own failure.
Outcome<std::string> local_device_id(db::Db& db) {
  try {
    return sync_staging::load_local_device_id(db);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
}

// Decides which path a command takes: true means its receipt is written together with its edit and
// no claim is stored. duplicates.delete_assets has to be ruled out before the prefix tests, since
// "duplicates." would match it and it would skip both the claim and the reviewed deletion.
bool is_organisation_kind(const std::string& kind) {
  if (kind == "media.set_favorite") return true;
  if (kind == "duplicates.delete_assets") return false;
  return kind.starts_with("collection.") || kind.starts_with("group.") || kind.starts_with("person.") ||
         kind.starts_with("duplicates.");
}

// Another process stored the id's receipt between our lookup and our transaction.
struct AlreadyRecorded {};

// Makes the edit and its receipt durable first and settles the native sync afterwards. A failure
// before the transaction completes is recorded by run_library_command as a failed receipt; a
// failure in the settling step finds the receipt already there and leaves it for a later replay.
nlohmann::json run_organisation_command(db::Db& db, const RemoteLibraryCommand& command) {
  std::optional<FavoriteRequest> favorite;
  // Read before the transaction opens, so a malformed favourite request fails without starting
  // one.
  if (command.kind == "media.set_favorite") favorite = read_favorite_request(command.payload);
  nlohmann::json result;
  {
    db::Transaction tx(db);
    // The lookup, the edit and the receipt share this transaction: a second writer of the id,
    // in this process or another, finds the receipt once it gets in.
    if (db.query_int64("SELECT EXISTS(SELECT 1 FROM library_command_receipts WHERE command_id=?1)", command.id)
            .value_or(0) != 0)
      throw AlreadyRecorded{};
    // The pending operations and the targets are both read before the edit, so
    // finish_organization_command gets the state the edit started from. Moving either below the
    // edit would mix in its effects.
    auto snapshot = take(organise::organise_services().photos->pending_photos_operations(db));
    auto targets = photos_organization_targets(db, command);
    const auto& kind = command.kind;
    nlohmann::json edited;
    if (favorite) {
      edited = run_favorite_change(db, *favorite);
    } else if (kind.starts_with("collection.")) {
      edited = run_collection_command(db, kind, command.payload);
    } else if (kind.starts_with("group.")) {
      edited = run_group_command(db, kind, command.payload);
    } else if (kind.starts_with("person.")) {
      edited = run_person_command(db, kind, command.payload);
    } else if (kind.starts_with("duplicates.")) {
      edited = run_duplicates_command(db, kind, command.payload);
    } else {
      throw CommandFailure("unsupported library command " + kind);
    }
    result = finish_organization_command(db, tx, command, snapshot, std::move(targets), std::move(edited));
  }
  // Runs once the transaction's scope has closed. If it throws, the receipt is already stored, and
  // the next run of the id goes through replay, which settles again without repeating the edit.
  return take(settle_native_sync(db, std::move(result)));
}

// Applies a deletion plan that was made beforehand; it does not choose assets itself. Confirmation
// and plan id are checked before anything is deleted, and either one missing fails the command.
nlohmann::json run_reviewed_deletion(db::Db& db, const RemoteLibraryCommand& command) {
  const auto& payload = command.payload;
  const auto* confirm = member(payload, "confirm_delete_originals");
  // Only the JSON boolean true confirms: the text "true", the number 1 and an absent key all fail.
  if (!confirm || !confirm->is_boolean() || !confirm->get<bool>()) throw CommandFailure("deletion was not confirmed");
  const auto plan_id = with_context("preview selected assets first with preview_media_deletion; then pass plan_id",
                                    [&] { return required_string_field(payload, "plan_id"); });
  if (command.kind == "duplicates.delete_assets") {
    // This kind also lists its assets, and the list must be exactly the plan's. Both sides are
    // compared as sets, so order and repeats do not count: ["b","a","a"] matches a plan of a and
    // b, while ["a"] or ["a","b","c"] fails.
    const auto given = asset_ids_field(payload);
    std::set<std::string> planned;
    auto statement = db.prepare("SELECT asset_id FROM deletion_plan_items WHERE plan_id=?1");
    statement.bind(1, plan_id);
    while (statement.step()) planned.insert(statement.column_text(0));
    if (std::set<std::string>(given.begin(), given.end()) != planned)
      throw CommandFailure("asset_ids do not match the reviewed deletion plan");
  }
  const auto* include = member(payload, "include_favorites");
  // Absent or not a boolean counts as false, so favourites are included only on an explicit true.
  const bool include_favorites = include && include->is_boolean() && include->get<bool>();
  return take(recovery::apply_media_delete(db, plan_id, include_favorites));
}

nlohmann::json run_export(db::Db& db, const RemoteLibraryCommand& command) {
  const auto& payload = command.payload;
  const auto selection_type = required_string_field(payload, "selection_type");
  if (selection_type != "collection" && selection_type != "group")
    throw CommandFailure("selection_type must be collection or group");
  const auto selection = required_string_field(payload, "selection_id");
  const auto id = selection_type == "collection"
                      ? resolve_library_object(db, "collections", "collection_uuid", selection)
                      : resolve_library_object(db, "groups", "group_uuid", selection);
  media_exports::ExportRequest request;
  request.kind = selection_type;
  request.selection_id = id;
  // The command id doubles as the export's key, so a run repeated after an interruption presents
  // the same key as the first one.
  request.idempotency_key = command.id;
  if (const auto* raw = member(payload, "watermark_id")) {
    if (auto watermark_id = json_int64(*raw)) {
      auto preset = watermarks::get_watermark(library_dir::app_data_dir(), *watermark_id);
      if (!preset) throw CommandFailure(preset.error().method_name + ": " + preset.error().display_message);
      request.watermark = std::move(preset).value();
    }
  }
  auto manifest = take(media_exports::export_selection(db, library_dir::app_data_dir(), request));
  return nlohmann::json::parse(media_exports::to_json(manifest).dump());
}

// Organisation kinds are taken out first, so an unknown name such as "group.x" is left to its own
// handler, and only kinds with no matching branch reach the final throw. That throw is recorded as
// a failed receipt like other command failures.
nlohmann::json dispatch(db::Db& db, const RemoteLibraryCommand& command) {
  const auto& kind = command.kind;
  const auto& payload = command.payload;
  if (is_organisation_kind(kind)) return run_organisation_command(db, command);
  if (kind == "media.open") {
    const auto asset_id = required_string_field(payload, "asset_id");
    const auto link = media_links::open_media_asset(db, library_dir::app_data_dir(), asset_id);
    // A missing value becomes JSON null, so the reply has the same keys whether or not the device
    // is known.
    auto optional_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return {{"asset_id", link.asset_id},
            {"device_id", optional_text(link.device_id)},
            {"device_name", optional_text(link.device_name)},
            {"open", true}};
  }
  if (kind == "media.export") return run_export(db, command);
  if (kind == "media.restore")
    return take(recovery::restore_recovery_entry(db, required_string_field(payload, "recovery_id")));
  if (kind == "library.history") {
    const auto limit = limit_field(payload);
    const auto offset = offset_field(payload);
    return take(recovery::library_history_page(db, limit, offset));
  }
  if (kind == "library.inspect") {
    // One read transaction: a deletion committed meanwhile can neither fail the view half-way
    // nor make its total and its page disagree.
    db::Transaction tx(db, db::TransactionKind::Deferred);
    auto view = inspect_library(db, payload);
    tx.commit();
    return view;
  }
  if (kind == "media.preview_delete") return take(recovery::preview_media_delete(db, asset_ids_field(payload)));
  if (kind == "media.apply_delete" || kind == "duplicates.delete_assets") return run_reviewed_deletion(db, command);
  throw CommandFailure("unsupported library command " + kind);
}

// Step 4: everything that may fail as the command's own failure.
nlohmann::json run_command(db::Db& db, const RemoteLibraryCommand& command) {
  auto device = local_device_id(db);
  if (!device) throw CommandFailure(device.error().full_text());
  // run_library_command has already compared the device and returned an error without a receipt; a
  // mismatch seen here is instead thrown as the command's own failure.
  if (device.value() != command.device_id) throw CommandFailure("command is addressed to a different device");
  auto routed = take(onedrive::route_library_command_to_cloud(db, command.kind, command.payload, command.id));
  // A value means the routing has dealt with the command, and dispatch must not run it a second
  // time here. An empty one means it is to be run locally.
  if (routed) return std::move(*routed);
  return dispatch(db, command);
}

// One receipt row. result_json is empty when the run ended in a thrown failure, and error is empty
// when it succeeded.
struct StoredReceipt {
  bool succeeded = false;
  std::optional<std::string> result_json;
  std::optional<std::string> error;
  std::string kind;
  std::optional<std::string> payload_json;
};

std::optional<StoredReceipt> find_receipt(db::Db& db, const std::string& command_id) {
  auto statement = db.prepare(
      "SELECT succeeded, result_json, error, kind, payload_json FROM library_command_receipts WHERE command_id = ?1");
  statement.bind(1, command_id);
  if (!statement.step()) return std::nullopt;
  return StoredReceipt{statement.column_int64(0) != 0, statement.column_optional_text(1),
                       statement.column_optional_text(2), statement.column_text(3), statement.column_optional_text(4)};
}

// Tells a genuine repeat from an id reused for something else. Payloads are compared as parsed
// JSON, so key order and spacing make no difference, and stored text that no longer parses counts
// as a mismatch.
bool receipt_matches(const StoredReceipt& receipt, const RemoteLibraryCommand& command) {
  if (receipt.kind != command.kind) return false;
  if (!receipt.payload_json) return true;  // written before payloads were kept
  const auto stored = nlohmann::json::parse(*receipt.payload_json, nullptr, false);
  if (stored.is_discarded()) return false;
  return same_payload(stored, command.payload);
}

// Gives an empty string when there is no result, no native_sync block or no textual status, so
// callers can compare with "failed" or "pending" directly. A non-empty answer also proves that the
// result is an object holding that block, which replay relies on.
std::string native_sync_status(const std::optional<nlohmann::json>& result) {
  if (!result || !result->is_object()) return {};
  const auto* block = member(*result, "native_sync");
  if (!block) return {};
  const auto* status = member(*block, "status");
  return status && status->is_string() ? status->get<std::string>() : std::string();
}

// An absent value stays absent instead of turning into the text "null", so find_receipt can tell a
// run without a result from one whose result was JSON null.
std::optional<std::string> json_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return compact_json(*value);
}

// Answers a repeated id from its receipt. The work is not redone; only a native sync left "failed"
// or "pending" is settled again. For example, a receipt stored as not succeeded with status
// "failed" that now settles to another status is rewritten as succeeded with its error cleared.
CommandExecution replay(db::Db& db, const RemoteLibraryCommand& command, const StoredReceipt& receipt) {
  if (!receipt_matches(receipt, command))
    return CommandRefusal{"idempotency key was already used for different command arguments"};
  std::optional<nlohmann::json> result;
  if (receipt.result_json) {
    try {
      result = nlohmann::json::parse(*receipt.result_json);
    } catch (const nlohmann::json::exception& e) {
      return ContextError(std::string("stored command result is not valid JSON: ") + e.what());
    }
  }
  const auto status = native_sync_status(result);
  if (status != "failed" && status != "pending")
    return CommandCompletion{command.device_id, receipt.succeeded, std::move(result), receipt.error};
  auto settled = organise::organise_services().photos->settle_photos_operations(db, (*result)["native_sync"]);
  // Returning here leaves the receipt as it was, so the next replay tries to settle again.
  if (!settled) return std::move(settled).error();
  (*result)["native_sync"] = std::move(settled).value();
  auto completion = command_outcome(command.device_id, *result);
  try {
    db.execute("UPDATE library_command_receipts SET succeeded=?2,result_json=?3,error=?4 WHERE command_id=?1",
               command.id, completion.succeeded, json_text(completion.result), completion.error);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  return completion;
}

// Process-wide: one run per command id at a time. Runs of other ids never wait on each other.
class CommandIdLock {
 public:
  // Waits while the id is held, then adds it under the same mutex, so of two waiters for one id
  // only one gets through and the other goes back to waiting.
  explicit CommandIdLock(std::string id) : id_(std::move(id)) {
    std::unique_lock guard(mutex());
    released().wait(guard, [&] { return !held().contains(id_); });
    held().insert(id_);
  }
  ~CommandIdLock() {
    {
      std::lock_guard guard(mutex());
      held().erase(id_);
    }
    // All waiters are woken because they share one condition variable but may want different ids.
    // Waking just one could pick a waiter whose id is still held and leave the right one asleep.
    released().notify_all();
  }
  // A copy's destructor would release the id while the original's run was still going.
  CommandIdLock(const CommandIdLock&) = delete;
  CommandIdLock& operator=(const CommandIdLock&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& released() {
    static std::condition_variable c;
    return c;
  }
  // The ids being run now. Read or change it only with mutex() held.
  static std::set<std::string>& held() {
    static std::set<std::string> ids;
    return ids;
  }
  std::string id_;
};

struct StoredClaim {
  std::string kind;
  std::string payload_json;
};

std::optional<StoredClaim> find_claim(db::Db& db, const std::string& command_id) {
  auto statement = db.prepare("SELECT kind, payload_json FROM library_command_claims WHERE command_id = ?1");
  statement.bind(1, command_id);
  if (!statement.step()) return std::nullopt;
  return StoredClaim{statement.column_text(0), statement.column_text(1)};
}

// Same rule as for receipts, except that a claim always carries its payload text, so there is no
// case that matches on kind alone.
bool claim_matches(const StoredClaim& claim, const RemoteLibraryCommand& command) {
  if (claim.kind != command.kind) return false;
  const auto stored = nlohmann::json::parse(claim.payload_json, nullptr, false);
  return !stored.is_discarded() && same_payload(stored, command.payload);
}

// The key as the command's run reads it; nothing where that read fails (the run fails then too).
std::optional<std::string> text_member(const nlohmann::json& payload, const std::string& key) {
  try {
    return required_string_field(payload, key);
  } catch (const CommandFailure&) {
    return std::nullopt;
  }
}

// A claim without its receipt: a run of this id ended with its process somewhere between the
// claim and the receipt. Deletion and restore must not happen twice, so their outcome is read
// from what the deletion plan or the recovery entry recorded; nothing means the kind is safe to
// run again (reads, previews, opening, exports keyed by the id, and operations routed elsewhere
// under keys of their own). Throws CommandFailure when the recorded state says the work did not
// finish.
std::optional<nlohmann::json> interrupted_outcome(db::Db& db, const RemoteLibraryCommand& command) {
  const auto& kind = command.kind;
  if (kind == "media.apply_delete" || kind == "duplicates.delete_assets") {
    const auto plan_id = text_member(command.payload, "plan_id");
    // Nothing is returned for a missing plan id or an unknown plan, so the command runs normally
    // and its usual checks decide the result.
    if (!plan_id) return std::nullopt;
    auto plan = db.prepare("SELECT applied_at FROM deletion_plans WHERE id = ?1");
    plan.bind(1, *plan_id);
    if (!plan.step()) return std::nullopt;
    // The plan exists but was not marked applied. The command fails instead of resuming, and that
    // failure becomes the receipt.
    if (plan.column_is_null(0))
      throw CommandFailure("the deletion was interrupted before it was applied; preview the assets again");
    // Rebuilds the reply from stored rows: the trash entries carry the plan id as batch_id, and
    // sorting by asset id keeps the list in a stable order.
    auto ids = nlohmann::json::array();
    auto entries = db.prepare("SELECT id FROM media_trash WHERE batch_id = ?1 ORDER BY asset_id");
    entries.bind(1, *plan_id);
    while (entries.step()) ids.push_back(entries.column_text(0));
    return nlohmann::json{{"plan_id", *plan_id},
                          {"applied", true},
                          {"recoverable", true},
                          {"retention_days", recovery::kRetentionDays},
                          {"bytes_reclaimed_now", 0},
                          {"recovery_ids", std::move(ids)}};
  }
  if (kind == "media.restore") {
    const auto recovery_id = text_member(command.payload, "recovery_id");
    if (!recovery_id) return std::nullopt;
    {
      // A recovery id can name a trash entry or an organisation change. Trash is looked up first
      // and history only when no such entry exists; the reply's keys differ to match, "restored"
      // for an entry and "undone" for a change.
      auto entry = db.prepare("SELECT state, asset_id FROM media_trash WHERE id = ?1");
      entry.bind(1, *recovery_id);
      if (entry.step()) {
        const auto state = entry.column_text(0);
        if (state != "restored")
          throw CommandFailure("the restore was interrupted before it finished; the entry is " + state);
        return nlohmann::json{{"recovery_id", *recovery_id}, {"asset_id", entry.column_text(1)}, {"restored", true}};
      }
    }
    auto change = db.prepare("SELECT undone_at, asset_id FROM organization_history WHERE id = ?1");
    change.bind(1, *recovery_id);
    if (change.step()) {
      if (change.column_is_null(0))
        throw CommandFailure("the restore was interrupted before it finished; the change is not undone");
      return nlohmann::json{{"action_id", *recovery_id}, {"asset_id", change.column_text(1)}, {"undone", true}};
    }
  }
  return std::nullopt;
}

// Logs only failures that came with an SQLite code. Both codes must be set together, as only the
// first is tested before both are read.
void log_sqlite_failure(const std::string& kind, const CommandFailure& failure) {
  if (!failure.sqlite_code) return;
  log()->warn("Library command {} failed: SQLite {} (extended code {})", kind, sqlite3_errstr(*failure.sqlite_code),
              *failure.sqlite_extended_code);
}

}  // namespace

// Invalid UTF-8 is replaced instead of making dump throw. Object keys come out sorted, so equal
// payloads built in a different key order give the same text, which the receipt update in
// run_library_command needs when it matches on payload_json.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Stricter than the library's own ==, which treats 1 and 1.0 as equal; here an integer never
// equals a float. Signed and unsigned storage of the same integer do match, since a parsed 5 is
// unsigned while one built in code may be signed.
bool same_payload(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // One side is a signed integer: equal only when both are the same non-negative value.
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast: -1 cast to unsigned is 18446744073709551615 and would
      // otherwise equal that number.
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Has to follow the number branch, because signed and unsigned integers are different types to
  // the library.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding every key of a in b proves the key sets are the
    // same, so b need not be walked as well.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_payload(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_payload(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Only a "failed" native sync makes the command fail; "pending" counts as success. The result is
// kept in both cases, so that replay still has the block it needs to settle.
CommandCompletion command_outcome(const std::string& device_id, const nlohmann::json& result) {
  CommandCompletion completion;
  completion.device_id = device_id;
  completion.result = result;
  if (native_sync_status(completion.result) == "failed") {
    completion.succeeded = false;
    completion.error = kPhotosSyncFailedText;
  } else {
    completion.succeeded = true;
  }
  return completion;
}

void insert_command_receipt(db::Db& db, const RemoteLibraryCommand& command, const CommandCompletion& completion) {
  db.execute(
      "INSERT INTO library_command_receipts(command_id, kind, succeeded, result_json, error, completed_at, "
      "payload_json) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch('subsec') * 1000, ?6)",
      command.id, command.kind, completion.succeeded, json_text(completion.result), completion.error,
      compact_json(command.payload));
}

// For callers that want a plain error: a refusal becomes a ContextError here, unlike in the
// installed executor, which reports it as a failed completion.
Outcome<CommandCompletion> execute_library_command(db::Db& db, const RemoteLibraryCommand& command) {
  auto execution = run_library_command(db, command);
  if (auto* refusal = std::get_if<CommandRefusal>(&execution)) return ContextError(refusal->reason);
  if (auto* failure = std::get_if<ContextError>(&execution)) return std::move(*failure);
  return std::get<CommandCompletion>(std::move(execution));
}

// Has three kinds of answer: a completion, which is backed by a receipt; a refusal, when the id
// already belongs to different arguments; and an error, when the outcome could not be settled or
// recorded. The id's lock is held from the first lookup to the last write, so lookup, run and
// recording form one step within this process.
CommandExecution run_library_command(db::Db& db, const RemoteLibraryCommand& command) {
  auto device = local_device_id(db);
  if (!device) return std::move(device).error();
  // A failure, not a refusal: a refusal is reported as this command's failed completion, and a
  // command meant for another device must stay with the service for that device to run.
  if (device.value() != command.device_id) return ContextError("command is addressed to a different device");

  // A second run of the id in this process waits here, then replays what the first recorded.
  const CommandIdLock lock(command.id);
  std::optional<StoredReceipt> receipt;
  std::optional<StoredClaim> claim;
  const bool organisation = is_organisation_kind(command.kind);
  try {
    receipt = find_receipt(db, command.id);
    if (!receipt && !organisation) claim = find_claim(db, command.id);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  if (receipt) return replay(db, command, *receipt);
  // A claim left by an earlier run binds the id to its arguments just as a receipt does.
  if (claim && !claim_matches(*claim, command))
    return CommandRefusal{"idempotency key was already used for different command arguments"};
  if (!organisation && !claim) {
    try {
      // Stored before the work starts, so that a process dying during the work leaves a trace for
      // the next run. `claim` itself stays empty here, which is how the code below tells a first
      // run from one after an interruption.
      db.execute(
          "INSERT INTO library_command_claims(command_id, kind, payload_json, claimed_at) "
          "VALUES (?1, ?2, ?3, unixepoch('subsec') * 1000)",
          command.id, command.kind, compact_json(command.payload));
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
    crash_point::reach("library_command.claimed");
  }

  CommandCompletion completion;
  try {
    std::optional<nlohmann::json> recorded;
    // Only a claim found at the start leads here. If the recorded state gives an outcome it is
    // used in place of a run; if not, the command runs again.
    if (claim) recorded = interrupted_outcome(db, command);
    completion = command_outcome(command.device_id, recorded ? std::move(*recorded) : run_command(db, command));
  } catch (const AlreadyRecorded&) {
    try {
      receipt = find_receipt(db, command.id);
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
    if (!receipt) return ContextError("the command's receipt disappeared");
    return replay(db, command, *receipt);
  } catch (...) {
    // Must be called inside the handler, as it works from the exception being handled.
    const auto failure = current_failure();
    const std::string text = failure.what();
    try {
      // A receipt already present means the edit was committed and a later step failed, such as
      // settling the native sync. Returning the error leaves that receipt alone; recording a
      // failure over it would deny an edit that did happen.
      if (db.query_int64("SELECT EXISTS(SELECT 1 FROM library_command_receipts WHERE command_id=?1)", command.id)
              .value_or(0) != 0)
        return ContextError(text);
    } catch (const db::Error& e) {
      return ContextError(e.what());
    }
    log_sqlite_failure(command.kind, failure);
    completion = CommandCompletion{command.device_id, false, std::nullopt, text};
  }
  crash_point::reach("library_command.ran");

  try {
    // The claim goes with the receipt's write, so a crash leaves one or the other.
    db::Transaction tx(db);
    // An organisation command has its receipt by now, and this replaces the result with the
    // settled one. For other kinds no row matches and the insert below writes it. Kind and payload
    // are in the condition so that a row stored for different arguments is not overwritten.
    const auto changed = db.execute(
        "UPDATE library_command_receipts SET succeeded=?3,result_json=?4,error=?5 "
        "WHERE command_id=?1 AND kind=?2 AND payload_json=?6",
        command.id, command.kind, completion.succeeded, json_text(completion.result), completion.error,
        compact_json(command.payload));
    if (changed == 0) insert_command_receipt(db, command, completion);
    db.execute("DELETE FROM library_command_claims WHERE command_id=?1", command.id);
    tx.commit();
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  crash_point::reach("library_command.recorded");
  return completion;
}

// Rebuilds a command from its receipt and sends it down the normal path, where the receipt is
// found and replayed, so at most its native sync is settled again. An id without a receipt gives
// an empty optional, not an error.
Outcome<std::optional<RemoteLibraryCommand>> refresh_library_command(db::Db& db, const std::string& command_id) {
  std::string kind;
  std::optional<std::string> payload_json;
  std::int64_t completed_at = 0;
  try {
    auto statement =
        db.prepare("SELECT kind,payload_json,completed_at FROM library_command_receipts WHERE command_id=?1");
    statement.bind(1, command_id);
    if (!statement.step()) return std::optional<RemoteLibraryCommand>();
    kind = statement.column_text(0);
    payload_json = statement.column_optional_text(1);
    completed_at = statement.column_int64(2);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  auto device = local_device_id(db);
  if (!device) return std::move(device).error();
  RemoteLibraryCommand command;
  command.id = command_id;
  // The receipt holds no device, so the local one is used, which also lets the command pass the
  // device check.
  command.device_id = device.value();
  command.kind = kind;
  try {
    // A receipt without a payload gets an empty object; receipt_matches accepts it because it then
    // compares the kind alone.
    command.payload = payload_json ? nlohmann::json::parse(*payload_json) : nlohmann::json::object();
  } catch (const nlohmann::json::exception& e) {
    return ContextError(e.what());
  }
  command.status = "running";
  command.attempt = 1;
  // The receipt keeps a single time, so it stands in for the request and claim times too.
  command.requested_at = completed_at;
  command.claimed_at = completed_at;
  auto outcome = execute_library_command(db, command);
  if (!outcome) return std::move(outcome).error();
  const auto& done = outcome.value();
  const bool pending = native_sync_status(done.result) == "pending";
  // Pending is tested first because command_outcome marks a pending result as succeeded. Such a
  // command also gets no completed_at.
  command.status = pending ? "pending" : done.succeeded ? "succeeded" : "failed";
  if (!pending) command.completed_at = completed_at;
  command.result = done.result;
  command.error = done.error;
  return std::optional<RemoteLibraryCommand>(std::move(command));
}

// Lets the sync pass run commands through this code. A refusal turns into a failed completion, so
// it is reported as the command's result, while an error stays an error and gives the pass no
// completion to report.
void install_library_command_executor() {
  sync::set_library_command_executor(
      [](db::Db& db, const RemoteLibraryCommand& command) -> Outcome<CommandCompletion> {
        auto execution = run_library_command(db, command);
        if (auto* refusal = std::get_if<CommandRefusal>(&execution))
          return CommandCompletion{command.device_id, false, std::nullopt, refusal->reason};
        if (auto* failure = std::get_if<ContextError>(&execution)) return std::move(*failure);
        return std::get<CommandCompletion>(std::move(execution));
      });
}

}  // namespace kestrova::remote
