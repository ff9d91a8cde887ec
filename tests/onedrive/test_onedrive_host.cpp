// A OneDrive library end to end through the test host against the fake cloud: connect, browse,
// add, the replica in the folder and image lists, edits at the service seen after a refresh,
// failures that write nothing, removal, an account change with its reset, disconnect, and a legacy
// folder whose scan is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The size is the same for every file, but the fingerprint is derived from the id, so no two files
// pass for the same content.
fake_cloud::OneDriveAsset drive_file(const char* id, const char* name, const char* type = "image",
                                     bool favorite = false) {
  fake_cloud::OneDriveAsset asset;
  asset.id = id;
  asset.filename = name;
  asset.media_type = type;
  asset.size = 100;
  asset.fingerprint = std::string("fp-") + id;
  asset.favorite = favorite;
  return asset;
}

class OneDriveHostTest : public ::testing::Test {
 protected:
  // The account is filled before the host starts, since the host receives the fake's addresses in
  // its environment. Both keys are accepted from the start so that the later change of key
  // succeeds.
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    cloud.accept_app_key("dev-key-2");
    {
      std::lock_guard lock(cloud.state().mutex);
      auto& account = cloud.state().onedrive;
      // The first poll answers that the account is not connected and the second that it is, which
      // lets the test see both states.
      account.polls_until_connected = 2;
      account.add_folder("f-family", "Family", account.root,
                         {drive_file("fam1", "kids.jpg")});
      account.add_folder("f-trip", "Trip", account.root,
                         {drive_file("trip1", "beach day.jpg", "image", true),
                          drive_file("trip2", "clip.mp4", "video"), drive_file("trip3", "sunset.jpg")});
      account.add_folder("f-work", "Work", account.root);
    }
    host.emplace(dir.path() / "library", std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                             {"INDEX_SERVER_URL", cloud.index_url()},
                                                                             {"DBUS_SESSION_BUS_ADDRESS", ""}});
    call("complete_onboarding");
    call("set_app_key", {{"appKey", "dev-key"}});
  }

  // Sends a command that must succeed and returns its value, or null if it has none. A reply
  // without "ok" counts as a failure here; onedrive_error() uses the opposite default, so such a
  // reply fails there too.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", json());
  }
  json onedrive(const std::string& action, const json& args = json::object()) {
    return call("onedrive_request", {{"action", action}, {"args", args}});
  }
  json onedrive_error(const std::string& action, const json& args = json::object()) {
    const json reply = host->ipc("onedrive_request", {{"action", action}, {"args", args}});
    EXPECT_EQ(reply.value("ok", true), false) << action << ": " << reply.dump();
    return reply.value("error", json());
  }

  db::Db open_db() { return std::move(db::open_library_database(dir.path() / "library").value()); }
  // Opens the database anew for every query, beside the connection the host process holds, and so
  // reads what the host has committed by then.
  std::int64_t count(const std::string& sql) { return open_db().query_int64(sql).value_or(-1); }

  // Returns null when no listed folder has the name, which is how the tests check that a folder is
  // hidden.
  json folder_named(const std::string& name) {
    for (const auto& folder : call("list_folders")) {
      if (folder.value("name", json()) == name) return folder;
    }
    return nullptr;
  }
  // The paths come back as a set, so the order of the list does not matter. One page of 50 is
  // ample for the few files used here.
  std::set<std::string> image_paths(std::int64_t folder) {
    std::set<std::string> out;
    for (const auto& image : call("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 50}})) {
      out.insert(image["path"].get<std::string>());
    }
    return out;
  }
  std::int64_t completed_scans(std::int64_t folder) {
    return count("SELECT COUNT(*) FROM persistent_jobs WHERE kind = 'scan_folder' AND entity_id = '" +
                 std::to_string(folder) + "' AND state = 'completed'");
  }
  // Refreshes the folder and waits for that refresh's scan (the folder sync of a replica folder) to
  // finish: an earlier refresh's completed job must not count as this one's.
  void refresh_and_wait(std::int64_t folder) {
    // The count is taken before the refresh is requested. Taken afterwards, it could already
    // include a scan that finished quickly, and the loop would then wait for one more until the
    // deadline.
    const std::int64_t before = completed_scans(folder);
    call("refresh_folder", {{"folderId", folder}});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (completed_scans(folder) > before) return;
      std::this_thread::sleep_for(50ms);
    }
    // FAIL() returns only from this helper, so the calling test goes on with its own checks after
    // the timeout.
    FAIL() << "the folder's scan did not complete";
  }

  // Members are destroyed in reverse order, so the host process goes first, while the cloud it
  // talks to and the directory it writes in still exist. It is optional because it can start only
  // once the cloud has been set up.
  test::TempDir dir{"kestrova-onedrive-host"};
  fake_cloud::FakeCloud cloud;
  std::optional<test::HostProcess> host;
};

