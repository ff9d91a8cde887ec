// Descriptor-level helpers for the files the application writes itself, and the one way to
// open a file that a path from outside names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace kestrova::file_io {

// Writes all `size` bytes, carrying on after short writes and signals. On failure returns false
// with errno describing the failed write.
bool write_all(int fd, const void* data, std::size_t size);

struct OpenFailure {
  bool outside = false;  // opened, but what was opened lies outside the allowed set
  std::string cause;
};

// A regular file open for reading: its descriptor, its size when it was opened and the path the
// kernel reached it by (every link resolved). Move-only; closes the descriptor when destroyed.
class ReadOnlyFile {
 public:
  ReadOnlyFile(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend BasicOutcome<ReadOnlyFile, OpenFailure> open_checked(
      const std::filesystem::path& path, const std::function<bool(const std::filesystem::path&)>& allowed);
  int fd_;
  std::uint64_t size_;
  std::filesystem::path path_;
};

// Opens `path` once and asks `allowed` about what was opened (the descriptor's own path), never
// about the name again: checking a name and then opening it lets a link or a directory swapped
// in between serve any file. Whatever the name leads to at the moment of the open is either
// allowed and read through this descriptor, or refused. A FIFO or a device is refused without
// blocking; so is a file deleted before it was checked.
BasicOutcome<ReadOnlyFile, OpenFailure> open_checked(const std::filesystem::path& path,
                                                     const std::function<bool(const std::filesystem::path&)>& allowed);

// The whole file from its first byte (it may have grown or shrunk since it was opened). On
// failure returns false with the reason in `error`.
bool read_whole(const ReadOnlyFile& file, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace kestrova::file_io
