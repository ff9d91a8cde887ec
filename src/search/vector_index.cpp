#include "search/vector_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

#include "library/db_changes.h"
#include "search/asset_catalogue.h"
#include "search/change_log.h"
#include "search/compact_scan.h"
#include "search/copy_files.h"
#include "search/saved_copy.h"

namespace kestrova::search::vector_index {

namespace {

bool valid_vector(const void* blob, std::size_t bytes) { return blob && bytes == kDimensions * sizeof(float); }

// Beyond this magnitude a component's square summed 1,152 times could overflow a 32-bit float.
constexpr float kLargestBounded = 1e15f;


// The compact form of a stored vector, its floats appended to `file`. A byte code c in [-127, 127]
// is kept as c + 128 = 16 × high + low; the coarse value of the high half alone is 16 × high − 120,
// which lies within 8 of c.
void encode(const void* blob, std::size_t bytes, std::uint8_t* coarse, std::uint8_t* fine, VectorCode& meta,
            FloatFile& file) {
  std::fill(coarse, coarse + kPackedBytes, std::uint8_t{0});
  std::fill(fine, fine + kPackedBytes, std::uint8_t{0});
  meta = {};
  std::array<float, kDimensions> x;
  if (!valid_vector(blob, bytes)) {
    // Cannot come from the writers; as NaN it never passes a cut-off.
    x.fill(std::numeric_limits<float>::quiet_NaN());
    meta.slot = file.append(x.data());
    meta.exact_only = true;
    return;
  }
  std::memcpy(x.data(), blob, sizeof x);
  meta.slot = file.append(x.data());
  float largest = 0;
  for (const float v : x) {
    if (!std::isfinite(v) || std::fabs(v) > kLargestBounded) {
      meta.exact_only = true;
      return;
    }
    largest = std::max(largest, std::fabs(v));
  }
  const float scale = largest / 127.0f;
  const bool scaled = scale >= std::numeric_limits<float>::min();
  // Any rounding to codes will do: the errors below are measured from the codes chosen. The
  // remainders are summed in doubles, where scale × code is exact, in four partial sums; their
  // rounding is far below the margin the errors are widened by.
  const float inverse = scaled ? 127.0f / largest : 0.0f;
  const double step = scaled ? scale : 0.0f;
  double sums[4] = {0, 0, 0, 0}, coarse_sums[4] = {0, 0, 0, 0};
  std::int32_t norm2 = 0, coarse_norm2 = 0;
  std::array<std::uint8_t, kDimensions> high, low;
  for (std::size_t i = 0; i < kDimensions; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const float t = x[i + l] * inverse;
      const int code = std::clamp(static_cast<int>(t + (t >= 0 ? 0.5f : -0.5f)), -127, 127);
      high[i + l] = static_cast<std::uint8_t>((code + 128) >> 4);
      low[i + l] = static_cast<std::uint8_t>((code + 128) & 15);
      const int rough = 16 * high[i + l] - 120;
      norm2 += code * code;
      coarse_norm2 += rough * rough;
      const double r = static_cast<double>(x[i + l]) - step * code;
      sums[l] += r * r;
      const double rr = static_cast<double>(x[i + l]) - step * rough;
      coarse_sums[l] += rr * rr;
    }
  }
  pack_halves(high.data(), coarse);
  pack_halves(low.data(), fine);
  auto widened = [](const double (&parts)[4]) {
    const double remainder = (parts[0] + parts[1]) + (parts[2] + parts[3]);
    return std::nextafter(static_cast<float>(std::sqrt(remainder) * (1 + 1e-9) + 1e-30),
                          std::numeric_limits<float>::infinity());
  };
  meta.scale = scaled ? scale : 0.0f;
  meta.exact_only = false;
  meta.error = widened(sums);
  meta.coarse_error = widened(coarse_sums);
  meta.norm2 = norm2;
  meta.coarse_norm2 = coarse_norm2;
}

std::shared_ptr<CodeBlock> new_block() {
  auto block = std::make_shared<CodeBlock>();
  block->coarse.reserve(kBlockVectors * kPackedBytes);
  block->fine.reserve(kBlockVectors * kPackedBytes);
  block->meta.reserve(kBlockVectors);
  return block;
}

// Writes the vector at `position`, in a block this copy owns.
void put_vector(VectorBlocks& v, std::size_t position, const void* blob, std::size_t bytes) {
  auto& block = *v.blocks[position / kBlockVectors];
  const std::size_t at = (position % kBlockVectors) * kPackedBytes;
  encode(blob, bytes, block.coarse.data() + at, block.fine.data() + at, block.meta[position % kBlockVectors], *v.file);
}

// Moves the vector at `from` to `to`, both in blocks this copy owns.
void move_vector(VectorBlocks& v, std::size_t to, std::size_t from) {
  auto& target = *v.blocks[to / kBlockVectors];
  const auto& source = *v.blocks[from / kBlockVectors];
  const std::size_t at = (to % kBlockVectors) * kPackedBytes, was = (from % kBlockVectors) * kPackedBytes;
  std::memcpy(target.coarse.data() + at, source.coarse.data() + was, kPackedBytes);
  std::memcpy(target.fine.data() + at, source.fine.data() + was, kPackedBytes);
  target.meta[to % kBlockVectors] = source.meta[from % kBlockVectors];
}

// Blocks are reserved whole and filled by appending, so no vector is written twice.
void append_vector(VectorBlocks& v, const void* blob, std::size_t bytes) {
  if (v.blocks.empty() || v.blocks.back()->meta.size() == kBlockVectors) v.blocks.push_back(new_block());
  auto& block = *v.blocks.back();
  block.coarse.resize(block.coarse.size() + kPackedBytes);
  block.fine.resize(block.fine.size() + kPackedBytes);
  block.meta.emplace_back();
  encode(blob, bytes, block.coarse.data() + block.coarse.size() - kPackedBytes,
         block.fine.data() + block.fine.size() - kPackedBytes, block.meta.back(), *v.file);
  ++v.count;
}


// Appends a vector to a copy being built, moving each block that fills to `spill`.
void append_spilled(VectorBlocks& v, const void* blob, std::size_t bytes, CodeSpill& spill) {
  append_vector(v, blob, bytes);
  if (v.count % kBlockVectors == 0) spill.take(*v.blocks.back());
}

void read_vector(const db::Statement& q, int column, VectorBlocks& out, CodeSpill& spill) {
  append_spilled(out, sqlite3_column_blob(q.raw(), column), static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), column)),
                 spill);
}

}  // namespace

