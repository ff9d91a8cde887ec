// The deletion commands, the history and the restore through the test host, on a folder that
// the real queue has scanned.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

// POSIX leaves this declaration to the program. run_program hands it to the child, so the mount
// tools run with this process's environment.
extern char** environ;

namespace kestrova {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

// Unwraps a reply that has to succeed. A missing "ok" counts as failure, and the exception carries
// the whole reply, so a broken setup step ends the test with the host's own error text.
json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

// The host's queue has nothing running or waiting: the scan and the work it queued are done.
bool queue_idle(HostProcess& host) {
  const json status = value_of(host.ipc("get_queue_status", json::object()), "get_queue_status");
  // Both halves are needed: between two jobs nothing may be current while others still wait.
  return status["current_operation"].is_null() && status["pending_count"] == 0;
}

// Deletes, restores and lists on `photos` through a host on `library`, starting from an empty
// folder.
void delete_restore_and_list(const fs::path& library, const fs::path& photos,
                             const std::map<std::string, std::string>& env = {}) {
  // The FUSE test passes a `photos` inside its mount, while `library` stays on the ordinary disk.
  // The ASSERT macros below return from this function only, which is why it has to return void.
  fs::create_directories(library);
  fs::create_directories(photos);
  for (int i = 0; i < 4; ++i)
    test::write_jpeg(photos / ("photo_" + std::to_string(i) + ".jpg"), test::noise_image(40 + i, 30, 3, i + 1));
  // Shares its stem with photo_3.jpg. The pair shows up as one row, so the listing is complete at
  // four, and the RAW file is what makes the one-shot deletion further down refuse photo_3.jpg.
  test::write_jpeg(photos / "photo_3.CR2", test::noise_image(8, 8, 3, 9));  // the RAW of photo_3

  HostProcess host(library, env);
  const json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                       {"folderName", nullptr},
                                                       {"toOptimize", false},
                                                       {"detectFaces", false},
                                                       {"maxSideSize", 1920}}),
                               "add_folder");
  const auto list = [&] {
    return value_of(host.ipc("list_images", {{"folderId", folder["id"]}, {"offset", 0}, {"limit", 100}}), "list_images");
  };
  // Acting while the scan still runs would meet the folder half indexed (a busy machine scans slowly).
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Four rows alone would not show that the work behind them has ended, and an idle queue alone
  // would not show that the pictures are listed.
  while (list().size() < 4 || !queue_idle(host)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  // Image ids by bare file name, so that later steps can name a picture without knowing the order
  // in which the scan stored it.
  std::map<std::string, std::int64_t> ids;
  for (const auto& r : list()) ids[fs::path(r["path"].get<std::string>()).filename().string()] = r["id"];

  // Counterpart of value_of for calls that have to be refused: it returns the error object, or
  // null when the reply succeeded or has no "ok".
  const auto error_of = [](const json& reply) { return reply.value("ok", true) ? json() : reply["error"]; };
  auto empty = error_of(host.ipc("preview_media_deletion", {{"imageIds", json::array()}, {"videoIds", json::array()}}));
  EXPECT_EQ(empty["method_name"], "media_recovery");
  EXPECT_EQ(empty["display_message"], "Select between 1 and 100 items to delete");
  EXPECT_EQ(empty["action"], "Change the selection and try again");
  // The library has just been created with four listed pictures, so 999 is no image's id.
  const json unknown = error_of(host.ipc("preview_media_deletion", {{"imageIds", {999}}, {"videoIds", json::array()}}));
  EXPECT_EQ(unknown["method_name"], "media_recovery");
  EXPECT_EQ(unknown["display_message"], "This item is no longer in the library");
  EXPECT_EQ(unknown["action"], "Refresh the page and try again");

  // The preview only makes a plan. Files move when the plan's id is applied, so the plan can be
  // inspected first and applied a second time later.
  const json plan = value_of(host.ipc("preview_media_deletion",
                                      {{"imageIds", {ids["photo_0.jpg"], ids["photo_1.jpg"]}}, {"videoIds", json::array()}}),
                             "preview_media_deletion");
  ASSERT_EQ(plan["items"].size(), 2u);
  const json applied = value_of(host.ipc("apply_media_deletion", {{"planId", plan["plan_id"]}, {"includeFavorites", false}}),
                                "apply_media_deletion");
  EXPECT_EQ(applied["recovery_ids"].size(), 2u);
  EXPECT_FALSE(fs::exists(photos / "photo_0.jpg"));
  // Applying a finished plan again is answered as a success with a flag. An error reply would make
  // value_of throw here.
  EXPECT_EQ(value_of(host.ipc("apply_media_deletion", {{"planId", plan["plan_id"]}, {"includeFavorites", false}}),
                     "apply again")["already_applied"],
            true);
  EXPECT_EQ(list().size(), 2u);

  const json history = value_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 20}, {"cloud", nullptr}}),
                                "recovery_history");
  ASSERT_EQ(history["items"].size(), 2u);
  EXPECT_EQ(history["items"][0]["state"], "trashed");
  // The lower bound of the page size, reported in words meant for display.
  EXPECT_EQ(error_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 0}}))["display_message"],
            "This page of the history does not exist");

  const std::string restored_id = applied["recovery_ids"][0];
  const json restored = value_of(host.ipc("restore_recovery", {{"recoveryId", restored_id}}), "restore_recovery");
  EXPECT_EQ(restored["restored"], true);
  // Each entry has its own folder under .zelm-trash, named by its recovery id. Restoring empties
  // and removes that one, while the parent has to stay for the second photo of the plan.
  EXPECT_FALSE(fs::exists(photos / ".zelm-trash" / restored_id)) << "the emptied recovery folder goes";
  EXPECT_TRUE(fs::is_directory(photos / ".zelm-trash")) << "it still holds the other deleted photo";
  // Four pictures less the two deleted plus the one restored: the restore brings back the library
  // row as well as the file.
  EXPECT_EQ(list().size(), 3u);

  // The one-shot deletion: refused while the RAW twin stays behind, done for a plain photo.
  const json refused = error_of(host.ipc("delete_image", {{"imageId", ids["photo_3.jpg"]}}));
  EXPECT_EQ(refused["method_name"], "delete_image");
  EXPECT_EQ(refused["display_message"], "Could not complete deletion operation");
  EXPECT_TRUE(fs::exists(photos / "photo_3.jpg"));
  // This command succeeds with a null value, so value_of proves the success and is_null the shape
  // of the answer.
  EXPECT_TRUE(value_of(host.ipc("delete_image", {{"imageId", ids["photo_2.jpg"]}}), "delete_image").is_null());
  EXPECT_FALSE(fs::exists(photos / "photo_2.jpg"));
  // Two entries from the plan and one from photo_2. The restored entry stays in the history, and
  // the refused deletion of photo_3 left none. The "cloud" argument may be null, as above, or left
  // out, as here.
  EXPECT_EQ(value_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 20}}), "history")["items"].size(), 3u);
}

