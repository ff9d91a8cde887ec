// People and potential duplicates through the test host, with the stand-in face detector and image
// encoder analysing real files: one face named as a person brings that person's other faces in
// once ExtendFaces has run, a face taken off the person stays off through later runs, and the
// folder's look-alike pictures are listed as duplicates until a pair is marked as different.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Solid pictures: every red one embeds (whole and as a face crop) to the same vector and every
// cyan one to its opposite, so the reds are one person and one duplicate set, the cyans another.
// Their sizes differ so that no two files are byte-identical.
const std::vector<std::string> kRed = {"red0.png", "red1.png", "red2.png"};
const std::vector<std::string> kCyan = {"cyan0.png", "cyan1.png"};

class FacesHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::register_vector_extension()); }
  void TearDown() override {
    if (!HasFailure()) return;
    std::ifstream log(library.path() / "xdg" / "com.lumenfold.client.app" / "logs" / "app.log");
    std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
  }

  json ok(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  // Polls `done` every 100 ms until it holds (true) or the time is up (false).
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  bool queue_idle() {
    const json status = ok("get_queue_status");
    return status.is_object() && status["current_operation"].is_null() && status["pending_count"] == 0;
  }

  // The only detection of an image (fails the test unless there is exactly one).
  json face_of(std::int64_t image) {
    const json faces = ok("get_image_faces", {{"imageId", image}});
    EXPECT_EQ(faces.size(), 1u) << faces.dump();
    return faces.empty() ? json::object() : faces[0];
  }

  std::int64_t person_of(std::int64_t image) { return face_of(image).value("face_id", std::int64_t{-2}); }

  std::map<std::string, std::int64_t> image_ids() {
    db::Db conn = std::move(db::open_library_database(library.path()).value());
    auto q = conn.prepare("SELECT id, path FROM images ORDER BY id");
    std::map<std::string, std::int64_t> out;
    while (q.step()) out[std::filesystem::path(q.column_text(1)).filename().string()] = q.column_int64(0);
    return out;
  }

  // The person named `name` in the folder (0 when there is none).
  std::int64_t person_named(std::int64_t folder, const std::string& name) {
    for (const json& p : ok("list_faces", {{"folderId", folder}}))
      if (p.value("name", "") == name) return p.at("id").get<std::int64_t>();
    return 0;
  }

  std::set<std::set<std::int64_t>> duplicate_sets(std::int64_t folder) {
    std::set<std::set<std::int64_t>> out;
    for (const json& set : ok("get_potential_duplicates", {{"folderId", folder}, {"sort", "most_similar"}})) {
      std::set<std::int64_t> members;
      for (const json& image : set) members.insert(image.at("id").get<std::int64_t>());
      out.insert(members);
    }
    return out;
  }

  fake_cloud::FakeCloud cloud;
  test::TempDir library{"kestrova-faces-host"};
  test::TempDir photos{"kestrova-faces-photos"};
  std::optional<test::HostProcess> host;
};

