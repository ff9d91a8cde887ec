// The media kinds of library commands on real files: opening, exporting a collection, the
// reviewed deletion from preview to trash, its place in the history, and the restore.
#include <gtest/gtest.h>

#include "base/library_dir.h"
#include "library_commands_fixture.h"
#include "media/media_links.h"

namespace kestrova::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Opening and exporting read the application's library directory, which a process records once:
// only this fixture sets it.
struct OpenAndExportTest : ::testing::Test {
  // Points the process at this library's directory before any command runs. ASSERT stops the setup
  // if that is refused, since open and export would then read some other directory.
  void SetUp() override {
    ASSERT_EQ(library_dir::set_app_data_dir(lib.library_dir()), std::nullopt);
    // Replaces the real launcher with one that records each argument list and starts no program.
    // Returning nullopt is the no-error answer, so media.open goes on to report success.
    media_links::set_program_launcher([this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      launched.push_back(argv);
      return std::nullopt;
    });
  }
  // The recording launcher captures this fixture by pointer, so it has to be replaced before the
  // fixture is destroyed. An empty function takes its place.
  void TearDown() override { media_links::set_program_launcher({}); }
  FileLibrary lib;
  std::vector<std::vector<std::string>> launched;
};

// Uses one asset for both commands, and runs each of them twice under one id to tell a replay from
// a second run.
TEST_F(OpenAndExportTest, OpenAndExportWorkOnThisDevicesFiles) {
  lib.add_image_file("a.jpg", "first photo");
  const auto a = lib.asset_of_path("a.jpg");

  const auto opened = lib.done("media.open", {{"asset_id", a}}, "open-1");
  ASSERT_TRUE(opened.succeeded) << opened.error.value_or("");
  EXPECT_EQ(opened.result->at("asset_id"), a);
  EXPECT_EQ(opened.result->at("device_id"), lib.device_id());
  EXPECT_EQ(opened.result->at("open"), true);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", lib.path_of("a.jpg").string()}));
  // The kind, payload and id all match the first call, so the stored completion answers it. The
  // evidence is the launcher's record, which stays at one entry.
  lib.done("media.open", {{"asset_id", a}}, "open-1");
  EXPECT_EQ(launched.size(), 1u) << "a replay opens nothing";

  ASSERT_TRUE(lib.done("collection.create",
                       {{"collection_id", "c-1"}, {"source_id", lib.source()}, {"name", "Best of"}, {"asset_ids", {a}}},
                       "create")
                  .succeeded);
  // Kept in one variable because the replay below must present exactly the same arguments under
  // export-1.
  const json selection = {{"selection_type", "collection"}, {"selection_id", "c-1"}};
  const auto exported = lib.done("media.export", selection, "export-1");
  ASSERT_TRUE(exported.succeeded) << exported.error.value_or("");
  EXPECT_EQ(exported.result->at("exported"), 1);
  EXPECT_EQ(exported.result->at("failed"), 0);
  const fs::path destination = exported.result->at("destination").get<std::string>();
  ASSERT_TRUE(fs::is_directory(destination));
  // rfind with position 0 matches only at the start, so this is a prefix test. The added slash
  // keeps a sibling out: with the folder /x/photos, the path /x/photos2/out does not pass.
  EXPECT_EQ(destination.string().rfind(lib.folder().string() + "/", 0), 0u) << "an export lands in its selection's folder";
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(destination)) {
    // Other files in the destination are neither counted nor refused; the test only fixes how many
    // .jpg copies there are and what they contain.
    if (entry.path().extension() != ".jpg") continue;
    ++copies;
    EXPECT_EQ(read_text_file(entry.path()), "first photo");
  }
  EXPECT_EQ(copies, 1u);
  // The whole result is compared, destination included, so the replay has to name the directory of
  // the first export.
  EXPECT_EQ(lib.done("media.export", selection, "export-1").result, exported.result);
  // A fresh id is needed here: under export-1 the changed selection_type would be judged as a
  // reuse of the id and not by the selection check.
  EXPECT_EQ(lib.done("media.export", {{"selection_type", "album"}, {"selection_id", "c-1"}}, "export-2").error,
            "selection_type must be collection or group");
}

