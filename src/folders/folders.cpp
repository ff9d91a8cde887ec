/*
 * Keeps the library's folder records in its SQLite database and does the work asked of them:
 * adding, listing, changing and deleting folders, and keeping the counters, status and device that
 * scans rely on. A new path passes the directory, normalising and overlap checks before it is
 * stored; then a scan is queued and a watcher started. With a queue at hand, a path change goes
 * through the folder's gate, so that no scan writes rows under a path being replaced. The database
 * helpers come in two forms, one on a caller's connection and one that opens and closes its own.
 * The commands registered at the end turn JSON arguments into these calls and the results back
 * into JSON.
 */
#include "folders/folders.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/command_registry.h"
#include "base/crash_point.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "folders/folder_notices.h"
#include "folders/jobs.h"
#include "folders/queue.h"

namespace kestrova {
namespace folders {
namespace {

// Fetched on the first use and kept, as the initialisation of a function's static runs once even
// with several threads calling.
const std::shared_ptr<spdlog::logger>& folders_log() {
  static const auto logger = logging::module_logger("folders");
  return logger;
}

// read_folder takes these columns by position, so a change of order or number here must be made
// there as well. The name stands last because it alone may be null: the null check there covers
// positions 0 to 10 and stops before it.
constexpr std::string_view kFolderColumns =
    "id, path, indexing_status, indexed_count, check_interval, to_optimize, max_side_size, images_count, "
    "videos_count, detect_faces, non_repeating_groups, name";

// Turns the current row of a query over kFolderColumns into a record. A null in one of the first
// eleven columns throws instead of passing as 0 or an empty text, and the callers' catch blocks
// make an error of it. The row must already have been stepped to.
FolderRecord read_folder(const db::Statement& row) {
  for (int c = 0; c < 11; ++c) {
    if (row.column_is_null(c)) throw db::Error(fmt::format("Invalid column type Null at index: {}", c));
  }
  FolderRecord f;
  f.id = row.column_int64(0);
  f.path = row.column_text(1);
  f.indexing_status = row.column_text(2);
  f.indexed_count = row.column_int64(3);
  f.check_interval = row.column_int64(4);
  f.to_optimize = row.column_int64(5) != 0;
  f.max_side_size = row.column_int64(6);
  f.images_count = row.column_int64(7);
  f.videos_count = row.column_int64(8);
  f.detect_faces = row.column_int64(9) != 0;
  f.non_repeating_groups = row.column_int64(10) != 0;
  f.name = row.column_optional_text(11);
  return f;
}

// Decodes one UTF-8 code point at `i` (invalid bytes count as one character each).
char32_t next_code_point(const std::string& s, std::size_t& i) {
  // The lead byte tells the length and the following bytes add six bits each. For the ideographic
  // space E3 80 80 the lead gives length 3 and the value 3; the two steps make 0xC0 and then
  // 0x3000, which is_unicode_space knows as a blank.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, so that the loop below does
  // not read past the end and the index still moves on by one.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The code points Unicode counts as white space, since std::isspace looks at single bytes and
// would miss those beyond ASCII. The zero-width space U+200B is not among them: the range ends at
// U+200A, so a name made of it is not blank.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}


// Uses the largest unit of which at least one whole has passed, down from seconds: 1,500,000 ns
// gives "1.500ms", and 999,999 ns still gives "999.999µs". Below a microsecond the plain count of
// nanoseconds is shown.
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  if (ns >= 1'000'000'000) return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

// The path exists and is a directory; the reason why not otherwise.
std::optional<std::string> check_directory(const std::string& path) {
  // The text is checked before the disk is asked, since a relative path would be looked up from
  // wherever the process happens to run. Callers should mind the sense of the answer: a value is
  // the reason for a refusal, and an empty optional means the directory is there.
  if (!is_valid_folder_path(path)) return std::string("Path not found");
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status that cannot be read, for instance for want of permission, is reported like a missing
  // path. The status follows links, so a link to a directory passes.
  if (ec || !std::filesystem::exists(status)) return std::string("Path not found");
  if (!std::filesystem::is_directory(status)) return std::string("Path is not a directory");
  return std::nullopt;
}

// A path as the file system resolves it (links followed as far as the path exists), so that a
// link to a managed folder, or the same folder written another way, compares equal.
std::filesystem::path resolved_path(const std::string& path) {
  // The error code form keeps a path that cannot be resolved from throwing. Such a path falls back
  // to its tidied text, so the comparison still has something to work with, though links in it are
  // then not followed.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
  if (ec) out = std::filesystem::path(path).lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Compares whole path components, not text: "/a/photos2" does not lie below "/a/photos". Equal
// paths give false, as nothing of `inner` is left over. A trailing separator on `outer` would add
// an empty last component that matches nothing, which is why resolved_path takes it off first.
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// The folder a typed path names, as it is stored and compared: without "." steps, doubled or
// trailing separators. A ".." step goes where the file system takes it (to the parent of the
// link before it, if that is one), so such a path is resolved whole; any other keeps its links,
// as a folder added through a link is read through it.
std::string normalised_folder_path(const std::string& path) {
  const std::filesystem::path typed(path);
  // The search is for a component that is exactly "..", so a directory called "a..b" does not
  // count. When the path cannot be resolved, it goes on to the tidying by text below.
  if (std::find(typed.begin(), typed.end(), "..") != typed.end()) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(typed, ec);
    if (!ec) return resolved.string();
  }
  // For example "/pics/./2020//" becomes "/pics/2020/" here and "/pics/2020" after the next step.
  // The root "/" has no relative part and so keeps its separator.
  std::filesystem::path out = typed.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out.string();
}

// The relation as seen from the new path: Inside means that it lies within the managed folder,
// Contains that it surrounds the managed folder.
enum class Overlap { Same, Inside, Contains };

// What overlap_error needs to tell the user which folder is in the way. overlapping_folder fills
// in the path as the table holds it, not the resolved form it compared, so the user sees the text
// known from the folder list.
struct OverlappingFolder {
  Overlap overlap;
  std::string path;
  std::string display_name;
};

// The first managed local folder (other than `except`) that `path` names again, lies inside or
// contains. Folders of the Photos library and of OneDrive have no file-system path to compare.
// Throws db::Error.
std::optional<OverlappingFolder> overlapping_folder(db::Db& conn, const std::string& path,
                                                    std::optional<std::int64_t> except) {
  // The wanted path is resolved once, and each stored path as the rows come by, because a link may
  // have been pointed elsewhere since the folder was added. Rows come in the order of their ids
  // and the first overlap ends the search, so with several the lowest id is reported.
  const std::filesystem::path wanted = resolved_path(path);
  auto rows = conn.prepare("SELECT id, path, name FROM folders ORDER BY id");
  while (rows.step()) {
    // A folder whose own path is being changed would otherwise be found as its own overlap, for
    // instance when it moves to a directory below its present one.
    if (except && rows.column_int64(0) == *except) continue;
    const std::string existing_text = rows.column_text(1);
    if (!is_valid_folder_path(existing_text)) continue;
    const std::filesystem::path existing = resolved_path(existing_text);
    std::optional<Overlap> overlap;
    if (existing == wanted || existing_text == path) {
      // Same must be tested on its own, as lies_below is false for equal paths in both directions
      // and would let the very same folder through.
      overlap = Overlap::Same;
    } else if (lies_below(wanted, existing)) {
      overlap = Overlap::Inside;
    } else if (lies_below(existing, wanted)) {
      overlap = Overlap::Contains;
    }
    if (overlap) return OverlappingFolder{*overlap, existing_text, folder_display_name(existing_text, rows.column_optional_text(2))};
  }
  return std::nullopt;
}

// The refusal of a folder path that overlaps a managed folder; the hint names that folder.
AppError overlap_error(const OverlappingFolder& found, std::string_view operation, const ErrorMetadata& metadata,
                       const std::string& path) {
  const std::string named = fmt::format("{} ({})", found.display_name, found.path);
  switch (found.overlap) {
    case Overlap::Same:
      return app_error_from_str("Duplicate folder", operation, metadata,
                                fmt::format("Folder already exists: {} is {}", path, found.path),
                                "This folder is already being managed by the application", named);
    case Overlap::Inside:
      return app_error_from_str("Overlapping folder", operation, metadata,
                                fmt::format("Folder {} lies inside the managed folder {}", path, found.path),
                                "This folder is inside a folder that is already managed", named);
    // Leaves the switch for the return below it, so that the function ends in a return whatever
    // value it was given.
    case Overlap::Contains:
      break;
  }
  return app_error_from_str("Overlapping folder", operation, metadata,
                            fmt::format("Folder {} contains the managed folder {}", path, found.path),
                            "This folder contains a folder that is already managed", named);
}

}  // namespace

// Looks at the text alone; the directory need not exist, and the watcher relies on this to wait
// for a drive that is not plugged in. A zero byte is refused because the system calls take the
// path as a C string and would stop there, naming another place.
bool is_valid_folder_path(const std::string& path) {
  return path.find('\0') == std::string::npos && utf8::is_valid(path) && std::filesystem::path(path).is_absolute();
}

// Remembers the application's own directories by device and inode number rather than by path, so
// that a link to one of them or another spelling of its path is still recognised.
ApplicationDirectories::ApplicationDirectories(const std::filesystem::path& library_dir) {
  std::vector<std::filesystem::path> dirs{library_dir};
  // The window keeps its web profile beside the logs (or, without a data directory, in the
  // temporary directory).
  if (auto logs = library_dir::application_log_dir()) {
    dirs.push_back(*logs);
    dirs.push_back(logs->parent_path() / "webview");
  } else {
    std::error_code ec;
    dirs.push_back(std::filesystem::temp_directory_path(ec) / library_dir::kIdentifier / "webview");
  }
  for (const auto& dir : dirs) {
    struct stat st {};
    // Only what exists as a directory at this moment gets an entry. One created later is unknown
    // to this object, so an object should be made when it is needed rather than kept for long.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ids_.emplace_back(st.st_dev, st.st_ino);
  }
}

// Asks whether `dir` is itself one of the remembered directories; something deeper inside one
// gives false. That is enough for a walk from the top, which asks at every directory and does not
// go below a match. For a path taken on its own, covers looks at the directories above it too. A
// path that cannot be read gives false.
bool ApplicationDirectories::contains(const std::filesystem::path& dir) const {
  struct stat st {};
  if (ids_.empty() || ::stat(dir.c_str(), &st) != 0) return false;
  return std::find(ids_.begin(), ids_.end(), std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino)) !=
         ids_.end();
}

// Climbs from `dir` to the root and asks contains at each step. With the library at "/home/u/lib",
// the path "/home/u/lib/cache" fails at the first step and matches at the second.
bool ApplicationDirectories::covers(const std::filesystem::path& dir) const {
  std::error_code ec;
  // Links are resolved before climbing, because parent_path only shortens the text: from a link it
  // would go to the directory that holds the link and miss the real parents of the place it points
  // to.
  std::filesystem::path at = std::filesystem::weakly_canonical(dir, ec);
  if (ec) at = dir;
  for (;;) {
    if (contains(at)) return true;
    // The root, or an emptied relative path, has nothing left to take off. This test comes after
    // contains, so the last directory is asked about as well before the climb ends.
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

nlohmann::json folder_record_to_json(const FolderRecord& f) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = f.id;
  out["path"] = f.path;
  // A folder without a name sends the key with null instead of leaving it out. Both branches are
  // spelled as json because the conditional operator needs one common type.
  out["name"] = f.name ? nlohmann::json(*f.name) : nlohmann::json(nullptr);
  out["indexing_status"] = f.indexing_status;
  out["images_count"] = f.images_count;
  out["videos_count"] = f.videos_count;
  out["indexed_count"] = f.indexed_count;
  out["check_interval"] = f.check_interval;
  out["to_optimize"] = f.to_optimize;
  out["max_side_size"] = f.max_side_size;
  out["detect_faces"] = f.detect_faces;
  out["non_repeating_groups"] = f.non_repeating_groups;
  return out;
}

// Trims white space at both ends and limits the length. There are three results: no name for a
// missing or blank text, too_long with no name, or the trimmed name. Callers must test too_long
// first, as otherwise a refused name looks like a name that was not given.
ValidatedName validate_folder_name(const std::optional<std::string>& name) {
  if (!name) return {};
  const std::string& s = *name;
  // The byte offset is kept beside each code point because trimming and counting go by characters
  // while the final cut goes by bytes.
  std::vector<std::pair<std::size_t, char32_t>> points;  // (byte offset, code point)
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    points.emplace_back(at, next_code_point(s, i));
  }
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_unicode_space(points[first].second)) ++first;
  while (last > first && is_unicode_space(points[last - 1].second)) --last;
  if (first == last) return {};
  // The limit counts code points after trimming: 200 letters "é" pass although they take 400
  // bytes, and blanks around the name do not count towards it.
  if (last - first > 200) return {std::nullopt, true};
  // The end is the offset of the first blank dropped at the back, or the end of the text if none
  // was. For " ab " the offsets are 0 to 3, first is 1 and last is 3, so the cut runs from byte 1
  // up to byte 3 and gives "ab".
  const std::size_t begin = points[first].first;
  const std::size_t end = last < points.size() ? points[last].first : s.size();
  return {s.substr(begin, end - begin), false};
}

bool name_too_long(const std::string& name) { return validate_folder_name(name).too_long; }

// The name the user gave wins; otherwise the last component of the path stands in, so "/pics/2020"
// shows as "2020". Where there is no last component, as for "/" or "/pics/", the whole path is
// shown, so the result is empty only for an empty path without a name.
std::string folder_display_name(const std::string& path, const std::optional<std::string>& name) {
  if (name && !name->empty()) return *name;
  // Both separators count; a trailing separator or a bare root leaves no last component.
  const std::size_t cut = path.find_last_of("/\\");
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  if (cut == std::string::npos && last.size() == 2 && last[1] == ':') last.clear();  // "C:"
  if (!last.empty()) return last;
  return path;
}

// Judges by the file name alone and does not open the file. The directories are cut off first, so
// that a dot in one of them is not taken for the start of an extension.
bool is_camera_raw_file(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at the very front marks a hidden file and not an extension, so a file called ".nef" is
  // no raw file.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // Every extension in the list below has three characters, so other lengths can be turned away at
  // once. Adding a longer or shorter one to the list has no effect unless this test changes too.
  if (ext.size() != 3) return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of non-ASCII names are where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kRaw[] = {"raw", "dng", "cr2", "cr3", "nef", "arw", "orf", "raf", "rw2", "pef", "srw"};
  for (const char* r : kRaw) {
    if (ext == r) return true;
  }
  return false;
}

// The statement is prepared and run in separate try blocks because the two failures carry
// different messages. It sits in an optional so that it outlives the block that creates it.
Result<FolderRecord> get_folder(db::Db& db, std::int64_t folder_id) {
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  std::optional<db::Statement> stmt;
  try {
    stmt.emplace(db.prepare(fmt::format("SELECT {} FROM folders WHERE id = ?1", kFolderColumns)));
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), "get_folder", metadata, "Failed to prepare database statement",
                                 "Could not set up query to get folder information", kDefaultAction);
  }
  try {
    stmt->bind(1, folder_id);
    // No row is turned into the same exception a failed read throws, so an unknown id and an
    // unreadable row both end in the "could not find" error below. Callers therefore never get an
    // empty record for a missing folder.
    if (!stmt->step()) throw db::Error("Query returned no rows");
    return read_folder(*stmt);
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), "get_folder", metadata,
                                 fmt::format("Failed to find folder with id {}", folder_id),
                                 "Could not find the requested folder", kDefaultAction);
  }
}

