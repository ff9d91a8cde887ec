/*
 * Resolves the directories compiled in by the build and manages scratch directories that last as
 * long as their object.
 */
#include "support/paths.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace kestrova::test {

std::filesystem::path source_dir() { return KESTROVA_SOURCE_DIR; }
// KESTROVA_TEST_BIN_DIR names another build's programs: a benchmark run against its anchor build.
std::filesystem::path bin_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("KESTROVA_TEST_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KESTROVA_BIN_DIR;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrova::test
