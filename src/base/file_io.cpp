#include "base/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrova::file_io {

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

}  // namespace kestrova::file_io
