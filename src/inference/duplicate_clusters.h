// Near-duplicate images of one folder: greedy centroid clustering of the stored image embeddings,
// written as the folder's `duplicate_items` rows. The body of the UpdateImageClusters operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/types.h"

namespace kestrova::embeddings {

struct DuplicateCluster {
  std::vector<std::int64_t> ids;             // in join order, the founding image first
  std::vector<std::vector<float>> vectors;   // the members' vectors, aligned with ids
  std::vector<float> centroid;               // mean of vectors, not normalised
};

struct ClusterItem {
  std::vector<float> vector;
  std::int64_t image_id = 0;
};

// One pass in item order: each item joins the cluster whose centroid is nearest by cosine
// distance, when that distance is below 0.01 (ties: the earliest cluster), else founds a new
// one. Returns the clusters of two or more members, in founding order.
//
// Items whose vector is empty or of another length than the first item's take no part: they
// could never be compared, and a cluster of mixed lengths would be meaningless.
std::vector<DuplicateCluster> greedy_centroid_clustering(std::vector<ClusterItem> items);

// The same clustering compared item by item against every centroid with cosine_distance. Kept
// as the reference the fast path is tested against.
std::vector<DuplicateCluster> greedy_centroid_clustering_reference(std::vector<ClusterItem> items);

// The user's "not duplicates" marks: pairs of image ids, smaller first.
using SeparatedPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Splits every cluster so that no two images of a marked pair share one: each member, in join
// order, goes to the first part holding no image it is marked against, else founds a part.
// Returns the parts of two or more members, each cluster's parts in founding order. A cluster
// without marked members comes back as it was.
std::vector<DuplicateCluster> keep_separated_apart(std::vector<DuplicateCluster> clusters,
                                                   const SeparatedPairs& separated);

// Loads the folder's stored image embeddings (in the order SQLite returns them) and clusters them,
// keeping the images the user marked as not duplicates apart.
Result<std::vector<DuplicateCluster>> get_embedding_clusters(const std::filesystem::path& library_dir,
                                                             std::int64_t folder_id);

// Replaces the folder's `duplicate_items` with its clusters, in one transaction; a failure
// leaves the previous rows in place.
Result<void> update_clusters(const std::filesystem::path& library_dir, std::int64_t folder_id);

}  // namespace kestrova::embeddings