// Reads on a connection of its own. When both the reading and the closing fail, the error of the
// reading is returned, since it says more about what the caller asked for.
Result<FolderRecord> get_folder(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  Result<FolderRecord> folder = get_folder(*opened, folder_id);
  auto closed = db::close_database(std::move(*opened));
  if (folder && !closed) return closed.error();
  return folder;
}

// Returns the folders not marked as hidden, in whatever order the database yields them, as the
// query sets none. The startup scans go through this list as well, so a hidden folder gets neither
// a scan nor a watcher there.
Result<std::vector<FolderRecord>> list_folders(const std::filesystem::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  std::optional<AppError> failure;
  std::vector<FolderRecord> list;
  {
    // The statement lives in this inner block so that it is gone before the connection is closed
    // below. Failures are stored rather than returned at once, so that the connection is closed on
    // these ways out too.
    std::optional<db::Statement> stmt;
    try {
      stmt.emplace(opened->prepare(fmt::format("SELECT {} FROM folders WHERE cloud_hidden = 0", kFolderColumns)));
    } catch (const db::Error& e) {
      failure = app_error_from_sqlite(e.what(), "list_folders_internal", {}, "Failed to prepare SQL statement to list folders",
                                      "Could not set up the query to retrieve your folders",
                                      "Try restarting the application if this issue persists");
    }
    if (!failure) {
      try {
        while (stmt->step()) list.push_back(read_folder(*stmt));
      } catch (const db::Error& e) {
        // One unreadable row fails the whole list. A shortened list without an error would look as
        // if folders had been removed.
        list.clear();
        failure = app_error_from_sqlite(e.what(), "list_folders_internal", {}, "Failed to process folder data from database",
                                        "Could not read some folder information correctly",
                                        "Try restarting the application if this issue persists");
      }
    }
  }
  auto closed = db::close_database(std::move(*opened));
  if (failure) return *failure;
  if (!closed) return closed.error();
  return list;
}

