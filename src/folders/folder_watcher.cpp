// One recursive inotify watcher per local folder. A path becomes due once it has been quiet for
// the quiet period; due media paths are handed to the queue as one file-change batch. While a
// path that vanished waits, nothing is due until the whole folder has been quiet for the period:
// a file renamed twice, or moved into a folder that is renamed in turn, seconds apart, then
// reaches one batch with both of its ends, and its row moves instead of being removed. Lost
// events (IN_Q_OVERFLOW) turn into one full scan instead. A drive unmounted at or above the
// folder marks it out of reach at once; a change of the mount table at, above or below the
// folder (a drive plugged back, or taken away inside it) watches the tree again and scans it.
// A root that is not there when the watcher starts is waited for the same way, with the nearest
// directory above it watched too: when the root appears, it is watched and scanned.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "folders/folder_reach.h"
#include "folders/folders.h"
#include "folders/queue.h"

namespace kestrova::folders {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("folders");
  return logger;
}
const std::shared_ptr<spdlog::logger>& queue_log() {
  static const auto logger = logging::module_logger("queue");
  return logger;
}

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_below(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

// The paths of the folder's rows below `dir`: a directory moved away or renamed reports only
// its own name, and its files' rows would otherwise point at nothing until the next full scan.
std::vector<fs::path> known_media_below(const fs::path& library_dir, std::int64_t folder_id, const fs::path& dir) {
  std::vector<fs::path> out;
  auto opened = db::open_library_database(library_dir);
  if (!opened) return out;
  // Every path that starts with "dir/": from "dir/" up to "dir0", '0' following '/'.
  const std::string from = dir.string() + "/";
  const std::string to = dir.string() + "0";
  try {
    for (const char* sql : {"SELECT path FROM images WHERE path >= ?1 AND path < ?2 AND folder_id = ?3",
                            "SELECT path FROM videos WHERE path >= ?1 AND path < ?2 AND folder_id = ?3"}) {
      auto rows = opened->prepare(sql);
      rows.bind(1, from).bind(2, to).bind(3, folder_id);
      while (rows.step()) out.emplace_back(rows.column_text(0));
    }
  } catch (const db::Error& e) {
    log()->warn("Could not read the files below {}: {}", dir.string(), e.what());
  }
  (void)db::close_database(std::move(*opened));
  return out;
}

// A path of /proc/self/mountinfo, whose blanks and backslashes are written as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 3 < text.size() && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
      out += static_cast<char>((text[k + 1] - '0') * 64 + (text[k + 2] - '0') * 8 + (text[k + 3] - '0'));
      k += 3;
      continue;
    }
    out += text[k];
  }
  return out;
}

// The mount points at `root`, above it or below it, read from the mount table behind `fd`: a
// change among them is a drive of the folder plugged in or taken away.
std::set<std::string> mount_points_of(int fd, const fs::path& root) {
  std::set<std::string> out;
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return out;
  std::string table;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    table.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string root_text = root.lexically_normal().string();
  for (std::size_t begin = 0; begin < table.size();) {
    std::size_t end = table.find('\n', begin);
    if (end == std::string::npos) end = table.size();
    const std::string_view line(table.data() + begin, end - begin);
    begin = end + 1;
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const std::size_t stop = line.find(' ', at);
    const std::string point = unescape_mount_path(line.substr(at, stop == std::string_view::npos ? line.npos : stop - at));
    const fs::path p(point);
    if (point == root_text || is_below(p, root) || is_below(root, p)) out.insert(point);
  }
  return out;
}

