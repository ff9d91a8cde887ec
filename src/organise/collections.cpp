/*
 * Stores, edits and lists the collections of a folder and registers the commands that do so. An
 * editing command packs its arguments into metadata and hands a store step to `collection_edit`,
 * which runs it through `run_organization_edit` together with a matching cloud edit. The store
 * functions work on the caller's database and report failure by throwing, while listing opens its
 * own database and returns errors as values. Membership edits meet in `set_member`, which keeps
 * the history and the collection's `updated_at` in step with the change.
 */
#include "organise/collections.h"

#include <fmt/format.h>

#include "folders/folders.h"
#include "organise/edit_routes.h"
#include "organise/member_rows.h"
#include "recovery/organization_history.h"

namespace kestrova::organise {
namespace {

using nlohmann::json;

// Turns a failed capture into a StoreError, so that store steps have one way to fail. `id` is that
// of the asset for the membership kinds used here, not that of the collection.
recovery::OrganizationState capture(db::Db& db, const char* kind, std::int64_t id) {
  auto state = recovery::capture_organization_state(db, kind, id);
  if (!state) throw StoreError(state.error().full_text());
  return std::move(state.value());
}

// Takes over the state captured before the edit and throws when it cannot be recorded, so an edit
// without its history does not pass as done.
void record(db::Db& db, recovery::OrganizationState state) {
  if (auto done = recovery::record_organization_history(db, std::move(state)); !done)
    throw StoreError(done.error().full_text());
}

// What differs between image and video membership, so that `set_member` can serve both.
// `asset_table` must be "images" or "videos", the two names `check_collection_asset_folder`
// accepts. Both statements bind the collection id first and the asset id second.
struct MemberTable {
  const char* asset_table;
  const char* history_kind;
  const char* delete_sql;
  const char* insert_sql;
};
constexpr MemberTable kImages{"images", "collection_image",
                              "DELETE FROM collection_images WHERE collection_id = ?1 AND image_id = ?2",
                              "INSERT INTO collection_images (collection_id, image_id, added_manually, is_removed) "
                              "VALUES (?1, ?2, 1, 0)"};
constexpr MemberTable kVideos{"videos", "collection_video",
                              "DELETE FROM collection_videos WHERE collection_id = ?1 AND video_id = ?2",
                              "INSERT INTO collection_videos(collection_id, video_id) VALUES (?1, ?2)"};

// Sets membership to the wanted state rather than toggling it. The folder check comes before any
// write, and the history state must be captured before the delete, or it would show the edited
// rows.
void set_member(db::Db& db, const MemberTable& table, std::int64_t collection_id, std::int64_t asset_id,
                bool member) {
  check_collection_asset_folder(db, collection_id, table.asset_table, asset_id);
  auto before = capture(db, table.history_kind, asset_id);
  // Deleting first means adding the same asset twice leaves one row, and an image that is added
  // again gets fresh `added_manually` and `is_removed` values.
  db.execute(table.delete_sql, collection_id, asset_id);
  if (member) db.execute(table.insert_sql, collection_id, asset_id);
  // `load_collections` sorts by this time, so an edited collection moves to the front of the list.
  // It is updated even when the membership was already as asked.
  db.execute("UPDATE collections SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1", collection_id);
  record(db, std::move(before));
}

ErrorMetadata metadata_of(std::initializer_list<std::pair<const char*, std::string>> items) {
  ErrorMetadata m;
  for (const auto& [k, v] : items) m[k] = v;
  return m;
}

// Runs one collection edit as a task with the texts its failure records need. `store` makes the
// local change; on success the command answers with JSON null, so a value computed by the store
// step does not reach the caller.
Result<json> collection_edit(AppServices& services, const std::string& operation, ErrorMetadata args,
                             const StoreStep& store) {
  return as_edit_task([&]() -> Result<json> {
    EditRecords records;
    records.operation = operation;
    records.metadata = args;
    records.display = "Unable to update collection";
    records.begin_log = "Failed to start collection mutation";
    records.apply_log = "Failed to apply collection mutation";
    records.commit_log = "Failed to commit collection mutation";
    // The cloud edit receives the same `args` that go into the error records. The metadata keys,
    // such as `collection_id` and `image_id`, are therefore also its input, and renaming one for
    // the logs would change what it is given.
    auto cloud = [&](db::Db& db) { return organise_services().cloud->cloud_library_edit(db, operation, args); };
    auto done = run_organization_edit(services.library_dir, records, cloud, store);
    if (!done) return done.error();
    return json(nullptr);
  });
}

}  // namespace

// Creates a collection and returns its row id. The name is trimmed first, so "  Trips " is stored
// as "Trips" and a name of blanks alone is refused. With a `collection_uuid` the call can be
// repeated: a row already carrying that id is returned as it is, keeping its own name and folder.
std::int64_t insert_collection(db::Db& db, std::int64_t folder_id, const std::string& name,
                               const std::optional<std::string>& collection_uuid) {
  const std::string trimmed = trim_white_space(name);
  if (trimmed.empty())
    throw RefusedEdit(std::string(kCollectionNameEmpty), std::string(kEnterNameAction),
                      "collection name must not be empty");
  check_folder_exists(db, folder_id);
  if (!collection_uuid) {
    db.execute("INSERT INTO collections (name, folder_id, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)", trimmed,
               folder_id);
    return db.last_insert_rowid();
  }
  db.execute(
      "INSERT OR IGNORE INTO collections (name, folder_id, updated_at, collection_uuid) "
      "VALUES (?1, ?2, CURRENT_TIMESTAMP, ?3)",
      trimmed, folder_id, *collection_uuid);
  // The id is looked up because an ignored insert leaves the last insert rowid at some earlier
  // row. OR IGNORE also skips a row that breaks another constraint; the lookup then finds nothing,
  // and the throw below reports it.
  auto id = db.query_int64("SELECT id FROM collections WHERE collection_uuid = ?1", *collection_uuid);
  if (!id) throw db::Error("Query returned no rows");
  return *id;
}

// Removes the memberships, then the collection itself; the images and videos stay. Existence is
// judged by the row count of the last delete, so when this throws the member deletes have already
// run, and undoing them is up to the caller. Callers for whom a missing collection is no error
// must check for it first.
void delete_collection_rows(db::Db& db, std::int64_t collection_id) {
  db.execute("DELETE FROM collection_images WHERE collection_id = ?1", collection_id);
  db.execute("DELETE FROM collection_videos WHERE collection_id = ?1", collection_id);
  if (db.execute("DELETE FROM collections WHERE id = ?1", collection_id) != 1)
    throw RefusedEdit(std::string(kCollectionGoneNow), std::string(kRefreshAction),
                      fmt::format("collection {} does not exist", collection_id));
}

// Makes sure that the collection and the asset exist and share a folder, and throws otherwise. A
// missing collection is a RefusedEdit with a text for the user and a hint to refresh; the other
// failures are StoreErrors.
void check_collection_asset_folder(db::Db& db, std::int64_t collection_id, const std::string& table,
                                   std::int64_t asset_id) {
  const auto folder = db.query_int64("SELECT folder_id FROM collections WHERE id = ?1", collection_id);
  if (!folder)
    throw RefusedEdit(std::string(kCollectionGoneNow), std::string(kRefreshAction),
                      fmt::format("collection {} does not exist", collection_id));
  // With other names refused here, the choice below can treat everything but "images" as videos.
  if (table != "images" && table != "videos") throw StoreError("invalid collection asset table");
  const auto asset_folder = db.query_int64(table == "images" ? "SELECT folder_id FROM images WHERE id = ?1"
                                                             : "SELECT folder_id FROM videos WHERE id = ?1",
                                           asset_id);
  if (!asset_folder) throw StoreError(fmt::format("{} asset {} does not exist", table, asset_id));
  if (*asset_folder != *folder) throw StoreError(fmt::format("{} asset {} belongs to a different folder", table, asset_id));
}

void set_collection_image(db::Db& db, std::int64_t collection_id, std::int64_t image_id, bool member) {
  set_member(db, kImages, collection_id, image_id, member);
}

void set_collection_video(db::Db& db, std::int64_t collection_id, std::int64_t video_id, bool member) {
  set_member(db, kVideos, collection_id, video_id, member);
}

// Reads one page of a folder's collections, latest update first, with ties broken by the higher id
// so that pages keep a steady order. `limit` and `offset` count collections only: with
// `load_images` set, each collection on the page gets all its images and videos, despite the
// flag's name.
Result<std::vector<CollectionRecord>> load_collections(const std::filesystem::path& library_dir,
                                                       std::int64_t folder_id, bool load_images, std::int64_t limit,
                                                       std::int64_t offset) {
  ErrorMetadata metadata = metadata_of({{"folder_id", std::to_string(folder_id)},
                                        {"load_images", load_images ? "true" : "false"},
                                        {"limit", std::to_string(limit)},
                                        {"offset", std::to_string(offset)}});
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();

  // Which step failed decides the record: preparing, starting (binding and the first step) or
  // reading a row.
  struct Texts {
    const char* prepare;
    const char* execute;
    const char* read;
    // Shown to the user when preparing or starting the query fails; `read_display` takes its place
    // once rows are being read.
    const char* display;
    const char* read_display;
  };
  constexpr Texts kCollectionTexts{"Failed to prepare collections query", "Failed to execute collections query",
                                   "Failed to read collection data", "Unable to retrieve your collections",
                                   "Unable to process collection information"};
  constexpr Texts kImageTexts{"Failed to prepare collection images query",
                              "Failed to execute collection images query", "Failed to read image data",
                              "Unable to retrieve images for collection", "Unable to process image information"};
  constexpr Texts kVideoTexts{"Failed to prepare collection videos query",
                              "Failed to execute collection videos query", "Failed to read video data",
                              "Unable to retrieve videos for collection", "Unable to process video information"};
  enum class Stage { Prepare, Execute, Read };
  // `stage` and `texts` trace the progress of the queries and must be set before the step they
  // describe, since the single catch below has nothing else to tell the failures apart.
  Stage stage = Stage::Prepare;
  const Texts* texts = &kCollectionTexts;
  // Captures by reference, so the error carries the stage, texts and metadata as they stand at the
  // moment of failure, including the collection being read.
  auto fail = [&](const db::Error& e) {
    const char* log = stage == Stage::Prepare ? texts->prepare : stage == Stage::Execute ? texts->execute : texts->read;
    return db::to_app_error(e, "list_collections", metadata, log,
                            stage == Stage::Read ? texts->read_display : texts->display);
  };

  std::vector<CollectionRecord> records;
  try {
    {
      // The statement lives only in this block, so it is finished before the member queries start
      // and before the database is closed.
      auto query = db.prepare(
          "SELECT id, name, folder_id FROM collections WHERE folder_id = ?1 "
          "ORDER BY updated_at DESC, id DESC LIMIT ?2 OFFSET ?3");
      stage = Stage::Execute;
      query.bind_all(folder_id, limit, offset);
      // The first step is taken apart from the loop because SQLite does the work of running and
      // sorting the query there. A failure in it counts as Execute, a failure in a later step as
      // Read.
      bool more = query.step();
      stage = Stage::Read;
      for (; more; more = query.step()) {
        CollectionRecord r;
        r.id = query.column_int64(0);
        r.name = query.column_text(1);
        r.folder_id = query.column_int64(2);
        records.push_back(std::move(r));
      }
    }
    if (load_images) {
      // The texts of both member queries are the same for every collection, so they are built once
      // and only prepared and bound again in the loop.
      const std::string image_sql = fmt::format(
          "SELECT {} FROM images i JOIN collection_images ci ON ci.image_id = i.id WHERE ci.collection_id = ?1 "
          "ORDER BY i.image_modified_at DESC, i.id DESC",
          kImageColumns);
      const std::string video_sql = fmt::format(
          "SELECT {} FROM videos v JOIN collection_videos cv ON cv.video_id = v.id WHERE cv.collection_id = ?1 "
          "ORDER BY v.video_modified_at DESC, v.id DESC",
          kVideoColumns);
      for (auto& r : records) {
        // Overwritten on each round, so a failure names the collection it happened in.
        metadata["collection_id"] = std::to_string(r.id);
        texts = &kImageTexts;
        stage = Stage::Prepare;
        {
          auto query = db.prepare(image_sql);
          stage = Stage::Execute;
          query.bind(1, r.id);
          bool more = query.step();
          stage = Stage::Read;
          for (; more; more = query.step()) r.images.push_back(read_image_row(query, library_dir));
        }
        // Recorded before the video query starts, so a failure there also tells how many images
        // had been read.
        metadata["image_count"] = std::to_string(r.images.size());
        texts = &kVideoTexts;
        stage = Stage::Prepare;
        {
          auto query = db.prepare(video_sql);
          stage = Stage::Execute;
          query.bind(1, r.id);
          bool more = query.step();
          stage = Stage::Read;
          for (; more; more = query.step()) r.videos.push_back(read_video_row(query, library_dir));
        }
        metadata["video_count"] = std::to_string(r.videos.size());
      }
    }
  } catch (const db::Error& e) {
    return fail(e);
  }
  // Reached only when every read succeeded. A failed close is still returned as an error, in place
  // of the records.
  if (auto closed = db::close_database(std::move(db)); !closed) return closed.error();
  return records;
}

// Adds the command bodies to `bodies`. Arguments are read with `at` and `get`, which throw on a
// missing key or a wrong type, so such a call ends before a database is opened or an edit starts.
void register_collection_commands(CommandBodies& bodies) {
  bodies.add("list_collections", [](AppServices& services, const json& args) -> Result<json> {
    auto records = load_collections(services.library_dir, args.at("folderId").get<std::int64_t>(),
                                    args.at("loadImages").get<bool>(), args.at("limit").get<std::int64_t>(),
                                    args.at("offset").get<std::int64_t>());
    if (!records) return records.error();
    return json::parse(to_json_text(records.value()));
  });
  bodies.add("create_collection", [](AppServices& services, const json& args) -> Result<json> {
    const auto folder = args.at("folderId").get<std::int64_t>();
    const auto name = args.at("name").get<std::string>();
    // Checked before the edit begins, so a long name is answered without touching the store.
    // `insert_collection` itself only refuses empty names, so its other callers do not get this
    // limit.
    if (folders::name_too_long(name)) {
      return app_error_from_str(kCollectionNameTooLong, "create_collection", {{"folder_id", std::to_string(folder)}},
                                kCollectionNameTooLong, kCollectionNameTooLong, "Choose a shorter collection name");
    }
    return collection_edit(services, "create_collection",
                           metadata_of({{"folder_id", std::to_string(folder)}, {"name", name}}),
                           [=](db::Db& db) { insert_collection(db, folder, name); });
  });
  bodies.add("delete_collection", [](AppServices& services, const json& args) {
    const auto collection = args.at("collectionId").get<std::int64_t>();
    return collection_edit(services, "delete_collection", metadata_of({{"collection_id", std::to_string(collection)}}),
                           [=](db::Db& db) { delete_collection_rows(db, collection); });
  });
  // One row per membership command. `id_key` is the argument that holds the asset id, `map_key`
  // the metadata key it is passed on under, `video` picks the table and `member` tells adding from
  // removing. `command` also serves as the operation name of the edit.
  struct Membership {
    const char* command;
    const char* id_key;
    const char* map_key;
    bool video;
    bool member;
  };
  for (const Membership m : {Membership{"add_image_to_collection", "imageId", "image_id", false, true},
                             Membership{"delete_image_from_collection", "imageId", "image_id", false, false},
                             Membership{"add_video_to_collection", "videoId", "video_id", true, true},
                             Membership{"delete_video_from_collection", "videoId", "video_id", true, false}}) {
    // `m` is captured by value because the registered body outlives the loop. As an example,
    // "add_video_to_collection" with collectionId 3 and videoId 9 gives the metadata
    // collection_id=3 and video_id=9, and its store step calls `set_collection_video(db, 3, 9,
    // true)`.
    bodies.add(m.command, [m](AppServices& services, const json& args) {
      const auto collection = args.at("collectionId").get<std::int64_t>();
      const auto asset = args.at(m.id_key).get<std::int64_t>();
      return collection_edit(
          services, m.command,
          metadata_of({{"collection_id", std::to_string(collection)}, {m.map_key, std::to_string(asset)}}),
          [=](db::Db& db) {
            if (m.video)
              set_collection_video(db, collection, asset, m.member);
            else
              set_collection_image(db, collection, asset, m.member);
          });
    });
  }
}

}  // namespace kestrova::organise
