/*
 * Exercises opening media in the desktop's default program, copying pictures to the clipboard and
 * opening assets by their id. Each library test builds its own temporary MediaLibrary and
 * registers a folder, because a path is judged against the registered folders before a program
 * starts. One opening test leaves the launcher hook alone and runs a real child process; the
 * others install a recorder, so they check argument vectors without starting anything. The
 * clipboard tests likewise read back what a recording clipboard was handed.
 */
#include "media/media_links.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/entry_swapper.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"
#include "support/recording_clipboard.h"

namespace kestrova::media_links {
namespace {
namespace fs = std::filesystem;
using test::MediaLibrary;

// Records every argument vector instead of starting programs.
struct RecordingLauncher {
  // The hook keeps a pointer to this object, so the recorder has to stay in place and outlive
  // every open call made through it.
  RecordingLauncher() {
    set_program_launcher([this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      launched.push_back(argv);
      // An empty value tells the caller that the program started; a text is the reason it did not.
      // The vector is stored first, so a failed start is recorded too.
      return failure;
    });
  }
  // Replaces the hook with an empty function, so that no later call reaches a destroyed recorder.
  ~RecordingLauncher() { set_program_launcher({}); }
  std::mutex mutex;
  std::vector<std::vector<std::string>> launched;
  std::optional<std::string> failure;
};

// Turns a throw into a comparable text. The fixed text for "nothing was thrown" makes a missing
// exception show up as an ordinary mismatch in EXPECT_EQ.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ClipboardSize, ShrinksTheLongerSideTo1280Truncating) {
  // Width, height, then the expected pair. 6000x4000 gives 4000 * 1280 / 6000 = 853.3, cut to 853,
  // and 1280x1281 gives 1279.0 and a bit, cut to 1279. For 1x5000 the short side would be 0.256,
  // yet the result must be 1, as a side never drops to zero. Sizes already within 1280 stay as
  // they are.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {4000, 3000, 1280, 960}, {3000, 4000, 960, 1280}, {6000, 4000, 1280, 853},
      {1280, 1281, 1279, 1280}, {1280, 1280, 1280, 1280}, {640, 480, 640, 480},
      {1, 5000, 1, 1280},
  };
  for (const auto& [w, h, ew, eh] : cases) {
    auto size = clipboard_size(w, h);
    EXPECT_EQ(size.width, ew) << w << "x" << h;
    EXPECT_EQ(size.height, eh) << w << "x" << h;
  }
}

TEST(OpenMedia, StartsXdgOpenWithTheWholePathAsOneArgumentOnlyInsideTheLibrary) {
  MediaLibrary lib;
  RecordingLauncher launcher;
  // The spaces in the folder and file names would break the path into several words if it were
  // ever passed through a shell.
  fs::path folder = lib.media_dir() / "my photos";
  fs::create_directories(folder);
  lib.add_folder(folder);
  test::write_file_bytes(folder / "a b.jpg", {1});
  test::write_file_bytes(lib.media_dir() / "outside.desktop", {1});
  // The link itself lies in the registered folder, but its target does not, so checking the path's
  // text alone would let it through.
  fs::create_symlink(lib.media_dir() / "outside.desktop", folder / "trap.jpg");

  // The file is a single byte and no real picture; opening succeeds because the content is left to
  // the program.
  ASSERT_TRUE(open_image(lib.library_dir(), (folder / "a b.jpg").string()).ok());
  // A missing file inside a folder still goes to the opener, which reports it to the user.
  ASSERT_TRUE(open_video(lib.library_dir(), (folder / "missing.mp4").string()).ok());
  ASSERT_EQ(launcher.launched.size(), 2u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"xdg-open", (folder / "a b.jpg").string()}));

  // One file outside the registered folder, one link leading out of it, and one path that is not
  // absolute. All three give the same message.
  for (const fs::path& refused : {lib.media_dir() / "outside.desktop", folder / "trap.jpg", fs::path("relative.jpg")}) {
    auto result = open_image(lib.library_dir(), refused.string());
    ASSERT_FALSE(result.ok()) << refused;
    EXPECT_EQ(result.error().display_message, "Unable to open the image in file explorer");
  }
  // The count is unchanged, so the refusals came before the launcher was called.
  EXPECT_EQ(launcher.launched.size(), 2u);
  // From here on the hook reports a failed start. The path is one that was accepted above, so the
  // error can only come from the launch, and it carries the name of the method that was called.
  launcher.failure = "no such program";
  auto failed = open_video(lib.library_dir(), (folder / "a b.jpg").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().method_name, "open_video");
}