class Inotify {
 public:
  explicit Inotify(const ApplicationDirectories& own) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), own_(own) {}
  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);  // releases every watch
  }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  int fd() const { return fd_; }

  // Adds a watch; the root follows a link, directories below it never do.
  bool add(const fs::path& dir, bool root) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask | (root ? 0u : IN_DONT_FOLLOW) | IN_ONLYDIR);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    return true;
  }

  // Watches every directory below `dir` and reports the files already inside it, which may have
  // been created before the watch existed.
  void add_tree(const fs::path& dir, const std::function<void(const fs::path&)>& on_existing) {
    if (own_.contains(dir) || !add(dir, false)) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec || fs::is_symlink(st)) {
        on_existing(it->path());
        continue;
      }
      if (fs::is_directory(st)) add_tree(it->path(), on_existing);
      on_existing(it->path());
    }
  }

  // Drops the watches of `dir` and every directory below it: moved out of the folder, they would
  // report what happens there under paths inside the folder. A move inside the folder watches
  // the tree again under its new name.
  void remove_tree(const fs::path& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == dir || is_below(it->second, dir)) {
        inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Watches `dir`, the nearest directory that exists above a root that does not, for a name
  // appearing in it. Kept apart from the folder's own directories: what happens there is no change
  // of the folder. Replaces the previous such watch.
  void watch_parent(const fs::path& dir) {
    unwatch_parent();
    constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    parent_wd_ = inotify_add_watch(fd_, dir.c_str(), kMask);
  }
  void unwatch_parent() {
    if (parent_wd_ >= 0) inotify_rm_watch(fd_, parent_wd_);
    parent_wd_ = -1;
  }
  bool is_parent(int wd) const { return wd >= 0 && wd == parent_wd_; }
  bool watching_parent() const { return parent_wd_ >= 0; }
  void parent_gone() { parent_wd_ = -1; }

  std::optional<fs::path> dir_of(int wd) const {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return std::nullopt;
    return it->second;
  }
  void forget(int wd) { dirs_.erase(wd); }

 private:
  int fd_;
  const ApplicationDirectories& own_;
  std::unordered_map<int, fs::path> dirs_;
  int parent_wd_ = -1;
};

// The nearest directory at or above `path` that exists (the file system's root at worst).
fs::path nearest_existing_directory(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(at, ec) || !at.has_relative_path()) return at;
    at = at.parent_path();
  }
}

}  // namespace

void watch_folder(PersistentQueueHandle& queue, std::int64_t folder_id) {
  auto opened = db::open_library_database(queue.library_dir());
  if (!opened) return;
  try {
    const auto& services = queue.services();
    if (services.cloud->cloud_source_for_folder(*opened, folder_id)) return;
    if (services.cloud->is_legacy_onedrive_folder(*opened, folder_id)) return;
    if (services.photos->apple_photos_source_exists(*opened, folder_id)) return;
  } catch (const db::Error&) {
    return;
  }
  (void)db::close_database(std::move(*opened));
  PersistentQueueHandle* q = &queue;
  queue.spawn_tracked([q, folder_id] {
    auto watched = start_watching_folder(folder_id, *q);
    if (!watched) queue_log()->warn("Cannot watch folder {}: {}", folder_id, watched.error().display_message);
  });
}