TEST_F(OneDriveHostTest, ConnectBrowseAddEditRemoveResetAndDisconnect) {
  const json session = onedrive("connect");
  ASSERT_TRUE(session["session_id"].is_string());
  EXPECT_EQ(onedrive("poll", {{"session_id", session["session_id"]}})["connected"], false);
  EXPECT_EQ(onedrive("poll", {{"session_id", session["session_id"]}})["connected"], true);
  EXPECT_EQ(count("SELECT value='true' FROM app_settings WHERE key='cloud_sources_enabled'"), 1);

  // Browsing goes down one level at a time: no argument gives the drive, the drive gives its root,
  // and the root gives its folders. Of the three folders the first page holds two; its "next"
  // value fetches the last, where a null "next" marks the end.
  const json drive = onedrive("browse");
  const json root = onedrive("browse", {{"drive", drive["id"]}});
  const json first = onedrive("browse", {{"drive", drive["id"]}, {"item", root["id"]}});
  ASSERT_EQ(first["folders"].size(), 2u);
  const json second = onedrive("browse", {{"drive", drive["id"]}, {"next", first["next"]}});
  ASSERT_EQ(second["folders"].size(), 1u);
  EXPECT_EQ(second["next"], nullptr);

  const json trip = onedrive("add", {{"drive", drive["id"]}, {"item", "f-trip"}, {"retain_originals", true}, {"limit_gib", 5}});
  const json family = onedrive("add", {{"drive", drive["id"]}, {"item", "f-family"}});
  const std::string trip_id = trip["source_id"];

  const json folder = folder_named("Trip");
  ASSERT_TRUE(folder.is_object());
  const std::int64_t trip_folder = folder["id"];
  // Trip holds two images and one video. All three count as indexed, but image_paths() lists only
  // the images. In the locator the space of "beach day.jpg" is written as "+".
  EXPECT_EQ(folder["images_count"], 2);
  EXPECT_EQ(folder["videos_count"], 1);
  EXPECT_EQ(folder["indexed_count"], 3);
  EXPECT_EQ(image_paths(trip_folder),
            (std::set<std::string>{"zelm-cloud://trip1/beach+day.jpg", "zelm-cloud://trip3/sunset.jpg"}));

  const json status = onedrive("status");
  // Without this flag the loop would pass even if the source were absent from the status.
  bool seen = false;
  for (const auto& source : status["sources"]) {
    if (source["source_id"] != trip_id) continue;
    seen = true;
    EXPECT_EQ(source["folder_id"], trip_folder);
    EXPECT_EQ(source["retain_originals"], true);
    EXPECT_EQ(source["max_bytes"], std::int64_t{5} << 30);
    EXPECT_EQ(source["cached_bytes"], 0);
  }
  EXPECT_TRUE(seen);

  // Edits at the service arrive with the folder's refresh.
  {
    std::lock_guard lock(cloud.state().mutex);
    auto& account = cloud.state().onedrive;
    // One edit of each kind is made: a rename, a move to the other source and a deletion. Of
    // Trip's three files only trip1 remains there, under its new name.
    account.rename_asset("trip1", "beach.jpg");
    account.move_asset("trip3", family["source_id"]);
    account.delete_asset("trip2");
  }
  refresh_and_wait(trip_folder);
  EXPECT_EQ(image_paths(trip_folder), (std::set<std::string>{"zelm-cloud://trip1/beach.jpg"}));
  EXPECT_EQ(folder_named("Trip")["videos_count"], 0);
  // Only Trip was refreshed, yet Family now counts its own image and the one moved in, so the
  // refresh brought in the changes of both folders.
  EXPECT_EQ(folder_named("Family")["images_count"], 2);

  // A compacted cursor answers 410: the replica starts over from the beginning of the feed and
  // the folder comes back under its id with the change made meanwhile.
  const std::int64_t cursor = count("SELECT sequence FROM cloud_replica_control");
  {
    std::lock_guard lock(cloud.state().mutex);
    // Placing the boundary one above the replica's sequence makes its cursor just too old. The
    // rename that follows gives the test something to recognise after the new start.
    cloud.state().onedrive.feed.compacted_before = cursor + 1;
    cloud.state().onedrive.rename_asset("trip1", "gone.jpg");
  }
  onedrive("sync", {{"source_id", trip_id}});
  refresh_and_wait(trip_folder);
  // The replica has passed its old position again, so the feed was read to the end and not only
  // rewound.
  EXPECT_GT(count("SELECT sequence FROM cloud_replica_control"), cursor);
  EXPECT_EQ(folder_named("Trip")["id"], trip_folder);
  EXPECT_EQ(image_paths(trip_folder), (std::set<std::string>{"zelm-cloud://trip1/gone.jpg"}));
  {
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().onedrive.feed.compacted_before = 0;
  }

  // Removal hides the folder.
  onedrive("remove", {{"source_id", family["source_id"]}});
  EXPECT_EQ(folder_named("Family"), nullptr);

  // Another developer key resets the replica; pulls under a rotated namespace bring the folder
  // back under its old id.
  call("set_app_key", {{"appKey", "dev-key-2"}});
  EXPECT_EQ(folder_named("Trip"), nullptr);
  // The cursor is back at zero, so the next pull will read the feed from its beginning.
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), 0);
  {
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().onedrive.rotate_namespace();
  }
  onedrive("sync", {{"source_id", trip_id}});
  const json back = folder_named("Trip");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back["id"], trip_folder);
  EXPECT_EQ(image_paths(trip_folder), (std::set<std::string>{"zelm-cloud://trip1/gone.jpg"}));

  EXPECT_EQ(onedrive("disconnect")["disconnected"], true);

  // An outage answers "Waiting for connection" with its code and writes nothing.
  const std::int64_t before = count("SELECT sequence FROM cloud_replica_control");
  {
    std::lock_guard lock(cloud.state().mutex);
    // The 429 is set for one request only, and that is enough to end the sync with an error: a
    // second attempt within the same call would have succeeded.
    cloud.state().onedrive.faults.status = 429;
    cloud.state().onedrive.faults.status_count = 1;
    cloud.state().onedrive.faults.retry_after = 1;
  }
  const json waiting = onedrive_error("sync", {{"source_id", trip_id}});
  EXPECT_EQ(waiting["display_message"], "Waiting for connection");
  EXPECT_EQ(waiting["code"], "remote_unavailable");
  // The cursor has not moved, so a later sync continues from the same place and loses no changes.
  EXPECT_EQ(count("SELECT sequence FROM cloud_replica_control"), before);
}

