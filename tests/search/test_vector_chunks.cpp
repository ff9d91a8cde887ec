// The bulk reader of a vector table's chunks: every live row once with its exact vector, across a
// chunk boundary and around deleted rows, for the image table and a detection table with metadata
// columns alike.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "library/db.h"
#include "search/vector_index.h"
#include "support/paths.h"

namespace kestrova {
namespace {

std::vector<float> chunk_test_vector(std::int64_t id) {
  std::vector<float> v(search::vector_index::kDimensions);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(id) + static_cast<float>(i) / 4096.0f;
  return v;
}

TEST(VectorChunks, EveryLiveRowOnceWithItsVector) {
  ASSERT_TRUE(db::register_vector_extension());
  struct Case {
    const char* table;
    const char* insert;  // ?1 id, ?2 vector
  };
  const Case cases[] = {
      {"image_embeddings", "INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)"},
      {"face_image_embeddings",
       "INSERT INTO face_image_embeddings (id, x_start, y_start, x_end, y_end, face_id, image_id, vector) "
       "VALUES (?1, 0.0, 0.0, 1.0, 1.0, -1, 7, ?2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    test::TempDir dir{"kestrova-vector-chunks"};
    db::Db db = std::move(db::open_library_database(dir.path()).value());
    {
      db::Transaction tx(db);
      auto insert = db.prepare(c.insert);
      for (std::int64_t id = 1; id <= 1100; ++id) insert.bind(1, id).bind_blob(2, db::vector_blob(chunk_test_vector(id))).run();
      tx.commit();
    }
    // Deleted rows in the first chunk, the first slot of the second and the table's last row.
    for (std::int64_t id : {1, 500, 1025, 1100}) db.execute(std::string("DELETE FROM ") + c.table + " WHERE id = ?1", id);

    std::map<std::int64_t, std::vector<float>> read;
    std::size_t visits = 0;
    ASSERT_TRUE(search::vector_index::read_vector_chunks(db, c.table, [&](std::int64_t id, const float* v) {
      ++visits;
      read[id].assign(v, v + search::vector_index::kDimensions);
    }));
    EXPECT_EQ(visits, 1096u);
    ASSERT_EQ(read.size(), 1096u);
    for (std::int64_t id : {1, 500, 1025, 1100}) EXPECT_FALSE(read.count(id)) << id;
    for (std::int64_t id : {2, 499, 501, 1024, 1026, 1099}) EXPECT_EQ(read[id], chunk_test_vector(id)) << id;
  }
}

TEST(VectorChunks, AnEmptyTableAndAMissingOneAreToldApart) {
  ASSERT_TRUE(db::register_vector_extension());
  test::TempDir dir{"kestrova-vector-chunks"};
  db::Db db = std::move(db::open_library_database(dir.path()).value());
  std::size_t visits = 0;
  EXPECT_TRUE(search::vector_index::read_vector_chunks(db, "image_embeddings", [&](std::int64_t, const float*) { ++visits; }));
  EXPECT_FALSE(search::vector_index::read_vector_chunks(db, "no_such_table", [&](std::int64_t, const float*) { ++visits; }));
  EXPECT_EQ(visits, 0u);
}

}  // namespace
}  // namespace kestrova