Result<void> start_watching_folder(std::int64_t folder_id, PersistentQueueHandle& queue) {
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  auto folder = get_folder(queue.library_dir(), folder_id);
  if (!folder) return folder.error();
  const std::string display = folder_display_name(folder->path, folder->name);
  auto stop = queue.register_folder_watcher(folder_id);

  const ApplicationDirectories own(queue.library_dir());
  Inotify inotify(own);
  if (inotify.fd() < 0) {
    return app_error_from_watcher(std::strerror(errno), "start_watching_folder", metadata,
                                  "Failed to create file system watcher", "Could not set up automatic folder monitoring",
                                  "Try using manual refresh instead of automatic monitoring");
  }
  const fs::path root(folder->path);
  const bool valid = is_valid_folder_path(folder->path);
  if (valid && own.covers(root)) {
    log()->info("Not watching folder {}: it lies inside the application's own directories", folder_id);
    return {};
  }
  const auto watch_failed = [&](const char* cause) {
    return app_error_from_watcher(cause, "start_watching_folder", metadata,
                                  fmt::format("Failed to start watching folder at path {}", folder->path),
                                  "Could not monitor folder for changes",
                                  "Check if the folder exists and you have access permissions");
  };
  if (!valid) return watch_failed("Path not found");
  // The mount table: a drive at, above or below the folder plugged in or taken away. Read before
  // the first watches, so that a drive mounted while they are put in place is a change.
  const int mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  struct CloseMounts {
    int fd;
    ~CloseMounts() {
      if (fd >= 0) ::close(fd);
    }
  } close_mounts{mounts_fd};
  std::set<std::string> mounts = mount_points_of(mounts_fd, root);
  // A root that is not there (a drive not plugged in, a directory not made yet) is waited for:
  // the mount table and the nearest directory above it tell when it appears.
  bool root_missing = false;
  if (!inotify.add(root, true)) {
    if (errno != ENOENT) return watch_failed(std::strerror(errno));
    root_missing = true;
  }
  // Existing subdirectories; their present files are not changes. Asked again when a drive of
  // the folder returns: a directory already watched keeps its watch.
  auto watch_subdirectories = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // The type the listing gave: a look at every file, beside the start-up scan's own walk of the
      // same files, slowed that walk by as much as it took. A link is never followed.
      std::error_code sec;
      const bool link = it->is_symlink(sec);
      if (sec || link) continue;
      const bool directory = it->is_directory(sec);
      if (sec || !directory) continue;
      if (own.contains(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      inotify.add(it->path(), false);
    }
  };
  if (!root_missing) watch_subdirectories();
  // While the root is missing, the nearest directory above it is watched for the next step of
  // its path to appear.
  fs::path awaited_from;
  bool look_again = false;  // a step appeared before its directory was watched
  auto await_root = [&] {
    const fs::path parent = nearest_existing_directory(root.parent_path());
    if (parent == awaited_from && inotify.watching_parent()) return;  // a name of no interest appeared there
    log()->info("Folder {}: {} is not there; watching {} and the mount table for it", folder_id, folder->path,
                parent.string());
    awaited_from = parent;
    inotify.watch_parent(parent);
    if (nearest_existing_directory(root) != parent) look_again = true;
  };
  if (root_missing) await_root();

  const auto& timings = queue.timings();
  std::map<fs::path, Clock::time_point> pending;
  // Since the last event of the folder, and since the oldest vanished path still waiting.
  Clock::time_point last_event = Clock::now();
  std::optional<Clock::time_point> vanished_since;
  auto touch = [&](const fs::path& p) {
    last_event = Clock::now();
    pending[p] = last_event;
  };
  auto vanished = [&](const fs::path& p) {
    touch(p);
    if (!vanished_since) vanished_since = last_event;
  };
  // However busy the folder stays, a vanished path waits no longer than this.
  const auto longest_wait = timings.watcher_quiet_period * 12;
  std::vector<char> buffer(64 * 1024);

  // Marks the folder out of reach at once when its root is; whatever the answer, a scan follows
  // and settles the folder's state, keeping every row out of reach.
  auto mounts_changed = [&](const char* why) {
    log()->info("Folder {}: {}; scanning it", folder_id, why);
    mounts = mount_points_of(mounts_fd, root);  // the table's own notice of this change is no second one
    if (auto reach = FolderReachMap::of_folder(queue.library_dir(), folder_id);
        reach && reach->root() != RootReach::Present) {
      (void)update_folder_status(queue.library_dir(), folder_id, std::string(kFolderUnavailable));
    }
    if (inotify.add(root, true)) {
      root_missing = false;
      inotify.unwatch_parent();
      watch_subdirectories();
    } else {
      root_missing = true;
      await_root();
    }
    queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder_id), 1,
                           "Scanning folder", "Full scan of " + display);
  };
  // A name appeared in the directory watched above the missing root: the root itself, or a
  // directory on the way to it.
  auto look_for_root = [&] {
    if (!own.covers(root) && inotify.add(root, true)) {
      log()->info("Folder {}: {} is there again; scanning it", folder_id, folder->path);
      root_missing = false;
      inotify.unwatch_parent();
      watch_subdirectories();
      queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder_id), 1,
                             "Scanning folder", "Full scan of " + display);
    } else {
      await_root();
    }
  };

  auto recovery_scan = [&] {
    pending.clear();
    log()->warn("Filesystem watcher reported missed events for folder {}; scheduling a full scan", folder_id);
    queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder_id), 1,
                           "Scanning folder", "Recovering missed file changes in " + display);
  };

  while (!queue.cancellation().is_cancelled() && !stop->load()) {
    pollfd pfds[2] = {{inotify.fd(), POLLIN, 0}, {mounts_fd, POLLPRI, 0}};
    const int ready = ::poll(pfds, 2, static_cast<int>(timings.watcher_receive_timeout.count()));
    bool overflow = false;
    bool unmounted = false;
    bool parent_changed = false;
    if (ready > 0 && (pfds[1].revents & (POLLPRI | POLLERR))) {
      unmounted = mount_points_of(mounts_fd, root) != mounts;
    }
    if (ready < 0 && errno != EINTR) {
      log()->error("Error in file watcher: {}", std::strerror(errno));
    } else if (ready > 0 && (pfds[0].revents & POLLIN)) {
      if (timings.watcher_read_delay.count() > 0) std::this_thread::sleep_for(timings.watcher_read_delay);
      for (;;) {
        const ssize_t n = ::read(inotify.fd(), buffer.data(), buffer.size());
        if (n <= 0) {
          if (n < 0 && errno != EAGAIN && errno != EINTR) log()->error("Error in file watcher: {}", std::strerror(errno));
          break;
        }
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
          }
          if (inotify.is_parent(ev->wd)) {
            if (ev->mask & IN_IGNORED) inotify.parent_gone();
            parent_changed = true;
            continue;
          }
          auto dir = inotify.dir_of(ev->wd);
          // The file system of a watched directory went away: nothing below it was deleted.
          if (ev->mask & IN_UNMOUNT) {
            unmounted = true;
            continue;
          }
          if (ev->mask & IN_IGNORED) {
            inotify.forget(ev->wd);
            continue;
          }
          if (!dir) continue;
          const fs::path path = ev->len > 0 ? *dir / std::string(ev->name) : *dir;
          if (ev->mask & IN_ATTRIB) continue;  // metadata only: not a change of the file
          if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) {
            // A subdirectory moved away or renamed: each of its known files is gone from here
            // (a rename shows its files again under the new name, and their rows move there).
            vanished(path);
            inotify.remove_tree(path);
            for (const auto& known : known_media_below(queue.library_dir(), folder_id, path)) vanished(known);
            continue;
          }
          if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
            // A new subdirectory: watch it and everything already in it.
            touch(path);
            inotify.add_tree(path, touch);
            continue;
          }
          if (ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
            vanished(path);
          } else if (ev->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE)) {
            touch(path);
          }
        }
      }
    }
    if (unmounted) mounts_changed("a drive of the folder was plugged in or taken away");
    else if ((parent_changed || look_again) && root_missing) {
      look_again = false;
      look_for_root();
    }
    if (overflow) {
      recovery_scan();
      vanished_since.reset();
      continue;
    }
    const auto now = Clock::now();
    std::vector<fs::path> due;
    if (vanished_since) {
      // Every waiting path at once, so that a vanished one meets the paths that appeared since.
      if (now - last_event >= timings.watcher_quiet_period || now - *vanished_since >= longest_wait) {
        for (auto& [p, at] : pending) due.push_back(p);
        pending.clear();
        vanished_since.reset();
      }
    } else {
      for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second >= timings.watcher_quiet_period) {
          due.push_back(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (due.empty()) continue;
    std::sort(due.begin(), due.end());
    std::vector<std::string> batch;
    for (const auto& p : due) {
      const std::string text = p.string();
      if (!utf8::is_valid(text)) {
        log()->warn("Invalid path encoding: {}", text);
        continue;
      }
      auto is_image = queue.services().media->is_supported_image_file(text, folder_id);
      auto is_video = queue.services().media->is_supported_video_file(text, folder_id);
      if ((is_image && *is_image) || (is_video && *is_video)) batch.push_back(text);
    }
    if (!batch.empty()) {
      queue.submit_operation(queue::OperationKind::process_file_changes(folder_id, std::move(batch)), 2,
                             "Processing file changes", "Processing detected file changes in " + display);
    }
  }
  return {};
}

}  // namespace kestrova::folders
