#include "inference/duplicate_clusters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <span>

#include <sqlite3.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <zelm-analysis/src/lib.h>

#include "base/logging.h"
#include "library/db.h"

namespace kestrova::embeddings {
namespace {

constexpr float kDuplicateThreshold = 0.01f;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("embeddings");
  return logger;
}

// Drops the items that cannot be compared with the first one (see the header).
void keep_comparable(std::vector<ClusterItem>& items) {
  if (items.empty()) return;
  const std::size_t dim = items.front().vector.size();
  std::erase_if(items, [dim](const ClusterItem& item) { return item.vector.empty() || item.vector.size() != dim; });
}

void recompute_centroid(DuplicateCluster& cluster) {
  std::fill(cluster.centroid.begin(), cluster.centroid.end(), 0.0f);
  for (const auto& v : cluster.vectors) {
    for (std::size_t i = 0; i < v.size(); ++i) cluster.centroid[i] += v[i];
  }
  const float count = static_cast<float>(cluster.vectors.size());
  for (float& c : cluster.centroid) c = c / count;
}

std::vector<DuplicateCluster> only_groups(std::vector<DuplicateCluster> clusters) {
  std::erase_if(clusters, [](const DuplicateCluster& c) { return c.ids.size() < 2; });
  return clusters;
}

// How a vector may be compared, decided once per vector from its squared norm (in double, where
// no float of ours overflows or underflows when squared).
enum class Scale : std::uint8_t {
  Never,     // zero, infinite or NaN norm: its cosine distance to anything is NaN and never qualifies
  Screened,  // norm² within [1e-30, 1e30]: the single-precision formula has no overflow or
             // underflow there, so the rounding bound below holds and far centroids may be skipped
  Exact,     // finite but outside that range: always compared with the exact formula
};

// Unit-length copy of v in single precision, and its scale.
Scale unit_copy(std::span<const float> v, float* out) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (!(sum > 0.0) || !std::isfinite(sum)) return Scale::Never;
  const double inv = 1.0 / std::sqrt(sum);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * inv);
  return sum >= 1e-30 && sum <= 1e30 ? Scale::Screened : Scale::Exact;
}

// For unit vectors, cosine distance = ½‖a − b‖². Any subset of the squared component differences
// is a lower bound of ‖a − b‖², so a partial sum above this bound proves a distance of at least
// 0.0105. The exact single-precision formula cannot bring that below 0.01: over 1152 terms its
// worst-case rounding error (dot product and norms each within n·2⁻²⁴ relative) stays under
// 2e-4, and the partial sums here, in whatever order they are added, are off by less than 1e-4
// relative. Such centroids are skipped without changing the result; the others get the exact
// cosine_distance.
constexpr float kSquaredBound = 2.0f * 0.0105f;

