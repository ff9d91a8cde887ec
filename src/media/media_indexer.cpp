#include "media/media_indexer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "base/utf8.h"
#include "media/image_decoding.h"
#include "media/images.h"
#include "media/videos.h"

namespace kestrova::media_indexer {

namespace {

namespace fs = std::filesystem;

// The folder's rows in id order, one page. The scan asks for everything at once (offset 0, a
// very large limit); the gallery's own newest-first page is a different query.
constexpr const char* kListImagesSql =
    "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized,\n"
    "       (" KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") " OR EXISTS(SELECT 1 FROM "
    "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready')),\n"
    "       i.image_created_at, i.image_modified_at, i.face_processed\n"
    "  FROM images i WHERE i.folder_id = ?1 ORDER BY i.id LIMIT ?2 OFFSET ?3";
constexpr const char* kListVideosSql =
    "SELECT v.id, v.path, v.hash, v.folder_id,\n"
    "       EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = v.id),\n"
    "       v.video_created_at, v.video_modified_at, v.duration, v.face_processed\n"
    "  FROM videos v WHERE v.folder_id = ?1 ORDER BY v.id LIMIT ?2 OFFSET ?3";

ErrorMetadata listing_metadata(std::int64_t folder_id, std::int64_t offset, std::int64_t limit) {
  return {{"folder_id", std::to_string(folder_id)}, {"offset", std::to_string(offset)},
          {"limit", std::to_string(limit)},         {"start_timestamp", "-1"},
          {"end_timestamp", "-1"},                  {"people_ids", ""}};
}

// The thumbnail path is given only when the file is there.
std::optional<std::string> existing(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::nullopt;
}

// One paged select over `sql`; `read` turns a row into a record. `noun` is "image" or "video".
template <typename Record, typename Read>
Result<std::vector<Record>> list_page(const fs::path& library_dir, const char* sql, std::string_view op,
                                      std::string_view noun, std::int64_t folder_id, std::int64_t offset,
                                      std::int64_t limit, Read read) {
  ErrorMetadata meta = listing_metadata(folder_id, offset, limit);
  if (offset < 0 || limit < 0) {
    return make_app_error(offset < 0 ? "gallery offset must be non-negative" : "gallery limit must be non-negative",
                          op, meta, fmt::format("Failed to resolve {} filters", noun),
                          noun == "image" ? "Could not set up query to list images" : "Could not set up query to list videos",
                          "Please try again or restart the application");
  }
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::vector<Record> out;
  std::optional<std::string> failure;
  try {
    auto st = conn.prepare(sql);
    st.bind(1, folder_id).bind(2, limit).bind(3, offset);
    while (st.step()) out.push_back(read(st));
  } catch (const db::Error& e) {
    failure = e.what();
  }
  auto closed = db::close_database(std::move(conn));
  if (failure) {
    return app_error_from_sqlite(*failure, op, meta, "Failed to execute shared media search",
                                 noun == "image" ? "Could not retrieve images from the database"
                                                 : "Could not retrieve videos from the database",
                                 "Please try again or select a different folder");
  }
  if (!closed.ok()) return closed.error();
  return out;
}

// One file's work turned into that file's error whatever it throws (an allocation beyond the
// machine, a library's exception), so the scan records it and goes on with the next file.
template <typename Work>
auto per_file(std::string_view operation, const std::string& path, Work&& work) -> decltype(work()) {
  const auto failed = [&](std::string_view cause) {
    return app_error_from_str(cause, operation, {{"file_path", path}},
                              fmt::format("Unexpected failure while processing file: {}", path),
                              "Could not process this file", "The file was skipped; please check it and try again");
  };
  try {
    return work();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

// Paths travel as UTF-8 text everywhere past the scan (JSON to the page, media URLs, tool
// replies, sync locators): a name that is not valid UTF-8 would come back altered and never be
// found again, so such a file is refused here and the scan records why.
AppError name_not_utf8(std::string_view operation, const std::string& path) {
  return app_error_from_utf8("file name is not valid UTF-8", operation, {{"file_path", path}},
                             fmt::format("File name is not valid UTF-8: {}", path),
                             "The file name is not valid UTF-8 text", "Rename the file and scan the folder again");
}

// The folder's own rows in id order, with the meaning of the by-path lookups (is_indexed: the
// row has vectors of its own), in the columns a rescan compares: id, path, folder, modification
// time, is_indexed, the kind's own flag (an image's is_optimized, a video's missing duration),
// whether its media asset already has its capture evidence, and the stamp. Read through the
// folder's index: going through the path index for every row cost as much again at 100,000
// pictures. The capture evidence is read apart: for a folder that is a small part of the library,
// by the folder's own assets on a connection of its own beside this read (kFolderCapturedImagesSql),
// where a look-up per row in this read was half of it; for the rest, by one pass over the media
// assets (kCapturedImagesSql).
#define KESTROVA_KNOWN_IMAGE_COLUMNS(captured)                                                           \
  "SELECT id, path, folder_id, image_modified_at, id IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS "), is_optimized, " \
  captured ", file_size, file_mtime_ns, file_device, file_inode, file_ctime_ns FROM images f "
#define KESTROVA_KNOWN_VIDEO_COLUMNS(captured)                                                              \
  "SELECT id, path, folder_id, video_modified_at, id IN (SELECT video_id FROM video_embeddings), duration = 0, " \
  captured ", file_size, file_mtime_ns, file_device, file_inode, file_ctime_ns FROM videos f "
#define KESTROVA_IMAGE_CAPTURED "EXISTS (SELECT 1 FROM media_assets WHERE legacy_image_id = f.id AND metadata_version > 0)"
#define KESTROVA_VIDEO_CAPTURED "EXISTS (SELECT 1 FROM media_assets WHERE legacy_video_id = f.id AND metadata_version > 0)"
constexpr const char* kFolderImagesSql = KESTROVA_KNOWN_IMAGE_COLUMNS("0") "WHERE folder_id = ?1 ORDER BY id";
constexpr const char* kFolderVideosSql = KESTROVA_KNOWN_VIDEO_COLUMNS("0") "WHERE folder_id = ?1 ORDER BY id";
// Every row of a path the folder shares with another row, oldest first: the lookup by path answers
// the oldest, which may belong to another folder.
constexpr const char* kSharedImagesSql = KESTROVA_KNOWN_IMAGE_COLUMNS(KESTROVA_IMAGE_CAPTURED)
    "WHERE path IN (SELECT s.path FROM images s WHERE s.folder_id = ?1 AND "
    "EXISTS (SELECT 1 FROM images o WHERE o.path = s.path AND o.id <> s.id)) ORDER BY id";
constexpr const char* kSharedVideosSql = KESTROVA_KNOWN_VIDEO_COLUMNS(KESTROVA_VIDEO_CAPTURED)
    "WHERE path IN (SELECT s.path FROM videos s WHERE s.folder_id = ?1 AND "
    "EXISTS (SELECT 1 FROM videos o WHERE o.path = s.path AND o.id <> s.id)) ORDER BY id";
// The rows whose media asset has its capture evidence, of the whole library.
constexpr const char* kCapturedImagesSql = "SELECT legacy_image_id FROM media_assets WHERE metadata_version > 0";
constexpr const char* kCapturedVideosSql = "SELECT legacy_video_id FROM media_assets WHERE metadata_version > 0";
// The same, of one folder's rows.
constexpr const char* kFolderCapturedImagesSql =
    "SELECT f.id FROM images f JOIN media_assets a ON a.legacy_image_id = f.id "
    "WHERE f.folder_id = ?1 AND a.metadata_version > 0";
constexpr const char* kFolderCapturedVideosSql =
    "SELECT f.id FROM videos f JOIN media_assets a ON a.legacy_video_id = f.id "
    "WHERE f.folder_id = ?1 AND a.metadata_version > 0";
#undef KESTROVA_KNOWN_IMAGE_COLUMNS
#undef KESTROVA_KNOWN_VIDEO_COLUMNS
#undef KESTROVA_IMAGE_CAPTURED
#undef KESTROVA_VIDEO_CAPTURED

// One row of those columns.
library_services::KnownFile read_known_file(const db::Statement& st) {
  library_services::KnownFile row;
  row.id = st.column_int64(0);
  row.folder_id = st.column_int64(2);
  row.modified_at = st.column_int64(3);
  row.is_indexed = st.column_int64(4) != 0;
  row.is_optimized = row.has_no_duration = st.column_int64(5) != 0;
  row.has_capture_metadata = st.column_int64(6) != 0;
  if (auto stamp = library_services::read_file_stamp(st, 7)) {
    row.stamp = *stamp;
    row.has_stamp = true;
  }
  return row;
}

// One kind's table and the statements over it.
struct KnownRowsQueries {
  const char* folder_sql;  // without the capture evidence
  const char* shared_sql;
  const char* captured_sql;         // of the whole library
  const char* folder_captured_sql;  // of the folder
  const char* count_sql;  // the folder's rows
  const char* range_sql;  // every row whose path lies in [?1, ?2)
  bool video;
};
constexpr KnownRowsQueries kKnownImages{kFolderImagesSql,
                                        kSharedImagesSql,
                                        kCapturedImagesSql,
                                        kFolderCapturedImagesSql,
                                        "SELECT COUNT(*) FROM images WHERE folder_id = ?1",
                                        "SELECT COUNT(*) FROM images WHERE path >= ?1 AND path < ?2",
                                        false};
constexpr KnownRowsQueries kKnownVideos{kFolderVideosSql,
                                        kSharedVideosSql,
                                        kCapturedVideosSql,
                                        kFolderCapturedVideosSql,
                                        "SELECT COUNT(*) FROM videos WHERE folder_id = ?1",
                                        "SELECT COUNT(*) FROM videos WHERE path >= ?1 AND path < ?2",
                                        true};

// The one pass over the media assets costs about a quarter of the look-up per row for each asset
// of the library: it serves a folder holding at least this share (1/n) of the library's rows.
constexpr std::int64_t kCapturePassShare = 4;

// The rows of `sql` (ids, the folder bound as ?1), read on a connection of its own; nothing when
// they cannot be read.
std::optional<library_services::RowIdBits> read_row_ids(const fs::path& dir, const char* sql, std::int64_t folder_id) {
  try {
    auto opened = db::open_library_database(dir);
    if (!opened.ok()) return std::nullopt;
    db::Db conn = std::move(opened.value());
    library_services::RowIdBits ids;
    {
      auto st = conn.prepare(sql);
      st.bind(1, folder_id);
      while (st.step()) ids.insert(st.column_int64(0));
    }
    (void)db::close_database(std::move(conn));
    return ids;
  } catch (const db::Error&) {
    return std::nullopt;
  }
}

// The largest ids of both kinds, which stand for the number of rows in the library.
std::int64_t library_rows(db::Db& conn) {
  return conn.query_int64("SELECT (SELECT COALESCE(MAX(id), 0) FROM images) + "
                          "(SELECT COALESCE(MAX(id), 0) FROM videos)")
      .value_or(0);
}

// Fills `out` with the folder's rows of one kind, in path order, then, when another row may share
// a path with one of them, gives each shared path the oldest row of that path. `prefix` is the
// folder's path with its separator, which the paths of its files begin with. Whether a path is
// shared is told from the whole folder at once, where asking the path index for each row cost a
// fifth of the read: by two of the folder's rows with one path, by a row whose path lies outside
// the folder, or by more rows of any folder below the prefix than the folder's own.
void read_known_rows(const fs::path& dir, db::Db& conn, std::int64_t folder_id, const std::string& prefix,
                     const KnownRowsQueries& queries, std::int64_t library, library_services::KnownFileList& out) {
  const auto rows = conn.query_int64(queries.count_sql, folder_id).value_or(0);
  if (rows <= 0) return;
  out.reserve(static_cast<std::size_t>(rows), static_cast<std::size_t>(rows) * (prefix.size() + 16));
  std::optional<library_services::RowIdBits> captured;
  std::future<std::optional<library_services::RowIdBits>> captured_beside;
  if (rows * kCapturePassShare >= library) {
    captured.emplace();
    auto st = conn.prepare(queries.captured_sql);
    while (st.step()) {
      if (auto id = st.column_optional_int64(0)) captured->insert(*id);
    }
  } else {
    try {
      captured_beside = std::async(std::launch::async, read_row_ids, dir, queries.folder_captured_sql, folder_id);
    } catch (const std::system_error&) {
      // No thread: read after the rows, on this connection.
    }
  }
  bool shared = prefix.empty();
  std::int64_t below_prefix = 0;
  {
    auto st = conn.prepare(queries.folder_sql);
    st.bind(1, folder_id);
    while (st.step()) {
      const std::string_view path = st.column_text_view(1);
      if (path.starts_with(prefix)) ++below_prefix;
      else shared = true;
      out.add(path, read_known_file(st));
    }
  }
  if (!captured && captured_beside.valid()) captured = captured_beside.get();
  if (!captured) {
    // The read beside failed: the folder's evidence from this read's own state.
    captured.emplace();
    auto st = conn.prepare(queries.folder_captured_sql);
    st.bind(1, folder_id);
    while (st.step()) captured->insert(st.column_int64(0));
  }
  for (std::size_t k = 0; k < out.size(); ++k) out[k].has_capture_metadata = captured->contains(out[k].id);
  out.sort_by_path();
  for (std::size_t k = 1; k < out.size() && !shared; ++k) shared = out.path(k) == out.path(k - 1);
  if (!shared && below_prefix > 0) {
    // The byte after the separator bounds every path that begins with the prefix.
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1);
    shared = conn.query_int64(queries.range_sql, prefix, end).value_or(0) != below_prefix;
  }
  if (!shared) return;
  auto st = conn.prepare(queries.shared_sql);
  st.bind(1, folder_id);
  std::unordered_set<std::string> replaced;
  while (st.step()) {
    const std::string path = st.column_text(1);
    if (!replaced.insert(path).second) continue;
    const library_services::KnownFile oldest = read_known_file(st);
    for (std::size_t k = out.lower_bound(path); k < out.size() && out.path(k) == path; ++k) {
      const auto at = out[k].path_at, size = out[k].path_size;
      out[k] = oldest;
      out[k].path_at = at;
      out[k].path_size = size;
    }
  }
}

// Looking for one thumbnail costs a path lookup and a stat; listing the thumbnails folder costs a
// directory entry per thumbnail in the library, about a tenth of that. A rescan lists it when the
// folder holds at least this share (1/n) of the library's rows, and looks file by file otherwise.
constexpr std::int64_t kThumbnailListingShare = 8;

// Whether a folder of `rows` rows is better served by one listing of the thumbnails folder. The
// largest ids stand for the number of thumbnails there.
bool lists_thumbnails(db::Db& conn, std::size_t rows) {
  return static_cast<std::int64_t>(rows) * kThumbnailListingShare >= library_rows(conn);
}

// The folder's rows whose thumbnail is there, found on a connection of its own so that it runs
// beside the read of the rows: one listing of the thumbnails folder when the folder holds a large
// enough share of the library, a look for each row's otherwise. Nothing when it cannot be told;
// the scan then asks for every row's thumbnail.
std::optional<images::ListedThumbnails> found_thumbnails(const fs::path& dir, std::int64_t folder_id) {
  std::vector<std::int64_t> image_ids, video_ids;
  bool list = false;
  try {
    auto opened = db::open_library_database(dir);
    if (!opened.ok()) return std::nullopt;
    db::Db conn = std::move(opened.value());
    {
      db::Transaction read(conn, db::TransactionKind::Deferred);
      for (auto* ids : {&image_ids, &video_ids}) {
        auto st = conn.prepare(ids == &image_ids ? "SELECT id FROM images WHERE folder_id = ?1"
                                                 : "SELECT id FROM videos WHERE folder_id = ?1");
        st.bind(1, folder_id);
        while (st.step()) ids->push_back(st.column_int64(0));
      }
      list = lists_thumbnails(conn, image_ids.size() + video_ids.size());
      read.commit();
    }
    (void)db::close_database(std::move(conn));
  } catch (const db::Error&) {
    return std::nullopt;
  }
  return list ? images::list_thumbnails(dir) : images::look_up_thumbnails(dir, image_ids, video_ids);
}

// A small pool for one batch of new files: `workers` threads run the queued tasks until the
// queue is closed and empty. The scan's own thread only queues, waits and writes.
class BatchPool {
 public:
  explicit BatchPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~BatchPool() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// Where a new file is read, and the path its row is written for when that is another.
const std::string& read_path(const library_services::NewFile& file) {
  return file.read_path.empty() ? file.path : file.read_path;
}
std::optional<std::string> stored_path(const library_services::NewFile& file) {
  if (file.read_path.empty()) return std::nullopt;
  return file.path;
}

// Why `file` cannot be decoded into a thumbnail, or success when it can.
Result<void> decode_problem(const library_services::NewFile& file) {
  if (file.is_video) {
    auto frame = videos::read_first_video_frame(read_path(file));
    if (!frame.ok()) return frame.error();
    if (!frame.value())
      return app_error_from_str("Failed to read video", "make_video_thumbnail", {{"video_path", file.path}},
                                "Failed to read video", "Could not read video",
                                "Please check if the file exists and try again");
    return {};
  }
  auto decoded = image_decoding::read_image(read_path(file), image_decoding::DecodeHint{256});
  if (!decoded.ok()) return decoded.error();
  return {};
}

AppError stopped_before(const std::string& path) {
  return make_app_error("indexing stopped", "process_new_files", {{"file_path", path}},
                        "Indexing stopped before this file", "Indexing was stopped",
                        "The file will be indexed by the next scan");
}

class MediaIndexer final : public library_services::MediaIndexer {
 public:
  Result<std::optional<library_services::KnownFiles>> known_files(std::int64_t folder_id) override {
    auto opened = db::open_library_database(dir_);
    if (!opened.ok()) return opened.error();
    db::Db conn = std::move(opened.value());
    library_services::KnownFiles known;
    const auto find_thumbnails = [this, folder_id] { return found_thumbnails(dir_, folder_id); };
    std::future<std::optional<images::ListedThumbnails>> thumbnails;
    try {
      thumbnails = std::async(std::launch::async, find_thumbnails);
    } catch (const std::system_error&) {
      thumbnails = std::async(std::launch::deferred, find_thumbnails);  // no thread: after the read
    }
    try {
      db::Transaction read(conn, db::TransactionKind::Deferred);  // both kinds from one state
      // As the walk joins the folder's path and a file's name.
      std::string prefix = conn.query_text("SELECT path FROM folders WHERE id = ?1", folder_id).value_or("");
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      const std::int64_t library = library_rows(conn);
      read_known_rows(dir_, conn, folder_id, prefix, kKnownImages, library, known.images);
      read_known_rows(dir_, conn, folder_id, prefix, kKnownVideos, library, known.videos);
      read.commit();
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "known_files", {{"folder_id", std::to_string(folder_id)}},
                                   "Failed to read the folder's known files",
                                   "Could not retrieve images from the database",
                                   "Please try again or select a different folder");
    }
    (void)db::close_database(std::move(conn));
    if (auto found = thumbnails.get()) {
      known.image_thumbnails = std::move(found->images);
      known.video_thumbnails = std::move(found->videos);
    }
    return std::optional<library_services::KnownFiles>(std::move(known));
  }

  // The file work of new images (type check, times, capture metadata, optimisation, hash, and the
  // thumbnail once the row exists) runs on one worker per core; rows are written here, one file
  // at a time in the order given, so ids and rows come out as the one-by-one loop makes them.
  // Videos are indexed whole, in their turn.
  std::vector<Result<void>> process_new_files(const std::vector<library_services::NewFile>& files,
                                              std::int64_t folder_id, std::int64_t max_side_size,
                                              const std::function<bool()>& stop) override {
    using Prepared = Result<std::optional<images::PreparedNewImage>>;
    const std::size_t n = files.size();
    std::vector<std::optional<Prepared>> prepared(n);
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::optional<Result<void>>> out(n);
    {
      BatchPool pool(std::max(1u, std::thread::hardware_concurrency()));
      for (std::size_t i = 0; i < n; ++i) {
        if (files[i].is_video) continue;
        pool.push([&, i] {
          const auto& file = files[i];
          Prepared result = stop() ? Prepared(stopped_before(file.path))
                            : !utf8::is_valid(file.path)
                                ? Prepared(name_not_utf8("process_new_file", file.path))
                                : per_file("process_new_file", file.path, [&]() -> Prepared {
                                    return images::prepare_new_file(dir_, read_path(file), folder_id, file.known_hash,
                                                                    file.optimize, max_side_size, stored_path(file));
                                  });
          {
            std::lock_guard lock(mutex);
            prepared[i] = std::move(result);
          }
          ready.notify_all();
        });
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto& file = files[i];
        if (file.is_video) {
          out[i] = stop() ? Result<void>(stopped_before(file.path))
                          : process_new_video(read_path(file), folder_id, file.known_hash, stored_path(file));
          crash_point::reach("scan.between_files");
          continue;
        }
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return prepared[i].has_value(); });
        Prepared done = std::move(*prepared[i]);
        lock.unlock();
        if (!done.ok()) {
          out[i] = done.error();
          continue;
        }
        if (!done.value()) {
          out[i] = Result<void>{};
          continue;
        }
        if (stop()) {
          out[i] = stopped_before(file.path);
          continue;
        }
        auto record = per_file("process_new_file", file.path, [&]() -> Result<ImageRecord> {
          return images::write_new_file(dir_, *done.value());
        });
        if (!record.ok()) {
          out[i] = record.error();
          continue;
        }
        out[i] = Result<void>{};
        // Between files: this one's rows are committed, the next one's not begun.
        crash_point::reach("scan.between_files");
        ImageRecord source = std::move(record.value());
        source.path = read_path(file);  // the picture comes from the file just read
        pool.push([this, &stop, &slot = out[i], image = std::move(source)] {
          // A thumbnail left out here is made by the next scan, as for any known file. One the
          // full disk refused is the file's answer: the scan stops and runs again once there is
          // space, where a scan that went on would leave the picture out until the next one.
          if (stop()) return;
          auto made = per_file("make_image_thumbnail", image.path, [&]() -> Result<void> {
            auto drawn = images::make_image_thumbnail(dir_, image);
            if (!drawn.ok()) return drawn.error();
            return {};
          });
          if (!made.ok() && is_disk_full(made.error())) slot = made.error();
        });
      }
    }  // the pool finishes the thumbnails before the batch returns
    std::vector<Result<void>> results;
    results.reserve(n);
    for (auto& r : out) results.push_back(std::move(*r));
    return results;
  }


