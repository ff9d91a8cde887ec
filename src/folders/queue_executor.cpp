// The operation executor: carries out one claimed job and reports which kinds of data changed.
// It writes no job state and emits nothing; the worker does both after it returns.
#include <limits>

#include <fmt/format.h>

#include "base/logging.h"
#include "folders/folders.h"
#include "folders/queue.h"
#include "library/app_settings.h"

namespace kestrova::queue {
namespace {

using library_services::ImageRecord;
using library_services::VideoRecord;
using Kinds = std::vector<std::string>;

// The logger is created on the first call and reused after that. C++ initialises a function-local
// static once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& executor_log() {
  static const auto logger = logging::module_logger("queue");
  return logger;
}

// The two fill functions derive this from their `faces` flag. It picks the query and error texts
// in pass_info, and for videos it also decides how select_pending reads the columns.
enum class Pass { Images, Videos, FaceImages, FaceVideos };

// The views point at string literals, so copies of them cannot dangle. Texts come in pairs for
// three stages: preparing the query, running it and reading one row. Every `sql` here takes the
// folder id as ?1 and the row limit as ?2, and its column order must match the numbered reads in
// select_pending; moving a column means changing both places.
struct PassInfo {
  std::string_view name;
  std::string_view sql;
  std::string_view prepare_log;
  std::string_view prepare_display;
  std::string_view run_log;
  std::string_view run_display;
  std::string_view row_log;
  std::string_view row_display;
  std::string_view row_action;
};

// Returns a reference to a function-local static, so callers may keep it for as long as they like.
const PassInfo& pass_info(Pass pass) {
  static const PassInfo kImages{
      "fill_image_embeddings",
      "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, face_processed "
      "FROM images WHERE folder_id = ?1 AND id NOT IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ") ORDER BY id ASC LIMIT ?2",
      "Failed to prepare database query for images without embeddings", "Could not retrieve images that need analysis",
      "Failed to execute query for images without embeddings", "Could not process image data from database",
      "Failed to extract image data from query results", "Could not process one of the images",
      "The image may be corrupted or inaccessible"};
  // The IS NOT NULL filter inside the subquery matters: in SQL, `id NOT IN (...)` is never true
  // once the set contains a NULL, so a single such row in video_embeddings would make this query
  // return no videos at all.
  static const PassInfo kVideos{
      "fill_video_embeddings",
      "SELECT id, path, hash, folder_id, video_created_at, video_modified_at, duration, face_processed "
      "FROM videos WHERE folder_id = ?1 AND id NOT IN (SELECT video_id FROM video_embeddings "
      "WHERE video_id IS NOT NULL) ORDER BY id ASC LIMIT ?2",
      "Failed to prepare database query for videos without embeddings", "Could not retrieve videos that need analysis",
      "Failed to execute query for videos without embeddings", "Could not process video data from database",
      "Failed to extract video data from query results", "Could not process one of the videos",
      "The video may be corrupted or inaccessible"};
  // Face passes take images that already have a vector, the opposite of the kImages condition. An
  // image the embedding pass has not reached yet is left for a later face job.
  static const PassInfo kFaceImages{
      "fill_face_embeddings",
      "SELECT id, path, hash, folder_id, is_optimized, image_created_at, image_modified_at, face_processed "
      "FROM images WHERE folder_id = ?1 AND face_processed = 0 AND id IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ") "
      "ORDER BY id ASC LIMIT ?2",
      "Failed to prepare database query for images without face embeddings",
      "Could not retrieve images that need analysis", "Failed to execute query for images without embeddings",
      "Could not process image data from database", "Failed to extract image data from query results",
      "Could not process one of the images", "The image may be corrupted or inaccessible"};
  // This query yields five columns, not eight, so face_processed sits at index 4 here and at index
  // 7 in the other three. The subquery needs no NULL filter because a NULL in the set cannot stop
  // `IN` from matching a real id.
  static const PassInfo kFaceVideos{
      "fill_face_videos_embeddings",
      "SELECT id, path, hash, folder_id, face_processed FROM videos WHERE folder_id = ?1 AND face_processed = 0 "
      "AND id IN (SELECT video_id FROM video_embeddings) ORDER BY id ASC LIMIT ?2",
      "Failed to prepare database query for videos without face embeddings",
      "Could not retrieve videos that need analysis", "Failed to execute query for videos without embeddings",
      "Could not process video data from database", "Failed to extract video data from query results",
      "Could not process one of the videos", "The video may be corrupted or inaccessible"};
  switch (pass) {
    case Pass::Images: return kImages;
    case Pass::Videos: return kVideos;
    case Pass::FaceImages: return kFaceImages;
    case Pass::FaceVideos: return kFaceVideos;
  }
  // Reached only by a value outside the enumerators; it keeps every path returning a valid
  // reference.
  return kImages;
}