// Follows one plan id and then one recovery id through the commands: the preview yields the plan,
// the apply turns it into a trash entry, and history and restore are asked about that entry. The
// second image then takes the duplicates route.
TEST(MediaCommands, ADeletionGoesFromPreviewToTrashToHistoryAndBack) {
  FileLibrary lib;
  lib.add_image_file("a.jpg", "first photo");
  lib.add_image_file("b.jpg", "second photo");
  const auto a = lib.asset_of_path("a.jpg");
  const auto b = lib.asset_of_path("b.jpg");

  const auto preview = lib.done("media.preview_delete", {{"asset_ids", {a}}}, "preview-1");
  ASSERT_TRUE(preview.succeeded) << preview.error.value_or("");
  // The plan id is all that links the preview to the apply; the apply payload names no assets
  // itself.
  const std::string plan = preview.result->at("plan_id");
  EXPECT_TRUE(fs::exists(lib.path_of("a.jpg"))) << "a preview moves nothing";

  const json apply = {{"plan_id", plan}, {"confirm_delete_originals", true}};
  const auto applied = lib.done("media.apply_delete", apply, "apply-1");
  ASSERT_TRUE(applied.succeeded) << applied.error.value_or("");
  ASSERT_EQ(applied.result->at("recovery_ids").size(), 1u);
  // This id is both the name of the entry's directory under .zelm-trash and the key that
  // media.restore takes.
  const std::string entry = applied.result->at("recovery_ids")[0];
  EXPECT_FALSE(fs::exists(lib.path_of("a.jpg")));
  const fs::path trashed = lib.folder() / ".zelm-trash" / entry / "a.jpg";
  EXPECT_EQ(read_text_file(trashed), "first photo");
  // Two images were added and one was deleted, so the row of b.jpg is the one left. The image row
  // goes together with the file.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 1);
  // Delivered again, the apply replays: the same outcome, not "already applied".
  EXPECT_EQ(lib.done("media.apply_delete", apply, "apply-1").result, applied.result);

  const auto history = lib.done("library.history", {{"limit", 10}}, "history-1");
  ASSERT_TRUE(history.succeeded) << history.error.value_or("");
  bool listed = false;
  // Searches the serialized item for the entry id, so the test does not depend on which member of
  // a history item carries it.
  for (const auto& item : history.result->at("items")) listed = listed || item.dump().find(entry) != std::string::npos;
  EXPECT_TRUE(listed) << history.result->dump();

  const auto restored = lib.done("media.restore", {{"recovery_id", entry}}, "restore-1");
  ASSERT_TRUE(restored.succeeded) << restored.error.value_or("");
  EXPECT_EQ(restored.result->at("restored"), true);
  EXPECT_EQ(read_text_file(lib.path_of("a.jpg")), "first photo");
  // The restore brings back the database row as well as the file, so the count goes from 1 to 2
  // again.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(lib.done("media.restore", {{"recovery_id", entry}}, "restore-1").result, restored.result);

  // The duplicates form of the apply checks the plan's assets, then deletes the same way.
  const auto second = lib.done("media.preview_delete", {{"asset_ids", {b}}}, "preview-2");
  // The asset is listed twice although the plan was made for it once. The command is expected to
  // accept the repetition and delete the file once.
  const json by_duplicates = {{"plan_id", second.result->at("plan_id")}, {"confirm_delete_originals", true},
                              {"asset_ids", {b, b}}};
  const auto deleted = lib.done("duplicates.delete_assets", by_duplicates, "duplicates-1");
  ASSERT_TRUE(deleted.succeeded) << deleted.error.value_or("");
  EXPECT_FALSE(fs::exists(lib.path_of("b.jpg")));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM library_command_claims"), 0);
}

}  // namespace
}  // namespace kestrova::test
