#include "organise/face_extension.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/logging.h"
#include <zelm-analysis/src/lib.h>
#include "organise/faces.h"
#include "search/vector_index.h"

namespace kestrova::face_extension {
namespace {

struct Names {
  const char* assignments;
  const char* media_column;
  const char* detections;
  const char* media;
  const char* frame;
  const char* operation;
};
constexpr Names kImages{"face_images", "image_id", "face_image_embeddings", "images", "0", "extend_image_faces"};
constexpr Names kVideos{"face_videos", "video_id", "face_video_embeddings", "videos", "e.frame_idx",
                        "extend_video_faces"};
const Names& names(bool videos) { return videos ? kVideos : kImages; }

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& before_write_hook() {
  static std::function<void()> hook;
  return hook;
}

std::vector<float> read_vector(const db::Statement& row, int column) {
  if (row.column_is_null(column)) throw db::Error(fmt::format("Invalid column type Null at index: {}", column));
  const auto bytes = row.column_blob(column);
  std::vector<float> v(bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[i * 4 + b];
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

std::int64_t read_int(const db::Statement& row, int column) {
  if (row.column_is_null(column)) throw db::Error(fmt::format("Invalid column type Null at index: {}", column));
  return row.column_int64(column);
}

struct PairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
    return std::hash<std::int64_t>()(p.first) * 0x9E3779B97F4A7C15ULL ^ std::hash<std::int64_t>()(p.second);
  }
};
using PairSet = std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash>;

// What both matchers need from the references: the person vectors (image references first, then
// video ones), the confirmed detections and the removed pairs of the run's kind.
struct Working {
  std::vector<std::int64_t> ref_person;
  std::vector<const std::vector<float>*> ref_vector;
  std::unordered_set<std::int64_t> confirmed;
  PairSet removed;
};

Working working_sets(const std::vector<FaceReference>& image_refs, const std::vector<FaceReference>& video_refs,
                     bool videos) {
  Working w;
  for (const auto* refs : {&image_refs, &video_refs}) {
    for (const auto& r : *refs) {
      if (r.is_removed) continue;
      w.ref_person.push_back(r.face_id);
      w.ref_vector.push_back(&r.vector);
    }
  }
  for (const auto& r : videos ? video_refs : image_refs) {
    if (r.is_removed) {
      w.removed.insert({r.embedding_id, r.face_id});
    } else {
      w.confirmed.insert(r.embedding_id);
    }
  }
  return w;
}

// Best over the accepted distances of one candidate: smaller distance, then the lower person id.
struct Best {
  bool any = false;
  float distance = 0;
  std::int64_t person = 0;
  void offer(float d, std::int64_t p) {
    if (!any || d < distance || (d == distance && p < person)) {
      any = true;
      distance = d;
      person = p;
    }
  }
};

void sort_matches(std::vector<FaceMatch>& matches) {
  std::sort(matches.begin(), matches.end(), [](const FaceMatch& a, const FaceMatch& b) {
    // IEEE total order on the distance: as signed integers after flipping the negative ones.
    auto key = [](float f) {
      const auto bits = std::bit_cast<std::int32_t>(f);
      return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
    };
    if (key(a.distance) != key(b.distance)) return key(a.distance) < key(b.distance);
    if (a.embedding_id != b.embedding_id) return a.embedding_id < b.embedding_id;
    return a.face_id < b.face_id;
  });
}

// Σ v[i]² in index order, as cosine_distance sums it.
float squared_norm(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

// ---- the fast distances ------------------------------------------------------------------------
// Each lane of a vector register holds the dot product of the candidate with one reference, summed
// in index order with one rounding per multiply and per add (no FMA: the build forbids
// contraction), so every lane equals the scalar loop of cosine_distance bit for bit.
//
// Most pairs are far apart, and the first terms of their sums already show it. After the first K
// terms, Cauchy–Schwarz bounds what the rest can add by the product of the two vectors' norms over
// the remaining components. A pair whose partial sum plus that bound stays below 0.89·|c|·|r|
// cannot come out at a distance below 0.1, so the sum stops there. The margin of 0.01 holds for
// vectors of norm between 1e-15 and 1e15 with at most 16,384 components: all the roundings of the
// float sums, the norms and the final quotient together move the cosine by less than 3n·2^-24
// ≤ 0.003, and nothing overflows or underflows by an amount that counts. A vector outside that
// range gets an infinite bound and is never stopped. A pair that goes on continues from its
// partial sum, so its sum is the same sum in the same order.

using v8 = float __attribute__((vector_size(32)));
using v16 = float __attribute__((vector_size(64)));

constexpr std::size_t kMaxBoundedDim = 16384;
constexpr float kMinBoundedNorm = 1e-15f;
constexpr float kMaxBoundedNorm = 1e15f;
constexpr float kBoundLimit = 0.89f;

// Where the sums stop to drop the pairs that can no longer match: late enough that the bound of a
// far pair has fallen below the limit, early enough to spare most of its work.
std::vector<std::size_t> checkpoints_for(std::size_t dim) {
  std::vector<std::size_t> out;
  if (dim > kMaxBoundedDim) return out;
  for (const std::size_t k : {dim * 3 / 16, dim / 2}) {
    if (k > 0 && k < dim && (out.empty() || k > out.back())) out.push_back(k);
  }
  return out;
}

// The norms of v's components from each checkpoint on, rounded up, into tails[0 .. checkpoints);
// infinite when `norm` (v's norm as the distance uses it) is outside the bounded range.
void tail_norms(const float* v, std::size_t dim, float norm, const std::vector<std::size_t>& checkpoints,
                float* tails) {
  const bool bounded = norm >= kMinBoundedNorm && norm <= kMaxBoundedNorm;
  double sum = 0;
  std::size_t k = dim;
  for (std::size_t s = checkpoints.size(); s-- > 0;) {
    if (!bounded) {
      tails[s] = std::numeric_limits<float>::infinity();
      continue;
    }
    for (; k > checkpoints[s]; --k) sum += static_cast<double>(v[k - 1]) * static_cast<double>(v[k - 1]);
    const double t = std::sqrt(sum);
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    tails[s] = f;
  }
}

// References of one vector length, transposed into blocks of `lanes` (8, or 16 where the CPU has
// 512-bit registers): block[k * lanes + lane]. Lane j of the padded order is reference refs[j].
struct RefBlocks {
  std::size_t dim = 0;
  std::size_t lanes = 8;
  std::vector<std::size_t> refs;  // indices into Working, in block order (padded lanes absent)
  std::vector<float> data;        // blocks × dim × lanes
  std::vector<std::size_t> checkpoints;
  std::vector<float> norms;  // per padded lane; infinite on padding, which the bound then drops
  std::vector<float> tails;  // tails[checkpoint * padded + lane]; zero on padding
  std::size_t blocks() const { return (refs.size() + lanes - 1) / lanes; }
  std::size_t padded() const { return blocks() * lanes; }
};

// A chunk of candidates: their vectors, norms and tail norms (tails[candidate * checkpoints + s]).
struct ChunkView {
  const float* const* vectors;
  const float* norms;
  const float* tails;
  std::size_t n;
};

// The terms [k0, k1) of the dot products of Cands candidates with the references of Blocks
// consecutive blocks, added to rows[candidate][block * lanes + lane] (from zero when k0 is 0).
// Each reference block loaded serves every candidate of the tile, so the references stream from
// memory a fraction as often as one candidate at a time.
template <typename V, std::size_t Cands, std::size_t Blocks>
[[gnu::always_inline]] inline void dot_tile(const float* const* candidates, const float* blocks, std::size_t dim,
                                            std::size_t k0, std::size_t k1, float* const* rows) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  V acc[Cands][Blocks];
  for (std::size_t c = 0; c < Cands; ++c)
    for (std::size_t b = 0; b < Blocks; ++b) {
      if (k0 == 0) acc[c][b] = V{};
      else std::memcpy(&acc[c][b], rows[c] + b * lanes, sizeof acc[c][b]);
    }
  for (std::size_t k = k0; k < k1; ++k) {
    V r[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) std::memcpy(&r[b], blocks + (b * dim + k) * lanes, sizeof r[b]);
    for (std::size_t c = 0; c < Cands; ++c) {
      V cv;
      for (std::size_t lane = 0; lane < lanes; ++lane) cv[lane] = candidates[c][k];
      for (std::size_t b = 0; b < Blocks; ++b) acc[c][b] = acc[c][b] + cv * r[b];
    }
  }
  for (std::size_t c = 0; c < Cands; ++c)
    for (std::size_t b = 0; b < Blocks; ++b) std::memcpy(rows[c] + b * lanes, &acc[c][b], sizeof acc[c][b]);
}

// Tiles: four candidates against two blocks up to the first checkpoint, then eight candidates
// against one block for the pairs that go on.
constexpr std::size_t kTileCands = 4;
constexpr std::size_t kTileBlocks = 2;
constexpr std::size_t kGoOnCands = 8;

template <typename V>
[[gnu::always_inline]] inline void dot_first_stage(std::size_t n, std::size_t blocks_here, const float* const* candidates,
                                                 const float* blocks, std::size_t dim, std::size_t k1,
                                                 float* const* rows) {
  if (blocks_here == kTileBlocks) {
    switch (n) {
      case 4: dot_tile<V, 4, 2>(candidates, blocks, dim, 0, k1, rows); break;
      case 3: dot_tile<V, 3, 2>(candidates, blocks, dim, 0, k1, rows); break;
      case 2: dot_tile<V, 2, 2>(candidates, blocks, dim, 0, k1, rows); break;
      default: dot_tile<V, 1, 2>(candidates, blocks, dim, 0, k1, rows); break;
    }
    return;
  }
  switch (n) {
    case 4: dot_tile<V, 4, 1>(candidates, blocks, dim, 0, k1, rows); break;
    case 3: dot_tile<V, 3, 1>(candidates, blocks, dim, 0, k1, rows); break;
    case 2: dot_tile<V, 2, 1>(candidates, blocks, dim, 0, k1, rows); break;
    default: dot_tile<V, 1, 1>(candidates, blocks, dim, 0, k1, rows); break;
  }
}

template <typename V>
[[gnu::always_inline]] inline void dot_go_on(std::size_t n, const float* const* candidates, const float* block,
                                             std::size_t dim, std::size_t k0, std::size_t k1, float* const* rows) {
  switch (n) {
    case 8: dot_tile<V, 8, 1>(candidates, block, dim, k0, k1, rows); break;
    case 7: dot_tile<V, 7, 1>(candidates, block, dim, k0, k1, rows); break;
    case 6: dot_tile<V, 6, 1>(candidates, block, dim, k0, k1, rows); break;
    case 5: dot_tile<V, 5, 1>(candidates, block, dim, k0, k1, rows); break;
    case 4: dot_tile<V, 4, 1>(candidates, block, dim, k0, k1, rows); break;
    case 3: dot_tile<V, 3, 1>(candidates, block, dim, k0, k1, rows); break;
    case 2: dot_tile<V, 2, 1>(candidates, block, dim, k0, k1, rows); break;
    default: dot_tile<V, 1, 1>(candidates, block, dim, k0, k1, rows); break;
  }
}

// Whether a lane of one candidate's row against one block may still match: its partial sum plus
// the bound on the rest reaches kBoundLimit·|c|·|r| (or is not a number).
template <typename V>
[[gnu::always_inline]] inline bool may_match(const float* row, const float* tails, const float* norms, float cand_tail,
                                             float cand_limit) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  V acc, tail, norm;
  std::memcpy(&acc, row, sizeof acc);
  std::memcpy(&tail, tails, sizeof tail);
  std::memcpy(&norm, norms, sizeof norm);
  const auto below = acc + cand_tail * tail < cand_limit * norm;
  for (std::size_t lane = 0; lane < lanes; ++lane)
    if (!below[lane]) return true;
  return false;
}

// out[i * stride + j] = the dot product of candidate i with reference j of `refs` (stride = the
// padded reference count) wherever alive[i * blocks + j / lanes] is left set; the other sums were
// stopped by the bound. Every pair runs to the first checkpoint, two reference blocks staying in
// cache while the chunk passes them; between checkpoints only the pairs that may still match go on.
template <typename V>
[[gnu::always_inline]] inline void dots_generic_body(const ChunkView& chunk, const RefBlocks& refs, float* out,
                                                     unsigned char* alive) {
  const std::size_t lanes = refs.lanes;
  const std::size_t blocks = refs.blocks();
  const std::size_t stride = refs.padded();
  const std::size_t dim = refs.dim;
  const std::size_t stops = refs.checkpoints.size();
  const std::size_t first_stop = stops == 0 ? dim : refs.checkpoints[0];
  float* rows[kGoOnCands];
  const float* vectors[kGoOnCands];
  for (std::size_t b = 0; b < blocks; b += kTileBlocks) {
    const std::size_t blocks_here = std::min(kTileBlocks, blocks - b);
    const float* data = refs.data.data() + b * dim * lanes;
    for (std::size_t c = 0; c < chunk.n; c += kTileCands) {
      const std::size_t n = std::min(kTileCands, chunk.n - c);
      for (std::size_t i = 0; i < n; ++i) rows[i] = out + (c + i) * stride + b * lanes;
      dot_first_stage<V>(n, blocks_here, chunk.vectors + c, data, dim, first_stop, rows);
    }
  }
  std::fill(alive, alive + chunk.n * blocks, 1);
  for (std::size_t s = 0; s < stops; ++s) {
    const std::size_t k0 = refs.checkpoints[s];
    const std::size_t k1 = s + 1 < stops ? refs.checkpoints[s + 1] : dim;
    for (std::size_t b = 0; b < blocks; ++b) {
      const float* data = refs.data.data() + b * dim * lanes;
      const float* tails = refs.tails.data() + s * stride + b * lanes;
      const float* norms = refs.norms.data() + b * lanes;
      std::size_t n = 0;
      for (std::size_t c = 0; c < chunk.n; ++c) {
        unsigned char& live = alive[c * blocks + b];
        if (!live) continue;
        float* row = out + c * stride + b * lanes;
        if (!may_match<V>(row, tails, norms, chunk.tails[c * stops + s], kBoundLimit * chunk.norms[c])) {
          live = 0;
          continue;
        }
        rows[n] = row;
        vectors[n] = chunk.vectors[c];
        if (++n == kGoOnCands) {
          dot_go_on<V>(n, vectors, data, dim, k0, k1, rows);
          n = 0;
        }
      }
      if (n > 0) dot_go_on<V>(n, vectors, data, dim, k0, k1, rows);
    }
  }
}

[[gnu::target("avx512f")]] void dots_avx512(const ChunkView& chunk, const RefBlocks& refs, float* out,
                                            unsigned char* alive) {
  dots_generic_body<v16>(chunk, refs, out, alive);
}
[[gnu::target("avx2")]] void dots_avx2(const ChunkView& chunk, const RefBlocks& refs, float* out,
                                       unsigned char* alive) {
  dots_generic_body<v8>(chunk, refs, out, alive);
}
void dots_baseline(const ChunkView& chunk, const RefBlocks& refs, float* out, unsigned char* alive) {
  dots_generic_body<v8>(chunk, refs, out, alive);
}
struct Dots {
  void (*fn)(const ChunkView&, const RefBlocks&, float*, unsigned char*);
  std::size_t lanes;
};
Dots pick_dots() {
  if (__builtin_cpu_supports("avx512f")) return {dots_avx512, 16};
  return {__builtin_cpu_supports("avx2") ? dots_avx2 : dots_baseline, 8};
}

// The confirmed and removed assignments without their vectors.
std::vector<FaceReference> reference_rows(db::Db& db, std::int64_t folder_id, bool videos) {
  const Names& n = names(videos);
  auto row = db.prepare(fmt::format(
      "SELECT f.face_id, e.id, e.{1}, {3}, f.is_removed FROM {0} f JOIN faces p ON p.id = f.face_id "
      "JOIN {2} e ON e.id = f.embedding_id WHERE p.folder_id = ?1 AND (f.added_manually = 1 OR f.is_removed = 1) "
      "ORDER BY f.id",
      n.assignments, n.media_column, n.detections, n.frame));
  row.bind(1, folder_id);
  std::vector<FaceReference> refs;
  while (row.step()) {
    FaceReference r;
    r.face_id = read_int(row, 0);
    r.embedding_id = read_int(row, 1);
    r.media_id = read_int(row, 2);
    r.frame_idx = read_int(row, 3);
    r.is_removed = read_int(row, 4) != 0;
    refs.push_back(std::move(r));
  }
  return refs;
}

using Vectors = std::unordered_map<std::int64_t, std::vector<float>>;

// The vectors of the detections `ids` of `table`, from one pass over the table's chunks: a read
// through the table fetches each vector on its own, which was most of a run. Through the table,
// one id at a time, when the chunks cannot be read that way.
Vectors detection_vectors(db::Db& db, const char* table, const std::unordered_set<std::int64_t>& ids) {
  Vectors out;
  if (ids.empty()) return out;
  out.reserve(ids.size());
  const bool read = search::vector_index::read_vector_chunks(db, table, [&](std::int64_t id, const float* v) {
    if (ids.count(id)) out.emplace(id, std::vector<float>(v, v + search::vector_index::kDimensions));
  });
  if (read) return out;
  out.clear();
  auto row = db.prepare(fmt::format("SELECT vector FROM {} WHERE id = ?1", table));
  for (const auto id : ids) {
    row.bind(1, id);
    if (row.step()) out.emplace(id, read_vector(row, 0));
    row.reset();
  }
  return out;
}

// A reference whose detection has no vector (it cannot lose it inside the run's read) compares
// with nothing: the matchers skip empty vectors.
void fill_reference_vectors(std::vector<FaceReference>& refs, const Vectors& vectors) {
  for (auto& r : refs) {
    const auto it = vectors.find(r.embedding_id);
    if (it != vectors.end()) r.vector = it->second;
  }
}

// Whether two reads of the references name the same rows. The vectors need no comparing: a
// detection is only ever inserted or deleted, and its id is never given to another one.
bool same_reference_rows(const std::vector<FaceReference>& a, const std::vector<FaceReference>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const FaceReference& x, const FaceReference& y) {
    return x.face_id == y.face_id && x.embedding_id == y.embedding_id && x.media_id == y.media_id &&
           x.frame_idx == y.frame_idx && x.is_removed == y.is_removed;
  });
}

}  // namespace