namespace {

// The names of folders are unique whatever their letter case (folders_name_unique_idx).
bool is_folder_name_taken(const db::Error& e) {
  // The constraint code alone does not say which unique column was hit, so the message is searched
  // as well. SQLite names the table and column for a plain index, but the index itself when it is
  // built on an expression, hence the two texts.
  const std::string_view text = e.what();
  return e.extended_code() == SQLITE_CONSTRAINT_UNIQUE &&
         (text.find("folders.name") != std::string_view::npos ||
          text.find("folders_name_unique_idx") != std::string_view::npos);
}

}  // namespace

// Checks the name, the directory and the overlap with managed folders, stores the row and sets the
// name of its media source. It neither queues a scan nor starts a watcher; add_folder_and_scan
// does that once this has succeeded.
Result<FolderRecord> add_folder_record(const std::filesystem::path& library_dir, const AddFolderArgs& typed) {
  ErrorMetadata metadata{{"folder_path", typed.path}};
  const ValidatedName validated = validate_folder_name(typed.name);
  if (validated.too_long) {
    return app_error_from_str(kFolderNameTooLong, "add_folder", metadata, kFolderNameTooLong, kFolderNameTooLong,
                              "Choose a shorter folder name");
  }
  metadata["folder_name"] = validated.name.value_or("");
  metadata["to_optimize"] = typed.to_optimize ? "true" : "false";
  metadata["detect_faces"] = typed.detect_faces ? "true" : "false";
  metadata["max_side_size"] = std::to_string(typed.max_side_size);
  if (auto why = check_directory(typed.path)) {
    return app_error_from_str(*why, "add_folder", metadata, fmt::format("Folder path does not exist: {}", typed.path),
                              "The specified folder could not be found", "Please verify the folder path and try again");
  }
  // Stored as one text per place, so that the duplicate check and every later comparison of
  // texts see the same folder the same way.
  AddFolderArgs args = typed;
  // The checks on the disk were made with the path as typed, and the insert and the returned
  // record use the normalised one. The error metadata keeps the typed text, which is what the user
  // will recognise.
  args.path = normalised_folder_path(typed.path);
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& conn = *opened;
  std::int64_t id = 0;
  {
    // The check and the insert share one write transaction: two quick calls for one path must
    // not both pass the check.
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "add_folder", metadata, "Failed to prepare SQL statement to check existing folder",
                                   "Could not check if folder is already in the database",
                                   "Try restarting the application if this issue persists");
    }
    std::int64_t existing = 0;
    std::optional<OverlappingFolder> overlap;
    try {
      // The text as typed: the same folder typed another way is told which managed folder it is.
      existing = conn.query_int64("SELECT COUNT(*) FROM folders WHERE path = ?1", typed.path).value_or(0);
      // The costlier check, which resolves every managed path on disk, runs only when the plain
      // comparison of texts found nothing. No folder is excepted, as the new one has no row yet.
      if (existing == 0) overlap = overlapping_folder(conn, args.path, std::nullopt);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "add_folder", metadata, "Failed to check if folder already exists in database",
                                   "Could not verify if this folder is already being managed",
                                   "The database may be corrupted, try repairing or recreating it");
    }
    if (existing > 0) {
      return app_error_from_str("Duplicate folder", "add_folder", metadata, fmt::format("Folder already exists: {}", args.path),
                                "This folder is already being managed by the application",
                                "Choose a different folder or use the existing one");
    }
    // A folder inside, around or linked to a managed one would index the same files twice.
    if (overlap) return overlap_error(*overlap, "add_folder", metadata, args.path);
    try {
      id = conn.query_int64(
                   "INSERT INTO folders (path, name, to_optimize, detect_faces, max_side_size) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id",
                   args.path, validated.name, args.to_optimize, args.detect_faces, args.max_side_size)
               .value_or(0);
    } catch (const db::Error& e) {
      // Told apart from other insert failures because the user can put this one right by choosing
      // another name.
      if (is_folder_name_taken(e)) {
        return app_error_from_sqlite(e.what(), "add_folder", metadata, "Folder name already in use",
                                     kFolderNameTaken, "Choose another name for this folder");
      }
      return app_error_from_sqlite(e.what(), "add_folder", metadata, "Failed to insert folder into database",
                                   "Could not add your folder to the database",
                                   "Check if you have write permissions and try again");
    }
    try {
      tx->commit();
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), "add_folder", metadata, "Failed to insert folder into database",
                                   "Could not add your folder to the database",
                                   "Check if you have write permissions and try again");
    }
  }
  // Runs after the commit, so a failure here leaves the folder in place, and the message says so.
  // The source is found by its folder id; if there is none, nothing changes. IS NOT also compares
  // nulls, so the revision rises only when the name really differs.
  try {
    conn.execute(
        "UPDATE media_sources SET display_name = ?2, revision = revision + 1, "
        "updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER) "
        "WHERE legacy_folder_id = ?1 AND display_name IS NOT ?2",
        id, folder_display_name(args.path, validated.name));
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), "add_folder", metadata, "Failed to set the folder's media source name",
                                 "The folder was added, but its name could not be saved",
                                 "Open folder settings and try the name again");
  }
  if (auto closed = db::close_database(std::move(conn)); !closed) return closed.error();
  FolderRecord record;
  record.id = id;
  record.path = args.path;
  record.name = validated.name;
  // The record is put together here rather than read back. The insert does not name the status or
  // the check interval, so the table's defaults decide what is stored; these two values have to be
  // kept in step with them.
  record.indexing_status = "processing";
  record.check_interval = 3600;
  record.to_optimize = args.to_optimize;
  record.max_side_size = args.max_side_size;
  record.detect_faces = args.detect_faces;
  return record;
}

// Adds the folder, queues its first scan and starts its watcher, in that order, since both need
// the id of the stored row. The watcher does not report files that are present when it starts, so
// the scan is what brings those in.
Result<FolderRecord> add_folder_and_scan(PersistentQueueHandle& queue, const AddFolderArgs& args) {
  // The library's own directory holds the database, the vault and the caches: as a folder it
  // would index them, and a folder around it would too.
  if (!check_directory(args.path)) {
    // Done only for a path that is a usable directory; for any other, add_folder_record makes the
    // same check again and words the refusal. Both sides are resolved, so a link to the library is
    // found too. With the library at "/home/u/lib", adding "/home/u" is refused as Contains and
    // "/home/u/lib/cache" as Inside.
    const std::filesystem::path library = resolved_path(queue.library_dir().string());
    const std::filesystem::path wanted = resolved_path(args.path);
    std::optional<Overlap> overlap;
    if (wanted == library) {
      overlap = Overlap::Same;
    } else if (lies_below(wanted, library)) {
      overlap = Overlap::Inside;
    } else if (lies_below(library, wanted)) {
      overlap = Overlap::Contains;
    }
    if (overlap) {
      return overlap_error({*overlap, library.string(), "Kestrova library"}, "add_folder", {{"folder_path", args.path}},
                           args.path);
    }
  }
  auto record = add_folder_record(queue.library_dir(), args);
  if (!record) return record.error();
  queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, record->id), 0, "Scanning folder",
                         "Full scan of " + folder_display_name(record->path, record->name));
  watch_folder(queue, record->id);
  return record;
}

