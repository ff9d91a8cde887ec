/*
 * Applies the edits a user makes to groups: the group itself, its time range, its keywords and its
 * manual members. Each editing command passes a store step to group_edit, which runs it through
 * the shared organisation edit and then wakes the queue worker if the step may have queued work.
 * The row functions signal refusal by throwing, so a step that returns has succeeded. Those that
 * change what automatic membership depends on also queue an extension of the whole folder.
 * Counting ungrouped images is the one read, and it uses a connection of its own.
 */
#include "organise/groups.h"

#include <fmt/format.h>

#include "folders/folders.h"
#include "folders/queue.h"
#include "library/app_settings.h"
#include "library/records.h"
#include "organise/edit_routes.h"
#include "recovery/organization_history.h"
#include "search/query_vectors.h"

namespace kestrova::organise {
namespace {

using nlohmann::json;

// Equal bounds pass, since the range includes both ends: 100 to 100 covers one second, while 101
// to 100 is refused. A range with one open side has nothing to compare and passes.
void check_bounds(std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  if (start && end && *start > *end) throw StoreError("Group start must not be after its end");
}

// Callers must store the returned text, not their input, so that the stored name is the one that
// was checked. A name of white space alone is refused.
std::string trimmed_name(const std::string& name) {
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty())
    throw RefusedEdit(std::string(kGroupNameEmpty), std::string(kEnterNameAction), "group name must not be empty");
  return trimmed;
}

// Moves the group to the front of list_groups, which sorts by this column. CURRENT_TIMESTAMP
// counts whole seconds, so two groups touched in the same second fall back to the higher id first.
// An unknown id changes no row and goes unnoticed here; the callers also go through group_scope,
// which refuses it.
void touch_group(db::Db& db, std::int64_t group_id) {
  db.execute("UPDATE groups SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1", group_id);
}

// Must be called before the membership rows change, because the state it returns is what the
// history entry will hold. The failed result becomes an exception so that it stops the store step.
recovery::OrganizationState capture_group_image(db::Db& db, std::int64_t image_id) {
  auto state = recovery::capture_organization_state(db, "group_image", image_id);
  if (!state) throw StoreError(state.error().full_text());
  return std::move(state.value());
}

// Consumes the state taken by capture_group_image. A failure throws, so an edit whose history
// could not be written does not pass as done.
void record_group_history(db::Db& db, recovery::OrganizationState state) {
  if (auto done = recovery::record_organization_history(db, std::move(state)); !done)
    throw StoreError(done.error().full_text());
}

// Writing "null" keeps a missing bound apart from a bound of 0 in the command's arguments.
std::string optional_text(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : std::string("null");
}

// An absent key and an explicit null mean the same: no value. For update_group_timestamps this
// means that leaving a key out clears that bound.
std::optional<std::int64_t> optional_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// One command of the family: the edit through the shared road, then the wake where it applies.
Result<json> group_edit(AppServices& services, const std::string& operation, const ErrorMetadata& args,
                        const std::string& display, bool wake, const StoreStep& store) {
  auto done = as_edit_task([&]() -> Result<json> {
    EditRecords records;
    records.operation = operation;
    records.metadata = args;
    records.display = display;
    records.begin_log = "Failed to start group mutation";
    records.apply_log = "Failed to apply group mutation";
    records.commit_log = "Failed to commit group mutation";
    // The cloud edit receives the same operation name and text arguments as the error records, so
    // changing a key in a command's argument list affects both.
    auto cloud = [&](db::Db& db) { return organise_services().cloud->cloud_library_edit(db, operation, args); };
    auto edited = run_organization_edit(services.library_dir, records, cloud, store);
    if (!edited) return edited.error();
    return json(nullptr);
  });
  // The wake waits until the edit has returned successfully, so the worker is not sent looking for
  // a job that was never stored. The queue pointer may be null, in which case no wake is sent.
  if (done && wake && services.queue) services.queue->wake_queue_worker();
  return done;
}

}  // namespace