// Four floats in one SSE register; GCC and Clang lower the arithmetic to packed instructions on
// the x86-64 baseline, with no runtime dispatch.
using Lanes4 = float __attribute__((vector_size(16)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float horizontal_sum(Lanes4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Continues a lower bound of ‖a − b‖² from component `from`, 16 at a time, and says whether it
// passes the bound.
bool certainly_far(const float* a, const float* b, std::size_t from, std::size_t dim, float partial) {
  std::size_t i = from;
  for (; i + 16 <= dim; i += 16) {
    Lanes4 acc = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 16; k += 4) {
      const Lanes4 d = load4(a + i + k) - load4(b + i + k);
      acc += d * d;
    }
    partial += horizontal_sum(acc);
    if (partial > kSquaredBound) return true;
  }
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    partial += d * d;
  }
  return partial > kSquaredBound;
}

// The first components of every unit centroid, eight centroids to a block and component-major
// inside it, so one pass over a block yields eight partial sums with packed arithmetic only, and
// the whole table of a large folder stays in the cache. Lanes of centroids that the screen must
// not pass (empty lanes and NaN centroids) hold a value far from any unit component.
class ScreenTable {
 public:
  static constexpr std::size_t kPrefix = 32;
  static constexpr std::size_t kLanes = 8;
  static constexpr float kFar = 1.0e18f;

  void add_lane() {
    if (count_ % kLanes == 0) table_.resize(table_.size() + kPrefix * kLanes, kFar);
    ++count_;
  }

  // prefix: kPrefix components (zero-padded when the vectors are shorter), or null for kFar.
  void set(std::size_t k, const float* prefix) {
    float* block = table_.data() + (k / kLanes) * kPrefix * kLanes;
    for (std::size_t c = 0; c < kPrefix; ++c) block[c * kLanes + k % kLanes] = prefix ? prefix[c] : kFar;
  }

  std::size_t blocks() const { return (count_ + kLanes - 1) / kLanes; }

  // Partial squared distances of the item's prefix to the eight centroids of block b; true when
  // any of them is within the bound.
  bool screen(std::size_t b, const float* item_prefix, float (&partials)[kLanes]) const {
    const float* block = table_.data() + b * kPrefix * kLanes;
    Lanes4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
    for (std::size_t c = 0; c < kPrefix; ++c) {
      const float x = item_prefix[c];
      const Lanes4 d_lo = load4(block + c * kLanes) - x;
      const Lanes4 d_hi = load4(block + c * kLanes + 4) - x;
      lo += d_lo * d_lo;
      hi += d_hi * d_hi;
    }
    std::memcpy(partials, &lo, sizeof lo);
    std::memcpy(partials + 4, &hi, sizeof hi);
    const Lanes4 bound = {kSquaredBound, kSquaredBound, kSquaredBound, kSquaredBound};
    const auto near = (lo <= bound) | (hi <= bound);
    return (near[0] | near[1] | near[2] | near[3]) != 0;
  }

 private:
  std::vector<float> table_;
  std::size_t count_ = 0;
};

std::string first_word_after_id(const std::string& text) {
  const auto at = text.find("id:");
  if (at == std::string::npos) return "";
  std::size_t b = at + 3;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  std::size_t e = b;
  while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) ++e;
  return text.substr(b, e - b);
}

}  // namespace

std::vector<DuplicateCluster> greedy_centroid_clustering_reference(std::vector<ClusterItem> items) {
  keep_comparable(items);
  std::vector<DuplicateCluster> clusters;
  for (ClusterItem& item : items) {
    float best = 100.0f;
    std::size_t candidate = clusters.size();
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      const float d = zelm_analysis::cosine_distance(clusters[k].centroid, item.vector);
      if (d < best && d < kDuplicateThreshold) {
        best = d;
        candidate = k;
      }
    }
    if (candidate < clusters.size()) {
      clusters[candidate].ids.push_back(item.image_id);
      clusters[candidate].vectors.push_back(std::move(item.vector));
      recompute_centroid(clusters[candidate]);
    } else {
      DuplicateCluster founded;
      founded.ids.push_back(item.image_id);
      founded.centroid = item.vector;
      founded.vectors.push_back(std::move(item.vector));
      clusters.push_back(std::move(founded));
    }
  }
  return only_groups(std::move(clusters));
}

