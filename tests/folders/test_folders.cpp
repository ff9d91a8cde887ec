#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/command_registry.h"
#include "folders/folders.h"
#include "support/queue_test_support.h"

namespace kestrova::folders {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

struct Bodies final : CommandBodies {
  std::map<std::string, CommandBody> map;
  void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
};

TEST(FolderRulesTest, NamesDisplayNamesAndRawFiles) {
  EXPECT_FALSE(validate_folder_name(std::nullopt).name);
  EXPECT_FALSE(validate_folder_name(std::string("   \t")).name);
  EXPECT_EQ(validate_folder_name(std::string("\u3000 Trip \u00a0")).name, "Trip");
  EXPECT_FALSE(validate_folder_name(std::string(200, 'a')).too_long);
  EXPECT_TRUE(validate_folder_name(std::string(201, 'a')).too_long);
  EXPECT_TRUE(validate_folder_name("  " + std::string(201, 'a') + "  ").too_long);
  std::string two_byte;
  for (int k = 0; k < 200; ++k) two_byte += "é";
  EXPECT_EQ(validate_folder_name(two_byte).name, two_byte);

  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> names = {
      {"/photos/Trip", std::nullopt, "Trip"},
      {"/photos/Trip", std::string("Holiday"), "Holiday"},
      {"/photos/Trip", std::string(""), "Trip"},
      {"C:\\", std::nullopt, "C:\\"},
      {"\\\\server\\share\\pics", std::nullopt, "pics"},
      {"D:\\Photos", std::nullopt, "Photos"},
      {"/", std::nullopt, "/"},
  };
  for (const auto& [path, name, expected] : names) EXPECT_EQ(folder_display_name(path, name), expected) << path;

  for (const char* yes : {"IMG_1.CR2", "x.Dng", "/a/b.nef", "c:\\x\\y.ARW"}) EXPECT_TRUE(is_camera_raw_file(yes)) << yes;
  for (const char* no : {"x.tiff", "x.raw2", ".raw", "/a/.raw", "x.jpg", "noext"}) EXPECT_FALSE(is_camera_raw_file(no)) << no;
}

class FolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (queue_) {
      EXPECT_TRUE(queue_->shutdown(10s));
    }
  }
  // The folder commands as the page calls them, on this library and the queue started for it.
  struct Commands {
    Bodies bodies;
    AppServices app;
  };
  Commands& folder_commands() {
    register_folder_commands(commands_.bodies);
    commands_.app.library_dir = lib_.library_dir();
    commands_.app.queue = queue_;
    return commands_;
  }
  TestLibrary lib_;
  std::shared_ptr<PersistentQueueHandle> queue_;
  Commands commands_;
};

TEST_F(FolderTest, AddFolderChecksThePathTheNameAndDuplicates) {
  const fs::path photos = lib_.media_dir() / "Photos";
  fs::create_directories(photos);
  write_file(lib_.media_dir() / "file.jpg");
  const auto dir = lib_.library_dir();

  auto missing = add_folder_record(dir, {(lib_.media_dir() / "none").string(), std::nullopt, false, false, 1920});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display_message, "The specified folder could not be found");
  auto file = add_folder_record(dir, {(lib_.media_dir() / "file.jpg").string(), std::nullopt, false, false, 1920});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().display_message, "The specified folder could not be found");
  auto long_name = add_folder_record(dir, {photos.string(), std::string(201, 'x'), false, false, 1920});
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().display_message, "Folder names must contain at most 200 characters");
  EXPECT_EQ(long_name.error().action, "Choose a shorter folder name");

  auto added = add_folder_record(dir, {photos.string(), std::string("   "), true, true, 1024});
  ASSERT_TRUE(added.ok()) << added.error().display_message;
  EXPECT_FALSE(added->name);
  EXPECT_EQ(added->indexing_status, "processing");
  EXPECT_EQ(added->check_interval, 3600);
  EXPECT_EQ(added->max_side_size, 1024);
  EXPECT_TRUE(added->to_optimize);
  auto stored = get_folder(dir, added->id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->indexing_status, "indexing started");
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_sources WHERE display_name = 'Photos'"), 1);

  auto again = add_folder_record(dir, {photos.string(), std::nullopt, false, false, 1920});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display_message, "This folder is already being managed by the application");
  EXPECT_EQ(again.error().action, "Choose a different folder or use the existing one");
  // A trailing separator names the same folder.
  auto trailing = add_folder_record(dir, {photos.string() + "/", std::nullopt, false, false, 1920});
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().display_message, "This folder is already being managed by the application");
  // Names are unique up to ASCII letter case.
  fs::create_directories(lib_.media_dir() / "A");
  fs::create_directories(lib_.media_dir() / "B");
  ASSERT_TRUE(add_folder_record(dir, {(lib_.media_dir() / "A").string(), std::string("Trip"), false, false, 1}).ok());
  auto clash = add_folder_record(dir, {(lib_.media_dir() / "B").string(), std::string("TRIP"), false, false, 1});
  ASSERT_FALSE(clash.ok());
  // Said for what it is: the name is taken, nothing is wrong with write permissions.
  EXPECT_EQ(clash.error().display_message, kFolderNameTaken);
  EXPECT_EQ(clash.error().action, "Choose another name for this folder");
  // The same when a folder is renamed to it.
  auto other = add_folder_record(dir, {(lib_.media_dir() / "B").string(), std::string("Other"), false, false, 1});
  ASSERT_TRUE(other.ok());
  UpdateFolderSettingsArgs rename{other->id, false, 1, other->path, std::string("trip"), false, false};
  auto renamed = update_folder_settings(lib_.services, rename);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().display_message, kFolderNameTaken);
  EXPECT_EQ(get_folder(dir, other->id)->name, std::optional<std::string>("Other"));
}