// Changes made while the application was not running reached no watcher, so every listed folder is
// scanned again. watch_folder decides for itself which folders have a file system to watch and
// leaves out OneDrive and Photos folders.
void queue_startup_scans(PersistentQueueHandle& queue) {
  auto list = list_folders(queue.library_dir());
  if (!list) return;  // the record has logged itself
  for (const auto& folder : *list) {
    queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder.id), 1,
                           "Scanning folder", "Full scan of " + folder_display_name(folder.path, folder.name));
    watch_folder(queue, folder.id);
  }
}

// Success means that a scan is queued or already in hand, not that it has finished. The folder is
// read first, so an unknown id is reported instead of being queued.
Result<void> refresh_folder_scan(PersistentQueueHandle& queue, std::int64_t folder_id) {
  auto folder = get_folder(queue.library_dir(), folder_id);
  if (!folder) return folder.error();
  // "processing" is only what the last scan wrote: a scan that could not write its end leaves it so,
  // and a refresh must then queue a scan a worker will run.
  if (folder->indexing_status == "processing" && queue.folder_job_in_hand("scan_folder", folder_id)) return {};
  queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder_id), 0, "Scanning folder",
                         "Full scan of " + folder_display_name(folder->path, folder->name));
  return {};
}

namespace {

// Replaces the leading `old_prefix` of `column` by `new_prefix` in the rows chosen by `where`;
// a match elsewhere in a path is never touched.
constexpr std::string_view kRepointImages =
    "UPDATE images SET path = ?3 || substr(path, length(?2) + 1), updated_at = CURRENT_TIMESTAMP "
    "WHERE folder_id = ?1 AND substr(path, 1, length(?2)) = ?2";
// With the old prefix "/a/b/" and the new one "/c/", "/a/b/x.jpg" keeps what follows its first
// five characters and becomes "/c/x.jpg". Comparing with substr rather than LIKE keeps "%" and "_"
// in a folder's name from acting as wildcards, and length and substr both count characters, so
// names beyond ASCII are cut correctly.
constexpr std::string_view kRepointVideos =
    "UPDATE videos SET path = ?3 || substr(path, length(?2) + 1), updated_at = CURRENT_TIMESTAMP "
    "WHERE folder_id = ?1 AND substr(path, 1, length(?2)) = ?2";
// This statement is not limited to a folder id: it changes every generated image whose path starts
// with the old prefix. Its parameters are therefore numbered one lower than in the two statements
// above, with ?1 as the old prefix and ?2 as the new.
constexpr std::string_view kRepointReimagines =
    "UPDATE reimagines SET generated_image_path = ?2 || substr(generated_image_path, length(?1) + 1) "
    "WHERE substr(generated_image_path, 1, length(?1)) = ?1";

// The closing separator makes the prefix end at a whole component: "/a/b" alone would also match
// "/a/b2/x.jpg". The root already ends in one and stays "/".
std::string with_separator(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

}  // namespace

// Saves the settings in one of three ways. An Apple Photos folder takes a name and flags only, a
// OneDrive folder is changed through the cloud service, and a local folder is updated here
// together with the paths of its media. This form does not hold off running scans; the form that
// takes the queue does so around it.
Result<void> update_folder_settings(const library_services::LibraryServices& services,
                                    const UpdateFolderSettingsArgs& args) {
  const auto& dir = services.library_dir;
  ErrorMetadata metadata{{"folder_id", std::to_string(args.folder_id)},
                         {"to_optimize", args.to_optimize ? "true" : "false"},
                         {"max_side_size", std::to_string(args.max_side_size)},
                         {"folder_path", args.folder_path}};
  const ValidatedName validated = validate_folder_name(args.folder_name);
  if (validated.too_long) {
    return app_error_from_str(kFolderNameTooLong, "update_folder_settings", metadata, kFolderNameTooLong,
                              kFolderNameTooLong, "Choose a shorter folder name");
  }
  metadata["folder_name"] = validated.name.value_or("");
  metadata["detect_faces"] = args.detect_faces ? "true" : "false";
  metadata["non_repeating_groups"] = args.non_repeating_groups ? "true" : "false";

  {
    // The kind of the folder has to be known before the directory check further down, which
    // concerns local folders only. This connection is confined to the block, so that it is done
    // with before the one for the write transaction is opened.
    auto first = db::open_library_database(dir);
    if (!first) return first.error();
    bool photos = false;
    try {
      photos = services.photos->apple_photos_source_exists(*first, args.folder_id);
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
    if (photos) {
      try {
        auto stored = first->query_text("SELECT path FROM folders WHERE id = ?1", args.folder_id);
        if (!stored) throw db::Error("Query returned no rows");
        // Turning on optimising or changing the path is refused before anything is written. The
        // maximum side size is neither checked nor stored for such a folder.
        if (args.to_optimize || *stored != args.folder_path) {
          const std::string text =
              "Apple Photos originals are read-only. Export a copy to change files or add another Photos source to "
              "change the album";
          logging::module_logger("apple_photos")->warn("Apple Photos: {}", text);
          return AppError{std::nullopt, "apple_photos", text, "Try again"};
        }
        first->execute("UPDATE folders SET name = ?2, detect_faces = ?3, non_repeating_groups = ?4 WHERE id = ?1",
                       args.folder_id, validated.name, args.detect_faces, args.non_repeating_groups);
        first->execute(
            "UPDATE media_sources SET display_name = ?2, revision = revision + 1, "
            "updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER) WHERE legacy_folder_id = ?1",
            args.folder_id, validated.name.value_or("Apple Photos"));
      } catch (const db::Error& e) {
        return app_error_from_database(e.what());
      }
      return {};
    }
    std::optional<std::string> source;
    auto cloud_error = [&](const std::string& cause) {
      return app_error_from_context_error(cause, "cloud_library_edit", {}, "Remote request failed",
                                          "Could not update the OneDrive library",
                                          "Reconnect and refresh the library before retrying");
    };
    try {
      // An empty result means that the folder is not backed by a cloud source, and the work goes
      // on with the local case after this block.
      source = services.cloud->cloud_source_for_folder(*first, args.folder_id);
    } catch (const db::Error& e) {
      return cloud_error(e.what());
    }
    if (source) {
      if (args.to_optimize) return cloud_error("OneDrive originals are preserved. Export an optimized copy instead");
      std::optional<std::string> mode;
      try {
        // The inference mode is not among the settings passed in, so the present one is read and
        // sent back with the rest of the request. Without a cache row there is no value to send,
        // and the change is refused.
        mode = first->query_text("SELECT inference_mode FROM cloud_source_cache WHERE source_id = ?1", *source);
        if (!mode) throw db::Error("Query returned no rows");
      } catch (const db::Error& e) {
        return app_error_from_database(e.what());
      }
      nlohmann::json body = {{"source_id", *source},
                             {"inference_mode", *mode},
                             {"detect_faces", args.detect_faces},
                             {"non_repeating_groups", args.non_repeating_groups}};
      // The key is left out when there is no name, so a blank name is not sent as an empty text.
      if (validated.name) body["name"] = *validated.name;
      // Both calls return a text only when they fail. No folder row is updated here directly: the
      // cloud takes the settings first and the pull then brings the replica up to date, so the
      // pull has to come second.
      if (auto failed = services.cloud->configure_source(body)) return cloud_error(*failed);
      if (auto failed = services.cloud->pull_cloud_replica(*first)) return cloud_error(*failed);
      return {};
    }
  }

  // Local folders must be present even if only the name or a flag changes, so their settings
  // cannot be saved while their drive is away.
  if (auto why = check_directory(args.folder_path)) {
    return app_error_from_str(*why, "update_folder_settings", metadata,
                              fmt::format("Folder path does not exist: {}", args.folder_path),
                              "The specified folder could not be found", "Please verify the folder path and try again");
  }
  auto opened = db::open_library_database(dir);
  if (!opened) return opened.error();
  db::Db& conn = *opened;
  auto sqlite_error = [&](const db::Error& e, std::string_view log_message, std::string_view display,
                          std::string_view action) {
    return app_error_from_sqlite(e.what(), "update_folder_settings", metadata, log_message, display, action);
  };
  {
    std::optional<db::Transaction> tx;
    try {
      // Always writes: taking the write lock first waits for a scan's writes, where a read
      // snapshot upgraded later fails at once with "database is locked".
      tx.emplace(conn, db::TransactionKind::Immediate);
    } catch (const db::Error& e) {
      return sqlite_error(e, "Failed to start database transaction", "Could not begin updating folder settings",
                          kDefaultAction);
    }
    std::string stored;
    // The stored path is read inside the write transaction and not taken from an earlier read. No
    // other connection can change it before the rewrite below, which depends on it for the old
    // prefix.
    try {
      auto path = conn.query_text("SELECT path FROM folders WHERE id = ?1", args.folder_id);
      if (!path) throw db::Error("Query returned no rows");
      stored = *path;
    } catch (const db::Error& e) {
      return sqlite_error(e, "Failed to get folder path", "Could not read current folder path", kDefaultAction);
    }
    // Compares the texts as they are, so another spelling of the same place counts as a change.
    // The overlap check leaves out this folder's own row and so does not refuse it.
    if (args.folder_path != stored) {
      // The same refusal as add_folder's: two folders on one path would re-point each other's
      // media to files that do not exist, and a scan would then remove them.
      std::optional<OverlappingFolder> overlap;
      try {
        overlap = overlapping_folder(conn, args.folder_path, args.folder_id);
      } catch (const db::Error& e) {
        return sqlite_error(e, "Failed to check if folder already exists in database",
                            "Could not verify if this folder is already being managed", kDefaultAction);
      }
      if (overlap) return overlap_error(*overlap, "update_folder_settings", metadata, args.folder_path);
      // Taken from the path still in the table, which is what the stored media paths begin with.
      // The three rewrites have to use the same pair of prefixes.
      const std::string old_prefix = with_separator(stored);
      const std::string new_prefix = with_separator(args.folder_path);
      try {
        conn.execute(kRepointImages, args.folder_id, old_prefix, new_prefix);
      } catch (const db::Error& e) {
        return sqlite_error(e, "Failed to update image paths for folder",
                            "Could not update image records after folder rename", "Please try again or re-add the folder");
      }
      try {
        conn.execute(kRepointVideos, args.folder_id, old_prefix, new_prefix);
        // A named point in the middle of the change: the image and video paths have been
        // rewritten, but the folder still has its old path and nothing is committed.
        crash_point::reach("folder_settings.path_rewrite");
      } catch (const db::Error& e) {
        return sqlite_error(e, "Failed to update video paths for folder",
                            "Could not update video records after folder rename", "Please try again or re-add the folder");
      }
      try {
        conn.execute(kRepointReimagines, old_prefix, new_prefix);
      } catch (const db::Error& e) {
        return sqlite_error(e, "Failed to update generated image paths", "Could not update generated image file locations",
                            "Please try again or regenerate images");
      }
    }
    try {
      // Belongs to the same transaction as the rewrites above, so the folder's path and those of
      // its media change together or not at all. Committed apart, they could leave rows lying
      // outside their folder's root.
      conn.execute(
          "UPDATE folders SET to_optimize = ?2, max_side_size = ?3, path = ?4, name = ?5, detect_faces = ?6, "
          "non_repeating_groups = ?7 WHERE id = ?1",
          args.folder_id, args.to_optimize, args.max_side_size, args.folder_path, validated.name, args.detect_faces,
          args.non_repeating_groups);
    } catch (const db::Error& e) {
      if (is_folder_name_taken(e)) {
        return sqlite_error(e, "Folder name already in use", kFolderNameTaken, "Choose another name for this folder");
      }
      return sqlite_error(e, "Failed to update folder settings in database", "Could not save your optimization settings",
                          "Check if the folder still exists and try again");
    }
    try {
      // The source's locator follows the folder's path. The comparison at the end keeps the
      // revision as it is when neither the name nor the path changed, so saving only a flag does
      // not mark the source as altered.
      conn.execute(
          "UPDATE media_sources SET display_name = ?2, locator = ?3, revision = revision + 1, "
          "updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER) "
          "WHERE legacy_folder_id = ?1 AND (display_name IS NOT ?2 OR locator IS NOT ?3)",
          args.folder_id, folder_display_name(args.folder_path, validated.name), args.folder_path);
    } catch (const db::Error& e) {
      return sqlite_error(e, "Failed to update the folder's media source name", "Could not save the folder name",
                          "Choose a different folder name and try again");
    }
    try {
      tx->commit();
    } catch (const db::Error& e) {
      return sqlite_error(e, "Failed to commit database transaction", "Could not finalize the folder settings update",
                          "The folder settings may not be fully saved");
    }
  }
  return db::close_database(std::move(conn));
}

// Wraps the plain update in the folder's gate when the path is to change: runs under the old path
// are stopped first, and afterwards the watcher and a scan start on what is now stored. With the
// same path, or a folder that cannot be read, there is nothing to hold off and the plain update
// reports any error itself.
Result<void> update_folder_settings(PersistentQueueHandle& queue, const UpdateFolderSettingsArgs& args) {
  auto before = get_folder(queue.library_dir(), args.folder_id);
  if (!before || before->path == args.folder_path) return update_folder_settings(queue.services(), args);
  // Long enough for a scan to finish the file it is on; a scan stuck longer is told all the same.
  constexpr std::chrono::seconds kScanStopLimit{20};
  auto& gate = queue.folder_paths();
  // True when a run held the folder as the change began. That run stops early and leaves its work
  // undone, which is why the answer is kept until the scan is queued below.
  const bool scan_stopped = gate.begin_change(args.folder_id, kScanStopLimit);
  auto done = update_folder_settings(queue.services(), args);
  // Read again because the update may have been refused, or may have gone to a service that stores
  // something else. The path now in the table decides whether the folder moved, not the one asked
  // for.
  auto after = get_folder(queue.library_dir(), args.folder_id);
  const bool moved = done && after && after->path != before->path;
  // Must be reached once for every begin_change, so no return may be put between the two;
  // otherwise the change would count as waiting and later runs would keep stopping. It comes
  // before the new scan is queued, so that this scan does not meet a change still under way.
  gate.end_change(args.folder_id, moved);
  if (moved) {
    // The old watcher still has its watches on the former directory. It is told to stop before the
    // new one starts, which reads the new path from the database.
    queue.stop_folder_watchers(args.folder_id);
    watch_folder(queue, args.folder_id);
  }
  // A scan is also due when nothing moved but a run was stopped. If the new path is refused as
  // overlapping, for instance, moved is false and scan_stopped may be true, and the interrupted
  // scan has to be done again under the old path.
  if (moved || scan_stopped) {
    const FolderRecord& folder = after ? *after : *before;
    queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder.id), 0,
                           "Scanning folder", "Full scan of " + folder_display_name(folder.path, folder.name));
  }
  return done;
}

