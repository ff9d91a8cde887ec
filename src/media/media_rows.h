// The database writes the image and video modules share: one statement with the texts of its two
// failures, the write transaction around such statements, the row of a new file and the removal
// of a vanished one. Every failure is an AppError carrying the caller's operation and metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/types.h"
#include "library/db.h"
#include "media/media_files.h"
#include "media/media_metadata.h"

namespace kestrova::media_rows {

// What one failing step says: the log line, the message shown and the suggested action.
struct StepTexts {
  std::string log;
  std::string display;
  std::string action;
};

// Where a write's failures are reported: its operation and the metadata of its log line (which
// the caller may extend as it learns more, e.g. the row id).
struct WriteContext {
  std::string_view operation;
  const ErrorMetadata& metadata;
};

AppError sqlite_error(const WriteContext& context, const db::Error& error, const StepTexts& texts);

// A value bound from ?1 on; a byte vector binds as a blob.
inline void bind_value(db::Statement& st, int index, const std::vector<uint8_t>& blob) { st.bind_blob(index, blob); }
template <typename T>
void bind_value(db::Statement& st, int index, const T& value) {
  st.bind(index, value);
}

// Prepares `sql`, binds `args` from ?1 and runs it inside the caller's transaction. A failure to
// prepare answers `on_prepare`; a failure to bind or run answers `on_run`.
template <typename... Args>
Result<void> run_step(db::Db& conn, const WriteContext& context, std::string_view sql, const StepTexts& on_prepare,
                      const StepTexts& on_run, const Args&... args) {
  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare(sql));
  } catch (const db::Error& e) {
    return sqlite_error(context, e, on_prepare);
  }
  try {
    int index = 0;
    (bind_value(*st, ++index, args), ...);
    st->run();
  } catch (const db::Error& e) {
    return sqlite_error(context, e, on_run);
  }
  return {};
}

// Begins the immediate write transaction into `tx`; `display` names what could not begin.
Result<void> begin(std::optional<db::Transaction>& tx, db::Db& conn, const WriteContext& context,
                   std::string_view display);
// Commits; the log line is always "Failed to commit database transaction".
Result<void> commit(db::Transaction& tx, const WriteContext& context, std::string_view display,
                    std::string_view action);

// The file times a file is recorded with; only unreadable times fail. Times before the epoch are
// negative seconds. `require_created` is kept for the callers' sake and changes nothing.
Result<media_files::FileTimes> read_checked_file_times(const std::string& path, const WriteContext& context,
                                                       bool require_created);

// The same check of a new image or video: is it a file of the library's kind at all?
AppError file_type_check_error(const AppError& cause, const WriteContext& context, std::string_view noun);

// Opens the library database, reads the one row `sql` finds for `key` and closes it again. An
// absent row fails with "Could not locate the {noun} in the database".
// The texts of a row lookup, each a whole dictionary entry (a noun formatted in could not be
// translated).
struct RowLookupTexts {
  const char* prepare;
  const char* missing;
  const char* missing_action;
};
inline RowLookupTexts row_lookup_texts(std::string_view noun) {
  if (noun == "video") {
    return {"Could not set up query to find video", "Could not locate the video in the database",
            "The video might have been deleted or not yet indexed"};
  }
  return {"Could not set up query to find image", "Could not locate the image in the database",
          "The image might have been deleted or not yet indexed"};
}

template <typename Record, typename Key, typename Read>
Result<Record> find_row(const std::filesystem::path& library_dir, std::string_view sql, const Key& key,
                        const WriteContext& context, std::string_view noun, const std::string& missing_log,
                        Read read) {
  const RowLookupTexts texts = row_lookup_texts(noun);
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  Record record;
  {
    std::optional<db::Statement> st;
    try {
      st.emplace(conn.prepare(sql));
    } catch (const db::Error& e) {
      return sqlite_error(context, e,
                          {"Failed to prepare database statement", texts.prepare, std::string(kDefaultAction)});
    }
    try {
      st->bind(1, key);
      // No row is an answer (a new file has none yet), not a failure to log.
      if (!st->step()) {
        return AppError{std::nullopt, std::string(context.operation), texts.missing, texts.missing_action};
      }
      record = read(*st);
    } catch (const db::Error& e) {
      return sqlite_error(context, e,
                          {missing_log, texts.missing, texts.missing_action});
    }
  }
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  return record;
}

// The statements that differ between the `images` and `videos` tables.
struct MediaTable {
  std::string_view noun;         // "image" or "video": in the texts, and the capture-metadata kind
  std::string_view logger;       // the module logger of the warnings
  std::string_view insert_sql;   // path, folder_id, hash, created, modified, the kind's own column
  std::string_view count_sql;    // folder ?1 gains one file
  std::string_view find_sql;     // id and indexed flag of the first row of path ?1 in folder ?2
  std::string_view delete_sql;   // row ?1 of folder ?2
  std::string_view uncount_sql;  // folder ?2 loses ?3 files, and ?1 of its indexed count
  std::string_view thumbnail_name;  // the row's file in the thumbnails folder, {} for its id
};

// The values of a new row, in the order of `insert_sql`. `own_value` fills the kind's own last
// column (an image's optimised flag, a video's duration).
struct NewRow {
  std::string path;
  int64_t folder_id = 0;
  std::string hash;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t own_value = 0;
};

// Inserts the row, records its capture metadata and raises the folder's count, in one
// transaction. `log_path` is the path named in the log line of a failed insert.
Result<void> insert_new_row(const std::filesystem::path& library_dir, const MediaTable& table,
                            const WriteContext& context, const NewRow& row,
                            const media_metadata::CaptureMetadata& capture, const std::string& log_path);

// One dependant table emptied for a vanished row. "{}" in `run_log` stands for the row id.
struct RemovalStep {
  std::string_view sql;
  std::string_view prepare_log;
  std::string_view run_log;
  std::string_view display;
  std::string_view action;
  std::string_view prepare_display = "Could not set up database operation";
};

// A vanished file: the first row of `path` in `folder_id` (by id: `path` is not unique, and the
// dependants must go for the very row that goes), its `dependants` in order, the row itself and
// the folder's counters, in one transaction, then the row's thumbnail file. No row: a warning and
// success. `metadata` gains the row id under "{noun}_id".
Result<void> remove_vanished_row(const std::filesystem::path& library_dir, const MediaTable& table,
                                 std::string_view operation, ErrorMetadata metadata, const std::string& path,
                                 int64_t folder_id, std::span<const RemovalStep> dependants);

// Many vanished files of `folder_id`, as remove_vanished_row removes each, on one connection and
// in one transaction with the folder's counters written once; the thumbnails go after the commit.
// When the transaction fails, nothing of it stays and each row is tried on its own, with its own
// messages: one row that cannot go keeps only itself. One result per path, in order.
// `still_gone`, when given, is asked of each path inside the transaction that would remove its
// row; a path it denies keeps its row and succeeds.
std::vector<Result<void>> remove_vanished_rows(const std::filesystem::path& library_dir, const MediaTable& table,
                                               std::string_view operation, const std::vector<std::string>& paths,
                                               int64_t folder_id, std::span<const RemovalStep> dependants,
                                               const std::function<bool(const std::string&)>& still_gone);

}  // namespace kestrova::media_rows
