/*
 * Reads the /proc/self/exe link once and keeps the answer, even an empty one, until the process
 * ends.
 */
#include "base/running_executable.h"

#include <system_error>

namespace kestrova {

const std::filesystem::path& running_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : resolved;
  }();
  return path;
}

}  // namespace kestrova