// Every bad path names a directory that exists once the file system has cut or resolved it,
// so only the check of the path itself can refuse it.
TEST_F(FolderTest, PathsThatAreNotAbsoluteUtf8WithoutNulAreRefusedEverywhere) {
  const fs::path photos = lib_.media_dir() / "Photos";
  fs::create_directories(photos);
  const fs::path latin1 = lib_.media_dir() / "R\xe9union";  // "Réunion" in Latin-1: not UTF-8
  fs::create_directories(latin1);
  const std::string nul(1, '\0');
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"NUL before a suffix", photos.string() + nul + "/x"},
      {"NUL at the end", photos.string() + nul},
      {"relative to the working directory", fs::relative(photos, fs::current_path()).string()},
      {"dot", "."},
      {"empty", ""},
      {"not UTF-8", latin1.string()},
  };
  queue_ = lib_.start();
  auto& [bodies, app] = folder_commands();
  const auto dir = lib_.library_dir();
  const auto kept = insert_folder(dir, photos.string());
  for (const auto& [what, path] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(is_valid_folder_path(path));
    const nlohmann::json args = {{"folderPath", path}, {"folderName", nullptr}, {"toOptimize", false},
                                 {"detectFaces", false}, {"maxSideSize", 1920}};
    auto added = bodies.map["add_folder"](app, args);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().display_message, "The specified folder could not be found");
    EXPECT_EQ(added.error().action, "Please verify the folder path and try again");

    UpdateFolderSettingsArgs moved{kept, false, 1920, path, std::nullopt, false, false};
    auto refused = update_folder_settings(lib_.services, moved);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_message, "The specified folder could not be found");
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(get_folder(dir, kept)->path, photos.string());
  EXPECT_TRUE(all_jobs(dir).empty());

  // A row stored before paths were checked fails its scan instead of walking the directory the
  // file system sees again below itself.
  write_file(photos / "a.jpg", "a");
  const auto stored = insert_folder(dir, photos.string() + nul + "/x");
  auto scanned = check_folder_initial(*queue_, stored);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().display_message, "The specified folder could not be found");
  EXPECT_EQ(get_folder(dir, stored)->indexing_status, "failed");
  EXPECT_FALSE(start_watching_folder(stored, *queue_).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 0);
  EXPECT_TRUE(is_valid_folder_path(photos.string()));
}

TEST_F(FolderTest, ConcurrentAddsOfOnePathLeaveOneRow) {
  const fs::path photos = lib_.media_dir() / "Photos";
  fs::create_directories(photos);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k) {
    threads.emplace_back([&] {
      if (add_folder_record(lib_.library_dir(), {photos.string(), std::nullopt, false, false, 1920}).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(FolderTest, RenameRepointsOnlyTheLeadingPrefix) {
  const fs::path old_dir = lib_.media_dir() / "old";
  const fs::path new_dir = lib_.media_dir() / "new";
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  const std::string o = old_dir.string();
  const std::string n = new_dir.string();
  const auto dir = lib_.library_dir();
  const auto folder = insert_folder(dir, o);
  {
    auto conn = open_db(dir);
    for (const std::string& p : {o + "/a/b.jpg", std::string("/x/old/c.jpg"), o + "/d" + o + "/e.jpg", o + "2/f.jpg"}) {
      conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')", p, folder);
    }
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, 'h')", o + "/v.mp4", folder);
    const auto image = conn.query_int64("SELECT MIN(id) FROM images").value_or(0);
    conn.execute("INSERT INTO reimagines (image_id, generated_image_path) VALUES (?1, ?2), (?1, ?3)", image,
                 o + "/_reimagines/g.png", o + "2/g.png");
  }
  UpdateFolderSettingsArgs args{folder, false, 1920, n, std::string("Renamed"), true, true};
  auto done = update_folder_settings(lib_.services, args);
  ASSERT_TRUE(done.ok()) << done.error().display_message;
  auto conn = open_db(dir);
  auto paths = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  };
  EXPECT_EQ(paths("SELECT path FROM images ORDER BY id"),
            (std::vector<std::string>{n + "/a/b.jpg", "/x/old/c.jpg", n + "/d" + o + "/e.jpg", o + "2/f.jpg"}));
  EXPECT_EQ(paths("SELECT path FROM videos"), (std::vector<std::string>{n + "/v.mp4"}));
  EXPECT_EQ(paths("SELECT generated_image_path FROM reimagines ORDER BY id"),
            (std::vector<std::string>{n + "/_reimagines/g.png", o + "2/g.png"}));
  auto folder_row = get_folder(dir, folder);
  EXPECT_EQ(folder_row->path, n);
  EXPECT_EQ(folder_row->name, "Renamed");
  EXPECT_TRUE(folder_row->detect_faces);
  EXPECT_TRUE(folder_row->non_repeating_groups);

  // A new path that is missing changes nothing.
  UpdateFolderSettingsArgs gone{folder, false, 1920, (lib_.media_dir() / "gone").string(), std::nullopt, false, false};
  auto refused = update_folder_settings(lib_.services, gone);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_message, "The specified folder could not be found");
  EXPECT_EQ(get_folder(dir, folder)->path, n);
  // An unknown folder fails reading its path.
  UpdateFolderSettingsArgs unknown{777, false, 1920, n, std::nullopt, false, false};
  EXPECT_EQ(update_folder_settings(lib_.services, unknown).error().display_message, "Could not read current folder path");
}

// Two managed folders over the same files index them twice, and re-pointing one folder onto
// another's path re-points its media to files that do not exist: add and update both refuse a
// path that names, lies inside, contains or links to a managed folder, and change nothing.
TEST_F(FolderTest, PathsOverlappingAManagedFolderAreRefusedByAddAndUpdate) {
  const auto dir = lib_.library_dir();
  const fs::path photos = lib_.media_dir() / "Photos";
  const fs::path other = lib_.media_dir() / "Other";
  fs::create_directories(photos / "2024");
  fs::create_directories(other);
  fs::create_directories(lib_.media_dir() / "Photos2");
  fs::create_directory_symlink(photos, lib_.media_dir() / "link");
  fs::create_directory_symlink(photos / "2024", lib_.media_dir() / "link-in");
  const auto managed = insert_folder(dir, photos.string(), std::string("Family"));
  const auto moving = insert_folder(dir, other.string());
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'a')", (photos / "a.jpg").string(), managed);
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'b')", (other / "b.jpg").string(), moving);
  }
  constexpr const char* kSame = "This folder is already being managed by the application";
  constexpr const char* kInside = "This folder is inside a folder that is already managed";
  constexpr const char* kContains = "This folder contains a folder that is already managed";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"trailing separator", photos.string() + "/", kSame},
      {"dot-dot", (photos / ".." / "Photos").string(), kSame},
      {"link to it", (lib_.media_dir() / "link").string(), kSame},
      {"subfolder", (photos / "2024").string(), kInside},
      {"link into it", (lib_.media_dir() / "link-in").string(), kInside},
      {"parent", lib_.media_dir().string(), kContains},
  };
  for (const auto& [what, path, message] : cases) {
    SCOPED_TRACE(what);
    auto added = add_folder_record(dir, {path, std::nullopt, false, false, 1920});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().display_message, message);
    EXPECT_EQ(added.error().action, fmt::format("Family ({})", photos.string()));
    UpdateFolderSettingsArgs moved{moving, false, 1920, path, std::nullopt, false, false};
    auto refused = update_folder_settings(lib_.services, moved);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_message, message);
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM folders"), 2);
  EXPECT_EQ(get_folder(dir, moving)->path, other.string());
  EXPECT_EQ(count(dir, fmt::format("SELECT COUNT(*) FROM images WHERE path = '{}'", (other / "b.jpg").string())), 1);
  EXPECT_EQ(count(dir, fmt::format("SELECT COUNT(*) FROM images WHERE path = '{}'", (photos / "a.jpg").string())), 1);
  // A name that only begins like a managed folder's is another folder; a folder keeps its own path.
  EXPECT_TRUE(add_folder_record(dir, {(lib_.media_dir() / "Photos2").string(), std::nullopt, false, false, 1920}).ok());
  EXPECT_TRUE(update_folder_settings(lib_.services, {managed, false, 1920, photos.string(), std::nullopt, false, false}).ok());
}