// Removes a folder and everything stored about it, without touching its files. A OneDrive folder
// is handed to the cloud service and this function deletes none of its rows; the others are
// cleared table by table in one transaction.
Result<void> delete_folder(const library_services::LibraryServices& services, std::int64_t folder_id) {
  auto opened = db::open_library_database(services.library_dir);
  if (!opened) return opened.error();
  db::Db& conn = *opened;
  auto cloud_error = [&](const std::string& cause) {
    return app_error_from_context_error(cause, "cloud_library_edit", {}, "Remote request failed",
                                        "Could not update the OneDrive library",
                                        "Reconnect and refresh the library before retrying");
  };
  std::optional<std::string> source;
  try {
    source = services.cloud->cloud_source_for_folder(conn, folder_id);
  } catch (const db::Error& e) {
    return cloud_error(e.what());
  }
  if (source) {
    if (auto failed = services.cloud->dispatch_onedrive_action("remove", {{"source_id", *source}})) {
      return cloud_error(*failed);
    }
    return {};
  }
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  // One deletion with the texts for its failure. Each statement takes the folder's id as its
  // single parameter, since the loop below binds nothing else.
  struct Step {
    std::string_view sql;
    std::string_view what;  // log message
    std::string_view display;
  };
  // The order matters: rows that hang on an image, video, group or collection are found by a
  // subquery over that table, so they must go while its rows still exist. Were images deleted
  // first, the subquery for favorite_images would be empty and those rows would stay behind. The
  // folder itself comes last.
  static const Step kSteps[] = {
      {"DELETE FROM scan_issues WHERE folder_id = ?1", "", ""},
      {"DELETE FROM group_keywords WHERE group_id IN (SELECT id FROM groups WHERE folder_id = ?1)", "", ""},
      {"DELETE FROM group_images WHERE group_id IN (SELECT id FROM groups WHERE folder_id = ?1)",
       "Failed to delete group images", "Could not remove image group associations"},
      {"DELETE FROM groups WHERE folder_id = ?1", "Failed to delete groups", "Could not remove image groups in this folder"},
      {"DELETE FROM collection_images WHERE collection_id IN (SELECT id FROM collections WHERE folder_id = ?1)",
       "Failed to delete collection images", "Could not remove image collection associations"},
      {"DELETE FROM collection_videos WHERE collection_id IN (SELECT id FROM collections WHERE folder_id = ?1)",
       "Failed to delete collection videos", "Could not remove video collection associations"},
      {"DELETE FROM collections WHERE folder_id = ?1", "Failed to delete collections",
       "Could not remove image collections in this folder"},
      {"DELETE FROM duplicate_items WHERE folder_id = ?1", "Failed to delete duplicate items",
       "Could not remove duplicate image records"},
      {"DELETE FROM image_embeddings WHERE id IN (SELECT id FROM images WHERE folder_id = ?1)",
       "Failed to delete image embeddings", "Could not remove image analysis data"},
      {"DELETE FROM reimagines WHERE image_id IN (SELECT id FROM images WHERE folder_id = ?1)",
       "Failed to delete reimagines", "Could not remove reimagines from database"},
      {"DELETE FROM favorite_images WHERE image_id IN (SELECT id FROM images WHERE folder_id = ?1)",
       "Failed to delete favorite images", "Could not remove image favorite associations"},
      {"DELETE FROM face_images WHERE image_id IN (SELECT id FROM images WHERE folder_id = ?1)",
       "Failed to delete face images", "Could not remove image face associations"},
      {"DELETE FROM face_image_embeddings WHERE image_id IN (SELECT id FROM images WHERE folder_id = ?1)",
       "Failed to delete face embeddings", "Could not remove image face associations"},
      {"DELETE FROM images WHERE folder_id = ?1", "Failed to delete images", "Could not remove images from database"},
      {"DELETE FROM video_embedding_timestamps WHERE video_id IN (SELECT id FROM videos WHERE folder_id = ?1)",
       "Failed to delete video embedding timestamps", "Could not remove video timing data"},
      {"DELETE FROM video_embeddings WHERE video_id IN (SELECT id FROM videos WHERE folder_id = ?1)",
       "Failed to delete video embeddings", "Could not remove video analysis data"},
      {"DELETE FROM favorite_videos WHERE video_id IN (SELECT id FROM videos WHERE folder_id = ?1)",
       "Failed to delete favorite videos", "Could not remove video favorite associations"},
      {"DELETE FROM face_video_embeddings WHERE video_id IN (SELECT id FROM videos WHERE folder_id = ?1)",
       "Failed to delete face video embeddings", "Could not remove video face embeddings"},
      {"DELETE FROM face_videos WHERE video_id IN (SELECT id FROM videos WHERE folder_id = ?1)",
       "Failed to delete face videos", "Could not remove video face associations"},
      {"DELETE FROM videos WHERE folder_id = ?1", "Failed to delete videos", "Could not remove videos from database"},
      {"DELETE FROM faces WHERE folder_id = ?1", "Failed to delete faces", "Could not remove faces from database"},
      {"DELETE FROM folders WHERE id = ?1", "Failed to delete folder", "Could not remove the folder from database"},
  };
  {
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn);
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
    try {
      // Switched on before the first deletion and off again before the commit, all in one
      // transaction. A return on an error in between commits neither the switch nor the deletions.
      services.photos->set_photos_inbound_suppression(conn, true);
    } catch (const db::Error& e) {
      logging::module_logger("apple_photos")->warn("Apple Photos: {}", e.what());
      return AppError{std::nullopt, "apple_photos", e.what(), "Try again"};
    }
    for (std::size_t k = 0; k < std::size(kSteps); ++k) {
      const Step& step = kSteps[k];
      try {
        conn.execute(step.sql, folder_id);
      } catch (const db::Error& e) {
        // The first two steps have no texts of their own and get the general database error. The
        // number is tied to the order of the table above, so a step added at the front without
        // texts has to be counted here.
        if (k < 2) return app_error_from_database(e.what());
        folders_log()->error("{}: {}", step.what, e.what());
        const bool last = k + 1 == std::size(kSteps);
        return app_error_from_sqlite(e.what(), "delete_folder", metadata, step.what, step.display,
                                     last ? "The folder might be partially deleted, please try again"
                                          : "The folder deletion was incomplete, please try again");
      }
    }
    try {
      services.photos->set_photos_inbound_suppression(conn, false);
    } catch (const db::Error& e) {
      logging::module_logger("apple_photos")->warn("Apple Photos: {}", e.what());
      return AppError{std::nullopt, "apple_photos", e.what(), "Try again"};
    }
    try {
      tx->commit();
    } catch (const db::Error& e) {
      return app_error_from_database(e.what());
    }
  }
  return db::close_database(std::move(conn));
}

