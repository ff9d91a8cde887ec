// The answers of the organising, folder and recovery commands when the disk holding the library
// is full, through the test host on a real small file system: each says that disk is full and
// where it is, instead of its own "Unable to …" and a hint to try again; and a folder name that
// is taken is named as such.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/types.h"
#include "folders/folders.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes `path` until the file system refuses: true when it ended on a full disk.
bool fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'x');
  int error = 0;
  while (error == 0) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

TEST(FullDiskAnswers, EveryWriteRefusedByTheFullLibraryDiskSaysSoAndWhere) {
  test::TempDir temp("kestrova-full-answers");
  const fs::path library = temp.path() / "library";
  const fs::path photos = temp.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  if (::mount("tmpfs", library.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs for the library here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{library};

  std::int64_t folder = 0, image = 0;
  {
    db::Db db = std::move(db::open_library_database(library).value());
    db.execute("INSERT INTO folders (path, name) VALUES (?1, 'Trips')", photos.string());
    folder = db.last_insert_rowid();
    std::ofstream(photos / "a.jpg") << "a";
    db.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')", (photos / "a.jpg").string(), folder);
    image = db.last_insert_rowid();
  }
  std::optional<test::HostProcess> host;
  host.emplace(library, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_EQ(host->ipc("complete_onboarding", json::object()).value("ok", false), true);
  // The start-up scan reads the picture again; a deletion plan made before it ends would be stale.
  // The host queues that scan a moment after it answers, so an empty queue alone can come before
  // it: the folder's status leaves its first value only once the scan has ended.
  const auto idle = [&] {
    const auto status_text = db::open_library_database(library).value().query_text(
        "SELECT indexing_status FROM folders WHERE id = ?1", folder);
    if (status_text.value_or("") != "ready" && status_text.value_or("") != "failed") return false;
    const json status = host->ipc("get_queue_status", json::object())["value"];
    return status["current_operation"].is_null() && status["pending_count"] == 0;
  };
  for (int k = 0; k < 600 && !idle(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(idle());

  // Taken before the disk fills: answered for what it is, not as a write permission.
  fs::create_directories(temp.path() / "other");
  const json taken = host->ipc("add_folder", {{"folderPath", (temp.path() / "other").string()},
                                              {"folderName", "trips"},
                                              {"toOptimize", false},
                                              {"detectFaces", false},
                                              {"maxSideSize", 1920}});
  EXPECT_EQ(taken["error"].value("display_message", ""), folders::kFolderNameTaken) << taken.dump();
  EXPECT_EQ(taken["error"].value("action", ""), "Choose another name for this folder");

  // Made while there is space, changed once there is none.
  ASSERT_EQ(host->ipc("create_collection", {{"folderId", folder}, {"name", "Kept"}}).value("ok", false), true);
  const json collections = host->ipc("list_collections", {{"folderId", folder}, {"loadImages", false}, {"limit", 10}, {"offset", 0}})["value"];
  ASSERT_EQ(collections.size(), 1u) << collections.dump();
  const auto collection = collections[0]["id"].get<std::int64_t>();
  const json plan = host->ipc("preview_media_deletion", {{"imageIds", {image}}, {"videoIds", json::array()}});
  ASSERT_EQ(plan.value("ok", false), true) << plan.dump();
  const std::string plan_id = plan["value"].value("plan_id", "");
  ASSERT_FALSE(plan_id.empty()) << plan.dump();

  // The log's pages already on disk would take a few writes without asking for space.
  {
    db::Db db = std::move(db::open_library_database(library).value());
    for (int k = 0; k < 100 && db.query_int64("PRAGMA wal_checkpoint(TRUNCATE)").value_or(1) != 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(fill_up(library / "ballast"));

  fs::create_directories(temp.path() / "new");
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"create_collection", {{"folderId", folder}, {"name", "Best"}}},
      {"create_group", {{"folderId", folder}, {"name", "Cats"}}},
      {"create_face", {{"folderId", folder}, {"name", "Ada"}}},
      {"add_image_to_collection", {{"collectionId", collection}, {"imageId", image}}},
      {"preview_media_deletion", {{"imageIds", {image}}, {"videoIds", json::array()}}},
      {"apply_media_deletion", {{"planId", plan_id}, {"includeFavorites", true}}},
      {"add_folder",
       {{"folderPath", (temp.path() / "new").string()},
        {"folderName", "New"},
        {"toOptimize", false},
        {"detectFaces", false},
        {"maxSideSize", 1920}}},
      {"update_folder_settings",
       {{"folderId", folder},
        {"toOptimize", false},
        {"maxSideSize", 1280},
        {"folderPath", photos.string()},
        {"folderName", "Journeys"},
        {"detectFaces", false},
        {"nonRepeatingGroups", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const json reply = host->ipc(c.command, c.args);
    ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
    const json& error = reply["error"];
    EXPECT_EQ(error.value("display_message", ""), kLibraryDiskFull) << reply.dump();
    EXPECT_EQ(error.value("action", ""), kLibraryDiskFullAction);
    EXPECT_EQ(error.value("code", ""), "disk_full");
    EXPECT_EQ(error["values"].value("path", ""), library.string());
  }

  // Space again: the same commands go through.
  fs::remove(library / "ballast");
  const json created = host->ipc("add_image_to_collection", {{"collectionId", collection}, {"imageId", image}});
  EXPECT_EQ(created.value("ok", false), true) << created.dump();
}

}  // namespace
}  // namespace kestrova
