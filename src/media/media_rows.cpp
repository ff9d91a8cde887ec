/*
 * Adds and removes the library rows of media files, with the SQL and names for images or videos
 * supplied by a MediaTable. Each addition or removal is one transaction covering the row, the rows
 * that depend on it or its capture evidence, and the folder's counters, so these change together
 * or not at all. Database exceptions become AppErrors that carry the operation, metadata and texts
 * for log and user. Thumbnails are files outside the transaction and are deleted after the commit.
 * A batch removal first tries one transaction for all paths and falls back to one for each path.
 */
#include "media/media_rows.h"

#include <algorithm>

#include "base/logging.h"

namespace kestrova::media_rows {

// Joins SQLite's own message with the caller's context and the three texts of the failed step, so
// the log names the step while the user sees the display text and the suggested action.
AppError sqlite_error(const WriteContext& context, const db::Error& error, const StepTexts& texts) {
  return app_error_from_sqlite(error.what(), context.operation, context.metadata, texts.log, texts.display,
                               texts.action);
}

// The transaction is built inside the caller's optional, so it outlives this function and ends
// with the caller's scope. If its constructor throws, the optional stays empty and the error is
// returned.
Result<void> begin(std::optional<db::Transaction>& tx, db::Db& conn, const WriteContext& context,
                   std::string_view display) {
  try {
    tx.emplace(conn);
  } catch (const db::Error& e) {
    return sqlite_error(context, e,
                        {"Failed to start database transaction", std::string(display), std::string(kDefaultAction)});
  }
  return {};
}

// Turns a failed commit into a returned error. Callers must check it before doing anything that
// relies on the rows, such as deleting a thumbnail.
Result<void> commit(db::Transaction& tx, const WriteContext& context, std::string_view display,
                    std::string_view action) {
  try {
    tx.commit();
  } catch (const db::Error& e) {
    return sqlite_error(context, e, {"Failed to commit database transaction", std::string(display), std::string(action)});
  }
  return {};
}

// Gives times back only when the read succeeded, so callers need not look at the ok flag again. A
// file stamped one minute before 1970 passes with -60.
Result<media_files::FileTimes> read_checked_file_times(const std::string& path, const WriteContext& context,
                                                       bool require_created) {
  auto times = media_files::read_file_times(path);
  if (!times.ok)
    return app_error_from_io(times.error, context.operation, context.metadata,
                             fmt::format("Failed to get metadata for file: {}", path), "Could not read file information",
                             "Please check file permissions and try again");
  // Times before 1970 are ordinary here (scans of old prints, restored archives): they are kept
  // as negative seconds, and the capture date comes from the file's metadata where it has one.
  (void)require_created;
  return times;
}

// Only the display message of the cause is passed on; the operation and metadata come from the
// context. A noun other than "image" gets the video text.
AppError file_type_check_error(const AppError& cause, const WriteContext& context, std::string_view noun) {
  // "an" for both kinds: the texts are kept as the front end and the logs have always had them.
  return app_error_from_file_type_check(cause.display_message, context.operation, context.metadata,
                                        fmt::format("Failed to check if file is an {}", noun),
                                        noun == "image" ? "Could not determine if the file is an image"
                                                        : "Could not determine if the file is an video",
                                        "Please check file permissions and try again");
}

// Runs the insert, the capture evidence, the counter and the commit in this order on a connection
// of its own. A failure at any step returns before the commit, so no row is left without its
// count.
Result<void> insert_new_row(const std::filesystem::path& library_dir, const MediaTable& table,
                            const WriteContext& context, const NewRow& row,
                            const media_metadata::CaptureMetadata& capture, const std::string& log_path) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  {
    // This block ends the transaction before the connection it works on is moved into
    // close_database.
    std::optional<db::Transaction> tx;
    if (auto begun = begin(tx, conn, context, "Could not begin indexing operation"); !begun.ok()) return begun;
    // The values after the two text sets are the statement's parameters, so the insert_sql of each
    // MediaTable must take them in this order: path, folder, hash, creation time, modification
    // time, own value.
    auto inserted =
        run_step(conn, context, table.insert_sql,
                 {fmt::format("Failed to prepare {} insert statement", table.noun), "Could not set up database operation",
                  std::string(kDefaultAction)},
                 {fmt::format("Failed to insert {} record for: {}", table.noun, log_path),
                  fmt::format("Could not add {} to database", table.noun),
                  fmt::format("The {} might already be indexed or there's a database issue", table.noun)},
                 row.path, row.folder_id, row.hash, row.created_at, row.modified_at, row.own_value);
    if (!inserted.ok()) return inserted;
    // Must be read directly after the insert: SQLite keeps one last rowid for each connection, and
    // another insert would replace it.
    const int64_t id = conn.last_insert_rowid();
    try {
      // The noun doubles as the kind: "image" addresses the image's asset, another noun the
      // video's. The number of changed rows is not checked, so a row that has no asset yet is
      // still added.
      media_metadata::record_capture_metadata(conn, table.noun, id, capture);
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
    const std::string statistics = fmt::format("The {} was added but folder statistics may be incorrect", table.noun);
    auto counted = run_step(conn, context, table.count_sql,
                            {"Failed to prepare folder update statement", "Could not update folder information", statistics},
                            {fmt::format("Failed to update indexed count for folder: {}", row.folder_id),
                             "Could not update folder statistics", statistics},
                            row.folder_id);
    if (!counted.ok()) return counted;
    auto committed = commit(*tx, context, "Could not complete indexing operation",
                            fmt::format("The {} may not have been properly indexed, please try again", table.noun));
    if (!committed.ok()) return committed;
  }
  // Reached after the commit, so an error from closing is reported although the row is already
  // stored.
  return db::close_database(std::move(conn));
}

namespace {

// The name pattern comes from the table at run time, hence fmt::runtime; it has to accept one
// integer. Without a library directory the path is relative to the working directory, under
// app_data.
void remove_thumbnail(const std::filesystem::path& library_dir, const MediaTable& table, int64_t id) {
  const std::filesystem::path base = library_dir.empty() ? std::filesystem::path("app_data") : library_dir;
  std::error_code ec;
  // The error code is deliberately not looked at: a media file without a thumbnail is ordinary,
  // and by now the row is gone, so the removal counts as done.
  std::filesystem::remove(base / "thumbnails" / fmt::format(fmt::runtime(table.thumbnail_name), id), ec);
}

}  // namespace

namespace {

// remove_vanished_row on a connection the caller holds; a path `still_gone` (when given) denies
// inside the transaction keeps its row.
Result<void> remove_row_on(db::Db& conn, const std::filesystem::path& library_dir, const MediaTable& table,
                           std::string_view operation, ErrorMetadata metadata, const std::string& path,
                           int64_t folder_id, std::span<const RemovalStep> dependants,
                           const std::function<bool(const std::string&)>& still_gone = {}) {
  const WriteContext context{operation, metadata};
  std::optional<db::Transaction> tx;
  if (auto begun = begin(tx, conn, context, "Could not begin deletion operation"); !begun.ok()) return begun;
  // A path that is back on disk counts as success. Nothing has been written yet, and the
  // transaction ends uncommitted.
  if (still_gone && !still_gone(path)) return {};
  int64_t id = 0;
  bool indexed = false;
  try {
    // The id and the indexed flag must be read before the delete: the dependants and the thumbnail
    // need the id, the counters need the flag. A path without a row is success too, so removing it
    // twice does no harm to the counters.
    auto st = conn.prepare(table.find_sql);
    st.bind(1, path).bind(2, folder_id);
    if (!st.step()) {
      logging::module_logger(table.logger)->warn("File not found in database, skipping: {}", path);
      return {};
    }
    id = st.column_int64(0);
    indexed = st.column_int64(1) != 0;
    // Ends the select, so that it is no longer active on the row while the steps below delete it.
    st.reset();
  } catch (const db::Error& e) {
    return sqlite_error(context, e,
                        {"Failed to prepare database statement", "Could not set up database operation",
                         std::string(kDefaultAction)});
  }
  metadata[fmt::format("{}_id", table.noun)] = std::to_string(id);
  // The dependants go before the row they hang on, in the order given, each with the id as its one
  // parameter. The first failure stops the removal with the texts of that step.
  for (const RemovalStep& step : dependants) {
    auto removed = run_step(
        conn, context, step.sql,
        {std::string(step.prepare_log), std::string(step.prepare_display), std::string(kDefaultAction)},
        {fmt::format(fmt::runtime(step.run_log), id), std::string(step.display), std::string(step.action)}, id);
    if (!removed.ok()) return removed;
  }
  auto deleted = run_step(conn, context, table.delete_sql,
                          {fmt::format("Failed to prepare {} deletion statement", table.noun),
                           "Could not set up database operation", std::string(kDefaultAction)},
                          {fmt::format("Failed to delete {} record for path: {}", table.noun, path),
                           fmt::format("Could not remove {} from database", table.noun),
                           fmt::format("The {} may remain in the database, try reindexing the folder", table.noun)},
                          id, folder_id);
  if (!deleted.ok()) return deleted;
  const std::string statistics = fmt::format("The {} was deleted but folder statistics may be incorrect", table.noun);
  // The parameters are the amount to take off the indexed count, the folder, and the number of
  // rows removed. An indexed row gives 1, folder, 1; one that was not yet indexed gives 0, folder,
  // 1.
  auto uncounted = run_step(conn, context, table.uncount_sql,
                            {"Failed to prepare folder update statement", "Could not update folder information",
                             statistics},
                            {fmt::format("Failed to update indexed count for folder: {}", folder_id),
                             "Could not update folder statistics", statistics},
                            int64_t{indexed ? 1 : 0}, folder_id, int64_t{1});
  if (!uncounted.ok()) return uncounted;
  auto committed = commit(*tx, context, "Could not complete deletion operation",
                          fmt::format("The {} may not have been fully removed, please try again", table.noun));
  if (!committed.ok()) return committed;
  // A thumbnail outliving its row is served under the id, and a later row given the same id
  // would show it as its own picture.
  remove_thumbnail(library_dir, table, id);
  return {};
}

ErrorMetadata removal_metadata(const std::string& path, int64_t folder_id) {
  return {{"file_path", path}, {"folder_id", std::to_string(folder_id)}};
}

}  // namespace

// Passes no still_gone check, so the caller must already know that the file has vanished. An error
// from closing the connection is returned even though the removal was committed by then.
Result<void> remove_vanished_row(const std::filesystem::path& library_dir, const MediaTable& table,
                                 std::string_view operation, ErrorMetadata metadata, const std::string& path,
                                 int64_t folder_id, std::span<const RemovalStep> dependants) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  auto removed = remove_row_on(conn, library_dir, table, operation, std::move(metadata), path, folder_id, dependants);
  if (!removed.ok()) return removed;
  return db::close_database(std::move(conn));
}

