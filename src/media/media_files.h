// File-system and row helpers shared by the image and video modules: regular-file opening,
// file times, temporary files renamed into place, no-replace renames, thumbnail writing and the
// capture-metadata row update.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/media_metadata.h"

namespace kestrova::media_files {

// open(2) for reading that refuses anything but a regular file (errno ENODEV for a FIFO, a
// device or a directory) without ever blocking on a FIFO. Returns the descriptor or -1.
int open_regular_file(const std::string& path);

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  int fd_;
};

// Creation (birth time where the file system keeps one, else the modification time) and
// modification time in whole Unix seconds; negative for a time before the epoch.
struct FileTimes {
  bool ok = false;
  std::string error;
  int64_t created = 0;
  int64_t modified = 0;
};
FileTimes read_file_times(const std::string& path);

// Writes `bytes` to a new hidden temporary file in the directory of `target`, fsync'd.
struct TempFile {
  bool ok = false;
  std::string error;
  std::string path;
};
TempFile write_temp_beside(const std::string& target, const std::vector<uint8_t>& bytes);

// Removes from `dir` (not below it) the temporary files of write_temp_beside whose writing
// process has ended: a process killed between writing and renaming leaves one behind.
void remove_stale_temporaries(const std::filesystem::path& dir);

// Resamples a decoded picture to the thumbnail size of its source (shorter side 256, Lanczos3),
// encodes JPEG q75 and puts it at `path` through a temporary file. Errors carry `operation`.
Result<void> write_thumbnail(const image_decoding::DecodedImage& decoded, const std::string& path,
                             std::string_view operation, const ErrorMetadata& metadata);

}  // namespace kestrova::media_files
