/*
 * Fills in the notices of each folder record from two sources: the scan_issues table, and the
 * queue's own view backed up by the finished rows of persistent_jobs. The three statements are
 * prepared once and run again for each folder, so each is reset before new values are bound.
 */
#include "folders/folder_notices.h"

#include <optional>
#include <string>

#include "folders/operation_kind.h"
#include "folders/queue.h"

namespace kestrova::folders {
namespace {

// The failure of the folder's last finished job of each kind whose last run failed; the first
// kind in the queue's order that has one.
std::optional<AppError> last_failed_job(db::Statement& last, std::int64_t folder_id) {
  const std::string entity = std::to_string(folder_id);
  for (int k = 0; k < queue::kOperationVariantCount; ++k) {
    const auto kind = queue::operation_kind_name(queue::OperationKind::of(static_cast<queue::OperationVariant>(k), folder_id));
    last.reset();
    last.bind(1, entity).bind(2, kind);
    // The query returns the newest finished row only, so a failure followed by a completed run of
    // the same kind is passed over and the next kind is tried.
    if (!last.step() || last.column_text(0) != "failed") continue;
    AppError error{std::nullopt, std::string(kind), last.column_optional_text(2).value_or(""),
                   "Refresh the folder to try again"};
    error.values["job"] = last.column_text(1);
    return error;
  }
  return std::nullopt;
}

}  // namespace

void add_folder_notices(db::Db& db, PersistentQueueHandle* queue, nlohmann::json& folders) {
  auto counted = db.prepare("SELECT COUNT(*) FROM scan_issues WHERE folder_id = ?1");
  auto issues = db.prepare("SELECT path, reason FROM scan_issues WHERE folder_id = ?1 ORDER BY path LIMIT ?2");
  // In SQLite, INDEXED BY makes the prepare fail when that index is missing or unusable, so a
  // change to the index must be matched here.
  auto last = db.prepare(
      "SELECT state, name, last_error FROM persistent_jobs INDEXED BY persistent_jobs_finished_idx "
      "WHERE entity_id = ?1 AND kind = ?2 AND state IN ('completed', 'failed') "
      "ORDER BY completed_at DESC LIMIT 1");
  for (auto& folder : folders) {
    const std::int64_t id = folder.at("id").get<std::int64_t>();
    counted.reset();
    counted.bind(1, id);
    // Counted apart from the limited list: with 120 issues the count is 120 while the list holds
    // 50.
    folder["scan_issue_count"] = counted.step() ? counted.column_int64(0) : 0;
    nlohmann::json listed = nlohmann::json::array();
    issues.reset();
    issues.bind(1, id).bind(2, kScanIssuesShown);
    while (issues.step()) listed.push_back({{"path", issues.column_text(0)}, {"reason", issues.column_text(1)}});
    folder["scan_issues"] = std::move(listed);
    std::optional<AppError> problem;
    // Without a queue, the finished jobs alone decide.
    if (queue) problem = queue->folder_problem(id);
    if (!problem) problem = last_failed_job(last, id);
    folder["problem"] = problem ? serialize_app_error(*problem) : nlohmann::json(nullptr);
  }
}

}  // namespace kestrova::folders