// The real opener, with a stand-in xdg-open first on PATH that writes down what it was handed and
// how it was started. Only media of the library's folders reach it, never the library's own
// files; and it starts with every signal at its default and none blocked, whatever the
// application ignores (SIGPIPE) or its thread blocks.
TEST(OpenMedia, TheDefaultApplicationGetsOnlyFolderMediaAndStartsWithDefaultSignals) {
  MediaLibrary lib;
  const fs::path folder = lib.media_dir() / "photos";
  fs::create_directories(folder);
  lib.add_folder(folder);
  test::write_file_bytes(folder / "a.jpg", {1});
  // The thumbnail really exists, so its refusal below cannot be put down to a missing file.
  test::write_file_bytes(lib.library_dir() / "thumbnails" / "1.jpg", {1});
  test::TempDir bin("kestrova-stand-in");
  const fs::path records = bin.path() / "records";
  fs::create_directories(records);
  {
    // The inner block closes the stream before the script is run: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(bin.path() / "xdg-open");
    // Writes the argument on the first line, then the shell's own blocked and ignored signal
    // masks. The record is built under a .part name and renamed when complete, so the polling
    // below never reads half of it. The process id in the name gives each start its own file.
    script << "#!/bin/sh\n{ printf '%s\\n' \"$1\"; grep -E '^Sig(Blk|Ign):' /proc/$$/status; } > "
           << records.string() << "/.part.$$ && mv " << records.string() << "/.part.$$ " << records.string()
           << "/opened.$$\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
  // Copied into a string first, since the pointer from getenv may no longer hold once setenv has
  // changed the variable.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // Ignored signals and the blocked mask both survive exec, so without a reset in the opener the
  // child would inherit this SIG_IGN and the blocked SIGUSR1.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  for (const fs::path& refused : {lib.library_dir() / "data.db", lib.library_dir() / "thumbnails" / "1.jpg",
                                  lib.library_dir()}) {
    SCOPED_TRACE(refused);
    auto result = open_image(lib.library_dir(), refused.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display_message, "Unable to open the image in file explorer");
  }
  // The single accepted open, made while SIGPIPE is ignored and SIGUSR1 is blocked in this thread.
  ASSERT_TRUE(open_image(lib.library_dir(), (folder / "a.jpg").string()).ok());

  // Counts finished records only; a .part file still being written does not match the prefix.
  auto recorded = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(records)) {
      if (entry.path().filename().string().rfind("opened.", 0) == 0) found.push_back(entry.path());
    }
    return found;
  };
  // The open may return before the script has run, so the record is polled for every 20 ms, for at
  // most 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The signal state and PATH belong to the whole process and are put back before the checks
  // below, which can leave the test early.
  std::signal(SIGPIPE, old_pipe);
  ::setenv("PATH", old_path.c_str(), 1);

  const auto found = recorded();
  // A refused path that had reached the program would have left a second record.
  ASSERT_EQ(found.size(), 1u) << "the stand-in was started for something else too, or never";
  std::ifstream in(found[0]);
  std::string target, line;
  std::getline(in, target);
  EXPECT_EQ(target, (folder / "a.jpg").string());
  std::map<std::string, std::uint64_t> masks;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // A line looks like "SigBlk:" followed by a tab and hex digits; stoull skips the tab and reads
    // base 16.
    masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
  }
  // Both lines must be present, because operator[] below would create a missing entry as 0 and
  // pass.
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigBlk"], 0u);
  // Signal n sits at bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12.
  EXPECT_EQ(masks["SigIgn"] & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored";
}

TEST(CopyImageToClipboard, HandsShrunkRgbaPixelsToTheClipboard) {
  MediaLibrary lib;
  test::RecordingClipboard clipboard;
  lib.add_folder(lib.media_dir());
  // 2000x1000 is over the limit and becomes 1280x640; the second picture is small enough to keep
  // its size and has no alpha channel.
  test::write_png(lib.media_dir() / "wide.png", test::noise_image(2000, 1000, 4));
  test::write_jpeg(lib.media_dir() / "small.jpg", test::noise_image(30, 20, 3));
  test::write_file_bytes(lib.media_dir() / "broken.jpg", {1, 2, 3});

  ASSERT_TRUE(copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "wide.png").string()).ok());
  ASSERT_TRUE(copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "small.jpg").string()).ok());
  auto images = clipboard.images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 1280u);
  EXPECT_EQ(images[0].height, 640u);
  // Four bytes a pixel with no padding between rows: 1280 * 640 * 4 = 3276800.
  EXPECT_EQ(images[0].rgba.size(), 1280u * 640u * 4u);
  EXPECT_EQ(images[0].rgba[3], 128);  // the alpha channel is kept
  EXPECT_EQ(images[1].width, 30u);
  // A JPEG carries no alpha, so its pixels are filled in as opaque.
  EXPECT_EQ(images[1].rgba[3], 255);

  auto broken = copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "broken.jpg").string());
  ASSERT_FALSE(broken.ok());
  // A picture that cannot be decoded fails under the name of the reading step, not of the copy.
  EXPECT_EQ(broken.error().method_name, "read_image");
  clipboard.fail_with("display refused");
  auto refused = copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "small.jpg").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_message, "Could not copy image to clipboard");
}

