/*
 * Keeps favourites, collections and groups in step with Photos in both directions, using job rows
 * with revisions. Outbound, an edit raises a job's desired revision; once the library transaction
 * has committed, the batch runner sends the change over the bridge and records a receipt, a
 * pending state or an error. Inbound, a full scan is applied in one transaction with suppression
 * on, leaving alone whatever still has an unfinished job. Both sides share the native epoch: each
 * confirmed job raises it, and a scan that began under another value is dropped. A process-wide
 * lock keeps runs apart, and a background loop repeats them.
 */
#include "photos/photos_organization.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/logging.h"
#include "folders/jobs.h"
#include "organise/collections.h"
#include "organise/edit_routes.h"
#include "organise/favorites.h"
#include "photos/photos_bridge.h"
#include "photos/photos_sources.h"

namespace kestrova::photos {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

const auto& organization_log() {
  static const auto logger = logging::module_logger("apple_photos_organization");
  return logger;
}

constexpr std::string_view kNotInTransaction = "Native Photos effects must run after the library transaction commits";

// Gives null both for a missing key and for a value that is not an object, so lookups into bridge
// replies need no type check first. The pointer aims into the object passed in and lasts only as
// long as that object stays alive and unchanged.
const json* find_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only a JSON `true` passes; a missing member, the number 1 or the text "true" counts as false.
bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The query must select the job id first and the revision second. All rows are read before
// returning, so the caller can change the jobs table without this statement still walking it.
std::vector<PhotosOperation> read_operations(db::Db& db, std::string_view sql) {
  std::vector<PhotosOperation> operations;
  auto rows = db.prepare(sql);
  while (rows.step()) operations.push_back({rows.column_text(0), rows.column_int64(1)});
  return operations;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Accepts an optional sign and requires the whole text to be digits: "+12" gives 12, while "", "-"
// and "12a" throw, as does a number beyond 64 bits. `from_chars` does not take a leading plus,
// hence the strip.
std::int64_t parse_local_key(const std::string& key) {
  std::string_view text = key;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.front() == '-' && text.size() == 1))
    throw PhotosError(fmt::format("invalid digit found in string: {}", key));
  return value;
}

// A missing control row reads as suppression off.
bool read_inbound(db::Db& db) {
  return db.query_int64("SELECT inbound FROM apple_photos_organization_control WHERE id=1").value_or(0) != 0;
}

// Runs `body` with suppression on and puts back the value found first, whatever happened; a
// failed restore replaces the body's own failure.
template <typename Body>
void with_inbound_suppression(db::Db& db, Body&& body) {
  // The earlier value is kept instead of assuming off, so a nested use inside an already
  // suppressed stretch leaves suppression on when it ends.
  const bool was = read_inbound(db);
  // Throws outside a transaction, before the body has run.
  set_photos_inbound_suppression(db, true);
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  set_photos_inbound_suppression(db, was);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Reports each operation by the exact revision it names, not by the job's latest state. The checks
// run in order: job row gone, receipt found, newer revision wanted, then the stored state. The
// overall status is "failed" if one operation failed, else "pending" if one is pending, else
// "applied", which is also the answer for an empty list.
json photos_operation_statuses(db::Db& db, const std::vector<PhotosOperation>& operations) {
  json list = json::array();
  bool any_failed = false;
  bool any_pending = false;
  for (const auto& op : operations) {
    // Receipts are kept per revision, so a confirmed revision 4 still reads as applied after the
    // job has moved on to revision 5.
    const bool receipt =
        db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_organization_applied WHERE job_id=?1 AND revision=?2)",
                       op.id, op.revision)
            .value_or(0) != 0;
    auto row = db.prepare("SELECT desired_revision,state,error FROM apple_photos_organization_jobs WHERE id=?1");
    row.bind(1, op.id);
    std::string status;
    json error = nullptr;
    // Checked before the receipt, so a job whose row is gone reports as failed even where a
    // receipt for it remains.
    if (!row.step()) {
      status = "failed";
      error = "The source was removed before native synchronization completed";
    } else if (receipt) {
      status = "applied";
    } else if (row.column_int64(0) > op.revision) {
      // With no receipt, a job now wanting revision 5 can no longer confirm revision 4, because
      // the runner only takes an operation whose revision equals the desired one. Calling it
      // pending would leave the caller waiting for nothing.
      status = "failed";
      error = "Superseded by a newer Photos organization change; this earlier revision was not confirmed";
    } else {
      status = row.column_text(1) == "failed" ? "failed" : "pending";
      // An error text can accompany "pending" too: an unconfirmed change stores one.
      if (auto text = row.column_optional_text(2)) error = *text;
    }
    any_failed = any_failed || status == "failed";
    any_pending = any_pending || status == "pending";
    list.push_back({{"id", op.id}, {"revision", op.revision}, {"status", status}, {"error", error}});
  }
  return {{"status", any_failed ? "failed" : any_pending ? "pending" : "applied"}, {"operations", std::move(list)}};
}