std::vector<DuplicateCluster> greedy_centroid_clustering(std::vector<ClusterItem> items) {
  keep_comparable(items);
  if (items.empty()) return {};
  const std::size_t dim = items.front().vector.size();
  constexpr std::size_t kPrefix = ScreenTable::kPrefix;
  constexpr std::size_t kLanes = ScreenTable::kLanes;
  const std::size_t prefix_len = std::min(dim, kPrefix);

  std::vector<DuplicateCluster> clusters;
  // Per cluster: the running sum of its members in join order (empty while it has one member).
  // Adding the newest member to it performs exactly the additions of a sum from scratch, so the
  // centroid comes out bit for bit as the plain algorithm's.
  std::vector<std::vector<float>> sums;
  std::vector<Scale> scales;
  std::vector<float> unit_rows;  // unit centroids, one row of `dim` floats per cluster
  // At most one cluster per item: reserving the address space once spares the copies of a
  // growing table; pages are only touched as clusters are founded.
  unit_rows.reserve(items.size() * dim);
  ScreenTable screen;
  std::vector<std::uint8_t> block_has_exact;  // blocks holding an Exact centroid, which no screen may skip

  std::vector<float> unit_item(dim);
  float item_prefix[kPrefix];
  float padded[kPrefix];

  const auto refresh = [&](std::size_t k) {
    float* row = unit_rows.data() + k * dim;
    scales[k] = unit_copy(clusters[k].centroid, row);
    if (scales[k] == Scale::Screened) {
      std::fill(std::begin(padded), std::end(padded), 0.0f);
      std::copy(row, row + prefix_len, padded);
      screen.set(k, padded);
    } else {
      screen.set(k, nullptr);
    }
    if (scales[k] == Scale::Exact) block_has_exact[k / kLanes] = 1;
  };

  for (ClusterItem& item : items) {
    float best = 100.0f;
    std::size_t candidate = clusters.size();
    const auto consider = [&](std::size_t k) {
      const float d = zelm_analysis::cosine_distance(clusters[k].centroid, item.vector);
      if (d < best && d < kDuplicateThreshold) {
        best = d;
        candidate = k;
      }
    };
    const Scale item_scale = unit_copy(item.vector, unit_item.data());
    if (item_scale == Scale::Screened) {
      std::fill(std::begin(item_prefix), std::end(item_prefix), 0.0f);
      std::copy(unit_item.begin(), unit_item.begin() + static_cast<std::ptrdiff_t>(prefix_len), item_prefix);
      float partials[kLanes];
      // Blocks are walked in cluster order and lanes in order inside them, so the nearest
      // cluster and the earliest of equals are found as in the plain loop.
      for (std::size_t b = 0; b < screen.blocks(); ++b) {
        if (!screen.screen(b, item_prefix, partials) && !block_has_exact[b]) continue;
        const std::size_t end = std::min(clusters.size(), (b + 1) * kLanes);
        for (std::size_t k = b * kLanes; k < end; ++k) {
          if (scales[k] == Scale::Never) continue;
          if (scales[k] == Scale::Screened &&
              (partials[k % kLanes] > kSquaredBound ||
               certainly_far(unit_rows.data() + k * dim, unit_item.data(), prefix_len, dim, partials[k % kLanes]))) {
            continue;
          }
          consider(k);
        }
      }
    } else if (item_scale == Scale::Exact) {
      for (std::size_t k = 0; k < clusters.size(); ++k) {
        if (scales[k] != Scale::Never) consider(k);
      }
    }

    std::size_t changed;
    if (candidate < clusters.size()) {
      DuplicateCluster& joined = clusters[candidate];
      std::vector<float>& sum = sums[candidate];
      if (sum.empty()) {
        sum.assign(dim, 0.0f);
        for (std::size_t i = 0; i < dim; ++i) sum[i] += joined.vectors.front()[i];
      }
      for (std::size_t i = 0; i < dim; ++i) sum[i] += item.vector[i];
      joined.ids.push_back(item.image_id);
      joined.vectors.push_back(std::move(item.vector));
      const float count = static_cast<float>(joined.vectors.size());
      for (std::size_t i = 0; i < dim; ++i) joined.centroid[i] = sum[i] / count;
      changed = candidate;
    } else {
      DuplicateCluster founded;
      founded.ids.push_back(item.image_id);
      founded.centroid = item.vector;
      founded.vectors.push_back(std::move(item.vector));
      clusters.push_back(std::move(founded));
      sums.emplace_back();
      scales.push_back(Scale::Never);
      unit_rows.resize(clusters.size() * dim);
      screen.add_lane();
      block_has_exact.resize(screen.blocks(), 0);
      changed = clusters.size() - 1;
    }
    refresh(changed);
  }
  return only_groups(std::move(clusters));
}