// The folder's counters, on the worker's connection when the job has it: one short write that
// waits for the queue's own writers in the process, where a connection of its own met them in
// SQLite's busy wait.
Result<void> recount(PersistentQueueHandle& queue, db::Db* conn, std::int64_t folder_id) {
  // With no worker connection the path overload is used, and the queue's write hold is not taken.
  if (!conn) return folders::update_counts(queue.library_dir(), folder_id);
  // The hold lasts through the update: the return expression is evaluated before `held` is
  // destroyed. It has to be a named variable, since a temporary would release it at the end of
  // this line.
  auto held = queue.hold_queue_writes();
  return folders::update_counts(*conn, folder_id);
}

// A job whose subsystem this build lacks completes without changes: failing it would retry it
// three times and leave a failed job behind after every scan.
Kinds skip_unavailable(const std::string& job_name, std::string_view what) {
  executor_log()->info("Skipping [{}] because {} is not available in this build", job_name, what);
  return Kinds{};
}

// Errors that stop a fill step instead of dropping one batch: the service is gone (the queue
// waits for it) or the model cannot give storable vectors (every later batch would fail alike,
// and completing the job would leave the folder looking indexed).
bool stops_fill_step(const AppError& e) {
  // Any other code makes the fill loops drop the current batch or video and go on with the next
  // one.
  return e.code == AppErrorCode::RemoteUnavailable || e.code == AppErrorCode::ModelUnusable;
}

// Selects the pending rows of a pass (read whole, connection closed before any analysis).
template <typename Row>
Result<std::vector<Row>> select_pending(PersistentQueueHandle& queue, Pass pass, std::int64_t folder_id,
                                        std::int64_t limit, const ErrorMetadata& metadata) {
  // Query errors are collected in `failure` instead of being returned on the spot, so that every
  // path after a successful open runs through the same statement reset and close at the bottom.
  const PassInfo& info = pass_info(pass);
  auto opened = db::open_library_database(queue.library_dir());
  if (!opened) return opened.error();
  std::vector<Row> rows;
  std::optional<AppError> failure;
  // Optional so that the statement can be destroyed by hand before the connection is closed.
  std::optional<db::Statement> stmt;
  try {
    // Preparing has its own try block, which is how a bad query or schema gets different texts
    // from a failure while running.
    stmt.emplace(opened->prepare(info.sql));
  } catch (const db::Error& e) {
    failure = app_error_from_sqlite(e.what(), info.name, metadata, info.prepare_log, info.prepare_display,
                                    kDefaultAction);
  }
  if (!failure) {
    try {
      stmt->bind(1, folder_id).bind(2, limit);
      while (stmt->step()) {
        // The inner try covers reading the columns of one row, while an exception from step()
        // itself goes to the outer catch. That separates the row texts from the run texts.
        try {
          Row row;
          // This test must be made at compile time: the function is also instantiated for
          // VideoRecord, and the branch assigns image fields such as is_optimized. The two video
          // layouts share one type, so they are told apart at run time by `pass`.
          if constexpr (std::is_same_v<Row, ImageRecord>) {
            row.id = stmt->column_int64(0);
            row.path = stmt->column_text(1);
            row.hash = stmt->column_text(2);
            row.folder_id = stmt->column_int64(3);
            row.is_optimized = stmt->column_int64(4) != 0;
            row.created_at = stmt->column_int64(5);
            row.modified_at = stmt->column_int64(6);
            row.face_processed = stmt->column_int64(7) != 0;
          } else if (pass == Pass::Videos) {
            row.id = stmt->column_int64(0);
            row.path = stmt->column_text(1);
            row.hash = stmt->column_text(2);
            row.folder_id = stmt->column_int64(3);
            row.created_at = stmt->column_int64(4);
            row.modified_at = stmt->column_int64(5);
            row.duration = stmt->column_int64(6);
            row.face_processed = stmt->column_int64(7) != 0;
          } else {
            // The face video query selects no dates or duration, so those fields stay as
            // VideoRecord initialises them.
            row.id = stmt->column_int64(0);
            row.path = stmt->column_text(1);
            row.hash = stmt->column_text(2);
            row.folder_id = stmt->column_int64(3);
            row.face_processed = stmt->column_int64(4) != 0;
          }
          rows.push_back(std::move(row));
        } catch (const db::Error& e) {
          failure = app_error_from_sqlite(e.what(), info.name, metadata, info.row_log, info.row_display,
                                          info.row_action);
          // Leaves the while loop. The rows read so far are not handed out, because a set
          // `failure` is returned in their place.
          break;
        }
      }
    } catch (const db::Error& e) {
      failure = app_error_from_sqlite(e.what(), info.name, metadata, info.run_log, info.run_display, kDefaultAction);
    }
  }
  // The statement has to go before the connection: SQLite cannot fully close a connection that
  // still has unfinalized statements.
  stmt.reset();
  auto closed = db::close_database(std::move(*opened));
  // A query failure takes precedence over a close failure, since it says more about what went
  // wrong.
  if (failure) return *failure;
  if (!closed) return closed.error();
  return rows;
}

