// Face extension: re-derives the automatic face assignments of one folder and media kind.
//
// Rule: every detection that the user has not confirmed goes to the person whose confirmed faces
// (images and videos alike) hold the vector at the smallest cosine distance, when that distance is
// finite and below 0.1f; equal distances go to the lower person id. A (detection, person) pair the
// user removed is never matched, and a person gets at most one automatic face per image (per video
// frame index), the nearest one (equal distances: the lower detection id), and none where the
// person is already confirmed.
//
// A run reads and matches inside a deferred transaction, so user edits are never blocked while it
// computes; it then writes in a short BEGIN IMMEDIATE transaction that re-reads every confirmed
// and removed assignment of the folder and refuses to write when any changed, so an edit made
// during the run is never overwritten (the edit queued the next run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/types.h"
#include "folders/library_services.h"
#include "library/db.h"

namespace kestrova::face_extension {

struct FaceReference {
  std::int64_t face_id = 0;
  std::int64_t embedding_id = 0;
  std::int64_t media_id = 0;
  std::int64_t frame_idx = 0;
  bool is_removed = false;
  std::vector<float> vector;
  bool operator==(const FaceReference&) const = default;
};

struct FaceCandidate {
  std::int64_t media_id = 0;
  std::int64_t frame_idx = 0;
  std::int64_t embedding_id = 0;
  std::vector<float> vector;
};

struct FaceMatch {
  std::int64_t embedding_id = 0;
  std::int64_t face_id = 0;
  std::int64_t media_id = 0;
  float distance = 0;
  std::int64_t frame_idx = 0;
  bool operator==(const FaceMatch&) const = default;
};

// The acceptance test of one distance: finite and strictly below 0.1f.
bool distance_matches(float distance);

// The confirmed and removed assignments of the folder for one media kind, ordered by row id.
// Throws db::Error (also for a NULL or mistyped column).
std::vector<FaceReference> load_face_references(db::Db& db, std::int64_t folder_id, bool videos);

// The matches of `candidates`, sorted by distance, detection id, person id. `image_refs` and
// `video_refs` are both references; the confirmed and removed sets come from the run's kind.
// The plain form compares each candidate with each reference vector in turn; the fast form computes
// the same float sums for tiles of candidates and blocks of 8 or 16 references at a time, stops
// those that a bound shows can no longer match, and gives the identical list.
std::vector<FaceMatch> match_faces_plain(const std::vector<FaceReference>& image_refs,
                                         const std::vector<FaceReference>& video_refs, bool videos,
                                         const std::vector<FaceCandidate>& candidates);
std::vector<FaceMatch> match_faces(const std::vector<FaceReference>& image_refs,
                                   const std::vector<FaceReference>& video_refs, bool videos,
                                   const std::vector<FaceCandidate>& candidates);

// Inside the caller's IMMEDIATE transaction; throws FaceFailure "face labels changed during
// matching; retry with current labels" when the references moved, db::Error otherwise.
void write_face_matches(db::Db& db, std::int64_t folder_id, bool videos, const std::vector<FaceReference>& image_refs,
                        const std::vector<FaceReference>& video_refs, const std::vector<FaceMatch>& matches);

// One run; the AppError carries "extend_image_faces" or "extend_video_faces".
Result<void> extend_faces(const std::filesystem::path& library_dir, std::int64_t folder_id, bool videos);

// Tests only: runs between the read and the write transaction of every extend_faces.
void set_before_write_hook_for_tests(std::function<void()> hook);

// Answers the face extension itself and hands the group extension to `inner`.
std::shared_ptr<library_services::OrganizationServices> with_face_extension(
    std::filesystem::path library_dir, std::shared_ptr<library_services::OrganizationServices> inner);

}  // namespace kestrova::face_extension
