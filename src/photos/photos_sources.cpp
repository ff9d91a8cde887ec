/*
 * Keeps each Apple Photos source as a library folder plus a source row, and reports on them.
 * Adding one runs from the bridge's authorization and album checks, through a folder record made
 * over a placeholder directory, to registration and a queued scan. The folder must exist before
 * registration, since the locator is built from the source uuid on its row. Functions given a
 * library directory open their own connection and turn db::Error into PhotosError; those handed a
 * connection let db::Error through.
 */
#include "photos/photos_sources.h"

#include <sodium.h>

#include <fmt/format.h>

#include "folders/folders.h"
#include "folders/operation_kind.h"
#include "folders/queue.h"
#include "photos/photos_bridge.h"
#include "photos/photos_records.h"

namespace kestrova::photos {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shapes 16 random bytes into a version 4 UUID, so placeholder names need no check against the
// disk.
std::string new_placeholder_name() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version nibble to 4 and the variant bits to binary 10: a byte 6 of 0xff becomes 0x4f,
  // a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Passes ownership of the connection to the caller; a failed open keeps its display text.
db::Db open_or_throw(const fs::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) throw PhotosError(opened.error().display_message);
  return std::move(opened).value();
}

// An empty string counts as blank, because the search then finds nothing. Just the six ASCII
// whitespace characters are looked for.
bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) {
  return db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_sources WHERE folder_id=?1)", folder_id).value_or(0) != 0;
}

// The insert and both updates share one transaction, committed last, so source row, folder and
// media source change together.
void register_apple_photos_source(const fs::path& library_dir, std::int64_t folder_id, const std::string& album_id) {
  db::Db db = open_or_throw(library_dir);
  try {
    db::Transaction tx(db, db::TransactionKind::Deferred);
    db.execute("INSERT INTO apple_photos_sources(folder_id,album_id) VALUES(?1,?2)", folder_id, album_id);
    auto source = db.query_text("SELECT source_uuid FROM folders WHERE id=?1", folder_id);
    // Thrown as db::Error so that the catch below turns it into PhotosError like a database
    // failure.
    if (!source) throw db::Error("the folder has no media source");
    const std::string locator = "apple-photos://source-" + *source;
    db.execute("UPDATE folders SET path=?2,to_optimize=0 WHERE id=?1", folder_id, locator);
    // The time is stored in milliseconds: fractional Unix seconds times 1000.
    db.execute(
        "UPDATE media_sources SET kind='photo_library',locator=?2,revision=revision+1,"
        "updated_at=unixepoch('subsec')*1000 WHERE id=?1",
        *source, locator);
    tx.commit();
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
}

void queue_photos_scan(PersistentQueueHandle& queue, std::int64_t folder_id) {
  queue.submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder_id), 1,
                         "Scanning folder", "Checking Apple Photos for changes");
}

// The checks that can refuse a source run before anything is written. After that, a failed folder
// record removes the placeholder, and a failed registration also deletes the folder. With a null
// queue the source is added but no scan is queued.
json add_apple_photos_source(const fs::path& library_dir, const json& args, PersistentQueueHandle* queue) {
  const json status = photos_bridge_request({{"action", "status"}});
  auto authorization = status.find("authorization");
  if (authorization == status.end() || !authorization->is_string() || authorization->get<std::string>() != "authorized") {
    throw PhotosError("Allow full Photos access in macOS System Settings before adding a library");
  }
  // Gives null for an absent key and for arguments that are not an object, so such input falls
  // back to defaults.
  auto member = [&](const char* key) -> const json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  const json* album_member = member("album_id");
  const std::string album_id = album_member && album_member->is_string() ? album_member->get<std::string>() : "";

  std::string default_name = "Apple Photos";
  if (!album_id.empty()) {
    const json reply = photos_bridge_request({{"action", "albums"}});
    auto albums = reply.find("albums");
    if (albums == reply.end() || !albums->is_array()) throw PhotosError("Invalid Photos album list");
    const json* album = find_album_by_id(*albums, album_id);
    // The default iterator is never compared: the test below checks for a null album first.
    auto title = album ? album->find("title") : json::const_iterator{};
    if (!album || title == album->end() || !title->is_string()) {
      throw PhotosError("The selected Photos album is no longer available");
    }
    default_name = title->get<std::string>();
  }
  {
    db::Db db = open_or_throw(library_dir);
    try {
      if (db.query_int64("SELECT EXISTS(SELECT 1 FROM apple_photos_sources WHERE album_id=?1)", album_id).value_or(0)) {
        throw PhotosError("This Photos source has already been added");
      }
    } catch (const db::Error& e) {
      throw PhotosError(e.what());
    }
    (void)db::close_database(std::move(db));
  }

  // add_folder_record wants an existing directory; the source has none, so a placeholder stands
  // in until registration replaces the path with the source locator.
  const fs::path placeholder = library_dir / "apple-photos-sources" / new_placeholder_name();
  // The error_code overloads keep filesystem failures from throwing their own exception type.
  std::error_code ec;
  fs::create_directories(placeholder, ec);
  if (ec) throw PhotosError("failed to create the Photos source placeholder", {ec.message()});

  const json* name_member = member("name");
  const json* faces_member = member("detect_faces");
  folders::AddFolderArgs folder;
  folder.path = placeholder.string();
  // A blank name falls back to the album title or "Apple Photos"; other names are kept untrimmed.
  folder.name = name_member && name_member->is_string() && !is_blank(name_member->get<std::string>())
                    ? name_member->get<std::string>()
                    : default_name;
  folder.to_optimize = false;
  // Needs a JSON true; 1 or "true" leaves face detection off.
  folder.detect_faces = faces_member && faces_member->is_boolean() && faces_member->get<bool>();
  folder.max_side_size = 1920;
  auto record = folders::add_folder_record(library_dir, folder);
  if (!record) {
    // The outcome in ec is ignored here, so the folder error is the one reported.
    fs::remove(placeholder, ec);
    throw PhotosError(record.error().display_message);
  }
  // Held back rather than thrown at once, so the placeholder and the folder record can be removed
  // first.
  std::optional<PhotosError> registration;
  try {
    register_apple_photos_source(library_dir, record->id, album_id);
  } catch (const PhotosError& e) {
    registration = e;
  }
  fs::remove(placeholder, ec);  // only when still empty
  if (registration) {
    // The queue's own services are used when there is one. The deletion's result is dropped so the
    // registration error still reaches the caller.
    if (queue) {
      (void)folders::delete_folder(queue->services(), record->id);
    } else {
      (void)folders::delete_folder(library_services::default_library_services(library_dir), record->id);
    }
    throw *registration;
  }
  // Queued after registration, so the scan finds the source row and locator in place.
  if (queue) queue_photos_scan(*queue, record->id);
  return {{"folder_id", record->id}};
}

