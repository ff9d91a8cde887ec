// A folder whose files are out of reach (a drive unmounted, its mount point left empty) keeps
// every row with its organisation, shows itself unavailable, and takes up the same rows again
// when the drive returns; a file the user deleted is still removed.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "folders/folders.h"
#include "support/queue_test_support.h"

namespace kestrova::folders {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The ids of the folder's images by path, and how many of them are favourites.
std::map<std::string, std::int64_t> reach_image_ids(const fs::path& dir, std::int64_t folder) {
  auto conn = open_db(dir);
  auto rows = conn.prepare("SELECT path, id FROM images WHERE folder_id = ?1");
  rows.bind(1, folder);
  std::map<std::string, std::int64_t> out;
  while (rows.step()) out[rows.column_text(0)] = rows.column_int64(1);
  return out;
}

void reach_favourite_all(const fs::path& dir, std::int64_t folder) {
  auto conn = open_db(dir);
  conn.execute("INSERT INTO favorite_images (image_id) SELECT id FROM images WHERE folder_id = ?1", folder);
}

std::int64_t reach_favourites(const fs::path& dir, std::int64_t folder) {
  return count(dir, fmt::format("SELECT COUNT(*) FROM favorite_images f JOIN images i ON i.id = f.image_id "
                                "WHERE i.folder_id = {}",
                                folder));
}

class FolderReachTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_folder_device_probe(nullptr);
    if (queue_) {
      EXPECT_TRUE(queue_->shutdown(10s));
    }
  }
  TestLibrary lib_;
  std::shared_ptr<PersistentQueueHandle> queue_;
};

// Without mount rights: the device lookup reports another device, as for an empty mount point.
TEST_F(FolderReachTest, FolderOutOfReachKeepsItsRowsAndResumesWithTheSameIds) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir() / "drive";
  write_file(root / "a.jpg", "a");
  write_file(root / "sub" / "b.jpg", "b");
  const auto folder = insert_folder(dir, root.string());
  const std::size_t unwatched = watched_directories();
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  const auto before = reach_image_ids(dir, folder);
  ASSERT_EQ(before.size(), 2u);
  reach_favourite_all(dir, folder);

  struct Case {
    std::string name;
    bool files_there;   // the mount point still shows the drive's files
    bool other_device;  // the device lookup answers another device
    bool root_there;
  };
  const std::vector<Case> cases = {
      {"empty mount point on another device", false, true, true},
      {"root gone", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto real = folder_device(root.string());
    ASSERT_TRUE(real);
    if (c.other_device) set_folder_device_probe([&](const std::string&) { return std::optional<std::uint64_t>(*real + 1); });
    fs::rename(root, lib_.media_dir() / "away");
    if (c.root_there) fs::create_directories(root);

    EXPECT_TRUE(check_folder_initial(*queue_, folder).ok());
    EXPECT_EQ(get_folder(dir, folder)->indexing_status, "unavailable");
    EXPECT_EQ(reach_image_ids(dir, folder), before);
    EXPECT_EQ(reach_favourites(dir, folder), 2);
    if (c.other_device || !c.root_there) {
      // A watcher batch that names the unreachable files removes nothing either.
      ASSERT_TRUE(process_file_changes(*queue_, folder, {(root / "a.jpg").string()}).ok());
      EXPECT_EQ(reach_image_ids(dir, folder), before);
    }

    set_folder_device_probe(nullptr);
    fs::remove_all(root);
    fs::rename(lib_.media_dir() / "away", root);
    ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
    EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
    EXPECT_EQ(reach_image_ids(dir, folder), before);
    EXPECT_EQ(reach_favourites(dir, folder), 2);
    // The scan that found the folder again started its watcher. Started late, after the next
    // case has taken the root away, it would wait for the root and queue a scan of its own when
    // it returns, which the worker would run beside this test's own: the next case begins with
    // the root and its subfolder watched.
    ASSERT_TRUE(wait_until([&] { return watched_directories() >= unwatched + 2; }, 30s))
        << "the folder's watcher never put its watches in place";
  }

  // The drive back under another device number, its files there: an ordinary scan.
  const auto real = folder_device(root.string());
  set_folder_device_probe([&](const std::string&) { return std::optional<std::uint64_t>(*real + 7); });
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
  EXPECT_EQ(count(dir, fmt::format("SELECT device_id FROM folders WHERE id = {}", folder)),
            static_cast<std::int64_t>(*real + 7));

  // One file the user deleted is still removed.
  fs::remove(root / "sub" / "b.jpg");
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
  EXPECT_EQ(reach_image_ids(dir, folder).size(), 1u);
  EXPECT_EQ(reach_image_ids(dir, folder).count((root / "a.jpg").string()), 1u);

  // Every known file under a new name: the folder is there, and its rows move.
  const auto a = before.at((root / "a.jpg").string());
  fs::rename(root / "a.jpg", root / "sub" / "z.jpg");
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
  EXPECT_EQ(reach_image_ids(dir, folder), (std::map<std::string, std::int64_t>{{(root / "sub" / "z.jpg").string(), a}}));
}

