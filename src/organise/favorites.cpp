/*
 * Adds and removes favourite marks on images and videos, and reads a folder's favourites page by
 * page. An edit command goes through set_favorite_task, which offers the change to the cloud
 * service and supplies apply_favorite_change as the local step; that step changes the row, records
 * history and queues the change for Photos on the caller's connection. The page reads share
 * favorite_page, which opens and closes its own connection. register_favorite_commands binds all
 * of this to command names and JSON arguments.
 */
#include "organise/favorites.h"

#include <fmt/format.h>

#include "organise/edit_routes.h"
#include "organise/member_rows.h"
#include "recovery/organization_history.h"

namespace kestrova::organise {
namespace {

using nlohmann::json;

// What differs between image and video favourites, so that apply_favorite_change needs a single
// code path. Each statement takes the media id as its only parameter, and history_kind names the
// state the history has to capture.
struct FavoriteTable {
  const char* exists_sql;
  const char* history_kind;
  const char* insert_sql;
  const char* delete_sql;
};
// The insert selects nothing when the mark already exists, so a repeated add changes zero rows
// instead of creating a duplicate.
constexpr FavoriteTable kImageFavorites{
    "SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)", "favorite_image",
    "INSERT INTO favorite_images (image_id) SELECT ?1 WHERE NOT EXISTS(SELECT 1 FROM favorite_images WHERE image_id = ?1)",
    "DELETE FROM favorite_images WHERE image_id = ?1"};
constexpr FavoriteTable kVideoFavorites{
    "SELECT EXISTS(SELECT 1 FROM videos WHERE id = ?1)", "favorite_video",
    "INSERT INTO favorite_videos (video_id) SELECT ?1 WHERE NOT EXISTS(SELECT 1 FROM favorite_videos WHERE video_id = ?1)",
    "DELETE FROM favorite_videos WHERE video_id = ?1"};

// The folder narrows the page: the favourites page of a folder shows that folder's items.
template <typename Record, typename Reader>
Result<std::vector<Record>> favorite_page(const std::filesystem::path& library_dir, const std::string& sql,
                                          std::int64_t folder_id, std::int64_t offset, std::int64_t limit,
                                          const char* prepare_log, const char* prepare_display,
                                          const char* execute_display, const char* read_log, const char* read_display,
                                          Reader read) {
  const ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)},
                               {"offset", std::to_string(offset)},
                               {"limit", std::to_string(limit)}};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  std::vector<Record> records;
  // Records how far the query got, so that one catch can choose the message: 0 while preparing, 1
  // while binding, 2 while reading rows. It is raised only after a step succeeds, so a failed bind
  // is still seen as 1.
  int stage = 0;
  try {
    auto query = db.prepare(sql);
    stage = 1;
    // Limit is bound before offset, the reverse of this function's parameters, because the
    // statements use ?2 for LIMIT and ?3 for OFFSET.
    query.bind_all(folder_id, limit, offset);
    stage = 2;
    while (query.step()) records.push_back(read(query, library_dir));
  } catch (const db::Error& e) {
    if (stage == 0) return db::to_app_error(e, "get_favorites", metadata, prepare_log, prepare_display);
    if (stage == 1)
      return db::to_app_error(e, "get_favorites", metadata, "Failed to execute favorites query", execute_display);
    return db::to_app_error(e, "get_favorites", metadata, read_log, read_display,
                            "This might indicate data corruption. Try reindexing the folder.");
  }
  // The statement was scoped to the try block and is gone by now; SQLite will not fully close a
  // connection that still has open statements. A failed close discards the records and returns the
  // error.
  if (auto closed = db::close_database(std::move(db)); !closed) return closed.error();
  return records;
}

}  // namespace

// Starts and commits no transaction, and throws StoreError when a step fails. A failure after the
// row has changed therefore relies on the caller's rollback to undo it. The result tells whether a
// row really changed.
bool apply_favorite_change(db::Db& db, const std::string& media_type, std::int64_t item_id, bool favorite) {
  // Must come before the table is picked, because the choice below treats everything other than
  // "image" as a video.
  if (media_type != "image" && media_type != "video") throw StoreError("unsupported favorite media type");
  const FavoriteTable& table = media_type == "image" ? kImageFavorites : kVideoFavorites;
  if (db.query_int64(table.exists_sql, item_id).value_or(0) == 0) throw StoreError("media item does not exist");
  // Has to run before the change: this is the earlier state that record_organization_history
  // receives once the row has been altered.
  auto before = recovery::capture_organization_state(db, table.history_kind, item_id);
  if (!before) throw StoreError(before.error().full_text());
  // Marking an unmarked image gives 1 and the function returns true; marking it again gives 0 and
  // false. Removing a mark that is not there likewise gives 0.
  const std::int64_t changed = db.execute(favorite ? table.insert_sql : table.delete_sql, item_id);
  if (auto done = recovery::record_organization_history(db, std::move(before.value())); !done)
    throw StoreError(done.error().full_text());
  // Queued with the requested state even when no row changed, so repeating an edit still passes
  // the wish on to Photos.
  if (auto queued = organise_services().photos->queue_photos_favorite(db, media_type, item_id, favorite); !queued)
    throw StoreError(queued.error().full_text());
  return changed > 0;
}

