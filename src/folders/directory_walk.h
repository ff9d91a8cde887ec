// The walk of a library folder's tree, and the test of a stored path against the tree as it is.
//
// The walk holds each directory it lists open and reaches every subdirectory relative to that
// descriptor, refusing a link at the moment of the open. Walking by names instead lets a
// directory that is exchanged for a link between its listing and its opening lead the walk out
// of the folder, into any directory the user can read; by descriptors, what the walk lists is
// always inside the folder, whatever is renamed under it meanwhile.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::folders {

struct WalkError {
  std::string message;
  std::string path;  // the directory or entry that could not be read
};

// A file the walk met. `dir_fd` is the open directory that lists it as `name`; both are valid
// only while on_file runs. Asking about the file through them costs no second lookup of its
// path, and answers for the file the walk listed, whatever now stands at its path.
struct WalkedFile {
  const std::string& path;
  int dir_fd = -1;
  const char* name = nullptr;
};

// What a walk asks of its caller. A visitor is any type with these members; the walk is a
// template over it, so that the calls made for every entry (the skip test, and the file handed
// over) are direct calls, not calls through a function object.
//   bool skips(std::string_view name)         entries (files and directories) passed over
//   bool enters(const std::filesystem::path&) asked for every directory, the root included,
//                                             before it is opened
//   void on_file(const WalkedFile&)
//   void on_error(const WalkError&)

// Depth first, directories before their contents, in the order the file system lists them. The
// root is opened as named (a folder added through a link is walked); below it links are neither
// followed nor yielded as files, and a directory replaced by a link, or gone, between its listing
// and its opening is passed over like a link, not reported. Entry types come from the listing;
// only a file system that leaves them out is asked per entry. Other errors are reported and the
// walk goes on. Holds one descriptor per level of depth.
template <typename Visitor>
void walk_directory_tree(const std::filesystem::path& root, Visitor& visitor);

namespace walk_detail {

std::string failure_text(const std::filesystem::path& path, int error);

// Takes `dir_fd` over; it is closed when the listing ends. `dir_text` is `dir` followed by a
// separator, the prefix of every file path handed out: a file's path is that prefix and its name,
// joined as text in one reused buffer, where a path object per file cost an allocation and a
// parse of its components. Each subdirectory the visitor enters is opened relative to `dir_fd`
// and handed to `descend(child_fd, child)`, which takes that descriptor over.
template <typename Visitor, typename Descend>
void list_open_directory(int dir_fd, const std::filesystem::path& dir, const std::string& dir_text,
                         std::string& file_path, Visitor& visitor, Descend&& descend) {
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    visitor.on_error(WalkError{failure_text(dir, error), dir.string()});
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) visitor.on_error(WalkError{failure_text(dir, errno), dir.string()});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || visitor.skips(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) visitor.on_error(WalkError{failure_text(dir / name, errno), (dir / name).string()});
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      file_path.assign(dir_text).append(name);
      visitor.on_file(WalkedFile{file_path, ::dirfd(listing), entry->d_name});
      continue;
    }
    if (type != DT_DIR) continue;
    std::filesystem::path child = dir / name;
    if (!visitor.enters(child)) continue;
    const int child_fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      // A link (ELOOP, or ENOTDIR where the flags meet it that way), a file or nothing now stands
      // where the directory was listed: passed over as the walk passes over links.
      if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        visitor.on_error(WalkError{failure_text(child, errno), child.string()});
      }
      continue;
    }
    descend(child_fd, child);
  }
  ::closedir(listing);
}

template <typename Visitor>
void walk_open_directory(int dir_fd, const std::filesystem::path& dir, const std::string& dir_text,
                         std::string& file_path, Visitor& visitor) {
  list_open_directory(dir_fd, dir, dir_text, file_path, visitor, [&](int child_fd, const std::filesystem::path& child) {
    walk_open_directory(child_fd, child, child.string() + '/', file_path, visitor);
  });
}

// The root opened as the walk opens it, with the prefix of its files' paths; -1 after reporting
// the failure to `visitor`.
template <typename Visitor>
int open_root(const std::filesystem::path& root, Visitor& visitor, std::string& root_text) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    visitor.on_error(WalkError{failure_text(root, errno), root.string()});
    return -1;
  }
  // Joined as `root / name` would be: no second separator after a root that ends in one.
  root_text = root.string();
  if (!root_text.empty() && root_text.back() != '/') root_text += '/';
  return fd;
}

// One directory's part of a gathered walk: what it listed before each of its subdirectories, and
// after the last, around the parts of those subdirectories.
template <typename Share>
struct GatheredDirectory {
  std::vector<Share> shares = std::vector<Share>(1);
  std::vector<GatheredDirectory*> children;  // shares[k] comes before children[k]
};

template <typename Share, typename Visitor>
void join_in_walk_order(GatheredDirectory<Share>& dir, const Visitor& visitor, Share& out) {
  for (std::size_t k = 0; k < dir.shares.size(); ++k) {
    visitor.join(out, std::move(dir.shares[k]));
    if (k < dir.children.size()) join_in_walk_order(*dir.children[k], visitor, out);
  }
}

}  // namespace walk_detail

