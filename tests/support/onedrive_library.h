// A library with a pulled OneDrive replica, for the tests of cloud commands, routing, edits and
// search: the fake account holds one source "Trip" (images a1 and a2, video v1) and the library
// also has a local folder "Home" with one image of this computer (`local_asset`).
#pragma once

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "library/db.h"
#include "onedrive/replica.h"
#include "support/cloud_env.h"

namespace kestrova::test {

class OneDriveLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    auto opened = db::open_library_database(env.dir.path());
    ASSERT_TRUE(opened.ok());
    conn.emplace(std::move(opened.value()));
    {
      std::lock_guard lock(env.cloud.state().mutex);
      auto& account = env.cloud.state().onedrive;
      account.add_folder("f-trip", "Trip", account.root,
                         {file("a1", "one.jpg"), file("a2", "two.jpg"), file("v1", "clip.mp4", "video")});
      source_id = account.add_source("f-trip", false, "remote");
    }
    pull_all();
    // The folder and image triggers give the local folder its source and the image its asset on
    // this computer's device.
    db().execute_batch("INSERT INTO folders(path,name,indexing_status) VALUES('/photos/home','Home','ready')");
    local_folder = db().last_insert_rowid();
    db().execute("INSERT INTO images(path,folder_id,hash) VALUES('/photos/home/h.jpg',?1,'h')", local_folder);
    local_image = db().last_insert_rowid();
    local_asset = db().query_text("SELECT id FROM media_assets WHERE legacy_image_id=?1", local_image).value_or("");
    ASSERT_FALSE(local_asset.empty());
    env.cloud.clear_requests();
  }

  static fake_cloud::OneDriveAsset file(const char* id, const char* name, const char* type = "image") {
    fake_cloud::OneDriveAsset asset;
    asset.id = id;
    asset.filename = name;
    asset.media_type = type;
    asset.size = 10;
    asset.fingerprint = std::string("fp-") + id;
    return asset;
  }

  void pull_all() {
    for (int i = 0; i < 20; ++i) {
      auto pulled = onedrive::pull_cloud_replica(db());
      ASSERT_TRUE(pulled.ok()) << pulled.error().full_text();
      if (pulled.value() == 0) return;
    }
  }

  db::Db& db() { return *conn; }
  std::int64_t value(const std::string& sql) { return db().query_int64(sql).value_or(-1); }
  std::int64_t image(const std::string& asset) {
    return db().query_int64("SELECT legacy_image_id FROM media_assets WHERE id=?1", asset).value_or(-1);
  }
  std::int64_t video(const std::string& asset) {
    return db().query_int64("SELECT legacy_video_id FROM media_assets WHERE id=?1", asset).value_or(-1);
  }
  std::int64_t cloud_folder() { return value("SELECT id FROM folders WHERE source_uuid='" + source_id + "'"); }

  // Runs a model edit on the fake account under its lock.
  template <typename F>
  void with_account(F&& edit) {
    std::lock_guard lock(env.cloud.state().mutex);
    edit(env.cloud.state().onedrive);
  }

  // The bodies of the commands the fake received, in order.
  std::vector<nlohmann::json> commands_sent() {
    std::vector<nlohmann::json> out;
    for (const auto& request : env.cloud.requests_to("/commands")) {
      if (request.method == "POST") out.push_back(nlohmann::json::parse(request.body));
    }
    return out;
  }

  CloudEnv env;
  std::optional<db::Db> conn;
  std::string source_id;
  std::int64_t local_folder = 0;
  std::int64_t local_image = 0;
  std::string local_asset;
};

}  // namespace kestrova::test
