// The descriptor at the end of a real process. The test host runs the application's exit path
// and then ends with _exit, as the desktop application ends with _Exit: nothing is left to a
// destructor, so what these tests see is what an assistant would find after the application.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mcp/local_mcp.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova::local_mcp {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

TEST(LocalMcpExitTest, TheExitPathRemovesTheDescriptorOnlyWhileItHoldsThisRunsToken) {
  struct Case {
    const char* name;
    bool exit_request;       // POST /__test/exit instead of SIGTERM
    bool another_run_wrote;  // another run published its own descriptor meanwhile
  };
  const Case cases[] = {
      {"SIGTERM", false, false},
      {"exit request with a code", true, false},
      {"another run's descriptor", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("kestrova-mcp-exit");
    const auto path = dir.path() / "mcp-service.json";
    test::HostProcess host(dir.path());
    auto published = read_service_descriptor(path);
    ASSERT_TRUE(published.ok()) << published.error().full_text();
    // The published port answers with the published token while the host runs.
    EXPECT_FALSE(library_served_by_another_process(dir.path()).ok());

    const LocalMcpServiceDescriptor other{1, 1, std::string(64, 'e'), 1};
    if (c.another_run_wrote) std::ofstream(path, std::ios::binary) << descriptor_line(other);

    int status = -1;
    if (c.exit_request) {
      host.request(http::verb::post, "/__test/exit", nlohmann::json{{"code", 4}}.dump());
      status = host.wait_exit(20s);
      EXPECT_EQ(status, 4);
    } else {
      status = host.terminate(20s);
      EXPECT_EQ(status, 0);
    }
    if (c.another_run_wrote) {
      auto kept = read_service_descriptor(path);
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(kept->token, other.token);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

}  // namespace
}  // namespace kestrova::local_mcp