MappedReads::MappedReads(db::Db& db) : db_(db) {
  try {
    was_ = db.query_int64("PRAGMA mmap_size").value_or(-1);
    if (was_ >= 0 && was_ < kMappedBytes) db.execute_batch(fmt::format("PRAGMA mmap_size = {}", kMappedBytes));
    else was_ = -1;
  } catch (const db::Error&) {
    // Only speed is at stake.
    was_ = -1;
  }
}

MappedReads::~MappedReads() {
  if (was_ < 0) return;
  try {
    db_.execute_batch(fmt::format("PRAGMA mmap_size = {}", was_));
  } catch (const db::Error&) {
    // Only memory is at stake.
  }
}

namespace {

// Every vector of a vector table straight from its chunks (the shared chunk reader), as the
// bytes the copy encodes.
template <typename Take>
bool read_chunks(db::Db& db, std::string_view table, Take take) {
  return read_vector_chunks(db, table, [&](std::int64_t id, const float* vector) {
    take(id, reinterpret_cast<const std::uint8_t*>(vector));
  });
}

constexpr const char* kFramesSql =
    "SELECT e.id, e.video_id, t.timestamp_ms, e.vector FROM video_embeddings e "
    "JOIN video_embedding_timestamps t ON t.embedding_id = e.id";

std::atomic<std::size_t> g_built{0}, g_loaded{0};

void apply_rows(db::Db& db, Snapshot& s, JournalIds ids);

std::shared_ptr<const Snapshot> build_snapshot(db::Db& db) {
  JournalIds journal;
  if (auto saved = load_saved_copy(db, journal)) {
    apply_rows(db, *saved, std::move(journal));
    saved->image_vectors.file->seal();
    ++g_loaded;
    return saved;
  }
  const std::string folder = folder_of(db.raw());
  const MappedReads mapped(db);
  // Read before the first row is: a vector written after it keeps this copy from being saved.
  const std::uint64_t epoch = folder.empty() ? 0 : stamp_now(folder).epoch;
  constexpr std::size_t kBytes = kDimensions * sizeof(float);
  const char* file_name = sqlite3_db_filename(db.raw(), "main");
  auto file = std::make_shared<FloatFile>(file_name ? file_name : "");
  auto s = std::make_shared<Snapshot>();
  s->image_vectors.file = s->frame_vectors.file = file;
  CodeSpill spill(file_name ? file_name : "");
  const bool images = read_chunks(db, "image_embeddings", [&](std::int64_t id, const std::uint8_t* floats) {
    s->image_ids.push_back(id);
    append_spilled(s->image_vectors, floats, kBytes, spill);
  });
  if (!images) {
    s->image_ids.clear();
    s->image_vectors = VectorBlocks{};
    s->image_vectors.file = file;
    auto q = db.prepare("SELECT id, vector FROM image_embeddings");
    while (q.step()) {
      s->image_ids.push_back(q.column_int64(0));
      read_vector(q, 1, s->image_vectors, spill);
    }
  }
  // Frames with a time row and a video: their rows first (without the vectors, which the table
  // would fetch one by one), then the vectors from the chunks.
  std::unordered_map<std::int64_t, Frame> rows;
  {
    auto q = db.prepare(
        "SELECT e.id, e.video_id, t.timestamp_ms FROM video_embeddings e "
        "JOIN video_embedding_timestamps t ON t.embedding_id = e.id");
    while (q.step()) {
      if (q.column_is_null(1)) continue;  // joins no video row in the statements either
      rows.emplace(q.column_int64(0), Frame{q.column_int64(0), q.column_int64(1), q.column_int64(2)});
    }
  }
  s->frames.reserve(rows.size());
  const bool frames = read_chunks(db, "video_embeddings", [&](std::int64_t id, const std::uint8_t* floats) {
    auto it = rows.find(id);
    if (it == rows.end()) return;
    s->frames.push_back(it->second);
    append_spilled(s->frame_vectors, floats, kBytes, spill);
  });
  if (!frames || s->frames.size() != rows.size()) {
    s->frames.clear();
    s->frame_vectors = VectorBlocks{};
    s->frame_vectors.file = file;
    auto q = db.prepare(kFramesSql);
    while (q.step()) {
      if (q.column_is_null(1)) continue;
      s->frames.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
      read_vector(q, 3, s->frame_vectors, spill);
    }
  }
  file->seal();
  ++g_built;
  if (!folder.empty() && s->image_ids.size() + s->frames.size() >= g_save_from.load()) {
    save_later(file_name ? file_name : "", s, epoch);
  }
  return s;
}

// Applies the current rows of `changed` ids to a copy's ids and vectors, whose blocks it shares
// with the stale copy until it writes one. `read` reads an id's row: false when the row is gone
// (or would join nothing in the search statements), else it fills the record and points at the
// row's vector.
template <typename Id>
class Applier {
 public:
  Applier(std::vector<Id>& ids, VectorBlocks& vectors) : ids_(ids), vectors_(vectors) {}

