// The full scan of a local folder and the processing of changed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/allocator.h"
#include "base/crash_point.h"
#include "base/logging.h"
#include "folders/directory_walk.h"
#include "folders/folder_reach.h"
#include "folders/folders.h"
#include "folders/jobs.h"
#include "folders/queue.h"

namespace kestrova::folders {
namespace {

using library_services::ImageRecord;
using library_services::KnownFile;
using library_services::KnownFileList;
using library_services::VideoRecord;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& scan_log() {
  static const auto logger = logging::module_logger("folders");
  return logger;
}

// Directories the library writes beside the user's media, and its trash; never walked below the
// folder root.
bool is_skipped_directory_name(std::string_view name) {
  return library_services::is_library_output_directory_name(name) || name == ".zelm-trash";
}

std::string record_reason(const AppError& e) { return fmt::format("{}: {}", e.method_name, e.display_message); }

// The reason a picture the decoder refused is recorded under (a damaged file, or one whose header
// claims more pixels than may be allocated). Such a file cannot read better until it changes.
constexpr std::string_view kUndecodableIssue = "read_image: Could not decode image";

// The folder's pictures recorded as undecodable by an earlier scan.
std::unordered_set<std::string> undecodable_paths(db::Db& db, std::int64_t folder_id) {
  std::unordered_set<std::string> out;
  try {
    auto st = db.prepare("SELECT path FROM scan_issues WHERE folder_id = ?1 AND reason = ?2");
    st.bind(1, folder_id);
    st.bind(2, std::string(kUndecodableIssue));
    while (st.step()) out.insert(st.column_text(0));
  } catch (const db::Error& e) {
    // Without them each such file is only decoded, and refused, once more.
    scan_log()->warn("Could not read the scan issues of folder {}: {}", folder_id, e.what());
  }
  return out;
}

// A file of 0 bytes by its size is empty only when reading it ends at once: a file whose read
// fails (a device or kernel file, a failing disk) has its own reason.
bool reads_as_empty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  char byte = 0;
  const ssize_t n = ::read(fd, &byte, 1);
  ::close(fd);
  return n == 0;
}

// Records the scan issue of one file: `reason`, or kEmptyFileIssue for a file of 0 bytes that
// reads as empty. A lost issue only makes the coverage report less complete.
void record_file_issue(library_services::SyncServices& sync, db::Db& db, std::int64_t folder_id,
                       const std::string& path, const std::string& reason) {
  std::error_code size_error;
  const bool empty = fs::is_regular_file(path, size_error) && fs::file_size(path, size_error) == 0 && !size_error &&
                     reads_as_empty(path);
  try {
    sync.record_scan_issue(db, folder_id, path, empty ? std::string(kEmptyFileIssue) : reason);
  } catch (const db::Error&) {
  }
}

std::string scan_elapsed_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  if (ns >= 1'000'000'000) return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

// Enough files to keep every core busy between two waits for the serial writes, few enough that a
// stop or an error reaches the user soon.
constexpr std::size_t kNewFilesPerBatch = 256;

// Rows of vanished files removed in one transaction: enough that the commit's cost is spread
// thin, few enough that the library's writer lock is soon free for the gallery's own writes.
constexpr std::size_t kRemovalBatch = 256;

// The walk's one directory filter beyond the skipped names: the application's own directories
// are never entered. The root is tested with its ancestors, which the walk itself never meets.
bool walks_into(const fs::path& dir, const fs::path& root, const ApplicationDirectories& own) {
  return dir == root ? !own.covers(dir) : !own.contains(dir);
}

using library_services::FileStamp;

FileStamp stamp_from(const struct stat& st) {
  FileStamp stamp{static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  stamp.identified = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

// The size and modification time of the file at `path` now (a link is not followed).
// The stamp's modification time in the whole seconds a row's `*_modified_at` holds.
std::int64_t modified_seconds(const FileStamp& stamp) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(stamp.mtime_ns)).count();
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

// The same for a file the walk holds the directory of: asked of that directory, where a stat by
// the full path looked every directory above the file up again, for every known file.
std::optional<FileStamp> stamp_of(const WalkedFile& file) {
  struct stat st {};
  if (::fstatat(file.dir_fd, file.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stamp_from(st);
}

// Opens files of one folder for reading as the walk reaches them: the root as named (a folder
// added through a link is read), every directory below it and the file itself refusing a link at
// the moment of the open. What is read through the descriptor is then the folder's own file,
// whatever is exchanged under its path meanwhile. The last directory opened is kept for the
// next file, which the walk's order mostly puts beside it.
class FolderFileOpener {
 public:
  explicit FolderFileOpener(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }
  ~FolderFileOpener() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  FolderFileOpener(const FolderFileOpener&) = delete;
  FolderFileOpener& operator=(const FolderFileOpener&) = delete;

  // A descriptor of the regular file at `path`, the caller's to close; -1 with errno when the
  // path is outside the folder, gone, not a regular file or reached through a link.
  int open(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || (path.compare(0, root_.size(), root_) != 0) ||
        (path.size() > root_.size() && path[root_.size()] != '/' && root_ != "/")) {
      errno = EXDEV;
      return -1;
    }
    const std::string dir = path.substr(0, slash == 0 ? 1 : slash);
    if (dir_fd_ < 0 || dir != dir_) {
      if (dir_fd_ >= 0) ::close(dir_fd_);
      dir_ = dir;
      dir_fd_ = open_directory(dir);
      if (dir_fd_ < 0) return -1;
    }
    const int fd = ::openat(dir_fd_, path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = ENODEV;
      return -1;
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }

 private:
  int open_directory(const std::string& dir) const {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string_view rest = std::string_view(dir).substr(std::min(dir.size(), root_.size()));
    while (fd >= 0 && !rest.empty()) {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) break;
      const auto end = rest.find('/');
      const std::string name(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    return fd;
  }

  std::string root_;
  std::string dir_;
  int dir_fd_ = -1;
};

// A descriptor FolderFileOpener gave, closed with its last holder.
struct OpenedFile {
  explicit OpenedFile(int descriptor) : fd(descriptor) {}
  ~OpenedFile() { ::close(fd); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  const int fd;
};
using SharedFile = std::shared_ptr<const OpenedFile>;

// The content hash and stamp of the folder's file at `path`, both of the one file read through
// `opener`, with its descriptor kept open for whatever else is read of it. Nothing when it cannot
// be opened that way.
struct ReadFile {
  std::string hash;
  FileStamp stamp;
  SharedFile file;
};
std::optional<ReadFile> read_folder_file(library_services::MediaIndexer& media, FolderFileOpener& opener,
                                         const std::string& path, std::optional<AppError>* unreadable = nullptr) {
  const int fd = opener.open(path);
  if (fd < 0) return std::nullopt;
  auto file = std::make_shared<const OpenedFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto hash = media.calculate_file_hash(library_services::descriptor_path(fd));
  if (!hash) {
    scan_log()->warn("Failed to calculate hash for {}: {}", path, hash.error().display_message);
    if (unreadable) *unreadable = hash.error();
    return std::nullopt;
  }
  return ReadFile{std::move(*hash), stamp_from(st), std::move(file)};
}

// The name the indexer reads the folder's file at `path` under while this lives: of `file` when
// it was opened already (the file hashed is then the file decoded), else of a descriptor opened
// now through `opener`. Empty when the file cannot be opened inside the folder (gone, or reached
// through a link since the walk).
class ReadThrough {
 public:
  ReadThrough(FolderFileOpener& opener, library_services::DescriptorNames& names, const std::string& path,
              SharedFile file)
      : names_(names), file_(std::move(file)) {
    if (!file_) {
      const int fd = opener.open(path);
      if (fd < 0) {
        scan_log()->info("Not reading {} now: it cannot be opened inside its folder ({})", path, std::strerror(errno));
        return;
      }
      file_ = std::make_shared<const OpenedFile>(fd);
    }
    name_ = names_.name(file_->fd, path);
  }
  ~ReadThrough() {
    if (!name_.empty()) names_.forget(name_);
  }
  ReadThrough(const ReadThrough&) = delete;
  ReadThrough& operator=(const ReadThrough&) = delete;
  const std::string& name() const { return name_; }

 private:
  library_services::DescriptorNames& names_;
  SharedFile file_;
  std::string name_;
};

// What a walk of the folder met, in its order: every file's path with its size and modification
// time as the walk found them, and the walk's errors. Gathered while the folder's rows are read on
// another thread, where the walk waited for that read before it began.
struct FolderListing {
  std::string paths;  // every path, one after another
  struct File {
    std::size_t end = 0;  // of its path in `paths`
    std::optional<FileStamp> stamp;
  };
  std::vector<File> files;
  std::vector<WalkError> errors;
};

// Threads that list a folder's directories beside one another: a walk is mostly the kernel's
// look-ups of each file's name and attributes, which run side by side on a warm cache.
constexpr unsigned kListingThreads = 4;

// Skipped directory names and the application's own directories are not entered. `stop` is
// asked before each file is kept.
template <typename Stop>
FolderListing list_folder(const fs::path& root, const ApplicationDirectories& own, const Stop& stop) {
  struct Lister {
    const fs::path& root;
    const ApplicationDirectories& own;
    const Stop& stop;
    bool skips(std::string_view name) const { return is_skipped_directory_name(name); }
    bool enters(const fs::path& dir) const { return walks_into(dir, root, own); }
    void on_file(const WalkedFile& file, FolderListing& out) const {
      if (stop()) return;
      out.paths.append(file.path);
      out.files.push_back({out.paths.size(), stamp_of(file)});
    }
    void on_error(const WalkError& e, FolderListing& out) const { out.errors.push_back(e); }
    void join(FolderListing& into, FolderListing&& part) const {
      if (into.files.empty() && into.errors.empty()) {
        into = std::move(part);
        return;
      }
      const std::size_t shift = into.paths.size();
      into.paths.append(part.paths);
      for (auto& file : part.files) {
        file.end += shift;
        into.files.push_back(std::move(file));
      }
      for (auto& error : part.errors) into.errors.push_back(std::move(error));
    }
  } lister{root, own, stop};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kListingThreads);
  return gather_directory_tree<FolderListing>(root, lister, threads);
}

// A file of the listing as the scan handles it.
struct ListedFile {
  const std::string& path;
  const std::optional<FileStamp>& stamp;
};

// The row of each walked file of one kind, kNoRow for a file without one.
constexpr std::uint32_t kNoRow = static_cast<std::uint32_t>(-1);

// The walk's files in path order (as indices into listing.files). Every path begins with the
// root's `root_size` characters, which are left out of the comparisons, and each file's place in
// the text sits beside its index: the sort lies between the walk and the first file handled.
std::vector<std::uint32_t> files_in_path_order(const FolderListing& listing, std::size_t root_size) {
  struct Entry {
    std::uint32_t begin, size, file;
  };
  std::vector<Entry> entries(listing.files.size());
  std::size_t begin = 0;
  for (std::uint32_t f = 0; f < entries.size(); ++f) {
    const std::size_t skip = std::min(root_size, listing.files[f].end - begin);
    entries[f] = {static_cast<std::uint32_t>(begin + skip), static_cast<std::uint32_t>(listing.files[f].end - begin - skip), f};
    begin = listing.files[f].end;
  }
  const char* text = listing.paths.data();
  std::sort(entries.begin(), entries.end(), [text](const Entry& a, const Entry& b) {
    return std::string_view(text + a.begin, a.size) < std::string_view(text + b.begin, b.size);
  });
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) order[k] = entries[k].file;
  return order;
}

// Matches the walk's files with a folder's rows of one kind, both in path order, in one pass:
// each file takes the first row of its path (a multiset match: of two rows with one path one is
// left, and which of them is taken changes nothing, as both name the same file). `taken` gets a
// mark per row taken. Returns each file's row.
std::vector<std::uint32_t> match_known_rows(const FolderListing& listing, const std::vector<std::uint32_t>& order,
                                            const KnownFileList& rows, std::vector<bool>& taken) {
  std::vector<std::uint32_t> row_of(listing.files.size(), kNoRow);
  taken.assign(rows.size(), false);
  std::size_t r = 0;
  for (const std::uint32_t f : order) {
    if (r == rows.size()) break;
    const std::size_t begin = f == 0 ? 0 : listing.files[f - 1].end;
    const std::string_view path = std::string_view(listing.paths).substr(begin, listing.files[f].end - begin);
    while (r < rows.size() && rows.path(r) < path) ++r;
    if (r < rows.size() && rows.path(r) == path) {
      row_of[f] = static_cast<std::uint32_t>(r);
      taken[r] = true;
      ++r;
    }
  }
  return row_of;
}

// The paths of the rows no walked file took, in path order.
std::vector<std::string> untaken_paths(const KnownFileList& rows, const std::vector<bool>& taken) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!taken[k]) out.emplace_back(rows.path(k));
  }
  return out;
}

// The comparison's view of a row looked up by its path.
KnownFile known_file_of(const ImageRecord& image) {
  KnownFile row;
  row.id = image.id;
  row.folder_id = image.folder_id;
  row.modified_at = image.modified_at;
  row.is_indexed = image.is_indexed;
  row.is_optimized = image.is_optimized;
  return row;
}
KnownFile known_file_of(const VideoRecord& video) {
  KnownFile row;
  row.id = video.id;
  row.folder_id = video.folder_id;
  row.modified_at = video.modified_at;
  row.is_indexed = video.is_indexed;
  row.has_no_duration = video.duration == 0;
  return row;
}

// Stamps to record, by row id or (for a row just written by the indexer) by the row's path.
struct StampWrite {
  bool video = false;
  std::int64_t id = 0;
  std::string path;  // when id is 0
  FileStamp stamp;
  // The file's modification time in seconds, when the row's is another: its bytes were written
  // again unchanged, and the row still describes the file at its path.
  std::optional<std::int64_t> modified_at;
};

constexpr const char* kStampColumns =
    "file_size = ?2, file_mtime_ns = ?3, file_device = ?4, file_inode = ?5, file_ctime_ns = ?6";

// Binds `stamp` to the parameters of kStampColumns.
void bind_stamp(db::Statement& st, const FileStamp& stamp) {
  st.bind(2, stamp.size).bind(3, stamp.mtime_ns);
  st.bind(4, static_cast<std::int64_t>(stamp.device)).bind(5, static_cast<std::int64_t>(stamp.inode));
  st.bind(6, stamp.ctime_ns);
}

// Writes the stamps in one transaction. Throws db::Error.
void record_file_stamps(db::Db& db, std::int64_t folder_id, const std::vector<StampWrite>& writes) {
  if (writes.empty()) return;
  db::Transaction tx(db, db::TransactionKind::Immediate);
  auto image_by_id = db.prepare(fmt::format("UPDATE images SET {} WHERE id = ?1", kStampColumns));
  auto video_by_id = db.prepare(fmt::format("UPDATE videos SET {} WHERE id = ?1", kStampColumns));
  auto image_by_path = db.prepare(fmt::format("UPDATE images SET {} WHERE path = ?1 AND folder_id = ?7", kStampColumns));
  auto video_by_path = db.prepare(fmt::format("UPDATE videos SET {} WHERE path = ?1 AND folder_id = ?7", kStampColumns));
  // Apart, since an update naming the time column tells the cloud's copy of the asset it changed.
  std::optional<db::Statement> image_time, video_time;
  for (const auto& w : writes) {
    if (w.id != 0 && w.modified_at) {
      auto& slot = w.video ? video_time : image_time;
      if (!slot) {
        slot.emplace(db.prepare(fmt::format("UPDATE {0}s SET {1}, {0}_modified_at = ?7 WHERE id = ?1",
                                            w.video ? "video" : "image", kStampColumns)));
      }
      slot->bind(1, w.id).bind(7, *w.modified_at);
      bind_stamp(*slot, w.stamp);
      slot->run();
    } else if (w.id != 0) {
      auto& st = w.video ? video_by_id : image_by_id;
      st.bind(1, w.id);
      bind_stamp(st, w.stamp);
      st.run();
    } else {
      auto& st = w.video ? video_by_path : image_by_path;
      st.bind(1, w.path).bind(7, folder_id);
      bind_stamp(st, w.stamp);
      st.run();
    }
  }
  tx.commit();
}

// Points a row at the path its file was renamed or moved to within its folder. Everything kept by
// id (organisation, vectors, thumbnail, the cloud asset) stays with it, all of it or nothing in
// one transaction. Throws db::Error.
void move_media_row(db::Db& db, bool video, std::int64_t id, const std::string& new_path, const FileStamp* stamp) {
  db::Transaction tx(db);
  db.execute(video ? "UPDATE videos SET path = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1"
                   : "UPDATE images SET path = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
             id, new_path);
  if (stamp) {
    auto st = db.prepare(fmt::format("UPDATE {} SET {} WHERE id = ?1", video ? "videos" : "images", kStampColumns));
    st.bind(1, id);
    bind_stamp(st, *stamp);
    st.run();
    // The stamp is of the file whose content matched, which may be another file than the one the
    // row was read from (a copy, or the same file touched): its time goes with it, or the next
    // scan, finding the stamp as recorded, would keep the other file's time for good. Written
    // only when it differs, since an update of the time tells the cloud's copy the asset changed.
    db.execute(video ? "UPDATE videos SET video_modified_at = ?2 WHERE id = ?1 AND video_modified_at IS NOT ?2"
                     : "UPDATE images SET image_modified_at = ?2 WHERE id = ?1 AND image_modified_at IS NOT ?2",
               id, modified_seconds(*stamp));
  }
  tx.commit();
}

// The stamp row `id` recorded, if any. Throws db::Error.
std::optional<FileStamp> recorded_stamp(db::Db& db, bool video, std::int64_t id) {
  auto st = db.prepare(video ? "SELECT file_size, file_mtime_ns, file_device, file_inode, file_ctime_ns FROM videos "
                               "WHERE id = ?1"
                             : "SELECT file_size, file_mtime_ns, file_device, file_inode, file_ctime_ns FROM images "
                               "WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return library_services::read_file_stamp(st, 0);
}

// A row whose file vanished, with the content its row records.
struct VanishedRow {
  bool video = false;
  std::int64_t id = 0;
  std::string path;
  std::string hash;
  std::optional<FileStamp> stamp;  // when recorded
};

// A file without a row that may be one of the vanished rows' files under a new name.
struct MoveCandidate {
  bool video = false;
  std::string path;
  std::optional<FileStamp> stamp;
  std::string* hash = nullptr;  // filled when hashed, so that indexing it as new hashes it once
  SharedFile file;              // the descriptor hashed, once it was
};

// Pairs vanished rows with candidates of the same kind, each at most once. A candidate that is
// the row's own file (same device and inode) with the row's content goes first: of two identical
// copies, the renamed one keeps its own row. The rest pair by content only where exactly one row
// and exactly one candidate have it; a candidate is hashed only when some row left could have its
// size. Returns (vanished index, candidate index) pairs.
std::vector<std::pair<std::size_t, std::size_t>> match_moved_files(library_services::MediaIndexer& media,
                                                                   FolderFileOpener& opener,
                                                                   const std::vector<VanishedRow>& vanished,
                                                                   std::vector<MoveCandidate>& candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (vanished.empty() || candidates.empty()) return out;
  std::vector<bool> row_taken(vanished.size(), false), candidate_taken(candidates.size(), false);
  std::vector<std::optional<std::string>> hashes(candidates.size());
  auto hash_of = [&](std::size_t c) -> const std::optional<std::string>& {
    if (!hashes[c]) {
      // The stamp recorded with a moved row is the one of the file whose content matched.
      if (auto read = read_folder_file(media, opener, candidates[c].path)) {
        hashes[c] = read->hash;
        candidates[c].stamp = read->stamp;
        candidates[c].file = read->file;
        if (candidates[c].hash) *candidates[c].hash = read->hash;
      } else {
        hashes[c] = std::string();
      }
    }
    return hashes[c];
  };
  for (const bool video : {false, true}) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_inode;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].video == video && candidates[c].stamp && candidates[c].stamp->identified) {
        by_inode[candidates[c].stamp->inode].push_back(c);
      }
    }
    for (std::size_t k = 0; k < vanished.size() && !by_inode.empty(); ++k) {
      const VanishedRow& row = vanished[k];
      if (row.video != video || row.hash.empty() || !row.stamp || !row.stamp->identified) continue;
      auto it = by_inode.find(row.stamp->inode);
      if (it == by_inode.end()) continue;
      for (const std::size_t c : it->second) {
        // An inode freed by a deletion may be given to another file: the content must agree too.
        if (candidate_taken[c] || !row.stamp->same_identity(*candidates[c].stamp) || *hash_of(c) != row.hash) continue;
        out.emplace_back(k, c);
        row_taken[k] = true;
        candidate_taken[c] = true;
        break;
      }
    }
    std::unordered_map<std::string, std::vector<std::size_t>> rows_by_hash;
    std::unordered_set<std::int64_t> sizes;
    bool any_size = false;
    for (std::size_t k = 0; k < vanished.size(); ++k) {
      if (row_taken[k] || vanished[k].video != video || vanished[k].hash.empty()) continue;
      rows_by_hash[vanished[k].hash].push_back(k);
      if (vanished[k].stamp) sizes.insert(vanished[k].stamp->size);
      else any_size = true;
    }
    if (rows_by_hash.empty()) continue;
    std::unordered_map<std::string, std::vector<std::size_t>> candidates_by_hash;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const MoveCandidate& candidate = candidates[c];
      if (candidate_taken[c] || candidate.video != video) continue;
      if (!any_size && candidate.stamp && !sizes.contains(candidate.stamp->size)) continue;
      const std::string& hash = *hash_of(c);
      if (!hash.empty() && rows_by_hash.contains(hash)) candidates_by_hash[hash].push_back(c);
    }
    for (const auto& [hash, cs] : candidates_by_hash) {
      const auto& rows = rows_by_hash.at(hash);
      // Two rows or two files of one content: which is which is not known, and a wrong pairing
      // hands one file's organisation to another for good. Each is then indexed or removed.
      if (rows.size() != 1 || cs.size() != 1) continue;
      out.emplace_back(rows.front(), cs.front());
    }
  }
  return out;
}

