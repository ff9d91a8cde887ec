// Generated outputs, the OneDrive export and the indexing loop end to end: the test host against
// the fake cloud, on a replicated OneDrive library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "media/imaging.h"
#include "support/host_process.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kImage1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kImage2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kVideo = "33333333-3333-4333-8333-333333333333";

// The size is a fixed figure that does not follow the bytes served from the media map, and the
// fingerprint is derived from the id, so two assets never share one.
fake_cloud::OneDriveAsset file_with_status(const char* id, const char* name, const char* type, const char* status) {
  fake_cloud::OneDriveAsset asset;
  asset.id = id;
  asset.filename = name;
  asset.media_type = type;
  asset.size = 100;
  asset.fingerprint = std::string("fp-") + id;
  asset.index_status = status;
  return asset;
}

std::string original_jpeg() {
  // 64 x 48 pixels of 3 channels make 9216 samples, all 90: a flat grey picture that is encoded as
  // a real JPEG, so the host has something it can decode.
  imaging::Image picture{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, 90)};
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_jpeg(picture, 90, out, error)) << error;
  return std::string(out.begin(), out.end());
}

// Each test starts with a running host that has signed in to the fake cloud and replicated the
// folder "Trip". Commands go to the host over IPC, while the results are checked in three places:
// the replies, the library database opened from the test process, and the account state inside the
// fake. Indexing runs in the host on its own time, so tests poll for its effects.
class OutputsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    {
      // The fake serves requests from this same state, so it is changed under the lock. The block
      // ends before the host starts, because a lock still held would keep the fake from answering
      // it.
      std::lock_guard lock(cloud.state().mutex);
      auto& account = cloud.state().onedrive;
      account.add_folder("f-trip", "Trip", account.root,
                         {file_with_status(kImage1, "beach day.jpg", "image", "pending"),
                          file_with_status(kImage2, "dunes.jpg", "image", "pending"),
                          file_with_status(kVideo, "clip.mp4", "video", "ready")});
      for (const char* id : {kImage1, kImage2}) {
        fake_cloud::Reply reply;
        reply.body = original_jpeg();
        // Originals are looked up by "<asset id>:original". Only the images get one, as the video
        // is never downloaded in these tests.
        cloud.state().media[std::string(id) + ":original"] = reply;
      }
    }
    host.emplace(dir.path() / "library", std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                             {"INDEX_SERVER_URL", cloud.index_url()},
                                                                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                                             {"KESTROVA_TEST_ONEDRIVE_WAIT_MS", "50"}});
    call("complete_onboarding");
    call("set_app_key", {{"appKey", "dev-key"}});
    // The steps depend on each other: connect yields the session id, poll completes the sign-in
    // with it, and only then can add register the folder and return the source id.
    const json session = onedrive("connect");
    onedrive("poll", {{"session_id", session["session_id"]}});
    source_id = onedrive("add", {{"drive", "drive-1"}, {"item", "f-trip"}})["source_id"];
    for (const auto& folder : call("list_folders")) {
      if (folder["name"] == "Trip") folder_id = folder["id"];
    }
    // folder_id stays 0 when "Trip" was not replicated, and stopping here avoids a confusing
    // failure in the image listing.
    ASSERT_GT(folder_id, 0);
    for (const auto& image : call("list_images", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}})) {
      images[image["path"].get<std::string>()] = image["id"];
    }
    ASSERT_EQ(images.size(), 2u);
  }

  // A refused command is recorded as a failure but does not stop the test: the caller gets null,
  // which iterates as an empty list.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", json());
  }
  json onedrive(const std::string& action, const json& args = json::object()) {
    return call("onedrive_request", {{"action", action}, {"args", args}});
  }
  db::Db open_db() { return std::move(db::open_library_database(dir.path() / "library").value()); }
  // Each call opens a new connection and so sees what the host has committed by then. A query
  // without a value gives -1, which no expected count equals.
  std::int64_t count(const std::string& sql) { return open_db().query_int64(sql).value_or(-1); }
  // images.at throws for a path that is not one of the replicated images, so a mistyped locator
  // ends the test at once.
  json reimagine(const std::string& path) {
    return call("reimagine", {{"prompt", "at sunset"}, {"inputImagePath", path}, {"imageId", images.at(path)},
                              {"rewrite", false}, {"reimagineAspectRatio", nullptr}});
  }
  // The lock is held while `read` runs, so `read` must not call the host: a request the host then
  // makes to the fake would wait for this lock. The result is returned by value, so no reference
  // into the account outlives the lock.
  template <typename F>
  auto with_account(F&& read) {
    std::lock_guard lock(cloud.state().mutex);
    return read(cloud.state().onedrive);
  }

  // Members are destroyed in reverse order: the host goes before the cloud it talks to, and the
  // directory holding its library goes last.
  test::TempDir dir{"kestrova-outputs-host"};
  fake_cloud::FakeCloud cloud;
  std::optional<test::HostProcess> host;
  std::string source_id;
  std::int64_t folder_id = 0;
  std::map<std::string, std::int64_t> images;
};