TEST(RecoveryThroughTheHost, DeletesRestoresAndListsOnAScannedFolder) {
  test::TempDir dir;
  delete_restore_and_list(dir.path() / "library", dir.path() / "photos");
}

// A picture added to or removed from a collection or group, and then the collection or group
// deleted, all through the commands: undoing that edit is refused for good with the words that
// say why, and the history stops offering it.
TEST(RecoveryThroughTheHost, UndoAfterItsCollectionOrGroupWasDeletedIsRefusedForGood) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library", photos = dir.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  test::write_jpeg(photos / "a.jpg", test::noise_image(40, 30, 3, 1));
  HostProcess host(library);
  const json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                       {"folderName", nullptr},
                                                       {"toOptimize", false},
                                                       {"detectFaces", false},
                                                       {"maxSideSize", 1920}}),
                               "add_folder");
  const std::int64_t folder_id = folder["id"];
  json images;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // One listed picture is enough to go on, since each case below adds this same image to a group
    // or collection of its own.
    images = value_of(host.ipc("list_images", {{"folderId", folder_id}, {"offset", 0}, {"limit", 10}}), "list_images");
    if (!images.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  const std::int64_t image = images[0]["id"];

  // `removed` selects which edit is undone: false the addition, true the removal that follows it.
  // The expected text depends only on the kind of owner.
  const struct {
    const char* owner;
    bool removed;
    const char* text;
  } cases[] = {
      {"group", false, "This group no longer exists, so the change cannot be undone"},
      {"group", true, "This group no longer exists, so the change cannot be undone"},
      {"collection", false, "This collection no longer exists, so the change cannot be undone"},
      {"collection", true, "This collection no longer exists, so the change cannot be undone"},
  };
  for (const auto& c : cases) {
    const std::string owner = c.owner;
    SCOPED_TRACE(owner + (c.removed ? " removed" : " added"));
    const bool group = owner == "group";
    const std::string name = owner + (c.removed ? "-removed" : "-added");
    // Command names are put together from the owner, giving create_group, add_image_to_group,
    // delete_image_from_group and delete_group, and the same for collections.
    value_of(host.ipc("create_" + owner, {{"folderId", folder_id}, {"name", name}}), "create");
    const json owners =
        group ? value_of(host.ipc("list_groups", {{"folderId", folder_id}}), "list_groups")
              : value_of(host.ipc("list_collections",
                                  {{"folderId", folder_id}, {"loadImages", false}, {"limit", 50}, {"offset", 0}}),
                         "list_collections");
    // Zero means not found. The name differs in each case, for example "group-removed", so the
    // lookup cannot pick up the owner of another case.
    std::int64_t owner_id = 0;
    for (const auto& o : owners)
      if (o["name"] == name) owner_id = o["id"];
    ASSERT_NE(owner_id, 0);
    const json member = {{group ? "groupId" : "collectionId", owner_id}, {"imageId", image}};
    value_of(host.ipc("add_image_to_" + owner, member), "add");
    if (c.removed) value_of(host.ipc("delete_image_from_" + owner, member), "remove");
    // The edit to undo: the newest one, the addition or the removal after it.
    std::string entry;
    {
      // Reads the entry's id directly from the database. The surrounding block closes this
      // connection before the next command changes the library.
      auto db = std::move(db::open_library_database(library).value());
      // An addition and its removal can fall into the same millisecond. The rowid then decides, so
      // the removal, written later, is the one found.
      const auto found = db.query_text(fmt::format(
          "SELECT id FROM organization_history WHERE kind='{}_image' ORDER BY created_at DESC, rowid DESC LIMIT 1",
          owner));
      ASSERT_TRUE(found.has_value());
      entry = *found;
    }
    value_of(host.ipc("delete_" + owner, {{group ? "groupId" : "collectionId", owner_id}}), "delete");
    // The second attempt has to give the same answer as the first: a refusal must not use up the
    // entry or change what is said about it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const json refused = host.ipc("restore_recovery", {{"recoveryId", entry}});
      ASSERT_FALSE(refused.value("ok", true)) << refused.dump();
      EXPECT_EQ(refused["error"]["display_message"], c.text);
      EXPECT_EQ(refused["error"]["action"], "The picture itself is unchanged; add it again if you still want it there");
    }
    const json after =
        value_of(host.ipc("recovery_history", {{"offset", 0}, {"limit", 100}}), "recovery_history")["items"];
    // Without this flag the loop would pass even if the entry had dropped out of the history; it
    // has to stay listed, only no longer offered for undoing.
    bool listed = false;
    for (const auto& item : after) {
      if (item["id"] != entry) continue;
      listed = true;
      EXPECT_EQ(item["state"], "applied");
      // The default of true makes a missing field fail the check.
      EXPECT_EQ(item.value("restore_supported", true), false);
    }
    EXPECT_TRUE(listed);
  }
}

