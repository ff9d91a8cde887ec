/*
 * Decides which Apple Photos jobs an organisation command can touch, reports how far those jobs
 * have come, and closes the command's transaction. Targets are read from the payload and the
 * current rows, so the same call gives different answers before and after the edit.
 * finish_organization_command takes the earlier answer, adds the later one, joins both with the
 * operations found against a snapshot, and stores the resulting status block in the receipt it
 * commits. settle_native_sync is a separate step on the returned result and must follow that
 * commit.
 */
#include "remote/library_command_photos.h"

#include <set>

#include "base/crash_point.h"

#include "organise/edit_routes.h"
#include "remote/library_command_readers.h"
#include "remote/library_commands.h"

namespace kestrova::remote {
namespace {

// With a start position of 0, rfind can match only at the front, so the rest of a long text is not
// searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// An id without a row adds no target instead of failing, because the object may already be gone
// when targets are read after the edit. A missing or blank id in the payload still throws.
void add_object_target(db::Db& db, const nlohmann::json& payload, const std::string& key, const std::string& table,
                       const std::string& column, const std::string& job_kind, std::vector<PhotosTarget>& out) {
  const auto uuid = required_string_field(payload, key);
  // Both names are constants of the two calls below.
  if (auto id = db.query_int64("SELECT id FROM " + table + " WHERE " + column + "=?1", uuid))
    out.push_back({job_kind, std::to_string(*id)});
}

}  // namespace

// Any other command kind yields an empty list. A favourite command throws here if one of its
// assets is not live on this device.
std::vector<PhotosTarget> photos_organization_targets(db::Db& db, const sync::RemoteLibraryCommand& command) {
  std::vector<PhotosTarget> targets;
  if (command.kind == "media.set_favorite") {
    for (const auto& id : asset_ids_field(command.payload)) {
      const auto target = load_asset_target(db, id);
      if (auto local = db.query_text(
              "SELECT local_id FROM apple_photos_assets WHERE 'apple-photos://'||id=?1 AND folder_id=?2",
              target.locator, target.folder_id))
        targets.push_back({"favorite", *local});
    }
  } else if (starts_with(command.kind, "collection.")) {
    add_object_target(db, command.payload, "collection_id", "collections", "collection_uuid", "collection", targets);
  } else if (starts_with(command.kind, "group.")) {
    add_object_target(db, command.payload, "group_id", "groups", "group_uuid", "group", targets);
  }
  return targets;
}

std::vector<OperationRef> operation_refs(const nlohmann::json& block) {
  std::vector<OperationRef> refs;
  const auto* operations = member(block, "operations");
  if (!operations || !operations->is_array()) return refs;
  for (const auto& op : *operations) {
    const auto* id = member(op, "id");
    const auto* revision = member(op, "revision");
    if (!id || !id->is_string() || !revision) continue;
    if (auto r = json_int64(*revision)) refs.emplace_back(id->get<std::string>(), *r);
  }
  return refs;
}

// The overall status is the worst one found: one applied and one pending give "pending", and a
// failed one added to them gives "failed". An empty list gives "applied".
nlohmann::json photos_operation_statuses(db::Db& db, const std::vector<OperationRef>& refs) {
  auto operations = nlohmann::json::array();
  bool failed = false;
  bool pending = false;
  for (const auto& [id, revision] : refs) {
    nlohmann::json op{{"id", id}, {"revision", revision}};
    auto statement =
        db.prepare("SELECT completed_revision, state, error FROM apple_photos_organization_jobs WHERE id = ?1");
    statement.bind(1, id);
    std::string status = "applied";  // a job that no longer exists has nothing left to do
    if (statement.step()) {
      const auto completed = statement.column_int64(0);
      const auto state = statement.column_text(1);
      const auto error = statement.column_optional_text(2);
      // The completed revision is compared before the state, since the state belongs to the job
      // and not to the revision asked about. With revision 3 asked, 3 completed and state
      // "failed", the answer is "applied" and the error is left out.
      if (completed >= revision) {
        status = "applied";
      } else if (state == "failed") {
        status = "failed";
      } else {
        status = "pending";
      }
      if (status == "failed" && error) op["error"] = *error;
    }
    failed = failed || status == "failed";
    pending = pending || status == "pending";
    op["status"] = status;
    operations.push_back(std::move(op));
  }
  return {{"operations", std::move(operations)}, {"status", failed ? "failed" : pending ? "pending" : "applied"}};
}

nlohmann::json finish_organization_command(db::Db& db, db::Transaction& tx, const sync::RemoteLibraryCommand& command,
                                           const nlohmann::json& snapshot, std::vector<PhotosTarget> targets,
                                           nlohmann::json result) {
  // The targets before the edit cover what it deleted, those after it what it created.
  for (auto& target : photos_organization_targets(db, command)) targets.push_back(std::move(target));
  auto fresh = organise::organise_services().photos->new_pending_photos_operations(db, snapshot);
  if (!fresh) throw CommandFailure(fresh.error().full_text());
  // The two searches below can find the same job, and the set keeps an equal id and revision pair
  // once. The same job at two revisions stays as two entries.
  std::set<OperationRef> refs;
  for (auto& ref : operation_refs(fresh.value())) refs.insert(std::move(ref));
  for (const auto& target : targets) {
    // Picks up a job of a touched object that is still behind, whether or not the snapshot
    // comparison reported it: desired 5 and completed 4 match, 5 and 5 do not.
    auto statement = db.prepare(
        "SELECT id, desired_revision FROM apple_photos_organization_jobs "
        "WHERE kind = ?1 AND local_key = ?2 AND desired_revision > completed_revision");
    statement.bind(1, target.job_kind).bind(2, target.local_key);
    if (statement.step()) refs.emplace(statement.column_text(0), statement.column_int64(1));
  }
  if (!refs.empty()) result["native_sync"] = photos_operation_statuses(db, {refs.begin(), refs.end()});
  // The receipt commits with the edit, so no moment holds one without the other.
  insert_command_receipt(db, command, command_outcome(command.device_id, result));
  crash_point::reach("library_command.before_commit");
  tx.commit();
  crash_point::reach("library_command.after_commit");
  return result;
}

// A result without the block passes through unchanged. An error returned here does not undo the
// edit, which is already committed.
Outcome<nlohmann::json> settle_native_sync(db::Db& db, nlohmann::json result) {
  if (!result.is_object() || !result.contains("native_sync")) return result;
  auto settled = organise::organise_services().photos->settle_photos_operations(db, result["native_sync"]);
  if (!settled) return std::move(settled).error();
  result["native_sync"] = std::move(settled).value();
  return result;
}

}  // namespace kestrova::remote
