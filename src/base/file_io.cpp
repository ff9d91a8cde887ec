#include "base/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crash_point.h"

namespace kestrova::file_io {
namespace {

int real_rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int real_link(int from_dir, const char* from, int to_dir, const char* to) { return ::linkat(from_dir, from, to_dir, to, 0); }

constexpr MoveCalls kRealCalls{real_rename_no_replace, real_link};
std::atomic<const MoveCalls*> g_calls{&kRealCalls};

// The answers of a file system that cannot do the operation at all, as opposed to one that
// refuses these particular files.
bool flag_refused(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }
bool links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EMLINK; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Makes the directory entry `name` (relative to `dir`) durable. Directories of some network and
// FUSE file systems cannot be flushed at all (EINVAL); there the file's own flush is all there is.
int flush_parent(int dir, const char* name) {
  const std::string text(name);
  const auto slash = text.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  Fd fd(::openat(dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != EOPNOTSUPP) return errno;
  return 0;
}

// Both names now hold the same file: the old one goes. A failure takes the new name back, so the
// caller sees a move that did not happen.
int drop_source(int from_dir, const char* from, int to_dir, const char* to) {
  if (::unlinkat(from_dir, from, 0) == 0) return 0;
  const int err = errno;
  ::unlinkat(to_dir, to, 0);
  return err;
}

int copy_then_remove(int from_dir, const char* from, int to_dir, const char* to, int refused) {
  Fd in(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return refused;
  Fd out(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return errno;
  crash_point::reach("file_move.created");
  auto fail = [&](int err) {
    ::unlinkat(to_dir, to, 0);
    return err;
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return fail(errno);
  }
  // A move keeps the file's permissions and times (a photo's modification time is often the
  // only date it has); file systems that cannot store them still get the bytes.
  (void)::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (const int err = flush_parent(to_dir, to); err != 0) return fail(err);
  crash_point::reach("file_move.copied");
  return drop_source(from_dir, from, to_dir, to);
}

// The no-replace rename or, where the file system refuses the flag, a hard link under the new
// name and the removal of the old one (regular files only). Where hard links are refused too,
// `last_step(errno of the refused flag)` decides.
template <typename LastStep>
int rename_or_link(int from_dir, const char* from, int to_dir, const char* to, LastStep last_step) {
  const MoveCalls* calls = g_calls.load(std::memory_order_acquire);
  if (calls->rename_no_replace(from_dir, from, to_dir, to) == 0) return 0;
  const int refused = errno;
  if (!flag_refused(refused)) return refused;
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return refused;
  if (calls->link(from_dir, from, to_dir, to) == 0) {
    if (const int err = flush_parent(to_dir, to); err != 0) {
      ::unlinkat(to_dir, to, 0);
      return err;
    }
    crash_point::reach("file_move.linked");
    return drop_source(from_dir, from, to_dir, to);
  }
  const int link_error = errno;
  if (!links_refused(link_error)) return link_error;
  return last_step(refused);
}

}  // namespace

bool reaches(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

BasicOutcome<ReadOnlyFile, OpenFailure> open_checked(const std::filesystem::path& path,
                                                     const std::function<bool(const std::filesystem::path&)>& allowed) {
  auto os_failure = [](int error) { return OpenFailure{false, std::generic_category().message(error)}; };
  // O_NONBLOCK so that opening a FIFO cannot hang; fstat then refuses it.
  ReadOnlyFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), 0, {});
  if (file.fd() < 0) return os_failure(errno);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return OpenFailure{false, "not a regular file"};
  // An unlinked file's descriptor path carries a " (deleted)" suffix that names nothing.
  if (st.st_nlink == 0) return os_failure(ENOENT);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), target, PATH_MAX);
  if (n < 0) return os_failure(errno);
  std::filesystem::path opened(std::string_view(target, static_cast<std::size_t>(n)));
  if (!opened.is_absolute() || !allowed(opened)) return OpenFailure{true, "outside the allowed files"};
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.path_ = std::move(opened);
  return file;
}

BasicOutcome<ReadOnlyFile, OpenFailure> open_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
  auto os_failure = [](int error) {
    // O_NOFOLLOW met a link: the path leads out of the directory walk, whatever the link names.
    return OpenFailure{error == ELOOP, std::generic_category().message(error)};
  };
  const OpenFailure outside{true, "outside the allowed files"};
  std::vector<std::string> names;
  {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
      if (r->empty() && std::next(r) == root.end()) break;  // "/photos/" ends with an empty element
      if (p == path.end() || *p != *r) return outside;
      ++p;
    }
    for (; p != path.end(); ++p) {
      const std::string name = p->string();
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return outside;
      names.push_back(name);
    }
  }
  if (names.empty() || !root.is_absolute()) return outside;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
    const int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    // A link to a directory fails as "not a directory" under O_DIRECTORY: it is a link all the same.
    struct stat step {};
    if (next < 0 && err == ENOTDIR && ::fstatat(dir, names[i].c_str(), &step, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(step.st_mode)) {
      err = ELOOP;
    }
    ::close(dir);
    dir = next;
    errno = err;
  }
  if (dir < 0) return os_failure(errno);
  // O_NONBLOCK so that opening a FIFO cannot hang; fstat then refuses it.
  const int fd = ::openat(dir, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  ::close(dir);
  ReadOnlyFile file(fd, 0, {});
  if (file.fd() < 0) return os_failure(open_error);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return OpenFailure{false, "not a regular file"};
  if (const int flags = ::fcntl(file.fd(), F_GETFL); flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), target, PATH_MAX);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.path_ = n > 0 ? std::filesystem::path(std::string_view(target, static_cast<std::size_t>(n))) : path;
  return file;
}

