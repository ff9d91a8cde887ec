// Groups: a folder's named sets of images, gathered by hand (manual members), by keywords (text
// vectors) and by an optional time range; group extension adds the automatic members. The store
// operations, `get_ungrouped_image_count`, and the eight editing commands.
//
// Every store operation runs inside the caller's write transaction. An edit that can change the
// automatic members writes the folder's ExtendGroups job on the same connection, so the job
// exists exactly when the edit commits: `insert_group` (only with a bound),
// `update_group_time_range`, the keyword and the image operations; renames and deletes write
// none. Failures are StoreError (the refusal's sentence first) or db::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_registry.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova::organise {

// The names of the commands are capped as folder names are (folders::name_too_long).
inline constexpr std::string_view kGroupNameTooLong = "Group names must contain at most 200 characters";

struct GroupScope {
  std::int64_t folder_id = 0;
  bool non_repeating = false;
};

// "group {id} does not exist" when the group (or its folder) is missing.
GroupScope group_scope(db::Db& db, std::int64_t group_id);
void queue_group_extension(db::Db& db, std::int64_t group_id);
// "image {id} does not exist", "image {id} belongs to a different folder".
void ensure_image_in_group_folder(db::Db& db, std::int64_t group_id, std::int64_t image_id);

std::int64_t insert_group(db::Db& db, std::int64_t folder_id, const std::string& name,
                          std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                          const std::optional<std::string>& group_uuid = std::nullopt);
void rename_group_row(db::Db& db, std::int64_t group_id, const std::string& name);
void delete_group_rows(db::Db& db, std::int64_t group_id);
void update_group_time_range(db::Db& db, std::int64_t group_id, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> end);
std::int64_t insert_group_keyword(db::Db& db, std::int64_t group_id, const std::string& keyword,
                                  const std::vector<std::uint8_t>& vector_bytes);
void delete_group_keyword(db::Db& db, std::int64_t keyword_id);
// The image leaves every other group (its removal marks too) and becomes a manual member.
void add_group_image(db::Db& db, std::int64_t group_id, std::int64_t image_id);
// Every row of the image in the group becomes a removal mark.
void remove_group_image(db::Db& db, std::int64_t group_id, std::int64_t image_id);

// Images of the folder that no group counts as a member (removal marks do not count).
Result<std::int64_t> get_ungrouped_image_count(const std::filesystem::path& library_dir, std::int64_t folder_id);

// The JSON text of a vector as the argument map carries it: shortest float forms, null for a
// non-finite component.
std::string vector_json_text(const std::vector<float>& vector);

void register_group_commands(CommandBodies& bodies);

}  // namespace kestrova::organise
