#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <ranges>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "folders/folders.h"
#include "support/queue_test_support.h"

namespace kestrova::folders {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::vector<JobRow> jobs_of_kind(const fs::path& dir, const std::string& kind) {
  std::vector<JobRow> out;
  for (auto& j : all_jobs(dir)) {
    if (j.kind == kind) out.push_back(j);
  }
  return out;
}

// A drive stand-in: a tmpfs filled while mounted at `staging`, then moved onto `at` in one step,
// as a plugged-in drive appears with its files. Unmounted at the end of the test.
class DriveStandIn {
 public:
  DriveStandIn(fs::path staging, fs::path at) : staging_(std::move(staging)), at_(std::move(at)) {
    fs::create_directories(staging_);
  }
  DriveStandIn(const DriveStandIn&) = delete;
  DriveStandIn& operator=(const DriveStandIn&) = delete;
  ~DriveStandIn() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // The files to find on the drive, by their paths on it, and their contents.
  bool plug_in(const std::vector<std::pair<fs::path, std::string>>& files) {
    if (::mount("tmpfs", staging_.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    for (const auto& [file, content] : files) write_file(staging_ / file, content);
    if (::mount(staging_.c_str(), at_.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      ::umount2(staging_.c_str(), MNT_DETACH);
      return false;
    }
    mounted_ = true;
    return true;
  }
  // Unplugged as a drive in use is: refused while a file on it is open.
  bool unplug() {
    if (::umount2(at_.c_str(), 0) != 0) return false;
    mounted_ = false;
    return true;
  }

 private:
  fs::path staging_;
  fs::path at_;
  bool mounted_ = false;
};

// `root` and the directories below it, leaving out those under `skipped`.
std::size_t directories_under(const fs::path& root, const std::vector<fs::path>& skipped = {}) {
  std::size_t count = 1;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const bool skip = std::ranges::any_of(skipped, [&](const fs::path& s) { return it->path() == s; });
    if (skip) it.disable_recursion_pending();
    else if (it->is_directory()) ++count;
  }
  return count;
}

std::vector<std::string> batch_paths(const JobRow& job) {
  auto op = queue::operation_kind_from_json(job.payload);
  return std::get<queue::OperationKind>(op).changed_paths;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = lib_.media_dir() / "Watched";
    fs::create_directories(root_ / "existing");
    folder_ = insert_folder(lib_.library_dir(), root_.string(), std::string("Watched"));
  }
  void start(queue::QueueTimings timings = TestLibrary::fast_timings()) {
    unwatched_ = watched_directories();
    const std::size_t directories = directories_under(root_);
    queue_ = lib_.start(timings);
    watch_folder(*queue_, folder_);
    ASSERT_TRUE(wait_until([&] { return watched_directories() >= unwatched_ + directories; }, 30s))
        << "the watches were never put in place";
  }
  void TearDown() override {
    if (queue_) {
      EXPECT_TRUE(queue_->shutdown(10s));
    }
  }
  TestLibrary lib_;
  fs::path root_;
  std::int64_t folder_ = 0;
  std::shared_ptr<PersistentQueueHandle> queue_;
  std::size_t unwatched_ = 0;  // the process's inotify watches before the folder's
};

TEST_F(WatcherTest, ACopyOfManyFilesIsOneBatchInPathOrder) {
  // Long enough that a loaded machine cannot stall the copy past the quiet period.
  queue::QueueTimings timings = TestLibrary::fast_timings();
  timings.watcher_quiet_period = 3000ms;
  // Each path falls due on its own, so a due check landing between two of the copy's files
  // splits it; a machine busy enough to spread twelve small writes over a receive time-out
  // would. The watcher reads the whole burst at once instead, as it does on an idle machine.
  timings.watcher_read_delay = 1000ms;
  start(timings);
  for (int k = 9; k >= 0; --k) write_file(root_ / fmt::format("img{}.jpg", k), std::string(1000, 'x'));
  write_file(root_ / "existing" / "nested.mp4", "v");
  write_file(root_ / "notes.txt", "t");
  ASSERT_TRUE(wait_until([&] { return !jobs_of_kind(lib_.library_dir(), "process_file_changes").empty(); }));
  std::this_thread::sleep_for(3500ms);  // longer than the quiet period: no second batch follows
  auto batches = jobs_of_kind(lib_.library_dir(), "process_file_changes");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].priority, 2);
  EXPECT_EQ(batches[0].name, "Processing file changes");
  EXPECT_EQ(batches[0].description, "Processing detected file changes in Watched");
  std::vector<std::string> expected;
  expected.push_back((root_ / "existing" / "nested.mp4").string());
  for (int k = 0; k < 10; ++k) expected.push_back((root_ / fmt::format("img{}.jpg", k)).string());
  EXPECT_EQ(batch_paths(batches[0]), expected);
}