// A vanished file's row and the file found with its content.
struct MatchedMove {
  std::string from, to;
  bool moved = false;  // false: the row could not be written and both ends wait for the next scan
};

// Moves the row of each vanished file to the candidate with its content. Returns every match,
// moved or not: a match whose row could not be written keeps its row where it was and its file
// unindexed, since removing the one and indexing the other as new would lose the row's
// organisation for good; the next scan matches them again.
std::vector<MatchedMove> move_matched_rows(db::Db& db, library_services::MediaIndexer& media, FolderFileOpener& opener,
                                           const std::vector<VanishedRow>& vanished,
                                           std::vector<MoveCandidate>& candidates) {
  std::vector<MatchedMove> matches;
  library_services::DescriptorNames names;
  for (const auto& [v, c] : match_moved_files(media, opener, vanished, candidates)) {
    const VanishedRow& row = vanished[v];
    const MoveCandidate& to = candidates[c];
    try {
      move_media_row(db, row.video, row.id, to.path, to.stamp ? &*to.stamp : nullptr);
    } catch (const db::Error& e) {
      scan_log()->warn("Could not move the row of {} to {}: {}", row.path, to.path, e.what());
      matches.push_back({row.path, to.path, false});
      continue;
    }
    scan_log()->info("File moved: {} -> {}", row.path, to.path);
    // The row may have been written while its file was being replaced, without a thumbnail; the
    // moved file is met by no other step of this pass, so a missing thumbnail is drawn here, from
    // the very file whose content matched.
    if (const ReadThrough through(opener, names, to.path, to.file); !through.name().empty()) {
      if (row.video) {
        VideoRecord moved_video;
        moved_video.id = row.id;
        moved_video.path = to.path;
        (void)media.make_video_thumbnail(moved_video, through.name());
      } else {
        ImageRecord moved_image;
        moved_image.id = row.id;
        moved_image.path = to.path;
        (void)media.make_image_thumbnail(moved_image, through.name());
      }
    }
    matches.push_back({row.path, to.path, true});
  }
  return matches;
}