// Serves as the existence check for the other edits as well as the lookup. The inner join means
// that a group whose folder row is missing is refused as gone too. A missing row is a RefusedEdit
// with advice to refresh, while a database failure is a StoreError.
GroupScope group_scope(db::Db& db, std::int64_t group_id) {
  try {
    auto row = db.prepare(
        "SELECT g.folder_id, f.non_repeating_groups FROM groups g JOIN folders f ON f.id = g.folder_id "
        "WHERE g.id = ?1");
    row.bind(1, group_id);
    if (!row.step()) throw RefusedEdit(std::string(kGroupGoneNow), std::string(kRefreshAction),
                                       fmt::format("group {} does not exist", group_id));
    return {row.column_int64(0), row.column_int64(1) != 0};
  } catch (const db::Error& e) {
    throw StoreError(fmt::format("group {} could not be read: {}", group_id, e.what()));
  }
}

// The job covers the folder, not just this group, because in non-repeating mode a change to one
// group can alter which group wins an image elsewhere. The mode is read now and travels with the
// job.
void queue_group_extension(db::Db& db, std::int64_t group_id) {
  const GroupScope scope = group_scope(db, group_id);
  queue::enqueue_extend_groups(db, scope.folder_id, scope.non_repeating);
}

// The group is checked first, so an unknown group is reported as such even when the image is
// unknown too. The folder comparison keeps a manual member from linking an image to a group of
// another folder.
void ensure_image_in_group_folder(db::Db& db, std::int64_t group_id, std::int64_t image_id) {
  const GroupScope scope = group_scope(db, group_id);
  std::optional<std::int64_t> folder;
  try {
    folder = db.query_int64("SELECT folder_id FROM images WHERE id = ?1", image_id);
  } catch (const db::Error& e) {
    throw StoreError(fmt::format("image {} does not exist: {}", image_id, e.what()));
  }
  if (!folder) throw StoreError(fmt::format("image {} does not exist", image_id));
  if (*folder != scope.folder_id) throw StoreError(fmt::format("image {} belongs to a different folder", image_id));
}

// All checks come before the insert, so a bad range, an empty name or an unknown folder writes
// nothing. With a group_uuid the call can be repeated: if that uuid is already stored and the
// insert is ignored, the existing group's id comes back and its name and range stay as they were.
std::int64_t insert_group(db::Db& db, std::int64_t folder_id, const std::string& name,
                          std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                          const std::optional<std::string>& group_uuid) {
  check_bounds(start, end);
  const std::string trimmed = trimmed_name(name);
  check_folder_exists(db, folder_id);
  std::int64_t id = 0;
  if (group_uuid) {
    db.execute(
        "INSERT OR IGNORE INTO groups (name, folder_id, updated_at, start_timestamp, end_timestamp, group_uuid) "
        "VALUES (?1, ?2, CURRENT_TIMESTAMP, ?3, ?4, ?5)",
        trimmed, folder_id, start, end, *group_uuid);
    // The id is looked up because last_insert_rowid would still give some earlier insert when this
    // one was ignored. Finding no row means that the insert was skipped for a reason other than
    // this uuid.
    auto found = db.query_int64("SELECT id FROM groups WHERE group_uuid = ?1", *group_uuid);
    if (!found) throw db::Error("Query returned no rows");
    id = *found;
  } else {
    db.execute(
        "INSERT INTO groups (name, folder_id, updated_at, start_timestamp, end_timestamp) "
        "VALUES (?1, ?2, CURRENT_TIMESTAMP, ?3, ?4)",
        trimmed, folder_id, start, end);
    id = db.last_insert_rowid();
  }
  // This tests whether a bound is present, not its value, so a start of 0 counts. A new group has
  // no members or keywords yet, so without a bound there is nothing to extend from.
  if (start || end) queue_group_extension(db, id);
  return id;
}

