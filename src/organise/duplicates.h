// Potential duplicates: the folder's near-duplicate sets (rows of `duplicate_items` sharing a
// cluster id), scored, ordered and paged, and taking images out of them.
//
// Scores: a local folder's set scores the cohesion of its members' image embeddings (1 − half the
// widest squared distance, clamped to [0, 1]); a OneDrive replica folder's set takes the score
// the cloud replicated. Orders: most or least similar (ties by source uuid, then cluster id) or
// random, keyed by a per-request seed. A random order never depends on the scores, so a random
// page reads and scores only its own sets; its seed comes back with the page, and a later page
// asked with that seed continues the same permutation, so no set repeats or goes missing.
//
// Taking an image out of its sets remembers it as not a duplicate of each image it shared one
// with (`non_duplicate_pairs`); the folder's clustering keeps such pairs apart, so the sets do not
// come back at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "base/types.h"
#include "library/db.h"

namespace kestrova::duplicates {

enum class DuplicateSort { MostSimilar, LeastSimilar, Random };
// Exactly "most_similar", "least_similar", "random".
std::optional<DuplicateSort> duplicate_sort_from_text(std::string_view text);

struct DuplicateSetMember {
  std::int64_t image_id = 0;
  std::string asset_id;
  std::string media_type;
  std::string filename;
  std::string locator;
  std::optional<std::string> captured_at;
};

struct DuplicateSet {
  std::string source_uuid;
  std::int64_t cluster_id = 0;
  double similarity_score = 0;
  std::vector<DuplicateSetMember> members;  // two or more, ascending image id
};

struct DuplicateSetPage {
  std::vector<DuplicateSet> sets;
  std::int64_t total_sets = 0;
  std::int64_t total_assets = 0;
  std::uint64_t seed = 0;  // the random order's seed (0 for the other orders)
};

// The final component of a stored file name read as a Windows path ('\' and '/'); the whole
// value when it has none.
std::string member_filename(std::string_view stored);

// The float list of one blob (4 bytes per float, little-endian).
Outcome<std::vector<float>> parse_embedding_blob(const std::vector<std::uint8_t>& bytes);
// Fails with "duplicate image embeddings have different dimensions" unless all lengths agree.
Outcome<double> duplicate_set_score(const std::vector<std::vector<float>>& member_vectors);

// The random order's key of one set.
std::uint64_t random_order_key(std::uint64_t seed, std::int64_t cluster_id, std::string_view source_uuid);
// Nanoseconds since 1970 from the wall clock (0 before it), wrapping.
std::uint64_t random_seed_now();

// Every set of the folder, scored, in the requested order. `seed` only matters for random (a
// fresh one when absent).
Outcome<std::vector<DuplicateSet>> load_duplicate_sets(db::Db& db, std::int64_t folder_id, DuplicateSort sort,
                                                       std::optional<std::uint64_t> seed = std::nullopt);
// 1 ≤ limit ≤ 100, offset ≥ 0 (checked before any read).
Outcome<DuplicateSetPage> page_duplicate_sets(db::Db& db, std::int64_t folder_id, DuplicateSort sort,
                                              std::int64_t limit, std::int64_t offset,
                                              std::optional<std::uint64_t> seed = std::nullopt);
// Marks each image as not a duplicate of the other members of its sets, then deletes its
// duplicate rows, in list order; an empty list fails.
Outcome<void> delete_duplicate_items(db::Db& db, const std::vector<std::int64_t>& image_ids);

// The commands: an array of arrays of image records; null.
Result<nlohmann::json> get_potential_duplicates(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                                const std::optional<std::string>& sort);
Result<nlohmann::json> set_non_duplicates(const std::filesystem::path& library_dir,
                                          const std::vector<std::int64_t>& image_ids);

}  // namespace kestrova::duplicates