// Known files probed before the walk of a folder found on another device.
constexpr std::size_t kReachProbes = 16;

// Ends a scan of a folder whose files are out of reach: every row stays as it is, with its
// organisation, until a scan finds the files again.
Result<void> folder_out_of_reach(const std::filesystem::path& dir, const FolderRecord& folder, std::string_view why) {
  scan_log()->warn("Folder '{}' is out of reach ({}); keeping its rows", folder.path, why);
  return update_folder_status(dir, folder.id, std::string(kFolderUnavailable));
}

// Renames and moves inside one batch of changed paths: a vanished path of the folder and a new
// path without a row, of the same kind and content, are one file, whose row moves to the new
// path. Returns the paths so handled (both ends of each match, moved or left to the next scan).
std::unordered_set<std::string> move_renamed_files(library_services::MediaIndexer& media, db::Db& conn,
                                                   const library_services::FolderRules& rules,
                                                   const std::vector<std::string>& paths) {
  const std::int64_t folder_id = rules.id;
  std::unordered_set<std::string> handled;
  auto recorded = [&](bool video, std::int64_t id) {
    try {
      return recorded_stamp(conn, video, id);
    } catch (const db::Error&) {
      return std::optional<FileStamp>();  // matched by content alone
    }
  };
  struct Present {
    bool video;
    const std::string* path;
  };
  std::vector<VanishedRow> vanished;
  std::vector<Present> present;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    auto is_image_r = media.is_supported_image_in(path, rules);
    const bool is_image = is_image_r && *is_image_r;
    auto is_video_r = is_image ? Result<bool>(false) : media.is_supported_video_in(path, rules);
    const bool is_video = is_video_r && *is_video_r;
    if (!is_image && !is_video) continue;
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) {
      if (is_video) {
        if (auto row = media.get_video_by_path(path); row && row->folder_id == folder_id) {
          vanished.push_back({true, row->id, path, row->hash, recorded(true, row->id)});
        }
      } else if (auto row = media.get_image_by_path(path); row && row->folder_id == folder_id) {
        vanished.push_back({false, row->id, path, row->hash, recorded(false, row->id)});
      }
    } else if (!ec && type == fs::file_type::regular) {
      present.push_back({is_video, &path});
    }
  }
  // Only a batch that lost a file can hold its new name: the files still there are looked up
  // only then (most batches are of files written in place).
  std::vector<MoveCandidate> candidates;
  if (!vanished.empty()) {
    for (const auto& [is_video, path] : present) {
      const bool known = is_video ? media.get_video_by_path(*path).ok() : media.get_image_by_path(*path).ok();
      if (!known) candidates.push_back({is_video, *path, stamp_of(*path), nullptr, nullptr});
    }
  }
  if (vanished.empty() || candidates.empty()) return handled;
  FolderFileOpener opener(rules.path);
  for (auto& match : move_matched_rows(conn, media, opener, vanished, candidates)) {
    handled.insert(std::move(match.from));
    handled.insert(std::move(match.to));
  }
  return handled;
}