  // Only a file whose thumbnail is missing is decoded again, so a batch of sound files costs one
  // lookup and one stat each.
  std::vector<library_services::FileWithoutPicture> files_without_picture(
      const std::vector<library_services::NewFile>& files) override {
    std::vector<library_services::FileWithoutPicture> out;
    auto opened = db::open_library_database(dir_);
    if (!opened.ok()) return out;
    db::Db conn = std::move(opened.value());
    std::vector<const library_services::NewFile*> missing;
    try {
      auto image_id = conn.prepare("SELECT id FROM images WHERE path = ?1 ORDER BY id LIMIT 1");
      auto video_id = conn.prepare("SELECT id FROM videos WHERE path = ?1 ORDER BY id LIMIT 1");
      for (const auto& file : files) {
        auto& st = file.is_video ? video_id : image_id;
        st.bind(1, file.path);
        if (!st.step()) continue;  // not indexed: the batch's own answer names it
        const std::int64_t id = st.column_int64(0);
        st.reset();
        std::string thumbnail;
        if (file.is_video) {
          VideoRecord video;
          video.id = id;
          thumbnail = videos::video_thumbnail_path(dir_, video);
        } else {
          ImageRecord image;
          image.id = id;
          thumbnail = images::thumbnail_path(dir_, image);
        }
        if (!existing(thumbnail)) missing.push_back(&file);
      }
    } catch (const db::Error&) {
      // Unread rows only leave these files to the next scan's thumbnail pass.
    }
    (void)db::close_database(std::move(conn));
    for (const library_services::NewFile* file : missing) {
      auto problem = per_file(file->is_video ? "make_video_thumbnail" : "make_image_thumbnail", file->path,
                              [&]() -> Result<void> { return decode_problem(*file); });
      if (!problem.ok()) out.push_back({file->path, problem.error()});
    }
    return out;
  }