TEST_F(OneDriveHostTest, ALegacyFolderScanIsRefusedAndItsFilesStay) {
  const fs::path legacy = dir.path() / "legacy";
  fs::create_directories(legacy);
  { std::ofstream(legacy / "kept.jpg") << "not really a picture"; }
  std::int64_t folder = 0;
  {
    auto db = open_db();
    // The folder and its onedrive_sources row are written directly, because the test needs a
    // folder in the legacy form, with a real path on disk. The block closes this connection before
    // the host is asked to work on the folder.
    db.execute("INSERT INTO folders (path, name) VALUES (?1, 'Old OneDrive')", legacy.string());
    folder = db.last_insert_rowid();
    db.execute("INSERT INTO onedrive_sources (folder_id, drive_id, root_id, max_bytes) VALUES (?1, 'd', 'r', 10)", folder);
  }
  // The refresh itself is accepted, as it only starts a job. The refusal shows up later as the
  // job's last_error, so the loop below polls the job table for up to 30 seconds.
  call("refresh_folder", {{"folderId", folder}});
  std::optional<std::string> error;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    error = open_db().query_text(
        "SELECT last_error FROM persistent_jobs WHERE kind = 'scan_folder' AND entity_id = ?1 AND last_error IS NOT NULL",
        std::to_string(folder));
    if (!error) std::this_thread::sleep_for(50ms);
  }
  // The next check dereferences the error, so the test has to stop here if the deadline passed
  // without one.
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Reconnect this legacy OneDrive source using the cloud integration. Downloaded files have been "
                        "preserved."),
            std::string::npos)
      << *error;
  EXPECT_TRUE(fs::exists(legacy / "kept.jpg"));
  // The refusal leaves everything as it was: the file stays on disk, no image row is made for it,
  // and the source row remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE folder_id = " + std::to_string(folder)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onedrive_sources WHERE folder_id = " + std::to_string(folder)), 1);
}

}  // namespace
}  // namespace kestrova
