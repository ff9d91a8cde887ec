// Collections and favourites on a real library database: the store's refusals, history entries
// only on a change, the favourites page narrowed to its folder, and the commands' answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/db.h"
#include "organise/collections.h"
#include "organise/favorites.h"
#include "support/paths.h"

namespace kestrova::organise {
namespace {

// Each test gets its own fixture object, and so a new directory and database with two folders.
// Helpers write rows straight through SQL; the tests then call store functions on `db`, or tasks
// that reach the same library through `dir.path()`.
class OrganiseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.emplace(std::move(db::open_library_database(dir.path()).value()));
    db->execute("INSERT INTO folders (path) VALUES ('/a')");
    folder = db->last_insert_rowid();
    db->execute("INSERT INTO folders (path) VALUES ('/b')");
    other = db->last_insert_rowid();
  }
  std::int64_t image(std::int64_t in_folder, std::int64_t modified = 100) {
    // The path is made unique with n, while the hash repeats. The modified time is a parameter
    // because the favourites page is ordered by it.
    db->execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, ?3)",
                fmt::format("/x/{}.jpg", ++n), in_folder, modified);
    return db->last_insert_rowid();
  }
  std::int64_t video(std::int64_t in_folder) {
    db->execute("INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
                "VALUES (?1, ?2, 'h', 1, 1, 3)", fmt::format("/x/{}.mp4", ++n), in_folder);
    return db->last_insert_rowid();
  }
  std::string attempt(const std::function<void(db::Db&)>& op) {
    // The transaction is committed only when the operation returns normally. On a std::exception
    // the function leaves before commit() and hands back the message, so a test can compare
    // refusals as text and then look at what stayed in the database.
    db::Transaction tx(*db);
    try {
      op(*db);
    } catch (const std::exception& e) {
      return e.what();
    }
    tx.commit();
    return "";
  }
  // A row count is never -1, so a query that yields no value fails the comparison instead of
  // passing for zero.
  std::int64_t history() { return db->query_int64("SELECT COUNT(*) FROM organization_history").value_or(-1); }

  // Members are destroyed in reverse order, so `db` goes before `dir`; swapping the two would
  // leave the database open while its directory object is destroyed.
  test::TempDir dir{"kestrova-collections"};
  std::optional<db::Db> db;
  std::int64_t folder = 0, other = 0;
  int n = 0;
};

TEST_F(OrganiseStoreTest, CollectionRefusals) {
  // Both plain spaces and the no-break space U+00A0 are trimmed from the ends.
  const auto c = insert_collection(*db, folder, "  Best \u00a0");
  EXPECT_EQ(db->query_text("SELECT name FROM collections WHERE id = ?1", c), "Best");
  const auto foreign = image(other);
  // Neither 999 nor 4242 exists. The case that passes both expects the message about the
  // collection, so the collection is looked up before the asset.
  struct Case {
    std::function<void(db::Db&)> op;
    std::string message;
  } cases[] = {
      {[&](db::Db& d) { insert_collection(d, folder, " \t\r\n"); }, "collection name must not be empty"},
      {[&](db::Db& d) { set_collection_image(d, c, foreign, true); },
       fmt::format("images asset {} belongs to a different folder", foreign)},
      {[&](db::Db& d) { set_collection_image(d, 999, 4242, true); }, "collection 999 does not exist"},
      {[&](db::Db& d) { set_collection_video(d, c, 4242, true); }, "videos asset 4242 does not exist"},
      {[&](db::Db& d) { delete_collection_rows(d, 999); }, "collection 999 does not exist"},
      {[&](db::Db& d) { check_collection_asset_folder(d, c, "faces", 1); }, "invalid collection asset table"},
  };
  // Read before the refusals and again after them: a refused change must not touch the
  // collection's timestamp.
  const auto updated = db->query_text("SELECT updated_at FROM collections WHERE id = ?1", c);
  for (const auto& k : cases) EXPECT_EQ(attempt(k.op), k.message);
  EXPECT_EQ(db->query_text("SELECT updated_at FROM collections WHERE id = ?1", c), updated);
  // A repeated uuid returns the id of the row already there, though the name differs.
  EXPECT_EQ(insert_collection(*db, folder, "u1", std::string("uuid-1")),
            insert_collection(*db, folder, "u2", std::string("uuid-1")));
}

