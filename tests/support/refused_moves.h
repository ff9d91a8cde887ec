// A drive whose file system refuses renameat2's RENAME_NOREPLACE (EINVAL, as the FUSE 2 drivers
// of NTFS and exFAT answer), and optionally hard links as well (EPERM, as exFAT does), played
// through the file move's test seam. Header-only, so the test host and the crash child use it
// too (by name, from their environment or command line).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string_view>

#include "base/file_io.h"

namespace kestrova::test {

enum class RefusedMoves { Flag, FlagAndLinks };

// How many renames the seam has refused since the process started: a test checks that its
// operation really took the fallback.
inline std::atomic<int> refused_renames{0};

namespace refused_moves_detail {
inline int refuse_flag(int, const char*, int, const char*) {
  refused_renames.fetch_add(1);
  errno = EINVAL;
  return -1;
}
inline int refuse_link(int, const char*, int, const char*) {
  errno = EPERM;
  return -1;
}
inline int real_link(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}
inline constexpr file_io::MoveCalls kFlag{refuse_flag, real_link};
inline constexpr file_io::MoveCalls kFlagAndLinks{refuse_flag, refuse_link};
}  // namespace refused_moves_detail

inline void refuse_moves(RefusedMoves what) {
  file_io::set_move_calls_for_tests(what == RefusedMoves::Flag ? &refused_moves_detail::kFlag
                                                               : &refused_moves_detail::kFlagAndLinks);
}

// "flag" or "flag-and-links".
inline std::optional<RefusedMoves> refused_moves_named(std::string_view name) {
  if (name == "flag") return RefusedMoves::Flag;
  if (name == "flag-and-links") return RefusedMoves::FlagAndLinks;
  return std::nullopt;
}
inline const char* name_of(RefusedMoves what) { return what == RefusedMoves::Flag ? "flag" : "flag-and-links"; }

// The refusal for the lifetime of the object.
class RefusingDrive {
 public:
  explicit RefusingDrive(RefusedMoves what) { refuse_moves(what); }
  ~RefusingDrive() { file_io::set_move_calls_for_tests(nullptr); }
  RefusingDrive(const RefusingDrive&) = delete;
  RefusingDrive& operator=(const RefusingDrive&) = delete;
};

inline constexpr RefusedMoves kEveryRefusal[] = {RefusedMoves::Flag, RefusedMoves::FlagAndLinks};

}  // namespace kestrova::test
