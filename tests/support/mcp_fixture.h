// A small library for the local MCP tests: a migrated `data.db` holding the rows the device and
// source listings read, with live, deleted and foreign-device cases.
#pragma once

#include <filesystem>

namespace kestrova::test {

inline constexpr const char* kFixtureLocalDeviceId = "dev-local-1";

// Creates `library_dir` and `library_dir`/data.db holding the fixture rows.
// Without rows, the migrated library has no device and no local identity.
void create_mcp_fixture_library(const std::filesystem::path& library_dir, bool with_rows = true);

// Adds the folder `library_dir`/media with a real photo (photo.jpg) and video (clip.mp4, with a
// still in the thumbnails) and their rows, as a scan would have left them.
void add_mcp_fixture_media(const std::filesystem::path& library_dir);

}  // namespace kestrova::test
