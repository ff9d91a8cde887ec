// Scan coverage through the services the application wires: a rescan of an unchanged folder
// files no scan issue, and media whose capture evidence is missing get it at the next scan.
#include <fstream>

#include <gtest/gtest.h>

#include "app/desktop.h"
#include "support/media_fixtures.h"
#include "support/queue_test_support.h"

namespace kestrova::folders {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class ScanCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = lib_.media_dir() / "photos";
    fs::create_directories(root_);
    fs::create_directories(lib_.library_dir() / "thumbnails");
    test::run_python(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (120, 90), (200, 100, 50))
exif = Image.Exif()
exif[271] = "Fujifilm"
exif[0x8769] = {36867: "2022:01:02 03:04:05"}
img.save(d + "/a.jpg", exif=exif.tobytes())
img.save(d + "/b.png")
)PY",
                     {root_.string()});
    test::make_test_clip(root_ / "c.mp4", 2.0, {"-metadata", "creation_time=2021-07-04T18:30:05.000000Z"});
    lib_.services = desktop::library_services_for(lib_.library_dir());
    // Signed out and without local models: the follow-ups are skipped, and no test reaches the
    // account of the machine it runs on.
    lib_.services.account = lib_.account;
    folder_ = insert_folder(lib_.library_dir(), root_.string());
    queue_ = lib_.start();
  }
  void TearDown() override { EXPECT_TRUE(queue_->shutdown(30s)); }

  void scan() {
    auto scanned = check_folder_initial(*queue_, folder_);
    ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  }
  std::vector<std::string> issues() {
    auto conn = open_db(lib_.library_dir());
    auto stmt = conn.prepare("SELECT path || ': ' || reason FROM scan_issues ORDER BY path");
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }

  TestLibrary lib_;
  fs::path root_;
  std::int64_t folder_ = 0;
  std::shared_ptr<PersistentQueueHandle> queue_;
};

TEST_F(ScanCoverageTest, ARescanOfAnUnchangedFolderFilesNoIssue) {
  scan();
  ASSERT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM images"), 2);
  ASSERT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  scan();
  EXPECT_EQ(issues(), std::vector<std::string>{});
  EXPECT_EQ(count(lib_.library_dir(), "SELECT scan_issue_count FROM media_sources WHERE legacy_folder_id = " +
                                          std::to_string(folder_)),
            0);
}

// A changed hash clears the evidence (as after an edit the watcher missed, or in a library
// indexed before evidence was kept); the next scan reads it again from the file.
TEST_F(ScanCoverageTest, MissingEvidenceIsReadAgainAtTheNextScan) {
  scan();
  {
    auto conn = open_db(lib_.library_dir());
    conn.execute("UPDATE images SET hash = 'edited', image_created_at = 7");
    conn.execute("UPDATE videos SET hash = 'edited', video_created_at = 7");
    conn.execute("UPDATE media_assets SET capture_source = 'filesystem_fallback', camera_make = NULL");
  }
  ASSERT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM media_assets WHERE metadata_version = 0"), 3);
  scan();
  EXPECT_EQ(issues(), std::vector<std::string>{});
  EXPECT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM media_assets WHERE metadata_version = 0"), 0);
  const auto dir = lib_.library_dir();
  // EXIF time without offset, read as UTC: 2022-01-02 03:04:05.
  EXPECT_EQ(count(dir, "SELECT image_created_at FROM images WHERE path LIKE '%/a.jpg'"), 1641092645);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets WHERE capture_source = 'exif_original' "
                       "AND camera_make = 'Fujifilm' AND capture_local_time = '2022-01-02T03:04:05'"),
            1);
  // Without capture evidence in the file the stored time stays.
  EXPECT_EQ(count(dir, "SELECT image_created_at FROM images WHERE path LIKE '%/b.png'"), 7);
  EXPECT_EQ(count(dir, "SELECT video_created_at FROM videos"), 1625423405);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets WHERE capture_source = 'container_creation'"), 1);
}

