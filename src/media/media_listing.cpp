#include "media/media_listing.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/app_state.h"
#include "base/command_registry.h"
#include "base/file_io.h"
#include "library/app_settings.h"
#include "library/db_changes.h"
#include "media/images.h"
#include "media/videos.h"

namespace kestrova::media_listing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex g_hooks_mutex;
SearchHooks g_hooks;

SearchHooks search_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

constexpr std::string_view kSemanticSearchUnavailable = "semantic search unavailable";

// The code point at the front (or back) of `s` when it is Unicode white space; its byte length.
std::size_t leading_space(std::string_view s) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    if ((u(0) & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                                  cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  // Try the one-, two- and three-byte forms ending at the back.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string people_text(const std::optional<std::vector<std::int64_t>>& people) {
  if (!people) return "";
  return fmt::format("{}", fmt::join(*people, ","));
}

std::string optional_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-1"; }

ErrorMetadata list_metadata(const ListArgs& args, const char* id_key) {
  return {{"folder_id", std::to_string(args.folder_id)},
          {"offset", std::to_string(args.offset)},
          {"limit", std::to_string(args.limit)},
          {"search_term", args.search_term ? *args.search_term : "none"},
          {"start_timestamp", optional_text(args.start_timestamp)},
          {"end_timestamp", optional_text(args.end_timestamp)},
          {id_key, optional_text(args.media_id)},
          {"people_ids", people_text(args.people_ids)}};
}

ErrorMetadata simple_metadata(std::int64_t folder_id, std::int64_t offset, std::int64_t limit,
                              std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                              const std::optional<std::vector<std::int64_t>>& people) {
  return {{"folder_id", std::to_string(folder_id)}, {"offset", std::to_string(offset)},
          {"limit", std::to_string(limit)},         {"start_timestamp", optional_text(start)},
          {"end_timestamp", optional_text(end)},    {"people_ids", people_text(people)}};
}

// The texts of one media type's error rows.
struct Texts {
  const char* op;
  const char* simple_op;
  const char* filters_log;
  const char* domain_log;
  const char* identity_log;
  const char* setup_display;
  const char* search_display;
  const char* projection_display;
  const char* plain_filters_log;
  const char* plain_setup_display;
  const char* browse_display;
};

constexpr Texts kImageTexts{"list_images",
                            "list_images_simple",
                            "Failed to resolve image search filters",
                            "Failed to inspect the image search domain",
                            "Failed to resolve image identity",
                            "Could not set up image search",
                            "Could not retrieve images matching your search",
                            "Some images could not be loaded correctly",
                            "Failed to resolve image filters",
                            "Could not set up query to list images",
                            "Could not retrieve images from the database"};
constexpr Texts kVideoTexts{"list_videos",
                            "list_videos_simple",
                            "Failed to resolve video search filters",
                            "Failed to inspect the video search domain",
                            "Failed to resolve video identity",
                            "Could not set up video search",
                            "Could not retrieve videos matching your search",
                            "Some videos could not be loaded correctly",
                            "Failed to resolve video filters",
                            "Could not set up query to list videos",
                            "Could not retrieve videos from the database"};

constexpr std::string_view kRetry = "Please try again or restart the application";
constexpr std::string_view kDifferentTerms = "Please try again with different search terms";
constexpr std::string_view kReindex = "This might indicate data corruption. Try reindexing the folder.";
constexpr std::string_view kProjectionLog = "Failed to project shared media results into the gallery";
constexpr std::string_view kSharedSearchLog = "Failed to execute shared media search";

template <typename Fn>
auto run_step(Fn&& fn, std::string& error) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The vector of a search term, from the process cache or computed once and remembered.
Result<std::vector<float>> cached_text_vector(AppServices& services, const std::string& key, const std::string& term,
                                              bool local) {
  static AppState fallback;  // only when no shell state was set up (tests of the bare module)
  AppState& state = services.state ? *services.state : fallback;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.gallery.find(key); it != state.gallery.end()) return it->second.get<std::vector<float>>();
  }
  auto hooks = search_hooks();
  if (!hooks.get_text_embedding) return feature_unavailable_error("get_text_embedding");
  auto vector = hooks.get_text_embedding(term, local);
  if (!vector.ok()) return vector.error();
  std::lock_guard lock(state.mutex);
  state.gallery[key] = json(vector.value());
  return vector;
}

