/*
 * Tests a stored path by names, one component at a time, and builds the text that the walk's
 * errors carry.
 */
#include "folders/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::folders {
namespace fs = std::filesystem;

std::string walk_detail::failure_text(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::strerror(error));
}

bool path_crosses_link(const fs::path& root, const std::string& path) {
  const fs::path base = root.has_filename() ? root : root.parent_path();
  const fs::path relative = fs::path(path).lexically_relative(base);
  // The result is empty when no relative path can be formed, "." for the root itself, and
  // "../lib2/a" for /lib2/a under root /lib.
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
