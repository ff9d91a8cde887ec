// The files a vector copy keeps beside the library, and the disk's margin they leave: the float
// file (every vector's floats, one slot after another) and the code file a build spills its full
// blocks' fine halves to. Both have no name (they go with the last copy using them), sit beside
// the database where the folder takes one. The floats are read with pread; the codes are mapped.
//
// What must stay true: a slot, once written, never changes (copies share the file and only
// append); a copy is published only after its float file is sealed; a file the disk does not take
// (full, read-only, or short of the margin) costs memory, never a failed search: from the first
// slot or block it refuses, the rest stays on the heap; a float file is named (persist) only when
// every slot is on disk.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "library/db.h"
#include "search/vector_index.h"

namespace kestrova::search::vector_index {

// Set by tests: the copy's files behave as on a disk that takes nothing more.
extern std::atomic<bool> g_refuse_float_file;

// Whether the file system of `fd` can take `bytes` more and still keep 256 MiB free. A file
// system that cannot say is trusted.
bool leaves_margin(int fd, std::uint64_t bytes);
// Reads `bytes` at `offset` whole; false on an error or the file's end.
bool pread_all(int fd, void* data, std::size_t bytes, off_t offset);
// Writes `bytes` at `offset` whole; false when the file takes no more (or the tests refuse it).
bool pwrite_all(int fd, const void* data, std::size_t bytes, off_t offset);
// A file with no name beside the database, else in the temporary folder; -1 when no folder takes
// one (or the tests refuse the copy's files).
int open_unnamed_file(const std::string& database_file);

class FloatFile {
 public:
  // `base`, when open, is a saved copy's float file holding its first `base_slots` slots; it is
  // only read, and the slots appended from here on go to a file of this process's own, so two
  // processes that loaded the same saved copy never write into one file.
  explicit FloatFile(const std::string& database_file, int base = -1, std::size_t base_slots = 0)
      : base_fd_(base), base_slots_(base < 0 ? 0 : base_slots) {
    fd_ = open_unnamed_file(database_file);
    // A search reads a few hundred slots spread over the file: read ahead of one, the kernel
    // only walks pages no search asked for.
    for (const int fd : {fd_, base_fd_}) {
      if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    // No folder takes the file (a full or read-only disk): the floats stay in memory, as large
    // as the vectors, rather than the search failing.
    if (fd_ < 0) file_slots_ = 0;
  }
  ~FloatFile() {
    if (fd_ >= 0) ::close(fd_);
    if (base_fd_ >= 0) ::close(base_fd_);
  }
  FloatFile(const FloatFile&) = delete;
  FloatFile& operator=(const FloatFile&) = delete;

  std::uint32_t append(const float* v) {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), v, v + kDimensions);
    const auto slot = static_cast<std::uint32_t>(base_slots_ + written_ + pending_.size() / kDimensions - 1);
    if (pending_.size() >= kFlushVectors * kDimensions) flush();
    return slot;
  }

  std::size_t slots() {
    std::lock_guard lock(mutex_);
    return base_slots_ + written_ + pending_.size() / kDimensions;
  }

  // Gives the file the name `path` once every slot is on disk, so a saved copy can use it after a
  // restart, and answers how many slots the named file holds; nothing when it cannot be named
  // (slots kept in memory, a loaded base, a file that was never unnamed, or another file system).
  std::optional<std::size_t> persist(const std::string& path) {
    std::lock_guard lock(mutex_);
    flush();
    if (base_fd_ >= 0 || fd_ < 0 || written_ > file_slots_.load() || !memory_.empty()) return std::nullopt;
    if (::fdatasync(fd_) != 0) return std::nullopt;
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    ::unlink(path.c_str());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::nullopt;
    return written_;
  }

  // Writes out what is buffered: a copy is published only after this.
  void seal() {
    std::lock_guard lock(mutex_);
    flush();
  }

  // Asks the file for a sealed slot's floats ahead of read(): the reads of a search's few hundred
  // slots then wait on the disk side by side, where each waited for the one before it when the
  // file's pages were not in memory. Nothing for a slot kept in memory.
  void will_read(std::uint32_t slot) const {
    constexpr std::size_t kBytes = kDimensions * sizeof(float);
    const auto [fd, at] = place_of(slot);
    if (fd == fd_ && at >= file_slots_.load()) return;
    (void)::posix_fadvise(fd, static_cast<off_t>(std::size_t{at} * kBytes), kBytes, POSIX_FADV_WILLNEED);
  }

