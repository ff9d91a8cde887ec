// Program entry: the --mcp stdio proxy or the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "lib.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kestrova::lib::select_process_mode(args) == kestrova::lib::ProcessMode::McpProxy) {
    return kestrova::lib::run_mcp_proxy_mode();
  }
  std::fputs("Kestrova: the desktop shell is not part of this build\n", stderr);
  return 1;
}
