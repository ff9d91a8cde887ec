/*
 * Groups a folder's images by near-equal embedding vectors and stores the groups as rows of
 * duplicate_items. update_clusters drives it: get_embedding_clusters reads the vectors,
 * greedy_centroid_clustering puts each one into the nearest cluster within the threshold or founds
 * a new one, and the groups of two or more replace the folder's old rows in one transaction. The
 * grouping is a single pass whose centroids move as members join, so the order of the items
 * affects the result.
 */
#include "duplicate_clusters.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <span>

#include <sqlite3.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <zelm-analysis/src/lib.h>

#include "db.h"
#include "logging.h"

namespace kestrova::embeddings {
namespace {

// A distance must be strictly below this, which is a cosine similarity above 0.99, for an item to
// join.
constexpr float kDuplicateThreshold = 0.01f;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("embeddings");
  return logger;
}

// Drops the items that cannot be compared with the first one (see the header).
void keep_comparable(std::vector<ClusterItem>& items) {
  if (items.empty()) return;
  // The first item sets the length for the whole run: lengths 4, 4, 3 keep two items, and an empty
  // first vector keeps none. Whatever remains has one common length above zero.
  const std::size_t dim = items.front().vector.size();
  std::erase_if(items, [dim](const ClusterItem& item) { return item.vector.empty() || item.vector.size() != dim; });
}

// The mean is summed afresh from the members in joining order, so both clustering functions get
// the same floats. It needs at least one member and is not scaled to unit length: (1, 0) and (0,
// 1) give (0.5, 0.5).
void recompute_centroid(DuplicateCluster& cluster) {
  std::fill(cluster.centroid.begin(), cluster.centroid.end(), 0.0f);
  for (const auto& v : cluster.vectors) {
    for (std::size_t i = 0; i < v.size(); ++i) cluster.centroid[i] += v[i];
  }
  const float count = static_cast<float>(cluster.vectors.size());
  for (float& c : cluster.centroid) c = c / count;
}

// Drops clusters of one image and keeps the others in founding order, so positions close up: sizes
// 1, 3, 2 become positions 0 and 1 with sizes 3 and 2.
std::vector<DuplicateCluster> only_groups(std::vector<DuplicateCluster> clusters) {
  std::erase_if(clusters, [](const DuplicateCluster& c) { return c.ids.size() < 2; });
  return clusters;
}

// Unit-length copy of v in single precision, or nothing for a zero, infinite or NaN norm, whose
// cosine distance to anything is NaN and so never qualifies.
bool unit_copy(std::span<const float> v, float* out) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // Written as a negated comparison so that a NaN sum also leaves here. `out` is then untouched,
  // and the caller must remember that the row is not valid.
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  const double inv = 1.0 / std::sqrt(sum);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * inv);
  return true;
}

// For unit vectors, cosine distance = ½‖a − b‖². Any subset of the squared component differences
// is a lower bound of ‖a − b‖², so a partial sum above this bound proves a distance of at least
// 0.0105. The exact single-precision formula cannot bring that below 0.01: over 1152 sequential
// terms its worst-case rounding error stays under 3e-4. Such centroids are skipped without
// changing the result; the others get the exact cosine_distance.
constexpr float kSquaredBound = 2.0f * 0.0105f;
constexpr std::size_t kBlock = 16;

bool certainly_far(const float* a, const float* b, std::size_t dim) {
  float partial = 0.0f;
  std::size_t i = 0;
  for (; i + kBlock <= dim; i += kBlock) {
    float lanes[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) {
      const float d = a[i + k] - b[i + k];
      lanes[k] = d * d;
    }
    for (std::size_t k = 0; k < kBlock; ++k) partial += lanes[k];
    if (partial > kSquaredBound) return true;
  }
  // Takes the components left over when dim is not a multiple of 16, for example the last 4 of 20.
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    partial += d * d;
  }
  return partial > kSquaredBound;
}

// Pulls the image id out of an error text: "... is not a blob for id: 42" gives "42". A text
// without "id:" or with nothing after it gives an empty string, and row_error then records no id.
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

