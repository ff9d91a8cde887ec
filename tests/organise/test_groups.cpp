// The group store on a real library database: its refusals, when it writes the ExtendGroups job,
// its history entries; the group queries' counts, keywords and page order; and a run of group
// extension that clears a group which stopped being a candidate.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "library/db.h"
#include "organise/edit_routes.h"
#include "organise/group_extension.h"
#include "organise/group_queries.h"
#include "organise/groups.h"
#include "support/paths.h"

namespace kestrova::organise {
namespace {

// Fixture for the store, query and extension tests: SetUp opens a library in a temporary directory
// and creates two folders, and the helpers insert rows directly or count them through the one
// connection in `db`. Store edits and extension runs work on that same connection, while the list
// and page queries are given the directory path instead.
class GroupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and gtest skips the test body, so no test runs against a
    // library opened without the vector extension.
    ASSERT_TRUE(db::register_vector_extension());
    db.emplace(std::move(db::open_library_database(dir.path()).value()));
    folder = add_folder("/photos");
    other_folder = add_folder("/other");
  }
  std::int64_t add_folder(const std::string& path) {
    db->execute("INSERT INTO folders (path) VALUES (?1)", path);
    return db->last_insert_rowid();
  }
  // Adds an image row, and an embedding row only when a vector is given; tests that never run the
  // extension leave it out. The hash and the creation time are the same for every image, so only
  // id, path, folder and modified time tell rows apart.
  std::int64_t add_image(std::int64_t in_folder, std::int64_t modified = 1000,
                         const std::optional<std::vector<float>>& vector = std::nullopt) {
    db->execute(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, ?3)",
        fmt::format("/p/{}.jpg", ++counter), in_folder, modified);
    // Read before the embedding insert, which is a further insert on the same connection and could
    // change the last rowid.
    const auto id = db->last_insert_rowid();
    if (vector)
      db->prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, db::vector_blob(*vector)).run();
    return id;
  }
  // Runs a query for one integer. A query without a value gives -1, which no row count or row id
  // here can equal, so a missing row fails the comparison instead of passing as 0.
  std::int64_t count(const std::string& sql) { return db->query_int64(sql).value_or(-1); }
  std::int64_t jobs() { return count("SELECT COUNT(*) FROM persistent_jobs WHERE kind = 'extend_groups'"); }
  std::int64_t history() { return count("SELECT COUNT(*) FROM organization_history"); }
  // Runs a store operation in a transaction that is rolled back when it throws, as the commands do.
  std::string attempt(const std::function<void(db::Db&)>& op) {
    db::Transaction tx(*db);
    try {
      op(*db);
    } catch (const std::exception& e) {
      // Returning from here skips the commit, so `tx` is destroyed uncommitted and the edit is
      // rolled back. Callers read an empty string as "committed", any other text as the refusal.
      return e.what();
    }
    tx.commit();
    return "";
  }

  // Declared before `db` so that it is destroyed after it: the connection closes before the
  // directory object goes away.
  test::TempDir dir{"kestrova-groups"};
  std::optional<db::Db> db;
  std::int64_t folder = 0, other_folder = 0;
  // Incremented before use, so the paths run /p/1.jpg, /p/2.jpg and so on, and no two images of a
  // test share one, even across folders.
  int counter = 0;
};

