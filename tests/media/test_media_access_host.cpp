// The gallery and the asset scheme end to end, through the test host: a folder is added and
// scanned by the real queue, its pages come back newest first, and a video seeks by byte range.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;
using test::HostProcess;
using namespace std::chrono_literals;

// Capture times (UTC, whole seconds) of the fixture photos, deliberately not in name order.
const std::int64_t kCaptureTimes[] = {1'600'000'000, 1'650'000'000, 1'500'000'000, 1'620'000'000,
                                      1'400'000'000, 1'610'000'000, 1'555'000'000};
constexpr std::size_t kPhotos = std::size(kCaptureTimes);

// JPEGs whose EXIF capture time is one of kCaptureTimes; the file times lie an hour later, as a
// camera's copy would, so the indexer can only get the capture time from EXIF.
void make_dated_photos(const fs::path& dir) {
  json times = json::array();
  for (std::int64_t t : kCaptureTimes) times.push_back(t);
  test::run_python(R"PY(
import json, os, sys
from datetime import datetime, timezone
from PIL import Image
d, times = sys.argv[1], json.loads(sys.argv[2])
for i, t in enumerate(times):
    img = Image.new("RGB", (32 + i, 24), (i * 30 % 256, 90, 200))
    exif = Image.Exif()
    stamp = datetime.fromtimestamp(t, timezone.utc).strftime("%Y:%m:%d %H:%M:%S")
    exif[0x8769] = {36867: stamp, 36881: "+00:00"}
    path = os.path.join(d, "photo_%d.jpg" % i)
    img.save(path, quality=85, exif=exif.tobytes())
    os.utime(path, (t + 3600, t + 3600))
)PY",
                   {dir.string(), times.dump()});
}

json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

bool queue_idle(HostProcess& host) {
  json status = value_of(host.ipc("get_queue_status", json::object()), "get_queue_status");
  return status["current_operation"].is_null() && status["pending_count"] == 0;
}

TEST(MediaAccessThroughTheHost, ScannedFolderPagesByCaptureTimeAndVideosSeekByRange) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library";
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(library);
  fs::create_directories(photos);
  make_dated_photos(photos);
  test::make_test_clip(photos / "clip.mp4", 1.0);

  HostProcess host(library);
  json folder = value_of(host.ipc("add_folder", {{"folderPath", photos.string()},
                                                 {"folderName", nullptr},
                                                 {"toOptimize", false},
                                                 {"detectFaces", false},
                                                 {"maxSideSize", 1920}}),
                         "add_folder");
  const std::int64_t folder_id = folder["id"].get<std::int64_t>();
  auto page = [&](const char* cmd, std::int64_t offset, std::int64_t limit) {
    return value_of(host.ipc(cmd, {{"folderId", folder_id}, {"offset", offset}, {"limit", limit}}), cmd);
  };

  // The scan is done when every file has its row and the queue has nothing left to run.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(page("list_images", 0, 100).size() == kPhotos && page("list_videos", 0, 100).size() == 1 &&
           queue_idle(host))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder scan did not finish";
    std::this_thread::sleep_for(100ms);
  }

  // Pages of 3: newest capture first, no row twice, none lost between pages.
  std::vector<std::int64_t> expected(std::begin(kCaptureTimes), std::end(kCaptureTimes));
  std::sort(expected.rbegin(), expected.rend());
  std::vector<std::int64_t> seen_times;
  std::set<std::int64_t> seen_ids;
  for (std::int64_t offset = 0;; offset += 3) {
    json records = page("list_images", offset, 3);
    ASSERT_LE(records.size(), 3u);
    if (records.empty()) break;
    for (const auto& r : records) {
      seen_times.push_back(r["created_at"].get<std::int64_t>());
      seen_ids.insert(r["id"].get<std::int64_t>());
      EXPECT_EQ(r["modified_at"].get<std::int64_t>(), seen_times.back() + 3600) << r.dump();
      EXPECT_EQ(r["distance"], 0) << r.dump();
      EXPECT_TRUE(r["thumbnail_path"].is_string()) << r.dump();
    }
  }
  EXPECT_EQ(seen_times, expected);
  EXPECT_EQ(seen_ids.size(), kPhotos);

  // The first 100 bytes of the video through the asset scheme, as a player's first request.
  json videos = page("list_videos", 0, 10);
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_TRUE(videos[0]["match_timestamp_ms"].is_null());
  const std::string video_path = videos[0]["path"].get<std::string>();
  const auto bytes = test::read_file_bytes(video_path);
  ASSERT_GT(bytes.size(), 100u);
  auto first = host.request(http::verb::get, HostProcess::scheme_target("asset", video_path), "",
                            {{http::field::range, "bytes=0-99"}});
  EXPECT_EQ(first.result(), http::status::partial_content);
  EXPECT_EQ(std::string(first[http::field::content_range]), fmt::format("bytes 0-99/{}", bytes.size()));
  EXPECT_EQ(std::string(first[http::field::content_type]), "video/mp4");
  EXPECT_EQ(first.body(), std::string(bytes.begin(), bytes.begin() + 100));
  auto past = host.request(http::verb::get, HostProcess::scheme_target("asset", video_path), "",
                           {{http::field::range, fmt::format("bytes={}-", bytes.size())}});
  EXPECT_EQ(past.result(), http::status::range_not_satisfiable);

  // A link inside the folder that leads out of it is refused, though its name looks like media.
  test::write_file_bytes(dir.path() / "private.mp4", bytes);
  fs::create_symlink(dir.path() / "private.mp4", photos / "escape.mp4");
  EXPECT_EQ(host.request(http::verb::get, HostProcess::scheme_target("asset", (photos / "escape.mp4").string()))
                .result(),
            http::status::forbidden);
}

}  // namespace
}  // namespace kestrova