// The result at index k belongs to paths[k]. Paths without a row and paths that still_gone denies
// report success, like removed ones. The shared transaction saves a commit for each row; its price
// is that one failing row undoes the whole attempt and sends all paths through the slower loop.
std::vector<Result<void>> remove_vanished_rows(const std::filesystem::path& library_dir, const MediaTable& table,
                                               std::string_view operation, const std::vector<std::string>& paths,
                                               int64_t folder_id, std::span<const RemovalStep> dependants,
                                               const std::function<bool(const std::string&)>& still_gone) {
  std::vector<Result<void>> results(paths.size());
  if (paths.empty()) return results;
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) {
    // Without a connection no path was tried, so each gets the same error.
    std::ranges::fill(results, Result<void>(opened.error()));
    return results;
  }
  db::Db conn = std::move(opened.value());
  std::vector<int64_t> removed_ids;
  // Indices of paths without a row. They are logged after the commit, because remove_row_on logs
  // them itself when the batch falls back, and the warning would appear twice.
  std::vector<std::size_t> unknown;
  try {
    db::Transaction tx(conn);
    auto find = conn.prepare(table.find_sql);
    // Prepared once and bound anew for each path. A statement that cannot be prepared throws here,
    // before anything is deleted, and leads to the fallback as well.
    std::vector<db::Statement> steps;
    steps.reserve(dependants.size());
    for (const RemovalStep& step : dependants) steps.push_back(conn.prepare(step.sql));
    auto remove = conn.prepare(table.delete_sql);
    int64_t indexed = 0;
    for (std::size_t k = 0; k < paths.size(); ++k) {
      // Asked under the write lock: a restore from the trash puts its file and its rows back
      // under the same lock, so it is wholly before this look or wholly after the commit.
      if (still_gone && !still_gone(paths[k])) continue;
      find.bind(1, paths[k]).bind(2, folder_id);
      if (!find.step()) {
        unknown.push_back(k);
        continue;
      }
      const int64_t id = find.column_int64(0);
      // Counted apart from the rows themselves, since a removed row need not have been indexed.
      indexed += find.column_int64(1) != 0 ? 1 : 0;
      find.reset();
      // Dependants first and then the row, as in remove_row_on. The delete runs before the next
      // lookup, so the row of a path given twice is counted once.
      for (auto& step : steps) step.bind(1, id).run();
      remove.bind(1, id).bind(2, folder_id).run();
      removed_ids.push_back(id);
    }
    // The folder's counters once for the whole batch: each row took one off them, as many
    // steps of MAX(0, n - 1) are one of MAX(0, n - count).
    if (!removed_ids.empty()) {
      // The same parameters as in remove_row_on, summed: five removed rows of which three were
      // indexed bind 3, folder, 5. With no row removed the folder is left alone.
      conn.prepare(table.uncount_sql).bind(1, indexed).bind(2, folder_id).bind(3, static_cast<int64_t>(removed_ids.size())).run();
    }
    tx.commit();
  } catch (const db::Error& e) {
    // Nothing of the batch was written. One by one, each row fails alone with its own messages,
    // and the others still go.
    logging::module_logger(table.logger)
        ->warn("Could not remove {} vanished {} rows together, removing them one by one: {}", paths.size(), table.noun,
               e.what());
    // The batch's transaction and statements ended with the try block, so remove_row_on can begin
    // its own on the same connection; SQLite does not nest transactions. If the 40th of 100 paths
    // keeps failing, the other 99 are still removed and only results[39] holds an error. The ids
    // collected so far are not used, as remove_row_on deletes the thumbnail of each row it
    // commits.
    for (std::size_t k = 0; k < paths.size(); ++k) {
      results[k] = remove_row_on(conn, library_dir, table, operation, removal_metadata(paths[k], folder_id), paths[k],
                                 folder_id, dependants, still_gone);
    }
    if (auto closed = db::close_database(std::move(conn)); !closed.ok()) {
      // A row that failed keeps its own error, which says more than the failed close.
      for (auto& result : results) {
        if (result.ok()) result = closed.error();
      }
    }
    return results;
  }
  for (const std::size_t k : unknown) {
    logging::module_logger(table.logger)->warn("File not found in database, skipping: {}", paths[k]);
  }
  // Only once the rows are gone for good: a thumbnail of a row that stays is still its picture.
  for (const int64_t id : removed_ids) remove_thumbnail(library_dir, table, id);
  // Here no path has an error of its own, so a failed close is reported for all of them, although
  // the rows and thumbnails are already gone.
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) std::ranges::fill(results, Result<void>(closed.error()));
  return results;
}

}  // namespace kestrova::media_rows