// Each case passes one bad argument to a store function and names the start of the message it must
// throw. The group and images made first are valid, so a case fails only for the argument it is
// about.
TEST_F(GroupStoreTest, RefusalsComeBeforeAnyWrite) {
  const auto group = insert_group(*db, folder, "Trip", std::nullopt, std::nullopt);
  const auto image = add_image(folder);
  // Exists, but in the other folder, so the refusal it causes is about the folder and not about a
  // missing image.
  const auto foreign = add_image(other_folder);
  struct Case {
    const char* name;
    std::function<void(db::Db&)> op;
    std::string message;
  } cases[] = {
      {"blank name", [&](db::Db& d) { insert_group(d, folder, " \t\n ", 1, 2); }, "group name must not be empty"},
      {"start after end", [&](db::Db& d) { insert_group(d, folder, "x", 3, 2); }, "Group start must not be after its end"},
      {"range start after end", [&](db::Db& d) { update_group_time_range(d, group, 3, 2); },
       "Group start must not be after its end"},
      {"rename missing", [&](db::Db& d) { rename_group_row(d, 999, "x"); }, "group 999 does not exist"},
      {"delete missing", [&](db::Db& d) { delete_group_rows(d, 999); }, "group 999 does not exist"},
      {"range of missing", [&](db::Db& d) { update_group_time_range(d, 999, 1, 2); }, "group 999 does not exist"},
      {"blank keyword", [&](db::Db& d) { insert_group_keyword(d, group, "  ", {0, 0, 0, 0}); },
       "group keyword must not be empty"},
      {"keyword of missing group", [&](db::Db& d) { insert_group_keyword(d, 999, "cat", {0, 0, 0, 0}); },
       "group 999 does not exist"},
      {"missing keyword", [&](db::Db& d) { delete_group_keyword(d, 555); }, "group keyword 555 does not exist"},
      {"missing image", [&](db::Db& d) { add_group_image(d, group, 4242); }, "image 4242 does not exist"},
      {"image of another folder", [&](db::Db& d) { add_group_image(d, group, foreign); },
       fmt::format("image {} belongs to a different folder", foreign)},
      {"remove from missing group", [&](db::Db& d) { remove_group_image(d, 999, image); }, "group 999 does not exist"},
  };
  // Taken after the set-up, so the comparison below covers the refused edits alone.
  const auto jobs_before = jobs();
  for (const auto& c : cases) {
    const std::string message = attempt(c.op);
    // Only the beginning is compared, so a message may carry more text after it. An edit that
    // wrongly succeeds returns "" and fails here, as no expected message is empty.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
  }
  EXPECT_EQ(jobs(), jobs_before);
  // The one group is "Trip" from the set-up; neither the blank name nor the reversed range added
  // another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_keywords"), 0);
}

// The cases run in order on one group and build on each other: the keyword and the image are added
// before they are removed, and the group is deleted last. Moving a case can break the ones after
// it.
TEST_F(GroupStoreTest, ExtensionJobIsWrittenExactlyWhenTheEditCanChangeAutomaticMembers) {
  const auto image = add_image(folder);
  const auto group = insert_group(*db, folder, "g", std::nullopt, std::nullopt);
  // Captured by reference: the "add a keyword" case stores the new id here and the next case reads
  // it when its lambda runs.
  std::int64_t keyword = 0;
  struct Case {
    const char* name;
    std::function<void(db::Db&)> op;
    bool writes_job;
  } cases[] = {
      {"create without bounds", [&](db::Db& d) { insert_group(d, folder, "a", std::nullopt, std::nullopt); }, false},
      {"create with only an end", [&](db::Db& d) { insert_group(d, folder, "b", std::nullopt, 5); }, true},
      {"create with only a start", [&](db::Db& d) { insert_group(d, folder, "c", 5, std::nullopt); }, true},
      {"rename", [&](db::Db& d) { rename_group_row(d, group, "renamed"); }, false},
      {"clear the range", [&](db::Db& d) { update_group_time_range(d, group, std::nullopt, std::nullopt); }, true},
      {"add a keyword", [&](db::Db& d) { keyword = insert_group_keyword(d, group, " cat ", {0, 0, 128, 63}); }, true},
      {"remove the keyword", [&](db::Db& d) { delete_group_keyword(d, keyword); }, true},
      {"add an image", [&](db::Db& d) { add_group_image(d, group, image); }, true},
      {"remove the image", [&](db::Db& d) { remove_group_image(d, group, image); }, true},
      {"delete", [&](db::Db& d) { delete_group_rows(d, group); }, false},
  };
  for (const auto& c : cases) {
    // Emptied before each edit, so the count afterwards belongs to that edit alone: exactly 1 or
    // 0, not a running total.
    db->execute("DELETE FROM persistent_jobs");
    EXPECT_EQ(attempt(c.op), "") << c.name;
    EXPECT_EQ(jobs(), c.writes_job ? 1 : 0) << c.name;
  }
  // A failed edit leaves no job: the job shares the edit's transaction.
  db->execute("DELETE FROM persistent_jobs");
  // Creating a group with bounds writes a job, as the cases above show; the throw after it must
  // take both the group and the job back.
  EXPECT_NE(attempt([&](db::Db& d) {
              insert_group(d, folder, "d", 1, 2);
              throw StoreError("later step failed");
            }),
            "");
  EXPECT_EQ(jobs(), 0);
}

TEST_F(GroupStoreTest, MembershipEditsAndTheirHistory) {
  // The surrounding spaces are there to be trimmed: the stored name is read back as "A" below.
  const auto a = insert_group(*db, folder, "  A  ", std::nullopt, std::nullopt);
  const auto b = insert_group(*db, folder, "B", std::nullopt, std::nullopt);
  EXPECT_EQ(db->query_text("SELECT name FROM groups WHERE id = ?1", a), "A");
  const auto image = add_image(folder), outsider = add_image(folder);
  // Gives the image an automatic row in B that is already marked as removed, so the add to A has
  // an old row to clear.
  db->execute("INSERT INTO group_images (group_id, image_id, added_manually, is_removed) VALUES (?1, ?2, 0, 1)", b, image);

  EXPECT_EQ(attempt([&](db::Db& d) { add_group_image(d, a, image); }), "");
  // Only one entry in total, so creating the two groups with insert_group added none beside the
  // entry for the added image.
  EXPECT_EQ(history(), 1);
  // The image left B with its removal mark and is a manual member of A only.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE image_id = {}", image)), 1);
  // Packs both flags into one number: manual gives 10 and a removal mark adds 1. So 10 is a manual
  // member in place, 11 a manual one marked as removed, and 1 would be B's old row.
  EXPECT_EQ(count(fmt::format("SELECT added_manually * 10 + is_removed FROM group_images WHERE image_id = {}", image)), 10);

  EXPECT_EQ(attempt([&](db::Db& d) { remove_group_image(d, a, image); }), "");
  // Removal keeps the row and sets its mark: the value goes from 10 to 11, where a deleted row
  // would give -1.
  EXPECT_EQ(count(fmt::format("SELECT added_manually * 10 + is_removed FROM group_images WHERE image_id = {}", image)), 11);
  EXPECT_EQ(history(), 2);
  // Removing an image that is not in the group changes nothing and writes no entry.
  EXPECT_EQ(attempt([&](db::Db& d) { remove_group_image(d, a, outsider); }), "");
  EXPECT_EQ(history(), 2);

  // The same uuid twice is one group with the first name and bounds.
  const auto first = insert_group(*db, folder, "One", 1, 2, std::string("abc"));
  const auto again = insert_group(*db, folder, "Two", 3, 4, std::string("abc"));
  EXPECT_EQ(first, again);
  EXPECT_EQ(db->query_text("SELECT name FROM groups WHERE id = ?1", first), "One");
}

// The rows are written with plain SQL so that times tie and flags are exact. Group g gets images
// 5, 0, 1 and 2, images 3 and 4 stay ungrouped, and one more image has only a removal mark in the
// other group.
TEST_F(GroupStoreTest, QueriesCountKeywordsAndPageInAStableOrder) {
  const auto g = insert_group(*db, folder, "g", 10, 20);
  const auto empty = insert_group(*db, folder, "empty", std::nullopt, std::nullopt);
  std::vector<std::int64_t> images;
  for (int i = 0; i < 6; ++i) images.push_back(add_image(folder, 500));  // equal times: ties
  const auto taken_out = add_image(folder, 500);
  db->execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 1)", g, images[5]);
  for (int i = 0; i < 3; ++i)
    db->execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 0)", g, images[i]);
  // A marked row must count neither as a member of its group, whose image_count stays 0, nor as a
  // grouping, so the image is still listed as ungrouped.
  db->execute("INSERT INTO group_images (group_id, image_id, added_manually, is_removed) VALUES (?1, ?2, 1, 1)", empty,
              taken_out);
  std::vector<std::uint8_t> blob = db::vector_blob({0.1f, -2.5f, 1e-7f});
  blob.push_back(0xff);  // a trailing byte that is not a whole float
  // All three share one created_at, so only their insertion order can separate them; the newest,
  // "third", is expected first.
  for (const char* word : {"first", "second", "third"}) {
    db->prepare("INSERT INTO group_keywords (group_id, keyword, vector, created_at) VALUES (?1, ?2, ?3, '2024-01-01')")
        .bind(1, g).bind(2, word).bind_blob(3, blob).run();
  }
  // Makes the two groups tie on updated_at, so the order of the list rests on the id.
  db->execute("UPDATE groups SET updated_at = '2024-01-01'");

  auto listed = list_groups(dir.path(), folder);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, empty);  // same updated_at: the newer id first
  EXPECT_EQ((*listed)[0].image_count, 0);
  EXPECT_EQ((*listed)[1].image_count, 4);
  ASSERT_EQ((*listed)[1].keywords.size(), 3u);
  EXPECT_EQ((*listed)[1].keywords[0].keyword, "third");
  // The blob holds 13 bytes: three whole floats are read and the odd last byte is ignored.
  EXPECT_EQ((*listed)[1].keywords[0].vector, (std::vector<float>{0.1f, -2.5f, 1e-7f}));
  EXPECT_EQ((*listed)[1].start_timestamp, 10);
  // Floats are written in their short form, 0.1 and not the longer digits of the same value
  // widened to double.
  EXPECT_NE(to_json_text((*listed)[1].keywords[0]).find("[0.1,-2.5,1e-07]"), std::string::npos)
      << to_json_text((*listed)[1].keywords[0]);

  // Manual first; pages of two cover every member exactly once.
  std::vector<std::int64_t> seen;
  // Offsets 0, 2 and 4 over four members give pages of two, two and none, so reading past the end
  // must succeed with an empty page.
  for (int offset = 0; offset < 6; offset += 2) {
    auto page = get_group_images(dir.path(), g, folder, 2, offset);
    ASSERT_TRUE(page.ok());
    for (const auto& r : *page) seen.push_back(r.id);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], images[5]);
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), 4u);
  // Ungrouped: the two never grouped and the one only taken out.
  auto ungrouped = get_group_images(dir.path(), -1, folder, -1, 0);
  ASSERT_TRUE(ungrouped.ok());
  // Images 3 and 4 plus taken_out. Group id -1 selects the ungrouped images, and the limit of -1
  // does not cut the list.
  EXPECT_EQ(ungrouped->size(), 3u);
  EXPECT_EQ(get_ungrouped_image_count(dir.path(), folder).value(), 3);
  // An unknown folder gives an empty list, not an error.
  EXPECT_TRUE(list_groups(dir.path(), 12345)->empty());
}

TEST_F(GroupStoreTest, ExtensionRewritesAutomaticRowsAndClearsGroupsThatAreNoLongerCandidates) {
  std::vector<float> x(1152, 0.0f), y(1152, 0.0f);
  // Two unit vectors at right angles: the cosine distance is 0 between copies of x and 1 between x
  // and y, well clear of the 0.25 cut on either side.
  x[0] = 1, y[1] = 1;
  const auto member = add_image(folder, 1000, x);
  const auto twin = add_image(folder, 1000, x);
  const auto far = add_image(folder, 1000, y);
  const auto g = insert_group(*db, folder, "g", std::nullopt, std::nullopt);
  add_group_image(*db, g, member);
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  // One automatic row: the twin joins, the image with y stays out, and the manual member does not
  // get a second, automatic row.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE group_id = {} AND added_manually = 0", g)), 1);
  EXPECT_EQ(count(fmt::format("SELECT image_id FROM group_images WHERE group_id = {} AND added_manually = 0", g)), twin);
  // A second run rewrites the same rows; nothing is added twice.
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  // The manual member and its twin; a run that only appended would leave three rows.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE group_id = {}", g)), 2);
  // The manual member leaves: the group is no candidate and its automatic row goes too.
  db->execute("DELETE FROM group_images WHERE image_id = ?1", member);
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE group_id = {}", g)), 0);
  (void)far;
}

// A run writes only the automatic rows that changed: an unchanged result leaves every row (and
// its id) as it was, an image that stops matching loses its row, one that starts gets a new one,
// and a repeated automatic row of the same image is dropped.
TEST_F(GroupStoreTest, ExtensionWritesOnlyTheAutomaticRowsThatChanged) {
  // As x and y are at right angles, an image matches the member exactly when it holds x. `leaving`
  // starts with x and `joining` with y, and they swap later.
  std::vector<float> x(1152, 0.0f), y(1152, 0.0f);
  x[0] = 1, y[1] = 1;
  const auto member = add_image(folder, 1000, x);
  const auto twin = add_image(folder, 1000, x);
  const auto leaving = add_image(folder, 1000, x);
  const auto joining = add_image(folder, 1000, y);
  const auto g = insert_group(*db, folder, "g", std::nullopt, std::nullopt);
  add_group_image(*db, g, member);
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  // Lists the automatic rows as "id:image" pairs in id order. A row deleted and inserted again for
  // the same image would normally show a new id, which a list of images alone would hide.
  const std::string rows = fmt::format(
      "SELECT group_concat(id || ':' || image_id, ' ') FROM (SELECT id, image_id FROM group_images "
      "WHERE group_id = {} AND added_manually = 0 ORDER BY id)", g);
  // Id of the image's automatic row, or -1 when it has none, so a check for more than 0 also
  // proves that the row exists.
  const auto row_of = [&](std::int64_t image) {
    return count(fmt::format("SELECT id FROM group_images WHERE group_id = {} AND image_id = {} AND added_manually = 0",
                             g, image));
  };
  const std::int64_t twin_row = row_of(twin);
  ASSERT_GT(twin_row, 0);
  ASSERT_GT(row_of(leaving), 0);
  const auto before = db->query_text(rows).value_or("");

  // SQLite's running total of rows inserted, updated or deleted on this connection. extend_groups
  // uses the same connection, so an equal total after the run means it wrote nothing, not even the
  // same values again.
  const auto changes = sqlite3_total_changes64(db->raw());
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  EXPECT_EQ(sqlite3_total_changes64(db->raw()), changes);
  EXPECT_EQ(db->query_text(rows).value_or(""), before);

  auto set_vector = [&](std::int64_t image, const std::vector<float>& v) {
    db->prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2").bind_blob(1, db::vector_blob(v)).bind(2, image).run();
  };
  set_vector(leaving, y);
  set_vector(joining, x);
  // A second automatic row for the twin, with a later id. The run must drop this one and keep the
  // first, whose id is checked below.
  db->execute("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?1, ?2, 0)", g, twin);
  ASSERT_TRUE(extend_groups(*db, folder, false).ok());
  EXPECT_EQ(row_of(twin), twin_row);
  // The row is gone altogether, not kept with a removal mark as when a user takes an image out.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE group_id = {} AND image_id = {}", g, leaving)), 0);
  EXPECT_GT(row_of(joining), twin_row);
  // The twin and `joining`: the repeated row and the one for `leaving` are both gone.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM group_images WHERE group_id = {} AND added_manually = 0", g)), 2);
}

}  // namespace
}  // namespace kestrova::organise