// The command as the page sends it: a path is kept as the one place it names, whatever way it
// was typed, and the library's own directory, a folder inside it and one holding it are refused
// like an overlapping folder, before anything is stored.
TEST_F(FolderTest, AddFolderStoresTheNormalisedPathAndRefusesTheLibrarysOwnDirectory) {
  queue_ = lib_.start();
  auto& [bodies, app] = folder_commands();
  const fs::path media = lib_.media_dir();
  fs::create_directories(media / "photos" / "2024");
  fs::create_directories(media / "secret");
  fs::create_directories(lib_.library_dir() / "thumbnails");
  auto add = [&](const std::string& path) {
    const nlohmann::json args = {{"folderPath", path}, {"folderName", nullptr}, {"toOptimize", false},
                                 {"detectFaces", false}, {"maxSideSize", 1920}};
    return bodies.map["add_folder"](app, args);
  };

  struct Stored {
    std::string typed;
    fs::path stored;
  };
  const Stored stored[] = {
      // Resolved as the file system resolves "..", links before it included.
      {(media / "photos" / "2024" / ".." / ".." / "secret").string(), fs::canonical(media / "secret")},
      {(media / "photos").string() + "//./2024/", media / "photos" / "2024"},
  };
  for (const Stored& c : stored) {
    SCOPED_TRACE(c.typed);
    auto added = add(c.typed);
    ASSERT_TRUE(added.ok()) << added.error().display_message;
    EXPECT_EQ((*added)["path"], c.stored.string());
    EXPECT_EQ(count(lib_.library_dir(), fmt::format("SELECT COUNT(*) FROM folders WHERE path = '{}'", c.stored.string())),
              1);
  }
  // Typed another way, the stored folder is the same text and the same folder.
  auto again = add((media / "secret" / ".").string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display_message, "This folder is already being managed by the application");

  constexpr const char* kSame = "This folder is already being managed by the application";
  constexpr const char* kInside = "This folder is inside a folder that is already managed";
  constexpr const char* kContains = "This folder contains a folder that is already managed";
  const fs::path library = fs::canonical(lib_.library_dir());
  const std::pair<std::string, std::string> refused[] = {
      {lib_.library_dir().string(), kSame},
      {(lib_.library_dir() / "thumbnails" / "..").string(), kSame},
      {(lib_.library_dir() / "thumbnails").string(), kInside},
      {lib_.library_dir().parent_path().string(), kContains},
      {(media / "photos" / std::string(1, '\0')).string() + "x", "The specified folder could not be found"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    auto added = add(path);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().display_message, message);
    if (message != std::string("The specified folder could not be found")) {
      EXPECT_EQ(added.error().action, fmt::format("Kestrova library ({})", library.string()));
    }
  }
  EXPECT_EQ(count(lib_.library_dir(), "SELECT COUNT(*) FROM folders"), 2);
}

TEST_F(FolderTest, DeleteFolderRemovesEveryRowOrNothing) {
  const auto dir = lib_.library_dir();
  auto fill = [&](const std::string& path) {
    const auto folder = insert_folder(dir, path);
    auto conn = open_db(dir);
    const auto image = conn.query_int64("INSERT INTO images (path, folder_id, hash) VALUES ('i', ?1, 'h') RETURNING id", folder).value();
    const auto video = conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES ('v', ?1, 'h') RETURNING id", folder).value();
    const auto group = conn.query_int64("INSERT INTO groups (name, folder_id) VALUES ('g', ?1) RETURNING id", folder).value();
    conn.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, image);
    conn.execute("INSERT INTO group_keywords (group_id, keyword, vector) VALUES (?1, 'k', x'00')", group);
    const auto collection = conn.query_int64("INSERT INTO collections (name, folder_id) VALUES ('c', ?1) RETURNING id", folder).value();
    conn.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (?1, ?2)", collection, image);
    conn.execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (?1, ?2)", collection, video);
    conn.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", image);
    conn.execute("INSERT INTO favorite_videos (video_id) VALUES (?1)", video);
    const auto face = conn.query_int64("INSERT INTO faces (name, folder_id) VALUES ('p', ?1) RETURNING id", folder).value();
    conn.execute("INSERT INTO face_images (face_id, image_id) VALUES (?1, ?2)", face, image);
    conn.execute("INSERT INTO face_videos (face_id, video_id) VALUES (?1, ?2)", face, video);
    conn.execute("INSERT INTO reimagines (image_id, generated_image_path) VALUES (?1, 'r')", image);
    conn.execute("INSERT INTO scan_issues (folder_id, path, reason, seen_at) VALUES (?1, 'x', 'y', 1)", folder);
    conn.execute("INSERT INTO duplicate_items (folder_id, image_id) VALUES (?1, ?2)", folder, image);
    return folder;
  };
  const auto doomed = fill("/a");
  const auto kept = fill("/b");
  const std::vector<std::string> tables = {"images", "videos", "groups", "group_images", "group_keywords", "collections",
                                           "collection_images", "collection_videos", "favorite_images", "favorite_videos",
                                           "faces", "face_images", "face_videos", "reimagines", "scan_issues",
                                           "duplicate_items", "folders"};
  std::map<std::string, std::int64_t> before;
  for (const auto& t : tables) before[t] = count(dir, "SELECT COUNT(*) FROM " + t);

  // A failure half-way leaves every row in place.
  {
    auto conn = open_db(dir);
    conn.execute_batch("CREATE TRIGGER refuse_video_delete BEFORE DELETE ON videos BEGIN SELECT RAISE(ABORT, 'no'); END;");
  }
  auto failed = delete_folder(lib_.services, doomed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_message, "Could not remove videos from database");
  EXPECT_EQ(failed.error().action, "The folder deletion was incomplete, please try again");
  for (const auto& t : tables) EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM " + t), before[t]) << t;
  {
    auto conn = open_db(dir);
    conn.execute_batch("DROP TRIGGER refuse_video_delete;");
  }

  auto done = delete_folder(lib_.services, doomed);
  ASSERT_TRUE(done.ok()) << done.error().display_message;
  for (const auto& t : tables) EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM " + t), before[t] / 2) << t;
  EXPECT_TRUE(get_folder(dir, kept).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM media_sources WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_TRUE(delete_folder(lib_.services, 12345).ok());  // an unknown id changes nothing
}