// A folder whose root is there on its recorded device is walked as it is: every file deleted
// while the application was closed loses its row, and the folder is ready, not "not connected".
// Only a folder that never had its device recorded still reads an empty walk as a missing drive.
TEST_F(FolderReachTest, AnEmptiedFolderOnItsOwnDeviceLosesTheRowsOfItsDeletedFiles) {
  const auto dir = lib_.library_dir();
  struct Case {
    const char* name;
    bool device_recorded;
    std::size_t rows_left;
    const char* status;
  };
  const Case cases[] = {
      {"device recorded", true, 0, "ready"},
      {"no device recorded yet", false, 2, "unavailable"},
  };
  queue_ = lib_.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = lib_.media_dir() / c.name;
    write_file(root / "a.jpg", "a");
    write_file(root / "sub" / "b.mp4", "b");
    const auto folder = insert_folder(dir, root.string());
    ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
    ASSERT_EQ(reach_image_ids(dir, folder).size(), 1u);
    if (!c.device_recorded) open_db(dir).execute("UPDATE folders SET device_id = NULL WHERE id = ?1", folder);
    fs::remove(root / "a.jpg");
    fs::remove(root / "sub" / "b.mp4");

    ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
    EXPECT_EQ(get_folder(dir, folder)->indexing_status, c.status);
    EXPECT_EQ(count(dir, fmt::format("SELECT (SELECT COUNT(*) FROM images WHERE folder_id = {0}) + "
                                     "(SELECT COUNT(*) FROM videos WHERE folder_id = {0})",
                                     folder)),
              static_cast<std::int64_t>(c.rows_left));
  }
}

// The ids, favourites and collection memberships of the folder's rows, by path.
std::map<std::string, std::string> organised_rows(const fs::path& dir, std::int64_t folder) {
  auto conn = open_db(dir);
  std::map<std::string, std::string> out;
  for (const char* sql :
       {"SELECT path, 'image ' || id || (id IN (SELECT image_id FROM favorite_images)) || "
        "(id IN (SELECT image_id FROM collection_images)) FROM images WHERE folder_id = ?1",
        "SELECT path, 'video ' || id FROM videos WHERE folder_id = ?1"}) {
    auto rows = conn.prepare(sql);
    rows.bind(1, folder);
    while (rows.step()) out[rows.column_text(0)] = rows.column_text(1);
  }
  return out;
}

// A drive mounted inside a folder (a tmpfs at <folder>/card) and taken away while the application
// is closed: the next start keeps its rows with their favourites and memberships, while a file
// deleted from the folder's own disk meanwhile is removed; a watcher batch naming the drive's
// files removes nothing either. The drive back (under a new device number, as a tmpfs always is)
// resumes the same rows, and a file then deleted from it is removed.
TEST_F(FolderReachTest, ADriveMountedInsideAFolderKeepsItsRowsWhileItIsAway) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir() / "Pictures";
  const fs::path card = root / "card";
  write_file(root / "top.jpg", "top");
  write_file(root / "deleted.jpg", "deleted");
  fs::create_directories(card);
  bool mounted = false;
  struct Unmount {
    const fs::path& card;
    bool& mounted;
    ~Unmount() {
      if (mounted) ::umount2(card.c_str(), MNT_DETACH);
    }
  } unmount{card, mounted};
  auto mount_and_fill = [&] {
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    mounted = true;
    write_file(card / "a.jpg", "card a");
    write_file(card / "sub" / "b.jpg", "card b");
    write_file(card / "sub" / "gone.jpg", "card gone");
    write_file(card / "c.mp4", "card c");
    return true;
  };
  if (!mount_and_fill()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const auto folder = insert_folder(dir, root.string());
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO favorite_images (image_id) SELECT id FROM images WHERE path LIKE '%/card/%'");
    conn.execute("INSERT INTO collections (name, folder_id) VALUES ('Card', ?1)", folder);
    conn.execute("INSERT INTO collection_images (collection_id, image_id) SELECT 1, id FROM images");
  }
  auto before = organised_rows(dir, folder);
  ASSERT_EQ(before.size(), 6u);
  ASSERT_TRUE(queue_->shutdown(10s));
  queue_.reset();

  // Closed: the drive goes, and a file of the folder's own disk is deleted.
  ASSERT_EQ(::umount2(card.c_str(), 0), 0) << std::strerror(errno);
  mounted = false;
  fs::remove(root / "deleted.jpg");
  before.erase((root / "deleted.jpg").string());
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(organised_rows(dir, folder), before);
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
  ASSERT_TRUE(process_file_changes(*queue_, folder, {(card / "a.jpg").string(), (card / "c.mp4").string()}).ok());
  EXPECT_EQ(organised_rows(dir, folder), before);

  // The drive back, one of its files deleted meanwhile.
  ASSERT_TRUE(mount_and_fill()) << std::strerror(errno);
  fs::remove(card / "sub" / "gone.jpg");
  before.erase((card / "sub" / "gone.jpg").string());
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(organised_rows(dir, folder), before);
  // Indexed once, at the first scan: the drive's return read nothing anew.
  const auto calls = lib_.media->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "new:" + (card / "a.jpg").string()), 1);
  ASSERT_TRUE(queue_->shutdown(10s));
  queue_.reset();
}

