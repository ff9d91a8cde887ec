// The Photos library through the test host: first with the production (unsupported) bridge, then
// with the scripted one, where a whole-library source is added, scanned, served and rescanned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

// Drives a separate host process the way a client would, with commands over IPC and media over
// HTTP. The scripted library is posted to a test endpoint before a source is added; without that
// the host keeps its production bridge. Adding or syncing starts work in the host's queue, so
// tests wait for the queue to go idle before they read rows, files or export counts. State on disk
// belongs to the temporary directory and outlives the process, which the last test uses to kill
// one host and start another on the same library.
json photos(HostProcess& host, const std::string& action, const json& args = json::object()) {
  return host.ipc("apple_photos_request", {{"action", action}, {"args", args}});
}

// Photos refusals share the method name and the action and carry no code, so only the text tells
// them apart. A reply without "ok" is read as a success and fails here. The ASSERT leaves only
// this helper; the calling test goes on.
void expect_photos_error(const json& reply, const std::string& text) {
  ASSERT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply["error"]["method_name"], "apple_photos");
  EXPECT_EQ(reply["error"]["display_message"], text);
  EXPECT_EQ(reply["error"]["action"], "Try again");
  EXPECT_FALSE(reply["error"].contains("code"));
}

// Both conditions are needed: an operation may be running with nothing pending, or work may be
// waiting before it starts.
bool queue_idle(HostProcess& host) {
  json status = host.ipc("get_queue_status", json::object())["value"];
  return status["current_operation"].is_null() && status["pending_count"] == 0;
}

// Polls every 100 ms for up to 60 seconds. On a timeout the ASSERT returns from this function
// only, so the caller's own checks still run and may fail too.
void wait_idle(HostProcess& host) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!queue_idle(host)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "queue never went idle";
    std::this_thread::sleep_for(100ms);
  }
}

TEST(PhotosThroughTheHost, UnsupportedBridgeRefusesEverythingButStatus) {
  test::TempDir dir;
  HostProcess host(dir.path());
  json status = photos(host, "status");
  ASSERT_TRUE(status["ok"]) << status.dump();
  EXPECT_EQ(status["value"], json({{"supported", false}, {"authorization", "not_determined"}, {"sources", json::array()}}));
  expect_photos_error(photos(host, "authorize"), "Apple Photos is available on macOS only");
  expect_photos_error(photos(host, "albums"), "Apple Photos is available on macOS only");
  // Unlike the two calls above, add is refused for lack of access, not for the platform.
  expect_photos_error(photos(host, "add"), "Allow full Photos access in macOS System Settings before adding a library");
  // The refused add must leave nothing behind, neither a folder row nor a sources directory.
  EXPECT_EQ(host.ipc("list_folders", json::object())["value"], json::array());
  EXPECT_FALSE(fs::exists(dir.path() / "apple-photos-sources"));
  // Action names are case-sensitive: "status" worked above.
  expect_photos_error(photos(host, "Status"), "Unknown Apple Photos action");
  // The id has to be a JSON integer. The string "7" and the number 7.0 both count as missing,
  // while -1 passes the type check and fails only at the lookup.
  expect_photos_error(photos(host, "sync", {{"folder_id", "7"}}), "Missing Photos source");
  expect_photos_error(photos(host, "sync", {{"folder_id", 7.0}}), "Missing Photos source");
  expect_photos_error(photos(host, "sync", {{"folder_id", -1}}), "Apple Photos source not found");
  expect_photos_error(photos(host, "playback", {{"path", 5}}), "Missing media path");
  // Closing a session that does not exist is still reported as closed, so a client can close
  // without checking first.
  EXPECT_EQ(photos(host, "playback_close", {{"session_id", "none"}})["value"], json({{"closed", true}}));

  auto served = host.request(http::verb::get, HostProcess::scheme_target("zelm-photos", std::string(64, 'a')));
  EXPECT_EQ(served.result_int(), 404);
  // The asset is looked up before anything is fetched; no source means no asset.
  EXPECT_EQ(served.body(), "Apple Photos asset is no longer in an active source; sync the library again");
  // Same length as the request above but in capitals. That one was well formed and failed at the
  // lookup; this one is refused for its form.
  served = host.request(http::verb::get, HostProcess::scheme_target("zelm-photos", std::string(64, 'A')));
  EXPECT_EQ(served.body(), "Invalid Apple Photos reference");
  EXPECT_FALSE(fs::exists(dir.path() / "apple-photos-cache"));
}