TEST_F(WatcherTest, FilesOfANewSubdirectoryAreReported) {
  start();
  fs::create_directories(root_ / "new" / "deeper");
  std::this_thread::sleep_for(100ms);
  write_file(root_ / "new" / "deeper" / "a.png", "a");
  write_file(root_ / "new" / "b.heic", "b");
  ASSERT_TRUE(wait_until([&] {
    std::set<std::string> seen;
    for (auto& j : jobs_of_kind(lib_.library_dir(), "process_file_changes")) {
      for (auto& p : batch_paths(j)) seen.insert(p);
    }
    return seen.count((root_ / "new" / "deeper" / "a.png").string()) && seen.count((root_ / "new" / "b.heic").string());
  }));
  // The directory paths themselves were dropped.
  for (auto& j : jobs_of_kind(lib_.library_dir(), "process_file_changes")) {
    for (auto& p : batch_paths(j)) EXPECT_FALSE(fs::is_directory(p)) << p;
  }
}

// The paths of the folder's image rows by id.
std::map<std::int64_t, std::string> watched_rows(const fs::path& dir) {
  auto conn = open_db(dir);
  auto rows = conn.prepare("SELECT id, path FROM images ORDER BY id");
  std::map<std::int64_t, std::string> out;
  while (rows.step()) out[rows.column_int64(0)] = rows.column_text(1);
  return out;
}

// Renames and moves made while the application runs keep each file's row (its id, so its
// favourite) at the new path: a file renamed, a file moved into a subfolder, a subfolder
// renamed; a subfolder moved out of the folder takes its files' rows with it.
TEST_F(WatcherTest, RenamedAndMovedFilesAndFoldersKeepTheirRows) {
  const auto dir = lib_.library_dir();
  write_file(root_ / "a.jpg", "picture a");
  write_file(root_ / "b.jpg", "picture b");
  write_file(root_ / "existing" / "c.jpg", "picture c");
  write_file(root_ / "existing" / "deeper" / "d.jpg", "picture d");
  write_file(root_ / "leaving" / "e.jpg", "picture e");
  start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder_).ok());
  const auto before = watched_rows(dir);
  ASSERT_EQ(before.size(), 5u);
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO favorite_images (image_id) SELECT id FROM images");
  }
  auto id_of = [&](const fs::path& p) {
    for (const auto& [id, path] : before)
      if (path == p.string()) return id;
    return std::int64_t{0};
  };
  const std::map<std::int64_t, std::string> expected = {
      {id_of(root_ / "a.jpg"), (root_ / "renamed.jpg").string()},
      {id_of(root_ / "b.jpg"), (root_ / "kept" / "b.jpg").string()},  // moved in, then its folder renamed
      {id_of(root_ / "existing" / "c.jpg"), (root_ / "kept" / "c.jpg").string()},
      {id_of(root_ / "existing" / "deeper" / "d.jpg"), (root_ / "kept" / "deeper" / "d.jpg").string()},
  };
  fs::rename(root_ / "a.jpg", root_ / "renamed.jpg");
  fs::rename(root_ / "b.jpg", root_ / "existing" / "b.jpg");
  fs::rename(root_ / "existing", root_ / "kept");
  fs::rename(root_ / "leaving", lib_.media_dir() / "elsewhere");

  ASSERT_TRUE(wait_until([&] { return watched_rows(dir) == expected; }, 15s))
      << fmt::format("{}", fmt::join(watched_rows(dir) | std::views::values, ", "));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM favorite_images"), 4);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM favorite_images WHERE image_id NOT IN (SELECT id FROM images)"), 0);
  // The directory moved away is no longer watched under its old name.
  write_file(lib_.media_dir() / "elsewhere" / "f.jpg", "picture f");
  std::this_thread::sleep_for(800ms);
  for (auto& j : jobs_of_kind(dir, "process_file_changes")) {
    for (auto& p : batch_paths(j)) EXPECT_NE(p, (root_ / "leaving" / "f.jpg").string());
  }
}