// `project_in_read` reads the rows of a find similar's hits inside the search's read, or answers
// nothing (`project` then reads them after it).
template <typename Item, typename Project, typename ProjectInRead>
Result<std::vector<Item>> run_search(AppServices& services, const ListArgs& args, const Texts& t,
                                     const std::string& media_type, const char* id_key, Project project,
                                     ProjectInRead project_in_read) {
  ErrorMetadata meta = list_metadata(args, id_key);
  std::string term = args.search_term ? trim_unicode(*args.search_term) : std::string();
  const bool text_search = args.search_term && !term.empty();
  const bool local = text_search && is_local_search_enabled(services.library_dir);

  auto opened = db::open_library_database(services.library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::string error;
  auto query = run_step(
      [&] {
        return gallery_media_query(conn, args.folder_id, media_type, args.offset, args.limit, args.start_timestamp,
                                   args.end_timestamp, args.people_ids);
      },
      error);
  if (!query) return app_error_from_boxed_error(error, t.op, meta, t.filters_log, t.setup_display, kRetry);

  auto hooks = search_hooks();
  std::vector<MediaSearchResult> hits;
  std::optional<std::vector<Item>> items_in_read;
  if (text_search) {
    if (!local) {
      auto any = run_step([&] { return has_searchable_candidates(conn, *query); }, error);
      if (!any) return app_error_from_boxed_error(error, t.op, meta, t.domain_log, t.setup_display, kRetry);
      if (!*any) {
        auto closed = db::close_database(std::move(conn));
        if (!closed.ok()) return closed.error();
        return std::vector<Item>{};
      }
    }
    std::string key = fmt::format("{}:{}", local ? "local" : "api", term);
    auto vector = cached_text_vector(services, key, term, local);
    if (!vector.ok()) return vector.error();
    auto found = run_step(
        [&] {
          if (!hooks.search_media_with_policy) throw SearchError(std::string(kSemanticSearchUnavailable));
          return hooks.search_media_with_policy(conn, vector.value(), *query);
        },
        error);
    if (!found) return app_error_from_boxed_error(error, t.op, meta, kSharedSearchLog, t.search_display, kDifferentTerms);
    hits = std::move(*found);
  } else {
    auto asset = run_step([&] { return asset_id_for_legacy_media(conn, media_type, *args.media_id); }, error);
    if (!asset) return app_error_from_boxed_error(error, t.op, meta, t.identity_log, t.setup_display, kRetry);
    // Read in the search's own read, the rows need no check that the assets are live and have a
    // vector (a third of what the page costs); a failure there leaves it to the statement after.
    const HitsInRead in_read = [&](const std::vector<MediaSearchResult>& found) {
      items_in_read.reset();
      try {
        items_in_read = project_in_read(conn, found);
      } catch (const db::Error&) {
      }
    };
    auto found = run_step(
        [&] {
          if (!hooks.search_similar_media) throw SearchError(std::string(kSemanticSearchUnavailable));
          return hooks.search_similar_media(conn, *asset, *query, in_read);
        },
        error);
    if (!found) {
      return app_error_from_boxed_error(error, t.op, meta, "Failed to execute shared similarity search",
                                        t.search_display, kDifferentTerms);
    }
    hits = std::move(*found);
  }
  std::vector<Item> items;
  try {
    items = items_in_read && items_in_read->size() == hits.size() ? std::move(*items_in_read) : project(conn, hits);
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), t.op, meta, kProjectionLog, t.projection_display, kReindex);
  }
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  return items;
}

template <typename Item, typename Project>
Result<std::vector<Item>> run_simple(const fs::path& library_dir, const Texts& t, const std::string& media_type,
                                     std::int64_t folder_id, std::int64_t offset, std::int64_t limit,
                                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                     const std::optional<std::vector<std::int64_t>>& people, Project project) {
  ErrorMetadata meta = simple_metadata(folder_id, offset, limit, start, end, people);
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::string error;
  auto query = run_step(
      [&] { return gallery_media_query(conn, folder_id, media_type, offset, limit, start, end, people); }, error);
  if (!query) return app_error_from_boxed_error(error, t.simple_op, meta, t.plain_filters_log, t.plain_setup_display, kRetry);
  // The browse and the projection read one snapshot, so the row id a hit carries from the
  // browse still names the row of a live asset when the projection reads it.
  std::optional<db::Transaction> snapshot;
  auto hits = run_step(
      [&] {
        snapshot.emplace(conn, db::TransactionKind::Deferred);
        return browse_media_rows(conn, *query);
      },
      error);
  if (!hits) {
    return app_error_from_boxed_error(error, t.simple_op, meta, kSharedSearchLog, t.browse_display,
                                      "Please try again or select a different folder");
  }
  std::vector<Item> items;
  try {
    items = project(conn, *hits);
    snapshot->commit();
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), t.simple_op, meta, kProjectionLog, t.projection_display, kReindex);
  }
  snapshot.reset();
  auto closed = db::close_database(std::move(conn));
  if (!closed.ok()) return closed.error();
  return items;
}

