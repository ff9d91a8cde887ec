// A library on a small real file system that fills up while a folder is scanned: the queue and
// the folder say the disk is full and where, nothing stays claimed, a refresh is not swallowed,
// and once space is freed the work finishes by itself with every picture indexed and drawn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "folders/folder_notices.h"
#include "media/images.h"
#include "media/media_indexer.h"
#include "support/delegating_indexer.h"
#include "support/media_library.h"
#include "support/queue_test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A tmpfs of `size` mounted at `dir` for the object's life.
class SmallDrive {
 public:
  // The mount point must exist before mount() is called, so the directory is made first. A refused
  // mount, usual without the needed privilege, is kept as text for the caller to read, and errno
  // is turned into that text before another call can overwrite it.
  SmallDrive(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = fmt::format("size={}", size);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDrive() {
    // MNT_DETACH takes the file system out of the tree at once, even if something still holds a
    // file open on it, where a plain unmount would fail as busy. Nothing is unmounted when the
    // mount never happened.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system refuses: true when it ended on a full disk.
bool fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'x');
  int error = 0;
  for (;;) {
    // A short write is not an error: the loop goes on, and the next write reports why no more
    // fits. So the last partial chunk is used up too and less than 4096 bytes cannot stay free
    // unnoticed.
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  // Another failure, such as an I/O error, also ends the loop but gives false, so a caller cannot
  // mistake it for a full disk.
  return error == ENOSPC;
}

// The library's indexer, which fills the drive once the first 40 new files of the scan are in.
class FillingIndexer final : public test::DelegatingIndexer {
 public:
  FillingIndexer(std::shared_ptr<MediaIndexer> real, fs::path ballast)
      : DelegatingIndexer(std::move(real)), ballast_(std::move(ballast)) {}
  // Both flags are atomic because the queue's work sets them while the test polls them.
  std::atomic<bool> filled{false};
  std::atomic<bool> filled_full{false};

  std::vector<Result<void>> process_new_files(const std::vector<library_services::NewFile>& files, std::int64_t folder_id,
                                              std::int64_t max_side_size, const std::function<bool()>& stop) override {
    constexpr std::size_t kBeforeFull = 40;
    // Small batches and whatever comes after the filling go through unchanged. A batch of 160 is
    // split into 40 files indexed with room to spare and 120 that meet the full drive.
    if (filled || files.size() <= kBeforeFull) {
      return DelegatingIndexer::process_new_files(files, folder_id, max_side_size, stop);
    }
    const std::vector<library_services::NewFile> first(files.begin(), files.begin() + kBeforeFull);
    const std::vector<library_services::NewFile> rest(files.begin() + kBeforeFull, files.end());
    auto out = DelegatingIndexer::process_new_files(first, folder_id, max_side_size, stop);
    // This result is stored before `filled`, so a reader that sees `filled` true also sees the
    // final value here.
    filled_full = fill_up(ballast_);
    filled = true;
    // The results of the rest follow those of the first 40, so the caller gets one list in the
    // order of its files, as if the batch had not been split.
    for (auto& result : DelegatingIndexer::process_new_files(rest, folder_id, max_side_size, stop)) {
      out.push_back(std::move(result));
    }
    return out;
  }

 private:
  fs::path ballast_;
};

// The array holds one folder with nothing but its id; add_folder_notices writes into that element,
// which is then returned for inspection.
nlohmann::json folder_notices(const fs::path& dir, PersistentQueueHandle& queue, std::int64_t folder) {
  auto conn = open_db(dir);
  nlohmann::json list = nlohmann::json::array({{{"id", folder}}});
  folders::add_folder_notices(conn, &queue, list);
  return list[0];
}

// Runs a real scan on the small drive in two phases: wait until the queue reports the full disk
// and check what is shown, then delete the ballast and wait until everything is done. Locals are
// destroyed in reverse order, so the queue stops before the drive is detached and the temporary
// directory goes last.
TEST(FullLibraryDisk, AScanStoppedByAFullDiskFinishesByItselfOnceSpaceIsFreed) {
  test::TempDir temp("kestrova-full-disk");
  const fs::path library = temp.path() / "library";
  SmallDrive drive(library, "16m");
  if (!drive.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the library here: " << drive.error();
  const fs::path photos = temp.path() / "photos";
  fs::create_directories(photos);
  constexpr int kPictures = 160;
  for (int k = 0; k < kPictures; ++k) {
    // The pictures lie beside the mounted library, not on it, so they stay readable when the drive
    // is full. The last argument changes with k to give each file its own noise.
    test::write_jpeg(photos / fmt::format("IMG_{:04}.jpg", k), test::noise_image(48, 32, 3, static_cast<std::uint32_t>(k + 1)));
  }
  (void)open_db(library);
  fs::create_directories(library / "thumbnails");

  auto services = library_services::default_library_services(library);
  auto listing = std::make_shared<FakeMedia>(library);
  const fs::path ballast = library / "ballast";
  auto indexer = std::make_shared<FillingIndexer>(media_indexer::make_media_indexer(library, listing), ballast);
  services.media = indexer;
  auto sink = std::make_shared<RecordingSink>();
  queue::QueueTimings timings = TestLibrary::fast_timings();
  timings.disk_full_delay_ms = 200;
  timings.end_write_first_pause = std::chrono::milliseconds(50);
  timings.end_write_last_pause = std::chrono::milliseconds(400);
  auto queue = PersistentQueueHandle::start(sink, services, timings);
  // Shuts the queue down on every way out, since a failed ASSERT returns from the test at once. It
  // holds a reference to `queue`, so it must be declared after it.
  struct Stop {
    std::shared_ptr<PersistentQueueHandle>& queue;
    ~Stop() {
      if (queue) queue->shutdown(std::chrono::seconds(30));
    }
  } stop{queue};

  const auto folder = insert_folder(library, photos.string());
  queue->submit_operation(queue::OperationKind::of(queue::OperationVariant::ScanFolder, folder), 0, "Scanning folder",
                          "Full scan of photos");

  // The disk fills half-way: the queue says so, names the library, and no job runs.
  const auto shows_full_disk = [&] {
    const auto status = queue::get_queue_status(*queue);
    return indexer->filled && status["problem"].is_object() && status["current_operation"].is_null();
  };
  ASSERT_TRUE(wait_until(shows_full_disk, 60s)) << queue::get_queue_status(*queue).dump();
  ASSERT_TRUE(indexer->filled_full) << "the drive did not fill up";
  const auto status = queue::get_queue_status(*queue);
  EXPECT_EQ(status["problem"]["display_message"], kLibraryDiskFull);
  EXPECT_EQ(status["problem"]["code"], "disk_full");
  EXPECT_EQ(status["problem"]["values"]["path"], library.string());
  const auto notices = folder_notices(library, *queue, folder);
  EXPECT_EQ(notices["problem"]["display_message"], kLibraryDiskFull) << notices.dump();
  EXPECT_EQ(notices["problem"]["values"]["path"], library.string());
  // Fewer rows than pictures proves that the full disk really interrupted the scan; otherwise the
  // recovery below would test nothing.
  const auto indexed_while_full = count(library, "SELECT COUNT(*) FROM images");
  EXPECT_LT(indexed_while_full, kPictures);

  // A refresh meanwhile is queued for a worker, not merged into the scan no worker runs.
  ASSERT_TRUE(folders::refresh_folder_scan(*queue, folder).ok());

  // Removing the ballast is the only thing done here; the queue gets no further call to resume.
  fs::remove(ballast);
  const auto settled = [&] {
    const auto now = queue::get_queue_status(*queue);
    return now["current_operation"].is_null() && now["pending_count"] == 0 && now["problem"].is_null() &&
           count(library, "SELECT COUNT(*) FROM images") == kPictures;
  };
  ASSERT_TRUE(wait_until(settled, 120s)) << queue::get_queue_status(*queue).dump();
  // Together with the row count above, this shows that neither the resumed scan nor the extra
  // refresh indexed a picture twice.
  EXPECT_EQ(count(library, "SELECT COUNT(DISTINCT path) FROM images"), kPictures);
  EXPECT_EQ(count(library, "SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('running', 'queued', 'retry')"), 0);
  EXPECT_EQ(count(library, "SELECT COUNT(*) FROM persistent_jobs WHERE kind = 'scan_folder' AND state = 'failed'"), 0);
  EXPECT_EQ(folders::get_folder(library, folder)->indexing_status, "ready");
  auto conn = open_db(library);
  auto rows = conn.prepare("SELECT id, path FROM images");
  // Thumbnails are looked up for each row, because a picture can have its row and still lack its
  // drawing if the disk filled between the two.
  int drawn = 0;
  while (rows.step()) {
    ImageRecord image;
    image.id = rows.column_int64(0);
    image.path = rows.column_text(1);
    if (fs::exists(images::thumbnail_path(library, image))) ++drawn;
    else ADD_FAILURE() << "no thumbnail for " << image.path;
  }
  EXPECT_EQ(drawn, kPictures);
  EXPECT_TRUE(folder_notices(library, *queue, folder)["problem"].is_null());
}

}  // namespace
}  // namespace kestrova