TEST_F(FacesHostTest, PeopleExtendFromOneFaceAndDuplicatesCanBeDismissed) {
  const auto models = library.path() / "models";
  std::filesystem::create_directories(models);
  test::make_onnx_model("image", models / local_embeddings::kImageModelFile);
  // One confident face in the upper left of every picture, and one below the score threshold.
  test::make_onnx_model("face", models / local_embeddings::kFaceModelFile,
                        R"({"shape": [1, 2, 6], "values": [64, 64, 320, 320, 0.95, 0, 0, 0, 10, 10, 0.1, 0]})");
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

  host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                   {"INDEX_SERVER_URL", cloud.index_url()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ok("complete_onboarding");
  ok("update_app_settings", {{"settings",
                              {{"local_inference_backend", "cpu"},
                               {"cloud_sync_enabled", false},
                               {"remote_media_access_enabled", false},
                               {"use_local_search", false},
                               {"use_local_indexing", true},
                               {"use_local_face_detection", true},
                               {"gallery_size", "md"}}}});
  const json added = ok("add_folder", {{"folderPath", photos.path().string()},
                                       {"toOptimize", false},
                                       {"detectFaces", true},
                                       {"maxSideSize", 0}});
  ASSERT_TRUE(added.is_object()) << added.dump();
  const auto folder = added.at("id").get<std::int64_t>();
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));

  auto ids = image_ids();
  ASSERT_EQ(ids.size(), kRed.size() + kCyan.size());
  for (const auto& [name, id] : ids) EXPECT_EQ(person_of(id), -1) << name << " starts without a person";

  // A person from one red face: the extension assigns the other reds and leaves the cyans alone.
  ok("create_face", {{"folderId", folder}, {"name", "Ruby"}});
  const std::int64_t ruby = person_named(folder, "Ruby");
  ASSERT_GT(ruby, 0);
  const json first = face_of(ids["red0.png"]);
  ok("add_image_to_face", {{"faceId", ruby}, {"embeddingId", first.at("id")}, {"imageId", ids["red0.png"]}});
  EXPECT_TRUE(eventually([&] { return person_of(ids["red1.png"]) == ruby && person_of(ids["red2.png"]) == ruby; }))
      << face_of(ids["red1.png"]).dump() << face_of(ids["red2.png"]).dump();
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));
  for (const auto& name : kCyan) EXPECT_EQ(person_of(ids[name]), -1) << name;
  EXPECT_EQ(ok("list_face_images", {{"faceId", ruby}, {"limit", 10}, {"offset", 0}}).size(), 3u);

  // Taking red2 off the person, then naming a cyan face: the run that brings in the other cyan
  // comes after the removal, and red2 stays off.
  const json removed = face_of(ids["red2.png"]);
  ok("delete_image_from_face", {{"faceId", ruby}, {"imageId", ids["red2.png"]}, {"embeddingId", removed.at("id")}});
  ok("create_face", {{"folderId", folder}, {"name", "Teal"}});
  const std::int64_t teal = person_named(folder, "Teal");
  ASSERT_GT(teal, 0);
  ok("add_image_to_face",
     {{"faceId", teal}, {"embeddingId", face_of(ids["cyan0.png"]).at("id")}, {"imageId", ids["cyan0.png"]}});
  EXPECT_TRUE(eventually([&] { return person_of(ids["cyan1.png"]) == teal; }));
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));
  EXPECT_EQ(person_of(ids["red2.png"]), -1);
  EXPECT_EQ(person_of(ids["red1.png"]), ruby);
  EXPECT_EQ(ok("list_face_images", {{"faceId", ruby}, {"limit", 10}, {"offset", 0}}).size(), 2u);

  // Potential duplicates: the reds and the cyans; marking the cyans as different leaves the reds.
  const std::set<std::int64_t> reds = {ids["red0.png"], ids["red1.png"], ids["red2.png"]};
  const std::set<std::int64_t> cyans = {ids["cyan0.png"], ids["cyan1.png"]};
  EXPECT_EQ(duplicate_sets(folder), (std::set<std::set<std::int64_t>>{reds, cyans}));
  EXPECT_TRUE(ok("set_non_duplicates", {{"imageIds", {ids["cyan0.png"], ids["cyan1.png"]}}}).is_null());
  EXPECT_EQ(duplicate_sets(folder), (std::set<std::set<std::int64_t>>{reds}));
}