// Whether a page's thumbnails are there, each asked by its name in the thumbnails folder, opened
// once for the page: a stat of the whole path walked every folder above it again, for each of a
// page's 96 rows. Without the folder at hand (not made yet) each path is asked as before.
class Thumbnails {
 public:
  explicit Thumbnails(const fs::path& library_dir)
      : folder_(images::thumbnails_folder(library_dir)),
        fd_(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Thumbnails() {
    if (fd_ >= 0) ::close(fd_);
  }
  Thumbnails(const Thumbnails&) = delete;
  Thumbnails& operator=(const Thumbnails&) = delete;

  // The path of the thumbnail named `name` in the folder, when it is there.
  std::optional<std::string> find(const std::string& name) const {
    struct stat st {};
    if (fd_ >= 0) {
      if (::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
      return fmt::format("{}/{}", folder_, name);
    }
    std::string path = fmt::format("{}/{}", folder_, name);
    if (!file_io::reaches(path)) return std::nullopt;
    return path;
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

std::string people_conditions(const MediaQuery& query, int first_param) {
  std::string out;
  const bool video = query.media_type == "video";
  for (std::size_t i = 0; i < query.people_ids.size(); ++i) {
    out += video ? fmt::format(
                       " AND EXISTS(SELECT 1 FROM face_videos fv WHERE fv.video_id = a.legacy_video_id"
                       " AND fv.face_id = ?{} AND fv.is_removed = 0)",
                       first_param + static_cast<int>(i))
                 : fmt::format(
                       " AND EXISTS(SELECT 1 FROM face_images fi WHERE fi.image_id = a.legacy_image_id"
                       " AND fi.face_id = ?{} AND fi.is_removed = 0)",
                       first_param + static_cast<int>(i));
  }
  return out;
}

// ?1 source, ?2 media type, ?3 start, ?4 end, then one parameter per person.
// The source's liveness is a test on ?1 rather than a join, so the planner walks the assets of
// one source in page order (media_assets_browse_idx) instead of sorting them all, and it does
// not depend on the row, so it runs once per statement rather than once per asset skipped.
constexpr std::string_view kQueryScope =
    "FROM media_assets a "
    "WHERE a.source_id = ?1 AND a.media_type = ?2 AND a.deleted_at IS NULL "
    "AND EXISTS(SELECT 1 FROM media_sources s WHERE s.id = ?1 AND s.deleted_at IS NULL) "
    "AND (?3 IS NULL OR CAST(a.captured_at AS INTEGER) >= ?3) "
    "AND (?4 IS NULL OR CAST(a.captured_at AS INTEGER) <= ?4)";

void bind_scope(db::Statement& statement, const MediaQuery& query) {
  statement.bind(1, query.source_id).bind(2, query.media_type);
  statement.bind(3, query.start_timestamp).bind(4, query.end_timestamp);
  for (std::size_t i = 0; i < query.people_ids.size(); ++i) statement.bind(5 + static_cast<int>(i), query.people_ids[i]);
}

}  // namespace

void set_search_hooks(SearchHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

MediaQuery gallery_media_query(db::Db& db, std::int64_t folder_id, const std::string& media_type, std::int64_t offset,
                               std::int64_t limit, std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                               const std::optional<std::vector<std::int64_t>>& people_ids) {
  if (media_type != "image" && media_type != "video") throw SearchError("media type must be image or video");
  if (offset < 0) throw SearchError("gallery offset must be non-negative");
  if (limit < 0) throw SearchError("gallery limit must be non-negative");
  std::optional<std::string> source;
  try {
    source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder_id);
  } catch (const db::Error& e) {
    throw SearchError(fmt::format("folder {} is not available: {}", folder_id, e.what()));
  }
  if (!source || source->empty()) throw SearchError(fmt::format("folder {} is not available", folder_id));
  MediaQuery query;
  query.media_type = media_type;
  query.source_id = *source;
  query.start_timestamp = start;
  query.end_timestamp = end;
  if (people_ids) query.people_ids = *people_ids;
  query.offset = offset;
  query.limit = limit;
  return query;
}

bool has_searchable_candidates(db::Db& db, const MediaQuery& query) {
  const bool video = query.media_type == "video";
  std::string sql = fmt::format(
      "SELECT EXISTS(SELECT 1 {}{} AND ({} OR EXISTS(SELECT 1 FROM cloud_asset_index_state j "
      "WHERE j.asset_id = a.id AND j.status = 'ready')))",
      kQueryScope, people_conditions(query, 5),
      video ? "EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = a.legacy_video_id)"
            : KESTROVA_SQL_IMAGE_HAS_VECTOR("a.legacy_image_id"));
  auto statement = db.prepare(sql);
  bind_scope(statement, query);
  return statement.step() && statement.column_int64(0) != 0;
}

namespace {

constexpr std::string_view kSortKey = "COALESCE(CAST(a.modified_at AS INTEGER), CAST(a.captured_at AS INTEGER))";

// The browse statement with an extra condition on the page key; its own parameters follow the
// scope's: ?P the key, ?P+1 the asset id, ?P+2 the limit, ?P+3 the offset.
std::string browse_sql(const MediaQuery& query, std::string_view key_condition) {
  const char* dir = query.sort == 2 ? "ASC" : "DESC";
  int p = 5 + static_cast<int>(query.people_ids.size());
  std::string condition = fmt::format(fmt::runtime(key_condition), fmt::arg("key", kSortKey),
                                      fmt::arg("k", fmt::format("?{}", p)), fmt::arg("i", fmt::format("?{}", p + 1)));
  return fmt::format("SELECT a.id, {}, {} {}{}{} ORDER BY {} {}, a.id {} LIMIT ?{} OFFSET ?{}",
                     query.media_type == "video" ? "a.legacy_video_id" : "a.legacy_image_id", kSortKey, kQueryScope,
                     people_conditions(query, 5), condition, kSortKey, dir, dir, p + 2, p + 3);
}

struct PageKey {
  std::optional<std::int64_t> sort_key;
  std::string id;
};

// Appends up to `limit` rows of the browse under `key_condition` to `rows`; the key of the
// last row read goes to `last`.
void read_browse(db::Db& db, const MediaQuery& query, std::string_view key_condition, const PageKey* key,
                 std::int64_t limit, std::int64_t offset, std::vector<BrowseRow>& rows, std::optional<PageKey>& last) {
  auto statement = db.prepare(browse_sql(query, key_condition));
  bind_scope(statement, query);
  int p = 5 + static_cast<int>(query.people_ids.size());
  if (key != nullptr) {
    statement.bind(p, key->sort_key).bind(p + 1, key->id);
  } else {
    statement.bind_null(p).bind_null(p + 1);
  }
  statement.bind(p + 2, limit).bind(p + 3, offset);
  while (statement.step()) {
    BrowseRow& row = rows.emplace_back();
    row.hit.asset_id = statement.column_text(0);
    row.legacy_id = statement.column_optional_int64(1);
    last = PageKey{statement.column_optional_int64(2), row.hit.asset_id};
  }
}

// Where the previous page of a browse ended, so that the page continuing it starts from that
// key through the index instead of walking every earlier row again. It is only used while no
// write of this process has committed since that page was read (the database layer's write
// generation, read before the page's statement ran) and the file is still the same one: then
// the rows up to the key are exactly the `next_offset` rows the OFFSET form would skip.
struct Continuation {
  std::string database;  // the connection's main file
  std::string shape;     // everything of the query but offset and limit
  std::int64_t next_offset = 0;
  PageKey last;
  std::uint64_t generation = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

constexpr std::size_t kContinuationsKept = 16;
// Pages from this offset on are asked of the search side's browse order first.
constexpr std::int64_t kStatementSkipsAtMost = 1000;
std::mutex g_continuations_mutex;
std::vector<Continuation> g_continuations;  // most recent last

std::string query_shape(const MediaQuery& query) {
  return fmt::format("{}|{}|{}|{}|{}|{}", query.source_id, query.media_type, optional_text(query.start_timestamp),
                     optional_text(query.end_timestamp), fmt::join(query.people_ids, ","), query.sort);
}

std::string database_file(db::Db& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  return name != nullptr ? name : "";
}

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<FileStamp> file_stamp(const std::string& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<PageKey> continuation_for(const std::string& database, const std::string& shape, std::int64_t offset,
                                        std::uint64_t generation, const FileStamp& stamp) {
  std::lock_guard lock(g_continuations_mutex);
  for (auto it = g_continuations.rbegin(); it != g_continuations.rend(); ++it) {
    if (it->database == database && it->shape == shape && it->next_offset == offset &&
        it->generation == generation && it->device == stamp.device && it->inode == stamp.inode) {
      return it->last;
    }
  }
  return std::nullopt;
}

void remember_continuation(Continuation continuation) {
  std::lock_guard lock(g_continuations_mutex);
  std::erase_if(g_continuations, [&](const Continuation& c) {
    return c.database == continuation.database && c.shape == continuation.shape;
  });
  g_continuations.push_back(std::move(continuation));
  if (g_continuations.size() > kContinuationsKept) g_continuations.erase(g_continuations.begin());
}

// Newest first puts rows without a key last, oldest first puts them first; both break ties by
// asset id in the page's direction. {key} is the row's key, {k} and {i} those of the last row
// seen. Rows with a key and rows without one are read by separate statements so that each
// is one range of the index. The key bound stands apart from the tie on the id: a row-value
// comparison over the expression of the index is not used as a range.
struct KeyConditions {
  const char* keyed_after;     // keyed rows after a keyed last row
  const char* keyed_all;       // every keyed row
  const char* unkeyed_after;   // unkeyed rows after an unkeyed last row
  const char* unkeyed_all;     // every unkeyed row
};
constexpr KeyConditions kNewestFirst{
    " AND {key} <= {k} AND ({key} < {k} OR a.id < {i})",
    " AND {key} IS NOT NULL",
    " AND {key} IS NULL AND a.id < {i}",
    " AND {key} IS NULL",
};
constexpr KeyConditions kOldestFirst{
    " AND {key} >= {k} AND ({key} > {k} OR a.id > {i})",
    " AND {key} IS NOT NULL",
    " AND {key} IS NULL AND a.id > {i}",
    " AND {key} IS NULL",
};

// The page after `key`, read as one or two ranges of the index.
std::vector<BrowseRow> continue_browse(db::Db& db, const MediaQuery& query, const PageKey& key,
                                       std::optional<PageKey>& last) {
  const KeyConditions& c = query.sort == 2 ? kOldestFirst : kNewestFirst;
  std::vector<BrowseRow> rows;
  const bool keyed_first = query.sort != 2;
  if (key.sort_key) {
    read_browse(db, query, c.keyed_after, &key, query.limit, 0, rows, last);
    if (keyed_first && static_cast<std::int64_t>(rows.size()) < query.limit) {
      read_browse(db, query, c.unkeyed_all, nullptr, query.limit - static_cast<std::int64_t>(rows.size()), 0, rows,
                  last);
    }
  } else {
    read_browse(db, query, c.unkeyed_after, &key, query.limit, 0, rows, last);
    if (!keyed_first && static_cast<std::int64_t>(rows.size()) < query.limit) {
      read_browse(db, query, c.keyed_all, nullptr, query.limit - static_cast<std::int64_t>(rows.size()), 0, rows,
                  last);
    }
  }
  return rows;
}

}  // namespace

std::string browse_media_sql(const MediaQuery& query) { return browse_sql(query, ""); }

std::vector<BrowseRow> browse_media_rows(db::Db& db, const MediaQuery& query) {
  // Read before the page's statement starts its read: a commit that lands while the page is
  // read moves the generation past this value, so the next page cannot continue from it.
  const std::uint64_t generation = db::write_generation();
  const std::string database = database_file(db);
  // Only a read that starts after the generation was taken may be stamped with it: not one that
  // continues a snapshot the caller's transaction already holds, nor one that sees its writes.
  const bool read_starts_here = sqlite3_txn_state(db.raw(), "main") == SQLITE_TXN_NONE;
  const auto stamp = database.empty() || !read_starts_here ? std::nullopt : file_stamp(database);
  // A page near the top costs the statement only the rows it skips, and it must not wait for
  // the catalogue the search side prepares at start; deeper, the statement steps over every row
  // before the page (about 10 ms at offset 90,000) where the catalogue's order does not.
  if (query.offset >= kStatementSkipsAtMost && query.limit > 0 && read_starts_here) {
    if (auto hooks = search_hooks(); hooks.browse_media_rows) {
      if (auto rows = hooks.browse_media_rows(db, query)) return std::move(*rows);
    }
  }
  const std::string shape = query_shape(query);
  std::optional<PageKey> last;
  std::optional<std::vector<BrowseRow>> rows;
  if (query.offset > 0 && query.limit > 0 && stamp) {
    if (auto key = continuation_for(database, shape, query.offset, generation, *stamp)) {
      // One read for both ranges; a write that committed after the check above but before
      // this read began would be in it, so the generation is checked again afterwards.
      std::optional<db::Transaction> read;
      if (db.autocommit()) read.emplace(db, db::TransactionKind::Deferred);
      rows = continue_browse(db, query, *key, last);
      if (read) read->commit();
      if (db::write_generation() != generation) rows.reset();
    }
  }
  if (!rows) {
    rows.emplace();
    last.reset();
    read_browse(db, query, "", nullptr, query.limit, query.offset, *rows, last);
  }
  if (last && stamp) {
    remember_continuation(Continuation{database, shape, query.offset + static_cast<std::int64_t>(rows->size()),
                                       std::move(*last), generation, stamp->device, stamp->inode});
  }
  return std::move(*rows);
}

std::vector<MediaSearchResult> browse_media(db::Db& db, const MediaQuery& query) {
  std::vector<MediaSearchResult> hits;
  for (auto& row : browse_media_rows(db, query)) hits.push_back(std::move(row.hit));
  return hits;
}

std::string asset_id_for_legacy_media(db::Db& db, const std::string& media_type, std::int64_t legacy_id) {
  const char* column = media_type == "image" ? "legacy_image_id" : media_type == "video" ? "legacy_video_id" : nullptr;
  if (!column) throw SearchError("media type must be image or video");
  std::optional<std::string> id;
  try {
    id = db.query_text(fmt::format("SELECT id FROM media_assets WHERE media_type = ?1 AND {} = ?2 AND deleted_at IS NULL",
                                   column),
                       media_type, legacy_id);
  } catch (const db::Error& e) {
    throw SearchError(fmt::format("{} {} has no media identity: {}", media_type, legacy_id, e.what()));
  }
  if (!id) throw SearchError(fmt::format("{} {} has no media identity", media_type, legacy_id));
  return *id;
}

namespace {

// Columns 0–8 of either image statement below.
ImageRecord image_from(db::Statement& q, const Thumbnails& thumbnails, const MediaSearchResult& hit) {
  ImageRecord r;
  r.id = q.column_int64(0);
  r.path = q.column_text(1);
  r.hash = q.column_text(2);
  r.folder_id = q.column_int64(3);
  r.is_optimized = q.column_int64(4) != 0;
  r.is_indexed = q.column_int64(5) != 0;
  r.created_at = q.column_int64(6);
  r.modified_at = q.column_int64(7);
  r.face_processed = q.column_int64(8) != 0;
  r.distance = static_cast<float>(hit.distance);
  r.thumbnail_path = thumbnails.find(images::thumbnail_name(r.id));
  return r;
}

VideoListItem video_from(db::Statement& q, const Thumbnails& thumbnails, const MediaSearchResult& hit) {
  VideoListItem item;
  VideoRecord& r = item.video;
  r.id = q.column_int64(0);
  r.path = q.column_text(1);
  r.hash = q.column_text(2);
  r.folder_id = q.column_int64(3);
  r.is_indexed = q.column_int64(4) != 0;
  r.created_at = q.column_int64(5);
  r.modified_at = q.column_int64(6);
  r.duration = q.column_int64(7);
  r.face_processed = q.column_int64(8) != 0;
  r.thumbnail_path = thumbnails.find(videos::video_thumbnail_name(r.id));
  item.match_timestamp_ms = hit.segment_start_ms;
  return item;
}

// The rows of a browse page read by their ids, in one statement (where each row was a statement of
// its own): the browse found the assets live in this snapshot, so this reads exactly what the
// statement by asset id would, without the assets' own pages. Columns 0–8 are what `from` reads;
// a row without a legacy id is read by its asset id (`by_asset`).
template <typename Item, typename From, typename ByAsset>
std::vector<Item> rows_by_id(db::Db& db, std::string_view sql, const std::vector<BrowseRow>& rows, From from,
                             ByAsset by_asset) {
  json ids = json::array();
  for (const auto& row : rows) {
    if (row.legacy_id) ids.push_back(*row.legacy_id);
  }
  std::unordered_map<std::int64_t, Item> found;
  if (!ids.empty()) {
    found.reserve(ids.size());
    auto q = db.prepare(sql);
    q.bind(1, ids.dump());
    while (q.step()) found.emplace(q.column_int64(0), from(q));
  }
  std::vector<Item> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.legacy_id) {
      out.push_back(by_asset(row.hit));
      continue;
    }
    const auto it = found.find(*row.legacy_id);
    if (it == found.end()) throw db::Error("Query returned no rows");
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

ImageRecord load_gallery_image(db::Db& db, const fs::path& library_dir, const MediaSearchResult& hit) {
  static constexpr std::string_view kSql =
      "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized,\n"
      "                (" KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") " OR EXISTS(SELECT 1 FROM "
      "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready')),\n"
      "                i.image_created_at, i.image_modified_at, i.face_processed\n"
      "         FROM media_assets a\n"
      "         JOIN images i ON i.id = a.legacy_image_id\n"
      "         WHERE a.id = ?1 AND a.deleted_at IS NULL";
  auto q = db.prepare(kSql);
  q.bind(1, hit.asset_id);
  if (!q.step()) throw db::Error("Query returned no rows");
  return image_from(q, Thumbnails(library_dir), hit);
}

VideoListItem load_gallery_video(db::Db& db, const fs::path& library_dir, const MediaSearchResult& hit) {
  static constexpr std::string_view kSql =
      "SELECT v.id, v.path, v.hash, v.folder_id,\n"
      "                EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = v.id),\n"
      "                v.video_created_at, v.video_modified_at, v.duration, v.face_processed\n"
      "         FROM media_assets a\n"
      "         JOIN videos v ON v.id = a.legacy_video_id\n"
      "         WHERE a.id = ?1 AND a.deleted_at IS NULL";
  auto q = db.prepare(kSql);
  q.bind(1, hit.asset_id);
  if (!q.step()) throw db::Error("Query returned no rows");
  return video_from(q, Thumbnails(library_dir), hit);
}

std::vector<ImageRecord> project_image_rows(db::Db& db, const fs::path& library_dir, const std::vector<BrowseRow>& rows) {
  static constexpr std::string_view kSql =
      "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized, "
      "(" KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") " OR EXISTS(SELECT 1 FROM "
      "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready')), "
      "i.image_created_at, i.image_modified_at, i.face_processed FROM images i "
      "WHERE i.id IN (SELECT value FROM json_each(?1))";
  const Thumbnails thumbnails(library_dir);
  auto out = rows_by_id<ImageRecord>(
      db, kSql, rows, [&](db::Statement& q) { return image_from(q, thumbnails, MediaSearchResult{}); },
      [&](const MediaSearchResult& hit) { return load_gallery_image(db, library_dir, hit); });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].distance = static_cast<float>(rows[i].hit.distance);
  return out;
}

std::vector<VideoListItem> project_video_rows(db::Db& db, const fs::path& library_dir,
                                              const std::vector<BrowseRow>& rows) {
  static constexpr std::string_view kSql =
      "SELECT v.id, v.path, v.hash, v.folder_id, "
      "EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = v.id), "
      "v.video_created_at, v.video_modified_at, v.duration, v.face_processed FROM videos v "
      "WHERE v.id IN (SELECT value FROM json_each(?1))";
  const Thumbnails thumbnails(library_dir);
  auto out = rows_by_id<VideoListItem>(
      db, kSql, rows, [&](db::Statement& q) { return video_from(q, thumbnails, MediaSearchResult{}); },
      [&](const MediaSearchResult& hit) { return load_gallery_video(db, library_dir, hit); });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].match_timestamp_ms = rows[i].hit.segment_start_ms;
  return out;
}

namespace {

// The hits' rows in one statement (the asset ids as one JSON array, read by json_each), in the
// order of the hits; a hit whose asset has no live row fails the whole page as its point query
// would. Column 9 is the asset id, columns 0–8 what `from` reads.
template <typename Item, typename From>
std::vector<Item> project_hits(db::Db& db, std::string_view sql, const std::vector<MediaSearchResult>& hits,
                               From from) {
  json ids = json::array();
  for (const auto& hit : hits) ids.push_back(hit.asset_id);
  auto q = db.prepare(sql);
  q.bind(1, ids.dump());
  std::unordered_map<std::string, Item> rows;
  rows.reserve(hits.size());
  while (q.step()) rows.emplace(q.column_text(9), from(q));
  std::vector<Item> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto it = rows.find(hit.asset_id);
    if (it == rows.end()) throw db::Error("Query returned no rows");
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

std::vector<ImageRecord> project_image_hits(db::Db& db, const fs::path& library_dir,
                                            const std::vector<MediaSearchResult>& hits) {
  static constexpr std::string_view kSql =
      "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized, "
      "(" KESTROVA_SQL_IMAGE_HAS_VECTOR("i.id") " OR EXISTS(SELECT 1 FROM "
      "cloud_asset_index_state j WHERE j.asset_id=i.asset_uuid AND j.status='ready')), "
      "i.image_created_at, i.image_modified_at, i.face_processed, a.id "
      "FROM media_assets a JOIN images i ON i.id = a.legacy_image_id "
      "WHERE a.id IN (SELECT value FROM json_each(?1)) AND a.deleted_at IS NULL";
  const Thumbnails thumbnails(library_dir);
  auto out = project_hits<ImageRecord>(db, kSql, hits, [&](db::Statement& q) {
    return image_from(q, thumbnails, MediaSearchResult{});
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].distance = static_cast<float>(hits[i].distance);
  return out;
}

std::vector<VideoListItem> project_video_hits(db::Db& db, const fs::path& library_dir,
                                              const std::vector<MediaSearchResult>& hits) {
  static constexpr std::string_view kSql =
      "SELECT v.id, v.path, v.hash, v.folder_id, "
      "EXISTS(SELECT 1 FROM video_embeddings e WHERE e.video_id = v.id), "
      "v.video_created_at, v.video_modified_at, v.duration, v.face_processed, a.id "
      "FROM media_assets a JOIN videos v ON v.id = a.legacy_video_id "
      "WHERE a.id IN (SELECT value FROM json_each(?1)) AND a.deleted_at IS NULL";
  const Thumbnails thumbnails(library_dir);
  auto out = project_hits<VideoListItem>(db, kSql, hits, [&](db::Statement& q) {
    return video_from(q, thumbnails, MediaSearchResult{});
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].match_timestamp_ms = hits[i].segment_start_ms;
  return out;
}

std::optional<std::vector<ImageRecord>> project_image_hits_in_read(db::Db& db, const fs::path& library_dir,
                                                                   const std::vector<MediaSearchResult>& hits) {
  static constexpr std::string_view kSql =
      "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized, 1, i.image_created_at, i.image_modified_at, "
      "i.face_processed FROM images i WHERE i.id IN (SELECT value FROM json_each(?1))";
  std::vector<BrowseRow> rows;
  rows.reserve(hits.size());
  for (const auto& hit : hits) {
    if (!hit.legacy_id) return std::nullopt;
    rows.push_back({hit, hit.legacy_id});
  }
  const Thumbnails thumbnails(library_dir);
  auto out = rows_by_id<ImageRecord>(
      db, kSql, rows, [&](db::Statement& q) { return image_from(q, thumbnails, MediaSearchResult{}); },
      [](const MediaSearchResult&) -> ImageRecord { throw db::Error("Query returned no rows"); });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].distance = static_cast<float>(hits[i].distance);
  return out;
}

Result<std::vector<ImageRecord>> list_images_simple(const fs::path& library_dir, std::int64_t folder_id,
                                                    std::int64_t offset, std::int64_t limit,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::int64_t>>& people_ids) {
  return run_simple<ImageRecord>(library_dir, kImageTexts, "image", folder_id, offset, limit, start, end, people_ids,
                                 [&](db::Db& conn, const std::vector<BrowseRow>& rows) {
                                   return project_image_rows(conn, library_dir, rows);
                                 });
}

Result<std::vector<VideoRecord>> list_videos_simple(const fs::path& library_dir, std::int64_t folder_id,
                                                    std::int64_t offset, std::int64_t limit,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::int64_t>>& people_ids) {
  return run_simple<VideoRecord>(library_dir, kVideoTexts, "video", folder_id, offset, limit, start, end, people_ids,
                                 [&](db::Db& conn, const std::vector<BrowseRow>& rows) {
                                   std::vector<VideoRecord> out;
                                   for (auto& item : project_video_rows(conn, library_dir, rows)) {
                                     out.push_back(std::move(item.video));
                                   }
                                   return out;
                                 });
}

Result<std::vector<ImageRecord>> list_images(AppServices& services, const ListArgs& args) {
  bool text = args.search_term && !trim_unicode(*args.search_term).empty();
  if (!text && !args.media_id) {
    return list_images_simple(services.library_dir, args.folder_id, args.offset, args.limit, args.start_timestamp,
                              args.end_timestamp, args.people_ids);
  }
  return run_search<ImageRecord>(
      services, args, kImageTexts, "image", "image_id",
      [&](db::Db& conn, const std::vector<MediaSearchResult>& hits) {
        return project_image_hits(conn, services.library_dir, hits);
      },
      [&](db::Db& conn, const std::vector<MediaSearchResult>& hits) {
        return project_image_hits_in_read(conn, services.library_dir, hits);
      });
}

Result<std::vector<VideoListItem>> list_videos(AppServices& services, const ListArgs& args) {
  bool text = args.search_term && !trim_unicode(*args.search_term).empty();
  if (!text && !args.media_id) {
    auto plain = list_videos_simple(services.library_dir, args.folder_id, args.offset, args.limit,
                                    args.start_timestamp, args.end_timestamp, args.people_ids);
    if (!plain.ok()) return plain.error();
    std::vector<VideoListItem> items;
    for (auto& v : plain.value()) items.push_back({std::move(v), std::nullopt});
    return items;
  }
  return run_search<VideoListItem>(
      services, args, kVideoTexts, "video", "video_id",
      [&](db::Db& conn, const std::vector<MediaSearchResult>& hits) {
        return project_video_hits(conn, services.library_dir, hits);
      },
      [](db::Db&, const std::vector<MediaSearchResult>&) { return std::optional<std::vector<VideoListItem>>(); });
}

namespace {

template <typename T>
std::optional<T> optional_arg(const json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  return args[key].get<T>();
}

ListArgs read_list_args(const json& args, const char* id_key) {
  ListArgs a;
  a.folder_id = args.at("folderId").get<std::int64_t>();
  a.offset = args.at("offset").get<std::int64_t>();
  a.limit = args.at("limit").get<std::int64_t>();
  a.search_term = optional_arg<std::string>(args, "searchTerm");
  a.start_timestamp = optional_arg<std::int64_t>(args, "startTimestamp");
  a.end_timestamp = optional_arg<std::int64_t>(args, "endTimestamp");
  a.media_id = optional_arg<std::int64_t>(args, id_key);
  a.people_ids = optional_arg<std::vector<std::int64_t>>(args, "peopleIds");
  return a;
}

// A text as the records' text form carries it: as it is when it is ASCII, else through that form,
// which writes U+FFFD for bytes that are not UTF-8 (a path on Linux is bytes).
json text_value(const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
}

// A float as the double its shortest decimal reads back as (0.1, not 0.10000000149…), so the
// reply writes that decimal.
json float_value(const std::optional<float>& value) {
  if (!value) return nullptr;
  const auto shortest = float_json_value(*value);
  return shortest.is_null() ? json(nullptr) : json(shortest.get<double>());
}

json optional_text_value(const std::optional<std::string>& text) { return text ? text_value(*text) : json(nullptr); }

json record_value(const ImageRecord& r) {
  json out = json::object();
  out["id"] = r.id;
  out["path"] = text_value(r.path);
  out["hash"] = text_value(r.hash);
  out["folder_id"] = r.folder_id;
  out["is_optimized"] = r.is_optimized;
  out["is_indexed"] = r.is_indexed;
  out["face_processed"] = r.face_processed;
  out["distance"] = float_value(r.distance);
  out["thumbnail_path"] = optional_text_value(r.thumbnail_path);
  out["created_at"] = r.created_at;
  out["modified_at"] = r.modified_at;
  return out;
}

json record_value(const VideoListItem& item) {
  const VideoRecord& r = item.video;
  json out = json::object();
  out["id"] = r.id;
  out["path"] = text_value(r.path);
  out["hash"] = text_value(r.hash);
  out["folder_id"] = r.folder_id;
  out["is_indexed"] = r.is_indexed;
  out["thumbnail_path"] = optional_text_value(r.thumbnail_path);
  out["created_at"] = r.created_at;
  out["modified_at"] = r.modified_at;
  out["duration"] = r.duration;
  out["face_processed"] = r.face_processed;
  out["match_timestamp_ms"] = item.match_timestamp_ms ? json(*item.match_timestamp_ms) : json(nullptr);
  return out;
}

template <typename Record>
json records_value(const std::vector<Record>& records) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(records.size());
  for (const auto& r : records) out.push_back(record_value(r));
  return out;
}

}  // namespace

json listing_json(const std::vector<ImageRecord>& records) { return records_value(records); }
json listing_json(const std::vector<VideoListItem>& records) { return records_value(records); }

void register_media_listing_commands(CommandBodies& bodies) {
  bodies.add("list_images", [](AppServices& services, const json& args) -> Result<json> {
    auto listed = list_images(services, read_list_args(args, "imageId"));
    if (!listed.ok()) return listed.error();
    return listing_json(listed.value());
  });
  bodies.add("list_videos", [](AppServices& services, const json& args) -> Result<json> {
    auto listed = list_videos(services, read_list_args(args, "videoId"));
    if (!listed.ok()) return listed.error();
    return listing_json(listed.value());
  });
}

}  // namespace kestrova::media_listing
