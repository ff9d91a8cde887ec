// The organisation mirror: collections and groups of a Photos source become Photos albums, and
// favourite marks of its assets become Photos favourites.
//
// Road of one change: an edit's transaction changes a collection, group or favourite → the
// triggers of the job table record the intent (a job row, its revision raised) in that same
// transaction → the edit commits → its settle step, or the next runner pass, hands the job at its
// revision to the batch → the batch marks it "processing", the executor talks to Photos (no
// transaction open, one statement at a time) and the batch records the outcome: a receipt and
// `completed_revision` when Photos confirmed, "pending" when it did not yet, "failed" otherwise.
//
// Every native effect runs under photos_organization_lock(), which serialises settle steps,
// runner passes of the loop, of scans and of group extension. Changes read from Photos are
// applied with `inbound` set inside the applying transaction, so the triggers do not send them
// back; the flag is always put back before that transaction ends.
//
// Functions take the caller's connection and open none, except the loop. They throw PhotosError
// for their own refusals and let db::Error through.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "library/db.h"

namespace kestrova::photos {

struct PhotosOperation {
  std::string id;
  std::int64_t revision = 0;
  bool operator==(const PhotosOperation&) const = default;
};

inline constexpr std::size_t kPhotosBatchCap = 100;

// {"status", "operations": [{"id", "revision", "status", "error"}]} for the operations in order.
nlohmann::json photos_operation_statuses(db::Db& db, const std::vector<PhotosOperation>& operations);
// The operations named by a report; elements without a text id or a 64-bit integer revision are
// skipped.
std::vector<PhotosOperation> operations_of_report(const nlohmann::json& report);
// Every unfinished job (failed ones too), oldest first.
nlohmann::json pending_photos_operations(db::Db& db);
// The pending jobs whose (id, revision) the earlier report did not name.
nlohmann::json new_pending_photos_operations(db::Db& db, const nlohmann::json& earlier);
// After the edit's commit: when something the report names is still pending, runs the batch
// over the whole list under the lock; otherwise answers the statuses without locking.
nlohmann::json settle_photos_operations(db::Db& db, const nlohmann::json& report);

// Only inside an open transaction ("Photos inbound suppression requires a transaction").
void set_photos_inbound_suppression(db::Db& db, bool on);
void requeue_failed_photos_jobs(db::Db& db, std::int64_t folder_id);
// Local ids of the source's assets that the library holds as images (and videos when asked).
std::set<std::string> photos_source_local_ids(db::Db& db, std::int64_t folder_id, bool include_videos);
bool photos_job_revision_current(db::Db& db, const std::string& job_id, std::int64_t revision);
// The bridge codes after which a fresh album creation counts as never begun; exact comparison.
bool is_photos_refusal_code(std::string_view code);
bool has_pending_photos_job(db::Db& db, const std::string& kind, const std::string& local_key);
std::int64_t read_native_epoch(db::Db& db);

std::mutex& photos_organization_lock();

// true when the reply confirms the change, false when it leaves it unconfirmed; throws the
// reply's refusal text ("Native Photos change failed" when it gives none).
bool photos_change_outcome(const nlohmann::json& reply);

// Inside the caller's transaction, after a favourite edit. Refuses a media type other than
// "image" or "video" before reading anything.
void queue_photos_favorite(db::Db& db, const std::string& media_type, std::int64_t media_id, bool favorite);
// Sets the library's marks of every item showing the Photos asset, and the asset's `favorite`.
// Callers hold a transaction with suppression on.
void apply_inbound_photos_favorite(db::Db& db, const std::string& local_id, bool favorite);
// The same, switching suppression on around it and restoring the value it found.
void mirror_photos_favorite_inbound(db::Db& db, const std::string& local_id, bool favorite);

enum class JobOutcome { Confirmed, Unconfirmed };
// One job at one revision; the batch records the outcome. Throws PhotosError or db::Error.
JobOutcome apply_photos_organization_job(db::Db& db, const std::string& job_id, std::int64_t revision);
// Runs the listed jobs still ready at their revision (at most 100), records their outcomes and
// answers the statuses of the whole list. Never inside a transaction.
nlohmann::json run_photos_organization_batch(db::Db& db, const std::vector<PhotosOperation>& operations);
// One runner pass over the 100 least recently updated ready jobs, under the lock; the report
// covers every job that was pending when the pass began.
nlohmann::json run_photos_organization_jobs(db::Db& db);

// After a full scan: applies the albums and favourites Photos reports, in one transaction, unless
// the epoch moved since `expected_epoch` (then it applies nothing and succeeds).
void reconcile_photos_organization(db::Db& db, std::int64_t folder_id, const nlohmann::json& reply,
                                   std::int64_t expected_epoch);

struct PhotosReconcileInput {
  const nlohmann::json& reply;
  db::Db& db;
  const nlohmann::json& albums;
  std::int64_t folder_id = 0;
  std::string album_scope;  // "" for the whole library
  const std::set<std::string>& local_ids;
};
// Inside the caller's transaction; suppression is restored on every path.
void reconcile_photos_albums(const PhotosReconcileInput& input);

// Every `interval` (the first after one interval) a runner pass on a blocking thread, until the
// token fires. A failed pass is logged and retried after the next interval.
BackgroundLoop photos_organization_task(std::chrono::milliseconds interval = std::chrono::seconds(5));

}  // namespace kestrova::photos