TEST_F(FolderTest, FullScanIndexesSkipsAndRemoves) {
  const fs::path root = lib_.media_dir() / "camera_originals";  // the folder's own name contains "_original"
  write_file(root / "a.jpg", "a");
  write_file(root / "clip.MP4", "v");
  write_file(root / "sub" / "c.png", "c");
  write_file(root / "notes.txt");
  write_file(root / "raw.CR2");
  write_file(root / "_groups" / "g.jpg");
  write_file(root / "deep" / "_collections" / "c.jpg");
  write_file(root / "deep" / ".zelm-trash" / "t.jpg");
  write_file(root / "deep" / "_reimagines" / "r.jpg");
  write_file(root / "deep" / "_original" / "o.jpg");
  write_file(root / "my_originals" / "kept.jpg");
  write_file(root / "Scans_original" / "x.jpg");
  write_file(root / "my_original_painting.jpg");
  write_file(lib_.media_dir() / "outside.jpg");
  fs::create_directory_symlink(root, root / "loop");
  fs::create_symlink(lib_.media_dir() / "outside.jpg", root / "link.jpg");
  const auto dir = lib_.library_dir();
  const auto folder = insert_folder(dir, root.string());
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h'), (?3, ?2, 'h')",
                 (root / "vanished.jpg").string(), folder, (root / "_groups" / "g.jpg").string());
  }
  queue_ = lib_.start();
  auto scanned = check_folder_initial(*queue_, folder);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  auto calls = lib_.media->calls();
  EXPECT_TRUE(lib_.media->called("new:" + (root / "a.jpg").string()));
  EXPECT_TRUE(lib_.media->called("new:" + (root / "clip.MP4").string()));
  EXPECT_TRUE(lib_.media->called("new:" + (root / "sub" / "c.png").string()));
  EXPECT_TRUE(lib_.media->called("deleted:" + (root / "vanished.jpg").string()));
  // Only the optimiser's own "_original" directories are passed over, by their whole name.
  for (const fs::path& users : {root / "my_originals" / "kept.jpg", root / "Scans_original" / "x.jpg",
                               root / "my_original_painting.jpg"}) {
    EXPECT_TRUE(lib_.media->called("new:" + users.string())) << users;
  }
  for (const auto& c : calls) {
    for (const char* never : {"_groups", "_collections", ".zelm-trash", "_reimagines", "/_original/", "loop",
                              "link.jpg", "outside", "notes.txt", "raw.CR2"}) {
      EXPECT_EQ(c.find(never), std::string::npos) << c;
    }
  }
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 6);  // a, c, the user's three and the still existing _groups row
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM videos"), 1);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM scan_issues WHERE reason = 'unsupported camera RAW format'"), 1);
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
  // Follow-ups were due: the counts job is queued.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& j : all_jobs(dir)) {
      if (j.kind == "update_counts") return true;
    }
    return false;
  }));

  // A second scan of the unchanged folder indexes nothing new.
  const auto before = lib_.media->calls().size();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  for (std::size_t k = before; k < lib_.media->calls().size(); ++k) {
    EXPECT_NE(lib_.media->calls()[k].rfind("new:", 0), 0u) << lib_.media->calls()[k];
  }
}

// The application's own output directories are skipped by their whole name below the folder;
// names that merely contain those words are the user's media.
TEST(FolderRulesTest, OnlyTheApplicationsOutputDirectoriesAreSkipped) {
  struct Case {
    std::string folder;
    std::string file;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"/p/f", "/p/f/beach_groups.jpg", true},
      {"/p/f", "/p/f/my_collections.png", true},
      {"/p/f", "/p/f/trip_reimagines_v2.mp4", true},
      {"/p/f", "/p/f/summer_groups/a.jpg", true},
      {"/p/f", "/p/f/_groups.jpg", true},
      {"/p/_groups", "/p/_groups/a.jpg", true},  // the folder's own name is not below it
      {"/p/f", "/p/f/_groups/trip/a.jpg", false},
      {"/p/f", "/p/f/_collections/c/b.mp4", false},
      {"/p/f", "/p/f/_reimagines/12/x.webp", false},
      {"/p/f", "/p/f/sub/_groups/g.jpg", false},
      {"/p/f", "/p/f/.zelm-trash/a.jpg", false},
  };
  for (const auto& c : cases) {
    const bool video = c.file.ends_with(".mp4");
    EXPECT_EQ(video ? library_services::is_supported_video_path(c.file, c.folder)
                    : library_services::is_supported_image_path(c.file, c.folder),
              c.supported)
        << c.file << " in " << c.folder;
  }
}

