#include "support/entry_swapper.h"

#include <fcntl.h>
#include <stdio.h>

#include <stdexcept>

namespace kestrova::test {

EntrySwapper::EntrySwapper(std::filesystem::path a, std::filesystem::path b) {
  // One exchange up front shows that the file system supports it; a race that never runs
  // would pass any test.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::runtime_error("renameat2(RENAME_EXCHANGE) failed for " + a.string());
  }
  swaps_ = 1;
  thread_ = std::thread([this, a = std::move(a), b = std::move(b)] {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  });
}

EntrySwapper::~EntrySwapper() {
  stop_ = true;
  thread_.join();
}

}  // namespace kestrova::test
