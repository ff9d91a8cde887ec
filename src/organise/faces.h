// People and their detected faces: the reads every face module builds on, and the OneDrive route
// that face edits are offered first.
//
// A person is a row of `faces` in one folder. A detection is a row of `face_image_embeddings` or
// `face_video_embeddings`; an assignment is a row of `face_images` / `face_videos` with two flags:
// (added_manually 1, is_removed 0) set by the user, (0, 0) written only by the face extension, and
// is_removed 1 a kept mark that the detection is not that person, which the extension never
// undoes. The person of a detection is the face_id of its active rows, manual first, then the
// newest row.
//
// The reads here take the caller's connection (inside its transaction when there is one) and
// throw db::Error or FaceFailure; the commands turn those into AppError records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova::faces {

// The message a user-facing record keeps out of the display, with the database's own text (when
// there was one) as its cause.
class FaceFailure : public std::runtime_error {
 public:
  explicit FaceFailure(std::string message, std::string cause = {})
      : std::runtime_error(cause.empty() ? message : message + ": " + cause),
        message_(std::move(message)),
        cause_(std::move(cause)) {}
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

// What face and duplicate code asks of the OneDrive library. The default answers "not a OneDrive
// object" to every lookup, so every edit takes the local path; the OneDrive subsystem installs
// its own. Lookups throw db::Error.
class OneDriveRoute {
 public:
  virtual ~OneDriveRoute() = default;
  // media_type "image" or "video"; the cloud asset id of a live replica asset.
  virtual std::optional<std::string> cloud_asset_id_for_legacy(db::Db& db, const std::string& media_type,
                                                               std::int64_t id);
  virtual std::optional<std::string> cloud_source_for_folder(db::Db& db, std::int64_t folder_id);
  // nullopt: nothing the arguments name belongs to a OneDrive library (nothing was sent).
  virtual Outcome<std::optional<nlohmann::json>> cloud_library_edit(db::Db& db, const std::string& operation,
                                                                    const ErrorMetadata& arguments);
  virtual Outcome<nlohmann::json> submit_cloud_command(db::Db& db, const std::string& kind,
                                                       const nlohmann::json& payload);
};
void set_onedrive_route(std::shared_ptr<OneDriveRoute> route);
std::shared_ptr<OneDriveRoute> onedrive_route();

// The detections of one image, ascending by detection id, with frame_ms 0, an empty embedding and
// face_id -1 for a detection without an active assignment. A OneDrive image reads the replica's
// candidates instead. An unknown image gives an empty list.
std::vector<FaceInfo> query_image_faces(db::Db& db, std::int64_t image_id);

// Throws FaceFailure "person {id} does not exist" (with the database's text as cause).
std::int64_t face_folder_id(db::Db& db, std::int64_t face_id);

// A JSON array of FaceInfo objects or nine-element arrays. Object form: every key but frame_ms
// (0 when absent) is required, other keys are ignored, a repeated key is refused. Throws
// RecordDecodeError; one bad element refuses the whole list.
std::vector<FaceInfo> face_infos_from_json_text(std::string_view text);
std::vector<FaceInfo> face_infos_from_json(const nlohmann::json& value);
nlohmann::ordered_json face_infos_to_json(const std::vector<FaceInfo>& faces);

// The person's summary; num_images counts distinct images with an active row (videos not).
Result<FaceRecord> get_face_by_id(const std::filesystem::path& library_dir, std::int32_t id);
// The people of a folder, newest first.
Result<std::vector<FaceRecord>> list_faces(const std::filesystem::path& library_dir, std::int64_t folder_id);
// The images with an active row of the person, newest modification first; a negative limit is
// no limit (SQLite's rule).
Result<std::vector<ImageRecord>> list_face_images(const std::filesystem::path& library_dir, std::int64_t face_id,
                                                  std::int64_t limit, std::int64_t offset);
Result<std::vector<FaceInfo>> get_image_faces(const std::filesystem::path& library_dir, std::int64_t image_id);

}  // namespace kestrova::faces
