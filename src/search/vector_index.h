// A process-wide, read-mostly f32 copy of the library's image and video-frame vectors, so a
// search scans contiguous memory instead of stepping through the vector tables' blocks.
//
// The vector tables stay the store of record. The copy is rebuilt on the first search after
// anything changed them: from install_vector_change_tracking on, the database layer's change hooks
// (on every connection of this process) tell it of each write to a vector table, and it bumps a
// process-wide generation once the transaction commits or rolls back.
// A copy built from a read that started before a commit therefore never outlives it: the
// generation it was stamped with is read before that read begins. A database file replaced
// under the process (another device or inode at the same path) is a different copy.
//
// Distances are computed exactly as the vector extension computes them (the squared differences
// summed in 32-bit floats from the first component to the last, then a 32-bit square root), so
// the copy orders and cuts off hits exactly as the SQL statements would. The kernel runs eight
// vectors side by side, each lane keeping its own sequential sum.
//
// Memory: 4608 bytes per vector (100,000 images ≈ 460 MB, plus 4608 bytes per video frame).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "library/db.h"

namespace kestrova::search::vector_index {

inline constexpr std::size_t kDimensions = 1152;

struct Frame {
  std::int64_t embedding_id = 0;
  std::int64_t video_id = 0;
  std::int64_t timestamp_ms = 0;
};

struct Snapshot {
  std::vector<std::int64_t> image_ids;
  std::vector<float> image_vectors;  // image_ids.size() × kDimensions
  std::unordered_map<std::int64_t, std::uint32_t> image_position;
  // Frames with a time row only (the search statements join the times).
  std::vector<Frame> frames;
  std::vector<float> frame_vectors;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> frames_of_video;
};

// Registers the change hooks for every connection opened from now on. Idempotent.
void install_vector_change_tracking();

// The copy for `db`'s file, built (or rebuilt) when missing or stale. Throws db::Error.
std::shared_ptr<const Snapshot> snapshot_for(db::Db& db);

// Drops every copy (tests and the benchmark's cold runs).
void clear_vector_index();

// Whether the searches use the copy (default) or the plain statements only.
void set_vector_index_enabled(bool enabled);
bool vector_index_enabled();

// The extension's L2 distance of two vectors of kDimensions floats.
float l2_distance(const float* a, const float* b);

// out[i] = l2_distance(query, vectors + positions[i] * kDimensions) for every i.
void l2_distances(const float* query, const float* vectors, const std::uint32_t* positions, std::size_t count,
                  float* out);

}  // namespace kestrova::search::vector_index
