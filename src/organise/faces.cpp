/*
 * Reads people, their images and the faces detected in an image from the library database, and
 * holds the process-wide OneDriveRoute that decides where an image's faces come from.
 * query_image_faces and face_folder_id work on the caller's connection and throw, while the
 * functions that take a library directory open their own connection through with_connection and
 * turn database exceptions into AppError records. Until a route is installed, the default one
 * finds no cloud asset, so faces come from the local tables. The JSON helpers carry FaceInfo lists
 * in and out.
 */
#include "organise/faces.h"

#include <mutex>

#include <fmt/format.h>

#include "media/images.h"

namespace kestrova::faces {
namespace {

// Guards the pointer in route_slot. A function-local static is built on first use, so a route can
// be installed during another file's static initialisation.
std::mutex& route_mutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared pointer itself, so route_mutex must be held while it is read
// or replaced. It starts with the default route and is never null.
std::shared_ptr<OneDriveRoute>& route_slot() {
  static std::shared_ptr<OneDriveRoute> route = std::make_shared<OneDriveRoute>();
  return route;
}

// The subquery reduces several active rows of one detection to a single person: a manual row beats
// an automatic one, then the highest row id wins. A detection with no active row yields NULL there
// and still appears in the result.
constexpr const char* kLocalFacesSql =
    "SELECT e.id, e.x_start, e.y_start, e.x_end, e.y_end,\n"
    "            (SELECT f.face_id FROM face_images f\n"
    "             WHERE f.embedding_id = e.id AND f.is_removed = 0\n"
    "             ORDER BY f.added_manually DESC, f.id DESC LIMIT 1)\n"
    "         FROM face_image_embeddings e WHERE e.image_id = ?1 ORDER BY e.id";

// Selects its columns in the same order as kLocalFacesSql, so one loop can read either result. The
// LEFT JOIN keeps a candidate whose person has no local row, with a NULL person id.
constexpr const char* kCloudFacesSql =
    "SELECT c.face_embedding_id,c.x_start,c.y_start,c.x_end,c.y_end,f.id FROM cloud_face_candidates c LEFT JOIN "
    "faces f ON f.person_uuid=c.person_id WHERE c.asset_id=?1 AND c.deleted=0 ORDER BY c.face_embedding_id";

constexpr const char* kFaceByIdSql =
    "SELECT id, name, folder_id, (\n"
    "                SELECT COUNT(DISTINCT image_id) FROM face_images WHERE face_images.face_id = faces.id AND "
    "is_removed = 0\n"
    "            ) as num_images \n"
    "             FROM faces \n"
    "             WHERE id = ?";

// created_at sits at column 3 here, which moves num_images to column 4; in kFaceByIdSql the count
// is column 3.
constexpr const char* kListFacesSql =
    "SELECT id, name, folder_id, created_at, (SELECT COUNT(DISTINCT image_id) FROM face_images WHERE "
    "face_images.face_id = faces.id AND is_removed = 0) AS num_images FROM faces WHERE folder_id = ? "
    "ORDER BY created_at DESC";

// Selecting through IN lists an image once even when the person is assigned to several of its
// detections. The id as second sort key gives images with equal modification times a fixed order,
// so neighbouring pages neither repeat nor skip them.
constexpr const char* kListFaceImagesSql =
    "SELECT i.id, i.path, i.hash, i.folder_id, i.is_optimized, i.image_created_at, i.image_modified_at, "
    "i.face_processed FROM images i WHERE id IN (SELECT image_id FROM face_images WHERE face_id = ? AND "
    "is_removed = 0) ORDER BY i.image_modified_at DESC, i.id DESC LIMIT ? OFFSET ?";

float column_float(const db::Statement& row, int column) { return static_cast<float>(row.column_double(column)); }

// Opens, runs `body`, closes; the close failure replaces the answer.
template <typename T, typename F>
Result<T> with_connection(const std::filesystem::path& library_dir, F&& body) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  Result<T> answer = body(opened.value());
  // The body's own error leaves before the explicit close, so a close failure can only replace a
  // successful answer, never hide the first error.
  if (!answer) return answer;
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  return answer;
}

}  // namespace

