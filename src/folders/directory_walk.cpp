#include "folders/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::folders {
namespace {

namespace fs = std::filesystem;

std::string failure_text(const fs::path& path, int error) { return fmt::format("{}: {}", path.string(), std::strerror(error)); }

// Takes `dir_fd` over; it is closed when the listing ends. `dir_text` is `dir` followed by a
// separator, the prefix of every file path handed out: a file's path is that prefix and its name,
// joined as text in one reused buffer, where a path object per file cost an allocation and a
// parse of its components.
void walk_open_directory(int dir_fd, const fs::path& dir, const std::string& dir_text, std::string& file_path,
                         const WalkVisitor& visitor) {
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    visitor.on_error({failure_text(dir, error), dir.string()});
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) visitor.on_error({failure_text(dir, errno), dir.string()});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || visitor.skips(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) visitor.on_error({failure_text(dir / name, errno), (dir / name).string()});
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      file_path.assign(dir_text).append(name);
      visitor.on_file({file_path, ::dirfd(listing), entry->d_name});
      continue;
    }
    if (type != DT_DIR) continue;
    fs::path child = dir / name;
    if (!visitor.enters(child)) continue;
    const int child_fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      // A link (ELOOP, or ENOTDIR where the flags meet it that way), a file or nothing now stands
      // where the directory was listed: passed over as the walk passes over links.
      if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) visitor.on_error({failure_text(child, errno), child.string()});
      continue;
    }
    walk_open_directory(child_fd, child, child.string() + '/', file_path, visitor);
  }
  ::closedir(listing);
}

}  // namespace

void walk_directory_tree(const fs::path& root, const WalkVisitor& visitor) {
  if (!visitor.enters(root)) return;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    visitor.on_error({failure_text(root, errno), root.string()});
    return;
  }
  // Joined as `root / name` would be: no second separator after a root that ends in one.
  std::string root_text = root.string();
  if (!root_text.empty() && root_text.back() != '/') root_text += '/';
  std::string file_path;
  walk_open_directory(fd, root, root_text, file_path, visitor);
}

bool path_crosses_link(const fs::path& root, const std::string& path) {
  const fs::path base = root.has_filename() ? root : root.parent_path();
  const fs::path relative = fs::path(path).lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return false;
  fs::path reached = base;
  for (const auto& part : relative) {
    reached /= part;
    struct stat st {};
    if (::lstat(reached.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace kestrova::folders