// A host on a folder of `count` pictures (photo_0.jpg, …) that its queue has scanned: the
// folder's id and each picture's image id by file name.
struct ScannedPhotos {
  // prepare runs inside the initialiser of `host`, so the folders and pictures exist before the
  // process starts. gtest's ASSERT macros cannot be used in a constructor, so a scan that takes
  // too long throws instead.
  ScannedPhotos(const fs::path& library, const fs::path& photos, int count) : host(prepare(library, photos, count)) {
    folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                              {"folderName", nullptr},
                                              {"toOptimize", false},
                                              {"detectFaces", false},
                                              {"maxSideSize", 1920}}),
                      "add_folder")["id"];
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // list() returns at most 100 rows, so `count` must not be above 100, or this wait could end
    // only by its deadline.
    while (list().size() < static_cast<std::size_t>(count) || !queue_idle(host)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the folder scan did not finish");
      std::this_thread::sleep_for(100ms);
    }
    for (const auto& r : list()) ids[fs::path(r["path"].get<std::string>()).filename().string()] = r["id"];
  }
  json list() {
    return value_of(host.ipc("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 100}}), "list_images");
  }
  std::string preview(const std::string& name) {
    // at() throws for a name that the scan did not list, where operator[] would quietly preview
    // image 0.
    return value_of(host.ipc("preview_media_deletion", {{"imageIds", {ids.at(name)}}, {"videoIds", json::array()}}),
                    "preview_media_deletion")["plan_id"];
  }
  // Returns the raw reply and not its value, because several tests expect a refusal and read the
  // error.
  json apply(const std::string& plan) {
    return host.ipc("apply_media_deletion", {{"planId", plan}, {"includeFavorites", false}});
  }

  // Static because it runs before any member is set. It hands back its first argument so that the
  // call can stand as the argument of `host`.
  static const fs::path& prepare(const fs::path& library, const fs::path& photos, int count) {
    fs::create_directories(library);
    fs::create_directories(photos);
    for (int i = 0; i < count; ++i)
      test::write_jpeg(photos / ("photo_" + std::to_string(i) + ".jpg"), test::noise_image(40 + i, 30, 3, i + 1));
    return library;
  }

  HostProcess host;
  std::int64_t folder = 0;
  std::map<std::string, std::int64_t> ids;
};

// A double-click on Delete: the same plan applied by two calls at the same moment. One applies
// it, the other answers that it is applied, and neither fails.
TEST(RecoveryThroughTheHost, TwoAppliesOfOnePlanAtOnceApplyItOnceAndAnswerAlreadyApplied) {
  // Declared before `app` and therefore destroyed after it, so the host object is gone before the
  // directory it works in.
  test::TempDir dir;
  // Each round uses up two pictures and one plan, so eight pictures are made; the last round takes
  // photo_6 and photo_7. Several rounds give the two calls more than one chance to overlap.
  constexpr int kRounds = 4;
  ScannedPhotos app(dir.path() / "library", dir.path() / "photos", 2 * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first = "photo_" + std::to_string(2 * round) + ".jpg";
    const std::string second = "photo_" + std::to_string(2 * round + 1) + ".jpg";
    const std::string plan = value_of(
        app.host.ipc("preview_media_deletion",
                     {{"imageIds", {app.ids.at(first), app.ids.at(second)}}, {"videoIds", json::array()}}),
        "preview_media_deletion")["plan_id"];
    std::promise<void> go;
    // A shared future lets both threads wait for the same signal. Started one after the other
    // without it, the first call could be over before the second began.
    const std::shared_future<void> start = go.get_future().share();
    auto call = [&] {
      start.wait();
      return app.apply(plan);
    };
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);
    go.set_value();
    const json replies[] = {a.get(), b.get()};
    int applied = 0, already = 0;
    for (const auto& reply : replies) {
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      // The call that did the work may leave the flag out, which counts as false. Only its answer
      // has to name the two recovery entries.
      if (reply["value"].value("already_applied", false)) {
        ++already;
      } else {
        ++applied;
        EXPECT_EQ(reply["value"]["recovery_ids"].size(), 2u);
      }
    }
    // Both counts are checked: two answers of "applied" would mean the plan ran twice, and two of
    // "already applied" that neither call admits to the work.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(already, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "photos" / first));
    EXPECT_FALSE(fs::exists(dir.path() / "photos" / second));
  }
  auto db = std::move(db::open_library_database(dir.path() / "library").value());
  // Four rounds of two pictures leave exactly 8 trashed rows; an entry written twice would raise
  // the count. A row still in 'prepared' would be a deletion that was begun and not completed.
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_trash WHERE state='trashed'"), 2 * kRounds);
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM media_trash WHERE state='prepared'"), 0);
}

