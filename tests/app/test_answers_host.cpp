// Commands given an id that names nothing, or an empty name, through the test host: each answer
// says what is wrong, in words the page has in its dictionary, instead of a database's text, a
// folder-permission hint or a success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/host_process.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which json::parse then rejects with an
// exception, so a missing dictionary still fails the test.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Throws rather than records a failure, so a set-up call that goes wrong ends the test there, with
// the reply in the message, instead of handing a null id to later calls. A reply without "ok"
// counts as failed.
json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

// Builds a small real library through the host first, then sends a table of bad commands to that
// same process. Within a case the other arguments are usable, so the answer has to be about the
// one bad value.
TEST(AnswersThroughTheHost, UnknownIdsAndEmptyNamesSayWhatIsWrong) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library", photos = dir.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  // One picture is enough: the wait below looks for an images_count of exactly 1.
  test::write_jpeg(photos / "a.jpg", test::noise_image(40, 30, 3, 1));
  test::HostProcess host(library, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
  const std::int64_t folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                               {"folderName", nullptr},
                                                               {"toOptimize", false},
                                                               {"detectFaces", false},
                                                               {"maxSideSize", 1920}}),
                                       "add_folder")["id"];
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // add_folder can answer before the scan has counted the picture, so the folder list is polled
  // every 100 ms until it shows. Without this wait, list_images below could come back empty and
  // have no element 0.
  for (;;) {
    bool scanned = false;
    for (const auto& f : value_of(host.ipc("list_folders", json::object()), "list_folders"))
      scanned = scanned || (f["id"] == folder && f["images_count"] == 1);
    if (scanned) break;
    // The assertion returns from the test, which also ends this otherwise endless loop after 60 s.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  // A real image id, so that adding it to an unknown collection or group can fail only over the
  // collection or group.
  const std::int64_t image =
      value_of(host.ipc("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 1}}), "list_images")[0]["id"];
  value_of(host.ipc("create_group", {{"folderId", folder}, {"name", "Trip"}}), "create_group");
  // A real group id lets the rename_group case with an empty name get past the question of whether
  // the group exists.
  const std::int64_t group = value_of(host.ipc("list_groups", {{"folderId", folder}}), "list_groups")[0]["id"];

  // Stands for a folder, collection, group or image that does not exist; this new library has one
  // folder, one picture and one group.
  const std::int64_t gone = 999999;
  // Complete apart from the name, so a refusal of the colour, the mode or a number would show up
  // as a wrong message.
  json watermark = {{"name", ""},          {"watermark_type", "text"}, {"text_content", "Kestrova"},
                    {"text_color", "#FF0000"}, {"mode", "tiled"},       {"position", "bottom_right"},
                    {"tile_spacing_x", 25},  {"tile_spacing_y", 25},    {"size_percent", 10},
                    {"opacity", 80},         {"rotation", 0},           {"margin_percent", 5}};
  json blank_watermark = watermark;
  // Only whitespace: the commands must treat a blank name like an empty one, which the collection
  // and group cases also check with spaces and a tab.
  blank_watermark["name"] = " \t ";
  const std::string refresh = "Refresh the page and try again";
  const std::string enter_name = "Enter a name and try again";
  // A row holds the command, its arguments and the two texts expected back. Unknown ids and stale
  // plans ask for a page refresh, blank names for a name.
  const struct {
    const char* command;
    json args;
    std::string display;
    std::string action;
  } cases[] = {
      {"apply_media_deletion", {{"planId", "no-such-plan"}, {"includeFavorites", false}},
       "This deletion preview no longer exists; preview the deletion again", refresh},
      {"restore_recovery", {{"recoveryId", "no-such-entry"}}, "This item is no longer in the recovery history", refresh},
      {"create_collection", {{"folderId", folder}, {"name", ""}}, "A collection name cannot be empty", enter_name},
      {"create_collection", {{"folderId", folder}, {"name", "  \t"}}, "A collection name cannot be empty", enter_name},
      {"create_collection", {{"folderId", gone}, {"name", "Trip"}}, "This folder no longer exists", refresh},
      {"add_image_to_collection", {{"collectionId", gone}, {"imageId", image}}, "This collection no longer exists",
       refresh},
      {"delete_collection", {{"collectionId", gone}}, "This collection no longer exists", refresh},
      {"create_group", {{"folderId", folder}, {"name", " "}}, "A group name cannot be empty", enter_name},
      {"create_group", {{"folderId", gone}, {"name", "Trip"}}, "This folder no longer exists", refresh},
      {"rename_group", {{"groupId", group}, {"name", ""}}, "A group name cannot be empty", enter_name},
      {"rename_group", {{"groupId", gone}, {"name", "Trip"}}, "This group no longer exists", refresh},
      {"add_image_to_group", {{"groupId", gone}, {"imageId", image}}, "This group no longer exists", refresh},
      {"delete_image_from_group", {{"groupId", gone}, {"imageId", image}}, "This group no longer exists", refresh},
      {"delete_group", {{"groupId", gone}}, "This group no longer exists", refresh},
      {"update_group_timestamps", {{"groupId", gone}, {"startTimestamp", 1000}, {"endTimestamp", 2000}},
       "This group no longer exists", refresh},
      {"preview_media_deletion", {{"imageIds", {gone}}, {"videoIds", json::array()}},
       "This item is no longer in the library", refresh},
      {"create_watermark", {{"input", watermark}}, "Please enter a name for the watermark", enter_name},
      {"create_watermark", {{"input", blank_watermark}}, "Please enter a name for the watermark", enter_name},
      {"delete_reimagine", {{"reimagineId", 4242}}, "This generated picture no longer exists", refresh},
  };
  // Read from the source tree, so the test compares with the dictionary as it stands there. The
  // lookups below use the English text itself as the key, so rewording an answer without changing
  // the dictionary fails here.
  const json dictionary = json::parse(text_of(test::source_dir() / "frontend/src/i18n/locales/en.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const json reply = host.ipc(c.command, c.args);
    // The default of true makes a reply without "ok" fail as well. Being an assertion, it ends the
    // whole test, since the checks below need an error object.
    ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
    EXPECT_EQ(reply["error"]["display_message"], c.display);
    EXPECT_EQ(reply["error"]["action"], c.action);
    EXPECT_TRUE(dictionary.contains(c.display));
    EXPECT_TRUE(dictionary.contains(c.action));
  }
  // Nothing was written by the refusals.
  EXPECT_EQ(value_of(host.ipc("list_groups", {{"folderId", folder}}), "list_groups").size(), 1u);
  // Both create_watermark cases were refused, so no row may be left. The single group counted
  // above is likewise the one made during set-up.
  EXPECT_TRUE(value_of(host.ipc("list_watermarks", json::object()), "list_watermarks").empty());

}

}  // namespace
}  // namespace kestrova
