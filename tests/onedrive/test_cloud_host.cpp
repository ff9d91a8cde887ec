// A OneDrive library's organisation end to end through the test host against the fake service:
// the desktop's commands on replicated rows become cloud commands, reach the fake and come back
// through the feed; a pending command is followed to its end; a deletion is previewed and applied
// in the cloud; mixing local media into a OneDrive collection is refused; and the gallery's text
// search merges the service's hits (and stops on exhausted credits).
#include <gtest/gtest.h>

#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using nlohmann::json;

// The fingerprint follows from the id, so files with distinct ids also have distinct fingerprints.
fake_cloud::OneDriveAsset file(const char* id, const char* name, const char* type = "image") {
  fake_cloud::OneDriveAsset asset;
  asset.id = id;
  asset.filename = name;
  asset.media_type = type;
  asset.size = 100;
  asset.fingerprint = std::string("fp-") + id;
  return asset;
}

// The host is started against the fake service through environment variables. Tests drive it with
// IPC commands and check the outcome from two sides: the fake's account and request log, and the
// library database opened from here.
class CloudHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    {
      std::lock_guard lock(cloud.state().mutex);
      cloud.state().embedding_dimension = 1152;
      auto& account = cloud.state().onedrive;
      account.add_folder("f-trip", "Trip", account.root,
                         {file("trip1", "beach.jpg"), file("trip2", "clip.mp4", "video"), file("trip3", "sunset.jpg")});
    }
    host.emplace(dir.path() / "library", std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                             {"INDEX_SERVER_URL", cloud.index_url()},
                                                                             {"DBUS_SESSION_BUS_ADDRESS", ""}});
    call("complete_onboarding");
    call("set_app_key", {{"appKey", "dev-key"}});
  }

  // A reply without "ok" counts as a failure here and in error_of, whose default is the opposite.
  // The check does not stop the test: a reply that carries no value comes back as null, and the
  // caller goes on with that.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", json());
  }
  json error_of(const std::string& cmd, const json& args) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", true), false) << cmd << ": " << reply.dump();
    return reply.value("error", json());
  }
  json onedrive(const std::string& action, const json& args = json::object()) {
    return call("onedrive_request", {{"action", action}, {"args", args}});
  }

  db::Db open_db() { return std::move(db::open_library_database(dir.path() / "library").value()); }
  // A missing row gives -1, so the ASSERT_GT checks against 0 on looked-up ids catch it before the
  // id is used.
  std::int64_t value(const std::string& sql) { return open_db().query_int64(sql).value_or(-1); }
  std::int64_t image(const char* asset) {
    return value(std::string("SELECT legacy_image_id FROM media_assets WHERE id='") + asset + "'");
  }

  // Keeps overwriting `last` until the log ends, so null comes back if no command was posted.
  // Other methods are passed over, as a status read is not a command.
  json last_command() {
    std::lock_guard lock(cloud.state().mutex);
    json last;
    for (const auto& request : cloud.requests_to("/commands")) {
      if (request.method == "POST") last = json::parse(request.body);
    }
    return last;
  }
  // The lock is held while the callback runs, so a callback should touch the account and not call
  // last_command(), which takes the same lock.
  template <typename F>
  void with_account(F&& edit) {
    std::lock_guard lock(cloud.state().mutex);
    edit(cloud.state().onedrive);
  }

  // Members are destroyed in reverse order: the host goes first, then the service it talks to,
  // then the directory holding its library. Reordering them would pull one from under a running
  // host.
  test::TempDir dir{"kestrova-cloud-host"};
  fake_cloud::FakeCloud cloud;
  std::optional<test::HostProcess> host;
};