// What the scan records of a file between a preview and its apply. Of these, only a change of
// the bytes is a change of the picture.
TEST(RecoveryThroughTheHost, AnApplyAfterAChmodATouchOrAHardLinkGoesThroughAndAfterAnEditIsRefused) {
  test::TempDir dir;
  // The links go beside the photo folder and not into it, so the scan does not find a new picture.
  // Both lie under one temporary directory, as a hard link cannot cross file systems.
  const fs::path photos = dir.path() / "photos", links = dir.path() / "links";
  fs::create_directories(links);
  ScannedPhotos app(dir.path() / "library", photos, 4);
  // Each case works on a picture of its own, from photo_0 for the chmod to photo_3 for the edit,
  // because a successful apply takes the file away.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool applies;
  } cases[] = {
      {"chmod", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); }, true},
      {"touch", [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(3)); }, true},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(p, links / p.filename()); }, true},
      {"content changed", [](const fs::path& p) { test::write_jpeg(p, test::noise_image(44, 30, 3, 99)); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "photo_" + std::to_string(i++) + ".jpg";
    const fs::path file = photos / name;
    // The plan has to exist before the change; a plan made afterwards would already describe the
    // changed file and test nothing.
    const std::string plan = app.preview(name);
    c.change(file);
    // The change reaches the rows through a scan; the apply comes once the row holds the file's
    // new stamp.
    value_of(app.host.ipc("refresh_folder", {{"folderId", app.folder}}), "refresh_folder");
    // Compares the row with the file as it is now. A failed stat or a missing row gives false, so
    // the wait below simply goes on. The database is opened anew for each try.
    const auto row_has_the_files_stamp = [&] {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return false;
      auto db = std::move(db::open_library_database(dir.path() / "library").value());
      auto row = db.prepare("SELECT file_ctime_ns, file_mtime_ns FROM images WHERE path = ?1");
      row.bind(1, file.string());
      // Both stamps are turned into whole nanoseconds: 1'700'000'000 s and 5 ns become
      // 1'700'000'000'000'000'005, which fits 64 bits. A chmod or a new hard link moves only the
      // change time, so comparing the modification time alone would report success before the scan
      // had run.
      return row.step() && row.column_int64(0) == std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec &&
             row.column_int64(1) == std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!row_has_the_files_stamp() || !queue_idle(app.host)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scan did not record the change";
      std::this_thread::sleep_for(100ms);
    }
    const json reply = app.apply(plan);
    if (c.applies) {
      EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
      EXPECT_FALSE(fs::exists(file));
    } else {
      // The refusal covers the whole plan, so the edited file has to be still in its place.
      ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
      EXPECT_EQ(reply["error"]["display_message"], "A file changed after the preview, so nothing was deleted");
      EXPECT_EQ(reply["error"]["action"], "Preview the deletion again, then confirm it");
      EXPECT_TRUE(fs::exists(file));
    }
  }
}