// Renamed and moved while the application was closed: the next scan finds each file's row by
// its content and moves it (same id, so its favourite and collections stay). Two files with one
// content take one row each; a file with no row left for its content is new; a file deleted is
// still removed.
TEST_F(FolderTest, AScanMovesTheRowsOfRenamedAndMovedFiles) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir() / "Photos";
  write_file(root / "a.jpg", "picture a");
  write_file(root / "b.jpg", "picture b");
  write_file(root / "twin1.jpg", "same");
  write_file(root / "twin2.jpg", "same");
  write_file(root / "gone.jpg", "picture gone");
  write_file(root / "v.mp4", "video v");
  const auto folder = insert_folder(dir, root.string());
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  auto id_at = [&](const std::string& table, const fs::path& p) {
    return count(dir, fmt::format("SELECT id FROM {} WHERE path = '{}'", table, p.string()));
  };
  const auto a = id_at("images", root / "a.jpg");
  const auto b = id_at("images", root / "b.jpg");
  const auto twin1 = id_at("images", root / "twin1.jpg");
  const auto twin2 = id_at("images", root / "twin2.jpg");
  const auto v = id_at("videos", root / "v.mp4");
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO favorite_images (image_id) SELECT id FROM images");
    conn.execute("INSERT INTO collections (name, folder_id) VALUES ('Trip', ?1)", folder);
    conn.execute("INSERT INTO collection_images (collection_id, image_id) SELECT 1, id FROM images");
  }
  fs::rename(root / "a.jpg", root / "renamed.jpg");
  write_file(root / "sub" / "x.txt", "x");
  fs::rename(root / "b.jpg", root / "sub" / "b.jpg");
  fs::rename(root / "twin1.jpg", root / "sub" / "t1.jpg");
  fs::rename(root / "twin2.jpg", root / "sub" / "t2.jpg");
  fs::rename(root / "v.mp4", root / "sub" / "v.mp4");
  fs::remove(root / "gone.jpg");
  write_file(root / "fresh.jpg", "picture fresh");

  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(id_at("images", root / "renamed.jpg"), a);
  EXPECT_EQ(id_at("images", root / "sub" / "b.jpg"), b);
  const std::set<std::int64_t> twins = {id_at("images", root / "sub" / "t1.jpg"), id_at("images", root / "sub" / "t2.jpg")};
  EXPECT_EQ(twins, (std::set<std::int64_t>{twin1, twin2}));
  EXPECT_EQ(id_at("videos", root / "sub" / "v.mp4"), v);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 5);  // the four moved and fresh.jpg
  EXPECT_EQ(id_at("images", root / "gone.jpg"), -1);
  EXPECT_GT(id_at("images", root / "fresh.jpg"), 0);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM favorite_images"), 4);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM collection_images"), 4);
  // The moved files were not indexed again.
  EXPECT_FALSE(lib_.media->called("new:" + (root / "renamed.jpg").string()));
  EXPECT_FALSE(lib_.media->called("new:" + (root / "sub" / "v.mp4").string()));
}

// The library lies inside the scanned folder, as the default library lies inside the home
// folder; the logs and the web profile lie beside it in the data directory.
TEST_F(FolderTest, TheApplicationsOwnDirectoriesAreNeverIndexed) {
  const fs::path home = lib_.dir.path();
  const ScopedDataHome data_home(home / "share");
  const fs::path app = home / "share" / "com.lumenfold.client.app";
  write_file(lib_.library_dir() / "thumbnails" / "1.jpg");
  write_file(lib_.library_dir() / "a.png");
  write_file(app / "logs" / "shot.png");
  write_file(app / "webview" / "cache" / "img.webp");
  write_file(lib_.media_dir() / "a.jpg", "a");
  fs::create_directory_symlink(lib_.library_dir(), home / "library-link");
  const auto dir = lib_.library_dir();
  queue_ = lib_.start();
  struct Case {
    std::string what;
    fs::path root;
    bool finds_the_photo;
  };
  const std::vector<Case> cases = {
      {"a folder holding the library, the logs and the web profile", home, true},
      {"the library itself", dir, false},
      {"a folder below the library", dir / "thumbnails", false},
      {"a link to the library", home / "library-link", false},
      {"the log directory", app / "logs", false},
      {"a folder below the web profile", app / "webview" / "cache", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = insert_folder(dir, c.root.string());
    const auto before = lib_.media->calls().size();
    auto scanned = check_folder_initial(*queue_, folder);
    ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
    const auto calls = lib_.media->calls();
    bool photo = false;
    for (std::size_t k = before; k < calls.size(); ++k) {
      photo = photo || calls[k] == "new:" + (lib_.media_dir() / "a.jpg").string();
      for (const fs::path& own : {dir, home / "library-link", app}) {
        EXPECT_EQ(calls[k].find(own.string() + "/"), std::string::npos) << calls[k];
      }
    }
    EXPECT_EQ(photo, c.finds_the_photo);
    EXPECT_EQ(get_folder(dir, folder)->indexing_status, "ready");
    auto conn = open_db(dir);
    conn.execute("DELETE FROM images");
  }
}

TEST_F(FolderTest, MissingRootRemovesNothingAndShowsTheFolderUnavailable) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir() / "gone";
  const auto folder = insert_folder(dir, root.string());
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')", (root / "a.jpg").string(), folder);
  }
  queue_ = lib_.start();
  // Out of reach (a drive's folder while the drive is away), not broken: no failed job whose
  // retries a refresh would wait for.
  auto scanned = check_folder_initial(*queue_, folder);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display_message;
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "unavailable");
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 1);
}

TEST_F(FolderTest, AScanThatFailsHalfWayDoesNotStayProcessing) {
  const auto dir = lib_.library_dir();
  const auto folder = insert_folder(dir, lib_.media_dir().string());
  lib_.media->fail_listing = true;
  queue_ = lib_.start();
  auto scanned = check_folder_initial(*queue_, folder);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(get_folder(dir, folder)->indexing_status, "failed");
  // refresh_folder queues a new scan again.
  ASSERT_TRUE(refresh_folder_scan(*queue_, folder).ok());
  ASSERT_TRUE(wait_until([&] { return !all_jobs(dir).empty(); }));
  EXPECT_EQ(all_jobs(dir)[0].kind, "scan_folder");
}