// Renames seconds apart, each well past the watcher's polling and within its quiet period: a
// file renamed twice, a file moved into a new subfolder that is then renamed, and a file moved
// into an existing subfolder that is then renamed. Each keeps its row (its id, so its favourite):
// the path that vanished first waits for the paths that appear after it.
TEST_F(WatcherTest, RenamesSpreadOverSecondsKeepTheirRows) {
  const auto dir = lib_.library_dir();
  write_file(root_ / "twice.jpg", "picture twice");
  write_file(root_ / "into-new.jpg", "picture into new");
  write_file(root_ / "into-existing.jpg", "picture into existing");
  queue::QueueTimings timings = TestLibrary::fast_timings();
  timings.watcher_quiet_period = 3000ms;
  start(timings);
  ASSERT_TRUE(check_folder_initial(*queue_, folder_).ok());
  const auto before = watched_rows(dir);
  ASSERT_EQ(before.size(), 3u);
  open_db(dir).execute("INSERT INTO favorite_images (image_id) SELECT id FROM images");
  auto id_of = [&](const fs::path& p) {
    for (const auto& [id, path] : before)
      if (path == p.string()) return id;
    return std::int64_t{0};
  };
  const std::map<std::int64_t, std::string> expected = {
      {id_of(root_ / "twice.jpg"), (root_ / "third-name.jpg").string()},
      {id_of(root_ / "into-new.jpg"), (root_ / "named" / "into-new.jpg").string()},
      {id_of(root_ / "into-existing.jpg"), (root_ / "renamed" / "into-existing.jpg").string()},
  };
  struct Step {
    fs::path from, to;
    bool new_directory = false;
  };
  const std::vector<std::vector<Step>> rounds = {
      {{root_ / "twice.jpg", root_ / "second-name.jpg"},
       {{}, root_ / "fresh", true},
       {root_ / "into-new.jpg", root_ / "fresh" / "into-new.jpg"},
       {root_ / "into-existing.jpg", root_ / "existing" / "into-existing.jpg"}},
      {{root_ / "second-name.jpg", root_ / "third-name.jpg"},
       {root_ / "fresh", root_ / "named"},
       {root_ / "existing", root_ / "renamed"}},
  };
  for (const auto& round : rounds) {
    for (const auto& step : round) {
      if (step.new_directory) fs::create_directory(step.to);
      else fs::rename(step.from, step.to);
    }
    std::this_thread::sleep_for(800ms);
  }
  ASSERT_TRUE(wait_until([&] { return watched_rows(dir) == expected; }, 20s))
      << fmt::format("{}", fmt::join(watched_rows(dir) | std::views::values, ", "));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM favorite_images"), 3);
  for (const auto& [id, path] : expected) EXPECT_FALSE(lib_.media->called("new:" + path)) << path;
}

TEST_F(WatcherTest, AttributeChangesAloneQueueNothing) {
  write_file(root_ / "existing" / "a.jpg", "a");
  start();
  fs::permissions(root_ / "existing" / "a.jpg", fs::perms::owner_all);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(jobs_of_kind(lib_.library_dir(), "process_file_changes").empty());
}

