/*
 * Answers the two reads behind the groups pages, a folder's groups and one page of images, and
 * registers both as JSON commands. Each read opens its own library connection, gathers rows into a
 * vector, and closes the connection before returning, so a failed close is reported in place of
 * the rows. A stage variable is moved forward around the prepare and the first step, and the catch
 * block uses it to pick the message for the point that failed. Row checks throw the same db::Error
 * as the database calls, so bad data leaves by the same path.
 */
#include "organise/group_queries.h"

#include <cstring>
#include <map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "library/db.h"
#include "organise/member_rows.h"

namespace kestrova::organise {
namespace {

using nlohmann::json;

// The numeric values 0, 1 and 2 index the columns of the message tables in list_groups, so the
// order here must match the order of the texts there.
enum class Stage { Prepare, Execute, Read };

// SQLite can hold a value of another type than the column declares, and its column readers would
// convert it silently. The check has to run before the same column is read, because the reported
// type is not defined after a conversion.
void require_type(const db::Statement& row, int column, std::initializer_list<int> types, const char* what) {
  const int type = sqlite3_column_type(row.raw(), column);
  for (int t : types)
    if (t == type) return;
  throw db::Error(fmt::format("Invalid column type for {}", what));
}

}  // namespace

// The division rounds down, so a blob of 10 bytes gives 2 floats. The bytes are copied rather than
// cast because a byte buffer need not be aligned for float, and an empty blob skips the copy
// because its data pointer may be null.
std::vector<float> floats_from_blob(const std::vector<std::uint8_t>& blob) {
  std::vector<float> out(blob.size() / 4);
  // The blob is little-endian, as is every machine this builds for.
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * 4);
  return out;
}

// Two queries feed one result: the first fixes the groups and their order, the second hangs
// keywords on them through an id index. Keywords arrive newest first over the whole folder, so
// appending them keeps that order inside each group.
Result<std::vector<GroupRecord>> list_groups(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  std::vector<GroupRecord> groups;
  Stage stage = Stage::Prepare;
  bool keywords = false;
  try {
    {
      // One pass over the memberships for every count, instead of one scan per group.
      auto query = db.prepare(
          "SELECT g.id, g.name, g.folder_id, g.start_timestamp, g.end_timestamp, COALESCE(c.n, 0) AS image_count "
          "FROM groups g LEFT JOIN (SELECT gi.group_id, COUNT(*) AS n FROM group_images gi "
          "JOIN groups cg ON cg.id = gi.group_id WHERE cg.folder_id = ?1 AND gi.is_removed = 0 "
          "GROUP BY gi.group_id) c ON c.group_id = g.id "
          "WHERE g.folder_id = ?1 ORDER BY g.updated_at DESC, g.id DESC");
      // Binding and the first step count as Execute, since the first step does the counting and
      // sorting. Only failures after a row has been reached count as Read.
      stage = Stage::Execute;
      query.bind(1, folder_id);
      bool more = query.step();
      stage = Stage::Read;
      for (; more; more = query.step()) {
        require_type(query, 0, {SQLITE_INTEGER}, "id");
        require_type(query, 2, {SQLITE_INTEGER}, "folder_id");
        require_type(query, 3, {SQLITE_INTEGER, SQLITE_NULL}, "start_timestamp");
        require_type(query, 4, {SQLITE_INTEGER, SQLITE_NULL}, "end_timestamp");
        GroupRecord g;
        g.id = query.column_int64(0);
        g.name = query.column_text(1);
        g.folder_id = query.column_int64(2);
        g.start_timestamp = query.column_optional_int64(3);
        g.end_timestamp = query.column_optional_int64(4);
        g.image_count = query.column_int64(5);
        groups.push_back(std::move(g));
      }
    }
    // From here the catch block takes the second row of both message tables.
    keywords = true;
    stage = Stage::Prepare;
    // Positions stay valid because the vector no longer grows. A group created after the first
    // query has no entry here, and its keywords are skipped below.
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < groups.size(); ++i) index[groups[i].id] = i;
    auto query = db.prepare(
        "SELECT k.id, k.group_id, k.keyword, k.vector FROM group_keywords k JOIN groups g ON g.id = k.group_id "
        "WHERE g.folder_id = ?1 ORDER BY k.created_at DESC, k.id DESC");
    stage = Stage::Execute;
    query.bind(1, folder_id);
    bool more = query.step();
    stage = Stage::Read;
    for (; more; more = query.step()) {
      // Set before the type check so that the error for a bad vector names the group it belongs
      // to.
      metadata["group_id"] = std::to_string(query.column_int64(1));
      require_type(query, 3, {SQLITE_BLOB}, "vector");
      GroupKeywordRecord k;
      k.id = query.column_int64(0);
      k.group_id = query.column_int64(1);
      k.keyword = query.column_text(2);
      k.vector = floats_from_blob(query.column_blob(3));
      if (auto it = index.find(k.group_id); it != index.end()) groups[it->second].keywords.push_back(std::move(k));
    }
  } catch (const db::Error& e) {
    static constexpr const char* kLogs[2][3] = {
        {"Failed to prepare groups query", "Failed to execute groups query", "Failed to read group data"},
        {"Failed to prepare group keywords query", "Failed to execute group keywords query",
         "Failed to read keyword data"}};
    static constexpr const char* kDisplays[2][3] = {
        {"Unable to retrieve your groups", "Unable to retrieve your groups", "Unable to process group information"},
        {"Unable to retrieve keywords for group", "Unable to retrieve keywords for group",
         "Unable to process keyword information"}};
    // For example, a keyword vector stored as text fails with keywords true and stage Read, which
    // selects kLogs[1][2], "Failed to read keyword data".
    const int s = static_cast<int>(stage);
    return db::to_app_error(e, "list_groups", metadata, kLogs[keywords][s], kDisplays[keywords][s]);
  }
  if (auto closed = db::close_database(std::move(db)); !closed) return closed.error();
  return groups;
}

