// The structure view, through "library.inspect" and directly.
#include <gtest/gtest.h>

#include "library_commands_fixture.h"
#include "remote/library_command_readers.h"
#include "remote/library_command_views.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

json inspect(const CommandLibrary& lib, const json& payload) {
  auto conn = lib.db();
  return remote::inspect_library_structure(conn, payload);
}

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
  const auto person = conn.query_int64("SELECT id FROM faces WHERE person_uuid = 'p-1'").value();
  conn.execute("INSERT INTO face_images (face_id, image_id, embedding_id, is_removed) VALUES (?1, ?2, 1, 0), (?1, ?2, 2, 0)",
               person, a);

  const auto view = inspect(lib, json::array({"ignored"}));
  ASSERT_EQ(view["sources"].size(), 1u);
  const auto& source = view["sources"][0];
  EXPECT_EQ(source["id"], lib.source());
  EXPECT_EQ(source["device_id"], lib.device_id());
  EXPECT_EQ(source["active_assets"], 3);
  EXPECT_FALSE(source.contains("coverage"));
  ASSERT_EQ(source["collections"].size(), 2u);
  EXPECT_EQ(source["collections"][0]["name"], "Zoo");  // byte order: upper case first
  EXPECT_EQ(source["collections"][1], json({{"id", "c-a"}, {"name", "apple"}, {"image_count", 1}, {"video_count", 0}}));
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
  EXPECT_EQ(command.result, view);
}

TEST(LibraryStructureView, FiltersBySourceAndDevice) {
  CommandLibrary lib;
  const auto other = testing_support::insert_folder(lib.library_dir(), (lib.dir.path() / "o").string(), "alpha");
  (void)other;
  EXPECT_EQ(inspect(lib, json::object())["sources"].size(), 2u);
  EXPECT_EQ(inspect(lib, json::object())["sources"][0]["display_name"], "alpha");

  for (const json& ignored : {json(nullptr), json(42), json("   ")})
    EXPECT_EQ(inspect(lib, {{"source_id", ignored}})["sources"].size(), 2u) << ignored.dump();
  const auto one = inspect(lib, {{"source_id", " " + lib.source() + " "}});
  ASSERT_EQ(one["sources"].size(), 1u);
  EXPECT_EQ(one["sources"][0]["id"], lib.source());
  EXPECT_EQ(failure(lib, {{"source_id", "nope"}}), "source nope is not available on this device: no matching row");

  EXPECT_EQ(inspect(lib, {{"device_id", " " + lib.device_id() + " "}})["sources"].size(), 2u);
  EXPECT_EQ(inspect(lib, {{"device_id", "another"}})["sources"].size(), 0u);
  for (const json& bad : {json(nullptr), json(3), json(" ")})
    EXPECT_EQ(failure(lib, {{"device_id", bad}}), "device_id must be a non-empty string") << bad.dump();

  EXPECT_FALSE(inspect(lib, {{"include_coverage", "true"}})["sources"][0].contains("coverage"));
  EXPECT_TRUE(inspect(lib, {{"include_coverage", true}})["sources"][1].contains("coverage"));
}

TEST(LibraryStructureView, AnObjectOfADeletedSourceFailsTheView) {
  CommandLibrary lib;
  lib.done("group.create", {{"group_id", "g-1"}, {"source_id", lib.source()}, {"name", "Trip"}}, "1");
  lib.db().execute("UPDATE media_sources SET deleted_at = 1 WHERE id = ?1", lib.source());
  EXPECT_EQ(failure(lib, json::object()), "source " + lib.source() + " disappeared during inspection");
}

}  // namespace
}  // namespace kestrova::test