// Reads back the ids and revisions of a report made by `photos_operation_statuses`. A malformed
// element is skipped and a missing list gives an empty result, so no input makes this throw for
// its shape.
std::vector<PhotosOperation> operations_of_report(const json& report) {
  std::vector<PhotosOperation> operations;
  const json* list = find_member(report, "operations");
  if (!list || !list->is_array()) return operations;
  for (const auto& element : *list) {
    const json* id = find_member(element, "id");
    const json* revision = find_member(element, "revision");
    if (!id || !id->is_string() || !revision || !revision->is_number_integer()) continue;
    // An unsigned JSON number above the signed 64-bit maximum would turn into a different revision
    // when converted, so the element is skipped.
    if (revision->is_number_unsigned() &&
        revision->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      continue;
    operations.push_back({id->get<std::string>(), revision->get<std::int64_t>()});
  }
  return operations;
}

// The state is not filtered, so failed jobs that still owe a revision are listed along with queued
// ones.
json pending_photos_operations(db::Db& db) {
  return photos_operation_statuses(
      db, read_operations(db,
                          "SELECT id,desired_revision FROM apple_photos_organization_jobs "
                          "WHERE desired_revision>completed_revision ORDER BY created_at,id"));
}

// Compares id and revision together. If the earlier report held a job at revision 3 and an edit
// raised it to 4, the job counts as new; a job still at 3 is left out. Calling
// `pending_photos_operations` before and after an edit thus isolates what that edit queued.
json new_pending_photos_operations(db::Db& db, const json& earlier) {
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (auto& op : operations_of_report(earlier)) seen.emplace(std::move(op.id), op.revision);
  std::vector<PhotosOperation> kept;
  for (auto& op : operations_of_report(pending_photos_operations(db)))
    if (!seen.count({op.id, op.revision})) kept.push_back(std::move(op));
  return photos_operation_statuses(db, kept);
}

// Tries the reported operations now and returns their fresh statuses. When none is pending it
// returns without taking the lock or contacting Photos, and so also works inside a transaction;
// otherwise the batch throws if one is open.
json settle_photos_operations(db::Db& db, const json& report) {
  const auto operations = operations_of_report(report);
  json statuses = photos_operation_statuses(db, operations);
  const bool pending = std::any_of(statuses["operations"].begin(), statuses["operations"].end(),
                                   [](const json& s) { return s["status"] == "pending"; });
  if (!pending) return statuses;
  // The batch runner does not take the lock itself, so each caller must hold it.
  std::lock_guard lock(photos_organization_lock());
  return run_photos_organization_batch(db, operations);
}

// Inside a transaction, a rollback or crash also undoes the flag, so suppression cannot stay on by
// accident and silence later favourite edits.
void set_photos_inbound_suppression(db::Db& db, bool on) {
  if (db.autocommit()) throw PhotosError("Photos inbound suppression requires a transaction");
  db.execute("UPDATE apple_photos_organization_control SET inbound=?1 WHERE id=1", on ? 1 : 0);
}

// The batch runner passes over failed jobs, so without this they would wait for a new edit. The
// revision is left alone, which keeps earlier reports about these jobs valid.
void requeue_failed_photos_jobs(db::Db& db, std::int64_t folder_id) {
  db.execute(
      "UPDATE apple_photos_organization_jobs SET state='queued' WHERE folder_id=?1 AND state='failed' AND "
      "desired_revision>completed_revision",
      folder_id);
}

// Lists only assets that have a library row in the same folder; an asset known to Photos but not
// imported is absent. Callers use the set to decide which album members this source may act on.
std::set<std::string> photos_source_local_ids(db::Db& db, std::int64_t folder_id, bool include_videos) {
  std::string sql =
      "SELECT p.local_id FROM apple_photos_assets p JOIN images i ON i.path='apple-photos://'||p.id AND "
      "i.folder_id=p.folder_id WHERE p.folder_id=?1";
  if (include_videos)
    sql +=
        " UNION SELECT p.local_id FROM apple_photos_assets p JOIN videos v ON v.path='apple-photos://'||p.id AND "
        "v.folder_id=p.folder_id WHERE p.folder_id=?1";
  std::set<std::string> ids;
  auto rows = db.prepare(sql);
  rows.bind(1, folder_id);
  while (rows.step()) ids.insert(rows.column_text(0));
  return ids;
}

// Tells a running job whether the user has changed the item since the job was loaded. It is asked
// right before an effect, because bridge requests run without a transaction and the row can change
// meanwhile.
bool photos_job_revision_current(db::Db& db, const std::string& job_id, std::int64_t revision) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_organization_jobs WHERE id=?1 AND desired_revision=?2)",
                        job_id, revision)
             .value_or(0) != 0;
}

// The error codes after which `album_job` takes back the mark that an album creation has started.
// With any other code the mark stays, and later attempts look the album up instead of creating a
// second one.
bool is_photos_refusal_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"wrong_thread",       "limited_access",       "invalid_request",
                                                "ambiguous_album",    "album_not_editable",   "unsupported_platform",
                                                "authorization_required", "missing_usage_description"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Counts failed jobs as well, since their revision is still owed. Reconciliation therefore does
// not overwrite a local edit merely because sending it failed.
bool has_pending_photos_job(db::Db& db, const std::string& kind, const std::string& local_key) {
  return db.query_int64(
               "SELECT EXISTS(SELECT 1 FROM apple_photos_organization_jobs WHERE kind=?1 AND local_key=?2 AND "
               "desired_revision>completed_revision)",
               kind, local_key)
             .value_or(0) != 0;
}

// A missing control row is an error here, unlike in `read_inbound`: a made-up epoch could let a
// stale scan through.
std::int64_t read_native_epoch(db::Db& db) {
  auto epoch = db.query_int64("SELECT native_epoch FROM apple_photos_organization_control WHERE id=1");
  if (!epoch) throw db::Error("Query returned no rows");
  return *epoch;
}

// Guards job runs within this process. The mutex is not recursive, so code already holding it must
// call `run_photos_organization_batch` and not the functions that lock.
std::mutex& photos_organization_lock() {
  static std::mutex lock;
  return lock;
}

// Sorts a change reply into three results: it throws on `ok` false or state "failed", returns true
// only on state "applied", and returns false for anything else, including a reply without a state.
// False means that the change may or may not have happened, so callers must not record it as done.
bool photos_change_outcome(const json& reply) {
  const json* ok = find_member(reply, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) {
    const json* error = find_member(reply, "error");
    const json* message = error ? find_member(*error, "message") : nullptr;
    throw PhotosError(message && message->is_string() ? message->get<std::string>() : "Native Photos change failed");
  }
  const json* state = find_member(reply, "state");
  if (state && state->is_string() && *state == "failed") {
    const json* message = find_member(reply, "message");
    if (message && message->is_string()) throw PhotosError(message->get<std::string>());
    const json* error = find_member(reply, "error");
    if (error && error->is_string()) throw PhotosError(error->get<std::string>());
    throw PhotosError("Native Photos change failed");
  }
  return state && state->is_string() && *state == "applied";
}

