#include "search/vector_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "library/db_changes.h"

namespace kestrova::search::vector_index {
namespace {

// One generation per kind of table a copy is built from; a write bumps its kind's generation.
enum Kind : unsigned { kVectors = 1, kCatalogue = 2 };
std::atomic<std::uint64_t> g_vector_generation{1};
std::atomic<std::uint64_t> g_catalogue_generation{1};
std::atomic<bool> g_enabled{true};
// The kinds written by this thread's open transaction; a connection's transaction runs on one
// thread from its first write to its commit or rollback.
thread_local unsigned t_dirty = 0;

unsigned kind_of(const char* table) {
  if (!table) return 0;
  std::string_view name(table);
  if (name.starts_with("image_embeddings") || name.starts_with("video_embeddings") ||
      name.starts_with("video_embedding_timestamps")) {
    return kVectors;
  }
  if (name == "media_assets" || name == "media_sources" || name == "devices" || name == "images" ||
      name == "videos") {
    return kCatalogue;
  }
  return 0;
}

void bump(unsigned kinds) {
  if (kinds & kVectors) g_vector_generation.fetch_add(1);
  if (kinds & kCatalogue) g_catalogue_generation.fetch_add(1);
}

void on_update(const char* table) {
  if (const unsigned kind = kind_of(table)) {
    t_dirty |= kind;
    bump(kind);
  }
}

void on_commit() {
  bump(t_dirty);  // before the commit is visible; on_committed bumps again after it
}

void on_rollback() {
  bump(t_dirty);
  t_dirty = 0;
}

void on_committed() {
  bump(t_dirty);
  t_dirty = 0;
}

// The copy of one kind for the database file searched last.
template <typename T>
class Cache {
 public:
  explicit Cache(std::atomic<std::uint64_t>& generation) : generation_(generation) {}

  std::shared_ptr<const T> get(db::Db& db, std::shared_ptr<const T> (*build)(db::Db&)) {
    const char* file = sqlite3_db_filename(db.raw(), "main");
    const std::string key = file ? file : "";
    struct stat st {};
    const bool on_disk = !key.empty() && ::stat(key.c_str(), &st) == 0;
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    // One build at a time: a search that finds the copy stale while another builds it waits for
    // that build instead of holding a second copy in memory.
    std::lock_guard building(build_mutex_);
    const std::uint64_t generation = generation_.load();
    if (auto fresh = lookup(key, on_disk, st)) return fresh;
    {
      std::lock_guard lock(mutex_);
      // Searches in flight keep theirs; nothing else holds them now. The copies of other files
      // go too: the app searches one library at a time.
      entries_.clear();
    }
    auto built = build(db);
    if (on_disk) {
      std::lock_guard lock(mutex_);
      entries_[key] = Entry{generation, st.st_dev, st.st_ino, built};
    }
    return built;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<const T> value;
  };

  std::shared_ptr<const T> lookup(const std::string& key, bool on_disk, const struct stat& st) {
    // Read before the copy is looked at: a copy stamped with an older generation is stale.
    const std::uint64_t generation = generation_.load();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.generation == generation && on_disk && it->second.device == st.st_dev &&
        it->second.inode == st.st_ino) {
      return it->second.value;
    }
    return nullptr;
  }

  std::atomic<std::uint64_t>& generation_;
  std::mutex mutex_;
  std::mutex build_mutex_;
  std::map<std::string, Entry> entries_;
};

Cache<Snapshot> g_snapshots(g_vector_generation);
Cache<Catalogue> g_catalogues(g_catalogue_generation);

void append_vector(const void* blob, std::size_t bytes, std::vector<float>& out) {
  const auto* floats = static_cast<const float*>(blob);
  // A blob of another length cannot come from the writers; it stays NaN and never passes a cut-off.
  if (blob && bytes == kDimensions * sizeof(float)) out.insert(out.end(), floats, floats + kDimensions);
  else out.insert(out.end(), kDimensions, std::numeric_limits<float>::quiet_NaN());
}

void read_vector(const db::Statement& q, int column, std::vector<float>& out) {
  append_vector(sqlite3_column_blob(q.raw(), column), static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), column)),
                out);
}