TEST_F(OutputsHostTest, ReimagineListServeHideExportAndOfflineList) {
  // The file is called "beach day.jpg"; its locator has "+" for the space and must match the
  // replicated path exactly, as it is also the key into `images`.
  const std::string beach = "zelm-cloud://" + std::string(kImage1) + "/beach+day.jpg";
  const json stored = reimagine(beach);
  EXPECT_EQ(stored, "zelm-cloud://output-1/output-1.webp");
  with_account([](auto& account) {
    EXPECT_EQ(account.outputs.size(), 1u);
    EXPECT_EQ(account.outputs.at(0).purpose, "reimagine");
  });

  json listed = call("get_reimagines", {{"folderId", folder_id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["image"]["id"], images.at(beach));
  ASSERT_EQ(listed[0]["reimagines"].size(), 1u);
  const json output = listed[0]["reimagines"][0];
  EXPECT_LT(output["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(output["image_path"], "zelm-cloud://output-1/output-1.webp");
  EXPECT_EQ(output["prompt"], "at sunset");
  // %2F keeps the asset id and the variant together as one path segment.
  auto preview = host->request(boost::beast::http::verb::get, "/__scheme/zelm/output-1%2Fpreview");
  EXPECT_EQ(preview.result(), boost::beast::http::status::ok);
  EXPECT_EQ(preview[boost::beast::http::field::content_type], "image/jpeg");

  call("delete_reimagine", {{"reimagineId", output["id"]}});
  // Deleting only marks the output as hidden at the service, where its entry remains; it
  // disappears from the listing.
  with_account([](auto& account) { EXPECT_TRUE(account.outputs.at(0).hidden); });
  EXPECT_TRUE(call("get_reimagines", {{"folderId", folder_id}}).empty());

  // A collection of the OneDrive library exported with a watermark: each image is uploaded as a
  // "watermark" output, then the videos go to the service.
  const json preset = call("create_watermark", {{"input", {{"name", "Sig"}, {"watermark_type", "text"},
                                                           {"text_content", "K"}, {"text_color", "#FFFFFF"},
                                                           {"mode", "position"}, {"position", "bottom_right"},
                                                           {"tile_spacing_x", 25}, {"tile_spacing_y", 25},
                                                           {"size_percent", 10}, {"opacity", 80}, {"rotation", 0},
                                                           {"margin_percent", 5}}}});
  call("create_collection", {{"folderId", folder_id}, {"name", "Picks"}});
  std::int64_t collection = 0;
  for (const auto& c : call("list_collections", {{"folderId", folder_id}, {"loadImages", false}, {"limit", 10}, {"offset", 0}})) {
    if (c["name"] == "Picks") collection = c["id"];
  }
  ASSERT_GT(collection, 0);
  for (const auto& [path, id] : images) call("add_image_to_collection", {{"collectionId", collection}, {"imageId", id}});
  // Collections take the numeric video id, so it is read from the replicated row of the asset.
  const std::int64_t video = count("SELECT legacy_video_id FROM media_assets WHERE id='" + std::string(kVideo) + "'");
  call("add_video_to_collection", {{"collectionId", collection}, {"videoId", video}});
  // The earlier reimagine upload went to the same path and would otherwise be counted as a
  // watermark.
  cloud.clear_requests();
  const json exported = call("materialize_collection",
                             {{"collectionId", collection}, {"watermarkId", preset["id"]}, {"downloadDirectory", nullptr}});
  EXPECT_TRUE(exported.contains("export_id")) << exported.dump();
  int watermarks = 0;
  std::vector<json> export_commands;
  for (const auto& r : cloud.requests()) {
    if (r.method == "POST" && r.path == "/providers/onedrive/outputs") {
      ++watermarks;
      EXPECT_NE(r.body.find("\"purpose\":\"watermark\""), std::string::npos);
    }
    if (r.method == "POST" && r.path == "/commands") {
      const json body = json::parse(r.body);
      if (body.value("kind", "") == "media.export") export_commands.push_back(body["payload"]);
    }
  }
  EXPECT_EQ(watermarks, 2);
  // The two images were handled by uploads, so a single command remains, and it covers the videos
  // of the collection.
  ASSERT_EQ(export_commands.size(), 1u);
  EXPECT_EQ(export_commands[0]["media_type"], "video");
  EXPECT_EQ(export_commands[0]["selection_type"], "collection");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_output_cache WHERE purpose='watermark'"), 2);

  // With the service unreachable the list comes from the cache.
  reimagine("zelm-cloud://" + std::string(kImage2) + "/dunes.jpg");
  // The count is far beyond what the host will send, so retries and background requests fail as
  // well as the first attempt.
  with_account([](auto& account) { account.faults.reset_count = 1'000'000; });
  listed = call("get_reimagines", {{"folderId", folder_id}});
  // The beach output was hidden earlier, which leaves the new one of dunes.jpg as the only group.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["reimagines"][0]["prompt"], "at sunset");
  with_account([](auto& account) { account.faults.reset_count = 0; });
}

TEST_F(OutputsHostTest, LocalIndexingConfiguresClaimsCompletesAndCounts) {
  fs::create_directories(dir.path() / "library" / "models");
  test::make_onnx_model("image", dir.path() / "library" / "models" / "tessel_image_encoder.onnx");
  {
    // The setting is written straight into the database of the running host, which has to notice
    // it without a restart. The scope closes the connection before the wait begins.
    auto db = open_db();
    db.execute("INSERT INTO app_settings(key,value) VALUES('use_local_indexing','true') "
               "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t indexed = 0;
  // The loop leaves as soon as the count is 3. After 60 seconds it gives up, and the check below
  // reports the count that was reached.
  while (std::chrono::steady_clock::now() < deadline) {
    indexed = count("SELECT indexed_count FROM folders WHERE id=" + std::to_string(folder_id));
    if (indexed == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(indexed, 3);  // the two images indexed here and the video the service had indexed
  // The mode must have changed on both sides: in the cached source here and, below, in the source
  // at the service.
  EXPECT_EQ(count("SELECT inference_mode='local' FROM cloud_source_cache WHERE source_id='" + source_id + "'"), 1);
  with_account([&](auto& account) {
    EXPECT_EQ(account.sources.at(source_id).inference_mode, "local");
    // Only the two pending images were claimed; the video was ready and needed no job.
    EXPECT_EQ(account.indexing.completed.size(), 2u);
    EXPECT_TRUE(account.indexing.failures.empty()) << json(account.indexing.failures).dump();
    for (const auto& done : account.indexing.completed) {
      // A still image yields one segment, with one vector of 1152 numbers.
      EXPECT_EQ(done["result"]["segments"].size(), 1u);
      EXPECT_EQ(done["result"]["segments"][0]["embedding"].size(), 1152u);
    }
  });
  // The host has to stop within 20 seconds and exit with 0 even though its indexing loop has been
  // running.
  EXPECT_EQ(host->terminate(20s), 0);
}

// A device killed in the middle of a job never completes it: the lease runs out at the service,
// the job is offered again, the restarted application completes it once, and the half-written
// original it left in the cache is swept.
TEST_F(OutputsHostTest, AJobOfAKilledDeviceIsOfferedAgainAndCompletedOnce) {
  const fs::path library = dir.path() / "library";
  fs::create_directories(library / "models");
  test::make_onnx_model("image", library / "models" / "tessel_image_encoder.onnx");
  std::string jpeg;
  {
    std::lock_guard lock(cloud.state().mutex);
    // A short lease lets the abandoned job be offered again well within the 60 seconds the test
    // waits for it.
    cloud.state().onedrive.indexing.lease_length = 1500ms;
    // The first original arrives slowly, so the kill finds its download under way.
    auto& reply = cloud.state().media[std::string(kImage1) + ":original"];
    // `slow` replaces the whole reply, so the complete bytes are kept here to be put back before
    // the restart.
    jpeg = reply.body;
    fake_cloud::Reply slow;
    // The picture goes out in pieces of 64 bytes, 200 ms apart: 640 bytes, for example, would take
    // ten pieces and about two seconds, long enough for the 20 ms polling to catch the partial
    // file.
    for (std::size_t at = 0; at < jpeg.size(); at += 64) slow.chunks.push_back(jpeg.substr(at, 64));
    slow.chunk_interval = 200ms;
    reply = slow;
  }
  {
    auto db = open_db();
    db.execute("INSERT INTO app_settings(key,value) VALUES('use_local_indexing','true') "
               "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }
  auto transients = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    // The directory may not exist yet. With the error code the iterator then equals the end and
    // the result is empty, where the plain form would throw.
    for (const auto& entry : fs::directory_iterator(library / "cloud-media", ec)) {
      if (entry.path().filename().string().rfind("tmp-v2-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (transients().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto left = transients();
  // Exactly one partial file means that the kill hits a single download, and its path is kept to
  // check later that the sweep took this very file.
  ASSERT_EQ(left.size(), 1u);
  host.reset();  // SIGKILL
  // The service still has the lease of the dead process and no result, which is the state the
  // restart has to recover from.
  with_account([](auto& account) {
    EXPECT_TRUE(account.indexing.completed.empty());
    EXPECT_EQ(account.indexing.leases.size(), 1u);
  });
  // The sweep takes transients a minute old; the file is aged instead of waiting for it.
  fs::last_write_time(left[0], fs::file_time_type::clock::now() - 5min);
  {
    // With the chunks gone and the body restored, the repeated download arrives in one piece and
    // the second attempt is not slowed down.
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().media[std::string(kImage1) + ":original"].chunks.clear();
    cloud.state().media[std::string(kImage1) + ":original"].body = jpeg;
  }
  // The same library directory is used, so sign-in, source, model and setting are all still there,
  // and no onboarding is repeated.
  host.emplace(library, std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                           {"INDEX_SERVER_URL", cloud.index_url()},
                                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                           {"KESTROVA_TEST_ONEDRIVE_WAIT_MS", "50"}});
  deadline = std::chrono::steady_clock::now() + 60s;
  // The loop ends at two completions of whatever asset; the map below then shows whose they were.
  while (std::chrono::steady_clock::now() < deadline &&
         with_account([](auto& account) { return account.indexing.completed.size(); }) < 2) {
    std::this_thread::sleep_for(50ms);
  }
  with_account([](fake_cloud::OneDriveAccount& account) {
    std::map<std::string, int> per_asset;
    for (const auto& done : account.indexing.completed) ++per_asset[done["asset_id"].get<std::string>()];
    // Comparing the whole map catches both mistakes: an image completed twice would show a count
    // of 2, and one never completed would be absent.
    EXPECT_EQ(per_asset, (std::map<std::string, int>{{kImage1, 1}, {kImage2, 1}}));
  });
  EXPECT_FALSE(fs::exists(left[0]));
  // The second run must not leave partial files of its own once both originals have been fetched.
  EXPECT_TRUE(transients().empty());
}

}  // namespace
}  // namespace kestrova
