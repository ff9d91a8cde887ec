// Library commands queued at the index service, end to end: the test host syncs with the fake
// service, its pass pulls each command, runs it and reports the completion. What a command did
// must show through the app's own commands and on its event stream, the inspection views must
// describe the library as the app shows it, with the same ids the sync pushed, and a reviewed
// deletion moves the files to the trash once however often it is delivered, until a restore
// brings them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_cloud/fake_cloud.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "support/host_events.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Solid pictures: the stand-in encoder gives every red one the same vector (whole and as a face
// crop) and every cyan one its opposite, so the reds form one duplicate set and the cyans another.
const std::vector<std::string> kPictures = {"red0.png", "red1.png", "red2.png", "cyan0.png", "cyan1.png"};

// Both tests share this fixture and must call start() first, since it launches the host and fills
// in the folder, device, source and id maps. The host drives the work and the fake service in this
// process records it, so a check can compare three sides: the app's commands, the host's database
// and the rows the service received.
class RemoteCommandsHostTest : public ::testing::Test {
 protected:
  // The extension is registered in the test process because reader() opens the host's database
  // from here. The accepted key must be the one start() hands to the host.
  void SetUp() override {
    ASSERT_TRUE(db::register_vector_extension());
    cloud.accept_app_key("dev-key");
  }
  void TearDown() override {
    // The log lives in the temporary library directory, a member that is destroyed only after
    // TearDown, so this is the last chance to show it. A passing test prints nothing.
    if (!HasFailure()) return;
    std::ifstream log(library.path() / "xdg" / "com.lumenfold.client.app" / "logs" / "app.log");
    std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
  }

  // Sends one app command and unwraps its value. A refused command is recorded as a failure but
  // does not stop the test: the caller then gets the reply's value, or null if there is none.
  json ok(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  // Polls every 100 ms. The condition runs many times, so a failed ok() inside it fails the test
  // even if a later round succeeds.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    return done();
  }

  // Idle means nothing running and nothing waiting. The object check comes first so that a null
  // status from a failed command is not indexed.
  bool queue_idle() {
    const json status = ok("get_queue_status");
    return status.is_object() && status["current_operation"].is_null() && status["pending_count"] == 0;
  }

  // Opens a new connection on each call, so a check reads the rows the host has stored at that
  // moment rather than what a command reported.
  db::Db reader() { return db::open_database_reader(library.path() / "data.db"); }