// A picture deleted, then its folder removed from the library: the restore says so and where
// the copy is, which stays.
TEST(RecoveryThroughTheHost, ARestoreAfterTheFolderLeftTheLibrarySaysSoAndWhereTheCopyIs) {
  test::TempDir dir;
  ScannedPhotos app(dir.path() / "library", dir.path() / "photos", 1);
  const json applied = app.apply(app.preview("photo_0.jpg"));
  ASSERT_TRUE(applied.value("ok", false)) << applied.dump();
  const std::string id = applied["value"]["recovery_ids"][0];
  // Where a deleted file is kept: .zelm-trash in the photo folder, then a folder named by the
  // recovery id, then the original file name.
  const fs::path copy = dir.path() / "photos" / ".zelm-trash" / id / "photo_0.jpg";
  ASSERT_TRUE(fs::exists(copy));
  // Takes the folder out of the library only. The files on disk stay, so the copy exists while the
  // library no longer knows a folder to restore it to.
  value_of(app.host.ipc("delete_folder", {{"folderId", app.folder}}), "delete_folder");

  const json refused = app.host.ipc("restore_recovery", {{"recoveryId", id}});
  ASSERT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_EQ(refused["error"]["display_message"],
            "This file's folder is no longer in the library, so it cannot be restored there");
  // The text keeps its {{path}} placeholder and the path travels separately in "values", so the
  // two are compared one by one.
  EXPECT_EQ(refused["error"]["action"],
            "Its copy stays at {{path}} until it is permanently removed; move it back yourself if you need it");
  EXPECT_EQ(refused["error"]["values"].value("path", ""), copy.string());
  EXPECT_TRUE(fs::exists(copy));
  // A refused restore must not have put the picture back halfway.
  EXPECT_FALSE(fs::exists(dir.path() / "photos" / "photo_0.jpg"));
}