Result<std::vector<ImageRecord>> get_group_images(const std::filesystem::path& library_dir, std::int64_t group_id,
                                                  std::int64_t folder_id, std::int64_t limit, std::int64_t offset) {
  const ErrorMetadata metadata{{"group_id", std::to_string(group_id)},
                               {"folder_id", std::to_string(folder_id)},
                               {"limit", std::to_string(limit)},
                               {"offset", std::to_string(offset)}};
  const bool ungrouped = group_id == -1;
  // The NULL filter matters: one NULL in the list would make NOT IN true for no row, and the page
  // would come back empty. An image whose only rows are removal marks still counts as ungrouped.
  static const std::string ungrouped_sql = fmt::format(
      "SELECT {} FROM images i WHERE i.folder_id = ?1 AND i.id NOT IN "
      "(SELECT image_id FROM group_images WHERE is_removed = 0 AND image_id IS NOT NULL) "
      "ORDER BY i.image_modified_at DESC, i.id DESC LIMIT ?2 OFFSET ?3",
      kImageColumns);
  static const std::string member_sql = fmt::format(
      "SELECT {} FROM images i JOIN group_images gi ON i.id = gi.image_id "
      "WHERE gi.group_id = ?1 AND gi.is_removed = 0 "
      "ORDER BY gi.added_manually DESC, i.image_modified_at DESC, i.id DESC LIMIT ?2 OFFSET ?3",
      kImageColumns);
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  std::vector<ImageRecord> images;
  Stage stage = Stage::Prepare;
  try {
    auto query = db.prepare(ungrouped ? ungrouped_sql : member_sql);
    stage = Stage::Execute;
    // Both statements share the parameter positions, but ?1 is the folder for ungrouped images and
    // the group otherwise. For a real group, folder_id only reaches the error metadata.
    query.bind_all(ungrouped ? folder_id : group_id, limit, offset);
    bool more = query.step();
    stage = Stage::Read;
    for (; more; more = query.step()) images.push_back(read_image_row(query, library_dir));
  } catch (const db::Error& e) {
    if (stage == Stage::Read)
      return db::to_app_error(e, "get_group_images", metadata, "Failed to read image data",
                              "Unable to process image information");
    const char* log = ungrouped ? (stage == Stage::Prepare ? "Failed to prepare ungrouped images query"
                                                           : "Failed to execute ungrouped images query")
                                : (stage == Stage::Prepare ? "Failed to prepare group images query"
                                                           : "Failed to execute group images query");
    return db::to_app_error(e, "get_group_images", metadata, log,
                            ungrouped ? "Unable to retrieve ungrouped images" : "Unable to retrieve images for group");
  }
  if (auto closed = db::close_database(std::move(db)); !closed) return closed.error();
  return images;
}

// The at and get calls throw on an absent or wrongly typed argument, which happens before a
// connection is opened.
void register_group_query_commands(CommandBodies& bodies) {
  bodies.add("list_groups", [](AppServices& services, const json& args) -> Result<json> {
    auto groups = list_groups(services.library_dir, args.at("folderId").get<std::int64_t>());
    if (!groups) return groups.error();
    return json::parse(to_json_text(groups.value()));
  });
  bodies.add("get_group_images", [](AppServices& services, const json& args) -> Result<json> {
    auto images = get_group_images(services.library_dir, args.at("groupId").get<std::int64_t>(),
                                   args.at("folderId").get<std::int64_t>(), args.at("limit").get<std::int64_t>(),
                                   args.at("offset").get<std::int64_t>());
    if (!images) return images.error();
    return json::parse(to_json_text(images.value()));
  });
}

}  // namespace kestrova::organise