// The count of changed rows doubles as the existence check. SQLite counts matched rows even when
// the value stays the same, so renaming a group to its current name is accepted. No extension is
// queued, since names play no part in matching.
void rename_group_row(db::Db& db, std::int64_t group_id, const std::string& name) {
  const std::string trimmed = trimmed_name(name);
  if (db.execute("UPDATE groups SET name = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", trimmed, group_id) != 1)
    throw RefusedEdit(std::string(kGroupGoneNow), std::string(kRefreshAction),
                      fmt::format("group {} does not exist", group_id));
}

// Members and keywords go first so that no row is left pointing at a deleted group. The existence
// check comes with the last delete: an unknown id throws there.
void delete_group_rows(db::Db& db, std::int64_t group_id) {
  db.execute("DELETE FROM group_images WHERE group_id = ?1", group_id);
  db.execute("DELETE FROM group_keywords WHERE group_id = ?1", group_id);
  if (db.execute("DELETE FROM groups WHERE id = ?1", group_id) != 1)
    throw RefusedEdit(std::string(kGroupGoneNow), std::string(kRefreshAction),
                      fmt::format("group {} does not exist", group_id));
}

// Both bounds are overwritten, and an empty one is stored as NULL. Unlike insert_group, this
// queues an extension even when both are empty, because the automatic members the old range
// brought in have to be recomputed.
void update_group_time_range(db::Db& db, std::int64_t group_id, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> end) {
  check_bounds(start, end);
  if (db.execute("UPDATE groups SET start_timestamp = ?1, end_timestamp = ?2, updated_at = CURRENT_TIMESTAMP "
                 "WHERE id = ?3",
                 start, end, group_id) != 1)
    throw RefusedEdit(std::string(kGroupGoneNow), std::string(kRefreshAction),
                      fmt::format("group {} does not exist", group_id));
  queue_group_extension(db, group_id);
}

std::int64_t insert_group_keyword(db::Db& db, std::int64_t group_id, const std::string& keyword,
                                  const std::vector<std::uint8_t>& vector_bytes) {
  const std::string trimmed = trim_white_space(keyword);
  if (trimmed.empty()) throw StoreError("group keyword must not be empty");
  // Called only for its refusal: an unknown group is reported before the insert is attempted.
  group_scope(db, group_id);
  auto insert = db.prepare("INSERT INTO group_keywords(group_id, keyword, vector) VALUES (?1, ?2, ?3)");
  // The vector must be bound as a blob. list_groups rejects other types, and one such row would
  // fail the list for the whole folder.
  insert.bind(1, group_id).bind(2, trimmed).bind_blob(3, vector_bytes).run();
  // Read straight after the insert, because queueing the extension may insert a row of its own and
  // change this value.
  const std::int64_t id = db.last_insert_rowid();
  touch_group(db, group_id);
  queue_group_extension(db, group_id);
  return id;
}

void delete_group_keyword(db::Db& db, std::int64_t keyword_id) {
  std::optional<std::int64_t> group;
  try {
    // The group has to be read before the delete, since the keyword row is the only link to it and
    // the id is needed for the two calls that follow.
    group = db.query_int64("SELECT group_id FROM group_keywords WHERE id = ?1", keyword_id);
  } catch (const db::Error& e) {
    throw StoreError(fmt::format("group keyword {} does not exist: {}", keyword_id, e.what()));
  }
  if (!group) throw StoreError(fmt::format("group keyword {} does not exist", keyword_id));
  db.execute("DELETE FROM group_keywords WHERE id = ?1", keyword_id);
  touch_group(db, *group);
  queue_group_extension(db, *group);
}