// Queues the wanted mark for an item that comes from Photos. It returns quietly for other media,
// and while suppression is on, when the mark came from Photos and sending it back would echo it.
void queue_photos_favorite(db::Db& db, const std::string& media_type, std::int64_t media_id, bool favorite) {
  // The type is checked first so that a caller's mistake is refused whether or not suppression
  // happens to be on.
  if (media_type != "image" && media_type != "video") throw PhotosError("Unsupported favorite media type");
  if (read_inbound(db)) return;
  const std::string table = media_type == "image" ? "images" : "videos";
  auto row = db.prepare("SELECT p.local_id,p.folder_id FROM " + table +
                        " m JOIN apple_photos_assets p ON m.path='apple-photos://'||p.id AND m.folder_id=p.folder_id "
                        "WHERE m.id=?1");
  row.bind(1, media_id);
  if (!row.step()) return;
  const std::string local_id = row.column_text(0);
  const std::int64_t folder_id = row.column_int64(1);
  // Both values have been copied out, so the read can end before the write below begins.
  row.reset();
  // There is one job per asset, and SQLite evaluates every CASE against the row as it was before
  // the update. With desired 4 and completed 3, asking for the same mark keeps revision 4, and
  // asking for the opposite one makes it 5. With both at 4, any request makes it 5. Repeating a
  // failed request keeps the revision but queues it again and clears its error.
  db.execute(
      "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite) "
      "VALUES(lower(hex(randomblob(16))),'favorite',?1,?2,?3) "
      "ON CONFLICT(kind,local_key) DO UPDATE SET "
      "desired_revision=CASE WHEN desired_favorite IS excluded.desired_favorite AND "
      "desired_revision>completed_revision THEN desired_revision ELSE desired_revision+1 END,"
      "state=CASE WHEN desired_favorite IS excluded.desired_favorite AND desired_revision>completed_revision AND "
      "state!='failed' THEN state ELSE 'queued' END,"
      "error=CASE WHEN desired_favorite IS excluded.desired_favorite AND desired_revision>completed_revision AND "
      "state!='failed' THEN error ELSE NULL END,"
      "folder_id=excluded.folder_id,desired_favorite=excluded.desired_favorite,"
      "updated_at=unixepoch('subsec')*1000",
      local_id, folder_id, favorite ? 1 : 0);
}

// Writes a mark to every library row of the asset, in all sources, since one identifier may be
// held by several of them. Callers in this file run it with suppression on, inside a transaction.
void apply_inbound_photos_favorite(db::Db& db, const std::string& local_id, bool favorite) {
  for (const char* type : {"image", "video"}) {
    const std::string table = std::string(type) == "image" ? "images" : "videos";
    // The ids are gathered first so that no query is still open on these tables while the
    // favourites change.
    std::vector<std::int64_t> ids;
    {
      auto rows = db.prepare("SELECT i.id FROM " + table +
                             " i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id WHERE p.local_id=?1");
      rows.bind(1, local_id);
      while (rows.step()) ids.push_back(rows.column_int64(0));
    }
    for (std::int64_t id : ids) {
      try {
        organise::apply_favorite_change(db, type, id, favorite);
      } catch (const organise::StoreError& e) {
        throw PhotosError(e.what());
      }
    }
  }
  // The stored Photos mark must follow the library marks; `unsettled_photos_favorites` would
  // otherwise find a difference on the next scan.
  db.execute("UPDATE apple_photos_assets SET favorite=?2 WHERE local_id=?1", local_id, favorite ? 1 : 0);
}

void mirror_photos_favorite_inbound(db::Db& db, const std::string& local_id, bool favorite) {
  // With suppression on, `queue_photos_favorite` returns early, so the mirrored mark does not
  // become a new outbound job.
  with_inbound_suppression(db, [&] { apply_inbound_photos_favorite(db, local_id, favorite); });
}

// ---------------------------------------------------------------------------------------------
// The executor.

namespace {

// A copy of the job row taken before any bridge request. It can go stale while Photos works, which
// is why the job functions ask `photos_job_revision_current` again before acting.
struct LoadedJob {
  std::string kind;
  std::string local_key;
  std::int64_t folder_id = 0;
  std::optional<bool> desired_favorite;
  std::optional<std::string> album_id;
  std::optional<std::string> creation_token;
  bool creation_started = false;
  bool dirty_title = false;
  bool dirty_membership = false;
};

// A set is already in order; the vector merely gives the request a stable JSON array.
std::vector<std::string> sorted(std::set<std::string> values) { return {values.begin(), values.end()}; }

std::set<std::string> text_members(const json& array) {
  std::set<std::string> out;
  for (const auto& v : array)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Sends the mark first and opens a transaction only after Photos has answered, so no library lock
// is held during the bridge request. It returns Confirmed even if a newer revision has appeared,
// because the older change did reach Photos; the runner then queues the job for the newer one.
JobOutcome favorite_job(db::Db& db, const std::string& job_id, std::int64_t revision, const LoadedJob& job) {
  if (!job.desired_favorite) throw PhotosError("Missing desired favorite state");
  const json reply = photos_bridge_request(
      {{"action", "favorite_set"}, {"asset_ids", json::array({job.local_key})}, {"favorite", *job.desired_favorite}});
  if (!photos_change_outcome(reply)) return JobOutcome::Unconfirmed;
  db::Transaction tx(db);
  // An older revision confirmed in Photos must not overwrite a newer local intent.
  if (photos_job_revision_current(db, job_id, revision))
    mirror_photos_favorite_inbound(db, job.local_key, *job.desired_favorite);
  tx.commit();
  return JobOutcome::Confirmed;
}

// Fails when the reply names a refusal, with the text the change-reply rules give.
void require_not_refused(const json& reply) {
  const json* ok = find_member(reply, "ok");
  const json* state = find_member(reply, "state");
  if ((ok && ok->is_boolean() && !ok->get<bool>()) || (state && state->is_string() && *state == "failed"))
    (void)photos_change_outcome(reply);
}

// Brings one Photos album in line with a collection or group. It finds or creates the album,
// inspects it, and then either deletes it, when the local item is gone, or sends the title and
// membership differences. Ids and tokens are stored as soon as they are known, so a run that stops
// halfway resumes from there.
JobOutcome album_job(db::Db& db, const std::string& job_id, std::int64_t revision, LoadedJob job) {
  const std::int64_t local_id = parse_local_key(job.local_key);
  const std::string table = job.kind == "collection" ? "collections" : "groups";
  const std::optional<std::string> name =
      db.query_text("SELECT name FROM " + table + " WHERE id=?1 AND folder_id=?2", local_id, job.folder_id);
  // A missing name means that the item was deleted here or does not belong to this folder, which
  // turns the job into an album deletion.
  const bool present = name.has_value();
  std::optional<std::string> album_id = job.album_id;
  if (!album_id) {
    album_id = db.query_text("SELECT album_id FROM apple_photos_album_links WHERE kind=?1 AND local_id=?2", job.kind,
                             local_id);
    if (album_id) db.execute("UPDATE apple_photos_organization_jobs SET album_id=?2 WHERE id=?1", job_id, *album_id);
  }

  if (!album_id) {
    // With no album known and no creation begun, there is nothing in Photos to delete. If a
    // creation had begun, the code goes on to look up the album so that it can be removed.
    if (!present && !job.creation_started) return JobOutcome::Confirmed;
    std::string token = job.creation_token.value_or("");
    // The token is stored before the request that uses it, so an interrupted attempt can be
    // recognised later by the same token.
    if (token.empty()) {
      token = jobs::new_uuid_v4();
      db.execute("UPDATE apple_photos_organization_jobs SET creation_token=?2 WHERE id=?1", job_id, token);
    }
    // From here on a create may reach Photos; every later attempt only looks the token up.
    db.execute("UPDATE apple_photos_organization_jobs SET creation_started=1 WHERE id=?1", job_id);
    // Uses the value loaded before the update above: false on the first attempt, which may create,
    // and true on later ones, which may only look up.
    const bool lookup_only = job.creation_started;
    // Takes the mark back only after a first attempt was refused. A refused lookup says nothing
    // about whether the earlier create went through, so clearing the mark then could lead to a
    // second album.
    const auto reset_creation = [&] {
      if (!lookup_only)
        db.execute("UPDATE apple_photos_organization_jobs SET creation_started=0,album_id=NULL WHERE id=?1", job_id);
    };
    json reply;
    try {
      reply = photos_bridge_request({{"action", "album_create"}, {"creation_token", token}, {"lookup_only", lookup_only}});
    } catch (const PhotosError& e) {
      if (e.code() && is_photos_refusal_code(*e.code())) reset_creation();
      throw;
    }
    const json* state = find_member(reply, "state");
    const json* ok = find_member(reply, "ok");
    const bool refused_state = state && state->is_string() && *state == "failed";
    const bool refused_ok = ok && ok->is_boolean() && !ok->get<bool>();
    if (refused_state) {
      // A state of "failed" resets the creation whatever the code, while a plain `ok` false does
      // so only for the listed refusal codes.
      reset_creation();
    } else if (refused_ok) {
      const json* error = find_member(reply, "error");
      const json* code = error ? find_member(*error, "code") : nullptr;
      if (code && code->is_string() && is_photos_refusal_code(code->get<std::string>())) reset_creation();
    }
    require_not_refused(reply);
    // The id is saved even when the creation is not yet confirmed, so the next attempt goes
    // straight to inspecting that album.
    if (const json* named = find_member(reply, "album_id"); named && named->is_string()) {
      album_id = named->get<std::string>();
      db.execute("UPDATE apple_photos_organization_jobs SET album_id=?2 WHERE id=?1", job_id, *album_id);
    }
    if (!photos_change_outcome(reply) || !album_id) return JobOutcome::Unconfirmed;
  }

  const json inspected = photos_bridge_request({{"action", "album_inspect"}, {"album_id", *album_id}});
  // Videos count only for collections. For a group, a video in the album lies outside the source:
  // an update does not remove it, and a deletion is refused because of it.
  const std::set<std::string> source = photos_source_local_ids(db, job.folder_id, job.kind == "collection");
  const bool linked = db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_album_links WHERE kind=?1 AND local_id=?2)",
                                     job.kind, local_id)
                          .value_or(0) != 0;
  const json* exists = find_member(inspected, "exists");
  const bool gone = exists && exists->is_boolean() && !exists->get<bool>();
  const json* album = find_member(inspected, "album");
  const json* members = album ? find_member(*album, "asset_ids") : nullptr;
  const auto unlink = [&] {
    db.execute("DELETE FROM apple_photos_album_links WHERE kind=?1 AND local_id=?2", job.kind, local_id);
  };