TEST_F(WatcherTest, AnOverflowOfTheKernelQueueGivesOneRecoveryScan) {
  std::int64_t max_events = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> max_events;
  if (max_events > 200000) GTEST_SKIP() << "inotify queue too large to overflow quickly";
  queue::QueueTimings timings = TestLibrary::fast_timings();
  timings.watcher_read_delay = 3s;  // the kernel queue fills while the watcher does not read
  // The files go where the recovery scan does not walk, so that scan ends quickly.
  fs::create_directories(root_ / "_groups");
  start(timings);
  // Each created file costs at least two events (create, close after write).
  const int files = static_cast<int>(max_events / 2 + 500);
  for (int k = 0; k < files; ++k) {
    std::ofstream(root_ / "_groups" / fmt::format("f{}.txt", k)) << 'x';
  }
  ASSERT_TRUE(wait_until([&] { return !jobs_of_kind(lib_.library_dir(), "scan_folder").empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  auto scans = jobs_of_kind(lib_.library_dir(), "scan_folder");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].priority, 1);
  EXPECT_EQ(scans[0].name, "Scanning folder");
  EXPECT_EQ(scans[0].description, "Recovering missed file changes in Watched");
}

TEST_F(WatcherTest, RemovingTheFolderEndsItsWatcher) {
  start();
  queue_->stop_folder_watchers(folder_);
  ASSERT_TRUE(wait_until([&] { return watched_directories() == unwatched_; }, 30s)) << "the watcher did not end";
  write_file(root_ / "late.jpg", "l");
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(jobs_of_kind(lib_.library_dir(), "process_file_changes").empty());
}

// The folder is moved on disk and given its new path while nothing runs: the watcher moves to
// the new root, so a picture added there is indexed and one deleted there loses its row. Before,
// the watcher stayed on the moved directory under its old name until the next start, and neither
// change reached the library.
TEST_F(WatcherTest, APathChangeMovesTheWatcherToTheNewRoot) {
  const auto dir = lib_.library_dir();
  write_file(root_ / "a.jpg", "picture a");
  write_file(root_ / "b.jpg", "picture b");
  start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder_).ok());
  const auto before = watched_rows(dir);
  ASSERT_EQ(before.size(), 2u);
  const fs::path moved = lib_.media_dir() / "Moved";
  fs::rename(root_, moved);
  UpdateFolderSettingsArgs args;
  args.folder_id = folder_;
  args.folder_path = moved.string();
  args.folder_name = "Watched";
  auto updated = update_folder_settings(*queue_, args);
  ASSERT_TRUE(updated.ok()) << updated.error().display_message;
  // The old watcher has let go of the moved tree, and the new one watches it.
  ASSERT_TRUE(wait_until([&] { return watched_directories() == unwatched_ + directories_under(moved); }, 15s));
  ASSERT_TRUE(wait_until([&] {
    return count(dir, "SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry')") == 0;
  }, 15s));

  write_file(moved / "c.jpg", "picture c");
  fs::remove(moved / "a.jpg");
  std::map<std::int64_t, std::string> expected;
  for (const auto& [id, path] : before) {
    if (path == (root_ / "b.jpg").string()) expected[id] = (moved / "b.jpg").string();
  }
  ASSERT_TRUE(wait_until([&] {
    auto rows = watched_rows(dir);
    auto c = std::ranges::find(rows, (moved / "c.jpg").string(), [](const auto& row) { return row.second; });
    if (c == rows.end()) return false;
    rows.erase(c);
    return rows == expected;
  }, 15s)) << fmt::format("{}", fmt::join(watched_rows(dir) | std::views::values, ", "));
}

