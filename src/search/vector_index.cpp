#include "search/vector_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "library/db_changes.h"

namespace kestrova::search::vector_index {
namespace {

std::atomic<std::uint64_t> g_generation{1};
std::atomic<bool> g_enabled{true};
// Set by a write to a vector table on this thread's open transaction; a connection's
// transaction runs on one thread from its first write to its commit or rollback.
thread_local bool t_vectors_dirty = false;

bool is_vector_table(const char* table) {
  if (!table) return false;
  std::string_view name(table);
  return name.starts_with("image_embeddings") || name.starts_with("video_embeddings") ||
         name.starts_with("video_embedding_timestamps");
}

void bump_if_dirty() {
  if (t_vectors_dirty) {
    g_generation.fetch_add(1);
  }
}

void on_update(const char* table) {
  if (is_vector_table(table)) {
    t_vectors_dirty = true;
    g_generation.fetch_add(1);
  }
}

void on_commit() {
  bump_if_dirty();  // before the commit is visible; on_committed bumps again after it
}

void on_rollback() {
  bump_if_dirty();
  t_vectors_dirty = false;
}

void on_committed() {
  bump_if_dirty();
  t_vectors_dirty = false;
}

struct Entry {
  std::uint64_t generation = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const Snapshot> snapshot;
};

std::mutex g_mutex;
std::map<std::string, Entry> g_entries;

void read_vector(const db::Statement& q, int column, std::vector<float>& out) {
  const void* blob = sqlite3_column_blob(q.raw(), column);
  const int bytes = sqlite3_column_bytes(q.raw(), column);
  const std::size_t at = out.size();
  out.resize(at + kDimensions, std::numeric_limits<float>::quiet_NaN());
  // A blob of another length cannot come from the writers; it stays NaN and never passes a cut-off.
  if (blob && bytes == static_cast<int>(kDimensions * sizeof(float))) std::memcpy(out.data() + at, blob, bytes);
}

std::shared_ptr<const Snapshot> build(db::Db& db) {
  auto s = std::make_shared<Snapshot>();
  auto count = db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0);
  s->image_ids.reserve(count);
  s->image_vectors.reserve(count * kDimensions);
  {
    auto q = db.prepare("SELECT id, vector FROM image_embeddings");
    while (q.step()) {
      s->image_position.emplace(q.column_int64(0), static_cast<std::uint32_t>(s->image_ids.size()));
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
      const auto position = static_cast<std::uint32_t>(s->frames.size());
      s->frames.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2)});
      s->frames_of_video[q.column_int64(1)].push_back(position);
      read_vector(q, 3, s->frame_vectors);
    }
  }
  return s;
}

}  // namespace

void install_vector_change_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { db::add_change_observer({on_update, on_commit, on_rollback, on_committed}); });
}

std::shared_ptr<const Snapshot> snapshot_for(db::Db& db) {
  install_vector_change_tracking();
  db::track_changes(db.raw());  // a connection opened before the tracking started gets them now
  const char* file = sqlite3_db_filename(db.raw(), "main");
  std::string key = file ? file : "";
  struct stat st {};
  const bool on_disk = !key.empty() && ::stat(key.c_str(), &st) == 0;
  const std::uint64_t generation = g_generation.load();
  {
    std::lock_guard lock(g_mutex);
    auto it = g_entries.find(key);
    if (it != g_entries.end() && it->second.generation == generation && on_disk &&
        it->second.device == st.st_dev && it->second.inode == st.st_ino) {
      return it->second.snapshot;
    }
  }
  // Built outside the lock: a search elsewhere keeps using its own (older) copy meanwhile.
  auto snapshot = build(db);
  if (on_disk) {
    std::lock_guard lock(g_mutex);
    g_entries[key] = Entry{generation, st.st_dev, st.st_ino, snapshot};
  }
  return snapshot;
}

void clear_vector_index() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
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

void l2_distances(const float* query, const float* vectors, const std::uint32_t* positions, std::size_t count,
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

}  // namespace kestrova::search::vector_index
