/*
 * Opens and stats media files, and writes new ones under a hidden temporary name so that a
 * half-written file never stands at its final path. Both writers put the temporary in the target's
 * own directory and name it from the process id and one shared counter. write_temp_beside leaves
 * the rename to its caller, while write_thumbnail does its own. remove_stale_temporaries reads the
 * process id back out of such names, so the name format in the writers and the parsing there must
 * change together.
 */
#include "media/media_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "media/imaging.h"

namespace kestrova::media_files {

namespace {

// Shared by all threads: two writes for the same target in one process get different names, and
// the process id keeps processes apart.
std::atomic<uint64_t> g_temp_counter{0};

// Thumbnails are JPEG: a picture with transparency is laid on the gallery tile's own colour, so
// its transparent parts look as they do in the viewer.
constexpr imaging::Rgb kTileBackground{233, 230, 239};

std::string errno_text(int e) { return std::generic_category().message(e); }

}  // namespace

int open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, and the caller reads the reason from it.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Checked on the open descriptor, not the path, so the answer holds for the very file that is
  // returned.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  // O_NONBLOCK was wanted only for the open; the caller gets a descriptor with ordinary blocking
  // reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileTimes read_file_times(const std::string& path) {
  FileTimes t;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME, &sx) != 0) {
    t.error = errno_text(errno);
    return t;
  }
  t.ok = true;
  t.modified = sx.stx_mtime.tv_sec;
  // statx succeeds even without a birth time; only the returned mask tells whether stx_btime was
  // filled in.
  t.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return t;
}

TempFile write_temp_beside(const std::string& target, const std::vector<uint8_t>& bytes) {
  namespace fs = std::filesystem;
  TempFile out;
  const fs::path t(target);
  // For target /a/b.jpg, process 120 and counter 7 this gives /a/.b.jpg.120-7.tmp. The same
  // directory keeps the later rename within one file system.
  const fs::path temp = t.parent_path() / fmt::format(".{}.{}-{}.tmp", t.filename().string(), ::getpid(),
                                                       g_temp_counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.error = errno_text(errno);
    return out;
  }
  // fsync runs only after a complete write, so errno belongs to whichever step failed; it is saved
  // before close and unlink can change it.
  const bool written = file_io::write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    out.error = errno_text(e);
    return out;
  }
  out.ok = true;
  out.path = temp.string();
  return out;
}

void remove_stale_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // ".{name}.{pid}-{n}.tmp"
    const std::string name = it->path().filename().string();
    if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    // The last dot is taken because the name may hold dots itself: ".b.jpg.120-7" gives the tag
    // "120-7", from which 120 is parsed up to the '-'.
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view tag = stem.substr(dot + 1);
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(tag.data(), tag.data() + tag.size(), pid);
    // A process id of zero or below must not reach kill(), where it addresses process groups.
    if (parse_error != std::errc() || end == tag.data() + tag.size() || *end != '-' || pid <= 0) continue;
    // Signal 0 only tests for existence. EPERM means a live process of another user, so ESRCH
    // alone proves that the writer has ended.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (!it->is_regular_file(ec)) {
      // An error left in ec, say from an entry that has just vanished, would end the loop.
      ec.clear();
      continue;
    }
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

Result<void> write_thumbnail(const image_decoding::DecodedImage& decoded, const std::string& path,
                             std::string_view operation, const ErrorMetadata& metadata) {
  const imaging::Size size = imaging::thumbnail_size(decoded.source_width, decoded.source_height);
  // A JPEG side holds at most 65,535 pixels. A sliver of a picture (1 × 40,000) would otherwise be
  // resampled to 256 × 10,240,000 (gigabytes) before the encoder refused it.
  constexpr uint32_t kMaxJpegSide = 65535;
  if (size.width == 0 || size.height == 0 || size.width > kMaxJpegSide || size.height > kMaxJpegSide)
    return app_error_from_image(fmt::format("a {}x{} thumbnail exceeds the JPEG limit of {} pixels per side",
                                            size.width, size.height, kMaxJpegSide),
                                operation, metadata, "Failed to save image", "Could not save image", kDefaultAction);
  // Transparency is flattened before resampling, so the hidden colour of transparent pixels does
  // not bleed into the edges.
  const imaging::Image small =
      decoded.image.channels == 3
          ? imaging::resize(decoded.image, size.width, size.height, imaging::Filter::Lanczos3)
          : imaging::resize(imaging::flatten(decoded.image, kTileBackground), size.width, size.height,
                            imaging::Filter::Lanczos3);

  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path temp = target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(),
                                                            g_temp_counter.fetch_add(1));
  // 0600: a thumbnail shows the picture, and the library is its owner's alone.
  // Thumbnails live in <library>/thumbnails: a disk that is full is the library's.
  const auto library_full = [&](int e) { return e == ENOSPC || e == EDQUOT; };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && library_full(errno)) return library_disk_full_error(operation, target.parent_path().parent_path());
  if (fd < 0)
    return app_error_from_io(errno_text(errno), operation, metadata, "Failed to create thumbnail file",
                             "Could not create thumbnail image", "Please check if you have write permissions and try again");
  std::vector<uint8_t> jpeg;
  std::string error;
  bool ok = imaging::encode_jpeg(small, 75, jpeg, error);
  bool full = false;
  if (ok && !file_io::write_all(fd, jpeg.data(), jpeg.size())) {
    ok = false;
    full = library_full(errno);
    error = errno_text(errno);
  }
  ::close(fd);
  // The rename replaces an existing thumbnail in one step: a reader sees the old file or the new
  // one.
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno_text(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    if (full) return library_disk_full_error(operation, target.parent_path().parent_path());
    return app_error_from_image(error, operation, metadata, "Failed to save image", "Could not save image",
                                kDefaultAction);
  }
  return {};
}

}  // namespace kestrova::media_files
