// Program entry: the --mcp stdio proxy or the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "app/lib.h"
#include "base/allocator.h"
#include "base/descriptors.h"

#if KESTROVA_HAS_DESKTOP_SHELL
#include "desktop_gtk/desktop_shell.h"
#endif

int main(int argc, char** argv) {
  // Before any thread or library can start a program: descriptors inherited from the shell that
  // started us are ours to use, never our children's.
  kestrova::descriptors::keep_inherited_from_children();
  std::vector<std::string> args(argv, argv + argc);
  if (kestrova::lib::select_process_mode(args) == kestrova::lib::ProcessMode::McpProxy) {
    return kestrova::lib::run_mcp_proxy_mode();
  }
#if KESTROVA_HAS_DESKTOP_SHELL
  kestrova::base::keep_large_blocks_in_heap();
  // The steps of the library's subsystems (shared with the test host); the shell adds its
  // window's own.
  return kestrova::desktop_gtk::run_desktop(args, kestrova::desktop::library_setup_hooks());
#else
  std::fputs("Kestrova: the desktop shell is not part of this build\n", stderr);
  return 1;
#endif
}