std::vector<DuplicateCluster> keep_separated_apart(std::vector<DuplicateCluster> clusters,
                                                   const SeparatedPairs& separated) {
  if (separated.empty()) return clusters;
  std::set<std::pair<std::int64_t, std::int64_t>> apart(separated.begin(), separated.end());
  const auto marked = [&apart](std::int64_t a, std::int64_t b) {
    return apart.contains(a < b ? std::pair{a, b} : std::pair{b, a});
  };
  std::vector<DuplicateCluster> out;
  for (DuplicateCluster& cluster : clusters) {
    std::vector<DuplicateCluster> parts;
    for (std::size_t m = 0; m < cluster.ids.size(); ++m) {
      const std::int64_t id = cluster.ids[m];
      auto part = std::find_if(parts.begin(), parts.end(), [&](const DuplicateCluster& p) {
        return std::none_of(p.ids.begin(), p.ids.end(), [&](std::int64_t other) { return marked(id, other); });
      });
      if (part == parts.end()) {
        parts.emplace_back();
        part = std::prev(parts.end());
      }
      part->ids.push_back(id);
      part->vectors.push_back(std::move(cluster.vectors[m]));
    }
    if (parts.size() == 1) {
      // Nothing was split: the cluster keeps its centroid exactly as the clustering left it.
      cluster.ids = std::move(parts.front().ids);
      cluster.vectors = std::move(parts.front().vectors);
      out.push_back(std::move(cluster));
      continue;
    }
    for (DuplicateCluster& part : parts) {
      if (part.ids.size() < 2) continue;
      part.centroid.assign(part.vectors.front().size(), 0.0f);
      recompute_centroid(part);
      out.push_back(std::move(part));
    }
  }
  return out;
}

namespace {
// The folder's "not duplicates" marks.
SeparatedPairs separated_pairs(db::Db& conn, std::int64_t folder_id) {
  SeparatedPairs separated;
  auto pairs = conn.prepare(
      "SELECT p.image_id, p.other_image_id FROM non_duplicate_pairs p JOIN images i ON i.id = p.image_id "
      "WHERE i.folder_id = ?1");
  pairs.bind(1, folder_id);
  while (pairs.step()) separated.emplace_back(pairs.column_int64(0), pairs.column_int64(1));
  return separated;
}
}  // namespace

Result<std::vector<DuplicateCluster>> get_embedding_clusters(const std::filesystem::path& library_dir,
                                                             std::int64_t folder_id) {
  constexpr const char* op = "get_embedding_clusters";
  ErrorMetadata metadata = {{"folder_id", std::to_string(folder_id)}};
  const auto start = std::chrono::steady_clock::now();
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());

  std::vector<ClusterItem> items;
  {
    std::optional<db::Statement> query;
    try {
      query.emplace(conn.prepare(
          "WITH image_ids AS (\n  SELECT id FROM images WHERE folder_id = ?\n)\n"
          "SELECT id, vector\nFROM image_embeddings\nWHERE id IN (SELECT id FROM image_ids)"));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to prepare database query for image embeddings",
                                   "Could not set up query to analyze image similarity", kDefaultAction);
    }
    try {
      query->bind(1, folder_id);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to execute query for image embeddings",
                                   "Could not retrieve image analysis data from database", kDefaultAction);
    }
    const auto row_error = [&](const std::string& text) {
      if (const std::string word = first_word_after_id(text); !word.empty()) metadata["failing_image_id"] = word;
      return app_error_from_sqlite(text, op, metadata, "Failed to process embedding data from database",
                                   "Could not analyze one of the images for similarity",
                                   "The image analysis data may be corrupted or incomplete");
    };
    for (;;) {
      try {
        if (!query->step()) break;
      } catch (const db::Error& e) {
        return row_error(e.what());
      }
      if (sqlite3_column_type(query->raw(), 0) != SQLITE_INTEGER) {
        return row_error("image embedding row without an integer id");
      }
      const std::int64_t id = query->column_int64(0);
      if (sqlite3_column_type(query->raw(), 1) != SQLITE_BLOB) {
        return row_error(fmt::format("image embedding is not a blob for id: {}", id));
      }
      const std::vector<std::uint8_t> blob = query->column_blob(1);
      ClusterItem item;
      item.image_id = id;
      item.vector.resize(blob.size() / 4);
      // Little-endian floats, as stored; trailing bytes short of a float are ignored.
      std::memcpy(item.vector.data(), blob.data(), item.vector.size() * 4);
      items.push_back(std::move(item));
    }
  }
  SeparatedPairs separated;
  try {
    separated = separated_pairs(conn, folder_id);
  } catch (const db::Error& e) {
    return app_error_from_sqlite(e.what(), op, metadata, "Failed to read the images marked as not duplicates",
                                 "Could not retrieve image analysis data from database", kDefaultAction);
  }
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();

  std::vector<DuplicateCluster> clusters =
      keep_separated_apart(greedy_centroid_clustering(std::move(items)), separated);
  log()->info("Embedding clusters for folder {} updated in {}", folder_id,
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  return clusters;
}

