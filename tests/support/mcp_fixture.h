// A small library index for the local MCP tests: the rows the device and source listings read,
// with live, deleted and foreign-device cases, written straight into a fresh `data.db`.
#pragma once

#include <filesystem>

namespace kestrova::test {

inline constexpr const char* kFixtureLocalDeviceId = "dev-local-1";

// Creates `library_dir` and `library_dir`/data.db holding the fixture rows.
// Without rows, only the tables are created.
void create_mcp_fixture_library(const std::filesystem::path& library_dir, bool with_rows = true);

}  // namespace kestrova::test