// The row limit of a pass: none with local indexing, else by the account's credits (nullopt:
// no credits, skip to the closing step).
Result<std::optional<std::int64_t>> row_limit(PersistentQueueHandle& queue, std::int64_t per_credit) {
  // The maximum integer serves as "no limit" because the value is bound directly to LIMIT. The
  // account is not asked at all in this case.
  if (kestrova::is_local_indexing_enabled(queue.library_dir())) {
    return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  }
  auto credits = queue.services().account->indexing_credits_remaining();
  if (!credits) return credits.error();
  if (*credits < 1) return std::optional<std::int64_t>();
  std::int64_t limit = 0;
  // With 7 credits and 10 rows per credit the limit is 70. A product too large for 64 bits is
  // clamped to the maximum instead of wrapping to a negative or small number.
  if (__builtin_mul_overflow(*credits, per_credit, &limit)) limit = std::numeric_limits<std::int64_t>::max();
  return std::optional<std::int64_t>(limit);
}

// Selects the pending images, sends them on in batches of ten, and for the embedding pass finishes
// with a recount. Running out of credits is not an error: the selection is skipped and the recount
// still happens.
Result<Kinds> fill_images(PersistentQueueHandle& queue, std::int64_t folder_id, bool faces, db::Db* conn) {
  const Pass pass = faces ? Pass::FaceImages : Pass::Images;
  const std::string name(pass_info(pass).name);
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  // Face passes keep this value, so they are not restricted by credits.
  std::optional<std::int64_t> limit = std::numeric_limits<std::int64_t>::max();
  if (!faces) {
    // One credit covers ten images, the size of a full batch below. With 3 credits at most 30 rows
    // are selected.
    auto l = row_limit(queue, 10);
    if (!l) return l.error();
    limit = *l;
  }
  auto& inference = *queue.services().inference;
  if (limit) {
    auto rows = select_pending<ImageRecord>(queue, pass, folder_id, *limit, metadata);
    if (!rows) return rows.error();
    std::vector<ImageRecord> batch;
    // Returns an error only when the whole job must stop. A failure that costs just this batch
    // also gives nullopt, so the caller cannot tell it from success and moves on.
    auto process = [&]() -> std::optional<AppError> {
      metadata["batch_size"] = std::to_string(batch.size());
      metadata["first_image_id"] = batch.empty() ? "unknown" : std::to_string(batch.front().id);
      if (!faces) {
        auto computed = inference.get_image_embeddings(batch);
        if (!computed) return stops_fill_step(computed.error()) ? std::optional(computed.error()) : std::nullopt;
        auto stored = inference.add_image_embeddings_to_db(*computed);
        if (!stored) return stops_fill_step(stored.error()) ? std::optional(stored.error()) : std::nullopt;
        // Adds the number of images in the computed result, not the batch size: if 8 of 10 images
        // came back, the counter rises by 8. Updating per batch lets the count grow while the job
        // is still running.
        auto counted = folders::add_to_indexed_count(queue.library_dir(), folder_id,
                                                        static_cast<std::int64_t>(computed->images.size()), name,
                                                        metadata);
        // Unlike a failed batch, a failed counter update ends the job whatever its error code.
        if (!counted) return counted.error();
      } else {
        auto computed = inference.get_face_image_embeddings(batch);
        if (!computed) return stops_fill_step(computed.error()) ? std::optional(computed.error()) : std::nullopt;
        auto stored = inference.add_face_image_embeddings_to_db(*computed);
        if (!stored) return stops_fill_step(stored.error()) ? std::optional(stored.error()) : std::nullopt;
      }
      return std::nullopt;
    };
    for (auto& row : *rows) {
      batch.push_back(std::move(row));
      // 25 rows are processed as 10, 10 and 5; the last group is picked up after the loop.
      if (batch.size() == 10) {
        if (auto e = process()) return *e;
        batch.clear();
      }
    }
    if (!batch.empty()) {
      if (auto e = process()) return *e;
    }
  }
  // The face pass touches no folder counters here, so it reports no changed kinds and skips the
  // recount.
  if (faces) return Kinds{};
  auto counted = recount(queue, conn, folder_id);
  if (!counted) return counted.error();
  return Kinds{"folder"};
}