  template <typename IdOf, typename Read>
  void apply(std::vector<std::int64_t> changed, IdOf id_of, Read read) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (changed.empty()) return;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t p = 0; p < ids_.size(); ++p) {
      if (std::binary_search(changed.begin(), changed.end(), id_of(ids_[p]))) at.emplace(id_of(ids_[p]), p);
    }
    std::vector<std::size_t> removed;
    for (const std::int64_t id : changed) {
      auto it = at.find(id);
      Id record{};
      const void* blob = nullptr;
      std::size_t bytes = 0;
      if (!read(id, record, blob, bytes)) {
        if (it != at.end()) removed.push_back(it->second);
        continue;
      }
      if (it != at.end()) {
        ids_[it->second] = record;
        own(it->second);
        put_vector(vectors_, it->second, blob, bytes);
      } else {
        ids_.push_back(record);
        if (vectors_.count % kBlockVectors != 0) own(vectors_.count - 1);  // the tail block grows
        append_vector(vectors_, blob, bytes);
        owned_.insert(vectors_.blocks.size() - 1);
      }
    }
    // Highest first, so the last vector moved into a hole is never one still to be removed.
    std::sort(removed.rbegin(), removed.rend());
    for (const std::size_t p : removed) {
      const std::size_t last = ids_.size() - 1;
      own(last);
      if (p != last) {
        ids_[p] = ids_[last];
        own(p);
        move_vector(vectors_, p, last);
      }
      ids_.pop_back();
      auto& block = *vectors_.blocks.back();
      block.coarse.resize(block.coarse.size() - kPackedBytes);
      block.fine.resize(block.fine.size() - kPackedBytes);
      block.meta.pop_back();
      if (block.meta.empty()) vectors_.blocks.pop_back();
      --vectors_.count;
    }
  }

 private:
  // The block of `position` becomes this copy's own before it is written.
  void own(std::size_t position) {
    const std::size_t block = position / kBlockVectors;
    if (owned_.insert(block).second) {
      auto copy = new_block();
      const auto& from = *vectors_.blocks[block];
      const std::size_t bytes = from.meta.size() * kPackedBytes;
      copy->coarse.assign(from.coarse_data(), from.coarse_data() + bytes);
      std::vector<std::uint8_t> read;
      const std::uint8_t* fine = from.fine_data(0, from.meta.size(), read);
      copy->fine.assign(fine, fine + bytes);
      copy->meta.assign(from.meta.begin(), from.meta.end());
      vectors_.blocks[block] = std::move(copy);
    }
  }

  std::vector<Id>& ids_;
  VectorBlocks& vectors_;
  std::unordered_set<std::size_t> owned_;
};

