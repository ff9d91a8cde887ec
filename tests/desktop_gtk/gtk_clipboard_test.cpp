// The window's clipboard service against a real X server: an image copied from a worker thread
// while the GTK main loop runs can be read back from the CLIPBOARD selection, pixel for pixel.
// The test program runs itself again under xvfb-run for the display.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "desktop_gtk/gtk_clipboard.h"

namespace kestrova::gtk_clipboard {
namespace {

namespace fs = std::filesystem;

// Searches the PATH directories in order and returns the first executable match, or nothing.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

media_links::ClipboardImage test_image() {
  media_links::ClipboardImage image{5, 3, {}};
  for (std::uint32_t i = 0; i < image.width * image.height; ++i) {
    // Red rises and blue falls with each pixel, from (0, 200, 255) to (140, 200, 241), so swapped
    // channels or shifted pixels cannot pass unnoticed.
    image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(i * 10), 200, static_cast<std::uint8_t>(255 - i), 255});
  }
  return image;
}

// Under the display: copy from a worker thread, read back on the main thread.
int copy_and_read_back() {
  if (!gtk_init_check(nullptr, nullptr)) return 10;
  const media_links::ClipboardImage image = test_image();
  // An empty optional means success, so it starts filled: a copy that never ran counts as a
  // failure.
  std::optional<std::string> failure = std::string("not run");
  std::thread worker([&] {
    failure = write_clipboard_image(image);
    // Quitting is queued for the main loop because the worker may finish before gtk_main() has
    // started; the idle callback then simply waits for it. It runs once.
    g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  });
  gtk_main();
  // Joining first makes it safe to read what the worker stored in `failure`.
  worker.join();
  if (failure) {
    std::fprintf(stderr, "copy failed: %s\n", failure->c_str());
    return 11;
  }
  GdkPixbuf* back = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (back == nullptr) return 12;
  int status = 0;
  if (gdk_pixbuf_get_width(back) != 5 || gdk_pixbuf_get_height(back) != 3) status = 13;
  const int channels = gdk_pixbuf_get_n_channels(back);
  // Rows may be padded and the image may come back with or without alpha, so both steps are asked
  // for, not assumed to be 5 * 4.
  const int stride = gdk_pixbuf_get_rowstride(back);
  const guchar* px = gdk_pixbuf_read_pixels(back);
  // A wrong size has already set the status, which skips the loop and keeps it from reading
  // outside the returned picture.
  for (int y = 0; status == 0 && y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The source rows are packed: the last pixel (x 4, y 2) starts at byte 56 of 60.
      const std::uint8_t* want = &image.rgba[(y * 5 + x) * 4];
      const guchar* got = px + y * stride + x * channels;
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) status = 14;
    }
  }
  g_object_unref(back);
  return status;
}

TEST(GtkClipboard, ACopiedImageCanBePastedBackPixelForPixel) {
  // In the child run this same test does the clipboard work and ends the process at once, its exit
  // status carrying the result to the parent.
  if (std::getenv("KESTROVA_CLIPBOARD_CHILD") != nullptr) std::_Exit(copy_and_read_back());
  auto xvfb = find_program("xvfb-run");
  if (!xvfb) GTEST_SKIP() << "xvfb-run is not installed";
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::string filter = "--gtest_filter=GtkClipboard.ACopiedImageCanBePastedBackPixelForPixel";
  std::string xvfb_text = xvfb->string();
  std::string a = "-a";
  // The arguments point into the named strings above, which must stay alive until the spawn.
  char* argv[] = {xvfb_text.data(), a.data(), self.data(), filter.data(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string child = "KESTROVA_CLIPBOARD_CHILD=1";
  env.push_back(child.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, xvfb_text.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status is only meaningful after a normal exit, so a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no display, 11 copy failed, 12 nothing to paste, 13 size, 14 pixels";
}

TEST(GtkClipboard, AnEmptyImageIsRefusedWithoutTouchingGtk) {
  EXPECT_EQ(write_clipboard_image({0, 0, {}}), "the image to copy is empty or incomplete");
  // A 2 x 2 picture needs 16 bytes at four a pixel; 15 is one short.
  EXPECT_EQ(write_clipboard_image({2, 2, std::vector<std::uint8_t>(15)}), "the image to copy is empty or incomplete");
}

}  // namespace
}  // namespace kestrova::gtk_clipboard