bool distance_matches(float distance) { return std::isfinite(distance) && distance < 0.1f; }

std::vector<FaceReference> load_face_references(db::Db& db, std::int64_t folder_id, bool videos) {
  auto refs = reference_rows(db, folder_id, videos);
  std::unordered_set<std::int64_t> ids;
  for (const auto& r : refs) ids.insert(r.embedding_id);
  fill_reference_vectors(refs, detection_vectors(db, names(videos).detections, ids));
  return refs;
}

std::vector<FaceMatch> match_faces_plain(const std::vector<FaceReference>& image_refs,
                                         const std::vector<FaceReference>& video_refs, bool videos,
                                         const std::vector<FaceCandidate>& candidates) {
  const Working w = working_sets(image_refs, video_refs, videos);
  // The person vectors as a map, visited in any order: the tie rule makes the order irrelevant.
  std::unordered_map<std::int64_t, std::vector<const std::vector<float>*>> people;
  for (std::size_t i = 0; i < w.ref_person.size(); ++i) people[w.ref_person[i]].push_back(w.ref_vector[i]);

  std::vector<FaceMatch> matches;
  for (const auto& c : candidates) {
    if (w.confirmed.count(c.embedding_id)) continue;
    Best best;
    for (const auto& [person, vectors] : people) {
      if (w.removed.count({c.embedding_id, person})) continue;
      for (const auto* v : vectors) {
        // Stored vectors all have one length; a stray one of another length never matches.
        if (v->size() != c.vector.size() || v->empty()) continue;
        const float d = zelm_analysis::cosine_distance(*v, c.vector);
        if (distance_matches(d)) best.offer(d, person);
      }
    }
    if (best.any) matches.push_back({c.embedding_id, best.person, c.media_id, best.distance, c.frame_idx});
  }
  sort_matches(matches);
  return matches;
}

