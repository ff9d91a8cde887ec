// Group extension: the ExtendGroups step of the work queue. It recomputes the automatic members
// of a folder's groups from what the user confirmed: images close to a group's manual members
// (cosine distance below 0.25), images a keyword matches (keyword probability at least 0.25),
// and, for a group defined only by a time range, every image inside the range. In non-repeating
// mode an image joins at most the one group that scores best (ties: the lower group id, visited
// first); otherwise it joins every group it matches. Manual members and removal marks are never
// touched; automatic rows are deleted and rewritten group by group, each group in a short
// deferred transaction of its own, so user edits wait at most for one group's rewrite.
//
// A group that stops being a candidate (no manual member with a vector, no keyword, no bound)
// loses its automatic rows, so they do not linger in counts and exports.
//
// The time range is inclusive at both ends, in exact seconds (start <= t <= end), as every
// caller gives it; the front end sends the last second of the chosen end day.
//
// The matcher is exhaustive in meaning but not in work: approximate dot products of normalised
// copies (vectorised) bound every comparison, balls around each group's members skip members
// that cannot be near, and only comparisons that can decide a result are recomputed exactly in
// the plain sequential 32-bit arithmetic. Its results are identical to the plain matcher's, which
// is kept as the reference (tests pin one against the other, ties and 0.25 boundaries included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/types.h"
#include "folders/library_services.h"
#include "library/db.h"

namespace kestrova::organise {

struct TimeBounds {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

struct VectorOf {
  std::vector<float> vector;
  std::int64_t image_id = 0;
};

// What one run reads of a folder. Vectors that are empty or of another length than the run's
// (the first folder image's, else the first member's or keyword's) are left out when loading:
// they cannot be compared.
struct ExtensionInput {
  std::map<std::int64_t, std::vector<VectorOf>> manual;   // group → manual members with a vector
  std::map<std::int64_t, std::vector<VectorOf>> removed;  // group → removal marks with a vector
  std::map<std::int64_t, std::vector<std::vector<float>>> keywords;
  std::map<std::int64_t, TimeBounds> bounds;  // every group of the folder
  std::vector<VectorOf> images;               // the folder's images with a vector, in query order
  std::unordered_map<std::int64_t, std::int64_t> modified_at;
};

// Candidate group → the images to write as its automatic members, in image order.
using ExtensionResult = std::map<std::int64_t, std::vector<std::int64_t>>;

std::set<std::int64_t> candidate_groups(const ExtensionInput& input);
bool within_group_time_range(const std::map<std::int64_t, TimeBounds>& bounds,
                             const std::unordered_map<std::int64_t, std::int64_t>& modified_at,
                             std::int64_t image_id, std::int64_t group_id);

// The rule as stated, comparison by comparison: the reference.
ExtensionResult match_groups_plain(const ExtensionInput& input, bool non_repeating);
// The same results, fast.
ExtensionResult match_groups(const ExtensionInput& input, bool non_repeating);

// One run on `db` (no transaction open). Failures are "extend_groups" records.
Result<void> extend_groups(db::Db& db, std::int64_t folder_id, bool non_repeating);
// Opens its own connection, runs extend_groups, then the Photos jobs the rewrite queued.
Result<void> extend_groups_operation(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                     bool non_repeating);

// `base` with group extension plugged in (its face extension unchanged).
std::shared_ptr<library_services::OrganizationServices> with_group_extension(
    std::shared_ptr<library_services::OrganizationServices> base, std::filesystem::path library_dir);

}  // namespace kestrova::organise