TEST_F(OrganiseStoreTest, MembershipHistoryOnlyOnChange) {
  const auto c = insert_collection(*db, folder, "c");
  const auto i = image(folder), v = video(folder);
  // history_after is a running total, so the steps depend on their order. Adding a member again
  // still writes an entry (1 to 2), whereas a repeated favourite reports false and adds none (4
  // stays 4).
  struct Step {
    const char* name;
    std::function<void(db::Db&)> op;
    std::int64_t history_after;
  } steps[] = {
      {"add image", [&](db::Db& d) { set_collection_image(d, c, i, true); }, 1},
      {"add it again: the row is replaced", [&](db::Db& d) { set_collection_image(d, c, i, true); }, 2},
      {"remove a non-member", [&](db::Db& d) { set_collection_image(d, c, image(folder), false); }, 2},
      {"add video", [&](db::Db& d) { set_collection_video(d, c, v, true); }, 3},
      {"favourite", [&](db::Db& d) { EXPECT_TRUE(apply_favorite_change(d, "image", i, true)); }, 4},
      {"favourite twice", [&](db::Db& d) { EXPECT_FALSE(apply_favorite_change(d, "image", i, true)); }, 4},
      {"unfavourite a non-favourite", [&](db::Db& d) { EXPECT_FALSE(apply_favorite_change(d, "video", v, false)); }, 4},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(attempt(s.op), "") << s.name;
    EXPECT_EQ(history(), s.history_after) << s.name;
  }
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM collection_images WHERE collection_id = ?1", c), 1);
  EXPECT_EQ(attempt([&](db::Db& d) { apply_favorite_change(d, "audio", i, true); }), "unsupported favorite media type");
  EXPECT_EQ(attempt([&](db::Db& d) { apply_favorite_change(d, "image", 4242, true); }), "media item does not exist");
  // Two rows of one image (an older database): removing deletes both.
  db->execute("INSERT INTO favorite_images (image_id) VALUES (?1)", i);
  EXPECT_EQ(attempt([&](db::Db& d) { EXPECT_TRUE(apply_favorite_change(d, "image", i, false)); }), "");
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM favorite_images"), 0);
}

TEST_F(OrganiseStoreTest, ListsAndTaskAnswers) {
  // The modified times set the expected order: 200 comes before 100 on the page, and 300 would
  // lead if the folder filter let it in.
  const auto mine_old = image(folder, 100), mine_new = image(folder, 200), theirs = image(other, 300);
  for (auto id : {mine_old, mine_new, theirs}) ASSERT_TRUE(set_favorite_task(dir.path(), "image", id, true).ok());
  auto page = get_favorite_images(dir.path(), folder, 0, 36);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);  // the other folder's favourite is not on this folder's page
  EXPECT_EQ((*page)[0].id, mine_new);
  EXPECT_FALSE((*page)[0].is_indexed);
  EXPECT_EQ(get_favorite_images(dir.path(), folder, 1, -1)->size(), 1u);

  // The task reports a missing item as an error value with text for the user, where
  // apply_favorite_change throws.
  auto missing = set_favorite_task(dir.path(), "image", 4242, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().method_name, "set_favorite");
  EXPECT_EQ(missing.error().display_message, "Could not complete update operation");
  EXPECT_EQ(missing.error().action, "Please try again");

  const auto c = insert_collection(*db, folder, "c");
  set_collection_image(*db, c, mine_old, true);
  set_collection_video(*db, c, video(folder), true);
  auto with = load_collections(dir.path(), folder, true, 10, 0);
  ASSERT_TRUE(with.ok());
  ASSERT_EQ(with->size(), 1u);
  EXPECT_EQ((*with)[0].images.size(), 1u);
  EXPECT_EQ((*with)[0].videos.size(), 1u);
  auto without = load_collections(dir.path(), folder, false, 10, 0);
  EXPECT_TRUE((*without)[0].images.empty());
  // An offset past the only collection gives an empty list, not an error.
  EXPECT_TRUE(load_collections(dir.path(), folder, false, 10, 5)->empty());
}

}  // namespace
}  // namespace kestrova::organise
