#include "organise/face_extension.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/logging.h"
#include <zelm-analysis/src/lib.h>
#include "organise/faces.h"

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

constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlocksPerGroup = 4;  // four independent sums hide the add latency
using v8 = float __attribute__((vector_size(32)));

// References of one vector length, transposed into blocks of eight: block[k * 8 + lane].
struct RefBlocks {
  std::size_t dim = 0;
  std::vector<std::size_t> refs;  // indices into Working, in block order (padded lanes absent)
  std::vector<float> data;        // blocks × dim × 8
  std::size_t blocks() const { return (refs.size() + kLanes - 1) / kLanes; }
};

template <std::size_t Blocks>
[[gnu::always_inline]] inline void dot_blocks(const float* candidate, const float* blocks, std::size_t dim,
                                              float* out) {
  v8 acc[Blocks];
  for (std::size_t b = 0; b < Blocks; ++b) acc[b] = v8{} ;
  for (std::size_t k = 0; k < dim; ++k) {
    const float c = candidate[k];
    const v8 cv = {c, c, c, c, c, c, c, c};
    for (std::size_t b = 0; b < Blocks; ++b) {
      v8 r;
      std::memcpy(&r, blocks + (b * dim + k) * kLanes, sizeof r);
      acc[b] = acc[b] + cv * r;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

[[gnu::always_inline]] inline void dots_generic_body(const float* candidate, const RefBlocks& refs, float* out) {
  const std::size_t blocks = refs.blocks();
  std::size_t b = 0;
  for (; b + kBlocksPerGroup <= blocks; b += kBlocksPerGroup)
    dot_blocks<kBlocksPerGroup>(candidate, refs.data.data() + b * refs.dim * kLanes, refs.dim, out + b * kLanes);
  for (; b < blocks; ++b) dot_blocks<1>(candidate, refs.data.data() + b * refs.dim * kLanes, refs.dim, out + b * kLanes);
}

[[gnu::target("avx2")]] void dots_avx2(const float* candidate, const RefBlocks& refs, float* out) {
  dots_generic_body(candidate, refs, out);
}
void dots_baseline(const float* candidate, const RefBlocks& refs, float* out) {
  dots_generic_body(candidate, refs, out);
}
using DotsFn = void (*)(const float*, const RefBlocks&, float*);
DotsFn pick_dots() { return __builtin_cpu_supports("avx2") ? dots_avx2 : dots_baseline; }

}  // namespace

bool distance_matches(float distance) { return std::isfinite(distance) && distance < 0.1f; }

std::vector<FaceReference> load_face_references(db::Db& db, std::int64_t folder_id, bool videos) {
  const Names& n = names(videos);
  auto row = db.prepare(fmt::format(
      "SELECT f.face_id, e.id, e.{1}, {3}, f.is_removed, e.vector FROM {0} f JOIN faces p ON p.id = f.face_id "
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
    r.vector = read_vector(row, 5);
    refs.push_back(std::move(r));
  }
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
  for (std::size_t i = 0; i < n_refs; ++i) {
    const std::size_t dim = w.ref_vector[i]->size();
    if (dim == 0) continue;
    auto& set = by_dim[dim];
    set.dim = dim;
    set.refs.push_back(i);
  }
  for (auto& [dim, set] : by_dim) {
    set.data.assign(set.blocks() * dim * kLanes, 0.0f);
    for (std::size_t j = 0; j < set.refs.size(); ++j) {
      const auto& v = *w.ref_vector[set.refs[j]];
      float* block = set.data.data() + (j / kLanes) * dim * kLanes;
      for (std::size_t k = 0; k < dim; ++k) block[k * kLanes + j % kLanes] = v[k];
    }
  }

  const DotsFn dots = pick_dots();
  std::vector<std::optional<FaceMatch>> found(candidates.size());
  auto work = [&](std::size_t begin, std::size_t end) {
    std::vector<float> out;
    for (std::size_t ci = begin; ci < end; ++ci) {
      const auto& c = candidates[ci];
      if (w.confirmed.count(c.embedding_id)) continue;
      const auto set = by_dim.find(c.vector.size());
      if (set == by_dim.end()) continue;
      const RefBlocks& refs = set->second;
      out.resize(refs.blocks() * kLanes);
      dots(c.vector.data(), refs, out.data());
      const float cand_norm = std::sqrt(squared_norm(c.vector));
      Best best;
      for (std::size_t j = 0; j < refs.refs.size(); ++j) {
        const std::size_t r = refs.refs[j];
        // The expression of cosine_distance with the reference as `a` and the candidate as `b`.
        const float d = 1.0f - out[j] / (cand_norm * ref_norm[r]);
        if (!distance_matches(d)) continue;
        if (w.removed.count({c.embedding_id, w.ref_person[r]})) continue;
        best.offer(d, w.ref_person[r]);
      }
      if (best.any) found[ci] = FaceMatch{c.embedding_id, best.person, c.media_id, best.distance, c.frame_idx};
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
  if (load_face_references(db, folder_id, false) != image_refs ||
      load_face_references(db, folder_id, true) != video_refs)
    throw faces::FaceFailure("face labels changed during matching; retry with current labels");
  const Names& n = names(videos);

  struct KeyHash {
    std::size_t operator()(const std::tuple<std::int64_t, std::int64_t, std::int64_t>& k) const {
      return (std::hash<std::int64_t>()(std::get<0>(k)) * 0x9E3779B97F4A7C15ULL) ^
             (std::hash<std::int64_t>()(std::get<1>(k)) * 0xBF58476D1CE4E5B9ULL) ^ std::hash<std::int64_t>()(std::get<2>(k));
    }
  };
  std::unordered_set<std::tuple<std::int64_t, std::int64_t, std::int64_t>, KeyHash> claimed;
  for (const auto& r : videos ? video_refs : image_refs)
    if (!r.is_removed) claimed.insert({r.media_id, r.frame_idx, r.face_id});

  db.execute(fmt::format("DELETE FROM {} WHERE face_id IN (SELECT id FROM faces WHERE folder_id = ?1) AND "
                         "added_manually = 0 AND is_removed = 0",
                         n.assignments),
             folder_id);
  // Only detections still in the folder, on the same media, get a row. One scan of the detections
  // answers that for every match: a lookup per match in the vector table made the write step take
  // most of the run.
  PairSet present;
  auto detections = db.prepare(fmt::format("SELECT e.id, e.{1} FROM {0} e WHERE e.{1} IN (SELECT id FROM {2} WHERE "
                                           "folder_id = ?1)",
                                           n.detections, n.media_column, n.media));
  detections.bind(1, folder_id);
  while (detections.step()) present.insert({read_int(detections, 0), read_int(detections, 1)});
  auto insert = db.prepare(fmt::format("INSERT INTO {0} (face_id, {1}, embedding_id, added_manually) VALUES (?1, ?2, ?3, 0)",
                                       n.assignments, n.media_column));
  for (const auto& m : matches) {
    if (!claimed.insert({m.media_id, m.frame_idx, m.face_id}).second) continue;
    if (!present.count({m.embedding_id, m.media_id})) continue;
    insert.bind_all(m.face_id, m.media_id, m.embedding_id);
    insert.run();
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
      image_refs = load_face_references(db, folder_id, false);
      video_refs = load_face_references(db, folder_id, true);
      std::vector<FaceCandidate> candidates;
      auto row = db.prepare(fmt::format("SELECT e.{1}, {3}, e.id, e.vector FROM {2} e WHERE e.{1} IN (SELECT id FROM {0} "
                                        "WHERE folder_id = ?1)",
                                        n.media, n.media_column, n.detections, n.frame));
      row.bind(1, folder_id);
      while (row.step())
        candidates.push_back({read_int(row, 0), read_int(row, 1), read_int(row, 2), read_vector(row, 3)});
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
