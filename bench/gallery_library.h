// The 100,000-picture library the gallery benches page: one folder of pictures with normalised
// random 1152-value vectors and capture times over ten years, and a group (and, when asked, a
// collection) whose members are spread over the whole library, so a page of them is not a page of
// the gallery. Written in one transaction on `db`, seeded, so every run builds the same library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "library/db.h"

namespace kestrova::bench {

inline void build_gallery_library(db::Db& db, int images, int members, bool with_collection) {
  constexpr std::size_t kDim = 1152;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> v(kDim);
  db.execute_batch("BEGIN IMMEDIATE");
  db.execute("INSERT INTO folders (path) VALUES ('/photos')");
  const std::int64_t folder = db.last_insert_rowid();
  const std::int64_t start = 1420070400;  // 2015
  std::uniform_int_distribution<std::int64_t> when(start, start + 10LL * 365 * 86400);
  auto image = db.prepare(
      "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, ?3, ?4, ?4)");
  auto vec = db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)");
  for (int i = 0; i < images; ++i) {
    image.bind(1, fmt::format("/photos/img{:06}.jpg", i)).bind(2, folder).bind(3, fmt::format("h{}", i))
        .bind(4, when(rng)).run();
    const std::int64_t id = db.last_insert_rowid();
    double sum = 0;
    for (auto& x : v) {
      x = noise(rng);
      sum += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    vec.bind(1, id).bind_blob(2, db::vector_blob(v)).run();
  }
  const int every = std::max(1, images / members);
  db.execute("INSERT INTO groups (name, folder_id) VALUES ('g', ?1)", folder);
  db.execute("INSERT INTO group_images (group_id, image_id, added_manually) SELECT 1, id, 1 FROM images WHERE id % ?1 = 0",
             std::int64_t{every});
  if (with_collection) {
    db.execute("INSERT INTO collections (name, folder_id) VALUES ('c', ?1)", folder);
    db.execute(
        "INSERT INTO collection_images (collection_id, image_id, added_manually) SELECT 1, id, 1 FROM images "
        "WHERE id % ?1 = 1",
        std::int64_t{every});
  }
  db.execute_batch("COMMIT");
}

}  // namespace kestrova::bench