// A picture rewritten with another picture's content, while the application runs and while it is
// closed: its vector, its cloud segment and its faces all come from the new content. The stand-in
// face detector places its face by the picture's mean colour, so the red picture's face and the
// cyan one's are in different places, and the person made from the red face loses the picture.
TEST_F(FacesHostTest, AnEditedPictureTakesItsNewContentsVectorSegmentAndFaces) {
  cloud.accept_app_key("faces-key");
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "edited while closed, then started again" : "edited while running");
    test::TempDir lib{"kestrova-edit-lib"};
    test::TempDir pics{"kestrova-edit-photos"};
    const auto models = lib.path() / "models";
    std::filesystem::create_directories(models);
    test::make_onnx_model("image", models / local_embeddings::kImageModelFile);
    test::make_onnx_model("face", models / local_embeddings::kFaceModelFile,
                          R"({"shape": [1, 2, 6], "values": [64, 64, 320, 320, 0.95, 0, 0, 0, 10, 10, 0.1, 0],)"
                          R"( "shift": [240, 0, 240, 0, 0, 0, 0, 0, 0, 0, 0, 0]})");
    test::run_python(R"(
import sys
from PIL import Image
out = sys.argv[1]
Image.new("RGB", (40, 30), (255, 0, 0)).save(f"{out}/red0.png")
Image.new("RGB", (41, 30), (255, 0, 0)).save(f"{out}/red1.png")
Image.new("RGB", (42, 30), (0, 255, 255)).save(f"{out}/cyan0.png")
)",
                     {pics.path().string()});
    const std::map<std::string, std::string> env{{"SERVER_URL", cloud.api_url()},
                                                 {"INDEX_SERVER_URL", cloud.index_url()},
                                                 {"KESTROVA_TEST_SYNC_TIMINGS", "200"},
                                                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
    auto db = [&] { return std::move(db::open_library_database(lib.path()).value()); };
    auto id_of = [&](const std::string& name) {
      return db().query_int64("SELECT id FROM images WHERE path = ?1", (pics.path() / name).string()).value_or(0);
    };
    auto asset_of = [&](std::int64_t image) {
      return db().query_text("SELECT id FROM media_assets WHERE legacy_image_id = ?1", image).value_or("");
    };
    auto face_vector = [&](std::int64_t image) {
      auto conn = db();
      auto row = conn.prepare("SELECT vector FROM face_image_embeddings WHERE image_id = ?1");
      row.bind(1, image);
      if (!row.step()) return std::vector<std::uint8_t>{};
      return row.column_blob(0);
    };
    // The embedding the service holds in the picture's live segment ("" when it holds none).
    auto cloud_embedding = [&](std::int64_t image) {
      const std::string asset = asset_of(image);
      const std::string device =
          db().query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'").value_or("");
      std::lock_guard lock(cloud.state().mutex);
      for (const auto& [id, payload] : cloud.state().sync.live(device, "segment"))
        if (payload.value("asset_id", "") == asset && payload["embedding"].is_string())
          return payload["embedding"].get<std::string>();
      return std::string();
    };
    auto settled = [&] {
      return db().query_int64("SELECT COUNT(*) FROM images WHERE face_processed = 1").value_or(0) == 3 &&
             db().query_int64("SELECT COUNT(*) FROM image_embeddings").value_or(0) == 3 && queue_idle() &&
             db().query_int64("SELECT COUNT(*) FROM sync_outbox").value_or(-1) == 0;
    };

    host.emplace(lib.path(), env);
    ok("complete_onboarding");
    ok("set_app_key", {{"appKey", "faces-key"}});
    ok("update_app_settings", {{"settings",
                                {{"local_inference_backend", "cpu"},
                                 {"cloud_sync_enabled", true},
                                 {"remote_media_access_enabled", false},
                                 {"use_local_search", true},
                                 {"use_local_indexing", true},
                                 {"use_local_face_detection", true},
                                 {"gallery_size", "md"}}}});
    const json added = ok("add_folder", {{"folderPath", pics.path().string()},
                                         {"toOptimize", false},
                                         {"detectFaces", true},
                                         {"maxSideSize", 0}});
    ASSERT_TRUE(added.is_object()) << added.dump();
    const auto folder = added.at("id").get<std::int64_t>();
    ASSERT_TRUE(eventually([&] { return id_of("cyan0.png") > 0 && settled() && !cloud_embedding(id_of("red0.png")).empty(); }, 90s));
    const std::int64_t red0 = id_of("red0.png"), red1 = id_of("red1.png"), cyan0 = id_of("cyan0.png");
    const std::string red_embedding = cloud_embedding(red0);
    const std::string cyan_embedding = cloud_embedding(cyan0);
    ASSERT_NE(red_embedding, cyan_embedding);
    const auto red_face = face_vector(red0);
    const auto cyan_face = face_vector(cyan0);
    ASSERT_FALSE(red_face.empty());
    ASSERT_NE(red_face, cyan_face);

    ok("create_face", {{"folderId", folder}, {"name", "Ruby"}});
    const std::int64_t ruby = person_named(folder, "Ruby");
    ASSERT_GT(ruby, 0);
    // Both red faces are given to Ruby by hand: the other picture's assignment must stay.
    ok("add_image_to_face", {{"faceId", ruby}, {"embeddingId", face_of(red0).at("id")}, {"imageId", red0}});
    ok("add_image_to_face", {{"faceId", ruby}, {"embeddingId", face_of(red1).at("id")}, {"imageId", red1}});
    ASSERT_TRUE(eventually([&] { return person_of(red0) == ruby && person_of(red1) == ruby && queue_idle(); }));

    // red0.png becomes a copy of cyan0.png.
    if (restarted) host.reset();
    const auto edited = pics.path() / "red0.png";
    std::filesystem::copy_file(pics.path() / "cyan0.png", pics.path() / "edit.tmp");
    std::filesystem::rename(pics.path() / "edit.tmp", edited);
    if (restarted) host.emplace(lib.path(), env);
    const std::string cyan_hash = db().query_text("SELECT hash FROM images WHERE id = ?1", cyan0).value_or("");
    ASSERT_TRUE(eventually(
        [&] {
          return db().query_text("SELECT hash FROM images WHERE id = ?1", red0).value_or("") == cyan_hash &&
                 settled() && cloud_embedding(red0) == cyan_embedding;
        },
        90s))
        << "the service's segment for the edited picture: " << cloud_embedding(red0).substr(0, 40);

    EXPECT_EQ(id_of("red0.png"), red0) << "the row keeps its id";
    bool equal_found = false;
    for (const json& hit : ok("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 3}, {"imageId", red0}}))
      if (hit.value("id", std::int64_t{0}) == cyan0) equal_found = hit.value("distance", 1.0) < 1e-6;
    EXPECT_TRUE(equal_found) << "find similar does not give the picture it now equals at distance 0";
    EXPECT_EQ(face_vector(red0), cyan_face);
    EXPECT_EQ(person_of(red0), -1) << "the face found in the new picture is no one's yet";
    std::set<std::int64_t> rubys;
    for (const json& image : ok("list_face_images", {{"faceId", ruby}, {"limit", 10}, {"offset", 0}}))
      rubys.insert(image.at("id").get<std::int64_t>());
    EXPECT_EQ(rubys, (std::set<std::int64_t>{red1}));
    host.reset();
  }
}

}  // namespace
}  // namespace kestrova