// Whether the row of `path` (of the kind `video` says) lost its file in a directory within reach,
// asked with the device its stamp recorded. A path without a row has nothing to keep.
bool vanished_within_reach(db::Db& db, FolderReachMap& reach, bool video, const std::string& path) {
  std::optional<std::uint64_t> device;
  try {
    auto st = db.prepare(video ? "SELECT id FROM videos WHERE path = ?1 ORDER BY id LIMIT 1"
                               : "SELECT id FROM images WHERE path = ?1 ORDER BY id LIMIT 1");
    st.bind(1, path);
    if (!st.step()) return true;
    if (auto stamp = recorded_stamp(db, video, st.column_int64(0)); stamp && stamp->identified) device = stamp->device;
  } catch (const db::Error&) {
    // The folder's own device stands in.
  }
  return reach.vanished_within_reach(path, device);
}

// Whether `path` names something at or below `root`, component by component: /a/bc is not
// below /a/b.
bool lies_within_root(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// The end of a scan or a batch whose folder's path changed while it ran: it wrote nothing after
// it learnt of the change, and the scan the change queued does its work at the new place.
Result<void> moved_during_run(std::int64_t folder_id) {
  scan_log()->info("Folder {}: its path changed; leaving its files to the scan of the new place", folder_id);
  return {};
}

// The caller's connection, or one opened for the scan and closed with this. At start-up every
// connection opened is a fresh one, which reads the whole schema first: each of the scan's own
// opens cost a few milliseconds of a small folder's start-up scan.
class ScanConnection {
 public:
  explicit ScanConnection(db::Db* given) : given_(given) {}
  ~ScanConnection() { (void)close(); }
  ScanConnection(const ScanConnection&) = delete;
  ScanConnection& operator=(const ScanConnection&) = delete;
  Result<db::Db*> get(const fs::path& dir) {
    if (given_) return given_;
    if (!own_) {
      auto opened = db::open_library_database(dir);
      if (!opened) return opened.error();
      own_.emplace(std::move(*opened));
    }
    return &*own_;
  }
  Result<void> close() {
    if (!own_) return {};
    auto closed = db::close_database(std::move(*own_));
    own_.reset();
    return closed;
  }

 private:
  db::Db* given_;
  std::optional<db::Db> own_;
};

// The record kept in `kept`, read by `read` the first time it is asked for; null when there is none.
template <typename Record, typename Read>
const Record* read_once(std::optional<Record>& kept, Read&& read) {
  if (!kept) {
    auto found = read();
    if (!found) return nullptr;
    kept.emplace(std::move(found.value()));
  }
  return &*kept;
}

}  // namespace