std::shared_ptr<const Snapshot> refresh_snapshot(db::Db& db, const std::shared_ptr<const Snapshot>& stale,
                                                 std::uint64_t generation) {
  auto unseen = g_vector_log.unseen_since(generation);
  if (!unseen) return nullptr;
  if (unseen->size() == 0) return stale;
  // The float file only grows: once it holds more replaced vectors than live ones, a new one.
  auto& file = *stale->image_vectors.file;
  if (file.slots() > 2 * (stale->image_vectors.count + stale->frame_vectors.count) + 65536) return nullptr;
  auto s = std::make_shared<Snapshot>(*stale);  // shares every block
  apply_rows(db, *s, {std::move(unseen->ids[0]), std::move(unseen->ids[1])});
  file.seal();
  return s;
}

// Re-reads the rows of the image ids ids[0] and the frame ids ids[1] into `s`.
void apply_rows(db::Db& db, Snapshot& s, JournalIds ids) {
  {
    auto q = db.prepare("SELECT vector FROM image_embeddings WHERE id = ?1");
    Applier<std::int64_t>(s.image_ids, s.image_vectors)
        .apply(std::move(ids[0]), [](std::int64_t id) { return id; },
               [&](std::int64_t id, std::int64_t& record, const void*& blob, std::size_t& bytes) {
                 q.reset();
                 q.bind(1, id);
                 if (!q.step()) return false;
                 record = id;
                 blob = sqlite3_column_blob(q.raw(), 0);
                 bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 0));
                 return true;
               });
  }
  {
    auto q = db.prepare(std::string(kFramesSql) + " WHERE e.id = ?1");
    Applier<Frame>(s.frames, s.frame_vectors)
        .apply(std::move(ids[1]), [](const Frame& f) { return f.embedding_id; },
               [&](std::int64_t id, Frame& record, const void*& blob, std::size_t& bytes) {
                 q.reset();
                 q.bind(1, id);
                 if (!q.step() || q.column_is_null(1)) return false;
                 record = {q.column_int64(0), q.column_int64(1), q.column_int64(2)};
                 blob = sqlite3_column_blob(q.raw(), 3);
                 bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 3));
                 return true;
               });
  }
}