TEST(PhotosThroughTheHost, ScriptedLibraryIsAddedScannedServedAndRescanned) {
  test::TempDir dir;
  HostProcess host(dir.path());
  json library = {{"assets",
                   json::array({{{"id", "P1"}, {"created_at", 1600000000}, {"modified_at", 1600000000.5}, {"width", 40}, {"height", 30}},
                                {{"id", "P2"}, {"created_at", 1600000100}, {"modified_at", 1600000100}, {"width", 32}, {"height", 32}},
                                {{"id", "V1"}, {"media_type", "video"}, {"created_at", 1600000200},
                                 {"modified_at", 1600000200}, {"duration_ms", 1999}}})},
                  {"albums", json::array({{{"id", "AL"}, {"title", "Trip"}, {"members", {"P1"}}}})}};
  // Posts the whole configuration, so later edits to the local json have no effect until this is
  // called again.
  auto configure = [&](const json& config) {
    auto reply = host.request(http::verb::post, "/__test/photos-bridge", config.dump());
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
  };
  configure(library);

  json added = photos(host, "add");
  ASSERT_TRUE(added["ok"]) << added.dump();
  const std::int64_t folder_id = added["value"]["folder_id"];
  wait_idle(host);
  json folder = host.ipc("get_folder", {{"folderId", folder_id}})["value"];
  EXPECT_EQ(folder["path"].get<std::string>().rfind("apple-photos://source-", 0), 0u) << folder.dump();
  EXPECT_EQ(folder["name"], "Apple Photos");
  // The same whole library cannot become a second source.
  expect_photos_error(photos(host, "add"), "This Photos source has already been added");

  json images = host.ipc("list_images", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(images["ok"]) << images.dump();
  // Three assets were scripted; the video is listed separately, which leaves two images.
  ASSERT_EQ(images["value"].size(), 2u) << images.dump();
  std::string image_locator = images["value"][0]["path"].get<std::string>();
  EXPECT_EQ(image_locator.rfind("apple-photos://", 0), 0u);
  json videos = host.ipc("list_videos", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(videos["ok"]) << videos.dump();
  ASSERT_EQ(videos["value"].size(), 1u) << videos.dump();
  const std::string video_locator = videos["value"][0]["path"].get<std::string>();
  // The thumbnail is named after the video's row id and must exist once the queue is idle.
  EXPECT_TRUE(fs::exists(dir.path() / "thumbnails" / ("video_" + std::to_string(videos["value"][0]["id"].get<std::int64_t>()) + ".jpg")));

  auto served = host.request(http::verb::get, HostProcess::scheme_target("zelm-photos", "//" + image_locator.substr(15)));
  ASSERT_EQ(served.result_int(), 200) << served.body();
  EXPECT_EQ(served[http::field::content_type], "image/jpeg");
  // A JPEG starts with 0xFF. Where char is signed that byte reads as -1, so it is cast before the
  // comparison.
  EXPECT_EQ(static_cast<unsigned char>(served.body()[0]), 0xFF);
  served = host.request(http::verb::get, HostProcess::scheme_target("zelm-photos", video_locator.substr(15)));
  EXPECT_EQ(served.body(), "Open Photos videos through the playback endpoint");

  json playback = photos(host, "playback", {{"path", video_locator}});
  ASSERT_TRUE(playback["ok"]) << playback.dump();
  const std::string cached = playback["value"]["path"];
  // Playback returns a file path, which is fetched through the asset scheme. Asking for bytes 0 to
  // 3 must give a partial reply, 206, which players need for seeking.
  auto played = host.request(http::verb::get, HostProcess::scheme_target("asset", cached), "",
                             {{http::field::range, "bytes=0-3"}});
  EXPECT_EQ(played.result_int(), 206) << played.body();
  expect_photos_error(photos(host, "playback", {{"path", image_locator}}), "Select a Photos video for playback");
  EXPECT_EQ(photos(host, "playback_close", {{"session_id", playback["value"]["session_id"]}})["value"], json({{"closed", true}}));

  // A rescan of the unchanged library exports nothing; a new modification time re-imports
  // only that asset, and an asset dropped from Photos goes with its row.
  const int exports_before = json::parse(host.request(http::verb::get, "/__test/photos-bridge").body())["exports"];
  // The export count was read after serving and playback, so whatever those exported is already in
  // the baseline.
  ASSERT_TRUE(photos(host, "sync", {{"folder_id", folder_id}})["ok"]);
  wait_idle(host);
  EXPECT_EQ(json::parse(host.request(http::verb::get, "/__test/photos-bridge").body())["exports"], exports_before);

  library["assets"][0]["modified_at"] = 1700000000;
  // Removes P2, after which the video moves up to index 1. P1 keeps index 0 and has only its
  // modification time changed.
  library["assets"].erase(1);
  configure(library);
  ASSERT_TRUE(photos(host, "sync", {{"folder_id", folder_id}})["ok"]);
  wait_idle(host);
  json after = json::parse(host.request(http::verb::get, "/__test/photos-bridge").body());
  // Only P1 is exported again: the video did not change and P2 is gone. Comparing with the earlier
  // figure works because posting a new configuration does not reset the counter.
  EXPECT_EQ(after["exports"].get<int>() - exports_before, 1);
  images = host.ipc("list_images", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}});
  EXPECT_EQ(images["value"].size(), 1u) << images.dump();

  json status = photos(host, "status")["value"];
  ASSERT_EQ(status["sources"].size(), 1u);
  EXPECT_EQ(status["sources"][0]["last_error"], nullptr);
  EXPECT_TRUE(status["sources"][0]["last_scan"].is_number_integer());

  // Syncing a local folder is refused. The folder lies outside the library's own directory, which
  // is never accepted as a folder.
  test::TempDir media;
  fs::create_directories(media.path() / "local");
  json local = host.ipc("add_folder", {{"folderPath", (media.path() / "local").string()}, {"folderName", nullptr},
                                       {"toOptimize", false}, {"detectFaces", false}, {"maxSideSize", 1920}});
  ASSERT_TRUE(local["ok"]) << local.dump();
  // The id belongs to a real folder, yet the reply is the same as for an unknown one, because sync
  // looks only among Photos sources.
  expect_photos_error(photos(host, "sync", {{"folder_id", local["value"]["id"]}}), "Apple Photos source not found");
}