Result<void> check_folder_initial(PersistentQueueHandle& queue, std::int64_t folder_id, db::Db* conn) {
  const auto& dir = queue.library_dir();
  auto& media = *queue.services().media;
  auto& sync = *queue.services().sync;
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  // Held from before the path is read until the last row is written: a change of the folder's
  // path waits for this scan, and the scan stops as soon as one waits. The change queues the
  // scan of the new place.
  const FolderPathGate::Hold path_hold(queue.folder_paths(), folder_id);
  if (path_hold.path_changing()) return moved_during_run(folder_id);
  ScanConnection scan_conn(conn);
  auto c0 = scan_conn.get(dir);
  if (!c0) return c0.error();
  auto reach_read = read_folder_reach(**c0, folder_id);
  if (!reach_read) return reach_read.error();
  const FolderReach reach = *reach_read;
  if (auto s = update_folder_status(**c0, folder_id, "processing"); !s) return s.error();
  const auto started = std::chrono::steady_clock::now();
  // A scan that stops half-way must not leave the folder "processing": refresh_folder would
  // refuse to queue another scan for good.
  auto failed = [&](AppError error) -> Result<void> {
    (void)update_folder_status(dir, folder_id, "failed");
    return error;
  };
  auto folder_read = get_folder(**c0, folder_id);
  if (!folder_read) return failed(folder_read.error());
  const FolderRecord folder = *folder_read;
  metadata["folder_path"] = folder.path;
  metadata["max_side_size"] = std::to_string(folder.max_side_size);
  {
    // A row written before paths were checked may hold one the file system cannot name.
    std::error_code ec;
    const bool valid = is_valid_folder_path(folder.path);
    if (valid) (void)fs::status(folder.path, ec);
    // A root that has gone (a drive's folder while the drive is away) is no failure of the scan:
    // the folder keeps every row, shows itself unavailable, and the next scan (a refresh) finds
    // it again, where a failed job would wait out its retries first.
    if (valid && ec) {
      return folder_out_of_reach(dir, folder, ec.message());
    }
    if (!valid) {
      if (auto s = update_folder_status(dir, folder_id, "failed"); !s) return s.error();
      return app_error_from_str("Path not found", "check_folder_initial", metadata, "Folder path does not exist",
                                "The specified folder could not be found", "Please verify the folder path and try again");
    }
  }
  const auto& cancel = queue.cancellation();
  // A write the full disk refused stops the scan: every later file would fail alike, each taken
  // for its own file's fault. The queue runs the scan again once space is freed.
  std::optional<AppError> disk_full;
  const auto stop_now = [&cancel, &disk_full, &path_hold] {
    return cancel.is_cancelled() || disk_full || path_hold.path_changing();
  };
  const std::function<bool()> stopping = stop_now;
  auto file_failed = [&](const AppError& error) {
    if (!is_disk_full(error)) return false;
    if (!disk_full) disk_full = error;
    return true;
  };
  // The rows of the folder's paths in one read, with the folder's own rows among them; a path not
  // in it is looked up on its own. An indexer that cannot read them in one go lists the folder.
  // The read runs beside the walk, which needs none of it: each takes about as long as the other.
  auto known_read = std::async(std::launch::async, [&media, folder_id] { return media.known_files(folder_id); });
  // A folder found on another device than its files were: an unmounted drive leaves its empty
  // mount point behind. Unless its files are still there (the drive came back under another
  // number), nothing is walked, indexed or removed; whether they are is known after the read.
  FolderReachMap reach_map(folder.path, reach.device);
  const std::optional<std::uint64_t> device = folder_device(folder.path);
  const bool device_moved = reach_map.root() == RootReach::OtherDevice;
  const ApplicationDirectories own(dir);
  std::optional<FolderListing> listing;
  if (!device_moved) listing = list_folder(fs::path(folder.path), own, stop_now);
  std::optional<library_services::KnownFiles> known_files;
  if (auto read = known_read.get(); read.ok()) {
    known_files = std::move(read.value());
  } else {
    scan_log()->warn("Reading the known files of folder {} failed; looking each file up: {}", folder_id,
                     read.error().display_message);
  }
  // Without the indexer's read, the folder's rows are listed only for their paths: each file's
  // row is then looked up by its path.
  KnownFileList listed_images, listed_videos;
  if (!known_files) {
    auto known_images_read = media.list_images_simple(folder_id, 0, 10'000'000);
    if (!known_images_read) return failed(known_images_read.error());
    auto known_videos_read = media.list_videos_simple(folder_id, 0, 10'000'000);
    if (!known_videos_read) return failed(known_videos_read.error());
    for (const auto& row : *known_images_read) listed_images.add(row.path, known_file_of(row));
    for (const auto& row : *known_videos_read) listed_videos.add(row.path, known_file_of(row));
    listed_images.sort_by_path();
    listed_videos.sort_by_path();
  }
  KnownFileList& known_images = known_files ? known_files->images : listed_images;
  KnownFileList& known_videos = known_files ? known_files->videos : listed_videos;
  if (device_moved && !(known_images.empty() && known_videos.empty())) {
    std::vector<std::string> probes;
    for (const KnownFileList* rows : {&known_images, &known_videos}) {
      for (std::size_t k = 0; k < rows->size() && k < kReachProbes; ++k) probes.emplace_back(rows->path(k));
    }
    if (!any_path_exists(probes, probes.size())) return folder_out_of_reach(dir, folder, "another device at its path");
  }
  if (!listing) listing = list_folder(fs::path(folder.path), own, stop_now);
  // Each walked file's row, matched in one pass with both in path order.
  std::vector<bool> image_taken, video_taken;
  std::vector<std::uint32_t> image_row_of, video_row_of;
  {
    const std::vector<std::uint32_t> order =
        known_images.empty() && known_videos.empty() ? std::vector<std::uint32_t>()
                                                      : files_in_path_order(*listing, folder.path.size());
    image_row_of = match_known_rows(*listing, order, known_images, image_taken);
    video_row_of = match_known_rows(*listing, order, known_videos, video_taken);
  }

  const library_services::FolderRules rules{folder_id, folder.path, folder.to_optimize};
  FolderFileOpener opener(folder.path);
  // Names of the descriptors a known file is read again through (its picture, metadata and
  // thumbnail), each taken back once the file is done. Made at the first file read again: a
  // set's directory is made, and the temporary folder looked through, for nothing in a rescan
  // of an unchanged folder.
  std::optional<library_services::DescriptorNames> read_names_made;
  const auto read_names = [&]() -> library_services::DescriptorNames& {
    if (!read_names_made) read_names_made.emplace();
    return *read_names_made;
  };
  // The row of `path` as the comparison reads it: the folder's row the walked file took (`row`),
  // else the answer of a look-up by path, kept whole in `looked_up`. Nothing when it has none.
  auto image_by_path = [&](const std::string& path, std::optional<ImageRecord>& looked_up, KnownFile& from_lookup,
                           std::uint32_t row = kNoRow) -> const KnownFile* {
    if (known_files && row != kNoRow) return &known_images[row];
    auto read = media.get_image_by_path(path);
    if (!read) return nullptr;
    from_lookup = known_file_of(looked_up.emplace(std::move(read.value())));
    return &from_lookup;
  };
  auto video_by_path = [&](const std::string& path, std::optional<VideoRecord>& looked_up, KnownFile& from_lookup,
                           std::uint32_t row = kNoRow) -> const KnownFile* {
    if (known_files && row != kNoRow) return &known_videos[row];
    auto read = media.get_video_by_path(path);
    if (!read) return nullptr;
    from_lookup = known_file_of(looked_up.emplace(std::move(read.value())));
    return &from_lookup;
  };
  // The leftover row of `path` (one no walked file took), as image_by_path gives it.
  auto leftover_row = [&](bool video, const std::string& path, std::optional<ImageRecord>& image,
                          std::optional<VideoRecord>& video_record, KnownFile& from_lookup) -> const KnownFile* {
    if (known_files) return (video ? known_videos : known_images).find(path);
    return video ? video_by_path(path, video_record, from_lookup) : image_by_path(path, image, from_lookup);
  };

  const std::int64_t scan_start = jobs::current_time_ms();
  db::Db& c1 = **c0;
  bool changed = false;
  bool walk_error_seen = false;
  const std::unordered_set<std::string> undecodable = undecodable_paths(c1, folder_id);
  auto record_issue = [&](const std::string& path, const std::string& reason) {
    record_file_issue(sync, c1, folder_id, path, reason);
  };
  // New files wait here so that their file work runs side by side; rows keep the walk's order.
  // While the folder has rows the walk has not met yet, new files wait for the whole walk: one of
  // them may be a known file under a new name, whose row moves instead of being indexed anew.
  const bool may_have_moves = !known_images.empty() || !known_videos.empty();
  std::size_t media_seen = 0;  // media files the walk met, known or new
  std::vector<library_services::NewFile> pending;
  std::vector<std::optional<FileStamp>> pending_stamps;  // each pending file's, read before indexing
  std::vector<StampWrite> stamps;
  auto write_stamps = [&] {
    try {
      record_file_stamps(c1, folder_id, stamps);
    } catch (const db::Error& e) {
      // Files without a stamp are only compared again by their content at the next scan.
      scan_log()->warn("Could not record the file stamps of folder {}: {}", folder_id, e.what());
    }
    stamps.clear();
  };
  auto add_stamp = [&](StampWrite write) {
    stamps.push_back(std::move(write));
    if (stamps.size() >= 4096) write_stamps();
  };
  auto flush_new_files = [&] {
    for (std::size_t begin = 0; begin < pending.size() && !stopping(); begin += kNewFilesPerBatch) {
      const std::size_t end = std::min(pending.size(), begin + kNewFilesPerBatch);
      // Each file is read through a descriptor of the folder's own file, opened now, and its
      // stamp is that descriptor's. One that cannot be opened so (gone, or reached through a link
      // since the walk listed it) is left to the next scan. An image to optimise is rewritten
      // beside its path, which a descriptor has none of: it is read by its path.
      std::vector<library_services::NewFile> batch;
      std::vector<std::optional<FileStamp>> stamps_read;
      std::vector<int> fds;
      library_services::DescriptorNames names;
      for (std::size_t k = begin; k < end; ++k) {
        library_services::NewFile file = pending[k];
        std::optional<FileStamp> stamp = pending_stamps[k];
        if (!file.optimize) {
          const int fd = opener.open(file.path);
          if (fd < 0) {
            scan_log()->info("Not indexing {} now: it cannot be opened inside its folder ({})", file.path,
                             std::strerror(errno));
            continue;
          }
          fds.push_back(fd);
          struct stat st {};
          stamp = ::fstat(fd, &st) == 0 ? std::optional<FileStamp>(stamp_from(st)) : std::nullopt;
          file.read_path = names.name(fd, file.path);
          if (file.read_path.empty()) {
            scan_log()->info("Not indexing {} now: no name to read it through", file.path);
            continue;
          }
        }
        batch.push_back(std::move(file));
        stamps_read.push_back(stamp);
      }
      auto results = media.process_new_files(batch, folder_id, folder.max_side_size, stopping);
      for (std::size_t i = 0; i < batch.size() && i < results.size(); ++i) {
        if (!results[i]) {
          if (!file_failed(results[i].error()) && !stopping()) record_issue(batch[i].path, record_reason(results[i].error()));
        } else if (stamps_read[i]) {
          add_stamp({batch[i].is_video, 0, batch[i].path, *stamps_read[i], {}});
        }
      }
      // A file that indexed but cannot be decoded is a tile without a picture: named from the
      // first scan, as the next scan's thumbnail pass would name it.
      if (!stopping()) {
        for (const auto& file : media.files_without_picture(batch)) record_issue(file.path, record_reason(file.reason));
      }
      for (const int fd : fds) ::close(fd);
    }
    pending.clear();
    pending_stamps.clear();
  };
  auto add_new_file = [&](library_services::NewFile file, const ListedFile& walked) {
    pending.push_back(std::move(file));
    pending_stamps.push_back(walked.stamp);
    if (!may_have_moves && pending.size() >= kNewFilesPerBatch) flush_new_files();
  };
  // A known file whose stamp differs from its row's was changed while no watcher saw it: its
  // content is hashed and, when it differs, the file is read again. A row recorded before the
  // stamp held the file's identity and change time is compared by what it has (its size and
  // modification time, or without any stamp the modification time, in seconds, its row was read
  // with): an edit made before the update is still found, and an unchanged library only takes
  // the full stamp, without a hash.
  struct Edit {
    std::string hash;
    FileStamp stamp;  // recorded once the file has been read again
    SharedFile file;  // the descriptor hashed, which the re-read reads too
  };
  // `stored_hash` gives the row's hash, read only for a file whose stamp tells it may have changed.
  auto content_changed = [&](bool video, const KnownFile& row, const ListedFile& walked,
                             const auto& stored_hash) -> std::optional<Edit> {
    const std::int64_t id = row.id, modified_at = row.modified_at;
    // An indexer that cannot read the folder's rows in one go has no stamps to compare with; the
    // row's own still tells on which device its file was found, so that a drive back under another
    // number is known as that drive.
    if (!known_files) {
      if (!walked.stamp) return std::nullopt;
      try {
        if (auto stored = recorded_stamp(c1, video, id); stored && stored->identified) {
          reach_map.met(stored->device, walked.stamp->device);
        }
      } catch (const db::Error& e) {
        scan_log()->warn("Could not read the recorded stamp of {}: {}", walked.path, e.what());
      }
      return std::nullopt;
    }
    const std::string& path = walked.path;
    const auto& now = walked.stamp;
    if (!now) return std::nullopt;
    const FileStamp* stored = row.has_stamp ? &row.stamp : nullptr;
    if (stored && stored->identified) reach_map.met(stored->device, now->device);
    if (stored && *stored == *now) return std::nullopt;
    const bool same_as_recorded =
        stored ? !stored->identified && stored->size == now->size && stored->mtime_ns == now->mtime_ns
               : modified_seconds(*now) ==
                     modified_at;
    if (same_as_recorded) {
      add_stamp({video, id, {}, *now, {}});
      return std::nullopt;
    }
    // Hashed through a descriptor of the folder's own file, whose stamp is the one recorded.
    std::optional<AppError> unreadable;
    auto read = read_folder_file(media, opener, path, &unreadable);
    if (!read) {
      // A known file that can no longer be read keeps its row, and the user is told.
      if (unreadable) record_issue(path, record_reason(*unreadable));
      return std::nullopt;
    }
    if (read->hash == stored_hash()) {
      const auto seconds = modified_seconds(read->stamp);
      add_stamp({video, id, {}, read->stamp, seconds != modified_at ? std::optional<std::int64_t>(seconds) : std::nullopt});
      return std::nullopt;
    }
    return Edit{read->hash, read->stamp, read->file};
  };
  // Whether the row's recorded stamp is the walk's: the file is the one read before.
  auto stamp_unchanged = [&](const KnownFile& row, const ListedFile& walked) {
    return known_files && walked.stamp && row.has_stamp && row.stamp == *walked.stamp;
  };
  // A thumbnail the indexer's listing found needs no look of its own; every other row's is asked
  // for, which draws it when missing.
  auto thumbnail_listed = [&](bool video, std::int64_t id) {
    if (!known_files) return false;
    const auto& listed = video ? known_files->video_thumbnails : known_files->image_thumbnails;
    return listed && listed->contains(id);
  };
  auto thumbnail_known_missing = [&](bool video, std::int64_t id) {
    if (!known_files) return false;
    const auto& listed = video ? known_files->video_thumbnails : known_files->image_thumbnails;
    return listed && !listed->contains(id);
  };
  auto handle_file = [&](const ListedFile& walked, std::uint32_t image_row, std::uint32_t video_row) {
    if (stop_now()) return;
    const std::string& path = walked.path;
    metadata["current_file"] = path;
    auto is_image_r = media.is_supported_image_in(path, rules);
    const bool is_image = is_image_r && *is_image_r;
    bool is_video = false;
    if (!is_image) {
      auto is_video_r = media.is_supported_video_in(path, rules);
      is_video = is_video_r && *is_video_r;
    }
    if (!is_image && !is_video) {
      if (is_camera_raw_file(path)) record_issue(path, "unsupported camera RAW format");
      return;
    }
    ++media_seen;
    if (is_image) {
      std::optional<ImageRecord> looked_up;
      KnownFile from_lookup;
      const KnownFile* known = image_by_path(path, looked_up, from_lookup, image_row);
      if (!known) {
        auto opt = media.should_optimize_image_in(path, rules);
        const bool optimize = opt && *opt;
        add_new_file({path, false, optimize, {}, {}}, walked);
        changed = true;
        return;
      }
      const KnownFile& image = *known;
      // The whole row, read only for a file that needs more than the comparison, and before
      // anything of it is rewritten.
      const auto whole = [&] { return read_once(looked_up, [&] { return media.get_image_by_path(path); }); };
      const auto stored_hash = [&] {
        const ImageRecord* record = whole();
        return record ? record->hash : std::string();
      };
      metadata["image_id"] = std::to_string(image.id);
      if (!image.is_indexed) changed = true;
      bool rewritten = false;
      bool optimize = false;
      if (!image.is_optimized) {
        auto opt = media.should_optimize_image_in(path, rules);
        optimize = opt && *opt;
      }
      const std::optional<Edit> edited = content_changed(false, image, walked, stored_hash);
      // A picture refused before, unchanged since and still without a thumbnail is refused again
      // without being read.
      if (!edited && !optimize && undecodable.contains(path) && stamp_unchanged(image, walked) &&
          thumbnail_known_missing(false, image.id)) {
        record_issue(path, std::string(kUndecodableIssue));
        return;
      }
      // Everything read of the file below is read through one descriptor opened inside the
      // folder, the one hashed when it was edited: its picture, metadata and thumbnail are of the
      // file whose hash and stamp the row records. An image to optimise is read by its path, as
      // the optimiser writes beside it.
      std::optional<ReadThrough> through;
      auto read_name = [&]() -> const std::string& {
        if (!through) through.emplace(opener, read_names(), path, edited ? edited->file : nullptr);
        return through->name();
      };
      const bool needs_more = edited || optimize || !known_files || !image.has_capture_metadata ||
                              !thumbnail_listed(false, image.id);
      if (needs_more && !whole()) {
        scan_log()->warn("The row of {} went while the folder was scanned", path);
        return;
      }
      if (edited || optimize) {
        rewritten = true;
        if (!optimize && read_name().empty()) {
          // Exchanged for a link or gone since it was hashed: the next scan compares it again.
          crash_point::reach("scan.between_files");
          return;
        }
        auto redone = media.process_changed_image_file(folder_id, edited ? edited->hash : "", *whole(), optimize,
                                                       folder.max_side_size, optimize ? std::string() : read_name());
        if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
        // A file that could not be read again is compared again at the next scan; an optimised
        // one now lies at another path, whose stamp that scan records.
        if (redone && edited && !optimize) add_stamp({false, image.id, {}, edited->stamp, {}});
        changed = true;
      }
      // The refresh would read the same flag and stop; a row rewritten just now may have lost it.
      if (rewritten || !known_files || !image.has_capture_metadata) {
        ImageRecord read = *whole();
        if (!optimize) read.path = read_name();
        if (!read.path.empty()) {
          if (auto m = sync.refresh_image_capture_metadata(c1, read)) record_issue(path, *m);
        }
      }
      if (rewritten || !thumbnail_listed(false, image.id)) {
        const std::string& from = optimize ? std::string() : read_name();
        if (optimize || !from.empty()) {
          if (auto t = media.make_image_thumbnail(*whole(), from); !t && !file_failed(t.error())) {
            record_issue(path, record_reason(t.error()));
          }
        }
      }
      crash_point::reach("scan.between_files");
      return;
    }
    std::optional<VideoRecord> looked_up;
    KnownFile from_lookup;
    const KnownFile* known = video_by_path(path, looked_up, from_lookup, video_row);
    if (!known) {
      add_new_file({path, true, false, {}, {}}, walked);
      changed = true;
      return;
    }
    const KnownFile& video = *known;
    // As for an image: the whole row only when needed, and before anything of it is rewritten.
    const auto whole = [&] { return read_once(looked_up, [&] { return media.get_video_by_path(path); }); };
    const auto stored_hash = [&] {
      const VideoRecord* record = whole();
      return record ? record->hash : std::string();
    };
    metadata["video_id"] = std::to_string(video.id);
    const std::optional<Edit> edited = content_changed(true, video, walked, stored_hash);
    const bool rewritten = video.has_no_duration || edited;
    if ((rewritten || !known_files || !video.has_capture_metadata || !thumbnail_listed(true, video.id)) && !whole()) {
      scan_log()->warn("The row of {} went while the folder was scanned", path);
      return;
    }
    // As for an image: one descriptor, the one hashed when it was edited, for everything read.
    std::optional<ReadThrough> through;
    auto read_name = [&]() -> const std::string& {
      if (!through) through.emplace(opener, read_names(), path, edited ? edited->file : nullptr);
      return through->name();
    };
    if (rewritten && read_name().empty()) {
      crash_point::reach("scan.between_files");
      return;
    }
    if (rewritten) {
      auto redone = media.process_changed_video_file(folder_id, edited ? edited->hash : "", *whole(), read_name());
      if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
      if (redone && edited) add_stamp({true, video.id, {}, edited->stamp, {}});
      changed = true;
    } else if (!video.is_indexed) {
      changed = true;
    }
    if (rewritten || !known_files || !video.has_capture_metadata) {
      VideoRecord read = *whole();
      read.path = read_name();
      if (!read.path.empty()) {
        if (auto m = sync.refresh_video_capture_metadata(c1, read)) record_issue(path, *m);
      }
    }
    if ((rewritten || !thumbnail_listed(true, video.id)) && !read_name().empty()) {
      if (auto t = media.make_video_thumbnail(*whole(), read_name()); !t && !file_failed(t.error())) {
        record_issue(path, record_reason(t.error()));
      }
    }
    crash_point::reach("scan.between_files");
  };
  for (const WalkError& e : listing->errors) {
    scan_log()->warn("Error walking directory: {}", e.message);
    // Each failing directory is an issue of its own: under the folder's path, a second one
    // would only replace the first.
    record_issue(e.path.empty() ? folder.path : e.path, e.message);
    walk_error_seen = true;
  }
  std::string path;
  std::size_t begin = 0;
  for (std::size_t f = 0; f < listing->files.size(); ++f) {
    if (stop_now()) break;
    const auto& file = listing->files[f];
    path.assign(listing->paths, begin, file.end - begin);
    begin = file.end;
    handle_file({path, file.stamp}, image_row_of[f], video_row_of[f]);
  }
  // A root that is there on its recorded device is walked as it is: files deleted while the
  // application was closed, every one of them included, lose their rows. Only a folder that has
  // no device recorded yet (a library from before devices were kept) still reads a walk that met
  // no media at all as a drive that is not there (or a share that answers empty).
  const std::size_t known_count = known_images.size() + known_videos.size();
  const bool out_of_reach = !walk_error_seen && known_count > 0 && media_seen == 0 && !reach.device;

  // The device the row of `path` recorded its file on, when known.
  auto recorded_device = [&](bool video, const std::string& path) -> std::optional<std::uint64_t> {
    std::optional<ImageRecord> image;
    std::optional<VideoRecord> video_record;
    KnownFile from_lookup;
    const KnownFile* r = leftover_row(video, path, image, video_record, from_lookup);
    if (!r || r->folder_id != folder_id || r->id == 0) return std::nullopt;
    const std::int64_t id = r->id;
    std::optional<FileStamp> stamp;
    if (known_files) {
      if (r->has_stamp) stamp = r->stamp;
    } else {
      try {
        stamp = recorded_stamp(c1, video, id);
      } catch (const db::Error&) {
        // The folder's own device stands in.
      }
    }
    if (!stamp || !stamp->identified) return std::nullopt;
    return stamp->device;
  };
  // Only files the file system reports as gone from a directory within reach, or reaches only
  // through a link, are removed; nothing at all after a walk error. A file below a drive that was
  // mounted inside the folder and is gone keeps its row, to resume with it when the drive returns.
  // `device` gives the device the row recorded its file on; it is asked only for a file that is gone.
  auto really_missing = [&](const std::string& path, const auto& device) {
    // A row outside the folder's root (written under a path the folder no longer has) names no
    // file of this folder, whether or not something is at that path: it moves to its file below
    // the root when one matches it, else it goes.
    if (!lies_within_root(folder.path, path)) return true;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (path_crosses_link(folder.path, path)) return true;
    return st.type() == fs::file_type::not_found && reach_map.vanished_within_reach(path, device());
  };
  // The devices of the rows decided gone, kept for the look at each file again just before its
  // row goes: by then the folder's rows read for the walk are released.
  std::unordered_map<std::string, std::optional<std::uint64_t>> image_devices, video_devices;
  auto decided_missing = [&](bool video, const std::string& path) {
    return really_missing(path, [&] {
      const auto device = recorded_device(video, path);
      (video ? video_devices : image_devices)[path] = device;
      return device;
    });
  };
  // Whether the file of a row decided gone is still gone. Indexing the new files can take long,
  // and meanwhile the user may have put the file back (a restore from the trash brings back the
  // row too, with its organisation): that row stays.
  auto still_missing = [&](bool video, const std::string& path) {
    const bool gone = really_missing(path, [&] {
      const auto& devices = video ? video_devices : image_devices;
      const auto it = devices.find(path);
      return it != devices.end() ? it->second : recorded_device(video, path);
    });
    if (!gone) scan_log()->info("File back since the walk, keeping its row: {}", path);
    return gone;
  };
  std::vector<std::string> images = untaken_paths(known_images, image_taken);
  std::vector<std::string> videos = untaken_paths(known_videos, video_taken);
  if (walk_error_seen || out_of_reach) {
    images.clear();
    videos.clear();
  }
  std::erase_if(images, [&](const std::string& path) { return !decided_missing(false, path); });
  std::erase_if(videos, [&](const std::string& path) { return !decided_missing(true, path); });
  if (!stopping() && (!images.empty() || !videos.empty()) && !pending.empty()) {
    std::vector<VanishedRow> vanished;
    for (const bool video : {false, true}) {
      for (const auto& path : video ? videos : images) {
        VanishedRow row{video, 0, path, {}, std::nullopt};
        std::optional<ImageRecord> image;
        std::optional<VideoRecord> video_record;
        KnownFile from_lookup;
        const KnownFile* r = leftover_row(video, path, image, video_record, from_lookup);
        if (!r || r->folder_id != folder_id) continue;
        row.id = r->id;
        // The hash is of the whole row, read for these few only.
        if (!image && !video_record) {
          if (video) {
            if (auto read = media.get_video_by_path(path)) video_record.emplace(std::move(read.value()));
          } else if (auto read = media.get_image_by_path(path)) {
            image.emplace(std::move(read.value()));
          }
        }
        if (image && image->id == row.id) row.hash = image->hash;
        else if (video_record && video_record->id == row.id) row.hash = video_record->hash;
        if (known_files) {
          if (r->has_stamp) row.stamp = r->stamp;
        } else {
          try {
            row.stamp = recorded_stamp(c1, video, row.id);
          } catch (const db::Error&) {
            // Matched by content alone.
          }
        }
        vanished.push_back(std::move(row));
      }
    }
    std::vector<MoveCandidate> candidates;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      candidates.push_back({pending[k].is_video, pending[k].path, pending_stamps[k], &pending[k].known_hash, nullptr});
    }
    std::unordered_set<std::string> moved_from, moved_to;
    for (auto& match : move_matched_rows(c1, media, opener, vanished, candidates)) {
      changed = changed || match.moved;
      moved_from.insert(std::move(match.from));
      moved_to.insert(std::move(match.to));
    }
    if (!moved_to.empty()) {
      std::erase_if(images, [&](const std::string& p) { return moved_from.contains(p); });
      std::erase_if(videos, [&](const std::string& p) { return moved_from.contains(p); });
      std::vector<library_services::NewFile> still_new;
      std::vector<std::optional<FileStamp>> still_new_stamps;
      for (std::size_t k = 0; k < pending.size(); ++k) {
        if (moved_to.contains(pending[k].path)) continue;
        still_new.push_back(std::move(pending[k]));
        still_new_stamps.push_back(pending_stamps[k]);
      }
      pending = std::move(still_new);
      pending_stamps = std::move(still_new_stamps);
    }
  }
  {
    // The comparison is over: what it held goes before the new files are indexed, and back to the
    // system (some 25-30 MB at 100,000 files, taken on the walk's and the read's threads, whose
    // heaps would keep it for good), not kept for the indexing's decoders.
    const base::FreedTopsGoBack back_to_the_system;
    known_images.release();
    known_videos.release();
    std::vector<std::uint32_t>().swap(image_row_of);
    std::vector<std::uint32_t>().swap(video_row_of);
    std::vector<bool>().swap(image_taken);
    std::vector<bool>().swap(video_taken);
    listing.reset();
  }
  flush_new_files();
  if (path_hold.path_changing()) {
    // Whatever this scan did not reach is the next scan's, at the folder's new place.
    (void)scan_conn.close();
    return moved_during_run(folder_id);
  }
  write_stamps();
  if (disk_full) {
    (void)scan_conn.close();
    return failed(*disk_full);
  }
  if (stopping()) {
    // Shutdown: the files not reached keep their rows and are indexed by the next start's scan.
    (void)scan_conn.close();
    return failed(make_app_error("scan stopped", "check_folder_initial", metadata, "Folder scan stopped by shutdown",
                                 "The folder scan was stopped", "The folder will be scanned again at the next start"));
  }
  try {
    sync.finish_scan_coverage(c1, folder_id, scan_start, !walk_error_seen && !out_of_reach);
  } catch (const db::Error& e) {
    (void)scan_conn.close();
    return failed(app_error_from_database(e.what()));
  }
  if (!out_of_reach && device) {
    try {
      record_folder_device(c1, folder_id, *device);
    } catch (const db::Error& e) {
      scan_log()->warn("Could not record the device of folder {}: {}", folder_id, e.what());
    }
  }
  (void)scan_conn.close();
  if (out_of_reach) return folder_out_of_reach(dir, folder, "no media file found");
  if (reach.status == kFolderUnavailable && !queue.has_folder_watcher(folder_id)) {
    // The drive is back and nothing follows the folder. A running watcher follows its drive
    // through the mount table itself: replacing it here lost the files made between the old
    // watcher's end and the new one's watches.
    watch_folder(queue, folder_id);
  }

  // The rows of files gone go a batch at a time (a transaction a row made a deleted subfolder of
  // thousands take minutes), each file looked at once more inside the transaction that removes
  // its row.
  auto remove_vanished = [&](bool video, const std::vector<std::string>& paths) {
    const auto gone = [&](const std::string& path) { return still_missing(video, path); };
    for (std::size_t from = 0; from < paths.size(); from += kRemovalBatch) {
      const std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                           paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), from + kRemovalBatch)));
      metadata["deleted_file"] = batch.back();
      (void)media.process_deleted_files(batch, folder_id, video, gone);
    }
  };
  if (!images.empty()) {
    metadata["missing_images_count"] = std::to_string(images.size());
    remove_vanished(false, images);
    changed = true;
  }
  if (!videos.empty()) {
    metadata["missing_videos_count"] = std::to_string(videos.size());
    remove_vanished(true, videos);
    changed = true;
  }

  auto c2_opened = scan_conn.get(dir);
  if (!c2_opened) return failed(c2_opened.error());
  db::Db& c2 = **c2_opened;
  auto stats = count_pending_folder_work(c2, folder_id, folder.detect_faces, "check_folder_initial", metadata);
  if (!stats) return failed(stats.error());
  metadata["missing_image_embeddings_count"] = std::to_string(stats->missing_image_embeddings);
  metadata["missing_video_embeddings_count"] = std::to_string(stats->missing_video_embeddings);
  metadata["missing_image_faces_count"] = std::to_string(stats->missing_image_faces);
  metadata["missing_video_faces_count"] = std::to_string(stats->missing_video_faces);
  const bool due = changed || stats->missing_image_embeddings > 0 || stats->missing_video_embeddings > 0 ||
                   stats->missing_image_faces > 0 || stats->missing_video_faces > 0 || stats->updated_groups > 0 ||
                   stats->updated_faces > 0;
  metadata["folder_changed"] = due ? "true" : "false";
  if (due) queue::enqueue_follow_up_operations(queue, folder);
  // On the connection that counted: a write from another one would make it drop its memory map
  // before marking the folder checked, which cost as much as the counts.
  if (auto s = update_folder_status(c2, folder_id, "ready"); !s) return failed(s.error());
  if (auto m = mark_folder_checked(c2, folder_id, "check_folder_initial", metadata); !m) return m.error();
  if (auto closed = scan_conn.close(); !closed) return closed.error();
  scan_log()->info("Folder '{}' check completed in {}", folder.path,
                   scan_elapsed_text(std::chrono::steady_clock::now() - started));
  return {};
}