  // A library of the five pictures, signed in with sync on. With `analyse`, the stand-in models
  // index the pictures and detect one face in each before this returns.
  void start(bool analyse) {
    // The model files are written before the host is launched further down.
    if (analyse) {
      const auto models = library.path() / "models";
      fs::create_directories(models);
      test::make_onnx_model("image", models / local_embeddings::kImageModelFile);
      // One confident face in the upper left of every picture, and one below the score threshold.
      test::make_onnx_model("face", models / local_embeddings::kFaceModelFile,
                            R"({"shape": [1, 2, 6], "values": [64, 64, 320, 320, 0.95, 0, 0, 0, 10, 10, 0.1, 0]})");
    }
    // The widths 40, 41 and 42 make the reds different files of the same colour, so a match
    // between them cannot come from identical bytes.
    test::run_python(R"(
import sys
from PIL import Image
out = sys.argv[1]
for i in range(3):
    Image.new("RGB", (40 + i, 30), (255, 0, 0)).save(f"{out}/red{i}.png")
for i in range(2):
    Image.new("RGB", (40 + i, 30), (0, 255, 255)).save(f"{out}/cyan{i}.png")
)",
                     {photos.path().string()});
    // The host is created only now, with both service addresses pointing at the fake and the
    // pictures already on disk.
    host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                     {"INDEX_SERVER_URL", cloud.index_url()},
                                                                     {"DBUS_SESSION_BUS_ADDRESS", ""}});
    ok("complete_onboarding");
    ok("set_app_key", {{"appKey", "dev-key"}});
    // The settings are read, changed and sent back as a whole, so the fields not named here keep
    // the values the host reported.
    json settings = ok("get_app_settings");
    settings.erase("available_inference_backends");
    settings["local_inference_backend"] = "cpu";
    settings["cloud_sync_enabled"] = true;
    settings["remote_media_access_enabled"] = false;
    settings["use_local_search"] = false;
    // Without `analyse`, indexing and face detection stay off, so that start needs no model files
    // and has no faces to wait for.
    settings["use_local_indexing"] = analyse;
    settings["use_local_face_detection"] = analyse;
    ok("update_app_settings", {{"settings", settings}});
    const json added = ok("add_folder", {{"folderPath", photos.path().string()},
                                         {"toOptimize", false},
                                         {"detectFaces", analyse},
                                         {"maxSideSize", 0}});
    // A fatal assertion leaves only start(), not the test that called it, which is why the tests
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(added.is_object()) << added.dump();
    // Must be set before the first listed_images() call, which passes it to the host.
    folder = added.at("id").get<std::int64_t>();
    // The pictures may appear some time after add_folder returns, so their ids are read only once
    // all five are listed.
    ASSERT_TRUE(eventually([&] { return listed_images().size() == kPictures.size(); }));
    for (const auto& [name, id] : listed_images()) image[name] = id;
    if (analyse) {
      ASSERT_TRUE(eventually([&] {
        if (!queue_idle()) return false;
        for (const auto& [name, id] : image)
          if (ok("get_image_faces", {{"imageId", id}}).size() != 1) return false;
        return true;
      }));
    }
    device = ok("get_sync_status").at("device_id").get<std::string>();
    ASSERT_FALSE(device.empty());
    // The app's commands use numeric ids, the service's commands use text ids. The database links
    // the two through its legacy id columns, and the checks below rely on that link.
    auto conn = reader();
    source = conn.query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder).value();
    for (const auto& [name, id] : image)
      asset[name] = conn.query_text("SELECT id FROM media_assets WHERE legacy_image_id = ?1", id).value();
  }

  // Maps file name to numeric id. The limit of 100 is far above the five pictures, so one page
  // holds them all. A null list gives an empty map, which lets the waits simply try again.
  std::map<std::string, std::int64_t> listed_images() {
    std::map<std::string, std::int64_t> out;
    const json list = ok("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 100}});
    for (const auto& r : list) out[fs::path(r.at("path").get<std::string>()).filename().string()] = r.at("id");
    return out;
  }

  // Queues the command at the service, wakes the host's sync and waits for the first completion
  // the host reports (null when none came).
  json run(const std::string& kind, const json& payload, const std::string& id) {
    {
      // The lock covers only the queueing. It is released before the sync and the wait, so the
      // service's state is not held while the host talks to it.
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().sync.enqueue_command(device, kind, payload, id);
    }
    ok("sync_now");
    const auto completion = cloud.wait_for_completion(id, 60s);
    EXPECT_TRUE(completion.has_value()) << kind << " was not completed";
    if (!completion) return json();
    // A completion without a "succeeded" field counts as a failure too. These checks do not stop
    // the test, so the completion is still returned for the caller to examine.
    EXPECT_EQ(completion->value("succeeded", false), true) << kind << ": " << completion->dump();
    EXPECT_EQ(completion->value("device_id", ""), device) << completion->dump();
    return *completion;
  }
  // Keeps only the result part. Use run() where the whole completion matters, as in the redelivery
  // check.
  json result_of(const std::string& kind, const json& payload, const std::string& id) {
    return run(kind, payload, id).value("result", json());
  }
  // Returns a copy made under the lock, so the caller can go through it while the service keeps
  // running. The id must have been queued before, or at() throws.
  std::vector<json> reports(const std::string& id) {
    std::lock_guard lock(cloud.state().mutex);
    return cloud.state().sync.commands.at(id).reports;
  }
  // A set, so that comparisons do not depend on the order in which rows arrived.
  std::set<std::string> pushed_ids(const std::string& kind) {
    std::lock_guard lock(cloud.state().mutex);
    std::set<std::string> ids;
    for (const auto& [id, payload] : cloud.state().sync.live(device, kind)) ids.insert(id);
    return ids;
  }

  // Members are destroyed in reverse order: the host goes first, then the directories it works in,
  // then the service it talks to. Keep `host` declared after those three.
  fake_cloud::FakeCloud cloud;
  test::TempDir library{"kestrova-remote-host"};
  test::TempDir photos{"kestrova-remote-photos"};
  std::optional<test::HostProcess> host;
  std::int64_t folder = 0;
  std::string device;
  std::string source;
  // The numeric ids go into the app's commands, the text ids below into the service's. Both maps
  // are filled at the end of start()'s waits and are not refreshed later.
  std::map<std::string, std::int64_t> image;  // by file name
  std::map<std::string, std::string> asset;   // by file name
};