std::vector<FaceMatch> match_faces(const std::vector<FaceReference>& image_refs,
                                   const std::vector<FaceReference>& video_refs, bool videos,
                                   const std::vector<FaceCandidate>& candidates) {
  const Working w = working_sets(image_refs, video_refs, videos);
  const std::size_t n_refs = w.ref_person.size();
  std::vector<float> ref_norm(n_refs);
  for (std::size_t i = 0; i < n_refs; ++i) ref_norm[i] = std::sqrt(squared_norm(*w.ref_vector[i]));

  // One block set per vector length (in practice one: 1152).
  std::unordered_map<std::size_t, RefBlocks> by_dim;
  const Dots dots = pick_dots();
  for (std::size_t i = 0; i < n_refs; ++i) {
    const std::size_t dim = w.ref_vector[i]->size();
    if (dim == 0) continue;
    auto& set = by_dim[dim];
    set.dim = dim;
    set.lanes = dots.lanes;
    set.refs.push_back(i);
  }
  for (auto& [dim, set] : by_dim) {
    const std::size_t lanes = set.lanes;
    const std::size_t padded = set.padded();
    set.data.assign(set.blocks() * dim * lanes, 0.0f);
    set.checkpoints = checkpoints_for(dim);
    set.norms.assign(padded, std::numeric_limits<float>::infinity());
    set.tails.assign(set.checkpoints.size() * padded, 0.0f);
    std::vector<float> tails(set.checkpoints.size());
    for (std::size_t j = 0; j < set.refs.size(); ++j) {
      const auto& v = *w.ref_vector[set.refs[j]];
      float* block = set.data.data() + (j / lanes) * dim * lanes;
      for (std::size_t k = 0; k < dim; ++k) block[k * lanes + j % lanes] = v[k];
      set.norms[j] = ref_norm[set.refs[j]];
      tail_norms(v.data(), dim, set.norms[j], set.checkpoints, tails.data());
      for (std::size_t s = 0; s < tails.size(); ++s) set.tails[s * padded + j] = tails[s];
    }
  }

  std::vector<std::optional<FaceMatch>> found(candidates.size());
  // Candidates go through in chunks: the chunk's vectors and its rows of dot products stay in
  // cache while the references pass them.
  constexpr std::size_t kChunk = 64;
  auto work = [&](std::size_t begin, std::size_t end) {
    std::vector<float> out;
    std::vector<unsigned char> alive;
    std::vector<std::size_t> chunk;
    std::vector<const float*> vectors;
    std::vector<float> norms, tails;
    for (const auto& [dim, refs] : by_dim) {
      const std::size_t stride = refs.padded();
      const std::size_t blocks = refs.blocks();
      const std::size_t stops = refs.checkpoints.size();
      out.resize(kChunk * stride);
      alive.resize(kChunk * blocks);
      for (std::size_t ci = begin; ci < end;) {
        chunk.clear();
        vectors.clear();
        norms.clear();
        tails.clear();
        for (; ci < end && chunk.size() < kChunk; ++ci) {
          const auto& c = candidates[ci];
          if (c.vector.size() != dim || w.confirmed.count(c.embedding_id)) continue;
          chunk.push_back(ci);
          vectors.push_back(c.vector.data());
          norms.push_back(std::sqrt(squared_norm(c.vector)));
          tails.resize(tails.size() + stops);
          tail_norms(c.vector.data(), dim, norms.back(), refs.checkpoints, tails.data() + tails.size() - stops);
        }
        if (chunk.empty()) continue;
        dots.fn(ChunkView{vectors.data(), norms.data(), tails.data(), chunk.size()}, refs, out.data(), alive.data());
        for (std::size_t k = 0; k < chunk.size(); ++k) {
          const auto& c = candidates[chunk[k]];
          const float* row = out.data() + k * stride;
          const float cand_norm = norms[k];
          Best best;
          for (std::size_t b = 0; b < blocks; ++b) {
            if (!alive[k * blocks + b]) continue;
            const std::size_t last = std::min(refs.refs.size(), (b + 1) * refs.lanes);
            for (std::size_t j = b * refs.lanes; j < last; ++j) {
              const std::size_t r = refs.refs[j];
              // The expression of cosine_distance with the reference as `a` and the candidate as `b`.
              const float d = 1.0f - row[j] / (cand_norm * ref_norm[r]);
              if (!distance_matches(d)) continue;
              if (w.removed.count({c.embedding_id, w.ref_person[r]})) continue;
              best.offer(d, w.ref_person[r]);
            }
          }
          if (best.any) found[chunk[k]] = FaceMatch{c.embedding_id, best.person, c.media_id, best.distance, c.frame_idx};
        }
      }
    }
  };
  // Candidates are independent; a few threads share them in contiguous slices.
  const std::size_t work_units = candidates.size() * std::max<std::size_t>(n_refs, 1);
  const std::size_t threads =
      work_units < 2'000'000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads == 1) {
    work(0, candidates.size());
  } else {
    std::vector<std::thread> pool;
    const std::size_t slice = (candidates.size() + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = std::min(candidates.size(), t * slice);
      const std::size_t end = std::min(candidates.size(), begin + slice);
      pool.emplace_back(work, begin, end);
    }
    for (auto& t : pool) t.join();
  }
  std::vector<FaceMatch> matches;
  for (auto& m : found)
    if (m) matches.push_back(*m);
  sort_matches(matches);
  return matches;
}