TEST_F(FolderTest, CountsAndPendingWork) {
  const auto dir = lib_.library_dir();
  const auto folder = insert_folder(dir, "/p");
  auto conn = open_db(dir);
  std::vector<std::int64_t> images;
  for (int k = 0; k < 3; ++k) {
    images.push_back(conn.query_int64("INSERT INTO images (path, folder_id, hash) VALUES ('i', ?1, 'h') RETURNING id", folder).value());
  }
  const auto v1 = conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES ('v', ?1, 'h') RETURNING id", folder).value();
  conn.query_int64("INSERT INTO videos (path, folder_id, hash) VALUES ('w', ?1, 'h') RETURNING id", folder);
  const std::vector<std::uint8_t> vec(1152 * 4, 0);
  for (int k = 0; k < 2; ++k) {
    auto stmt = conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)");
    stmt.bind(1, images[k]).bind_blob(2, vec);
    stmt.run();
  }
  for (int k = 0; k < 4; ++k) {
    auto stmt = conn.prepare("INSERT INTO video_embeddings (video_id, vector) VALUES (?1, ?2)");
    stmt.bind(1, v1).bind_blob(2, vec);
    stmt.run();
  }
  ASSERT_TRUE(update_counts(dir, folder).ok());
  auto f = get_folder(dir, folder);
  EXPECT_EQ(f->images_count, 3);
  EXPECT_EQ(f->videos_count, 2);
  EXPECT_EQ(f->indexed_count, 3);
  auto work = count_pending_folder_work(conn, folder, false, "check_folder_initial", {});
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->missing_image_embeddings, 1);
  EXPECT_EQ(work->missing_video_embeddings, 1);
  EXPECT_EQ(work->missing_image_faces, 0);  // face work is off for the folder
  auto faces = count_pending_folder_work(conn, folder, true, "check_folder_initial", {});
  EXPECT_EQ(faces->missing_image_faces, 3);
  EXPECT_EQ(faces->missing_video_faces, 2);
  // A group updated a second after the stamp counts; one in the same second does not.
  conn.execute("UPDATE folders SET last_checked_at = '2026-01-01 10:00:00' WHERE id = ?1", folder);
  conn.execute("INSERT INTO groups (name, folder_id, updated_at) VALUES ('same', ?1, '2026-01-01 10:00:00'), "
               "('later', ?1, '2026-01-01 10:00:01')", folder);
  EXPECT_EQ(count_pending_folder_work(conn, folder, false, "x", {})->updated_groups, 1);
  EXPECT_TRUE(mark_folder_checked(conn, 999, "x", {}).ok());
  EXPECT_TRUE(update_counts(dir, 999).ok());
}

// The three counters are one write: a recount refused half-way leaves the folder as it was,
// where the counters written before the refusal showed numbers of two different moments.
TEST_F(FolderTest, ARecountRefusedHalfWayChangesNoCounter) {
  const auto dir = lib_.library_dir();
  const auto folder = insert_folder(dir, "/p");
  auto conn = open_db(dir);
  conn.execute("INSERT INTO images (path, folder_id, hash) VALUES ('i', ?1, 'h'), ('j', ?1, 'h')", folder);
  conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES ('v', ?1, 'h')", folder);
  conn.execute("CREATE TRIGGER refuse_indexed BEFORE UPDATE OF indexed_count ON folders "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  for (const bool own_connection : {true, false}) {
    SCOPED_TRACE(own_connection ? "own connection" : "caller's connection");
    auto counted = own_connection ? update_counts(dir, folder) : update_counts(conn, folder);
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error().display_message, "Could not update folder status in the database");
    auto f = get_folder(dir, folder);
    EXPECT_EQ(f->images_count, 0);
    EXPECT_EQ(f->videos_count, 0);
    EXPECT_TRUE(conn.autocommit());  // the caller's connection is left outside any transaction
  }
  conn.execute("DROP TRIGGER refuse_indexed");
  ASSERT_TRUE(update_counts(conn, folder).ok());
  EXPECT_EQ(get_folder(dir, folder)->images_count, 2);
  EXPECT_EQ(get_folder(dir, folder)->videos_count, 1);
}

TEST_F(FolderTest, FileChangesIndexRehashAndRemove) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir();
  const auto folder = insert_folder(dir, root.string());
  write_file(root / "new.jpg", "n");
  write_file(root / "same.jpg", "s");
  write_file(root / "edited.mp4", "after");
  write_file(root / "x_original.jpg", "o");
  write_file(root / "_original" / "x.jpg", "o");
  {
    auto conn = open_db(dir);
    conn.execute("INSERT INTO images (path, folder_id, hash, is_optimized) VALUES (?1, ?2, ?3, 1)",
                 (root / "same.jpg").string(), folder, std::to_string(std::hash<std::string>{}("s")));
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')", (root / "gone.jpg").string(), folder);
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, 'old')", (root / "edited.mp4").string(), folder);
  }
  queue_ = lib_.start();
  const std::vector<std::string> paths = {(root / "new.jpg").string(),      (root / "same.jpg").string(),
                                          (root / "gone.jpg").string(),     (root / "edited.mp4").string(),
                                          (root / "x_original.jpg").string(), (root / "notes.txt").string(),
                                          (root / "_original" / "x.jpg").string()};
  ASSERT_TRUE(process_file_changes(*queue_, folder, paths).ok());
  EXPECT_TRUE(lib_.media->called("new:" + paths[0]));
  EXPECT_FALSE(lib_.media->called("changed:" + paths[1]));
  EXPECT_TRUE(lib_.media->called("thumb:" + paths[1]));
  EXPECT_TRUE(lib_.media->called("deleted:" + paths[2]));
  EXPECT_TRUE(lib_.media->called("changed:" + paths[3]));
  EXPECT_TRUE(lib_.media->called("new:" + paths[4]));  // the user's, not the optimiser's
  EXPECT_FALSE(lib_.media->called("new:" + paths[6]));
  EXPECT_EQ(get_folder(dir, folder)->images_count, 3);
  EXPECT_TRUE(process_file_changes(*queue_, folder, {}).ok());
}