Cache<Snapshot> g_snapshots(g_vector_generation, &WriteMark::vectors, build_snapshot, refresh_snapshot,
                            [](std::uint64_t generation) { g_vector_log.forget_seen(generation); });

}  // namespace

bool read_vector_chunks(db::Db& db, std::string_view table,
                        const std::function<void(std::int64_t rowid, const float* vector)>& visit) {
  constexpr std::size_t kBytes = kDimensions * sizeof(float);
  // A chunk's vectors are read through one blob handle into one buffer for the whole pass: taking
  // the 4.7 MB column as a value allocated and copied it afresh for every chunk, which cost more
  // than the read itself.
  struct Blob {
    sqlite3_blob* handle = nullptr;
    ~Blob() { sqlite3_blob_close(handle); }
  } blob;
  const std::string vector_table = fmt::format("{}_vector_chunks00", table);
  std::vector<float> vectors;
  try {
    auto q = db.prepare(fmt::format("SELECT c.chunk_id, c.size, c.validity, c.rowids FROM \"{0}_chunks\" c "
                                    "ORDER BY c.chunk_id",
                                    table));
    std::int64_t visited = 0;
    while (q.step()) {
      const std::int64_t chunk = q.column_int64(0);
      const auto slots = static_cast<std::size_t>(q.column_int64(1));
      const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 2));
      const auto validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 2));
      const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 3));
      const auto rowid_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 3));
      if (validity_bytes * 8 < slots || rowid_bytes < slots * 8) return false;
      std::size_t last = 0;  // one past the last live slot: only that much of the blob is read
      for (std::size_t slot = 0; slot < slots; ++slot)
        if ((validity[slot / 8] >> (slot % 8)) & 1) last = slot + 1;
      if (last == 0) continue;
      const int opened = blob.handle ? sqlite3_blob_reopen(blob.handle, chunk)
                                     : sqlite3_blob_open(db.raw(), "main", vector_table.c_str(), "vectors", chunk, 0,
                                                         &blob.handle);
      if (opened != SQLITE_OK) return false;
      if (static_cast<std::size_t>(sqlite3_blob_bytes(blob.handle)) < last * kBytes) return false;
      vectors.resize(last * kDimensions);
      if (sqlite3_blob_read(blob.handle, vectors.data(), static_cast<int>(last * kBytes), 0) != SQLITE_OK) return false;
      for (std::size_t slot = 0; slot < last; ++slot) {
        if (((validity[slot / 8] >> (slot % 8)) & 1) == 0) continue;
        std::int64_t id = 0;
        std::memcpy(&id, rowids + slot * 8, 8);
        visit(id, vectors.data() + slot * kDimensions);
        ++visited;
      }
    }
    // Every row of the table, and no more: else the layout is not the one read here.
    return visited == db.query_int64(fmt::format("SELECT count(*) FROM \"{}_rowids\"", table)).value_or(-1);
  } catch (const db::Error&) {
    return false;
  }
}


std::shared_ptr<const Snapshot> snapshot_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());  // a connection opened before the tracking started gets them now
  if (const std::string folder = folder_of(db.raw()); !folder.empty()) check_other_writers(folder);
  return g_snapshots.get(db);
}

std::optional<std::vector<float>> stored_image_vector(db::Db& db, std::int64_t image_id) {
  const auto copy = snapshot_for(db);
  const auto at = std::find(copy->image_ids.begin(), copy->image_ids.end(), image_id);
  if (at == copy->image_ids.end()) return std::nullopt;
  const VectorCode& meta = copy->image_vectors.meta(static_cast<std::size_t>(at - copy->image_ids.begin()));
  if (meta.exact_only) return std::nullopt;
  std::vector<float> out(kDimensions);
  copy->image_vectors.file->read(meta.slot, out.data());
  return out;
}

void clear_vector_index() {
  g_snapshots.clear();
  g_vector_log.forget_seen(g_vector_generation.load());
  clear_catalogues();
}


CopyCounts copy_counts() { return {g_built.load(), g_loaded.load()}; }

}  // namespace kestrova::search::vector_index