// Runs a program with arguments and waits: its exit status, or -1.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and is reported as -1 too, so callers need only
  // compare with 0.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A FUSE 2 passthrough mount (bindfs) of `source` at `target`: the kind of file system that
// answers EINVAL to renameat2's RENAME_NOREPLACE, as the FUSE drivers of NTFS and exFAT drives
// do. `reason` says why there is none when /dev/fuse or bindfs is unusable here.
class PassthroughMount {
 public:
  PassthroughMount(const fs::path& source, const fs::path& target) : target_(target) {
    fs::create_directories(source);
    fs::create_directories(target);
    // Tried in order, and the first obstacle becomes the reason. A bindfs that is not installed
    // ends in the second branch, as run_program then returns something other than 0.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "/dev/fuse is not usable here";
    } else if (run_program({"bindfs", source.string(), target.string()}) != 0) {
      reason_ = "bindfs could not mount (install the bindfs package)";
    } else {
      mounted_ = true;
    }
  }
  ~PassthroughMount() {
    // Runs only for a mount that this object made. If the ordinary unmount fails, for example
    // because a file is still open, the lazy one detaches the directory at once and finishes when
    // it is no longer in use.
    if (mounted_ && run_program({"fusermount", "-u", target_.string()}) != 0) run_program({"umount", "-l", target_.string()});
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  std::string reason_;
};

// Asks the mount itself. The target name does not exist, so the rename cannot fail for being in
// the way, and EINVAL means that the flag is not supported. If the rename succeeds, the file is
// under the second name, so both names are removed.
bool refuses_the_no_replace_flag(const fs::path& dir) {
  test::write_jpeg(dir / "probe.jpg", test::noise_image(4, 4, 3, 1));
  const bool refused = ::renameat2(AT_FDCWD, (dir / "probe.jpg").c_str(), AT_FDCWD, (dir / "probe2.jpg").c_str(),
                                   RENAME_NOREPLACE) != 0 && errno == EINVAL;
  fs::remove(dir / "probe.jpg");
  fs::remove(dir / "probe2.jpg");
  return refused;
}

TEST(RecoveryThroughTheHost, DeletesRestoresAndListsOnAFuseDrive) {
  test::TempDir dir;
  // Declared after `dir`, so the mount is taken down before the directory that contains it is
  // destroyed.
  PassthroughMount mount(dir.path() / "drive", dir.path() / "mounted");
  // A machine without FUSE skips the test, but a mount that accepts the flag fails the next check,
  // because the run would then not exercise the path it is for.
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  ASSERT_TRUE(refuses_the_no_replace_flag(dir.path() / "mounted")) << "the mount should play a FUSE 2 drive";
  delete_restore_and_list(dir.path() / "library", dir.path() / "mounted" / "photos");
}