namespace {

// Shared by the counters and the status update, so that a statement that cannot be prepared reads
// the same everywhere. Its counterpart below serves failures while running, and in update_counts
// also those of starting and committing the transaction.
AppError counts_prepare_error(const db::Error& e, std::string_view op, const ErrorMetadata& metadata) {
  return app_error_from_sqlite(e.what(), op, metadata, "Failed to prepare statement for updating folder status",
                               "Could not prepare database query to update folder status",
                               "Try restarting the application if this issue persists");
}
AppError counts_run_error(const db::Error& e, std::string_view op, const ErrorMetadata& metadata) {
  return app_error_from_sqlite(e.what(), op, metadata, "Failed to execute statement for updating folder status",
                               "Could not update folder status in the database",
                               "Verify the folder still exists and try again");
}

// Runs one statement of the counters, telling a prepare failure from a run failure.
std::optional<AppError> run_counter_statement(db::Db& conn, std::string_view sql, std::string_view op,
                                              const ErrorMetadata& metadata, auto&&... args) {
  // Returns an error when something failed and nothing when the statement ran, so callers test for
  // a value and return it. The arguments are bound in the order given, and one used under two
  // numbers has to be passed twice.
  std::optional<db::Statement> stmt;
  try {
    stmt.emplace(conn.prepare(sql));
  } catch (const db::Error& e) {
    return counts_prepare_error(e, op, metadata);
  }
  try {
    stmt->bind_all(args...);
    stmt->run();
  } catch (const db::Error& e) {
    return counts_run_error(e, op, metadata);
  }
  return std::nullopt;
}

}  // namespace

// A OneDrive replica folder's counts belong to the replica: every page keeps them by the cloud's
// definition (indexed = assets whose cloud index state is "ready"). The local definitions below
// would overwrite them with numbers of another meaning that no later page repairs, so the
// counters leave such folders alone.
#define KESTROVA_SQL_NOT_A_REPLICA_FOLDER \
  " AND id NOT IN (SELECT legacy_folder_id FROM media_sources WHERE device_id = 'cloud:onedrive' " \
  "AND legacy_folder_id IS NOT NULL)"