  MediaIndexer(std::filesystem::path library_dir, std::shared_ptr<library_services::MediaIndexer> listings)
      : dir_(std::move(library_dir)), listings_(std::move(listings)) {}

  Result<bool> is_supported_image_file(const std::string& path, std::int64_t folder_id) override {
    return images::is_supported_image_file(dir_, path, folder_id);
  }
  Result<bool> is_supported_video_file(const std::string& path, std::int64_t folder_id) override {
    return videos::is_supported_video_file(dir_, path, folder_id);
  }
  // Asked for every file a scan meets: the folder's own path is read where it is, not copied.
  Result<bool> is_supported_image_in(const std::string& path, const library_services::FolderRules& folder) override {
    return images::is_supported_image_path(path, folder.path);
  }
  Result<bool> is_supported_video_in(const std::string& path, const library_services::FolderRules& folder) override {
    return videos::is_supported_video_in(folder.path, path);
  }
  Result<bool> should_optimize_image_in(const std::string& path, const library_services::FolderRules& folder) override {
    if (!folder.to_optimize) return false;
    return images::should_optimize_image(images::FolderSettings{folder.path, folder.to_optimize}, path);
  }
  Result<ImageRecord> get_image_by_path(const std::string& path) override { return images::get_image_by_path(dir_, path); }
  Result<VideoRecord> get_video_by_path(const std::string& path) override { return videos::get_video_by_path(dir_, path); }
  Result<bool> should_optimize_image(const std::string& path, std::int64_t folder_id) override {
    return images::should_optimize_image(dir_, path, folder_id);
  }
  Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                bool optimize, std::int64_t max_side_size,
                                const std::optional<std::string>& stored_path) override {
    if (!utf8::is_valid(path)) return name_not_utf8("process_new_file", path);
    return per_file("process_new_file", path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return images::process_new_file(dir_, path, folder_id, hash, optimize, max_side_size, stored_path);
    });
  }
  Result<void> process_new_video(const std::string& path, std::int64_t folder_id, const std::string& known_hash,
                                 const std::optional<std::string>& stored_path) override {
    if (!utf8::is_valid(path)) return name_not_utf8("process_new_video", path);
    return per_file("process_new_video", path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return videos::process_new_video(dir_, path, folder_id, hash, stored_path);
    });
  }
  Result<std::string> calculate_file_hash(const std::string& path) override {
    return per_file("calculate_file_hash", path, [&] { return images::calculate_file_hash(path); });
  }
  Result<void> process_changed_image_file(std::int64_t folder_id, const std::string& known_hash, const ImageRecord& image,
                                          bool optimize, std::int64_t max_side_size,
                                          const std::string& read_path) override {
    return per_file("process_changed_image_file", image.path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return images::process_changed_image_file(dir_, folder_id, hash, image, optimize,
                                                int32_t(std::clamp<std::int64_t>(max_side_size, INT32_MIN, INT32_MAX)),
                                                read_path);
    });
  }
  Result<void> process_changed_video_file(std::int64_t folder_id, const std::string& known_hash,
                                          const VideoRecord& video, const std::string& read_path) override {
    return per_file("process_changed_video_file", video.path, [&]() -> Result<void> {
      std::string hash = known_hash;
      return videos::process_changed_video_file(dir_, folder_id, hash, video, read_path);
    });
  }
  Result<void> make_image_thumbnail(const ImageRecord& image, const std::string& read_path) override {
    return per_file("make_image_thumbnail", image.path, [&]() -> Result<void> {
      ImageRecord source = image;
      if (!read_path.empty()) source.path = read_path;  // the id names the thumbnail, the path is only read
      auto made = images::make_image_thumbnail(dir_, source);
      if (!made.ok()) return made.error();
      return {};
    });
  }
  Result<void> make_video_thumbnail(const VideoRecord& video, const std::string& read_path) override {
    return per_file("make_video_thumbnail", video.path, [&]() -> Result<void> {
      VideoRecord source = video;
      if (!read_path.empty()) source.path = read_path;
      auto made = videos::make_video_thumbnail(dir_, source);
      if (!made.ok()) return made.error();
      return {};
    });
  }
  Result<void> process_deleted_file(const std::string& path, std::int64_t folder_id) override {
    return per_file("process_deleted_file", path, [&] { return images::process_deleted_file(dir_, path, folder_id); });
  }
  Result<void> process_deleted_video_file(const std::string& path, std::int64_t folder_id) override {
    return per_file("process_deleted_video_file", path,
                    [&] { return videos::process_deleted_video_file(dir_, path, folder_id); });
  }
  std::vector<Result<void>> process_deleted_files(const std::vector<std::string>& paths, std::int64_t folder_id,
                                                  bool videos, const std::function<bool(const std::string&)>& still_gone) override {
    try {
      return videos ? videos::process_deleted_video_files(dir_, paths, folder_id, still_gone)
                    : images::process_deleted_files(dir_, paths, folder_id, still_gone);
    } catch (const std::exception&) {
      // Nothing thrown is left half-done (the transaction rolls back): each path is tried alone.
    }
    return MediaIndexer::process_deleted_files(paths, folder_id, videos, still_gone);
  }
  Result<std::vector<ImageRecord>> list_images_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    if (listings_) return listings_->list_images_simple(folder_id, offset, limit);
    return list_page<ImageRecord>(dir_, kListImagesSql, "list_images_simple", "image", folder_id, offset, limit,
                                  [this](const db::Statement& st) {
                                    ImageRecord r;
                                    r.id = st.column_int64(0);
                                    r.path = st.column_text(1);
                                    r.hash = st.column_text(2);
                                    r.folder_id = st.column_int64(3);
                                    r.is_optimized = st.column_int64(4) != 0;
                                    r.is_indexed = st.column_int64(5) != 0;
                                    r.created_at = st.column_int64(6);
                                    r.modified_at = st.column_int64(7);
                                    r.face_processed = st.column_int64(8) != 0;
                                    r.thumbnail_path = existing(images::thumbnail_path(dir_, r));
                                    return r;
                                  });
  }
  Result<std::vector<VideoRecord>> list_videos_simple(std::int64_t folder_id, std::int64_t offset,
                                                      std::int64_t limit) override {
    if (listings_) return listings_->list_videos_simple(folder_id, offset, limit);
    return list_page<VideoRecord>(dir_, kListVideosSql, "list_videos_simple", "video", folder_id, offset, limit,
                                  [this](const db::Statement& st) {
                                    VideoRecord r;
                                    r.id = st.column_int64(0);
                                    r.path = st.column_text(1);
                                    r.hash = st.column_text(2);
                                    r.folder_id = st.column_int64(3);
                                    r.is_indexed = st.column_int64(4) != 0;
                                    r.created_at = st.column_int64(5);
                                    r.modified_at = st.column_int64(6);
                                    r.duration = st.column_int64(7);
                                    r.face_processed = st.column_int64(8) != 0;
                                    r.thumbnail_path = existing(videos::video_thumbnail_path(dir_, r));
                                    return r;
                                  });
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<library_services::MediaIndexer> listings_;
};

}  // namespace