// One long scenario: later parts use the local ids and rows left by earlier ones, so moving or
// removing a step changes what the later counts mean.
TEST_F(CloudHostTest, OrganisationEditsDeletionAndSearchOfAOneDriveLibrary) {
  const json session = onedrive("connect");
  onedrive("poll", {{"session_id", session["session_id"]}});
  const json drive = onedrive("browse");
  const json trip = onedrive("add", {{"drive", drive["id"]}, {"item", "f-trip"}});
  const std::string source = trip["source_id"];
  const std::int64_t folder = value("SELECT id FROM folders WHERE source_uuid='" + source + "'");
  ASSERT_GT(folder, 0);

  // A collection made in the OneDrive folder is made by the service, under the desktop's id.
  call("create_collection", {{"folderId", folder}, {"name", "Best"}});
  json sent = last_command();
  ASSERT_EQ(sent["kind"], "collection.create");
  const std::string collection_uuid = sent["payload"]["collection_id"];
  // Matching on name and uuid together proves that the row that came back through the feed carries
  // the id the desktop chose and sent.
  const std::int64_t collection =
      value("SELECT id FROM collections WHERE name='Best' AND collection_uuid='" + collection_uuid + "'");
  ASSERT_GT(collection, 0);
  call("add_image_to_collection", {{"collectionId", collection}, {"imageId", image("trip1")}});
  EXPECT_EQ(last_command()["kind"], "collection.add_assets");
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images WHERE collection_id=" + std::to_string(collection)), 1);

  // Groups: create, rename, a keyword added and removed.
  call("create_group", {{"folderId", folder}, {"name", "Days"}});
  const std::int64_t group = value("SELECT id FROM groups WHERE name='Days'");
  ASSERT_GT(group, 0);
  call("rename_group", {{"groupId", group}, {"name", "Holidays"}});
  EXPECT_EQ(last_command()["kind"], "group.rename");
  // The new name has to appear under the old local id, so the pull must update the group's row and
  // not replace it.
  EXPECT_EQ(value("SELECT COUNT(*) FROM groups WHERE name='Holidays' AND id=" + std::to_string(group)), 1);
  call("add_group_keyword", {{"groupId", group}, {"keyword", "beach"}});
  EXPECT_EQ(last_command()["kind"], "group.add_keyword");
  const std::int64_t keyword = value("SELECT id FROM group_keywords WHERE keyword='beach'");
  ASSERT_GT(keyword, 0);
  call("remove_group_keyword", {{"keywordId", keyword}});
  EXPECT_EQ(last_command()["kind"], "group.remove_keyword");
  EXPECT_EQ(value("SELECT COUNT(*) FROM group_keywords WHERE group_id=" + std::to_string(group)), 0);

  // A favourite video.
  const std::int64_t clip = value("SELECT legacy_video_id FROM media_assets WHERE id='trip2'");
  call("add_video_to_favorites", {{"videoId", clip}});
  EXPECT_EQ(last_command()["kind"], "media.set_favorite");
  EXPECT_EQ(value("SELECT COUNT(*) FROM favorite_videos WHERE video_id=" + std::to_string(clip)), 1);

  // Face labels: the face list answers while the command is still pending, and the action
  // follows that command to its end.
  call("create_face", {{"folderId", folder}, {"name", "Ada"}});
  const std::int64_t ada = value("SELECT id FROM faces WHERE name='Ada'");
  ASSERT_GT(ada, 0);
  call("add_image_to_face", {{"faceId", ada}, {"embeddingId", 5}, {"imageId", image("trip1")}});
  with_account([](auto& account) {
    fake_cloud::CommandBehaviour pending;
    pending.status = "pending";
    // One read answers "pending" and the next "succeeded", matching the two command_status calls
    // below.
    pending.reads_until_done = 1;
    account.library.next.push_back(pending);
  });
  // A removal is a pair of embedding id and face id, here the 5 and Ada's id assigned above. With
  // the command still pending no local row has changed, so the returned list still holds that
  // face.
  const json faces =
      call("save_image_face_assignments", {{"imageId", image("trip1")}, {"additions", json::array()},
                                           {"removals", json::array({json::array({5, ada})})}});
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0]["face_id"], ada);
  std::string pending_id;
  with_account([&](auto& account) {
    // The face command returns the face list and no command id, so the id is taken from the fake's
    // own records.
    for (const auto& [id, command] : account.library.commands) {
      if (command.record["status"] == "pending") pending_id = id;
    }
  });
  ASSERT_FALSE(pending_id.empty());
  EXPECT_EQ(onedrive("command_status", {{"command_id", pending_id}})["command"]["status"], "pending");
  EXPECT_EQ(onedrive("command_status", {{"command_id", pending_id}})["command"]["status"], "succeeded");
  // Removing the label clears the person and keeps the candidate row for the detected face.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_face_candidates WHERE person_id IS NULL AND asset_id='trip1'"), 1);

  // A local image cannot join a OneDrive collection.
  {
    auto db = open_db();
    db.execute("INSERT INTO folders(path,name,indexing_status) VALUES('/nowhere/home','Home','ready')");
    const std::int64_t home = db.last_insert_rowid();
    db.execute("INSERT INTO images(path,folder_id,hash) VALUES('/nowhere/home/h.jpg',?1,'h')", home);
  }
  const std::int64_t local_image = value("SELECT id FROM images WHERE path='/nowhere/home/h.jpg'");
  const json mixed = error_of("add_image_to_collection", {{"collectionId", collection}, {"imageId", local_image}});
  EXPECT_EQ(mixed["method_name"], "cloud_library_edit");
  EXPECT_EQ(mixed["display_message"], "Could not update the OneDrive library");
  EXPECT_EQ(value("SELECT COUNT(*) FROM collection_images WHERE image_id=" + std::to_string(local_image)), 0);

  // Deletion: the preview records the service's plan, the apply is routed with the plan's key.
  const json plan = call("preview_media_deletion", {{"imageIds", {image("trip1"), image("trip3")}},
                                                    {"videoIds", json::array()}});
  const std::string plan_id = plan["plan_id"];
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_command_refs WHERE kind='delete_plan' AND id='" + plan_id + "'"), 1);
  call("apply_media_deletion", {{"planId", plan_id}, {"includeFavorites", false}});
  // The key is derived from the plan, so applying the same plan again would reach the service
  // under the same key and not as a new deletion.
  EXPECT_EQ(last_command()["idempotency_key"], "onedrive-delete-" + plan_id);
  with_account([](auto& account) { EXPECT_EQ(account.library.executions["media.apply_delete"], 1); });
  // trip1 and trip3 were the folder's only images, and trip2 is a video kept in another table, so
  // deleting the two leaves 0.
  EXPECT_EQ(value("SELECT COUNT(*) FROM images WHERE folder_id=" + std::to_string(folder)), 0);

  // Text search over the folder merges the service's hits; exhausted credits end it.
  with_account([&](auto& account) {
    account.add_asset([&] {
      auto asset = file("trip4", "dunes.jpg");
      // file() leaves the source unset; this ties the new asset to the folder added above.
      asset.source_id = source;
      return asset;
    }());
  });
  // Brings trip4 into the library first: image("trip4") needs a local row to which the service's
  // hit can be matched.
  onedrive("sync", {{"source_id", source}});
  const json hits = call("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}, {"searchTerm", "dunes"}});
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["id"], image("trip4"));
  ASSERT_GE(cloud.requests_to("/search").size(), 1u);
  // On HTTP 402 the search has to report an error and not fall back to what the library alone
  // could match.
  with_account([](auto& account) { account.search.status = 402; });
  const json credits = error_of("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}, {"searchTerm", "sea"}});
  EXPECT_EQ(credits["display_message"], "Could not retrieve images matching your search");
}

}  // namespace
}  // namespace kestrova