// A real drive: a tmpfs mounted and taken away again, with one folder at its mount point (left
// as an empty directory) and one inside it (gone altogether).
TEST_F(FolderReachTest, UnmountedDriveKeepsTheLibraryOfItsFolders) {
  const auto dir = lib_.library_dir();
  struct Drive {
    fs::path mount_point;
    fs::path folder;
    bool mounted = false;
  };
  std::vector<Drive> drives = {{lib_.media_dir() / "usb1", lib_.media_dir() / "usb1"},
                               {lib_.media_dir() / "usb2", lib_.media_dir() / "usb2" / "Trips"}};
  struct Unmount {
    std::vector<Drive>& drives;
    ~Unmount() {
      for (auto& d : drives)
        if (d.mounted) ::umount2(d.mount_point.c_str(), MNT_DETACH);
    }
  } unmount{drives};
  auto mount_and_fill = [&](Drive& d) {
    fs::create_directories(d.mount_point);
    if (::mount("tmpfs", d.mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    d.mounted = true;
    write_file(d.folder / "a.jpg", "a");
    write_file(d.folder / "Day" / "b.jpg", "b");
    write_file(d.folder / "c.mp4", "c");
    return true;
  };
  for (auto& d : drives) {
    if (!mount_and_fill(d)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  std::vector<std::int64_t> folders;
  for (const auto& d : drives) folders.push_back(insert_folder(dir, d.folder.string()));
  queue_ = lib_.start();
  std::vector<std::map<std::string, std::int64_t>> ids;
  for (const auto folder : folders) {
    ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
    ids.push_back(reach_image_ids(dir, folder));
    ASSERT_EQ(ids.back().size(), 2u);
    reach_favourite_all(dir, folder);
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM videos"), 2);

  for (auto& d : drives) {
    ASSERT_EQ(::umount2(d.mount_point.c_str(), 0), 0) << std::strerror(errno);
    d.mounted = false;
  }
  EXPECT_TRUE(check_folder_initial(*queue_, folders[0]).ok());  // the empty mount point
  EXPECT_TRUE(check_folder_initial(*queue_, folders[1]).ok());  // a folder that is not there at all
  for (std::size_t k = 0; k < folders.size(); ++k) {
    EXPECT_EQ(get_folder(dir, folders[k])->indexing_status, "unavailable");
    EXPECT_EQ(reach_image_ids(dir, folders[k]), ids[k]);
    EXPECT_EQ(reach_favourites(dir, folders[k]), 2);
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM videos"), 2);

  for (auto& d : drives) ASSERT_TRUE(mount_and_fill(d)) << std::strerror(errno);
  for (std::size_t k = 0; k < folders.size(); ++k) {
    ASSERT_TRUE(check_folder_initial(*queue_, folders[k]).ok());
    EXPECT_EQ(get_folder(dir, folders[k])->indexing_status, "ready");
    EXPECT_EQ(reach_image_ids(dir, folders[k]), ids[k]);
    EXPECT_EQ(reach_favourites(dir, folders[k]), 2);
  }
  // Stop the watchers the returning drives started before the drives go away.
  ASSERT_TRUE(queue_->shutdown(10s));
  queue_.reset();
}

}  // namespace
}  // namespace kestrova::folders