  // The floats of a sealed slot when no disk read is needed for them (the kernel's cache holds
  // them, or the slot is kept in memory); false when they are to be read with read(), which waits
  // for the disk. What a false leaves in `out` is to be overwritten.
  bool read_cached(std::uint32_t slot, float* out) const {
    constexpr std::size_t kBytes = kDimensions * sizeof(float);
    const auto [fd, at] = place_of(slot);
    if (fd == fd_ && at >= file_slots_.load()) {
      read(slot, out);
      return true;
    }
    if (!nowait_.load(std::memory_order_relaxed)) return false;
    iovec io{out, kBytes};
    const ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(std::size_t{at} * kBytes), RWF_NOWAIT);
    // A file system that cannot read without waiting says so once; its reads then all wait.
    if (n < 0 && errno == EOPNOTSUPP) nowait_.store(false, std::memory_order_relaxed);
    return n == static_cast<ssize_t>(kBytes);
  }

  // The floats of a sealed slot.
  void read(std::uint32_t slot, float* out) const {
    constexpr std::size_t kBytes = kDimensions * sizeof(float);
    const auto [fd, at] = place_of(slot);
    if (fd == fd_ && at >= file_slots_.load()) {
      std::lock_guard lock(mutex_);
      const float* from = memory_.data() + (at - file_slots_.load()) * kDimensions;
      std::copy(from, from + kDimensions, out);
      return;
    }
    if (!pread_all(fd, out, kBytes, static_cast<off_t>(std::size_t{at} * kBytes))) {
      throw db::Error(fmt::format("failed to read the search copy's vector file: {}", std::strerror(errno)));
    }
  }

 private:
  static constexpr std::size_t kFlushVectors = 256;

  // The file that holds `slot` (the base copy's or this one's) and the slot's place in it.
  std::pair<int, std::uint32_t> place_of(std::uint32_t slot) const {
    if (slot < base_slots_) return {base_fd_, slot};
    return {fd_, slot - static_cast<std::uint32_t>(base_slots_)};
  }

  void flush() {
    if (written_ >= file_slots_.load() || !write_out()) {
      // From the first slot the file could not take on, every slot is kept in memory; the slots
      // already written stay readable from the file.
      if (file_slots_.load() > written_) file_slots_ = written_;
      memory_.insert(memory_.end(), pending_.begin(), pending_.end());
    }
    written_ += pending_.size() / kDimensions;
    pending_.clear();
  }

  // False when the file takes no more (a full disk): nothing past `written_` counts then.
  bool write_out() {
    const std::size_t bytes = pending_.size() * sizeof(float);
    return leaves_margin(fd_, bytes) &&
           pwrite_all(fd_, pending_.data(), bytes, static_cast<off_t>(written_ * kDimensions * sizeof(float)));
  }

  int fd_ = -1;
  int base_fd_ = -1;
  std::size_t base_slots_ = 0;
  std::size_t written_ = 0;
  // Slots from here on live in `memory_`.
  std::atomic<std::size_t> file_slots_{std::numeric_limits<std::size_t>::max()};
  std::vector<float> memory_;
  std::vector<float> pending_;
  mutable std::mutex mutex_;
  mutable std::atomic<bool> nowait_{true};
};

// The fine halves of a built copy's full blocks, moved from the heap into a file with no name
// beside the library and mapped from there: the kernel's cache then holds them and can let them
// go under memory pressure, where heap pages stay this process's own for as long as the copy
// lives. The file goes when the last block naming it does. A block the file does not
// take keeps its fine halves in memory.
class CodeSpill {
 public:
  explicit CodeSpill(const std::string& database_file) {
    if (const int fd = open_unnamed_file(database_file); fd >= 0) file_ = std::make_shared<CodeFile>(fd);
  }

  // Call once per block, when it is full and before any copy holding it is published.
  void take(CodeBlock& block) {
    constexpr std::size_t kBytes = kBlockVectors * kPackedBytes;
    if (!file_ || block.file || block.meta.size() != kBlockVectors || block.fine.size() != kBytes) return;
    if (!leaves_margin(file_->fd, kBytes)) {
      // The library's disk keeps its margin before a copy's codes: this block and the ones after
      // it stay in memory.
      file_.reset();
      return;
    }
    if (!pwrite_all(file_->fd, block.fine.data(), kBytes, offset_)) {
      // A full disk: this block and the ones after it stay in memory.
      file_.reset();
      return;
    }
    block.file = file_;
    block.offset = static_cast<std::uint64_t>(offset_);
    // Each block's codes start on a page (kBytes is a whole number of pages), so the block maps
    // on its own; read in place, a scan reads the codes where a pread copied them out first.
    // The map is made populated, here on the building thread, rather than faulted in page by page
    // by the first search. Without a map the block is read with pread.
    static_assert(kBytes % 4096 == 0);
    if (void* at = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED | MAP_POPULATE, file_->fd, offset_);
        at != MAP_FAILED) {
      block.fine_mapped = static_cast<const std::uint8_t*>(at);
      block.fine_map = std::shared_ptr<const void>(at, [](const void* p) { ::munmap(const_cast<void*>(p), kBytes); });
    }
    offset_ += static_cast<off_t>(kBytes);
    std::vector<std::uint8_t>().swap(block.fine);
  }

 private:
  std::shared_ptr<CodeFile> file_;
  off_t offset_ = 0;
};

}  // namespace kestrova::search::vector_index