// A unit vector of the keyword dimension that is orthogonal to every picture's vector here.
json keyword_embedding() {
  json values = json::array();
  // 1152 entries of size 1/sqrt(1152), about 0.0295, have squares that add up to 1. The 576
  // positive and 576 negative entries cancel, so the product with a vector of equal entries is 0.
  const double a = 1.0 / std::sqrt(1152.0);
  for (int i = 0; i < 1152; ++i) values.push_back(i % 2 == 0 ? a : -a);
  return values;
}

// The order matters: commands first, then a wait for the follow-up work, then the app's answers,
// which serve as the expected values for the views, and last the rows pushed by the sync.
TEST_F(RemoteCommandsHostTest, OrganisationCommandsShowInTheAppAndTheViewsAgreeWithTheSync) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Listening starts before the first command, so an early event is not missed.
  test::HostEvents events(*host);

  // A person, then the face of red0 from the candidate view assigned to it.
  const std::string person = "3d0c5f8e-person-ruby";
  // The caller picks the id and the result echoes it, so the same id can be expected in the views
  // and the pushed rows later. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(result_of("person.create", {{"person_id", person}, {"source_id", source}, {"name", "Ruby"}}, "p-create"),
            (json{{"person_id", person}}));
  const json before = result_of("library.inspect", {{"view", "face_candidates"}, {"source_id", source}}, "faces-1");
  // Five pictures with one face each, and creating a person has not assigned any of them.
  ASSERT_EQ(before.at("page").at("total"), 5) << before.dump();
  std::optional<std::int64_t> red0_face;
  for (const auto& c : before.at("face_candidates")) {
    // Matched by asset id, because the order of the candidates is not assumed.
    if (c.at("asset").at("asset_id") == asset["red0.png"]) red0_face = c.at("face_embedding_id").get<std::int64_t>();
  }
  ASSERT_TRUE(red0_face.has_value()) << before.dump();
  EXPECT_EQ(result_of("person.assign_face",
                      {{"person_id", person}, {"asset_ids", {asset["red0.png"]}}, {"face_embedding_id", *red0_face}},
                      "p-assign"),
            (json{{"person_id", person}}));

  const std::string collection = "9b7e-collection-trip";
  EXPECT_EQ(result_of("collection.create",
                      {{"collection_id", collection},
                       {"source_id", source},
                       {"name", "Trip"},
                       {"asset_ids", {asset["red0.png"], asset["cyan0.png"]}}},
                      "c-create"),
            (json{{"collection_id", collection}}));

  const std::string group = "51aa-group-sunsets";
  EXPECT_EQ(result_of("group.create", {{"group_id", group}, {"source_id", source}, {"name", "Sunsets"}}, "g-create"),
            (json{{"group_id", group}}));
  // Unlike the ids above, the keyword's id is not chosen here but comes back in the result. It is
  // kept to compare with the app's group list and the structure view.
  const json keyword =
      result_of("group.add_keyword", {{"group_id", group}, {"keyword", "sunset"}, {"embedding", keyword_embedding()}},
                "g-keyword");
  ASSERT_TRUE(keyword.is_object() && keyword.contains("keyword_id")) << keyword.dump();
  EXPECT_EQ(keyword.at("group_id"), group);
  EXPECT_TRUE(keyword.at("keyword_id").is_number_integer()) << keyword.dump();

  // Neither picture was a favourite before, so both count as changed.
  EXPECT_EQ(result_of("media.set_favorite", {{"asset_ids", {asset["red1.png"], asset["cyan1.png"]}}, {"favorite", true}},
                      "fav"),
            (json{{"asset_ids", {asset["red1.png"], asset["cyan1.png"]}}, {"changed", 2}, {"favorite", true}}));

  EXPECT_TRUE(eventually([&] { return events.count("library-changed") > 0; }, 30s)) << "no library-changed event";
  // The person's and the group's follow-up runs settle before the views are compared.
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));

  // The app's own commands show each effect.
  std::optional<std::int64_t> ruby;
  // Starts at -1, which no real count can equal. The count is not compared with a fixed number:
  // the other red faces have the same vector as red0's, so the follow-up run may have given them
  // to Ruby as well.
  std::int64_t ruby_images = -1;
  for (const auto& p : ok("list_faces", {{"folderId", folder}})) {
    if (p.at("name") == "Ruby") {
      ruby = p.at("id").get<std::int64_t>();
      ruby_images = p.at("num_images").get<std::int64_t>();
    }
  }
  ASSERT_TRUE(ruby.has_value());
  const json red0_faces = ok("get_image_faces", {{"imageId", image["red0.png"]}});
  ASSERT_EQ(red0_faces.size(), 1u);
  // The view's face_embedding_id and the app's detection id are the same number, while face_id
  // names the person.
  EXPECT_EQ(red0_faces[0].at("id"), *red0_face);
  EXPECT_EQ(red0_faces[0].at("face_id"), *ruby);

  const json collections = ok("list_collections", {{"folderId", folder}, {"loadImages", true}, {"limit", 10}, {"offset", 0}});
  ASSERT_EQ(collections.size(), 1u) << collections.dump();
  EXPECT_EQ(collections[0].at("name"), "Trip");
  std::set<std::int64_t> members;
  for (const auto& i : collections[0].at("images")) members.insert(i.at("id").get<std::int64_t>());
  EXPECT_EQ(members, (std::set<std::int64_t>{image["red0.png"], image["cyan0.png"]}));

  const json groups = ok("list_groups", {{"folderId", folder}});
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  EXPECT_EQ(groups[0].at("name"), "Sunsets");
  ASSERT_EQ(groups[0].at("keywords").size(), 1u);
  const json& stored = groups[0].at("keywords")[0];
  EXPECT_EQ(stored.at("id"), keyword.at("keyword_id"));
  EXPECT_EQ(stored.at("keyword"), "sunset");
  const json sent = keyword_embedding();
  ASSERT_EQ(stored.at("vector").size(), sent.size());
  // The vector was sent as doubles, so both sides are narrowed to float before an exact
  // comparison. The size is asserted first to keep the index in range.
  for (std::size_t i = 0; i < sent.size(); ++i)
    ASSERT_EQ(stored.at("vector")[i].get<float>(), static_cast<float>(sent[i].get<double>())) << i;

  std::set<std::int64_t> favourites;
  for (const auto& i : ok("get_favorite_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}}))
    favourites.insert(i.at("id").get<std::int64_t>());
  EXPECT_EQ(favourites, (std::set<std::int64_t>{image["red1.png"], image["cyan1.png"]}));

  // The structure view outlines the same library, with the coverage the app reports.
  const json structure = result_of("library.inspect", {{"view", "structure"}, {"include_coverage", true}}, "structure");
  ASSERT_EQ(structure.at("sources").size(), 1u) << structure.dump();
  const json& s = structure.at("sources")[0];
  EXPECT_EQ(s.at("id"), source);
  EXPECT_EQ(s.at("device_id"), device);
  EXPECT_EQ(s.at("device_name"), ok("get_sync_status").at("device_name"));
  EXPECT_EQ(s.at("kind"), "filesystem");
  EXPECT_EQ(s.at("locator"), photos.path().string());
  EXPECT_EQ(s.at("active_assets"), 5);
  // Two images, red0 and cyan0, as given when the collection was created.
  EXPECT_EQ(s.at("collections"),
            (json::array({{{"id", collection}, {"name", "Trip"}, {"image_count", 2}, {"video_count", 0}}})));
  const json keywords = json::array({{{"id", keyword.at("keyword_id")}, {"keyword", "sunset"}}});
  // The group was created without time bounds, so they are null both on the group and in its
  // rules. The keyword list likewise appears in both places. The image count is taken from the
  // app's answer, so the two must agree.
  EXPECT_EQ(s.at("groups"), (json::array({{{"id", group},
                                            {"name", "Sunsets"},
                                            {"start_timestamp", nullptr},
                                            {"end_timestamp", nullptr},
                                            {"image_count", groups[0].at("image_count")},
                                            {"video_count", 0},
                                            {"keywords", keywords},
                                            {"rules",
                                             {{"start_timestamp", nullptr},
                                              {"end_timestamp", nullptr},
                                              {"keywords", keywords}}}}})));
  EXPECT_EQ(s.at("people"),
            (json::array({{{"id", person}, {"name", "Ruby"}, {"image_count", ruby_images}, {"video_count", 0}}})));
  // Stays null if the app does not list this source, and the comparison below then fails instead
  // of passing by accident.
  json coverage;
  const json reported = ok("library_coverage");
  for (const auto& c : reported.at("sources")) {
    if (c.at("source_id") != source) continue;
    coverage = c.at("coverage");
    EXPECT_EQ(s.at("display_name"), c.at("name"));
  }
  EXPECT_EQ(s.at("coverage"), coverage) << reported.dump();
  EXPECT_EQ(s.at("coverage").at("known_assets"), 5);
  EXPECT_EQ(s.at("coverage").at("visually_indexed_assets"), 5);

  // Duplicates: the reds and the cyans, as the app lists them.
  const json duplicates = result_of("library.inspect", {{"view", "duplicates"}, {"source_id", source}}, "duplicates");
  // Sets of sets make the order of groups and members irrelevant. Comparing asset_count with the
  // number of distinct ids also catches a picture listed twice in one group.
  std::set<std::set<std::string>> sets;
  for (const auto& set : duplicates.at("duplicate_sets")) {
    std::set<std::string> ids;
    for (const auto& m : set.at("assets")) ids.insert(m.at("asset_id").get<std::string>());
    EXPECT_EQ(set.at("asset_count"), ids.size());
    EXPECT_EQ(set.at("source_id"), source);
    EXPECT_EQ(set.at("device_id"), device);
    sets.insert(ids);
  }
  const std::set<std::string> reds = {asset["red0.png"], asset["red1.png"], asset["red2.png"]};
  const std::set<std::string> cyans = {asset["cyan0.png"], asset["cyan1.png"]};
  EXPECT_EQ(sets, (std::set<std::set<std::string>>{reds, cyans}));
  EXPECT_EQ(duplicates.at("page").at("total_sets"), 2);
  // Three reds and two cyans make five assets in two sets, all returned on the first page.
  EXPECT_EQ(duplicates.at("page").at("total_assets"), 5);
  EXPECT_EQ(duplicates.at("page").at("returned"), 2);
  EXPECT_EQ(duplicates.at("page").at("has_more"), false);
  EXPECT_EQ(ok("get_potential_duplicates", {{"folderId", folder}, {"sort", "most_similar"}}).size(), 2u);

  // Face candidates: exactly the detections the app shows without a person, with their boxes.
  const json after = result_of("library.inspect", {{"view", "face_candidates"}, {"source_id", source}}, "faces-2");
  std::map<std::int64_t, json> unassigned;  // by detection id, from the app
  for (const auto& [name, id] : image) {
    for (const auto& f : ok("get_image_faces", {{"imageId", id}}))
      if (f.at("face_id") == -1) unassigned[f.at("id").get<std::int64_t>()] = f;
  }
  EXPECT_FALSE(unassigned.contains(*red0_face));
  // Equal totals here, together with the membership check in the loop below, tie the view to the
  // app's own list in both directions.
  EXPECT_EQ(after.at("page").at("total"), unassigned.size());
  std::set<std::string> candidate_assets;
  for (const auto& c : after.at("face_candidates")) candidate_assets.insert(c.at("asset").at("asset_id"));
  // The cyan vectors are the opposite of Ruby's red face, so the follow-up run must leave them as
  // candidates. The remaining reds may go either way and are not named.
  EXPECT_TRUE(candidate_assets.contains(asset["cyan0.png"]) && candidate_assets.contains(asset["cyan1.png"]))
      << after.dump();
  for (const auto& c : after.at("face_candidates")) {
    const auto id = c.at("face_embedding_id").get<std::int64_t>();
    ASSERT_TRUE(unassigned.contains(id)) << c.dump();
    const json& f = unassigned[id];
    const auto name = fs::path(c.at("asset").at("locator").get<std::string>()).filename().string();
    EXPECT_EQ(c.at("asset").at("asset_id"), asset[name]);
    EXPECT_EQ(c.at("asset").at("filename"), name);
    // The box is an array in this order, while the app names each edge. Both are read as float so
    // that a difference in number formatting does not matter.
    const char* keys[] = {"x_start", "y_start", "x_end", "y_end"};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.at("bbox")[k].get<float>(), f.at(keys[k]).get<float>()) << keys[k];
  }

  // The ids of the views are the ids of the rows the service received.
  std::set<std::string> entity_ids = {collection, group, person};
  std::set<std::string> set_ids, candidate_ids;
  for (const auto& set : duplicates.at("duplicate_sets")) set_ids.insert(set.at("id").get<std::string>());
  for (const auto& c : after.at("face_candidates")) candidate_ids.insert(c.at("id").get<std::string>());
  // The ids form a set, so equal sizes mean that no id repeats and that the page held every
  // candidate.
  ASSERT_EQ(candidate_ids.size(), unassigned.size());
  // Each round wakes the sync again, since one pass need not push everything. The match is exact,
  // so a leftover row, such as red0's candidate from before the assignment, fails it just like a
  // missing one.
  const bool synced = eventually([&] {
    ok("sync_now");
    return pushed_ids("library_entity") == entity_ids && pushed_ids("duplicate_set") == set_ids &&
           pushed_ids("face_candidate") == candidate_ids;
  });
  EXPECT_TRUE(synced);
  // The same comparisons once more, so that a failure prints the differing ids and not just a
  // false.
  EXPECT_EQ(pushed_ids("library_entity"), entity_ids);
  EXPECT_EQ(pushed_ids("duplicate_set"), set_ids);
  EXPECT_EQ(pushed_ids("face_candidate"), candidate_ids);
  {
    // And each id names the same thing in both.
    std::lock_guard lock(cloud.state().mutex);
    const auto pushed_sets = cloud.state().sync.live(device, "duplicate_set");
    for (const auto& set : duplicates.at("duplicate_sets")) {
      const auto found = pushed_sets.find(set.at("id").get<std::string>());
      // A missing row has already failed the comparison above, so it is skipped here rather than
      // read through the end iterator.
      if (found == pushed_sets.end()) continue;
      EXPECT_EQ(found->second.at("asset_count"), set.at("asset_count"));
      EXPECT_EQ(found->second.at("similarity_score"), set.at("similarity_score"));
    }
    const auto pushed_candidates = cloud.state().sync.live(device, "face_candidate");
    for (const auto& c : after.at("face_candidates")) {
      const auto found = pushed_candidates.find(c.at("id").get<std::string>());
      if (found == pushed_candidates.end()) continue;
      EXPECT_EQ(found->second.at("face_embedding_id"), c.at("face_embedding_id"));
      EXPECT_EQ(found->second.at("asset_id"), c.at("asset").at("asset_id"));
      EXPECT_EQ(found->second.at("bbox"), c.at("bbox"));
    }
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(cloud.state().sync.violations.empty()) << cloud.state().sync.violations.front();
  }
}