bool read_whole(const ReadOnlyFile& file, std::vector<std::uint8_t>& out, std::string& error) {
  // The size is a hint: read until the end wherever it is now.
  std::size_t filled = 0;
  out.resize(static_cast<std::size_t>(file.size()) + 1);
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::pread(file.fd(), out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return true;
}

int move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return rename_or_link(from_dir, from, to_dir, to,
                        [&](int refused) { return copy_then_remove(from_dir, from, to_dir, to, refused); });
}

int place_no_replace(int dir, const char* temporary, const char* name) {
  return rename_or_link(dir, temporary, dir, name, [&](int) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    crash_point::reach("file_place.checked");
    if (::renameat(dir, temporary, dir, name) != 0) return errno;
    return flush_parent(dir, name);
  });
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

bool is_prefix_of_file(const std::filesystem::path& shorter, const std::filesystem::path& longer) {
  Fd a(::open(shorter.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Fd b(::open(longer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!a.valid() || !b.valid()) return false;
  struct stat sa {}, sb {};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size > sb.st_size) return false;
  constexpr std::size_t kPiece = 1 << 16;
  std::vector<char> left(kPiece), right(kPiece);
  for (off_t offset = 0; offset < sa.st_size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kPiece, sa.st_size - offset));
    const ssize_t n = ::pread(a.get(), left.data(), want, offset);
    if (n <= 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::pread(b.get(), right.data() + got, static_cast<std::size_t>(n) - got, offset + static_cast<off_t>(got));
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    offset += n;
  }
  return true;
}

void set_move_calls_for_tests(const MoveCalls* calls) {
  g_calls.store(calls == nullptr ? &kRealCalls : calls, std::memory_order_release);
}

void create_private_directory(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  // Missing parents too are made 0700, as the XDG base directories ask of the folders an
  // application creates under them.
  std::vector<std::filesystem::path> missing;
  for (auto at = dir; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  ec.clear();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return;
    }
  }
  // Never another user's directory: only our own loses its bits.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    ec.assign(errno, std::generic_category());
  }
}

}  // namespace kestrova::file_io
