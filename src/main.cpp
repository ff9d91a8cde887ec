// Program entry: the --mcp stdio proxy or the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "lib.h"

#if KESTROVA_HAS_DESKTOP_SHELL
#include "desktop_gtk/desktop_shell.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kestrova::lib::select_process_mode(args) == kestrova::lib::ProcessMode::McpProxy) {
    return kestrova::lib::run_mcp_proxy_mode();
  }
#if KESTROVA_HAS_DESKTOP_SHELL
  // The steps of subsystems outside the shell (credentials, sign-in, the MCP service, the
  // queue and loops) join here as their subsystems land.
  kestrova::desktop::SetupHooks hooks;
  return kestrova::desktop_gtk::run_desktop(args, std::move(hooks));
#else
  std::fputs("Kestrova: the desktop shell is not part of this build\n", stderr);
  return 1;
#endif
}
