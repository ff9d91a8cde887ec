// Whether a part of a local library folder is within reach. A drive that is not connected must
// never look like files the user deleted: its rows keep their ids and organisation until it
// returns. The scan, the watcher and the file-change batches all ask here.
//
// A directory is out of reach for the rows below it when the folder's root is missing, when the
// root lies on another device than the one the folder's files were found on (an unmounted drive
// leaves its empty mount point), or when the nearest directory still there above a vanished file
// lies on another device than the file was found on (a drive mounted inside the folder and
// taken away, its mount point left behind on the folder's own disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/types.h"

namespace kestrova::folders {

enum class RootReach {
  Missing,      // the root cannot be reached at all
  OtherDevice,  // the root is there, on another device than the folder's files were found on
  Present,      // the root is there on its recorded device (or none was recorded yet)
};

class FolderReachMap {
 public:
  // `recorded_device`: the device the folder's files were last found on, none before the first
  // complete scan.
  FolderReachMap(std::string root, std::optional<std::uint64_t> recorded_device);
  // The same for folder `folder_id` of the library, as stored.
  static Result<FolderReachMap> of_folder(const std::filesystem::path& library_dir, std::int64_t folder_id);

  RootReach root() const;
  std::optional<std::uint64_t> recorded_device() const { return recorded_device_; }

  // A known file the walk met on device `now` whose row recorded `recorded`: the drive came back
  // under another number, and what vanished from it is gone for good.
  void met(std::uint64_t recorded, std::uint64_t now);

  // Whether the file a row recorded at `path` on device `device` (none: recorded before devices
  // were kept; the folder's device stands in) vanished from a directory within reach, so that
  // its row may go. False when the root is missing, or the nearest directory still there above
  // the file lies on another device. Each directory is looked at once per map.
  bool vanished_within_reach(const std::string& path, std::optional<std::uint64_t> device);

 private:
  std::optional<std::uint64_t> device_of(const std::string& dir);

  std::string root_;
  std::optional<std::uint64_t> recorded_device_;
  std::unordered_map<std::string, std::optional<std::uint64_t>> devices_;  // by directory
  std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>> met_;  // recorded -> now
};

}  // namespace kestrova::folders