// The rescan decides per file from its one read of the folder's rows: only the assets whose
// evidence is gone are read again, and the others keep what they hold.
TEST_F(ScanCoverageTest, OnlyTheFilesWithoutEvidenceAreReadAgain) {
  scan();
  const auto dir = lib_.library_dir();
  {
    auto conn = open_db(dir);
    conn.execute("UPDATE images SET hash = 'edited' WHERE path LIKE '%/a.jpg'");
    conn.execute("UPDATE media_assets SET camera_make = 'Kept'");
  }
  ASSERT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets WHERE metadata_version = 0"), 1);
  scan();
  EXPECT_EQ(issues(), std::vector<std::string>{});
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets WHERE metadata_version = 0"), 0);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets JOIN images ON images.id = legacy_image_id "
                       "WHERE path LIKE '%/a.jpg' AND camera_make = 'Fujifilm'"),
            1);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_assets WHERE camera_make = 'Kept'"), 2);
}

// Files that index but cannot be drawn (a damaged picture, a video cut short before its index)
// are named with their reason from the first scan on, not only after a rescan; the rows stay.
TEST_F(ScanCoverageTest, FilesWithoutAPictureAreNamedFromTheFirstScan) {
  std::ofstream(root_ / "damaged.jpg", std::ios::binary) << "\xff\xd8\xff\xe0 not the rest of a picture";
  std::ofstream(root_ / "empty.png", std::ios::binary) << "";
  {
    // The first kilobytes of a real clip: the header is there, the index and pictures are not.
    test::make_test_clip(root_ / "whole.mp4", 2.0);
    std::ifstream in(root_ / "whole.mp4", std::ios::binary);
    std::string head(2048, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(root_ / "cut.mp4", std::ios::binary) << head;
    fs::remove(root_ / "whole.mp4");
  }
  scan();
  std::vector<std::string> named;
  for (const std::string& issue : issues()) named.push_back(issue.substr(0, issue.find(": ")));
  EXPECT_EQ(named, (std::vector<std::string>{(root_ / "cut.mp4").string(), (root_ / "damaged.jpg").string(),
                                             (root_ / "empty.png").string()}))
      << ::testing::PrintToString(issues());
  EXPECT_EQ(count(lib_.library_dir(), "SELECT scan_issue_count FROM media_sources WHERE legacy_folder_id = " +
                                          std::to_string(folder_)),
            static_cast<std::int64_t>(issues().size()));
  // A rescan names the same files once each.
  scan();
  EXPECT_EQ(issues().size(), 3u) << ::testing::PrintToString(issues());
}

// A thumbnail that cannot be written (the library's thumbnails folder is a file here, as a full or
// broken disk leaves it) is no fault of the user's sound files: the first scan names none of them.
TEST_F(ScanCoverageTest, AThumbnailThatCannotBeWrittenNamesNoFileOnTheFirstScan) {
  fs::remove_all(lib_.library_dir() / "thumbnails");
  std::ofstream(lib_.library_dir() / "thumbnails") << "not a folder";
  scan();
  EXPECT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM videos"), 1);
  EXPECT_EQ(issues(), std::vector<std::string>{});
}

TEST_F(ScanCoverageTest, AFileThatCannotBeOpenedAnswersAnErrorAndWritesNothing) {
  scan();
  auto image = lib_.services.media->get_image_by_path((root_ / "a.jpg").string());
  ASSERT_TRUE(image.ok());
  auto conn = open_db(lib_.library_dir());
  // Evidence already recorded: the file is not even looked at.
  image->path = (root_ / "gone.jpg").string();
  EXPECT_FALSE(lib_.services.sync->refresh_image_capture_metadata(conn, *image));

  conn.execute("UPDATE media_assets SET metadata_version = 0, camera_make = NULL WHERE legacy_image_id = ?1", image->id);
  const auto failed = lib_.services.sync->refresh_image_capture_metadata(conn, *image);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "failed to open " + image->path + ": No such file or directory");
  EXPECT_EQ(conn.query_int64("SELECT metadata_version FROM media_assets WHERE legacy_image_id = ?1", image->id), 0);
}

}  // namespace
}  // namespace kestrova::folders