// The plain form of the algorithm, with the exact distance to every centroid. A change to the
// choice of cluster here belongs in greedy_centroid_clustering too.
std::vector<DuplicateCluster> greedy_centroid_clustering_reference(std::vector<ClusterItem> items) {
  keep_comparable(items);
  std::vector<DuplicateCluster> clusters;
  for (ClusterItem& item : items) {
    // Above any cosine distance, which ends at 2, so the first centroid within the threshold is
    // accepted.
    float best = 100.0f;
    std::size_t candidate = clusters.size();
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      const float d = zelm_analysis::cosine_distance(clusters[k].centroid, item.vector);
      // The strict comparison leaves a tie with the earlier cluster: distances 0.004, 0.002, 0.002
      // choose the second. A NaN distance fails both tests.
      if (d < best && d < kDuplicateThreshold) {
        best = d;
        candidate = k;
      }
    }
    if (candidate < clusters.size()) {
      clusters[candidate].ids.push_back(item.image_id);
      clusters[candidate].vectors.push_back(std::move(item.vector));
      // Must follow the push, since the mean includes the new member; the next item is measured
      // against the moved centroid.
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
  std::vector<DuplicateCluster> clusters;
  // Unit centroids side by side, one row per cluster, for the lower-bound filter; `usable` is
  // false for centroids whose distance to anything is NaN.
  std::vector<float> unit_centroids;
  std::vector<char> usable;
  std::vector<float> unit_item(dim);

  for (ClusterItem& item : items) {
    float best = 100.0f;
    std::size_t candidate = clusters.size();
    // An item without a usable direction skips the search and founds its own cluster. That
    // cluster's centroid is unusable as well, so nothing joins it and only_groups drops it at the
    // end.
    const bool item_usable = unit_copy(item.vector, unit_item.data());
    if (item_usable) {
      for (std::size_t k = 0; k < clusters.size(); ++k) {
        // The usable flag comes first, because the row of an unusable centroid holds no unit
        // vector.
        if (!usable[k] || certainly_far(unit_centroids.data() + k * dim, unit_item.data(), dim)) continue;
        // The exact distance takes the original centroid and item, not the unit copies, so its
        // rounding matches the reference version.
        const float d = zelm_analysis::cosine_distance(clusters[k].centroid, item.vector);
        if (d < best && d < kDuplicateThreshold) {
          best = d;
          candidate = k;
        }
      }
    }
    std::size_t changed;
    if (candidate < clusters.size()) {
      clusters[candidate].ids.push_back(item.image_id);
      clusters[candidate].vectors.push_back(std::move(item.vector));
      recompute_centroid(clusters[candidate]);
      changed = candidate;
    } else {
      DuplicateCluster founded;
      founded.ids.push_back(item.image_id);
      founded.centroid = item.vector;
      founded.vectors.push_back(std::move(item.vector));
      clusters.push_back(std::move(founded));
      // With a fixed row length, growing keeps earlier rows at their index: with dim 1152 the
      // third cluster's row starts at 2304. The address may change, so each use starts from data()
      // again.
      unit_centroids.resize(clusters.size() * dim);
      usable.push_back(0);
      changed = clusters.size() - 1;
    }
    // Only this centroid moved. A stale row here could let the filter rule out a cluster that a
    // later item belongs to.
    usable[changed] = unit_copy(clusters[changed].centroid, unit_centroids.data() + changed * dim) ? 1 : 0;
  }
  return only_groups(std::move(clusters));
}

// Reads all vectors first and clusters them after the connection is closed. One unreadable row
// fails the whole call.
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
      // SQLite converts values on reading and would turn a text id into a number silently, so the
      // stored type is checked first.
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
      // A blob of 4608 bytes gives 1152 floats; one shorter than four bytes gives an empty vector,
      // which keep_comparable removes.
      item.vector.resize(blob.size() / 4);
      // Little-endian floats, as stored; trailing bytes short of a float are ignored.
      std::memcpy(item.vector.data(), blob.data(), item.vector.size() * 4);
      items.push_back(std::move(item));
    }
  }
  // The block above has destroyed the statement by now; SQLite's plain close refuses a connection
  // with live statements.
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();

  std::vector<DuplicateCluster> clusters = greedy_centroid_clustering(std::move(items));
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
  const std::vector<DuplicateCluster>& clusters = loaded.value();
  std::size_t total = 0;
  for (const auto& c : clusters) total += c.ids.size();
  metadata["cluster_count"] = std::to_string(clusters.size());
  metadata["total_clustered_images"] = std::to_string(total);

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  {
    // Any failure below leaves the transaction to roll back, so the folder keeps its old rows.
    std::optional<db::Transaction> tx;
    // A deferred transaction takes SQLite's write lock at its first write, the DELETE below, so a
    // busy database shows up there.
    try {
      tx.emplace(conn, db::TransactionKind::Deferred);
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to start database transaction",
                                   "Could not begin updating similar image groups", kDefaultAction);
    }
    std::optional<db::Statement> remove;
    try {
      remove.emplace(conn.prepare("DELETE FROM duplicate_items WHERE folder_id = ?"));
    } catch (const db::Error& e) {
      return app_error_from_sqlite(e.what(), op, metadata, "Failed to prepare delete statement",
                                   "Could not set up database operation to clear existing similar images", kDefaultAction);
    }
    try {
      // Runs even with no clusters, so a folder whose duplicates are gone ends up without rows.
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
          // The position k becomes the cluster id, so ids start at 0 in each folder and mean
          // something only together with folder_id.
          insert->bind(1, folder_id).bind(2, static_cast<std::int64_t>(k)).bind(3, image_id).run();
          // A stepped statement must be reset before it takes new bindings.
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