// A folder whose root is not there when its watcher starts (a drive not plugged in yet, a folder
// moved away for a while) is followed from the moment the root appears: the watcher scans it
// then, and reports the files added after. Before, the watcher ended as it started, and nothing
// followed the folder until a refresh or a restart.
TEST(DriveWatchTest, ARootMissingAtStartIsWatchedOnceItAppears) {
  enum class Appears { MovedBack, OnADriveMountedAbove, AsADriveOnAMountPointMadeForIt };
  struct Case {
    const char* name;
    Appears how;
  };
  const Case cases[] = {{"the folder moved back into place", Appears::MovedBack},
                        {"a drive holding the folder mounted above it", Appears::OnADriveMountedAbove},
                        {"a drive mounted at a mount point made for it", Appears::AsADriveOnAMountPointMadeForIt}};
  // Whether a tmpfs can be mounted here (as root): the cases with a drive need one.
  auto can_mount = [] {
    const test::TempDir probe("kestrova-mount");
    if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    ::umount2(probe.path().c_str(), MNT_DETACH);
    return true;
  };
  const bool drives = can_mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how != Appears::MovedBack && !drives) continue;
    TestLibrary lib;
    const auto dir = lib.library_dir();
    const fs::path usb = lib.media_dir() / "usb";
    fs::path root = lib.media_dir() / "Photos";
    if (c.how == Appears::OnADriveMountedAbove) {
      fs::create_directories(usb);
      root = usb / "Photos";
    } else if (c.how == Appears::AsADriveOnAMountPointMadeForIt) {
      root = usb;
    }
    const fs::path away = lib.media_dir() / "away";
    if (c.how == Appears::MovedBack) write_file(away / "a.jpg", "picture a");
    DriveStandIn drive(lib.dir.path() / "staging", usb);
    auto plug_in = [&](const fs::path& file_on_drive) { return drive.plug_in({{file_on_drive, "picture a"}}); };

    const auto folder = insert_folder(dir, root.string(), std::string("Photos"));
    auto queue = lib.start();
    const std::size_t unwatched = watched_directories();
    watch_folder(*queue, folder);
    ASSERT_TRUE(wait_until([&] { return watched_directories() > unwatched; }, 15s))
        << "nothing is watched while the root is missing";
    switch (c.how) {
      case Appears::MovedBack: fs::rename(away, root); break;
      case Appears::OnADriveMountedAbove:
        ASSERT_TRUE(plug_in(fs::path("Photos") / "a.jpg")) << std::strerror(errno);
        break;
      case Appears::AsADriveOnAMountPointMadeForIt:
        fs::create_directories(usb);
        ASSERT_TRUE(plug_in("a.jpg")) << std::strerror(errno);
        break;
    }
    auto has_row = [&](const fs::path& p) {
      for (const auto& [id, path] : watched_rows(dir)) {
        if (path == p.string()) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_until(
        [&] { return has_row(root / "a.jpg") && get_folder(dir, folder)->indexing_status == "ready"; }, 15s));
    write_file(root / "b.jpg", "picture b");
    EXPECT_TRUE(wait_until([&] { return has_row(root / "b.jpg"); }, 15s));
    EXPECT_TRUE(queue->shutdown(10s));
  }
  if (!drives) GTEST_SKIP() << "cannot mount a tmpfs here: the cases with a drive did not run";
}