  if (!present) {
    // The item may have come back, or been edited, while the album was being inspected; the
    // deletion belongs to an outdated revision then.
    if (!photos_job_revision_current(db, job_id, revision)) return JobOutcome::Unconfirmed;
    if (gone) {
      // A linked album, or one this job has no creation token for, is taken as already deleted. An
      // unlinked one with a token may have been created but not be visible yet, so the job stays
      // open.
      if (linked || !job.creation_token) {
        unlink();
        return JobOutcome::Confirmed;
      }
      return JobOutcome::Unconfirmed;
    }
    // Treating a missing list as empty would pass the check below and delete an album whose
    // contents are unknown.
    if (!members || !members->is_array()) throw PhotosError("Invalid native album membership");
    // A single member from outside the source is enough to refuse, since deleting the album would
    // also discard a grouping the library does not hold.
    for (const auto& m : *members)
      if (m.is_string() && !source.count(m.get<std::string>()))
        throw PhotosError(
            "This Photos album contains items outside this Zelm source; its native deletion was not applied");
    // Sends along the members just inspected, so the request states the contents on which the
    // decision was based.
    const json reply = photos_bridge_request(
        {{"action", "album_delete"}, {"album_id", *album_id}, {"confirm_delete_album", true}, {"expected_asset_ids", *members}});
    if (!photos_change_outcome(reply)) return JobOutcome::Unconfirmed;
    unlink();
    return JobOutcome::Confirmed;
  }

  if (gone) {
    // A link is written only after a confirmed update or by a scan, so a linked album did exist
    // and has since gone. Without a link it may be newly created and not visible yet, which is a
    // reason to wait.
    if (linked) throw PhotosError("The mapped Photos album no longer exists; sync the source before retrying");
    return JobOutcome::Unconfirmed;
  }
  // An unreadable list must not pass for an empty album, or every wanted asset would be sent as an
  // addition.
  if (!members || !members->is_array()) throw PhotosError("Invalid native album membership");
  const std::set<std::string> current = text_members(*members);
  // Holds only items that come from Photos and belong to this folder; other media in the
  // collection or group have no asset to add.
  std::set<std::string> desired;
  {
    std::string sql =
        job.kind == "group"
            ? "SELECT p.local_id FROM group_images m JOIN images i ON i.id=m.image_id JOIN apple_photos_assets p ON "
              "i.path='apple-photos://'||p.id WHERE m.group_id=?1 AND m.is_removed=0 AND p.folder_id=?2"
            : "SELECT p.local_id FROM collection_images m JOIN images i ON i.id=m.image_id JOIN apple_photos_assets p "
              "ON i.path='apple-photos://'||p.id WHERE m.collection_id=?1 AND m.is_removed=0 AND p.folder_id=?2 "
              "UNION SELECT p.local_id FROM collection_videos m JOIN videos v ON v.id=m.video_id JOIN "
              "apple_photos_assets p ON v.path='apple-photos://'||p.id WHERE m.collection_id=?1 AND p.folder_id=?2";
    auto rows = db.prepare(sql);
    rows.bind_all(local_id, job.folder_id);
    while (rows.step()) desired.insert(rows.column_text(0));
  }
  std::set<std::string> add, remove;
  std::set_difference(desired.begin(), desired.end(), current.begin(), current.end(), std::inserter(add, add.end()));
  // Only assets of this source are removed. With album {A, B, X}, wanted {B, C} and source {A, B,
  // C}, C is added, A is removed, and X stays because this library does not manage it.
  for (const auto& id : current)
    if (!desired.count(id) && source.count(id)) remove.insert(id);
  // Last check before the effect: a newer edit makes these differences outdated, and its own
  // revision will compute them afresh.
  if (!photos_job_revision_current(db, job_id, revision)) return JobOutcome::Unconfirmed;
  if (!job.dirty_title && !job.dirty_membership) return JobOutcome::Confirmed;
  json request = {{"action", "album_update"}, {"album_id", *album_id}};
  // Only the parts marked dirty are sent, so a rename does not touch the members and a membership
  // edit does not reset a title changed in Photos.
  if (job.dirty_title) request["title"] = name.value_or("");
  if (job.dirty_membership) {
    request["add_asset_ids"] = sorted(add);
    request["remove_asset_ids"] = sorted(remove);
  }
  if (!photos_change_outcome(photos_bridge_request(request))) return JobOutcome::Unconfirmed;
  // The link is written only once Photos has confirmed the update, so its presence proves that the
  // album was seen there.
  db.execute(
      "INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(kind,local_id) DO UPDATE SET album_id=excluded.album_id",
      job.kind, local_id, job.folder_id, *album_id);
  return JobOutcome::Confirmed;
}

}  // namespace