Result<void> process_file_changes(PersistentQueueHandle& queue, std::int64_t folder_id,
                                  const std::vector<std::string>& paths, db::Db* conn) {
  const auto& dir = queue.library_dir();
  auto& media = *queue.services().media;
  // As for the scan: a batch of the old place stops once the folder's path changes.
  const FolderPathGate::Hold path_hold(queue.folder_paths(), folder_id);
  if (path_hold.path_changing()) return moved_during_run(folder_id);
  // One connection for the batch's own reads and writes: each connection of its own was a
  // hand-out, and a first read that had to drop what another connection's writes made stale.
  std::optional<db::Db> own;
  if (!conn) {
    auto opened = db::open_library_database(dir);
    if (!opened) return opened.error();
    own.emplace(std::move(*opened));
    conn = &*own;
  }
  struct CloseOwn {
    std::optional<db::Db>& own;
    ~CloseOwn() {
      if (own) (void)db::close_database(std::move(*own));
    }
  } close_own{own};
  auto folder = get_folder(*conn, folder_id);
  if (!folder) return folder.error();
  // Files of a drive that went away are out of reach, not deleted: the batch waits for the scan
  // that finds the drive again.
  std::optional<FolderReachMap> reach_map;
  if (auto reach = read_folder_reach(*conn, folder_id); reach) {
    reach_map.emplace(folder->path, reach->device);
    if (reach_map->root() != RootReach::Present) {
      scan_log()->warn("Folder '{}' is out of reach; leaving {} changed paths to its next scan", folder->path,
                       paths.size());
      return {};
    }
  }
  // The folder's row as read above decides for every path of the batch, where each path read it
  // again twice or three times.
  const library_services::FolderRules rules{folder_id, folder->path, folder->to_optimize};
  const std::unordered_set<std::string> moved = move_renamed_files(media, *conn, rules, paths);
  FolderFileOpener opener(folder->path);
  // Kept by the queue from one batch to the next: a set of names of its own made and removed a
  // directory, and looked through the whole temporary folder, for every batch.
  PersistentQueueHandle::ReadingNames names(queue);
  db::Db* const opened = conn;
  // A file the batch cannot index, or whose picture cannot be made, is named on the folder's card
  // now, as the full scan names it; a write the full disk refused is no fault of the file's.
  auto& sync = *queue.services().sync;
  auto record_failure = [&](const std::string& path, const Result<void>& done) {
    if (!done && !is_disk_full(done.error())) record_file_issue(sync, *opened, folder_id, path, record_reason(done.error()));
  };
  // Files found deleted wait here and go together, before the batch touches any other file and
  // at its end, so that the rows change in the order of the paths. Each is looked at again inside
  // the transaction that removes its row: one put back meanwhile (a restore from the trash brings
  // its row back with it) keeps its row.
  std::vector<std::string> deleted_images, deleted_videos;
  const auto still_deleted = [](const std::string& path) {
    std::error_code ec;
    return fs::status(path, ec).type() == fs::file_type::not_found;
  };
  auto remove_deleted = [&] {
    for (const bool video : {false, true}) {
      auto& deleted = video ? deleted_videos : deleted_images;
      if (deleted.empty()) continue;
      const auto results = media.process_deleted_files(deleted, folder_id, video, still_deleted);
      for (std::size_t k = 0; k < deleted.size() && k < results.size(); ++k) {
        if (!results[k]) {
          scan_log()->warn("Failed to process deleted file {}: {}", deleted[k], results[k].error().display_message);
        }
      }
      deleted.clear();
    }
  };
  for (const auto& path : paths) {
    if (path_hold.path_changing()) break;
    if (moved.contains(path)) continue;
    auto is_image_r = media.is_supported_image_in(path, rules);
    auto is_video_r = media.is_supported_video_in(path, rules);
    const bool is_image = is_image_r && *is_image_r;
    const bool is_video = is_video_r && *is_video_r;
    if (!is_image && !is_video) continue;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
      if (reach_map && !vanished_within_reach(*opened, *reach_map, is_video && !is_image, path)) {
        scan_log()->info("File out of reach, keeping its row: {}", path);
        continue;
      }
      scan_log()->info("File deleted: {}", path);
      auto& deleted = is_image ? deleted_images : deleted_videos;
      deleted.push_back(path);
      if (deleted.size() >= kRemovalBatch) remove_deleted();
      continue;
    }
    remove_deleted();
    // An unreachable or refused path keeps its row, its organisation and its embeddings.
    if (ec) continue;
    // Read through a descriptor of the folder's own file (none: it is reached through a link or
    // gone since), whose stamp, taken before the file is read, is the one recorded: an edit
    // made meanwhile shows at the next scan.
    const int fd = opener.open(path);
    if (fd < 0) {
      scan_log()->info("Not reading {} now: it cannot be opened inside its folder ({})", path, std::strerror(errno));
      continue;
    }
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close{fd};
    std::optional<FileStamp> stamp;
    if (struct stat st {}; ::fstat(fd, &st) == 0) stamp = stamp_from(st);
    const std::string read_name = names->name(fd, path);
    if (read_name.empty()) continue;
    struct Forget {
      library_services::DescriptorNames& names;
      const std::string& name;
      ~Forget() { names.forget(name); }
    } forget{*names, read_name};
    // A known row whose bytes were found unchanged (`id`, with the time it holds) takes the file's
    // modification time too when that moved on.
    auto record_stamp = [&](std::int64_t id = 0, std::int64_t row_time = 0) {
      if (!stamp) return;
      std::optional<std::int64_t> time;
      if (id != 0) {
        const auto seconds = modified_seconds(*stamp);
        if (seconds != row_time) time = seconds;
      }
      try {
        // A batch of an unchanged file (a watcher's event for a file only opened) writes nothing.
        if (id != 0 && !time) {
          if (auto recorded = recorded_stamp(*opened, !is_image, id); recorded && *recorded == *stamp) return;
        }
        auto held = queue.hold_queue_writes();
        record_file_stamps(*opened, folder_id, {{!is_image, id, path, *stamp, time}});
      } catch (const db::Error& e) {
        scan_log()->warn("Could not record the file stamp of {}: {}", path, e.what());
      }
    };
    if (is_image) {
      auto known = media.get_image_by_path(path);
      if (!known) {
        auto opt = media.should_optimize_image_in(path, rules);
        // An image to optimise is rewritten beside its path, which the descriptor's name has not.
        const bool optimize = opt && *opt;
        auto added = optimize ? media.process_new_file(path, folder_id, "", true, folder->max_side_size, std::nullopt)
                              : media.process_new_file(read_name, folder_id, "", false, folder->max_side_size, path);
        record_failure(path, added);
        if (added) record_stamp();
        // The indexer makes the thumbnail beside the row and keeps quiet when it cannot: asked
        // again, a thumbnail that exists is kept as it is, and one that failed names its reason.
        if (added && !optimize) {
          if (auto row = media.get_image_by_path(path); row) record_failure(path, media.make_image_thumbnail(*row, read_name));
        }
        continue;
      }
      auto hash = media.calculate_file_hash(read_name);
      if (!hash) {
        scan_log()->warn("Failed to calculate hash for {}: {}", path, hash.error().display_message);
        continue;
      }
      bool optimize = false;
      bool reprocess = *hash != known->hash;
      if (!known->is_optimized) {
        auto opt = media.should_optimize_image_in(path, rules);
        optimize = opt && *opt;
        reprocess = reprocess || optimize;
      }
      bool recorded = true;
      // Read again through the descriptor just hashed, unless the optimiser writes beside it.
      const std::string& reread = optimize ? std::string() : read_name;
      if (reprocess) {
        auto redone = media.process_changed_image_file(folder_id, *hash, *known, optimize, folder->max_side_size, reread);
        record_failure(path, redone);
        recorded = redone.ok();
      }
      if (recorded && !optimize) {
        if (reprocess) record_stamp();
        else record_stamp(known->id, known->modified_at);
      }
      record_failure(path, media.make_image_thumbnail(*known, reread));
      continue;
    }
    auto known = media.get_video_by_path(path);
    if (!known) {
      auto added = media.process_new_video(read_name, folder_id, "", path);
      record_failure(path, added);
      if (added) record_stamp();
      if (added) {
        if (auto row = media.get_video_by_path(path); row) record_failure(path, media.make_video_thumbnail(*row, read_name));
      }
      continue;
    }
    auto hash = media.calculate_file_hash(read_name);
    if (!hash) {
      scan_log()->warn("Failed to calculate hash for {}: {}", path, hash.error().display_message);
      continue;
    }
    bool recorded = true;
    const bool edited = *hash != known->hash;
    if (edited) {
      auto redone = media.process_changed_video_file(folder_id, *hash, *known, read_name);
      if (!redone) scan_log()->error("Failed to process edited file {}: {}", path, redone.error().display_message);
      record_failure(path, redone);
      recorded = redone.ok();
    }
    if (recorded && edited) record_stamp();
    if (recorded && !edited) record_stamp(known->id, known->modified_at);
    record_failure(path, media.make_video_thumbnail(*known, read_name));
  }
  remove_deleted();
  {
    auto held = queue.hold_queue_writes();
    (void)update_counts(*opened, folder_id);
  }
  if (own) {
    auto closed = db::close_database(std::move(*own));
    own.reset();
    if (!closed) return closed.error();
  }
  return {};
}

}  // namespace kestrova::folders
