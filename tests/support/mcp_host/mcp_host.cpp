// Test program: serves the local MCP service of one library directory without the desktop
// application, so tests and assistant SDKs can reach it through the descriptor or `--mcp`.
//
//   mcp_host --library DIR [--fixture] [--media]
//
// --fixture first writes the small test index into DIR; --media adds a folder with a real photo
// and video. Prints "ready {port}" once serving and
// stops (removing its descriptor) when standard input ends or on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/library_dir.h"
#include "mcp/local_mcp.h"
#include "mcp/remote_executor.h"
#include "support/mcp_fixture.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path library;
  bool fixture = false;
  bool media = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else if (std::strcmp(argv[i], "--fixture") == 0) {
      fixture = true;
    } else if (std::strcmp(argv[i], "--media") == 0) {
      media = true;
    } else {
      std::fprintf(stderr, "usage: mcp_host --library DIR [--fixture] [--media]\n");
      return 2;
    }
  }
  if (library.empty()) {
    std::fprintf(stderr, "usage: mcp_host --library DIR [--fixture] [--media]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  if (fixture) kestrova::test::create_mcp_fixture_library(library);
  if (media) kestrova::test::add_mcp_fixture_media(library);
  // As in the application: the library is the application's one, and the tools' library commands
  // run through the remote-command executor.
  (void)kestrova::library_dir::set_app_data_dir(library);
  kestrova::local_mcp::install_remote_library_command_executor();
  auto service = kestrova::local_mcp::start_local_mcp_service(library);
  if (!service) {
    std::fprintf(stderr, "failed to start the local MCP application service: %s\n",
                 service.error().full_text().c_str());
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>((*service)->port()));
  std::fflush(stdout);

  while (!g_stop) {
    pollfd input{0, POLLIN, 0};
    int ready = ::poll(&input, 1, 100);
    if (ready > 0) {
      char buffer[256];
      if (::read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  (*service)->request_stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(*service)->stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  service->reset();
  return 0;
}