// Loads the job at exactly this revision and hands it to the function for its kind. It throws when
// the revision is no longer the desired one or the source is gone; the batch runner turns such
// exceptions into a stored error.
JobOutcome apply_photos_organization_job(db::Db& db, const std::string& job_id, std::int64_t revision) {
  LoadedJob job;
  {
    auto row = db.prepare(
        "SELECT kind,local_key,folder_id,desired_favorite,album_id,creation_token,creation_started,dirty_title,"
        "dirty_membership FROM apple_photos_organization_jobs WHERE id=?1 AND desired_revision=?2");
    row.bind_all(job_id, revision);
    if (!row.step()) throw db::Error("Query returned no rows");
    job.kind = row.column_text(0);
    job.local_key = row.column_text(1);
    job.folder_id = row.column_int64(2);
    if (auto f = row.column_optional_int64(3)) job.desired_favorite = *f != 0;
    job.album_id = row.column_optional_text(4);
    job.creation_token = row.column_optional_text(5);
    job.creation_started = row.column_int64(6) != 0;
    job.dirty_title = row.column_int64(7) != 0;
    job.dirty_membership = row.column_int64(8) != 0;
  }
  // Checked before any bridge request, so a job left behind by a removed source changes nothing in
  // Photos.
  if (!apple_photos_source_exists(db, job.folder_id)) throw PhotosError("Apple Photos source was removed");
  if (job.kind == "favorite") return favorite_job(db, job_id, revision, job);
  return album_job(db, job_id, revision, std::move(job));
}