// The host is killed while a deletion on the FUSE drive has linked the original into its
// recovery folder but not yet removed it; the next start keeps the original and drops the link.
TEST(RecoveryThroughTheHost, AKillInsideAMoveOnAFuseDriveIsRepairedAtTheNextStart) {
  test::TempDir dir;
  PassthroughMount mount(dir.path() / "drive", dir.path() / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  const fs::path library = dir.path() / "library", photos = dir.path() / "mounted" / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  test::write_jpeg(photos / "keep.jpg", test::noise_image(40, 30, 3, 5));
  // The bytes before the crash, to show afterwards that the original itself survived and not
  // merely a file of that name.
  const auto original = test::read_file_bytes(photos / "keep.jpg");
  std::int64_t image = 0;
  // Counts regular files at any depth, since each copy lies in its entry's folder. Directories
  // left behind do not count.
  const auto files_in_trash = [&] {
    std::size_t files = 0;
    if (fs::exists(photos / ".zelm-trash"))
      for (const auto& e : fs::recursive_directory_iterator(photos / ".zelm-trash")) files += e.is_regular_file();
    return files;
  };
  json folder;
  {
    // The environment variable names the step at which this host ends itself. The scan is not
    // stopped by it; the deletion is.
    HostProcess host(library, {{crash_point::kEnvironmentVariable, "file_move.linked"}});
    folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                              {"folderName", nullptr},
                                              {"toOptimize", false},
                                              {"detectFaces", false},
                                              {"maxSideSize", 1920}}),
                      "add_folder");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (json listed; listed.empty() || !queue_idle(host); std::this_thread::sleep_for(100ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
      listed = value_of(host.ipc("list_images", {{"folderId", folder["id"]}, {"offset", 0}, {"limit", 10}}), "list_images");
      if (!listed.empty()) image = listed[0]["id"];
    }
    try {
      (void)host.ipc("delete_image", {{"imageId", image}});
    } catch (const std::exception&) {
      // the host ends inside the call
    }
    // The call above may throw or not; this exit code is what proves that the process ended at the
    // chosen step and not through some other failure.
    EXPECT_EQ(host.wait_exit(10s), crash_point::kCrashPointExitCode);
  }
  ASSERT_EQ(files_in_trash(), 1u) << "the kill came between the link and the removal of the original";

  // Started without the crash point, after the block above has destroyed the first host on the
  // same library.
  HostProcess host(library);
  // Checked without any waiting, so the repair has to be finished by the time the host's
  // constructor returns.
  EXPECT_EQ(test::read_file_bytes(photos / "keep.jpg"), original);
  EXPECT_EQ(files_in_trash(), 0u);
  // The link and its removal changed the original's change time: the start-up scan hashes it
  // again and records its new stamp, and a deletion meeting that write would find the row changed.
  // The queue shows that scan only once it has stored it, so the row's stamp is waited for first.
  const auto row_has_the_files_stamp = [&] {
    struct stat st {};
    if (::stat((photos / "keep.jpg").c_str(), &st) != 0) return false;
    auto db = std::move(db::open_library_database(library).value());
    const auto recorded = db.query_int64("SELECT file_ctime_ns FROM images WHERE id = ?1", image);
    return recorded == std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!row_has_the_files_stamp() || !queue_idle(host)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the start-up scan did not finish";
    std::this_thread::sleep_for(100ms);
  }
  const json listed =
      value_of(host.ipc("list_images", {{"folderId", folder["id"]}, {"offset", 0}, {"limit", 10}}), "list_images");
  ASSERT_EQ(listed.size(), 1u);
  // The same id as before the crash: the picture kept its row and was not taken in again as a new
  // one.
  EXPECT_EQ(listed[0]["id"], image);
  // And the deletion goes through on the same drive now.
  EXPECT_TRUE(value_of(host.ipc("delete_image", {{"imageId", image}}), "delete_image").is_null());
  EXPECT_FALSE(fs::exists(photos / "keep.jpg"));
}

}  // namespace
}  // namespace kestrova