// A picture of the folder exchanged with a link to a private picture, over and over, while it is
// copied: the clipboard only ever gets the folder's picture.
TEST(CopyImageToClipboard, APictureExchangedWithALinkNeverCopiesTheFileBehindIt) {
  MediaLibrary lib;
  test::RecordingClipboard clipboard;
  lib.add_folder(lib.media_dir());
  test::TempDir outside;
  // Both pictures have the same size and differ only in red and blue, so one byte of a copied
  // pixel tells which file it came from.
  const auto solid = [](std::uint8_t red, std::uint8_t blue) {
    imaging::Image image{16, 16, 3, {}};
    for (int i = 0; i < 16 * 16; ++i) image.pixels.insert(image.pixels.end(), {red, 10, blue});
    return image;
  };
  test::write_png(lib.media_dir() / "photo.png", solid(230, 10));
  test::write_png(outside.path() / "private.png", solid(10, 230));
  fs::create_symlink(outside.path() / "private.png", lib.media_dir() / "link.png");
  {
    test::EntrySwapper swapping(lib.media_dir() / "photo.png", lib.media_dir() / "link.png");
    // The result is dropped because a copy may find the link in place and be refused, which is
    // fine here.
    for (int i = 0; i < 200; ++i) (void)copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "photo.png").string());
  }
  int inside = 0;
  for (const auto& image : clipboard.images()) {
    ASSERT_FALSE(image.rgba.empty());
    // PNG is lossless, so red is 230 for the folder's picture and 10 for the private one; 128 lies
    // well between them.
    EXPECT_GT(image.rgba[0], 128) << "the private picture behind the link was copied";
    inside += image.rgba[0] > 128;
  }
  // Without at least one successful copy, the loop above would have proved nothing.
  EXPECT_GT(inside, 0);
}

TEST(OpenMediaAsset, ReportsAvailabilityAndOpensLocalFiles) {
  MediaLibrary lib;
  RecordingLauncher launcher;
  auto folder = lib.add_folder(lib.media_dir());
  test::write_file_bytes(lib.media_dir() / "here.jpg", {1});
  auto here = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "here.jpg").string(), 1, 1));
  // This image has a row but no file on disk.
  auto gone = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "gone.jpg").string(), 1, 1));
  auto deleted_id = lib.add_image(folder, (lib.media_dir() / "deleted.jpg").string(), 1, 1);
  auto deleted = lib.asset_of_image(deleted_id);
  // Only the image row is deleted, yet the asset id must still be known afterwards: the error
  // below says "was deleted", not "was not found".
  lib.db().execute("DELETE FROM images WHERE id = ?1", deleted_id);

  auto link = open_media_asset(lib.db(), lib.library_dir(), here);
  EXPECT_EQ(link.availability, AssetAvailability::Local);
  EXPECT_EQ(launcher.launched.back(), (std::vector<std::string>{"xdg-open", (lib.media_dir() / "here.jpg").string()}));
  auto json = to_json_value(link);
  EXPECT_EQ(json.begin().key(), "asset_id");
  EXPECT_EQ(json["availability"], "local");
  EXPECT_EQ(json["device_name"], "This linux device");

  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), gone); }),
            fmt::format("media asset {} is not a local file on this device", gone));
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), deleted); }),
            fmt::format("media asset {} was deleted", deleted));
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), "nope"); }), "media asset nope was not found");
  // Empty, blank and 129 characters long: these are refused for their form, while "nope" is well
  // formed and merely unknown.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(129, 'a')}) {
    EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), bad); }), "invalid media asset ID");
  }
  // A Photos asset of this device goes to the viewer, which must have been installed first.
  auto photos_id = lib.add_image(folder, (lib.media_dir() / "photos.jpg").string(), 1, 1);
  auto photos = lib.asset_of_image(photos_id);
  // The locator alone turns an ordinary image row into a Photos asset; no such file exists on
  // disk.
  lib.db().execute("UPDATE media_assets SET locator = ?1 WHERE id = ?2", "apple-photos://" + std::string(64, 'a'), photos);
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), photos); }), "The Zelm viewer is not ready");
  std::vector<nlohmann::json> shown;
  install_viewer_notifier([&](const nlohmann::json& payload) -> std::optional<std::string> {
    shown.push_back(payload);
    // An empty value means the viewer took the payload.
    return std::nullopt;
  });
  EXPECT_EQ(open_media_asset(lib.db(), lib.library_dir(), photos).availability, AssetAvailability::Local);
  ASSERT_EQ(shown.size(), 1u);
  // The viewer is given the image row's id, not the asset id that was asked for.
  EXPECT_EQ(shown[0]["image"]["id"], photos_id);

  // The id is unknown as well, so getting this message shows that the device identity is checked
  // before the asset is looked up.
  lib.db().execute("DELETE FROM app_settings WHERE key = 'local_device_id'");
  EXPECT_EQ(error_of([&] { open_media_asset(lib.db(), lib.library_dir(), "nope"); }), "local device identity is missing");
}

}  // namespace
}  // namespace kestrova::media_links
