// OneDrive media end to end through the test host against the fake cloud: a replicated preview
// through the `zelm` scheme (then from the cache), a video prepared by a playback session with its
// progress on the event stream and played through the `asset` scheme with ranges, a download of an
// original, and the prefetch of a retained source's originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "fake_cloud/fake_cloud.h"
#include "media/imaging.h"
#include "support/host_events.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The progress messages of a channel, as the host's event stream delivered them.
struct ChannelMessage {
  Clock::time_point at;
  std::uint64_t channel;
  json message;
};

std::vector<ChannelMessage> channel_messages(const std::vector<test::HostEvents::Event>& events) {
  std::vector<ChannelMessage> out;
  for (const auto& event : events) {
    if (event.name != "__channel") continue;
    const json data = json::parse(event.data, nullptr, false);
    if (data.is_discarded()) continue;
    out.push_back({event.at, data.value("id", std::uint64_t{0}), data.value("message", json())});
  }
  return out;
}

class CloudMediaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    {
      std::lock_guard lock(cloud.state().mutex);
      auto& account = cloud.state().onedrive;
      fake_cloud::OneDriveAsset image;
      image.id = "img1";
      image.filename = "a.png";
      image.mime_type = "image/png";
      image.fingerprint = "fp-img1";
      image.size = 100;
      fake_cloud::OneDriveAsset video = image;
      video.id = "vid1";
      video.filename = "clip.mp4";
      video.media_type = "video";
      video.mime_type = "video/mp4";
      video.fingerprint = "fp-vid1";
      account.add_folder("f-trip", "Trip", account.root, {image, video});
      imaging::Image pixels{800, 600, 3, std::vector<std::uint8_t>(800 * 600 * 3, 77)};
      std::vector<std::uint8_t> png;
      std::string error;
      imaging::encode_png(pixels, png, error);
      cloud.state().media["img1:preview"].body.assign(png.begin(), png.end());
      // Slow enough (about 1.3 s) for several progress messages between the first and the last.
      auto& video_bytes = cloud.state().media["vid1:original"];
      video_bytes.generated_size = 2 * 1048576;
      video_bytes.stream_chunk = 65536;
      video_bytes.chunk_interval = std::chrono::milliseconds(40);
    }
    host.emplace(dir.path() / "library", std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                             {"INDEX_SERVER_URL", cloud.index_url()},
                                                                             {"DBUS_SESSION_BUS_ADDRESS", ""}});
    call("complete_onboarding");
    call("set_app_key", {{"appKey", "dev-key"}});
    const json drive = onedrive("browse");
    onedrive("add", {{"drive", drive["id"]}, {"item", "f-trip"}});
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", json());
  }
  json onedrive(const std::string& action, const json& args = json::object()) {
    return call("onedrive_request", {{"action", action}, {"args", args}});
  }

  test::TempDir dir{"kestrova-cloud-media-host"};
  fake_cloud::FakeCloud cloud;
  std::optional<test::HostProcess> host;
};

TEST_F(CloudMediaHostTest, PreviewPlaybackAndDownloadThroughTheHost) {
  for (int round = 0; round < 2; ++round) {
    auto preview = host->request(http::verb::get, "/__scheme/zelm/img1%2Fpreview");
    ASSERT_EQ(preview.result(), http::status::ok) << round;
    EXPECT_EQ(preview[http::field::content_type], "image/jpeg");
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(imaging::jpeg_dimensions(reinterpret_cast<const std::uint8_t*>(preview.body().data()),
                                         preview.body().size(), w, h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1600u, 1200u));
  }
  EXPECT_EQ(cloud.count("/assets/img1/content"), 1u);
  EXPECT_EQ(host->request(http::verb::get, "/__scheme/zelm/vid1%2Foriginal").result(), http::status::service_unavailable);

  test::HostEvents events(*host);
  const std::string session = onedrive("playback_start")["session_id"];
  const json played = call("onedrive_request", {{"action", "playback"},
                                                {"args", {{"session_id", session}, {"asset_id", "vid1"}}},
                                                {"progress", "__CHANNEL__:7"}});
  ASSERT_TRUE(played["path"].is_string());
  EXPECT_EQ(played["session_id"], session);
  constexpr std::uint64_t kTotal = 2 * 1048576;
  const auto progress = channel_messages(events.wait(
      [&](const std::vector<test::HostEvents::Event>& all) {
        const auto m = channel_messages(all);
        return !m.empty() && m.back().message.value("downloaded", std::uint64_t{0}) == kTotal;
      },
      std::chrono::seconds(10)));
  ASSERT_GE(progress.size(), 3u);
  for (const auto& m : progress) EXPECT_EQ(m.channel, 7u) << m.message.dump();
  EXPECT_EQ(progress.front().message["downloaded"], 0);
  EXPECT_EQ(progress.back().message, (json{{"downloaded", kTotal}, {"total", kTotal}}));
  // Sent at least 200 ms apart, the last (the whole total) excepted. Arrival times here carry the
  // scheduling of the host and of this reader (on a loaded machine one message can arrive 100 ms
  // late and the next on time), so the spacing is held over the whole run rather than per gap:
  // no more messages than 200 ms steps fit in it, besides the first, the last and one for that
  // jitter. Unthrottled, each 64 KiB read would send one, some 32 in all.
  const auto span = progress.back().at - progress.front().at;
  EXPECT_LE(progress.size(), static_cast<std::size_t>(span / std::chrono::milliseconds(200)) + 3);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].message["downloaded"], progress[i].message["downloaded"]) << i;
  }
  std::string expected(2 * 1048576, '\0');
  fake_cloud::generated_media_bytes(0, expected.data(), expected.size());
  auto ranged = host->request(http::verb::get, test::HostProcess::scheme_target("asset", played["path"]), "",
                              {{http::field::range, "bytes=1000-1999"}});
  ASSERT_EQ(ranged.result(), http::status::partial_content);
  EXPECT_EQ(ranged.body(), expected.substr(1000, 1000));
  EXPECT_EQ(onedrive("playback_close", {{"session_id", session}}), (json{{"closed", true}}));
  EXPECT_NE(host->request(http::verb::get, test::HostProcess::scheme_target("asset", played["path"])).result(),
            http::status::ok);

  const fs::path target = dir.path() / "saved.mp4";
  EXPECT_EQ(onedrive("download", {{"asset_id", "vid1"}, {"destination", target.string()}}),
            (json{{"downloaded", true}, {"path", target.string()}}));
  std::ifstream in(target, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, expected);
}