// The image vectors straight from the vector table's chunks: one 4.7 MB blob per 1,024 vectors
// read front to back, where a read through the table fetches each vector on its own (most of a
// build's time). A slot counts when its validity bit is set; its row id is the image id. False
// when the chunks are not laid out as expected, and `s` is then left as it was.
bool read_image_chunks(db::Db& db, Snapshot& s) {
  constexpr std::size_t kBytes = kDimensions * sizeof(float);
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;
  try {
    const std::int64_t rows = db.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(0);
    ids.reserve(static_cast<std::size_t>(rows));
    vectors.reserve(static_cast<std::size_t>(rows) * kDimensions);
    auto q = db.prepare(
        "SELECT c.size, c.validity, c.rowids, v.vectors FROM image_embeddings_chunks c "
        "JOIN image_embeddings_vector_chunks00 v ON v.rowid = c.chunk_id ORDER BY c.chunk_id");
    while (q.step()) {
      const auto slots = static_cast<std::size_t>(q.column_int64(0));
      const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 1));
      const auto validity_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 1));
      const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 2));
      const auto rowid_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 2));
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.raw(), 3));
      const auto vector_bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.raw(), 3));
      if (validity_bytes * 8 < slots || rowid_bytes < slots * 8 || vector_bytes < slots * kBytes) return false;
      for (std::size_t slot = 0; slot < slots; ++slot) {
        if (((validity[slot / 8] >> (slot % 8)) & 1) == 0) continue;
        std::int64_t id = 0;
        std::memcpy(&id, rowids + slot * 8, 8);
        ids.push_back(id);
        append_vector(blob + slot * kBytes, kBytes, vectors);
      }
    }
  } catch (const db::Error&) {
    return false;
  }
  // Every row of the table, and no more: else the layout is not the one read here.
  if (static_cast<std::int64_t>(ids.size()) != db.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(-1)) {
    return false;
  }
  s.image_ids = std::move(ids);
  s.image_vectors = std::move(vectors);
  return true;
}

std::shared_ptr<const Snapshot> build_snapshot(db::Db& db) {
  auto s = std::make_shared<Snapshot>();
  if (!read_image_chunks(db, *s)) {
    auto count = db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0);
    s->image_ids.reserve(count);
    s->image_vectors.reserve(count * kDimensions);
    auto q = db.prepare("SELECT id, vector FROM image_embeddings");
    while (q.step()) {
      s->image_ids.push_back(q.column_int64(0));
      read_vector(q, 1, s->image_vectors);
    }
  }
  auto frames = db.query_int64("SELECT count(*) FROM video_embedding_timestamps").value_or(0);
  s->frames.reserve(frames);
  s->frame_vectors.reserve(frames * kDimensions);
  {
    auto q = db.prepare(
        "SELECT e.id, e.video_id, t.timestamp_ms, e.vector FROM video_embeddings e "
        "JOIN video_embedding_timestamps t ON t.embedding_id = e.id");
    while (q.step()) {
      if (q.column_is_null(1)) continue;  // joins no video row in the statements either
      s->frames.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
      read_vector(q, 3, s->frame_vectors);
    }
  }
  return s;
}

std::shared_ptr<const Catalogue> build_catalogue(db::Db& db) {
  auto c = std::make_shared<Catalogue>();
  auto name = [&](std::string text) {
    auto [it, fresh] = c->name_at.emplace(text, static_cast<std::uint32_t>(c->names.size()));
    if (fresh) c->names.push_back(std::move(text));
    return it->second;
  };
  for (const bool video : {false, true}) {
    // The joins of the search statements; the casts are the filter's and the time order's.
    auto q = db.prepare(fmt::format(
        "SELECT a.{0}, a.id, a.media_type, a.source_id, a.device_id, CAST(a.captured_at AS INTEGER), "
        "COALESCE(CAST(CAST(a.modified_at AS TEXT) AS INTEGER), CAST(CAST(a.captured_at AS TEXT) AS INTEGER)) "
        "FROM media_assets a JOIN {1} m ON m.id = a.{0} JOIN devices d ON d.id = a.device_id "
        "JOIN media_sources s ON s.id = a.source_id AND s.deleted_at IS NULL WHERE a.deleted_at IS NULL",
        video ? "legacy_video_id" : "legacy_image_id", video ? "videos" : "images"));
    auto& entries = video ? c->videos : c->images;
    auto& at = video ? c->video_at : c->image_at;
    while (q.step()) {
      CatalogueEntry e;
      e.legacy_id = q.column_int64(0);
      e.asset_id = q.column_text(1);
      e.media_type = q.column_text(2);
      e.source = name(q.column_text(3));
      e.device = name(q.column_text(4));
      e.captured = q.column_optional_int64(5);
      e.time = q.column_optional_int64(6);
      at.emplace(e.legacy_id, static_cast<std::uint32_t>(entries.size()));
      entries.push_back(std::move(e));
    }
  }
  return c;
}

}  // namespace

