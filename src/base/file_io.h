// Descriptor-level helpers for the files the application writes itself, and the one way to
// open a file that a path from outside names, and the one move that never replaces a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/outcome.h"

namespace kestrova::file_io {

// Whether `path` reaches something (the file, or its link's target), as std::filesystem::status
// tells it apart from an error, without building a path of its components first: for checks made
// once per row of a page or per hit of a search, where that took longer than the stat itself.
bool reaches(const std::string& path);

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
  friend BasicOutcome<ReadOnlyFile, OpenFailure> open_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);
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

// Opens the regular file `path` inside the directory `root`, as the scan reads a folder: the root
// as named (a folder added through a link is read), then every directory below it and the file
// itself without following a link at the moment each is opened. Whatever is exchanged under the
// path meanwhile, what is read through the descriptor is a file inside the root, or nothing.
// Refused as `outside`: a path that is not below the root component by component, a "." or ".."
// step, and a step that is a link. A FIFO or a device is refused without blocking.
BasicOutcome<ReadOnlyFile, OpenFailure> open_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// The whole file from its first byte (it may have grown or shrunk since it was opened). On
// failure returns false with the reason in `error`.
bool read_whole(const ReadOnlyFile& file, std::vector<std::uint8_t>& out, std::string& error);
// Moves `from` to `to` (each relative to its directory descriptor, or AT_FDCWD) without ever
// replacing an existing `to`. Returns 0 or the errno; EEXIST when `to` is taken.
//
// The move is renameat2 with RENAME_NOREPLACE. Some file systems refuse that flag (the FUSE 2
// drivers of NTFS and exFAT drives, some network shares answer EINVAL or EOPNOTSUPP) while
// renaming well; for a regular file the move then falls back to a hard link under the new name
// and the removal of the old one, and where hard links are refused too, to a copy into a
// destination created exclusively (O_EXCL), flushed with its directory before the source is
// removed. Either way no existing file is replaced and the source goes only once its bytes are
// durable under the new name. A process killed between those steps leaves both names: the same
// file twice (hard link), or the whole source and a copy holding a prefix of its bytes. Those
// who journal their moves finish or undo such a move on their next start
// (`is_prefix_of_file` tells the unfinished copy from the original).
int move_no_replace(int from_dir, const char* from, int to_dir, const char* to);
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the whole, flushed file `temporary` the name `name` in the same directory `dir` without
// replacing an existing `name`. Returns 0 or the errno; EEXIST when `name` is taken. The same
// steps as move_no_replace, except the last: where the file system refuses the no-replace flag
// and hard links too, the file is renamed onto a name found free, not copied, since a copy
// carries the final name while it is written and a kill leaves part of a file under it. Only a
// file created under that very name between the check and the rename would be replaced, which
// the callers rule out by placing names of their own in folders they made.
int place_no_replace(int dir, const char* temporary, const char* name);

// True when the bytes of regular file `shorter` are a prefix of (or equal to) those of regular
// file `longer`. Reads both in bounded pieces; false when either cannot be read.
bool is_prefix_of_file(const std::filesystem::path& shorter, const std::filesystem::path& longer);

// Test seam: the two system calls the move may be refused, so a test can play a file system
// that rejects the no-replace flag or hard links. Each returns 0 or -1 with errno set.
struct MoveCalls {
  int (*rename_no_replace)(int from_dir, const char* from, int to_dir, const char* to);
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
};
// nullptr puts the real calls back.
void set_move_calls_for_tests(const MoveCalls* calls);

// The library directory and the folders inside it hold what only their owner may read (paths,
// places, names, thumbnails): `dir` and its missing parents are created 0700 whatever the umask,
// and an existing `dir` of this user loses its group and other bits. Files the application
// creates there are 0600 at their own open.
void create_private_directory(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kestrova::file_io