// The same walk's findings gathered on up to `threads` threads: subdirectories are listed beside
// one another, each into parts of its own, and the parts are joined in the order the single walk
// meets them, so the result does not depend on which thread listed what. Every thread shares the
// visitor, which is asked
//   bool skips(std::string_view name) const        as above, from any thread
//   bool enters(const std::filesystem::path&) const
//   void on_file(const WalkedFile&, Share&) const   each call hands over the part it fills, which
//   void on_error(const WalkError&, Share&) const   only the calling thread holds meanwhile
//   void join(Share& into, Share&& part) const      once every directory is listed
// At most kWaitingDirectories directories wait open for a thread; past that a thread goes on into
// the directory it met, as the single walk does, holding one descriptor per level of depth.
template <typename Share, typename Visitor>
Share gather_directory_tree(const std::filesystem::path& root, const Visitor& visitor, unsigned threads);

namespace walk_detail {

inline constexpr std::size_t kWaitingDirectories = 64;

template <typename Share, typename Visitor>
class TreeGathering {
 public:
  TreeGathering(const Visitor& visitor, unsigned threads) : visitor_(visitor), threads_(std::max(1u, threads)) {}
  TreeGathering(const TreeGathering&) = delete;
  TreeGathering& operator=(const TreeGathering&) = delete;
  ~TreeGathering() { join_helpers(); }

  Share run(const std::filesystem::path& root) {
    Share out;
    if (!visitor_.enters(root)) return out;
    GatheredDirectory<Share>& top = directories_.emplace_back();
    Filler filler{visitor_, &top.shares.back()};
    std::string root_text;
    if (const int fd = open_root(root, filler, root_text); fd >= 0) {
      {
        std::lock_guard lock(mutex_);
        busy_ = 1;
      }
      listed(fd, root, root_text, top);
      help();
      join_helpers();
      if (failure_) std::rethrow_exception(failure_);
    }
    join_in_walk_order(top, visitor_, out);
    return out;
  }

 private:
  struct Filler {
    const Visitor& visitor;
    Share* share;
    bool skips(std::string_view name) const { return visitor.skips(name); }
    bool enters(const std::filesystem::path& dir) const { return visitor.enters(dir); }
    void on_file(const WalkedFile& file) const { visitor.on_file(file, *share); }
    void on_error(const WalkError& error) const { visitor.on_error(error, *share); }
  };
  struct Waiting {
    int fd;
    std::filesystem::path dir;
    GatheredDirectory<Share>* into;
  };

  void list(int fd, const std::filesystem::path& dir, const std::string& dir_text, GatheredDirectory<Share>& into) {
    Filler filler{visitor_, &into.shares.back()};
    std::string file_path;
    list_open_directory(fd, dir, dir_text, file_path, filler, [&](int child_fd, const std::filesystem::path& child) {
      GatheredDirectory<Share>* below = nullptr;
      {
        std::lock_guard lock(mutex_);
        below = &directories_.emplace_back();
      }
      into.children.push_back(below);
      into.shares.emplace_back();
      filler.share = &into.shares.back();
      if (!offer(child_fd, child, *below)) list(child_fd, child, child.string() + '/', *below);
    });
  }

  bool offer(int fd, const std::filesystem::path& dir, GatheredDirectory<Share>& into) {
    if (threads_ == 1) return false;
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kWaitingDirectories) return false;
    waiting_.push_back(Waiting{fd, dir, &into});
    if (helpers_.size() + 1 < threads_) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        // The threads already there, and the caller's, list it.
      }
    }
    changed_.notify_one();
    return true;
  }

  // Lists one directory taken off the waiting ones (or the root) and counts it done, whatever
  // the listing threw: the first failure is the gathering's.
  void listed(int fd, const std::filesystem::path& dir, const std::string& dir_text, GatheredDirectory<Share>& into) {
    try {
      list(fd, dir, dir_text, into);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    if (--busy_ == 0 && waiting_.empty()) changed_.notify_all();
  }

  // Lists waiting directories until every directory is listed.
  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty() || busy_ == 0; });
      if (waiting_.empty()) return;
      Waiting next = std::move(waiting_.back());
      waiting_.pop_back();
      ++busy_;
      lock.unlock();
      listed(next.fd, next.dir, next.dir.string() + '/', *next.into);
      lock.lock();
    }
  }

  void join_helpers() {
    for (auto& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
  }

  const Visitor& visitor_;
  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<GatheredDirectory<Share>> directories_;  // never moves a directory once made
  std::vector<Waiting> waiting_;
  std::size_t busy_ = 0;  // directories taken from waiting_, and the root, not yet listed
  std::vector<std::thread> helpers_;
  std::exception_ptr failure_;
};

}  // namespace walk_detail

template <typename Visitor>
void walk_directory_tree(const std::filesystem::path& root, Visitor& visitor) {
  if (!visitor.enters(root)) return;
  std::string root_text;
  const int fd = walk_detail::open_root(root, visitor, root_text);
  if (fd < 0) return;
  std::string file_path;
  walk_detail::walk_open_directory(fd, root, root_text, file_path, visitor);
}

template <typename Share, typename Visitor>
Share gather_directory_tree(const std::filesystem::path& root, const Visitor& visitor, unsigned threads) {
  walk_detail::TreeGathering<Share, Visitor> gathering(visitor, threads);
  return gathering.run(root);
}

// True when reaching `path` from `root` passes through a link below `root` (the file itself
// included): the walk cannot reach it, and whatever the name shows lies elsewhere. False for a
// path outside `root` or one whose lookup fails before it meets a link.
bool path_crosses_link(const std::filesystem::path& root, const std::string& path);

}  // namespace kestrova::folders