// A watcher batch naming files whose subfolder has been exchanged for a link to a private folder
// of same-named files reads none of them: no row is written from a private file and no known row
// takes a private file's content; once the subfolder is back, the same batch reads them.
TEST_F(FolderTest, FileChangesNeverReadThroughALinkSwappedIn) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir() / "Photos";
  const fs::path secret = lib_.media_dir() / "private";
  write_file(root / "sub" / "known.jpg", "own known");
  write_file(root / "sub" / "new.jpg", "own new");
  write_file(secret / "known.jpg", "private known");
  write_file(secret / "new.jpg", "private new");
  const auto folder = insert_folder(dir, root.string());
  open_db(dir).execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)", (root / "sub" / "known.jpg").string(),
                       folder, std::to_string(std::hash<std::string>{}("own known")));
  queue_ = lib_.start();
  const std::vector<std::string> paths = {(root / "sub" / "known.jpg").string(), (root / "sub" / "new.jpg").string()};
  const std::string own_hash = std::to_string(std::hash<std::string>{}("own known"));
  auto hash_of_known = [&] {
    return open_db(dir).query_text("SELECT hash FROM images WHERE path = ?1", paths[0]).value_or("no row");
  };

  fs::rename(root / "sub", lib_.media_dir() / "own-sub");
  fs::create_directory_symlink(secret, root / "sub");
  ASSERT_TRUE(process_file_changes(*queue_, folder, paths).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(hash_of_known(), own_hash);
  EXPECT_FALSE(lib_.media->called("changed:" + paths[0]));

  fs::remove(root / "sub");
  fs::rename(lib_.media_dir() / "own-sub", root / "sub");
  ASSERT_TRUE(process_file_changes(*queue_, folder, paths).ok());
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(open_db(dir).query_text("SELECT hash FROM images WHERE path = ?1", paths[1]).value_or("no row"),
            std::to_string(std::hash<std::string>{}("own new")));
  EXPECT_EQ(hash_of_known(), own_hash);
}

// The queue keeps its names for reading a batch's files from one batch to the next: each file's
// name is taken back once the file is done, or the kept directory would grow by a link for every
// file the watcher ever reported.
TEST_F(FolderTest, FileChangeBatchesLeaveNoReadingNamesBehind) {
  const auto dir = lib_.library_dir();
  const fs::path root = lib_.media_dir();
  const auto folder = insert_folder(dir, root.string());
  write_file(root / "known.jpg", "k");
  write_file(root / "movie.mp4", "m");
  open_db(dir).execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)", (root / "known.jpg").string(),
                       folder, std::to_string(std::hash<std::string>{}("k")));
  queue_ = lib_.start();
  const std::vector<std::string> paths = {(root / "known.jpg").string(), (root / "movie.mp4").string(),
                                          (root / "new.jpg").string()};
  const std::string own = "kestrova-reading-" + std::to_string(::getpid()) + "-";
  auto links = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      if (!entry.path().filename().string().starts_with(own)) continue;
      for ([[maybe_unused]] const auto& link : fs::directory_iterator(entry.path())) ++n;
    }
    return n;
  };
  // A link per file read would be 3 a batch; a few links may stay for the next batches.
  constexpr int kBatches = 30;
  for (int batch = 0; batch < kBatches; ++batch) {
    write_file(root / "new.jpg", std::to_string(batch));
    ASSERT_TRUE(process_file_changes(*queue_, folder, paths).ok());
    ASSERT_TRUE(lib_.media->called("thumb:" + paths[0]));
  }
  EXPECT_LE(links(), static_cast<std::size_t>(kBatches)) << "links grew with the files read";
}

