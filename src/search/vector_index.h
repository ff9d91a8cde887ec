// A process-wide, read-mostly f32 copy of the library's image and video-frame vectors, so a
// search scans contiguous memory instead of stepping through the vector tables' blocks.
//
// The vector tables stay the store of record. From install_vector_change_tracking on, the database
// layer's change hooks (on every connection of this process) tell the copy of each row written to
// a vector table, and it bumps a process-wide generation once the transaction commits or rolls
// back. A vector replaced in place fires no hook; its writer reports it (db::note_write). Each
// committed transaction leaves the ids it wrote in a change log, and the first search after it
// re-reads those rows alone into a new copy that shares every untouched block of vectors with the
// old one; only a change too large to apply by id (or one that names no rows) rebuilds the copy,
// reading the image vectors chunk by chunk from the table's own storage rather than row by row.
// A copy never outlives a commit its read did not see: the generation it is stamped with is read
// before that read begins, and the log keeps a transaction's ids until a copy stamped after its
// commit became visible exists. A database file replaced under the process (another device or
// inode at the same path) is a different copy.
//
// Distances are computed exactly as the vector extension computes them (the squared differences
// summed in 32-bit floats from the first component to the last, then a 32-bit square root), so
// the copy orders and cuts off hits exactly as the SQL statements would. The kernel runs four
// vectors side by side, one per SSE lane keeping its own sequential sum, and splits a large scan
// over up to four threads. The order of vectors in the copy is not the tables' order (a removed
// vector's place is taken by the last one); no result depends on it.
//
// Beside it sits a catalogue of the live assets a search can return (asset id, media type,
// source, device, capture time and time key), so the common filter shapes (media type, source,
// device, capture range) are decided in memory and SQL reads only the membership clauses and the
// rows of the hits. It follows writes to the asset, image and video tables by their row ids in
// the same way, and is rebuilt after a write to the source or device tables.
//
// Memory: 4608 bytes per vector (100,000 images ≈ 460 MB, plus 4608 bytes per video frame) and
// about 100 bytes per asset in the catalogue. One copy is kept, for the file searched last; a stale
// copy is dropped before its successor is built and only one build runs at a time, so besides the
// current copy only the copies still held by searches in flight stay alive (and a copy updated by
// id shares all but its changed blocks with its predecessor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Vectors per block: a change copies its block (4.7 MB), never the whole copy.
inline constexpr std::size_t kBlockVectors = 1024;

// Vectors of kDimensions floats, kBlockVectors to a block; blocks are shared between copies and
// never written once a copy holding them is published.
struct VectorBlocks {
  std::vector<std::shared_ptr<std::vector<float>>> blocks;
  std::size_t count = 0;

  const float* at(std::size_t position) const {
    return blocks[position / kBlockVectors]->data() + (position % kBlockVectors) * kDimensions;
  }
};

struct Snapshot {
  std::vector<std::int64_t> image_ids;
  VectorBlocks image_vectors;  // image_ids[p]'s vector at position p
  // Frames with a time row only (the search statements join the times).
  std::vector<Frame> frames;
  VectorBlocks frame_vectors;
};

struct CatalogueEntry {
  std::int64_t legacy_id = 0;  // the image or video id
  std::string asset_id;
  std::string media_type;
  std::uint32_t source = 0;  // index into Catalogue::names
  std::uint32_t device = 0;  // index into Catalogue::names
  std::optional<std::int64_t> captured;  // CAST(captured_at AS INTEGER)
  std::optional<std::int64_t> time;      // modified_at, else captured_at, as an integer
  std::int64_t asset_rowid = 0;
};

// Live assets of live sources with their image or video row and their device row: exactly the
// rows the search statements' joins keep.
struct Catalogue {
  std::vector<CatalogueEntry> images;
  std::vector<CatalogueEntry> videos;
  std::unordered_map<std::int64_t, std::uint32_t> image_at;  // legacy id -> index into images
  std::unordered_map<std::int64_t, std::uint32_t> video_at;
  std::vector<std::string> names;  // source and device ids
  std::unordered_map<std::string, std::uint32_t> name_at;
};

// Every vector of the vector table `table` (a table of this schema with one vector column of
// kDimensions floats), read straight from the table's chunks: one 4.7 MB blob per 1,024 vectors
// front to back, where a read through the table fetches each vector on its own. `visit` gets each
// live row's id and vector (valid for the call only), in the table's storage order. False when the
// chunks are not laid out as expected; whatever was visited then is to be thrown away and the
// table read through its rows. Reads inside the caller's transaction, if any.
bool read_vector_chunks(db::Db& db, std::string_view table,
                        const std::function<void(std::int64_t rowid, const float* vector)>& visit);

// Registers the change hooks for every connection opened from now on. Idempotent.
void install_vector_change_tracking();

// The copy for `db`'s file, built (or rebuilt) when missing or stale. Throws db::Error.
std::shared_ptr<const Snapshot> snapshot_for(db::Db& db);

// The catalogue for `db`'s file, built (or rebuilt) when missing or stale. Throws db::Error.
std::shared_ptr<const Catalogue> catalogue_for(db::Db& db);

// Drops every copy (tests and the benchmark's cold runs).
void clear_vector_index();

// Whether the searches use the copy (default) or the plain statements only.
void set_vector_index_enabled(bool enabled);
bool vector_index_enabled();

// The extension's L2 distance of two vectors of kDimensions floats.
float l2_distance(const float* a, const float* b);

// out[i] = l2_distance(query, vectors.at(positions[i])) for every i.
void l2_distances(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count,
                  float* out);

}  // namespace kestrova::search::vector_index