void add_group_image(db::Db& db, std::int64_t group_id, std::int64_t image_id) {
  ensure_image_in_group_folder(db, group_id, image_id);
  // Taken before the delete below, which would otherwise erase the memberships the history has to
  // keep.
  auto before = capture_group_image(db, image_id);
  // Clears the image's rows in every group, removal marks included, so a manual add is a move. An
  // image in group 3 that is added to group 7 ends with the single row for 7. It also lets a user
  // add back an image once removed from the same group.
  db.execute("DELETE FROM group_images WHERE image_id = ?1", image_id);
  db.execute("INSERT INTO group_images (group_id, image_id, added_manually, is_removed) VALUES (?1, ?2, 1, 0)",
             group_id, image_id);
  touch_group(db, group_id);
  record_group_history(db, std::move(before));
  queue_group_extension(db, group_id);
}

void remove_group_image(db::Db& db, std::int64_t group_id, std::int64_t image_id) {
  ensure_image_in_group_folder(db, group_id, image_id);
  auto before = capture_group_image(db, image_id);
  // The row is marked rather than deleted, because the mark is what tells group extension that the
  // user took this image out. With the row gone, the image could be matched and added again.
  db.execute("UPDATE group_images SET is_removed = 1 WHERE group_id = ?1 AND image_id = ?2", group_id, image_id);
  touch_group(db, group_id);
  record_group_history(db, std::move(before));
  queue_group_extension(db, group_id);
}

// Uses the same membership test as the ungrouped page of get_group_images. Change the two
// together, or the count will no longer agree with the number of images the pages deliver.
Result<std::int64_t> get_ungrouped_image_count(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  std::int64_t count = 0;
  try {
    count = opened.value()
                .query_int64(
                    "SELECT COUNT(*) FROM images WHERE folder_id = ?1 AND id NOT IN "
                    "(SELECT image_id FROM group_images WHERE is_removed = 0 AND image_id IS NOT NULL)",
                    folder_id)
                .value_or(0);
  } catch (const db::Error& e) {
    return db::to_app_error(e, "get_ungrouped_image_count", metadata, "Failed to count ungrouped images",
                            "Could not count ungrouped images");
  }
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  return count;
}

// Commas go before every element but the first, so three values give two commas and an empty
// vector gives "[]".
std::string vector_json_text(const std::vector<float>& vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    out += float_json_text(vector[i]);
  }
  out += ']';
  return out;
}