void install_vector_change_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { db::add_change_observer({on_update, on_commit, on_rollback, on_committed}); });
}

std::shared_ptr<const Snapshot> snapshot_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());  // a connection opened before the tracking started gets them now
  return g_snapshots.get(db, build_snapshot);
}

std::shared_ptr<const Catalogue> catalogue_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());
  return g_catalogues.get(db, build_catalogue);
}

void clear_vector_index() {
  g_snapshots.clear();
  g_catalogues.clear();
}

void set_vector_index_enabled(bool enabled) { g_enabled = enabled; }
bool vector_index_enabled() { return g_enabled; }

float l2_distance(const float* a, const float* b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

namespace {

void l2_distances_serial(const float* query, const float* vectors, const std::uint32_t* positions, std::size_t count,
                         float* out) {
  std::size_t n = 0;
  // Four vectors per step, one per SSE lane: each lane adds its squares in component order,
  // exactly as the scalar loop does.
  for (; n + 4 <= count; n += 4) {
    const float* r0 = vectors + static_cast<std::size_t>(positions[n]) * kDimensions;
    const float* r1 = vectors + static_cast<std::size_t>(positions[n + 1]) * kDimensions;
    const float* r2 = vectors + static_cast<std::size_t>(positions[n + 2]) * kDimensions;
    const float* r3 = vectors + static_cast<std::size_t>(positions[n + 3]) * kDimensions;
    __m128 acc = _mm_setzero_ps();
    for (std::size_t i = 0; i < kDimensions; i += 4) {
      __m128 c0 = _mm_loadu_ps(r0 + i), c1 = _mm_loadu_ps(r1 + i), c2 = _mm_loadu_ps(r2 + i),
             c3 = _mm_loadu_ps(r3 + i);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c_k now holds component i+k of the four vectors
      const __m128 q = _mm_loadu_ps(query + i);
      __m128 d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x00), c0);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x55), c1);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xAA), c2);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xFF), c3);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
    }
    alignas(16) float sums[4];
    _mm_store_ps(sums, acc);
    for (int l = 0; l < 4; ++l) out[n + l] = std::sqrt(sums[l]);
  }
  for (; n < count; ++n) out[n] = l2_distance(query, vectors + static_cast<std::size_t>(positions[n]) * kDimensions);
}

}  // namespace

void l2_distances(const float* query, const float* vectors, const std::uint32_t* positions, std::size_t count,
                  float* out) {
  // A large scan is bound by memory bandwidth, which one core does not exhaust; each part is the
  // same arithmetic on its own slice, so the split changes no result.
  constexpr std::size_t kPerPart = 16384;
  const std::size_t parts = std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                                   (count + kPerPart - 1) / kPerPart});
  if (parts <= 1) return l2_distances_serial(query, vectors, positions, count, out);
  const std::size_t per = (count + parts - 1) / parts;
  std::vector<std::jthread> helpers;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t from = p * per, to = std::min(count, from + per);
    if (from < to) {
      helpers.emplace_back([=] { l2_distances_serial(query, vectors, positions + from, to - from, out + from); });
    }
  }
  l2_distances_serial(query, vectors, positions, std::min(per, count), out);
}

}  // namespace kestrova::search::vector_index
