// Changes to people and face assignments.
//
// The store operations work on the caller's connection inside the caller's transaction and throw
// faces::FaceFailure (a message for the log, with the database's text as cause) or db::Error; the
// caller rolls back. Every operation that changes assignments writes the media's organisation
// history entry and queues the folder's ExtendFaces job in that same transaction, so an edit never
// lands without its history nor its re-matching.
//
// Moves of one (detection, person) pair: no row → manual (assign) → removal mark (unassign, or
// assign of another person to the detection, or of the person to another detection of the same
// image or video frame) → manual again (assign deletes the mark and inserts a fresh row).
// Automatic rows become removal marks the same way.
//
// run_person_mutation is the command layer: its own connection, the OneDrive route first, then
// one store operation in one BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/types.h"
#include "library/db.h"
#include "library/records.h"

namespace kestrova::face_store {

// (detection id, person id)
using LabelPair = std::pair<std::int64_t, std::int64_t>;

// Trims the name; with a uuid an existing person of that uuid is returned unchanged.
std::int64_t insert_face_row(db::Db& db, std::int64_t folder_id, const std::string& name,
                             const std::optional<std::string>& person_uuid);
void rename_face_row(db::Db& db, std::int64_t face_id, const std::string& name);
// Deletes the person's assignment rows (marks included); detections stay.
void delete_face_rows(db::Db& db, std::int64_t face_id);
// kind "image" or "video"; note the detection comes before the media here.
void assign_face(db::Db& db, std::int64_t face_id, const std::string& kind, std::int64_t embedding_id,
                 std::int64_t media_id);
// Without a detection the person comes off every detection of the media.
void unassign_face(db::Db& db, std::int64_t face_id, const std::string& kind, std::int64_t media_id,
                   std::optional<std::int64_t> embedding_id);
// Removals first, then additions; answers the image's faces as saved.
std::vector<FaceInfo> apply_image_face_assignments(db::Db& db, std::int64_t image_id,
                                                   const std::vector<LabelPair>& additions,
                                                   const std::vector<LabelPair>& removals);
// Deletes one image detection and its assignment rows and marks the folder's source for sync.
void delete_face_detection(db::Db& db, std::int64_t embedding_id, std::optional<std::int64_t> image_id);

// The typed arguments of the four person commands.
struct CreateFace {
  std::int64_t folder_id;
  std::string name;
};
struct AddImageToFace {
  std::int64_t face_id;
  std::int64_t embedding_id;
  std::int64_t image_id;
};
struct SaveImageFaceAssignments {
  std::int64_t image_id;
  std::vector<LabelPair> additions;
  std::vector<LabelPair> removals;
};
struct DeleteImageFromFace {
  std::int64_t face_id;
  std::int64_t image_id;
  std::optional<std::int64_t> embedding_id;
};
using PersonMutation = std::variant<CreateFace, AddImageToFace, SaveImageFaceAssignments, DeleteImageFromFace>;

// The command's answer: null, or the image's faces for a save.
Result<nlohmann::json> run_person_mutation(const std::filesystem::path& library_dir, const std::string& operation,
                                           const ErrorMetadata& metadata, const PersonMutation& mutation);

// The local path of delete_face_image_embedding, or the OneDrive candidate deletion when the image
// is a replica asset.
Result<void> delete_face_image_embedding(const std::filesystem::path& library_dir, std::int64_t embedding_id,
                                         std::optional<std::int64_t> image_id);

}  // namespace kestrova::face_store
