// Where tests find the source tree, the built programs and a scratch directory of their own.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::test {

std::filesystem::path source_dir();
// The build's programs, or KESTROVA_TEST_BIN_DIR when set (a benchmark run against another build).
std::filesystem::path bin_dir();

// A fresh directory under the system temporary directory, removed when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrova-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::test
