// The reads of the groups pages: a folder's groups with their counts and keywords, and the
// pages of one group's images (or of the folder's ungrouped images). Exports of a group go
// through the shared export (`materialize_group` of the exports subsystem).
//
// Every page has a total order (a unique last key), so the automatic rows that group extension
// rewrites between two pages never make a page repeat or skip an image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/command_registry.h"
#include "base/types.h"
#include "library/records.h"

namespace kestrova::organise {

// Most recently changed first; keywords newest first, with their stored vectors.
Result<std::vector<GroupRecord>> list_groups(const std::filesystem::path& library_dir, std::int64_t folder_id);

// Manual members first. `group_id` −1 pages the folder's images that no group counts as members.
Result<std::vector<ImageRecord>> get_group_images(const std::filesystem::path& library_dir, std::int64_t group_id,
                                                  std::int64_t folder_id, std::int64_t limit, std::int64_t offset);

// A stored vector blob as floats; 1 to 3 trailing bytes are ignored.
std::vector<float> floats_from_blob(const std::vector<std::uint8_t>& blob);

void register_group_query_commands(CommandBodies& bodies);

}  // namespace kestrova::organise