// Setting a favourite to the state it already has counts as success, because the local step drops
// the bool from apply_favorite_change.
Result<void> set_favorite_task(const std::filesystem::path& library_dir, const std::string& media_type,
                               std::int64_t item_id, bool favorite) {
  EditRecords records;
  records.operation = "set_favorite";
  records.bare_database_records = true;
  records.apply_operation = "set_favorite";
  records.apply_log = "Failed to update favorite";
  records.apply_display = "Could not complete update operation";
  records.apply_action = "Please try again";
  records.metadata = {{"media_type", media_type}, {"item_id", std::to_string(item_id)},
                      {"favorite", favorite ? "true" : "false"}};
  // Gives one of three answers: an error, a value when the cloud service took the edit, or an
  // empty optional when it did not.
  auto cloud = [&](db::Db& db) -> Outcome<std::optional<json>> {
    auto handled = organise_services().cloud->set_cloud_favorite(db, media_type, item_id, favorite);
    if (!handled) return handled.error();
    // This is an engaged optional holding JSON null, not an empty one. Returning std::nullopt here
    // would make a handled edit look like one the cloud declined.
    if (handled.value()) return std::optional<json>(json(nullptr));
    return std::optional<json>{};
  };
  return run_organization_edit(library_dir, records, cloud,
                               [&](db::Db& db) { apply_favorite_change(db, media_type, item_id, favorite); });
}

Result<std::vector<ImageRecord>> get_favorite_images(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                     std::int64_t offset, std::int64_t limit) {
  // Built once, on the first call, and reused. Only the fixed column list is formatted into the
  // text; folder, limit and offset remain bound parameters. The id breaks ties between equal
  // modification times, which keeps page borders stable.
  static const std::string sql = fmt::format(
      "SELECT {} FROM images i WHERE i.folder_id = ?1 AND i.id IN (SELECT image_id FROM favorite_images) "
      "ORDER BY i.image_modified_at DESC, i.id DESC LIMIT ?2 OFFSET ?3",
      kImageColumns);
  return favorite_page<ImageRecord>(library_dir, sql, folder_id, offset, limit, "Failed to prepare image query",
                                    "Unable to retrieve image information", "Could not retrieve favorite images",
                                    "Failed to process image data from row",
                                    "Some favorite images could not be loaded correctly", read_image_row);
}

Result<std::vector<VideoRecord>> get_favorite_videos(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                     std::int64_t offset, std::int64_t limit) {
  // The column list and read_video_row belong together: the reader receives rows selected with
  // exactly this list, so a change to either needs a look at the other.
  static const std::string sql = fmt::format(
      "SELECT {} FROM videos v WHERE v.folder_id = ?1 AND v.id IN (SELECT video_id FROM favorite_videos) "
      "ORDER BY v.video_modified_at DESC, v.id DESC LIMIT ?2 OFFSET ?3",
      kVideoColumns);
  return favorite_page<VideoRecord>(library_dir, sql, folder_id, offset, limit, "Failed to prepare video query",
                                    "Unable to retrieve video information", "Could not retrieve favorite videos",
                                    "Failed to process video data from row",
                                    "Some favorite videos could not be loaded correctly", read_video_row);
}

// The JSON keys read here are part of the command interface. at() throws when a key is missing, so
// an incomplete request never reaches the database.
void register_favorite_commands(CommandBodies& bodies) {
  bodies.add("get_favorite_images", [](AppServices& services, const json& args) -> Result<json> {
    auto page = get_favorite_images(services.library_dir, args.at("folderId").get<std::int64_t>(),
                                    args.at("offset").get<std::int64_t>(), args.at("limit").get<std::int64_t>());
    if (!page) return page.error();
    // Goes through the record writer's text so that the answer has the same field names and number
    // forms as the records' other JSON output.
    return json::parse(to_json_text(page.value()));
  });
  bodies.add("get_favorite_videos", [](AppServices& services, const json& args) -> Result<json> {
    auto page = get_favorite_videos(services.library_dir, args.at("folderId").get<std::int64_t>(),
                                    args.at("offset").get<std::int64_t>(), args.at("limit").get<std::int64_t>());
    if (!page) return page.error();
    return json::parse(to_json_text(page.value()));
  });
  // One row per edit command; the four differ only in media type, id key and the state to set.
  struct Change {
    const char* command;
    const char* media_type;
    const char* id_key;
    bool favorite;
  };
  for (const Change c : {Change{"add_image_to_favorites", "image", "imageId", true},
                         Change{"delete_image_from_favorites", "image", "imageId", false},
                         Change{"add_video_to_favorites", "video", "videoId", true},
                         Change{"delete_video_from_favorites", "video", "videoId", false}}) {
    // The row is captured by value because the loop variable is gone before the command runs. Its
    // pointers stay valid since they refer to string literals.
    bodies.add(c.command, [c](AppServices& services, const json& args) {
      // Read before as_edit_task is entered, so a missing or non-numeric id throws before the edit
      // begins.
      const auto id = args.at(c.id_key).get<std::int64_t>();
      return as_edit_task([&]() -> Result<json> {
        auto done = set_favorite_task(services.library_dir, c.media_type, id, c.favorite);
        if (!done) return done.error();
        return json(nullptr);
      });
    });
  }
}

}  // namespace kestrova::organise
