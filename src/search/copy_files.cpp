/*
 * Opens the nameless files that hold a vector copy's floats and codes, and moves bytes to and from
 * them at given offsets. A writer asks first whether the disk keeps its margin, then writes. A
 * refusal comes back as false or -1, so the caller can keep the data in memory, while a failed
 * read of codes throws.
 */
#include "search/copy_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace kestrova::search::vector_index {

std::atomic<bool> g_refuse_float_file{false};

namespace {

// What the copy's files leave free on the library's disk at the least. The database, its log and
// the thumbnails share that disk: a copy that filled it would fail the user's next edit, and
// being a copy, it is the one to give way.
constexpr std::uint64_t kFreeSpaceMargin = 256ULL << 20;
// Set by tests: the free space every file system reports, in bytes.
std::atomic<std::uint64_t> g_reported_free_space{0};
std::atomic<bool> g_report_free_space{false};

}  // namespace

bool leaves_margin(int fd, std::uint64_t bytes) {
  std::uint64_t free = 0;
  if (g_report_free_space) {
    free = g_reported_free_space.load();
  } else {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return true;
    free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // The first test guards the unsigned subtraction, which would wrap to a huge number if bytes
  // exceeded free. With 300 MiB free, 40 MiB more leaves 260 and passes; 50 MiB more leaves 250
  // and is refused.
  return free >= bytes && free - bytes >= kFreeSpaceMargin;
}

bool pread_all(int fd, void* data, std::size_t bytes, off_t offset) {
  auto* to = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, to, bytes, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    bytes -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool pwrite_all(int fd, const void* data, std::size_t bytes, off_t offset) {
  const auto* from = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = g_refuse_float_file ? -1 : ::pwrite(fd, from, bytes, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    bytes -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

int open_unnamed_file(const std::string& database_file) {
  std::vector<std::filesystem::path> folders;
  if (!database_file.empty()) folders.push_back(std::filesystem::path(database_file).parent_path());
  std::error_code ec;
  if (auto temp = std::filesystem::temp_directory_path(ec); !ec) folders.push_back(temp);
  for (const auto& folder : folders) {
    if (g_refuse_float_file) break;
    // O_TMPFILE without O_EXCL lets linkat name the file later, as FloatFile::persist does. Where
    // that open fails, the file made below is unlinked at once and lives on only through its
    // descriptor.
    if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
    std::string name = (folder / ".search-vectors-XXXXXX").string();
    if (const int fd = ::mkostemp(name.data(), O_CLOEXEC); fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
  }
  return -1;
}

CodeFile::~CodeFile() {
  if (fd >= 0) ::close(fd);
}

// Both from and count are in vectors, not bytes. The result points into the block's own codes or
// into buffer, so it holds only while both stay as they are.
const std::uint8_t* CodeBlock::fine_data(std::size_t from, std::size_t count, std::vector<std::uint8_t>& buffer) const {
  if (const std::uint8_t* in_place = fine_in_place()) return in_place + from * kPackedBytes;
  buffer.resize(count * kPackedBytes);
  if (!pread_all(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset + from * kPackedBytes))) {
    throw db::Error(fmt::format("failed to read the search copy's code file: {}", std::strerror(errno)));
  }
  return buffer.data();
}

void report_free_space_for_tests(std::optional<std::uint64_t> bytes) {
  // The number is stored before the flag, so a check that sees the flag newly set also reads this
  // number.
  g_reported_free_space = bytes.value_or(0);
  g_report_free_space = bytes.has_value();
}

void refuse_vector_file_writes(bool refused) { g_refuse_float_file = refused; }

}  // namespace kestrova::search::vector_index