void register_group_commands(CommandBodies& bodies) {
  bodies.add("get_ungrouped_image_count", [](AppServices& services, const json& args) -> Result<json> {
    auto count = get_ungrouped_image_count(services.library_dir, args.at("folderId").get<std::int64_t>());
    if (!count) return count.error();
    return json(count.value());
  });
  bodies.add("create_group", [](AppServices& services, const json& args) -> Result<json> {
    const auto folder = args.at("folderId").get<std::int64_t>();
    const auto name = args.at("name").get<std::string>();
    // Checked on the name as sent, before trimming and before any connection is opened, so
    // surrounding spaces count towards the length.
    if (folders::name_too_long(name)) {
      return app_error_from_str(kGroupNameTooLong, "create_group", {{"folder_id", std::to_string(folder)}},
                                kGroupNameTooLong, kGroupNameTooLong, "Choose a shorter group name");
    }
    const auto start = optional_arg(args, "startTimestamp");
    const auto end = optional_arg(args, "endTimestamp");
    // The wake condition repeats the one under which insert_group queues an extension. If one
    // changes, the other must follow.
    return group_edit(services, "create_group",
                      {{"folder_id", std::to_string(folder)},
                       {"name", name},
                       {"start_timestamp", optional_text(start)},
                       {"end_timestamp", optional_text(end)}},
                      "Unable to create group", start || end,
                      [=](db::Db& db) { insert_group(db, folder, name, start, end); });
  });
  bodies.add("rename_group", [](AppServices& services, const json& args) -> Result<json> {
    const auto group = args.at("groupId").get<std::int64_t>();
    const auto name = args.at("name").get<std::string>();
    if (folders::name_too_long(name)) {
      return app_error_from_str(kGroupNameTooLong, "rename_group", {{"group_id", std::to_string(group)}},
                                kGroupNameTooLong, kGroupNameTooLong, "Choose a shorter group name");
    }
    // No wake, because rename_group_row queues nothing.
    return group_edit(services, "rename_group", {{"group_id", std::to_string(group)}, {"name", name}},
                      "Unable to rename group", false, [=](db::Db& db) { rename_group_row(db, group, name); });
  });
  bodies.add("delete_group", [](AppServices& services, const json& args) {
    const auto group = args.at("groupId").get<std::int64_t>();
    return group_edit(services, "delete_group", {{"group_id", std::to_string(group)}}, "Unable to delete group", false,
                      [=](db::Db& db) { delete_group_rows(db, group); });
  });
  bodies.add("update_group_timestamps", [](AppServices& services, const json& args) {
    const auto group = args.at("groupId").get<std::int64_t>();
    const auto start = optional_arg(args, "startTimestamp");
    const auto end = optional_arg(args, "endTimestamp");
    // Wakes whatever the bounds are, matching update_group_time_range, which queues an extension
    // even for a cleared range.
    return group_edit(services, "update_group_timestamps",
                      {{"group_id", std::to_string(group)},
                       {"start_timestamp", optional_text(start)},
                       {"end_timestamp", optional_text(end)}},
                      "Unable to update group date range", true,
                      [=](db::Db& db) { update_group_time_range(db, group, start, end); });
  });
  bodies.add("add_image_to_group", [](AppServices& services, const json& args) {
    const auto group = args.at("groupId").get<std::int64_t>();
    const auto image = args.at("imageId").get<std::int64_t>();
    return group_edit(services, "add_image_to_group",
                      {{"group_id", std::to_string(group)}, {"image_id", std::to_string(image)}},
                      "Unable to add image to group", true, [=](db::Db& db) { add_group_image(db, group, image); });
  });
  bodies.add("delete_image_from_group", [](AppServices& services, const json& args) {
    const auto group = args.at("groupId").get<std::int64_t>();
    const auto image = args.at("imageId").get<std::int64_t>();
    return group_edit(services, "delete_image_from_group",
                      {{"group_id", std::to_string(group)}, {"image_id", std::to_string(image)}},
                      "Unable to remove image from group", true,
                      [=](db::Db& db) { remove_group_image(db, group, image); });
  });
  bodies.add("add_group_keyword", [](AppServices& services, const json& args) -> Result<json> {
    const auto group = args.at("groupId").get<std::int64_t>();
    const auto keyword = args.at("keyword").get<std::string>();
    // The vector comes first: a failed embedding opens no connection and writes nothing.
    auto vector = search::get_text_embedding(keyword, is_local_search_enabled(services.library_dir));
    if (!vector) return vector.error();
    // The stored blob and the JSON text in the arguments come from the same vector, so the local
    // row and the cloud edit describe one embedding. The keyword is embedded as typed, while
    // insert_group_keyword stores it trimmed.
    const auto bytes = db::vector_blob(vector.value());
    return group_edit(services, "add_group_keyword",
                      {{"group_id", std::to_string(group)},
                       {"keyword", keyword},
                       {"embedding", vector_json_text(vector.value())}},
                      "Unable to add keyword to group", true,
                      [=](db::Db& db) { insert_group_keyword(db, group, keyword, bytes); });
  });
  bodies.add("remove_group_keyword", [](AppServices& services, const json& args) {
    const auto keyword = args.at("keywordId").get<std::int64_t>();
    return group_edit(services, "remove_group_keyword", {{"keyword_id", std::to_string(keyword)}},
                      "Unable to remove keyword from group", true,
                      [=](db::Db& db) { delete_group_keyword(db, keyword); });
  });
}

}  // namespace kestrova::organise