std::optional<std::string> OneDriveRoute::cloud_asset_id_for_legacy(db::Db&, const std::string&, std::int64_t) {
  return std::nullopt;
}
std::optional<std::string> OneDriveRoute::cloud_source_for_folder(db::Db&, std::int64_t) { return std::nullopt; }
// Success holding an empty optional means "not a cloud edit, carry on locally"; an error would
// mean the cloud edit was attempted and failed. Overrides must keep the two apart.
Outcome<std::optional<nlohmann::json>> OneDriveRoute::cloud_library_edit(db::Db&, const std::string&,
                                                                         const ErrorMetadata&) {
  return std::optional<nlohmann::json>{};
}
// Unlike the lookups, this fails outright: the default route has nowhere to send a command.
Outcome<nlohmann::json> OneDriveRoute::submit_cloud_command(db::Db&, const std::string&, const nlohmann::json&) {
  return ContextError("OneDrive library is not available in this build");
}

// A null argument puts the default route back, which is what lets callers of onedrive_route use
// the result without a null check.
void set_onedrive_route(std::shared_ptr<OneDriveRoute> route) {
  std::lock_guard lock(route_mutex());
  route_slot() = route ? std::move(route) : std::make_shared<OneDriveRoute>();
}
// Hands out a copy of the pointer taken under the lock. A caller in the middle of a call keeps its
// route alive even if another thread installs a new one.
std::shared_ptr<OneDriveRoute> onedrive_route() {
  std::lock_guard lock(route_mutex());
  return route_slot();
}

std::vector<FaceInfo> query_image_faces(db::Db& db, std::int64_t image_id) {
  // One lookup settles both the statement and the type of its parameter: the cloud query is keyed
  // by the text asset id, the local one by the numeric image id.
  const auto asset = onedrive_route()->cloud_asset_id_for_legacy(db, "image", image_id);
  auto row = asset ? db.prepare(kCloudFacesSql) : db.prepare(kLocalFacesSql);
  if (asset) {
    row.bind(1, *asset);
  } else {
    row.bind(1, image_id);
  }
  std::vector<FaceInfo> faces;
  while (row.step()) {
    FaceInfo face;
    face.id = row.column_int64(0);
    face.x_start = column_float(row, 1);
    face.y_start = column_float(row, 2);
    face.x_end = column_float(row, 3);
    face.y_end = column_float(row, 4);
    // NULL, meaning no active assignment or no local person for a cloud candidate, becomes -1.
    face.face_id = row.column_optional_int64(5).value_or(-1);
    // Taken from the argument because neither query selects it; a cloud image therefore still
    // reports its local id.
    face.image_id = image_id;
    faces.push_back(std::move(face));
  }
  return faces;
}

// Every database error, from a missing row to a failed prepare, ends up as the same FaceFailure.
// For id 7 with no row, message() is "person 7 does not exist" and the cause is "Query returned no
// rows".
std::int64_t face_folder_id(db::Db& db, std::int64_t face_id) {
  const std::string message = fmt::format("person {} does not exist", face_id);
  try {
    auto row = db.prepare("SELECT folder_id FROM faces WHERE id = ?1");
    row.bind(1, face_id);
    if (!row.step()) throw db::Error("Query returned no rows");
    // A NULL folder is refused explicitly, so that it cannot pass for a real folder id.
    if (row.column_is_null(0)) throw db::Error("Invalid column type Null at index: 0, name: folder_id");
    return row.column_int64(0);
  } catch (const db::Error& e) {
    throw FaceFailure(message, e.what());
  }
}

// An exception from any element leaves the function before the list is returned, so callers never
// see a partly decoded list.
std::vector<FaceInfo> face_infos_from_json(const nlohmann::json& value) {
  if (!value.is_array()) throw RecordDecodeError("invalid type: expected a sequence of FaceInfo");
  std::vector<FaceInfo> faces;
  faces.reserve(value.size());
  for (const auto& element : value) faces.push_back(face_info_from_json(element));
  return faces;
}

// Repeated keys can only be noticed while the text is being parsed, since a finished json object
// holds each key once.
std::vector<FaceInfo> face_infos_from_json_text(std::string_view text) {
  return face_infos_from_json(parse_json_strict(text));
}

// ordered_json keeps the keys in the order the text has them; plain json would sort them.
nlohmann::ordered_json face_infos_to_json(const std::vector<FaceInfo>& faces) {
  // The record writer owns the key order and the float form; its text is the one JSON form.
  return nlohmann::ordered_json::parse(to_json_text(faces));
}