json apple_photos_status(const fs::path& library_dir) {
  json reply = photos_bridge_request({{"action", "status"}});
  db::Db db = open_or_throw(library_dir);
  json sources = json::array();
  try {
    // Counts jobs whose desired revision is ahead of the completed one: 5 against 3 is failed if
    // the state says so, otherwise pending, while 5 against 5 is neither. The error comes from the
    // most recently updated unfinished job that has one. The join leaves out a source without a
    // folder row.
    auto rows = db.prepare(
        "SELECT s.folder_id,f.name,s.album_id,s.last_scan,s.last_error,"
        "(SELECT COUNT(*) FROM apple_photos_organization_jobs j WHERE j.folder_id=s.folder_id AND "
        "j.desired_revision>j.completed_revision AND j.state!='failed'),"
        "(SELECT COUNT(*) FROM apple_photos_organization_jobs j WHERE j.folder_id=s.folder_id AND "
        "j.desired_revision>j.completed_revision AND j.state='failed'),"
        "(SELECT j.error FROM apple_photos_organization_jobs j WHERE j.folder_id=s.folder_id AND "
        "j.desired_revision>j.completed_revision AND j.error IS NOT NULL ORDER BY j.updated_at DESC LIMIT 1) "
        "FROM apple_photos_sources s JOIN folders f ON f.id=s.folder_id ORDER BY s.folder_id");
    // Reads the current row through a reference, so it may be called only after a successful
    // step().
    auto optional = [&](int c, bool integer) -> json {
      if (rows.column_is_null(c)) return nullptr;
      return integer ? json(rows.column_int64(c)) : json(rows.column_text(c));
    };
    while (rows.step()) {
      sources.push_back({{"folder_id", rows.column_int64(0)},
                         {"name", optional(1, false)},
                         {"album_id", rows.column_text(2)},
                         {"last_scan", optional(3, true)},
                         {"last_error", optional(4, false)},
                         {"organization_pending", rows.column_int64(5)},
                         {"organization_failed", rows.column_int64(6)},
                         {"organization_error", optional(7, false)}});
    }
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
  // Replaces any "sources" the bridge's reply already held.
  reply["sources"] = std::move(sources);
  return reply;
}

std::vector<std::int64_t> list_apple_photos_source_ids(const fs::path& library_dir) {
  db::Db db = open_or_throw(library_dir);
  std::vector<std::int64_t> ids;
  try {
    auto rows = db.prepare("SELECT folder_id FROM apple_photos_sources");
    while (rows.step()) ids.push_back(rows.column_int64(0));
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
  return ids;
}

void set_photos_source_error(db::Db& db, std::int64_t folder_id, const std::string& text) {
  db.execute("UPDATE apple_photos_sources SET last_error=?2 WHERE folder_id=?1", folder_id, text);
}

}  // namespace kestrova::photos