void write_face_matches(db::Db& db, std::int64_t folder_id, bool videos, const std::vector<FaceReference>& image_refs,
                        const std::vector<FaceReference>& video_refs, const std::vector<FaceMatch>& matches) {
  if (!same_reference_rows(reference_rows(db, folder_id, false), image_refs) ||
      !same_reference_rows(reference_rows(db, folder_id, true), video_refs))
    throw faces::FaceFailure("face labels changed during matching; retry with current labels");
  const Names& n = names(videos);

  struct KeyHash {
    std::size_t operator()(const std::tuple<std::int64_t, std::int64_t, std::int64_t>& k) const {
      return (std::hash<std::int64_t>()(std::get<0>(k)) * 0x9E3779B97F4A7C15ULL) ^
             (std::hash<std::int64_t>()(std::get<1>(k)) * 0xBF58476D1CE4E5B9ULL) ^ std::hash<std::int64_t>()(std::get<2>(k));
    }
  };
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  std::unordered_set<Key, KeyHash> claimed;
  for (const auto& r : videos ? video_refs : image_refs)
    if (!r.is_removed) claimed.insert({r.media_id, r.frame_idx, r.face_id});

  // Only detections still in the folder, on the same media, get a row. One scan of the detections
  // answers that for every match: a lookup per match in the vector table made the write step take
  // most of the run.
  PairSet present;
  auto detections = db.prepare(fmt::format("SELECT e.id, e.{1} FROM {0} e WHERE e.{1} IN (SELECT id FROM {2} WHERE "
                                           "folder_id = ?1)",
                                           n.detections, n.media_column, n.media));
  detections.bind(1, folder_id);
  while (detections.step()) present.insert({read_int(detections, 0), read_int(detections, 1)});

  // The automatic rows as they stand, (person, media, detection) -> row ids: the run writes only
  // what changed, where clearing and rewriting them all fired the sync triggers for every row on
  // every run.
  std::unordered_map<Key, std::vector<std::int64_t>, KeyHash> existing;
  std::vector<std::int64_t> stale;
  auto rows = db.prepare(fmt::format("SELECT id, face_id, {1}, embedding_id FROM {0} WHERE face_id IN (SELECT id FROM "
                                     "faces WHERE folder_id = ?1) AND added_manually = 0 AND is_removed = 0 ORDER BY id",
                                     n.assignments, n.media_column));
  rows.bind(1, folder_id);
  while (rows.step()) {
    const auto media = rows.column_optional_int64(2);
    const auto embedding = rows.column_optional_int64(3);
    if (!media || !embedding) stale.push_back(rows.column_int64(0));
    else existing[{rows.column_int64(1), *media, *embedding}].push_back(rows.column_int64(0));
  }

  std::vector<Key> added;
  for (const auto& m : matches) {
    if (!claimed.insert({m.media_id, m.frame_idx, m.face_id}).second) continue;
    if (!present.count({m.embedding_id, m.media_id})) continue;
    const Key key{m.face_id, m.media_id, m.embedding_id};
    const auto it = existing.find(key);
    if (it == existing.end() || it->second.empty()) {
      added.push_back(key);
      continue;
    }
    // Kept once; a repeated row of the same assignment goes, as a rewrite would have dropped it.
    stale.insert(stale.end(), it->second.begin() + 1, it->second.end());
    it->second.clear();
  }
  for (const auto& [key, ids] : existing) stale.insert(stale.end(), ids.begin(), ids.end());
  if (!stale.empty()) {
    auto remove = db.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", n.assignments));
    for (const auto id : stale) remove.bind(1, id).run();
  }
  if (!added.empty()) {
    auto insert = db.prepare(fmt::format(
        "INSERT INTO {0} (face_id, {1}, embedding_id, added_manually) VALUES (?1, ?2, ?3, 0)", n.assignments,
        n.media_column));
    for (const auto& [face, media, embedding] : added) insert.bind_all(face, media, embedding).run();
  }
}