// A real drive (a tmpfs) under a watched folder, unplugged and plugged back while the
// application runs: at the folder's root, the folder shows itself unavailable within seconds and
// ready again once the drive is back; inside the folder, its files keep their rows, and new files
// on the returned drive are watched again. No row is removed, and each returns with its id.
TEST(DriveWatchTest, AnUnpluggedAndReturningDriveIsFollowedWithoutARefresh) {
  struct Case {
    const char* name;
    const char* mount_below;  // the mount point, below the folder's root ("" for the root itself)
  };
  const Case cases[] = {{"drive at the folder's root", ""}, {"drive inside the folder", "card"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLibrary lib;
    const fs::path root = lib.media_dir() / "Drive";
    const fs::path mount_point = root / c.mount_below;
    fs::create_directories(mount_point);
    write_file(root / "kept-on-disk.jpg", "on disk");
    // A drive comes back with its files on it.
    DriveStandIn drive(lib.dir.path() / "staging", mount_point);
    auto mount_and_fill = [&] { return drive.plug_in({{"a.jpg", "drive a"}, {fs::path("sub") / "b.jpg", "drive b"}}); };
    if (!mount_and_fill()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const auto dir = lib.library_dir();
    const auto folder = insert_folder(dir, root.string(), std::string("Drive"));
    auto queue = lib.start();
    ASSERT_TRUE(check_folder_initial(*queue, folder).ok());
    open_db(dir).execute("INSERT INTO favorite_images (image_id) SELECT id FROM images");
    const auto before = watched_rows(dir);
    ASSERT_EQ(before.size(), c.mount_below[0] == '\0' ? 2u : 3u);
    const std::size_t unwatched = watched_directories();
    watch_folder(*queue, folder);
    const std::size_t directories = directories_under(root);
    ASSERT_TRUE(wait_until([&] { return watched_directories() >= unwatched + directories; }, 15s)) << "the watches";
    const bool at_root = c.mount_below[0] == '\0';
    // The scans the watcher queued that have run, once none is waiting or running.
    auto scans_done = [&] {
      std::size_t done = 0;
      for (auto& j : all_jobs(dir)) {
        if (j.kind != "scan_folder") continue;
        if (j.state != "completed") return std::size_t{0};
        ++done;
      }
      return done;
    };

    ASSERT_TRUE(drive.unplug()) << std::strerror(errno);
    if (at_root) {
      ASSERT_TRUE(wait_until([&] { return get_folder(dir, folder)->indexing_status == "unavailable"; }, 15s));
    } else {
      ASSERT_TRUE(wait_until([&] { return scans_done() >= 1; }, 15s));
    }
    EXPECT_EQ(watched_rows(dir), before);

    const auto scans_before_return = scans_done();
    ASSERT_TRUE(mount_and_fill()) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] {
      return scans_done() > scans_before_return && get_folder(dir, folder)->indexing_status == "ready";
    }, 15s));
    EXPECT_EQ(watched_rows(dir), before);
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM favorite_images"), static_cast<std::int64_t>(before.size()));
    // The returned drive is watched again (a watcher restarted by the scan first puts its
    // watches in place).
    ASSERT_TRUE(wait_until([&] { return watched_directories() >= unwatched + directories_under(root); }, 15s))
        << "the returned drive's watches";
    write_file(mount_point / "sub" / "new.jpg", "drive new");
    ASSERT_TRUE(wait_until([&] { return watched_rows(dir).size() == before.size() + 1; }, 15s));
    EXPECT_TRUE(queue->shutdown(10s));
  }
}

// The home folder holds the library in its default place; the logs and the web profile lie in
// the data directory beside it. A second folder is the library itself.
TEST(OwnDirectoriesWatchTest, WritesInTheApplicationsOwnDirectoriesAreNeverReported) {
  TestLibrary lib;
  const fs::path home = lib.dir.path();
  const ScopedDataHome data_home(home / "share");
  const fs::path app = home / "share" / "com.lumenfold.client.app";
  const fs::path dir = lib.library_dir();
  fs::create_directories(dir / "thumbnails");
  fs::create_directories(app / "logs");
  fs::create_directories(app / "webview" / "cache");
  const auto home_folder = insert_folder(dir, home.string());
  const auto library_folder = insert_folder(dir, dir.string());
  // The library folder is the library itself and is never watched; the home folder is, but for
  // the application's own directories inside it.
  const std::size_t unwatched = watched_directories();
  const std::size_t directories = directories_under(home, {dir, app});
  auto queue = lib.start();
  watch_folder(*queue, home_folder);
  watch_folder(*queue, library_folder);
  ASSERT_TRUE(wait_until([&] { return watched_directories() >= unwatched + directories; }, 30s))
      << "the watches were never put in place";

  write_file(dir / "thumbnails" / "7.jpg");
  write_file(dir / "new" / "x.png");
  write_file(app / "logs" / "l.png");
  write_file(app / "webview" / "cache" / "w.webp");
  write_file(lib.media_dir() / "b.jpg", "b");
  auto seen = [&] {
    std::vector<std::string> out;
    for (auto& j : jobs_of_kind(dir, "process_file_changes")) {
      for (auto& p : batch_paths(j)) out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] {
    auto paths = seen();
    return std::find(paths.begin(), paths.end(), (lib.media_dir() / "b.jpg").string()) != paths.end();
  }));
  std::this_thread::sleep_for(600ms);  // longer than the quiet period: nothing else is on its way
  for (const auto& p : seen()) {
    EXPECT_FALSE(p.starts_with(dir.string() + "/")) << p;
    EXPECT_FALSE(p.starts_with(app.string() + "/")) << p;
  }
  EXPECT_TRUE(queue->shutdown(10s));
}

}  // namespace
}  // namespace kestrova::folders
