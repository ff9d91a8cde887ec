#include "folders/folder_reach.h"

#include <sys/stat.h>

#include "folders/folders.h"

namespace kestrova::folders {

FolderReachMap::FolderReachMap(std::string root, std::optional<std::uint64_t> recorded_device)
    : root_(std::move(root)), recorded_device_(recorded_device) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

Result<FolderReachMap> FolderReachMap::of_folder(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  auto folder = get_folder(library_dir, folder_id);
  if (!folder) return folder.error();
  auto reach = read_folder_reach(library_dir, folder_id);
  if (!reach) return reach.error();
  return FolderReachMap(folder->path, reach->device);
}

std::optional<std::uint64_t> FolderReachMap::device_of(const std::string& dir) {
  auto [it, inserted] = devices_.try_emplace(dir);
  if (inserted) {
    // The device the files below hold, as the walk's own stat of them sees it; the probe tests
    // give folder_device stands only for the root's.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) it->second = static_cast<std::uint64_t>(st.st_dev);
  }
  return it->second;
}

RootReach FolderReachMap::root() const {
  const auto device = folder_device(root_);
  if (!device) return RootReach::Missing;
  if (recorded_device_ && *recorded_device_ != *device) return RootReach::OtherDevice;
  return RootReach::Present;
}

void FolderReachMap::met(std::uint64_t recorded, std::uint64_t now) {
  if (recorded != now) met_[recorded].insert(now);
}

bool FolderReachMap::vanished_within_reach(const std::string& path, std::optional<std::uint64_t> device) {
  const std::optional<std::uint64_t> recorded = device ? device : recorded_device_;
  if (!path.starts_with(root_ == "/" ? root_ : root_ + '/')) return false;
  // The nearest directory still there, from the file's own up to the root.
  std::string dir = path;
  for (;;) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || dir.size() < root_.size()) return false;
    dir.resize(slash == 0 ? 1 : slash);
    if (dir.size() < root_.size()) return false;  // not below the root
    const auto now = device_of(dir);
    if (!now) {
      if (dir == root_) return false;
      continue;
    }
    // Nothing recorded to compare with: the walk is all there is to go by.
    if (!recorded || *now == *recorded) return true;
    const auto it = met_.find(*recorded);
    return it != met_.end() && it->second.contains(*now);
  }
}

}  // namespace kestrova::folders
