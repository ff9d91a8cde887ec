// Crafted pictures in a folder scanned by the real scan of the test host: a header that claims
// more pixels than may be allocated, under its own name and under another format's, and a JPEG
// of a thousand scans. Each gets its scan issue at a small cost, and is not read again until it
// changes.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "library/db.h"
#include "support/crafted_files.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova::crafted_pictures_host {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

// Unwraps a host reply. A missing "ok" counts as a failure, just like a false one. It throws
// because ASSERT macros cannot be used in a function that returns a value; the exception ends the
// test with the whole reply in its message.
json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

// The names of the files opened in `dir` while it is watched.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A watch on a directory reports opens of its direct entries by any process, the test's own
    // included, but not of files in subfolders.
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify failed");
  }
  ~OpenWatch() { ::close(fd_); }
  std::set<std::string> opened() {
    // The events are read in place through inotify_event pointers, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking: once the queue is drained, read returns -1 instead of
      // waiting, and that ends the loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event for the watched directory itself, such as when it is opened to be listed,
        // carries no name and has len 0.
        if (e->len > 0) names_.insert(e->name);
        // Records vary in length: len counts the name with its padding, so the next header starts
        // right behind it.
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    // Reading removes events from the kernel's queue, so the names are gathered in the member.
    // Each call returns everything seen since the watch began, which lets the test ask once per
    // file.
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

TEST(CraftedPicturesThroughTheHost, AreRefusedCheaplyWithAScanIssueAndNotReadAgainUntilTheyChange) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library";
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  // The PNGs have valid chunks and checksums; only their IHDR sizes are out of proportion to the
  // four bytes of pixel data. The JPEG is a real progressive one cut at its scans: inside coded
  // data, FF followed by 00 or a restart marker (D0 to D7) does not end a scan. Its smallest scan,
  // with its tables, is repeated until there are 1000.
  test::run_python(R"PY(
import io, struct, sys, zlib
from PIL import Image
d = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(w, h):
    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    body = chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 4)) + chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body
huge = png(2_000_000_000, 2_000_000_000)
assert len(huge) == 69
open(d + "/claims_huge.png", "wb").write(huge)
open(d + "/claims_huge_png.jpg", "wb").write(huge)
# One row past the limit, small enough to be allocated: the row buffer alone is 600 MB.
open(d + "/one_wide_row.png", "wb").write(png(150_000_000, 1))
out = io.BytesIO()
Image.new("RGB", (4000, 4000), (90, 120, 200)).save(out, "JPEG", quality=90, progressive=True)
data = out.getvalue()
# The scans: each SOS segment with the tables written before it and its entropy-coded data.
scans, at = [], data.index(b"\xff\xda")
head, tables = data[:at], b""
while data[at:at + 2] != b"\xff\xd9":
    end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    if data[at + 1] != 0xDA:
        tables += data[at:end]
        at = end
        continue
    while not (data[end] == 0xFF and data[end + 1] not in (0x00, *range(0xD0, 0xD8))):
        end += 1
    scans.append(tables + data[at:end])
    tables, at = b"", end
smallest = min(scans, key=len)
open(d + "/thousand_scans.jpg", "wb").write(head + b"".join(scans) + smallest * (1000 - len(scans)) + b"\xff\xd9")
Image.new("RGB", (64, 48), (200, 40, 40)).save(d + "/sound.jpg", quality=90)
)PY",
                   {photos.string()});
  // Keeps the premise honest: the file must be costly through its number of scans, not through its
  // size.
  ASSERT_LT(fs::file_size(photos / "thousand_scans.jpg"), 200'000u);

  HostProcess host(library);
  // Taken before the folder is added, so that the growth measured later belongs to the scan.
  const test::ProcessUsage before = test::process_usage(host.pid());
  json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                 {"folderName", nullptr},
                                                 {"toOptimize", false},
                                                 {"detectFaces", false},
                                                 {"maxSideSize", 1920}}),
                         "add_folder");
  const std::int64_t folder_id = folder["id"].get<std::int64_t>();
  // Waits for a scan that completed strictly later than `after` and for an idle queue, so an
  // earlier scan's stamp cannot satisfy it. A timeout returns false, leaving the caller's ASSERT
  // to stop the test.
  auto scanned = [&](std::int64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!(test::scan_completed_at(library, folder_id) > after && test::host_queue_idle(host))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(scanned(0)) << "the first scan did not finish";
  const test::ProcessUsage first = test::process_usage(host.pid());
  const std::string refused = "read_image: Could not decode image";
  const std::map<std::string, std::string> expected{{"claims_huge.png", refused},
                                                    {"claims_huge_png.jpg", refused},
                                                    {"one_wide_row.png", refused},
                                                    {"thousand_scans.jpg", refused}};
  // Whole maps are compared, so an issue for sound.jpg, which is not in the expected one, would
  // fail here too.
  EXPECT_EQ(test::scan_issues_by_name(library, folder_id), expected);
  // The host starts at about 40 MB; reading the claimed rows would have taken 8 GB each.
  EXPECT_LT(first.peak_kib - before.peak_kib, 256 * 1024) << "KiB of peak growth";
  std::cout << fmt::format("first scan: peak {} -> {} KiB, CPU {:.2f} s\n", before.peak_kib, first.peak_kib,
                           first.cpu_seconds - before.cpu_seconds);

  // A refresh reads none of them again; each keeps its issue.
  OpenWatch watch(photos);
  const std::int64_t first_done = test::scan_completed_at(library, folder_id);
  // Without the pause, a refresh ending in the same millisecond would leave an equal stamp, and
  // scanned() would wait until its deadline.
  std::this_thread::sleep_for(5ms);  // scan_completed_at is in milliseconds
  value_of(host.ipc("refresh_folder", {{"folderId", folder_id}}), "refresh_folder");
  ASSERT_TRUE(scanned(first_done)) << "the refresh did not finish";
  for (const auto& [name, reason] : expected) EXPECT_FALSE(watch.opened().contains(name)) << name;
  EXPECT_EQ(test::scan_issues_by_name(library, folder_id), expected);
  const test::ProcessUsage second = test::process_usage(host.pid());
  std::cout << fmt::format("refresh: CPU {:.2f} s\n", second.cpu_seconds - first.cpu_seconds);

  // Once a file changes it is read again: a sound picture in its place loses its issue.
  test::run_python("from PIL import Image; import sys; Image.new('RGB', (40, 30), (1, 2, 3)).save(sys.argv[1])",
                   {(photos / "claims_huge.png").string()});
  // Read again after the rewrite, so the wait below needs a scan newer than any finished by now.
  const std::int64_t second_done = test::scan_completed_at(library, folder_id);
  std::this_thread::sleep_for(5ms);
  value_of(host.ipc("refresh_folder", {{"folderId", folder_id}}), "refresh_folder");
  ASSERT_TRUE(scanned(second_done)) << "the second refresh did not finish";
  // Only the replaced picture may lose its issue; the three untouched files must keep theirs
  // through a second refresh.
  auto still = expected;
  still.erase("claims_huge.png");
  EXPECT_EQ(test::scan_issues_by_name(library, folder_id), still);
}

}  // namespace
}  // namespace kestrova::crafted_pictures_host
