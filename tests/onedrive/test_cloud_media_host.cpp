// OneDrive media end to end through the test host against the fake cloud: a replicated preview
// through the `zelm` scheme (then from the cache), a video prepared by a playback session and
// played through the `asset` scheme with ranges, and a download of an original.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_cloud/fake_cloud.h"
#include "media/imaging.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;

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
      cloud.state().media["vid1:original"].generated_size = 2 * 1048576;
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

  const std::string session = onedrive("playback_start")["session_id"];
  const json played = call("onedrive_request", {{"action", "playback"},
                                                {"args", {{"session_id", session}, {"asset_id", "vid1"}}},
                                                {"progress", "__CHANNEL__:7"}});
  ASSERT_TRUE(played["path"].is_string());
  EXPECT_EQ(played["session_id"], session);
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

}  // namespace
}  // namespace kestrova