// Tries each operation once, in the order given, and records its result before moving on, so one
// failure does not stop the rest. Callers hold `photos_organization_lock` and have no transaction
// open: Photos cannot be rolled back with the library, so the edit must be committed first.
json run_photos_organization_batch(db::Db& db, const std::vector<PhotosOperation>& operations) {
  if (!db.autocommit()) throw PhotosError(std::string(kNotInTransaction));
  std::size_t processed = 0;
  for (const auto& op : operations) {
    std::optional<std::string> stored_error;
    {
      auto row = db.prepare(
          "SELECT state,error FROM apple_photos_organization_jobs WHERE id=?1 AND desired_revision=?2 AND "
          "desired_revision>completed_revision AND state!='failed'");
      row.bind_all(op.id, op.revision);
      // Skips operations that are finished, superseded, failed or removed. They use up none of the
      // cap, which is tested after this.
      if (!row.step()) continue;
      // Read before the update below clears it, so that the log can tell a new failure from a
      // repeated one.
      stored_error = row.column_optional_text(1);
    }
    // Operations past the cap keep their state and are still reported, normally as pending, for a
    // later run.
    if (processed >= kPhotosBatchCap) break;
    const auto marked = db.execute(
        "UPDATE apple_photos_organization_jobs SET state='processing',error=NULL WHERE id=?1 AND desired_revision=?2",
        op.id, op.revision);
    ++processed;
    if (marked == 0) continue;

    std::optional<JobOutcome> outcome;
    std::string failure;
    try {
      outcome = apply_photos_organization_job(db, op.id, op.revision);
    } catch (const PhotosError& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed executor statement may leave its transaction open; the outcome is recorded on
    // a clean connection.
    if (!db.autocommit()) db.execute_batch("ROLLBACK");

    // An empty `outcome` means that an exception was caught; it equals neither value and falls to
    // the last branch.
    if (outcome == JobOutcome::Confirmed) {
      db::Transaction tx(db);
      // Selecting from the jobs table writes no receipt when the job was removed during the
      // request, and IGNORE allows for a receipt that already exists.
      db.execute(
          "INSERT OR IGNORE INTO apple_photos_organization_applied(job_id,revision) SELECT id,?2 FROM "
          "apple_photos_organization_jobs WHERE id=?1",
          op.id, op.revision);
      // Completes only the revision that was sent. If 5 was confirmed while an edit raised the
      // desired revision to 6, completed becomes 5, the state returns to queued, and the dirty
      // flags stay set so that the next run sends the newer change.
      db.execute(
          "UPDATE apple_photos_organization_jobs SET completed_revision=MAX(completed_revision,?2),"
          "state=CASE WHEN desired_revision>?2 THEN 'queued' ELSE 'applied' END,"
          "dirty_title=CASE WHEN desired_revision=?2 THEN 0 ELSE dirty_title END,"
          "dirty_membership=CASE WHEN desired_revision=?2 THEN 0 ELSE dirty_membership END,"
          "error=NULL,updated_at=unixepoch('subsec')*1000 WHERE id=?1",
          op.id, op.revision);
      // Makes `reconcile_photos_organization` drop a scan that began before this change, and
      // shares the receipt's transaction so that neither is stored without the other.
      db.execute("UPDATE apple_photos_organization_control SET native_epoch=native_epoch+1 WHERE id=1");
      tx.commit();
    } else if (outcome == JobOutcome::Unconfirmed) {
      // The revision in the condition protects a newer edit: its queued state is not overwritten
      // by the result of an older attempt.
      db.execute(
          "UPDATE apple_photos_organization_jobs SET state='pending',error='Photos has not confirmed the change yet',"
          "updated_at=unixepoch('subsec')*1000 WHERE id=?1 AND desired_revision=?2",
          op.id, op.revision);
    } else {
      const std::string kind =
          db.query_text("SELECT kind FROM apple_photos_organization_jobs WHERE id=?1", op.id).value_or("removed");
      // Logs only when the text differs from the stored one, so a job failing the same way on
      // every pass does not fill the log.
      if (stored_error != failure)
        organization_log()->warn("Photos organization {} job {} deferred: {}", kind, op.id, failure);
      // A creation that may have reached Photos without returning an album id stays pending, so
      // later runs keep looking it up. Other failures become "failed" and are skipped until they
      // are queued again.
      db.execute(
          "UPDATE apple_photos_organization_jobs SET state=CASE WHEN creation_started=1 AND album_id IS NULL THEN "
          "'pending' ELSE 'failed' END,error=?2,updated_at=unixepoch('subsec')*1000 WHERE id=?1 AND desired_revision=?3",
          op.id, failure, op.revision);
    }
  }
  return photos_operation_statuses(db, operations);
}

// One full run over the unfinished jobs, for the background loop and for callers that want the
// queue worked off at once. The report covers each job unfinished at the start, including failed
// ones and those beyond the batch.
json run_photos_organization_jobs(db::Db& db) {
  std::lock_guard lock(photos_organization_lock());
  if (!db.autocommit()) throw PhotosError(std::string(kNotInTransaction));
  // Taken before the run, because a job that completes no longer appears in the pending query and
  // would be missing from the report.
  const json snapshot = pending_photos_operations(db);
  // Each recorded result renews `updated_at`, so jobs just tried go to the back and others get
  // their turn when more than 100 are waiting.
  const auto ready = read_operations(db,
                                     "SELECT id,desired_revision FROM apple_photos_organization_jobs WHERE "
                                     "desired_revision>completed_revision AND state!='failed' ORDER BY updated_at,id "
                                     "LIMIT 100");
  (void)run_photos_organization_batch(db, ready);
  return photos_operation_statuses(db, operations_of_report(snapshot));
}

// ---------------------------------------------------------------------------------------------
// Reconciliation.

namespace {

// The Photos identifiers whose rows do not all carry one mark: a library mark that differs from
// the source's stored Photos mark, or two sources storing different marks. Each query touches
// only the marked rows, so an unchanged library of any size costs a read of the stored marks.
std::unordered_set<std::string> unsettled_photos_favorites(db::Db& db) {
  std::unordered_set<std::string> out;
  const auto collect = [&](const char* sql) {
    auto rows = db.prepare(sql);
    while (rows.step()) out.insert(rows.column_text(0));
  };
  collect(
      "SELECT p.local_id FROM apple_photos_assets p JOIN images i ON i.path='apple-photos://'||p.id "
      "WHERE p.favorite!=0 AND NOT EXISTS(SELECT 1 FROM favorite_images f WHERE f.image_id=i.id)");
  collect(
      "SELECT p.local_id FROM apple_photos_assets p JOIN videos v ON v.path='apple-photos://'||p.id "
      "WHERE p.favorite!=0 AND NOT EXISTS(SELECT 1 FROM favorite_videos f WHERE f.video_id=v.id)");
  collect(
      "SELECT p.local_id FROM favorite_images f JOIN images i ON i.id=f.image_id JOIN apple_photos_assets p ON "
      "p.id=substr(i.path,16) WHERE substr(i.path,1,15)='apple-photos://' AND p.favorite=0");
  collect(
      "SELECT p.local_id FROM favorite_videos f JOIN videos v ON v.id=f.video_id JOIN apple_photos_assets p ON "
      "p.id=substr(v.path,16) WHERE substr(v.path,1,15)='apple-photos://' AND p.favorite=0");
  // An identifier lives in one row per source, so with one source no two rows can disagree.
  if (db.query_int64("SELECT COUNT(*) FROM apple_photos_sources").value_or(0) > 1)
    collect("SELECT local_id FROM apple_photos_assets GROUP BY local_id HAVING MIN(favorite)!=MAX(favorite)");
  return out;
}

// The source's library media of one kind with their Photos identifiers, in listing order.
struct SourceMedia {
  // The two indexes hold positions into `rows`, not copies, and a position doubles as the item's
  // place in the listing. One Photos identifier may map to several media rows, hence the multimap.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  std::unordered_map<std::int64_t, std::size_t> position;
  std::unordered_multimap<std::string, std::size_t> by_local_id;
};

// Listed once per reconciliation, when the first mapped collection needs it: nothing in the album
// step changes the media or the Photos assets.
struct SourceMediaCache {
  std::optional<SourceMedia> kinds[2];
  const SourceMedia& of(db::Db& db, std::int64_t folder_id, bool image) {
    // Images and videos are cached separately. A kind with no media is also remembered as an empty
    // listing, so it is not queried again for each album.
    auto& slot = kinds[image ? 0 : 1];
    if (slot) return *slot;
    slot.emplace();
    auto list = db.prepare(fmt::format(
        "SELECT i.id,p.local_id FROM {} i JOIN apple_photos_assets p ON i.path='apple-photos://'||p.id "
        "WHERE p.folder_id=?1 AND p.media_type=?2",
        image ? "images" : "videos"));
    list.bind_all(folder_id, image ? "image" : "video");
    while (list.step()) {
      const std::size_t at = slot->rows.size();
      slot->rows.emplace_back(list.column_int64(0), list.column_text(1));
      slot->position.emplace(slot->rows.back().first, at);
      slot->by_local_id.emplace(slot->rows.back().second, at);
    }
    return *slot;
  }
};

}  // namespace

// Applies a scan to the library: favourites first, then each editable album as a collection, and
// last the removal of links whose albums were not seen. It needs an open transaction, because
// suppression does, and a complete scan, because absence from it is read as deletion.
void reconcile_photos_albums(const PhotosReconcileInput& in) {
  db::Db& db = in.db;
  with_inbound_suppression(db, [&] {
    const json* assets = find_member(in.reply, "assets");
    if (!assets || !assets->is_array()) throw PhotosError("Photos scan omitted assets");
    // Applying a mark that every row of the asset already carries changes nothing, so such
    // assets are skipped; an unchanged rescan must not cost a join per asset to find them out.
    std::unordered_set<std::string> unsettled = unsettled_photos_favorites(db);
    std::unordered_map<std::string, bool> stored;  // this source's copy of each Photos mark
    {
      auto rows = db.prepare("SELECT local_id,favorite FROM apple_photos_assets WHERE folder_id=?1");
      rows.bind(1, in.folder_id);
      while (rows.step()) stored.emplace(rows.column_text(0), rows.column_int64(1) != 0);
    }
    std::unordered_set<std::string> pending_favorites;
    {
      auto rows = db.prepare(
          "SELECT local_key FROM apple_photos_organization_jobs WHERE kind='favorite' AND "
          "desired_revision>completed_revision");
      while (rows.step()) pending_favorites.insert(rows.column_text(0));
    }
    for (const auto& asset : *assets) {
      const json* id = find_member(asset, "id");
      if (!id || !id->is_string()) throw PhotosError("Missing Photos asset ID");
      const std::string& local_id = id->get_ref<const std::string&>();
      // A local mark not yet confirmed in Photos outranks the scan, which may still show the old
      // value.
      if (pending_favorites.count(local_id)) continue;
      const bool favorite = is_true(find_member(asset, "favorite"));
      // An unsettled asset is applied even when the scan equals this source's copy, since a
      // library mark or another source's copy may still differ.
      if (!unsettled.count(local_id)) {
        // Settled: every row of the asset, in every source, carries the stored mark.
        auto it = stored.find(local_id);
        if (it != stored.end() && it->second == favorite) continue;
      }
      apply_inbound_photos_favorite(db, local_id, favorite);
      // A later entry of the same asset is compared with what this one wrote, not the stored mark.
      unsettled.insert(local_id);
    }

    std::set<std::string> seen;
    SourceMediaCache source_media;
    for (const auto& album : in.albums) {
      // Albums left out here or by the title prefix below do not enter `seen`, so a link to one is
      // treated at the end like a link to a missing album.
      if (!is_true(find_member(album, "editable"))) continue;
      const json* id = find_member(album, "id");
      if (!id || !id->is_string()) throw PhotosError("Missing Photos album ID");
      const json* title_value = find_member(album, "title");
      if (!title_value || !title_value->is_string()) throw PhotosError("Missing Photos album title");
      const std::string title = title_value->get<std::string>();
      if (title.rfind("Zelm pending ", 0) == 0) continue;
      const json* members_value = find_member(album, "asset_ids");
      if (!members_value || !members_value->is_array()) throw PhotosError("Missing Photos album members");
      const std::set<std::string> members = text_members(*members_value);
      const std::string album_id = id->get<std::string>();
      // Recorded before the scope and pending checks, so an album skipped by those is still known
      // to exist and its link survives.
      seen.insert(album_id);
      // Only a title made up of white space is replaced; otherwise the title is kept exactly,
      // including outer spaces.
      const std::string display = organise::trim_white_space(title).empty() ? "Untitled Album" : title;

      std::string kind;
      std::int64_t local_id = 0;
      {
        auto link = db.prepare("SELECT kind,local_id FROM apple_photos_album_links WHERE folder_id=?1 AND album_id=?2");
        link.bind_all(in.folder_id, album_id);
        if (link.step()) {
          kind = link.column_text(0);
          local_id = link.column_int64(1);
        }
      }
      if (kind.empty()) {
        // For a source scoped to one album, another album is imported only if it shares at least
        // one asset with the source. An album that is already linked does not pass through this
        // test and goes on being updated.
        if (!in.album_scope.empty() && in.album_scope != album_id &&
            std::none_of(members.begin(), members.end(), [&](const auto& m) { return in.local_ids.count(m) > 0; }))
          continue;
        try {
          local_id = organise::insert_collection(db, in.folder_id, display);
        } catch (const organise::StoreError& e) {
          throw PhotosError(e.what());
        }
        db.execute("INSERT INTO apple_photos_album_links(kind,local_id,folder_id,album_id) VALUES('collection',?1,?2,?3)",
                   local_id, in.folder_id, album_id);
        kind = "collection";
      }
      // An unfinished local edit keeps its name and members until the job is settled; the scan
      // would otherwise undo it.
      if (has_pending_photos_job(db, kind, decimal(local_id))) continue;
      // Groups are only sent to Photos; the scan does not change their name or members.
      if (kind != "collection") continue;
      // IS NOT also covers a NULL name, and an unchanged name causes no write.
      db.execute("UPDATE collections SET name=?2 WHERE id=?1 AND name IS NOT ?2", local_id, display);
      for (const bool image : {true, false}) {
        const SourceMedia& media = source_media.of(db, in.folder_id, image);
        const char* table = image ? "collection_images" : "collection_videos";
        const char* column = image ? "image_id" : "video_id";
        // The collection's rows of each media id: whether any of them carries the removal mark.
        std::unordered_map<std::int64_t, bool> held;
        {
          auto rows = db.prepare(image ? "SELECT image_id,is_removed FROM collection_images WHERE collection_id=?1"
                                       : "SELECT video_id,0 FROM collection_videos WHERE collection_id=?1");
          rows.bind(1, local_id);
          while (rows.step()) {
            if (rows.column_is_null(0)) continue;
            // Several rows for one item are merged, so a single removal mark is enough to have it
            // restored. Videos have no such mark here and read as 0.
            held[rows.column_int64(0)] |= rows.column_int64(1) != 0;
          }
        }
        // Only the statements that change a row, in the order of the source's listing: a member
        // missing or marked removed, a held item that is no longer a member.
        std::vector<std::size_t> changes;
        for (const auto& member_id : members) {
          auto [first, last] = media.by_local_id.equal_range(member_id);
          for (auto it = first; it != last; ++it) {
            auto row = held.find(media.rows[it->second].first);
            if (row == held.end() || row->second) changes.push_back(it->second);
          }
        }
        // Only media of this source can be dropped. An item from elsewhere has no position in the
        // listing and stays in the collection.
        for (const auto& [media_id, removed] : held) {
          auto at = media.position.find(media_id);
          if (at != media.position.end() && !members.count(media.rows[at->second].second)) changes.push_back(at->second);
        }
        // Hash and set order differ from the listing, so the positions are sorted. With listing A,
        // B, C, members {A, C}, and held B plus a C marked removed, the changes are 0, 1, 2: A is
        // inserted, B deleted, and the mark on C cleared.
        std::sort(changes.begin(), changes.end());
        for (const std::size_t at : changes) {
          const auto& [media_id, member_id] = media.rows[at];
          if (members.count(member_id)) {
            if (image)
              db.execute(
                  "UPDATE collection_images SET is_removed=0 WHERE collection_id=?1 AND image_id=?2 AND is_removed!=0",
                  local_id, media_id);
            // After the update above has cleared a removal mark the row exists, so this inserts
            // nothing; it adds a row only for an item wholly missing.
            db.execute(fmt::format("INSERT INTO {0}(collection_id,{1}) SELECT ?1,?2 WHERE NOT EXISTS(SELECT 1 FROM {0} "
                                   "WHERE collection_id=?1 AND {1}=?2)",
                                   table, column),
                       local_id, media_id);
          } else {
            db.execute(fmt::format("DELETE FROM {} WHERE collection_id=?1 AND {}=?2", table, column), local_id,
                       media_id);
          }
        }
      }
    }

    // Copied out first, because the loop below deletes from the table being read.
    std::vector<std::tuple<std::string, std::int64_t, std::string>> links;
    {
      auto rows = db.prepare("SELECT kind,local_id,album_id FROM apple_photos_album_links WHERE folder_id=?1");
      rows.bind(1, in.folder_id);
      while (rows.step()) links.emplace_back(rows.column_text(0), rows.column_int64(1), rows.column_text(2));
    }
    for (const auto& [kind, local_id, album_id] : links) {
      if (seen.count(album_id)) continue;
      // A link with an unfinished job stays, leaving the missing album for the executor to settle.
      if (has_pending_photos_job(db, kind, decimal(local_id))) continue;
      if (kind == "collection") {
        try {
          organise::delete_collection_rows(db, local_id);
        } catch (const organise::StoreError& e) {
          throw PhotosError(e.what());
        }
      }
      db.execute("DELETE FROM apple_photos_album_links WHERE kind=?1 AND local_id=?2", kind, local_id);
      // The group itself is kept. Clearing the album and the creation fields lets its next edit
      // create a new album; with the old token and mark, the job could only look up the one that
      // is gone.
      if (kind == "group")
        db.execute(
            "UPDATE apple_photos_organization_jobs SET album_id=NULL,creation_token=NULL,creation_started=0 WHERE "
            "kind='group' AND local_key=?1",
            decimal(local_id));
    }
  });
}

// Checks a scan and applies it in one transaction, so a failure halfway leaves the library as it
// was. `expected_epoch` must have been read before the scan began. A partial scan is refused
// because every album it omitted would look deleted.
void reconcile_photos_organization(db::Db& db, std::int64_t folder_id, const json& reply, std::int64_t expected_epoch) {
  if (!is_true(find_member(reply, "full_scan")))
    throw PhotosError("Organization reconciliation requires a full Photos scan");
  const json* albums = find_member(reply, "albums");
  if (!albums || !albums->is_array()) throw PhotosError("Photos scan omitted editable albums");
  db::Transaction tx(db, db::TransactionKind::Deferred);
  // A change this library confirmed in Photos after the scan began may be missing from the
  // scan; applying the scan would undo it.
  if (read_native_epoch(db) != expected_epoch) return;
  const std::string scope =
      db.query_text("SELECT album_id FROM apple_photos_sources WHERE folder_id=?1", folder_id).value_or("");
  // Only a source scoped to one album asks whether another album shares its assets.
  std::set<std::string> local_ids;
  if (!scope.empty()) {
    auto rows = db.prepare("SELECT local_id FROM apple_photos_assets WHERE folder_id=?1");
    rows.bind(1, folder_id);
    while (rows.step()) local_ids.insert(rows.column_text(0));
  }
  reconcile_photos_albums({reply, db, *albums, folder_id, scope, local_ids});
  tx.commit();
}

namespace {

// One pass on its own connection; the failure text for the log, or nothing.
std::optional<std::string> photos_organization_blocking_pass(const std::filesystem::path& library_dir) {
  // Opens a connection for this pass alone, so it shares no transaction state with other users of
  // the library. Failing to open is reported as text like the other failures.
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error().display_message;
  try {
    (void)run_photos_organization_jobs(*opened);
  } catch (const PhotosError& e) {
    return e.full_text();
  } catch (const db::Error& e) {
    return std::string(e.what());
  }
  (void)db::close_database(std::move(*opened));
  return std::nullopt;
}

using PassFailure = std::optional<std::string>;

// Runs the blocking pass on `pool` and resumes the awaiting loop on `home`. Not a coroutine, and
// awaited as a named value: g++ 12 destroys non-trivial temporaries of a co_await expression
// twice (an argument copied into a co_spawn'd coroutine would be freed twice on every pass), and
// a co_spawn onto another pool from the loop upsets Boost 1.74's frame recycling.
asio::awaitable<PassFailure> blocking_pass_on(asio::thread_pool::executor_type pool, asio::any_io_executor home,
                                              std::filesystem::path library_dir) {
  // The handler stands for the suspended coroutine and is moved along from one step to the next,
  // which is why the lambdas are mutable.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, PassFailure)>(
      [pool, home, library_dir = std::move(library_dir)](auto handler) mutable {
        asio::post(pool, [handler = std::move(handler), home, library_dir = std::move(library_dir)]() mutable {
          std::exception_ptr failure;
          PassFailure outcome;
          try {
            outcome = photos_organization_blocking_pass(library_dir);
          } catch (...) {
            // An exception must not escape on the pool's thread, so it travels with the result and
            // is rethrown where the pass is awaited.
            failure = std::current_exception();
          }
          // Posting back makes the coroutine resume on its own executor instead of on the pool
          // thread.
          asio::post(home, [handler = std::move(handler), failure, outcome = std::move(outcome)]() mutable {
            handler(failure, std::move(outcome));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

// Waits one interval, runs a pass, and repeats. The first pass thus comes only after a full
// interval, and since the wait starts when a pass ends, a slow pass delays the next one instead of
// overlapping it.
BackgroundLoop photos_organization_task(std::chrono::milliseconds interval) {
  return {"photos_organization_task",
          [interval](CancellationToken token, AppServices& services) -> asio::awaitable<void> {
            // One thread is enough, since the passes run one at a time, and it keeps blocking
            // database and bridge work off the loop's executor.
            static asio::thread_pool pass_pool(1);
            const asio::any_io_executor home = co_await asio::this_coro::executor;
            PassFailure failure;
            for (;;) {
              // The token is looked at only here, so a cancellation arriving during a pass takes
              // effect after that pass has ended.
              if (co_await select_cancel_or_timer(token, interval) == WaitOutcome::Cancelled) co_return;
              failure.reset();
              try {
                auto pass = blocking_pass_on(pass_pool.get_executor(), home, services.library_dir);
                failure = co_await std::move(pass);
              } catch (const std::exception&) {
                // An abnormal end of the pass itself is dropped; the next pass tries again.
                continue;
              }
              // The loop goes on after a reported failure; unfinished jobs remain in the database
              // for the next pass.
              if (failure) organization_log()->warn("Photos organization sync deferred: {}", *failure);
            }
          }};
}

}  // namespace kestrova::photos