// A source retained with a 1 GiB limit fills its cache newest first, one original per background
// pass, and passes over an original that would take it past the limit.
TEST_F(CloudMediaHostTest, ARetainedSourceIsPrefetchedNewestFirstWithinItsLimit) {
  constexpr std::uint64_t kMiB = 1048576;
  {
    std::lock_guard lock(cloud.state().mutex);
    auto& account = cloud.state().onedrive;
    // Listed oldest first: the feed stamps each later file as more recently updated.
    auto original = [](const char* id, std::uint64_t size) {
      fake_cloud::OneDriveAsset file;
      file.id = id;
      file.filename = std::string(id) + ".jpg";
      file.fingerprint = std::string("fp-") + id;
      file.size = static_cast<std::int64_t>(size);
      return file;
    };
    // "whole" alone fits exactly, but not beside "newest".
    account.add_folder("f-keep", "Keep", account.root,
                       {original("oldest", 2 * kMiB), original("whole", 1024 * kMiB), original("newest", kMiB)});
    cloud.state().media["oldest:original"].generated_size = 2 * kMiB;
    cloud.state().media["newest:original"].generated_size = kMiB;
  }
  const json drive = onedrive("browse");
  const std::string source = onedrive("add", {{"drive", drive["id"]}, {"item", "f-keep"}})["source_id"];
  auto prefetch = [&] {
    auto reply = host->request(http::verb::post, "/__test/onedrive-prefetch", "{}");
    EXPECT_EQ(reply.result(), http::status::ok) << reply.body();
    return json::parse(reply.body(), nullptr, false).value("fetched", false);
  };
  EXPECT_FALSE(prefetch());  // nothing is retained yet

  EXPECT_EQ(onedrive("cache", {{"source_id", source}, {"retain_originals", true}, {"limit_gib", 1}}),
            (json{{"updated", true}}));
  std::vector<std::string> requested;
  for (int pass = 0; pass < 4 && prefetch(); ++pass) {
    for (const char* id : {"oldest", "whole", "newest"}) {
      if (cloud.count(std::string("/assets/") + id + "/content") > 0 &&
          std::find(requested.begin(), requested.end(), id) == requested.end()) {
        requested.push_back(id);
      }
    }
  }
  EXPECT_EQ(requested, (std::vector<std::string>{"newest", "oldest"}));
  EXPECT_EQ(cloud.count("/assets/whole/content"), 0u);

  // Both stay in the cache, and the viewer's request is served from it.
  std::uint64_t cached = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "library" / "cloud-media")) {
    if (entry.is_regular_file()) cached += entry.file_size();
  }
  EXPECT_EQ(cached, 3 * kMiB);
  auto served = host->request(http::verb::get, "/__scheme/zelm/newest%2Foriginal");
  EXPECT_EQ(served.result(), http::status::ok);
  std::string expected(kMiB, '\0');
  fake_cloud::generated_media_bytes(0, expected.data(), expected.size());
  EXPECT_TRUE(served.body() == expected);
  EXPECT_EQ(cloud.count("/assets/newest/content"), 1u);
}

}  // namespace
}  // namespace kestrova