// The video counterpart of fill_images, with the same credit and recount rules. Videos go one at a
// time, so a failure that does not stop the job costs a single video.
Result<Kinds> fill_videos(PersistentQueueHandle& queue, std::int64_t folder_id, bool faces, db::Db* conn) {
  const Pass pass = faces ? Pass::FaceVideos : Pass::Videos;
  const std::string name(pass_info(pass).name);
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  std::optional<std::int64_t> limit = std::numeric_limits<std::int64_t>::max();
  if (!faces) {
    // One credit covers one video.
    auto l = row_limit(queue, 1);
    if (!l) return l.error();
    limit = *l;
  }
  auto& inference = *queue.services().inference;
  if (limit) {
    auto rows = select_pending<VideoRecord>(queue, pass, folder_id, *limit, metadata);
    if (!rows) return rows.error();
    for (auto& video : *rows) {
      if (faces) {
        metadata["video_id"] = std::to_string(video.id);
        auto computed = inference.get_face_video_embeddings(video);
        if (!computed) {
          if (stops_fill_step(computed.error())) return computed.error();
          continue;
        }
        auto stored = inference.add_face_video_embeddings_to_db(*computed);
        if (!stored && stops_fill_step(stored.error())) return stored.error();
        continue;
      }
      // A string, not a literal: GCC 12 at -O3 takes the literal's assignment for an overlapping copy.
      metadata["batch_size"] = std::string("1");
      metadata["first_video_id"] = std::to_string(video.id);
      // The embedding call takes a list, so the video is wrapped in a list of one. That is also
      // why the counter below rises by exactly 1.
      std::vector<VideoRecord> batch{video};
      auto computed = inference.get_video_embeddings(batch);
      if (!computed) {
        if (stops_fill_step(computed.error())) return computed.error();
        continue;
      }
      auto stored = inference.add_video_embeddings_to_db(*computed);
      if (!stored) {
        if (stops_fill_step(stored.error())) return stored.error();
        continue;
      }
      auto counted = folders::add_to_indexed_count(queue.library_dir(), folder_id, 1, name, metadata);
      if (!counted) return counted.error();
    }
  }
  if (faces) return Kinds{};
  auto counted = recount(queue, conn, folder_id);
  if (!counted) return counted.error();
  return Kinds{"folder"};
}

// Tries the sources in order: Apple Photos, then OneDrive, then the plain folder scan. A photos
// folder never reaches the other two.
Result<Kinds> scan_dispatch(PersistentQueueHandle& queue, std::int64_t folder_id, db::Db* conn) {
  const auto& services = queue.services();
  bool photos = false;
  {
    // On the worker's connection when it has one: at start-up a connection of its own was a fresh
    // open, schema and all, on the way to the first scan.
    std::optional<db::Db> own;
    if (!conn) {
      auto opened = db::open_library_database(queue.library_dir());
      if (!opened) return opened.error();
      own.emplace(std::move(*opened));
    }
    // The message is held back so that a connection opened here is closed before the error is
    // returned.
    std::optional<std::string> failure;
    try {
      photos = services.photos->apple_photos_source_exists(conn ? *conn : *own, folder_id);
    } catch (const db::Error& e) {
      failure = e.what();
    }
    // Closes only a connection opened here; one passed in still belongs to the worker.
    if (own) (void)db::close_database(std::move(*own));
    if (failure) return app_error_from_database(*failure);
  }
  const Kinds changed{"folder", "images", "videos"};
  if (photos) {
    if (auto s = folders::update_folder_status(queue.library_dir(), folder_id, "processing"); !s) return s.error();
    std::optional<AppError> scan_error;
    // A returned message means the scan failed. The callback lets the scan ask whether the queue
    // has been cancelled.
    if (auto failed = services.photos->scan_apple_photos_source(
            folder_id, [&queue] { return queue.cancellation().is_cancelled(); })) {
      logging::module_logger("apple_photos")->warn("Apple Photos: {}", *failed);
      scan_error = AppError{std::nullopt, "apple_photos", *failed, "Try again"};
    }
    // Runs after a failed scan too, so follow-up jobs and counters cover whatever was imported
    // before the failure.
    auto folder = folders::get_folder(queue.library_dir(), folder_id);
    if (!folder) return folder.error();
    enqueue_follow_up_operations(queue, *folder);
    if (auto c = folders::update_counts(queue.library_dir(), folder_id); !c) return c.error();
    if (auto s = folders::update_folder_status(queue.library_dir(), folder_id, scan_error ? "failed" : "ready"); !s) {
      return s.error();
    }
    if (!scan_error) return changed;
    // The message is stored after the status has been set to "failed", and the same error is then
    // returned so that the job fails as well.
    auto opened = db::open_library_database(queue.library_dir());
    if (!opened) return opened.error();
    try {
      services.photos->set_photos_source_error(*opened, folder_id, scan_error->display_message);
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
    (void)db::close_database(std::move(*opened));
    return *scan_error;
  }
  // The result holds either an error message or a flag. False ends the job here with the kinds
  // reported as changed; true lets the folder scan follow.
  auto synced = services.cloud->sync_onedrive_folder(folder_id);
  if (auto* message = std::get_if<std::string>(&synced)) {
    return AppError{std::nullopt, "onedrive_sync", *message, "Try again"};
  }
  if (!std::get<bool>(synced)) return changed;
  if (auto scanned = folders::check_folder_initial(queue, folder_id, conn); !scanned) return scanned.error();
  return changed;
}

}  // namespace