Result<void> update_clusters(const std::filesystem::path& library_dir, std::int64_t folder_id) {
  constexpr const char* op = "update_clusters";
  ErrorMetadata metadata = {{"folder_id", std::to_string(folder_id)}};
  const auto start = std::chrono::steady_clock::now();
  auto loaded = get_embedding_clusters(library_dir, folder_id);
  if (!loaded.ok()) return loaded.error();
  std::vector<DuplicateCluster> clusters = std::move(loaded.value());

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  {
    // Any failure below leaves the transaction to roll back, so the folder keeps its old rows.
    // It holds the write lock from its start: the marks read next are the ones in force when the
    // rows are written.
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn, db::TransactionKind::Immediate);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to start database transaction",
                                   "Could not begin updating similar image groups", kDefaultAction);
    }
    // A picture taken out of its set while the folder was being clustered stays out.
    try {
      clusters = keep_separated_apart(std::move(clusters), separated_pairs(conn, folder_id));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to read the images marked as not duplicates",
                                   "Could not retrieve image analysis data from database", kDefaultAction);
    }
    std::size_t total = 0;
    for (const auto& c : clusters) total += c.ids.size();
    metadata["cluster_count"] = std::to_string(clusters.size());
    metadata["total_clustered_images"] = std::to_string(total);
    std::optional<db::Statement> remove;
    try {
      remove.emplace(conn.prepare("DELETE FROM duplicate_items WHERE folder_id = ?"));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to prepare delete statement",
                                   "Could not set up database operation to clear existing similar images", kDefaultAction);
    }
    try {
      remove->bind(1, folder_id).run();
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to delete existing duplicate items",
                                   "Could not clear existing similar image records", "The database may be locked - try again later");
    }
    remove.reset();
    std::optional<db::Statement> insert;
    try {
      insert.emplace(conn.prepare("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?, ?, ?)"));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to prepare insert statement",
                                   "Could not set up database operation to save similar images", kDefaultAction);
    }
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      if (clusters[k].ids.size() < 2) continue;
      metadata["current_cluster_id"] = std::to_string(k);
      metadata["current_cluster_size"] = std::to_string(clusters[k].ids.size());
      for (std::int64_t image_id : clusters[k].ids) {
        metadata["current_image_id"] = std::to_string(image_id);
        try {
          insert->bind(1, folder_id).bind(2, static_cast<std::int64_t>(k)).bind(3, image_id).run();
          insert->reset();
        } catch (const db::Error& e) {
          return app_error_from_sqlite(e.what(), op, metadata,
                                       fmt::format("Failed to insert duplicate item for image ID {}", image_id),
                                       "Could not save a similar image record",
                                       "Some similar images may not be properly grouped");
        }
      }
    }
    insert.reset();
    try {
      tx->commit();
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to commit database transaction",
                                   "Could not finalize the similar image grouping",
                                   "The similar image analysis may not be fully saved");
    }
  }
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  log()->info("Clusters for folder {} updated in {}", folder_id,
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace kestrova::embeddings