Result<void> extend_faces(const std::filesystem::path& library_dir, std::int64_t folder_id, bool videos) {
  const auto started = std::chrono::steady_clock::now();
  const Names& n = names(videos);
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  try {
    std::vector<FaceReference> image_refs;
    std::vector<FaceReference> video_refs;
    std::vector<FaceMatch> matches;
    {
      db::Transaction read(db, db::TransactionKind::Deferred);
      image_refs = reference_rows(db, folder_id, false);
      video_refs = reference_rows(db, folder_id, true);
      std::vector<FaceCandidate> candidates;
      auto row = db.prepare(fmt::format("SELECT e.{1}, {3}, e.id FROM {2} e WHERE e.{1} IN (SELECT id FROM {0} "
                                        "WHERE folder_id = ?1)",
                                        n.media, n.media_column, n.detections, n.frame));
      row.bind(1, folder_id);
      while (row.step()) candidates.push_back({read_int(row, 0), read_int(row, 1), read_int(row, 2), {}});
      // One pass over the run's detection table gives the candidates' and its references' vectors;
      // the other kind's table is read only for its references.
      auto& own_refs = videos ? video_refs : image_refs;
      auto& other_refs = videos ? image_refs : video_refs;
      std::unordered_set<std::int64_t> wanted, other_wanted;
      for (const auto& c : candidates) wanted.insert(c.embedding_id);
      for (const auto& r : own_refs) wanted.insert(r.embedding_id);
      for (const auto& r : other_refs) other_wanted.insert(r.embedding_id);
      auto vectors = detection_vectors(db, n.detections, wanted);
      fill_reference_vectors(own_refs, vectors);
      fill_reference_vectors(other_refs, detection_vectors(db, names(!videos).detections, other_wanted));
      for (auto& c : candidates) {
        const auto it = vectors.find(c.embedding_id);
        if (it != vectors.end()) c.vector = std::move(it->second);
      }
      matches = match_faces(image_refs, video_refs, videos, candidates);
      read.commit();
    }
    {
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_mutex());
        hook = before_write_hook();
      }
      if (hook) hook();
    }
    db::Transaction write(db);
    write_face_matches(db, folder_id, videos, image_refs, video_refs, matches);
    write.commit();
  } catch (const std::exception& e) {
    return make_app_error(e.what(), n.operation, {{"folder_id", std::to_string(folder_id)}},
                          "Failed to update face matches", "Unable to update face with similar images",
                          "Please try again");
  }
  if (auto closed = db::close_database(std::move(opened.value())); !closed) return closed.error();
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  logging::module_logger("faces")->info("Faces for folder {} extended (videos={}) in {:.1f}ms", folder_id,
                                        videos ? "true" : "false", elapsed.count());
  return {};
}

void set_before_write_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  before_write_hook() = std::move(hook);
}

namespace {

class WithFaceExtension final : public library_services::OrganizationServices {
 public:
  WithFaceExtension(std::filesystem::path dir, std::shared_ptr<OrganizationServices> inner)
      : dir_(std::move(dir)), inner_(std::move(inner)) {}
  bool can_extend_groups() override { return inner_ && inner_->can_extend_groups(); }
  bool can_extend_faces() override { return true; }
  Result<void> extend_groups_operation(std::int64_t folder_id, bool non_repeating) override {
    if (!inner_) return feature_unavailable_error("extend_groups_operation");
    return inner_->extend_groups_operation(folder_id, non_repeating);
  }
  Result<void> extend_faces(std::int64_t folder_id, bool videos) override {
    return face_extension::extend_faces(dir_, folder_id, videos);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<OrganizationServices> inner_;
};

}  // namespace

std::shared_ptr<library_services::OrganizationServices> with_face_extension(
    std::filesystem::path library_dir, std::shared_ptr<library_services::OrganizationServices> inner) {
  return std::make_shared<WithFaceExtension>(std::move(library_dir), std::move(inner));
}

}  // namespace kestrova::face_extension