// Two checks come before the dispatch: the folder must be found and the operation must be able to
// run. A job stopped by either returns an empty list, which counts as success without changes.
// `conn` may be null, in which case the steps open connections of their own.
Result<std::vector<std::string>> run_queue_operation(const std::string& job_name, const OperationKind& operation,
                                                     PersistentQueueHandle& queue, db::Db* conn) {
  const std::int64_t folder_id = operation.folder_id;
  // A connection taken from the parked ones has to drop its memory map on its first read after
  // another connection wrote, which made this check cost more than a short job itself.
  const bool folder_exists = conn ? folders::get_folder(*conn, folder_id).ok()
                                  : folders::get_folder(queue.library_dir(), folder_id).ok();
  if (!folder_exists) {
    executor_log()->info("Skipping operation for deleted folder {}", folder_id);
    return Kinds{};
  }
  if (!operation_can_run(queue.services(), operation)) {
    executor_log()->info(
        "Skipping [{}] because neither the required local models nor paid hosted inference are enabled", job_name);
    return Kinds{};
  }
  auto& services = queue.services();
  switch (operation.variant) {
    case OperationVariant::ScanFolder: return scan_dispatch(queue, folder_id, conn);
    case OperationVariant::UpdateCounts: {
      if (auto c = recount(queue, conn, folder_id); !c) return c.error();
      return Kinds{"folder"};
    }
    case OperationVariant::FillImageEmbeddings: return fill_images(queue, folder_id, false, conn);
    case OperationVariant::FillVideoEmbeddings: return fill_videos(queue, folder_id, false, conn);
    case OperationVariant::FillFaceImageEmbeddings: return fill_images(queue, folder_id, true, conn);
    case OperationVariant::FillFaceVideoEmbeddings: return fill_videos(queue, folder_id, true, conn);
    case OperationVariant::UpdateImageClusters: {
      if (auto r = services.inference->update_clusters(folder_id); !r) return r.error();
      return Kinds{"duplicates"};
    }
    case OperationVariant::ExtendGroups: {
      if (!services.organization->can_extend_groups()) return skip_unavailable(job_name, "group extension");
      if (auto r = services.organization->extend_groups_operation(folder_id, operation.non_repeating); !r) {
        return r.error();
      }
      return Kinds{"groups"};
    }
    case OperationVariant::ExtendFaces: {
      if (!services.organization->can_extend_faces()) return skip_unavailable(job_name, "face matching");
      // Two runs that differ in the flag, in this order. If the first fails, the second is not
      // started and the job returns that error.
      if (auto r = services.organization->extend_faces(folder_id, false); !r) return r.error();
      if (auto r = services.organization->extend_faces(folder_id, true); !r) return r.error();
      return Kinds{"faces"};
    }
    case OperationVariant::ProcessFileChanges: {
      if (auto r = folders::process_file_changes(queue, folder_id, operation.changed_paths, conn); !r) return r.error();
      // The folder is read again after the changes were processed, so the follow-up jobs are
      // chosen from its current row.
      auto folder = conn ? folders::get_folder(*conn, folder_id) : folders::get_folder(queue.library_dir(), folder_id);
      if (!folder) return folder.error();
      enqueue_follow_up_operations(queue, *folder, conn);
      return Kinds{"folder", "images", "videos"};
    }
  }
  return Kinds{};
}

}  // namespace kestrova::queue