std::shared_ptr<library_services::MediaIndexer> make_media_indexer(
    const std::filesystem::path& library_dir, std::shared_ptr<library_services::MediaIndexer> listings) {
  return std::make_shared<MediaIndexer>(library_dir, std::move(listings));
}

void use_inference_for_changed_media(std::shared_ptr<library_services::InferenceServices> inference,
                                     images::StageImageSegmentFn stage_image, videos::StageVideoSegmentsFn stage_video) {
  if (!inference) {
    images::set_changed_image_hooks(nullptr, nullptr);
    videos::set_changed_video_hooks(nullptr, nullptr);
    return;
  }
  images::set_changed_image_hooks(
      [inference](const ImageRecord& image) -> Result<std::vector<float>> {
        auto batch = inference->get_image_embeddings({image});
        if (!batch.ok()) return batch.error();
        if (batch->vectors.empty()) return make_app_error("no vector for the image", "process_changed_image_file", {},
                                                          "Embedding step returned no vector",
                                                          "Could not update image analysis data",
                                                          "The image was updated but search functionality may be limited");
        return std::move(batch->vectors.front());
      },
      std::move(stage_image));
  videos::set_changed_video_hooks(
      [inference](const VideoRecord& video) -> Result<std::vector<videos::FrameVector>> {
        auto batch = inference->get_video_embeddings({video});
        if (!batch.ok()) return batch.error();
        if (batch->frames.empty()) return make_app_error("no frames for the video", "process_changed_video_file", {},
                                                         "Embedding step returned no frame list",
                                                         "Could not update video analysis data",
                                                         "The video was updated but search functionality may be limited");
        std::vector<videos::FrameVector> frames;
        for (auto& [time_ms, vector] : batch->frames.front()) frames.push_back({std::move(vector), time_ms});
        return frames;
      },
      std::move(stage_video));
}

}  // namespace kestrova::media_indexer

namespace kestrova::library_services {

// The scan's default indexer is the real one of this build.
std::shared_ptr<MediaIndexer> library_media_indexer(const std::filesystem::path& library_dir) {
  return media_indexer::make_media_indexer(library_dir);
}

}  // namespace kestrova::library_services