// Counts everything anew from the media rows, which also corrects whatever the step-by-step
// additions of add_to_indexed_count left off the mark. With three images, two of them with
// vectors, and two videos, one of them with embeddings, it stores 3 images, 2 videos and 3
// indexed.
Result<void> update_counts(db::Db& conn, std::int64_t folder_id) {
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  const auto started = std::chrono::steady_clock::now();
  // One write transaction for the three counters: autocommitted one by one, each took the write
  // lock again while the queue's persister was storing submissions, and lost it to them.
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(conn);
  } catch (const db::Error& e) {
    return counts_run_error(e, "update_counts", metadata);
  }
  // The macro is joined on as text and begins with " AND", so each statement has to end in its
  // WHERE clause. The folder's id stands under two numbers, once for the count and once for the
  // row to update.
  const std::string_view statements[] = {
      "UPDATE folders SET images_count = (SELECT COUNT(*) FROM images WHERE folder_id = ?1) WHERE id = ?2"
      KESTROVA_SQL_NOT_A_REPLICA_FOLDER,
      "UPDATE folders SET videos_count = (SELECT COUNT(*) FROM videos WHERE folder_id = ?1) WHERE id = ?2"
      KESTROVA_SQL_NOT_A_REPLICA_FOLDER,
  };
  for (auto sql : statements) {
    if (auto e = run_counter_statement(conn, sql, "update_counts", metadata, folder_id, folder_id)) return *e;
  }
  // The two halves are added in one statement, so the stored figure is never just the images or
  // just the videos. A video with several embedding rows counts once, because IN asks only whether
  // its id occurs.
  if (auto e = run_counter_statement(
          conn,
          "UPDATE folders SET indexed_count = "
          "(SELECT COUNT(*) FROM images WHERE folder_id = ?1 AND id IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ")) + "
          "(SELECT COUNT(*) FROM videos WHERE folder_id = ?2 AND id IN "
          "(SELECT video_id FROM video_embeddings WHERE video_id IS NOT NULL)) WHERE id = ?3" KESTROVA_SQL_NOT_A_REPLICA_FOLDER,
          "update_counts", metadata, folder_id, folder_id, folder_id)) {
    return *e;
  }
  try {
    tx->commit();
  } catch (const db::Error& e) {
    return counts_run_error(e, "update_counts", metadata);
  }
  // The time runs from before the transaction was begun, so any wait for the write lock is part of
  // it.
  folders_log()->info("Images count updated in {}", elapsed_text(std::chrono::steady_clock::now() - started));
  return {};
}

Result<void> update_counts(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  if (auto counted = update_counts(*opened, folder_id); !counted) return counted.error();
  return db::close_database(std::move(*opened));
}

// Writes the status text as it comes, without checking it against known values. Unlike the
// counters it does not leave out OneDrive replicas, as its statement lacks that condition.
Result<void> update_folder_status(db::Db& db, std::int64_t folder_id, const std::string& status) {
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}, {"status", status}};
  if (auto e = run_counter_statement(db, "UPDATE folders SET indexing_status = ?1 WHERE id = ?2", "update_folder_status",
                                     metadata, status, folder_id)) {
    return *e;
  }
  return {};
}

Result<void> update_folder_status(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                  const std::string& status) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  if (auto updated = update_folder_status(*opened, folder_id, status); !updated) return updated.error();
  return db::close_database(std::move(*opened));
}

// Counts what is left to do for a folder: groups and faces newer than its last check, media
// without vectors and, if faces are wanted, media not yet searched for them. The first failing
// query ends the work with an error, so a partly filled result is not returned.
Result<PendingFolderWork> count_pending_folder_work(db::Db& db, std::int64_t folder_id, bool detect_faces,
                                                    const std::string& operation, const ErrorMetadata& metadata) {
  // Ties each query to the field that takes its result through a pointer to member, so one loop
  // can serve them all. The texts are kept apart for the failure to prepare and the failure to
  // run.
  struct Count {
    std::string_view sql;
    std::int64_t PendingFolderWork::*field;
    std::string_view prepare_log, prepare_display, run_log, run_display, run_action;
  };
  constexpr std::string_view kRestart = "Try restarting the application if this issue persists";
  // The two queries that look for missing faces must stay last, as the loop leaves them off by
  // number. In the video query the IS NOT NULL is essential: a single null in the list makes NOT
  // IN yield null for every unlisted id, and the count would drop to 0.
  static const Count kCounts[] = {
      {"SELECT COUNT(*) FROM groups g JOIN folders f ON g.folder_id = f.id WHERE f.id = ?1 AND g.updated_at > f.last_checked_at",
       &PendingFolderWork::updated_groups, "Failed to prepare statement to check for updated groups",
       "Could not check for group updates", "Failed to get count of updated groups",
       "Could not determine if any groups need updating", "Database might be corrupted, try repairing or recreating it"},
      {"SELECT COUNT(*) FROM faces p JOIN folders f ON p.folder_id = f.id WHERE f.id = ?1 AND p.created_at > f.last_checked_at",
       &PendingFolderWork::updated_faces, "Failed to prepare statement to check for updated faces",
       "Could not check for face updates", "Failed to get count of updated faces",
       "Could not determine if any faces need updating", "Database might be corrupted, try repairing or recreating it"},
      {"SELECT COUNT(*) FROM images WHERE folder_id = ?1 AND id NOT IN (" KESTROVA_SQL_IMAGE_VECTOR_IDS ")",
       &PendingFolderWork::missing_image_embeddings, "Failed to prepare statement for checking missing embeddings",
       "Could not set up query to check for images needing analysis", "Failed to execute query for missing embeddings count",
       "Could not determine if images need analysis", "The database may be corrupted, try repairing or recreating it"},
      {"SELECT COUNT(*) FROM videos WHERE folder_id = ?1 AND id NOT IN "
       "(SELECT video_id FROM video_embeddings WHERE video_id IS NOT NULL)",
       &PendingFolderWork::missing_video_embeddings, "Failed to prepare statement for checking missing embeddings",
       "Could not set up query to check for videos needing analysis", "Failed to execute query for missing embeddings count",
       "Could not determine if videos need analysis", "The database may be corrupted, try repairing or recreating it"},
      {"SELECT COUNT(*) FROM images WHERE folder_id = ?1 AND face_processed = 0", &PendingFolderWork::missing_image_faces,
       "Failed to prepare statement for checking missing faces", "Could not set up query to check for images needing analysis",
       "Failed to execute query for missing faces count", "Could not determine if images need analysis",
       "The database may be corrupted, try repairing or recreating it"},
      {"SELECT COUNT(*) FROM videos WHERE folder_id = ?1 AND face_processed = 0", &PendingFolderWork::missing_video_faces,
       "Failed to prepare statement for checking missing faces", "Could not set up query to check for videos needing analysis",
       "Failed to execute query for missing faces count", "Could not determine if videos need analysis",
       "The database may be corrupted, try repairing or recreating it"},
  };
  PendingFolderWork work;
  // Without face detection the last two queries are skipped and their fields keep their initial
  // values. New faces are still counted, since that query is second in the table.
  const std::size_t statements = detect_faces ? 6 : 4;
  for (std::size_t k = 0; k < statements; ++k) {
    const Count& c = kCounts[k];
    std::optional<db::Statement> stmt;
    try {
      stmt.emplace(db.prepare(c.sql));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), operation, metadata, c.prepare_log, c.prepare_display, kRestart);
    }
    try {
      stmt->bind(1, folder_id);
      if (!stmt->step()) throw db::Error("Query returned no rows");
      work.*c.field = stmt->column_int64(0);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), operation, metadata, c.run_log, c.run_display, c.run_action);
    }
  }
  return work;
}

// Moves the mark that the group and face queries of count_pending_folder_work compare with. Work
// must be counted before this call, as what changed earlier no longer counts as new after it.
Result<void> mark_folder_checked(db::Db& db, std::int64_t folder_id, const std::string& operation,
                                 const ErrorMetadata& metadata) {
  std::optional<db::Statement> stmt;
  try {
    stmt.emplace(db.prepare("UPDATE folders SET last_checked_at = CURRENT_TIMESTAMP WHERE id = ?1"));
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), operation, metadata, "Failed to prepare statement to update last checked timestamp",
                                 "Could not set up the query to mark folder as checked",
                                 "Try restarting the application if this issue persists");
  }
  try {
    stmt->bind(1, folder_id);
    stmt->run();
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), operation, metadata, "Failed to update last checked timestamp",
                                 "Could not mark when this folder was last checked",
                                 "The folder may be checked again sooner than expected");
  }
  return {};
}

