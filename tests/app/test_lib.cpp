/*
 * Feeds a table of argument lists to select_process_mode and checks which of them choose the proxy
 * over the desktop.
 */
#include <gtest/gtest.h>

#include "app/lib.h"

namespace kestrova::lib {
namespace {

TEST(ProcessModeTest, OnlyAnExactMcpArgumentSelectsTheProxy) {
  struct Case {
    std::vector<std::string> args;
    ProcessMode mode;
  };
  // The match is on a whole argument and its case, at index 1 or later: a prefix, a suffix or
  // capitals give Desktop.
  const Case cases[] = {
      {{"kestrova"}, ProcessMode::Desktop},
      {{"kestrova", "--mcp"}, ProcessMode::McpProxy},
      {{"kestrova", "--verbose", "--mcp"}, ProcessMode::McpProxy},
      {{"kestrova", "--mcp=1"}, ProcessMode::Desktop},
      {{"kestrova", "--MCP"}, ProcessMode::Desktop},
      {{"kestrova", "--mc"}, ProcessMode::Desktop},
      {{"--mcp"}, ProcessMode::Desktop},  // the program path itself is never inspected
  };
  for (const Case& c : cases) {
    // The printed arguments identify the failing row, as EXPECT_EQ lets the loop go on.
    EXPECT_EQ(select_process_mode(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestrova::lib