TEST_F(FolderTest, CommandsAddScanListRefreshAndDelete) {
  const fs::path root = lib_.media_dir() / "Trip";
  for (int k = 0; k < 5; ++k) write_file(root / fmt::format("img{}.jpg", k), std::to_string(k));
  write_file(root / "movie.mov", "m");
  queue_ = lib_.start();
  auto& [bodies, app] = folder_commands();
  const nlohmann::json args = {{"folderPath", root.string()}, {"folderName", nullptr}, {"toOptimize", false},
                               {"detectFaces", false},        {"maxSideSize", 1920}};
  auto added = bodies.map["add_folder"](app, args);
  ASSERT_TRUE(added.ok()) << added.error().display_message;
  EXPECT_EQ(added.value()["indexing_status"], "processing");
  EXPECT_EQ(added.value()["images_count"], 0);
  EXPECT_TRUE(added.value()["name"].is_null());
  const auto id = added.value()["id"].get<std::int64_t>();
  ASSERT_TRUE(wait_until([&] {
    auto list = bodies.map["list_folders"](app, nlohmann::json::object());
    return list.ok() && list.value().size() == 1 && list.value()[0]["images_count"] == 5 &&
           list.value()[0]["videos_count"] == 1 && list.value()[0]["indexing_status"] == "ready";
  }));
  auto again = bodies.map["add_folder"](app, args);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display_message, "This folder is already being managed by the application");
  auto refreshed = bodies.map["refresh_folder"](app, nlohmann::json{{"folderId", id}});
  ASSERT_TRUE(refreshed.ok());
  auto unknown = bodies.map["refresh_folder"](app, nlohmann::json{{"folderId", 9999}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display_message, "Could not find the requested folder");
  auto deleted = bodies.map["delete_folder"](app, nlohmann::json{{"folderId", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().display_message;
  auto list = bodies.map["list_folders"](app, nlohmann::json::object());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value().empty());
}

// An indexer that stops inside one new file until the test lets it go: a scan caught half-way.
class HeldMedia final : public FakeMedia {
 public:
  using FakeMedia::FakeMedia;
  std::atomic<int> files_before_hold{-1};  // new files indexed before the one it stops in; -1: none
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  Result<void> process_new_file(const std::string& path, std::int64_t folder_id, const std::string& hash, bool optimize,
                                std::int64_t max_side, const std::optional<std::string>& stored) override {
    if (files_before_hold.fetch_sub(1) == 0) {
      holding = true;
      while (!released) std::this_thread::sleep_for(2ms);
    }
    return FakeMedia::process_new_file(path, folder_id, hash, optimize, max_side, stored);
  }
};

std::string first_ids(const fs::path& dir, int n) {
  return open_db(dir)
      .query_text(fmt::format("SELECT group_concat(id) FROM (SELECT id FROM images ORDER BY id LIMIT {})", n))
      .value_or("");
}

// A change that waited out its limit for a run stuck on a file goes on; that run, once it looks
// again, still stops, and only a run begun after the change reads the folder as it is now.
TEST(FolderPathGateTest, ARunThatOutlivesTheChangesWaitStillStops) {
  FolderPathGate gate;
  const FolderPathGate::Hold stuck(gate, 7);
  const FolderPathGate::Hold other_folder(gate, 8);
  EXPECT_FALSE(stuck.path_changing());
  EXPECT_TRUE(gate.begin_change(7, 30ms));  // a run held the folder: its work is to be done again
  EXPECT_TRUE(stuck.path_changing());
  EXPECT_FALSE(other_folder.path_changing());
  gate.end_change(7, true);
  EXPECT_TRUE(stuck.path_changing());
  const FolderPathGate::Hold after(gate, 7);
  EXPECT_FALSE(after.path_changing());
  // A change that did not go through leaves the runs after it alone.
  EXPECT_TRUE(gate.begin_change(8, 30ms));
  gate.end_change(8, false);
  EXPECT_FALSE(other_folder.path_changing());
}

// Every row of the library that does not lie below `root`.
std::int64_t rows_outside(const fs::path& dir, const fs::path& root) {
  auto conn = open_db(dir);
  return conn.query_int64("SELECT COUNT(*) FROM images WHERE substr(path, 1, length(?1)) <> ?1", root.string() + "/")
      .value_or(-1);
}

// Whether the queue has nothing waiting or running and every job it holds has ended.
bool queue_settled(const fs::path& dir) {
  return count(dir, "SELECT COUNT(*) FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry')") == 0;
}

// The folder is moved on disk and given its new path while its start-up scan is half-way through
// the new files: the scan stops before writing another row under the old path, and the scan the change
// queues indexes the rest at the new place. Before, the scan went on writing rows at the old
// path, which no later scan removed, and nothing indexed the new place.
TEST_F(FolderTest, APathChangedDuringItsScanLeavesNoRowAtTheOldPlace) {
  const auto dir = lib_.library_dir();
  auto held = std::make_shared<HeldMedia>(dir);
  lib_.services.media = held;
  const fs::path old_root = lib_.media_dir() / "Old";
  const fs::path new_root = lib_.media_dir() / "New";
  for (int k = 0; k < 3; ++k) write_file(old_root / fmt::format("known{}.jpg", k), fmt::format("known {}", k));
  const auto folder = insert_folder(dir, old_root.string());
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  const std::string known_ids = first_ids(dir, 3);
  for (int k = 0; k < 20; ++k) write_file(old_root / fmt::format("new{:02}.jpg", k), fmt::format("new {}", k));
  held->files_before_hold = 5;
  queue_startup_scans(*queue_);
  ASSERT_TRUE(wait_until([&] { return held->holding.load(); }, 30s)) << "the scan never reached its sixth new file";

  fs::rename(old_root, new_root);
  auto& [bodies, app] = folder_commands();
  const nlohmann::json args = {{"folderId", folder},          {"toOptimize", false},    {"maxSideSize", 1920},
                               {"folderPath", new_root.string()}, {"folderName", nullptr}, {"detectFaces", false},
                               {"nonRepeatingGroups", false}};
  auto update = std::async(std::launch::async, [&] { return bodies.map["update_folder_settings"](app, args); });
  // The change waits for the scan, or (as it did) it is done at once while the scan goes on.
  ASSERT_TRUE(wait_until([&] {
    return update.wait_for(0ms) == std::future_status::ready || queue_->folder_paths().change_begun(folder);
  }));
  held->released = true;
  auto updated = update.get();
  ASSERT_TRUE(updated.ok()) << updated.error().display_message;

  ASSERT_TRUE(
      wait_until([&] { return queue_settled(dir) && get_folder(dir, folder)->indexing_status == "ready"; }, 30s));
  EXPECT_EQ(rows_outside(dir, new_root), 0);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 23);
  EXPECT_EQ(count(dir, "SELECT COUNT(DISTINCT path) FROM images"), 23);
  EXPECT_EQ(first_ids(dir, 3), known_ids);
}

// Rows a scan finds outside its folder's root (left by a path change that did not re-point
// them): a row whose file lies below the root without a row of its own moves to it with its id;
// one whose file has its own row below the root, or whose old path still names a file outside
// the folder, goes. Before, every such row stayed for good.
TEST_F(FolderTest, RowsOutsideTheFolderRootMoveToTheirFilesOrGo) {
  const auto dir = lib_.library_dir();
  const fs::path old_root = lib_.media_dir() / "Old";
  const fs::path new_root = lib_.media_dir() / "New";
  write_file(old_root / "moved.jpg", "moved");
  write_file(old_root / "twice.jpg", "twice");
  write_file(old_root / "left.jpg", "left behind");
  const auto folder = insert_folder(dir, old_root.string());
  queue_ = lib_.start();
  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  auto id_at = [&](const fs::path& p) {
    return count(dir, fmt::format("SELECT id FROM images WHERE path = '{}'", p.string()));
  };
  const auto moved = id_at(old_root / "moved.jpg");
  ASSERT_GT(moved, 0);
  // The folder's row alone takes the new path; its rows stay at the old place.
  fs::rename(old_root, new_root);
  write_file(old_root / "left.jpg", "left behind");
  fs::remove(new_root / "left.jpg");
  {
    auto conn = open_db(dir);
    conn.execute("UPDATE folders SET path = ?2 WHERE id = ?1", folder, new_root.string());
    // The file was indexed again at the new place while its old row stayed.
    conn.execute("INSERT INTO images (path, folder_id, hash) SELECT ?1, folder_id, hash FROM images WHERE path = ?2",
                 (new_root / "twice.jpg").string(), (old_root / "twice.jpg").string());
  }
  const auto twice = id_at(new_root / "twice.jpg");

  ASSERT_TRUE(check_folder_initial(*queue_, folder).ok());
  EXPECT_EQ(rows_outside(dir, new_root), 0);
  EXPECT_EQ(id_at(new_root / "moved.jpg"), moved);
  EXPECT_EQ(id_at(new_root / "twice.jpg"), twice);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 2);
  EXPECT_FALSE(lib_.media->called("new:" + (new_root / "moved.jpg").string()));
}

}  // namespace
}  // namespace kestrova::folders