// Runs without analysis, as deletion needs only the files and their ids. The steps build on each
// other: the preview yields the plan, applying it yields the recovery ids, and those drive the
// restore.
TEST_F(RemoteCommandsHostTest, AReviewedDeletionTrashesOnceAndARestoreBringsTheFilesBack) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::vector<std::string> doomed = {"cyan0.png", "cyan1.png"};

  const json preview = result_of("media.preview_delete", {{"asset_ids", {asset[doomed[0]], asset[doomed[1]]}}}, "preview");
  ASSERT_TRUE(preview.contains("plan_id")) << preview.dump();
  EXPECT_EQ(preview.at("items").size(), doomed.size()) << preview.dump();
  // The command names the plan from the preview and not the pictures, so what gets deleted is what
  // was previewed.
  const json apply_payload = {{"plan_id", preview.at("plan_id")}, {"confirm_delete_originals", true}};
  const json applied = run("media.apply_delete", apply_payload, "apply");
  ASSERT_TRUE(applied.contains("result")) << applied.dump();
  const json recovery_ids = applied.at("result").at("recovery_ids");
  ASSERT_EQ(recovery_ids.size(), 2u) << applied.dump();

  // The paths are kept because the files are checked again after the second delivery and after the
  // restore.
  struct Trashed {
    fs::path original, trash;
  };
  std::vector<Trashed> trashed;
  {
    auto conn = reader();
    for (const auto& id : recovery_ids) {
      auto row = conn.prepare("SELECT original_path, trash_path, state FROM media_trash WHERE id = ?1");
      row.bind(1, id.get<std::string>());
      ASSERT_TRUE(row.step()) << id;
      EXPECT_EQ(row.column_text(2), "trashed");
      trashed.push_back({row.column_text(0), row.column_text(1)});
    }
  }
  for (const auto& t : trashed) {
    EXPECT_FALSE(fs::exists(t.original)) << t.original;
    EXPECT_TRUE(fs::exists(t.trash)) << t.trash;
  }
  // Five pictures less the two deleted.
  EXPECT_EQ(listed_images().size(), 3u);
  EXPECT_EQ(ok("recovery_history", {{"offset", 0}, {"limit", 20}}).at("items").size(), 2u);

  // Delivered again: the same completion, nothing applied a second time.
  const auto recorded_at = [&] {
    // Gives -1 when there is no receipt. Each call reads the row afresh, so the time before and
    // after the second delivery can be compared.
    return reader().query_int64("SELECT completed_at FROM library_command_receipts WHERE command_id = 'apply'").value_or(-1);
  };
  const auto first_recorded = recorded_at();
  // Queued under the same id, which makes it a repeat of the first command and not a new one. The
  // whole completion must match, including the recovery ids.
  const json again = run("media.apply_delete", apply_payload, "apply");
  EXPECT_EQ(again, applied);
  const auto all = reports("apply");
  // More than two reports are allowed, but each must equal the first.
  EXPECT_GE(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r, applied);
  EXPECT_EQ(reader().query_int64("SELECT COUNT(*) FROM media_trash").value_or(-1), 2);
  // Exactly one receipt also rules out that the two times below match only because both are -1.
  EXPECT_EQ(reader().query_int64("SELECT COUNT(*) FROM library_command_receipts WHERE command_id = 'apply'").value_or(-1), 1);
  EXPECT_EQ(recorded_at(), first_recorded);
  EXPECT_EQ(ok("recovery_history", {{"offset", 0}, {"limit", 20}}).at("items").size(), 2u);
  for (const auto& t : trashed) EXPECT_TRUE(fs::exists(t.trash)) << t.trash;

  for (std::size_t i = 0; i < recovery_ids.size(); ++i) {
    const std::string id = recovery_ids[i];
    // Each restore gets its own command id, "restore-0" and "restore-1", so the second is not
    // taken for a repeat of the first.
    const json restored = result_of("media.restore", {{"recovery_id", id}}, "restore-" + std::to_string(i));
    EXPECT_EQ(restored.value("restored", false), true) << restored.dump();
    EXPECT_EQ(restored.value("recovery_id", ""), id);
  }
  for (const auto& t : trashed) {
    EXPECT_TRUE(fs::exists(t.original)) << t.original;
    EXPECT_FALSE(fs::exists(t.trash)) << t.trash;
  }
  // The files are checked at once, but the listing is polled because the app may take a moment to
  // show them again.
  EXPECT_TRUE(eventually([&] { return listed_images().size() == kPictures.size(); }));
  // Restoring keeps the trash rows and changes their state, so both are still there to count.
  EXPECT_EQ(reader().query_int64("SELECT COUNT(*) FROM media_trash WHERE state = 'restored'").value_or(-1), 2);
}

}  // namespace
}  // namespace kestrova
