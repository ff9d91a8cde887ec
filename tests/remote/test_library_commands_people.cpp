// Person commands: the stable-id lifecycle and the payload checks before any face operation.
#include <gtest/gtest.h>

#include "library_commands_fixture.h"

namespace kestrova::test {
namespace {

using nlohmann::json;

TEST(PersonCommands, CreateRenameAndDeleteByStableId) {
  CommandLibrary lib;
  const json create = {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", " Ann "}};
  const auto created = lib.done("person.create", create, "1");
  ASSERT_TRUE(created.succeeded) << created.error.value_or("");
  EXPECT_EQ(created.result, json({{"person_id", "p-1"}}));
  lib.done("person.create", create, "2");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 1);

  EXPECT_TRUE(lib.done("person.rename", {{"person_id", "p-1"}, {"name", "Anna"}}, "3").succeeded);
  EXPECT_EQ(lib.db().query_text("SELECT name FROM faces"), "Anna");
  EXPECT_EQ(lib.done("person.rename", {{"person_id", "p-1"}, {"name", "  "}}, "4").error,
            "command payload requires name");

  EXPECT_EQ(lib.done("person.delete", {{"person_id", "p-1"}, {"confirm_delete", "true"}}, "5").error,
            "person deletion was not confirmed");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 1);
  EXPECT_TRUE(lib.done("person.delete", {{"person_id", "p-1"}, {"confirm_delete", true}}, "6").succeeded);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM faces"), 0);
}

TEST(PersonCommands, PayloadChecksComeBeforeTheFaceOperations) {
  CommandLibrary lib;
  lib.done("person.create", {{"person_id", "p-1"}, {"source_id", lib.source()}, {"name", "Ann"}}, "create");
  const auto image = lib.image_asset("a.jpg");
  const auto other = lib.image_asset("b.jpg");
  const auto video = lib.asset_of_video(lib.add_video("c.mp4"));
  struct Case {
    const char* name;
    const char* kind;
    json payload;
    std::string error;
  };
  const Case cases[] = {
      {"two assets", "person.assign_face",
       {{"person_id", "p-1"}, {"asset_ids", {image, other}}, {"face_embedding_id", 1}},
       "assign_face requires exactly one asset_id"},
      {"no detection", "person.assign_face", {{"person_id", "p-1"}, {"asset_ids", {image}}},
       "face_embedding_id is required"},
      {"unknown person", "person.assign_face", {{"person_id", "p-9"}, {"asset_ids", {image}}},
       "faces object p-9 does not exist: no matching row"},
      {"negative candidate", "person.delete_candidate", {{"asset_id", image}, {"face_embedding_id", -3}},
       "face_embedding_id is required"},
      {"video candidate", "person.delete_candidate", {{"asset_id", video}, {"face_embedding_id", 3}},
       "face candidates require an image"},
      {"video in the editor", "person.edit_labels", {{"asset_id", video}}, "the photo editor requires an image"},
      {"additions missing", "person.edit_labels", {{"asset_id", image}, {"removals", json::array()}},
       "additions is required"},
      {"removals not an array", "person.edit_labels", {{"asset_id", image}, {"additions", json::array()}, {"removals", 1}},
       "removals is required"},
      {"label id zero", "person.edit_labels",
       {{"asset_id", image}, {"additions", {{{"face_embedding_id", 0}, {"person_id", "p-1"}}}}, {"removals", json::array()}},
       "face_embedding_id must be positive"},
      {"label id text", "person.edit_labels",
       {{"asset_id", image}, {"additions", {{{"face_embedding_id", "1"}, {"person_id", "p-1"}}}}, {"removals", json::array()}},
       "face_embedding_id is required"},
  };
  int n = 0;
  for (const auto& c : cases)
    EXPECT_EQ(lib.done(c.kind, c.payload, "cmd-" + std::to_string(++n)).error, c.error) << c.name;
}

}  // namespace
}  // namespace kestrova::test
