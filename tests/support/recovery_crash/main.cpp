// kestrova_recovery_crash_child <library dir> apply|restore <plan or recovery id> <point> <n> [refused]
//
// Runs one apply (favourites included) or restore on the library and kills itself with SIGKILL
// the n-th time the named step is reached, so that the test sees exactly what a power cut or a
// killed process leaves behind. The steps inside a file move ("file_move.…") end the process
// through the crash points instead, with kCrashPointExitCode. With `refused` ("flag" or
// "flag-and-links") the child plays a drive that refuses the no-replace rename (and hard
// links). Exit status 0: finished without reaching the step n times; 1: the operation failed;
// 2: bad arguments.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/crash_point.h"
#include "library/db.h"
#include "recovery/fault_points.h"
#include "recovery/media_trash.h"
#include "support/refused_moves.h"

int main(int argc, char** argv) {
  using namespace kestrova;
  if (argc != 6 && argc != 7) return 2;
  const std::string mode = argv[2], id = argv[3], point = argv[4];
  const int nth = std::stoi(argv[5]);
  if (argc == 7) {
    const auto refused = test::refused_moves_named(argv[6]);
    if (!refused) return 2;
    test::refuse_moves(*refused);
  }
  if (point.rfind("file_move.", 0) == 0) {
    ::setenv(crash_point::kEnvironmentVariable, (point + "@" + std::to_string(nth)).c_str(), 1);
    crash_point::arm_from_environment();
  }
  int reached = 0;
  recovery::set_fault_hook_for_tests([&](std::string_view name) {
    if (name == point && ++reached == nth) ::kill(::getpid(), SIGKILL);
  });
  db::register_vector_extension();
  auto opened = db::open_library_database(argv[1]);
  if (!opened) return 1;
  auto done = mode == "apply" ? recovery::apply_media_delete(opened.value(), id, true)
                              : recovery::restore_recovery_entry(opened.value(), id);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().full_text().c_str());
    return 1;
  }
  return 0;
}