Result<FaceRecord> get_face_by_id(const std::filesystem::path& library_dir, std::int32_t id) {
  const ErrorMetadata meta{{"id", std::to_string(id)}};
  return with_connection<FaceRecord>(library_dir, [&](db::Db& db) -> Result<FaceRecord> {
    // Held in an optional so that prepare can have its own catch, and its own message, while the
    // statement outlives that block.
    std::optional<db::Statement> row;
    try {
      row.emplace(db.prepare(kFaceByIdSql));
    } catch (const db::Error& e) {
      return db::to_app_error(e, "get_face_by_id", meta, "Failed to prepare database statement",
                              "Could not set up query to find image");
    }
    try {
      row->bind(1, std::int64_t{id});
      // A missing person is thrown as db::Error so that it shares the handler below with real read
      // failures.
      if (!row->step()) throw db::Error("Query returned no rows");
      return FaceRecord{row->column_int64(0), row->column_text(1), row->column_int64(2), row->column_int64(3)};
    } catch (const db::Error& e) {
      return db::to_app_error(e, "get_face_by_id", meta, fmt::format("Failed to find face by id: {}", id),
                              "Could not locate the face in the database",
                              "The face might have been deleted or not yet indexed");
    }
  });
}

// Prepare, bind and row reading are caught separately to give each its own message. A failure on a
// later row drops the people already collected, and an unknown folder gives an empty list, not an
// error.
Result<std::vector<FaceRecord>> list_faces(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  const ErrorMetadata meta{{"folder_id", std::to_string(folder_id)}};
  return with_connection<std::vector<FaceRecord>>(library_dir, [&](db::Db& db) -> Result<std::vector<FaceRecord>> {
    std::optional<db::Statement> row;
    try {
      row.emplace(db.prepare(kListFacesSql));
    } catch (const db::Error& e) {
      return db::to_app_error(e, "list_faces", meta, "Failed to prepare faces query", "Unable to retrieve your faces");
    }
    try {
      row->bind(1, folder_id);
    } catch (const db::Error& e) {
      return db::to_app_error(e, "list_faces", meta, "Failed to execute faces query", "Unable to retrieve your faces");
    }
    std::vector<FaceRecord> people;
    try {
      while (row->step())
        people.push_back({row->column_int64(0), row->column_text(1), row->column_int64(2), row->column_int64(4)});
    } catch (const db::Error& e) {
      return db::to_app_error(e, "list_faces", meta, "Failed to read face data", "Unable to process face information");
    }
    return people;
  });
}

Result<std::vector<ImageRecord>> list_face_images(const std::filesystem::path& library_dir, std::int64_t face_id,
                                                  std::int64_t limit, std::int64_t offset) {
  const ErrorMetadata meta{{"face_id", std::to_string(face_id)},
                           {"limit", std::to_string(limit)},
                           {"offset", std::to_string(offset)}};
  return with_connection<std::vector<ImageRecord>>(
      library_dir, [&](db::Db& db) -> Result<std::vector<ImageRecord>> {
        std::optional<db::Statement> row;
        try {
          row.emplace(db.prepare(kListFaceImagesSql));
        } catch (const db::Error& e) {
          return db::to_app_error(e, "list_face_images", meta, "Failed to prepare face images query",
                                  "Unable to retrieve images for face");
        }
        try {
          // The order must follow the placeholders: person, limit, offset. With limit 50 and
          // offset 100 the page holds rows 101 to 150.
          row->bind_all(face_id, limit, offset);
        } catch (const db::Error& e) {
          return db::to_app_error(e, "list_face_images", meta, "Failed to execute face images query",
                                  "Unable to retrieve images for face");
        }
        std::vector<ImageRecord> images;
        try {
          while (row->step()) {
            ImageRecord image;
            image.id = row->column_int64(0);
            image.path = row->column_text(1);
            image.hash = row->column_text(2);
            image.folder_id = row->column_int64(3);
            image.is_optimized = row->column_int64(4) != 0;
            image.created_at = row->column_int64(5);
            image.modified_at = row->column_int64(6);
            image.face_processed = row->column_int64(7) != 0;
            // Computed rather than read from the table, and only after the fields above are
            // filled, because it is derived from the record.
            image.thumbnail_path = images::thumbnail_path(library_dir, image);
            images.push_back(std::move(image));
          }
        } catch (const db::Error& e) {
          return db::to_app_error(e, "list_face_images", meta, "Failed to read image data",
                                  "Unable to process image information");
        }
        return images;
      });
}

Result<std::vector<FaceInfo>> get_image_faces(const std::filesystem::path& library_dir, std::int64_t image_id) {
  const ErrorMetadata meta{{"image_id", std::to_string(image_id)}};
  return with_connection<std::vector<FaceInfo>>(library_dir, [&](db::Db& db) -> Result<std::vector<FaceInfo>> {
    try {
      return query_image_faces(db, image_id);
    } catch (const std::exception& e) {
      return make_app_error(e.what(), "get_image_faces", meta, "Failed to read image faces",
                            "Could not retrieve image faces", "Please try again");
    }
  });
}

}  // namespace kestrova::faces