TEST(PhotosThroughTheHost, ExportKilledMidWayLeavesAPendingFileTheNextFetchSweeps) {
  test::TempDir dir;
  const fs::path cache = dir.path() / "apple-photos-cache";
  json library = {{"assets", json::array({{{"id", "P1"}, {"created_at", 1600000000}, {"modified_at", 1600000000}}})},
                  {"export_delay_ms", 5000}};
  std::int64_t folder_id = 0;
  fs::path pending;
  {
    // The inner block ends this host's lifetime before the second one opens the same directory.
    HostProcess host(dir.path());
    ASSERT_EQ(host.request(http::verb::post, "/__test/photos-bridge", library.dump()).result_int(), 200);
    json added = photos(host, "add");
    ASSERT_TRUE(added["ok"]) << added.dump();
    folder_id = added["value"]["folder_id"];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pending.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      // The cache directory may not exist yet. With an error code the iterator then compares equal
      // to the end and the loop body is skipped, where the other overload would throw.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(cache, ec))
        if (e.path().filename().string().rfind("pending-", 0) == 0) pending = e.path();
    }
    ASSERT_FALSE(pending.empty()) << "the export never started";
    // SIGKILL cannot be caught, so the host gets no chance to remove the unfinished file. The
    // 5-second export delay keeps the export open long enough for this.
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.wait_exit(10s);
  }
  ASSERT_TRUE(fs::exists(pending));
  // Abandoned a day ago.
  const timespec day_ago[2] = {{::time(nullptr) - 86'400 - 60, 0}, {::time(nullptr) - 86'400 - 60, 0}};
  // Sets the access and modification times to 86,460 seconds ago, one minute more than a day.
  // Otherwise the file would be only seconds old and would look like an export still in progress.
  ASSERT_EQ(::utimensat(AT_FDCWD, pending.c_str(), day_ago, 0), 0);

  HostProcess host(dir.path());
  library["export_delay_ms"] = 0;
  // The script lived in the killed process, so the new host needs it again, this time without the
  // delay.
  ASSERT_EQ(host.request(http::verb::post, "/__test/photos-bridge", library.dump()).result_int(), 200);
  ASSERT_TRUE(photos(host, "sync", {{"folder_id", folder_id}})["ok"]);
  wait_idle(host);
  // The sync fetched P1 again, and that fetch removed the old pending file.
  EXPECT_FALSE(fs::exists(pending));
  json status = photos(host, "status")["value"];
  ASSERT_EQ(status["sources"].size(), 1u);
  json images = host.ipc("list_images", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}});
  // The interrupted import is made good: the source survived the kill and its one photo is now
  // listed.
  EXPECT_EQ(images["value"].size(), 1u) << images.dump();
}

}  // namespace
}  // namespace kestrova