// Raises the counter by what was just indexed, without a full recount. The addition is done by the
// database within one statement, so two workers adding at the same time do not overwrite each
// other's result.
Result<void> add_to_indexed_count(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                  std::int64_t count, std::string_view method_name, const ErrorMetadata& metadata) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db& conn = opened.value();
  // The statement lives inside the try block, so this flag tells the handler whether preparing or
  // running it failed, which decides the message.
  bool prepared = false;
  try {
    auto update = conn.prepare("UPDATE folders SET indexed_count = indexed_count + ?1 WHERE id = ?2" KESTROVA_SQL_NOT_A_REPLICA_FOLDER);
    prepared = true;
    update.bind(1, count).bind(2, folder_id);
    update.run();
  } catch (const db::Error& e) {
    if (!prepared) {
      return db::to_app_error(e, method_name, metadata, "Failed to prepare statement for updating folder status",
                              "Could not prepare database query to update folder status",
                              "Try restarting the application if this issue persists");
    }
    return db::to_app_error(e, method_name, metadata, "Failed to execute statement for updating folder status",
                            "Could not update folder status in the database",
                            "Verify the folder still exists and try again");
  }
  return db::close_database(std::move(conn));
}

// Whether a folder's files are within reach: a drive that is not connected must never look like
// a folder whose files were all deleted.
namespace {

// Guards g_probe, which may be set on one thread while another asks for a device. An empty probe
// means that the file system itself is asked.
std::mutex g_probe_mutex;
std::function<std::optional<std::uint64_t>(const std::string&)> g_probe;

}  // namespace

// Gives the number of the device a path lies on, or nothing if it cannot be reached, which
// FolderReachMap reads as a missing root. Links are followed, so a root that is a link gives the
// device of its target.
std::optional<std::uint64_t> folder_device(const std::string& path) {
  {
    std::lock_guard lock(g_probe_mutex);
    // The probe runs with the mutex held, so it must not call folder_device or
    // set_folder_device_probe itself; it would wait for a lock its own thread holds.
    if (g_probe) return g_probe(path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// Replaces the probe for the whole process until the next call. Passing an empty function brings
// back the real look at the file system.
void set_folder_device_probe(std::function<std::optional<std::uint64_t>(const std::string&)> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

// Reads the recorded device and the status. Unlike get_folder, an unknown id is no error here: it
// gives no device and an empty status. A missing device also leaves FolderReachMap nothing to
// compare, so a root that is there counts as present.
Result<FolderReach> read_folder_reach(db::Db& db, std::int64_t folder_id) {
  FolderReach reach;
  try {
    auto row = db.prepare("SELECT device_id, indexing_status FROM folders WHERE id = ?1");
    row.bind(1, folder_id);
    if (row.step()) {
      // The column holds a signed 64-bit number. Casting it back restores the device exactly as
      // record_folder_device stored it, even when its top bit is set.
      if (auto device = row.column_optional_int64(0)) reach.device = static_cast<std::uint64_t>(*device);
      reach.status = row.column_optional_text(1).value_or("");
    }
  } catch (const db::Error& e) {
    return app_error_from_database(e.what());
  }
  return reach;
}

Result<FolderReach> read_folder_reach(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  auto reach = read_folder_reach(*opened, folder_id);
  if (!reach) return reach;
  if (auto closed = db::close_database(std::move(*opened)); !closed) return closed.error();
  return reach;
}

// The row is written only when the number differs, and IS NOT lets the first one replace a null.
// Errors come as db::Error and not as a Result, so the caller has to catch them.
void record_folder_device(db::Db& db, std::int64_t folder_id, std::uint64_t device) {
  db.execute("UPDATE folders SET device_id = ?2 WHERE id = ?1 AND device_id IS NOT ?2", folder_id,
             static_cast<std::int64_t>(device));
}

// Looks at no more than the first `probes` paths and stops at the first that is there, which
// bounds the time spent on a slow drive. With no paths or zero probes the answer is false.
bool any_path_exists(const std::vector<std::string>& paths, std::size_t probes) {
  for (std::size_t k = 0; k < paths.size() && k < probes; ++k) {
    std::error_code ec;
    // The entry itself is looked at and not what it points to, so a link whose target is gone
    // still counts as there. A path whose state cannot be read does not count.
    if (std::filesystem::symlink_status(paths[k], ec).type() != std::filesystem::file_type::not_found && !ec) {
      return true;
    }
  }
  return false;
}

}  // namespace folders

namespace {

// The scan issues and the reason work is stuck, read on a connection of their own.
Result<void> add_list_notices(AppServices& app, nlohmann::json& out) {
  // Works on the finished list and changes it in place. The failure is kept until the connection
  // is closed. The queue may be null, as the folders can be listed without one.
  auto opened = db::open_library_database(app.library_dir);
  if (!opened) return opened.error();
  std::optional<AppError> failure;
  try {
    folders::add_folder_notices(*opened, app.queue.get(), out);
  } catch (const db::Error& e) {
    failure = app_error_from_database(e.what());
  }
  (void)db::close_database(std::move(*opened));
  if (failure) return *failure;
  return {};
}

}  // namespace

// Registers the folder commands under the names the caller uses. Arguments fetched with at() are
// required and throw if missing or of another type. Adding and refreshing need the queue to run a
// scan and are refused without it; listing, changing and deleting also work without.
void register_folder_commands(CommandBodies& bodies) {
  using namespace folders;
  auto services_of = [](AppServices& app) {
    return app.queue ? app.queue->services() : library_services::default_library_services(app.library_dir);
  };
  // A missing key and a null both mean that no value was given. An empty text is passed on as it
  // is, and validate_folder_name later treats it as no name.
  auto optional_text = [](const nlohmann::json& args, const char* key) -> std::optional<std::string> {
    if (!args.contains(key) || args.at(key).is_null()) return std::nullopt;
    return args.at(key).get<std::string>();
  };
  bodies.add("add_folder", [optional_text](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    if (!app.queue) return feature_unavailable_error("add_folder");
    AddFolderArgs a;
    a.path = args.at("folderPath").get<std::string>();
    a.name = optional_text(args, "folderName");
    a.to_optimize = args.at("toOptimize").get<bool>();
    a.detect_faces = args.at("detectFaces").get<bool>();
    a.max_side_size = args.at("maxSideSize").get<std::int64_t>();
    auto record = add_folder_and_scan(*app.queue, a);
    if (!record) return record.error();
    return folder_record_to_json(*record);
  });
  bodies.add("list_folders", [](AppServices& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto list = list_folders(app.library_dir);
    if (!list) return list.error();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : *list) out.push_back(folder_record_to_json(f));
    // The notices are part of the answer, so when they cannot be read the command fails as a whole
    // instead of returning a list that appears to have no issues.
    if (auto notices = add_list_notices(app, out); !notices) return notices.error();
    return out;
  });
  bodies.add("refresh_folder", [](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    if (!app.queue) return feature_unavailable_error("refresh_folder");
    auto done = refresh_folder_scan(*app.queue, args.at("folderId").get<std::int64_t>());
    if (!done) return done.error();
    return nlohmann::json(nullptr);
  });
  bodies.add("update_folder_settings",
             [services_of, optional_text](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
               UpdateFolderSettingsArgs a;
               a.folder_id = args.at("folderId").get<std::int64_t>();
               a.to_optimize = args.at("toOptimize").get<bool>();
               a.max_side_size = args.at("maxSideSize").get<std::int64_t>();
               a.folder_path = args.at("folderPath").get<std::string>();
               a.folder_name = optional_text(args, "folderName");
               a.detect_faces = args.at("detectFaces").get<bool>();
               a.non_repeating_groups = args.at("nonRepeatingGroups").get<bool>();
               // With a queue the form that takes the folder's gate must be used, since scans may
               // be running. Without one there is no queued scan to stop and the plain update is
               // enough.
               auto done =
                   app.queue ? update_folder_settings(*app.queue, a) : update_folder_settings(services_of(app), a);
               if (!done) return done.error();
               return nlohmann::json(nullptr);
             });
  bodies.add("delete_folder", [services_of](AppServices& app, const nlohmann::json& args) -> Result<nlohmann::json> {
    const std::int64_t folder_id = args.at("folderId").get<std::int64_t>();
    // The watcher is stopped only after this has succeeded, so a folder whose deletion failed is
    // still watched.
    auto done = delete_folder(services_of(app), folder_id);
    if (!done) return done.error();
    // The rows are gone; the folder's watcher has nothing left to report to.
    if (app.queue) app.queue->stop_folder_watchers(folder_id);
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova
