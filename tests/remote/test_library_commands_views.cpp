// The structure view, through "library.inspect" and directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "library_commands_fixture.h"
#include "remote/library_command_readers.h"
#include "remote/library_command_views.h"
#include "sync/sync_domain.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

// Checks three library views (structure, duplicate sets, face candidates) by filling a temporary
// library and comparing the returned JSON with exact values. Rows come partly from commands run
// through the fixture and partly from plain SQL, which sets up states such as a second face row or
// a deletion mark. The views are called directly on a database connection. The structure and
// duplicates tests also run "library.inspect" and compare its result, so the command and the
// direct call must stay in step. Each test builds its own library, so no rows carry over between
// them.
json inspect(const CommandLibrary& lib, const json& payload) {
  auto conn = lib.db();
  return remote::inspect_library_structure(conn, payload);
}

// Turns a refused inspection into its message, so a test can compare the text in one line. A view
// that does not throw yields "(no failure)", which then shows up as a mismatch. Exceptions other
// than CommandFailure are not caught and fail the test themselves.
std::string failure(const CommandLibrary& lib, const json& payload) {
  try {
    inspect(lib, payload);
  } catch (const remote::CommandFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(LibraryStructureView, OutlinesSourcesWithTheirOrganisation) {
  CommandLibrary lib;
  const auto a = lib.add_image("a.jpg", 0.1f, false);
  const auto b = lib.add_image("b.jpg", 0.1f, false);
  lib.add_video("c.mp4");
  // The ids run against the names: c-a belongs to "apple" and c-z to "Zoo". Sorting by id, like a
  // sort that ignores case, would put "apple" first and fail the order check below.
  lib.done("collection.create", {{"collection_id", "c-z"}, {"source_id", lib.source()}, {"name", "Zoo"}}, "1");
  lib.done("collection.create",
           {{"collection_id", "c-a"}, {"source_id", lib.source()}, {"name", "apple"}, {"asset_ids", {lib.asset_of_image(a)}}},
           "2");
  lib.done("group.create",
           {{"group_id", "g-1"}, {"source_id", lib.source()}, {"name", "Trip"}, {"asset_ids", {lib.asset_of_image(b)}}},
           "3");
  lib.done("person.create", {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", "Ann"}}, "4");
  // One person on two faces of the same image counts that image once.
  auto conn = lib.db();
  // Creating the person leaves a row in faces with the command's person_id in person_uuid. The
  // face_images rows below need that row's integer id, not the text id.
  const auto person = conn.query_int64("SELECT id FROM faces WHERE person_uuid = 'p-1'").value();
  // The numbered parameters ?1 and ?2 are each used in both rows, so two bound values fill the
  // statement and only the embedding id differs. Counting rows instead of distinct images would
  // give Ann an image_count of 2.
  conn.execute("INSERT INTO face_images (face_id, image_id, embedding_id, is_removed) VALUES (?1, ?2, 1, 0), (?1, ?2, 2, 0)",
               person, a);

  // The payload is an array, not an object. The view treats it as having no filters instead of
  // refusing it.
  const auto view = inspect(lib, json::array({"ignored"}));
  // Has to be an ASSERT: indexing a const JSON array is not bounds-checked, so the test must stop
  // here if the list is empty.
  ASSERT_EQ(view["sources"].size(), 1u);
  const auto& source = view["sources"][0];
  EXPECT_EQ(source["id"], lib.source());
  EXPECT_EQ(source["device_id"], lib.device_id());
  // Two images and one video; the count covers both kinds of media.
  EXPECT_EQ(source["active_assets"], 3);
  EXPECT_FALSE(source.contains("coverage"));
  ASSERT_EQ(source["collections"].size(), 2u);
  EXPECT_EQ(source["collections"][0]["name"], "Zoo");  // byte order: upper case first
  EXPECT_EQ(source["collections"][1], json({{"id", "c-a"}, {"name", "apple"}, {"image_count", 1}, {"video_count", 0}}));
  // Comparing the whole object also catches a key that is added or lost. A group made from an
  // explicit asset list has null timestamps and an empty keyword list, both at the top level and
  // again under "rules".
  EXPECT_EQ(source["groups"][0],
            json({{"id", "g-1"},
                  {"name", "Trip"},
                  {"start_timestamp", nullptr},
                  {"end_timestamp", nullptr},
                  {"image_count", 1},
                  {"video_count", 0},
                  {"keywords", json::array()},
                  {"rules", {{"start_timestamp", nullptr}, {"end_timestamp", nullptr}, {"keywords", json::array()}}}}));
  EXPECT_EQ(source["people"][0], json({{"id", "p-1"}, {"name", "Ann"}, {"image_count", 1}, {"video_count", 0}}));

  // The command answers the same view for an empty payload.
  const auto command = lib.done("library.inspect", json::object(), "5");
  ASSERT_TRUE(command.succeeded) << command.error.value_or("");
  // The direct call was given an array and the command an empty object, so this equality also
  // shows that both count as "no options".
  EXPECT_EQ(command.result, view);
}

TEST(LibraryStructureView, FiltersBySourceAndDevice) {
  CommandLibrary lib;
  const auto other = testing_support::insert_folder(lib.library_dir(), (lib.dir.path() / "o").string(), "alpha");
  (void)other;
  EXPECT_EQ(inspect(lib, json::object())["sources"].size(), 2u);
  // The folder "alpha" was added after the fixture's own source but is expected first, so sources
  // are not listed in the order they were inserted.
  EXPECT_EQ(inspect(lib, json::object())["sources"][0]["display_name"], "alpha");

  // A source_id that is null, not a string or blank counts as no filter, and both sources come
  // back. device_id is stricter: the same kinds of value are errors further down.
  for (const json& ignored : {json(nullptr), json(42), json("   ")})
    EXPECT_EQ(inspect(lib, {{"source_id", ignored}})["sources"].size(), 2u) << ignored.dump();
  const auto one = inspect(lib, {{"source_id", " " + lib.source() + " "}});
  ASSERT_EQ(one["sources"].size(), 1u);
  EXPECT_EQ(one["sources"][0]["id"], lib.source());
  // A source id that matches nothing is an error, whereas an unknown device_id below simply gives
  // an empty list.
  EXPECT_EQ(failure(lib, {{"source_id", "nope"}}), "source nope is not available on this device: no matching row");

  EXPECT_EQ(inspect(lib, {{"device_id", " " + lib.device_id() + " "}})["sources"].size(), 2u);
  EXPECT_EQ(inspect(lib, {{"device_id", "another"}})["sources"].size(), 0u);
  for (const json& bad : {json(nullptr), json(3), json(" ")})
    EXPECT_EQ(failure(lib, {{"device_id", bad}}), "device_id must be a non-empty string") << bad.dump();

  // Only the JSON boolean true turns coverage on; the string "true" is ignored and the key stays
  // absent. The second check reads the other source, at index 1.
  EXPECT_FALSE(inspect(lib, {{"include_coverage", "true"}})["sources"][0].contains("coverage"));
  EXPECT_TRUE(inspect(lib, {{"include_coverage", true}})["sources"][1].contains("coverage"));
}

TEST(LibraryStructureView, AnObjectOfADeletedSourceFailsTheView) {
  CommandLibrary lib;
  lib.done("group.create", {{"group_id", "g-1"}, {"source_id", lib.source()}, {"name", "Trip"}}, "1");
  // Setting the mark by SQL leaves group g-1 in place, still pointing at the source. That
  // combination is what the view refuses.
  lib.db().execute("UPDATE media_sources SET deleted_at = 1 WHERE id = ?1", lib.source());
  // The payload names no source, yet the one orphaned group fails the whole view instead of being
  // skipped.
  EXPECT_EQ(failure(lib, json::object()), "source " + lib.source() + " disappeared during inspection");
}

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

TEST(LibraryDuplicatesView, PagesTheSourcesSetsWithStableIds) {
  CommandLibrary lib;
  auto conn = lib.db();
  const json base = {{"source_id", lib.source()}};
  // A source without duplicates still gets a full answer: an empty list, the source itself and a
  // page block showing the defaults, limit 20 and sort "most_similar".
  auto empty = remote::inspect_library_duplicates(conn, base);
  EXPECT_EQ(empty["duplicate_sets"], json::array());
  EXPECT_EQ(empty["page"], json({{"offset", 0}, {"limit", 20}, {"sort", "most_similar"}, {"returned", 0},
                                 {"total_sets", 0}, {"total_assets", 0}, {"has_more", false}, {"next_offset", nullptr}}));
  EXPECT_EQ(empty["source"]["id"], lib.source());

  const auto a = lib.add_image("a.jpg", 0.1f);
  const auto b = lib.add_image("b.jpg", 0.2f);
  const auto c = lib.add_image("c.jpg", 0.3f);
  const auto d = lib.add_image("d.jpg", 0.4f);
  // Cluster 1 holds a and b, cluster 2 holds c and d, all under the same folder through the
  // repeated ?1. This gives the two sets and four assets expected below.
  conn.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, 1, ?2), (?1, 1, ?3), "
               "(?1, 2, ?4), (?1, 2, ?5)",
               lib.folder, a, b, c, d);
  json first = base;
  first["limit"] = 1;
  const auto page = remote::inspect_library_duplicates(conn, first);
  ASSERT_EQ(page["duplicate_sets"].size(), 1u);
  // The totals describe the whole result, not the page: the page holds one set of two assets, but
  // the totals stay 2 and 4. The next offset is 0 + 1 = 1.
  EXPECT_EQ(page["page"]["total_sets"], 2);
  EXPECT_EQ(page["page"]["total_assets"], 4);
  EXPECT_EQ(page["page"]["has_more"], true);
  EXPECT_EQ(page["page"]["next_offset"], 1);
  const auto& set = page["duplicate_sets"][0];
  // The set's id is derived from its asset ids in sorted order, so it does not depend on how the
  // assets are listed. The ids are read from the page because the test does not fix which cluster
  // comes first.
  std::vector<std::string> ids{set["assets"][0]["asset_id"], set["assets"][1]["asset_id"]};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(set["id"], sync::derive_entity_id({"duplicate_set", lib.source(), ids[0], ids[1]}));
  EXPECT_EQ(set["asset_count"], 2);
  EXPECT_EQ(set["device_id"], lib.device_id());

  // With offset 1 and the default limit, the one remaining set ends the list (1 + 1 = 2, the
  // total), so there is no next offset. An offset past the end, such as 9, gives an empty list,
  // not an error.
  json last = base;
  last["offset"] = 1;
  EXPECT_EQ(remote::inspect_library_duplicates(conn, last)["page"]["next_offset"], nullptr);
  last["offset"] = 9;
  EXPECT_EQ(remote::inspect_library_duplicates(conn, last)["duplicate_sets"], json::array());

  // Blanks around the sort name are trimmed, and a value that is not a string falls back to the
  // default. A string that is no known name is refused, and case matters: see "Random" in the
  // table below.
  json sorted = base;
  sorted["sort"] = " random ";
  EXPECT_EQ(remote::inspect_library_duplicates(conn, sorted)["page"]["sort"], "random");
  sorted["sort"] = 7;
  EXPECT_EQ(remote::inspect_library_duplicates(conn, sorted)["page"]["sort"], "most_similar");

  struct Case {
    json payload;
    std::string error;
  };
  // Rows with two faults fix the order of the checks: the source is looked up before offset is
  // read, offset is checked before limit, and limit before sort. 5.0 is refused because it is a
  // floating-point number, even though it is whole, and a null offset does not count as a missing
  // one.
  const Case cases[] = {
      {json::object(), "command payload requires source_id"},
      {{{"source_id", "nope"}, {"offset", 5.0}}, "source nope is not available on this device: no matching row"},
      {{{"source_id", lib.source()}, {"offset", 5.0}, {"limit", 0}}, "command payload offset must be a non-negative integer"},
      {{{"source_id", lib.source()}, {"offset", nullptr}}, "command payload offset must be a non-negative integer"},
      {{{"source_id", lib.source()}, {"limit", 0}, {"sort", "x"}}, "command payload limit must be between 1 and 100"},
      {{{"source_id", lib.source()}, {"sort", "Random"}}, "duplicate sort must be most_similar, least_similar, or random"},
  };
  for (const auto& c : cases) {
    std::string got = "(no failure)";
    try {
      remote::inspect_library_duplicates(conn, c.payload);
    } catch (const remote::CommandFailure& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.payload.dump();
  }
  // Through the command as well.
  const auto command = lib.done("library.inspect", {{"view", "duplicates"}, {"source_id", lib.source()}}, "dup-1");
  EXPECT_EQ(command.result->at("page").at("total_sets"), 2);
}

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

// Inserts one face detection and returns its row id. Table and column names are joined into the
// SQL because only values can be bound, so they must come from the test itself. Only the left edge
// x varies; the box is otherwise fixed, so x = 0.1 gives the bbox 0.1, 0.1, 0.5, 0.6.
std::int64_t add_detection(db::Db& conn, const char* table, const char* column, std::int64_t media, double x) {
  // The extra column and its value are added together, or the column and value lists would differ
  // in length. A video row becomes (video_id, frame_idx, face_id, ...) VALUES (?1, 0, 0, ?2, ...).
  const std::string video_frame = std::string(table) == "face_video_embeddings" ? ", frame_idx" : "";
  const std::string frame_value = video_frame.empty() ? "" : ", 0";
  conn.prepare(std::string("INSERT INTO ") + table + " (" + column + video_frame +
               ", face_id, x_start, y_start, x_end, y_end, vector) VALUES (?1" + frame_value +
               ", 0, ?2, 0.1, 0.5, 0.6, ?3)")
      .bind(1, media)
      .bind(2, x)
      .bind_blob(3, db::vector_blob(vector_of(0.2f)))
      .run();
  // The row id belongs to this connection's latest insert, so it must be read before anything else
  // is inserted.
  return conn.last_insert_rowid();
}

TEST(LibraryFaceCandidatesView, ListsUnheldDetectionsOfLiveAssetsImagesFirst) {
  CommandLibrary lib;
  const auto image = lib.add_image("a.jpg", 0.1f, false);
  const auto gone = lib.add_image("gone.jpg", 0.1f, false);
  const auto video = lib.add_video("v.mp4");
  auto conn = lib.db();
  const auto held = add_detection(conn, "face_image_embeddings", "image_id", image, 0.0);
  const auto released = add_detection(conn, "face_image_embeddings", "image_id", image, 0.1);
  const auto free_one = add_detection(conn, "face_image_embeddings", "image_id", image, 0.2);
  add_detection(conn, "face_image_embeddings", "image_id", gone, 0.3);
  const auto on_video = add_detection(conn, "face_video_embeddings", "video_id", video, 0.4);
  lib.done("person.create", {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", "Ann"}}, "p");
  const auto person = conn.query_int64("SELECT id FROM faces").value();
  // The held detection has a live link to the person and is left out. The released one has a link
  // marked is_removed, which makes it a candidate again.
  conn.execute("INSERT INTO face_images (face_id, embedding_id, image_id, is_removed) VALUES (?4, ?1, ?3, 0), "
               "(?4, ?2, ?3, 1)",
               held, released, image, person);
  // Only the asset is marked deleted; its detection row stays. The view must therefore look at the
  // asset to leave this one out. Three candidates remain: released, free_one and on_video.
  conn.execute("UPDATE media_assets SET deleted_at = 1 WHERE legacy_image_id = ?1", gone);

  // A limit of 2 puts the two image detections on the first page and leaves the video one for the
  // second, which tests that images come first.
  const json payload = {{"source_id", lib.source()}, {"limit", 2}};
  const auto first = remote::inspect_library_face_candidates(conn, payload);
  const auto& list = first["face_candidates"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["face_embedding_id"], released);
  EXPECT_EQ(list[1]["face_embedding_id"], free_one);
  const auto asset = lib.asset_of_image(image);
  EXPECT_EQ(list[0]["id"], sync::derive_entity_id({"face_candidate", "image", asset, std::to_string(released)}));
  EXPECT_EQ(list[0]["asset"]["asset_id"], asset);
  EXPECT_EQ(list[0]["asset"]["filename"], "a.jpg");
  EXPECT_EQ(list[0]["bbox"], json({0.1, 0.1, 0.5, 0.6}));
  EXPECT_EQ(first["page"], json({{"offset", 0}, {"limit", 2}, {"returned", 2}, {"total", 3}, {"has_more", true},
                                 {"next_offset", 2}}));

  json rest = payload;
  rest["offset"] = 2;
  const auto second = remote::inspect_library_face_candidates(conn, rest);
  ASSERT_EQ(second["face_candidates"].size(), 1u);
  EXPECT_EQ(second["face_candidates"][0]["asset"]["media_type"], "video");
  EXPECT_EQ(second["face_candidates"][0]["face_embedding_id"], on_video);
  EXPECT_EQ(second["page"]["next_offset"], nullptr);
  EXPECT_EQ(second["page"]["has_more"], false);

  // Offsets up to the largest 64-bit integer are accepted; the page end stays at the largest value
  // instead of overflowing past it.
  for (const std::int64_t offset : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1}) {
    // Both offsets would overflow once the limit is added: the largest value minus 1, plus 2, is
    // already one too many.
    json far = payload;
    far["offset"] = offset;
    const auto beyond = remote::inspect_library_face_candidates(conn, far);
    EXPECT_TRUE(beyond["face_candidates"].empty()) << offset;
    // The far offset is echoed unchanged and has_more stays false. A page end that wrapped round
    // to a negative number would look smaller than the total of 3 and promise another page.
    EXPECT_EQ(beyond["page"], json({{"offset", offset}, {"limit", 2}, {"returned", 0}, {"total", 3}, {"has_more", false},
                                    {"next_offset", nullptr}}));
  }
}

}  // namespace
}  // namespace kestrova::test
