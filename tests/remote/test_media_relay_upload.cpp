// Answering relay reads: how a read is resolved (credential still current, asset of this device
// inside its folder, regular file) and the exact upload each outcome produces at the fake relay
// (statuses, ranges and their 64-MiB cut, x-media-version, previews), an upload aborted mid-body,
// and debug lines that never carry a secret.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "fake_cloud/fake_cloud.h"
#include "fake_cloud/relay_endpoints.h"
#include "media/imaging.h"
#include "remote/media_relay.h"
#include "support/entry_swapper.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova::media_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string sequence(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class RelayUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = lib.add_folder(lib.media_dir());
    device = lib.device_id();
    set_relay_access(true);
    session.credential = network::RemoteCredential::developer_key("dev-key-1");
    session.base_url = cloud.index_url();
    session.device_id = device;
    session.client.connect_timeout = 15s;
    session.client.read_timeout.reset();
    session.client.follow_redirects = false;
    session.client.pooled = false;
    session.total_timeout = 300s;
    session.resolver = [this](const std::string& asset, const std::string& dev, MediaVariant variant) {
      std::optional<network::RemoteCredential> now;
      {
        std::lock_guard lock(mutex);
        now = current;
      }
      return resolve_read(session.credential, now, asset, dev, variant, lib.library_dir());
    };
  }
  void TearDown() override { set_relay_access(false); }

  std::string add_image_file(const std::string& name, std::string_view bytes) {
    const fs::path path = lib.media_dir() / name;
    write_file(path, bytes);
    return lib.asset_of_image(lib.add_image(folder, path.string(), 1'700'000'000, 1'700'000'000));
  }

  // Resolves and uploads one read; the fake's record of it.
  std::pair<UploadResult, std::optional<fake_cloud::RelayUploadRecord>> answer(
      const std::string& asset, MediaVariant variant, std::optional<std::string> range = std::nullopt,
      std::shared_ptr<std::atomic<bool>> abort = nullptr) {
    auto ticket = cloud.relay().register_read(device);
    ReadControl read{ticket.request_id, ticket.secret, asset, variant, std::move(range)};
    UploadResult result = upload_relay_response(session, read, abort ? abort : std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(result.request_id, ticket.request_id);
    cloud.relay().wait_for_upload(ticket.request_id, 5s);
    return {result, cloud.relay().upload_for(ticket.request_id)};
  }

  test::MediaLibrary lib;
  fake_cloud::FakeCloud cloud;
  std::int64_t folder = 0;
  std::string device;
  UploadSession session;
  std::mutex mutex;
  std::optional<network::RemoteCredential> current = network::RemoteCredential::developer_key("dev-key-1");
};

struct RangeCase {
  std::optional<std::string> range;
  const char* status;
  std::optional<std::string> content_range;
  std::size_t first = 0;
  std::size_t count = 0;
};

TEST_F(RelayUploadTest, OriginalWholeOrRangedWithTheSpecifiedHeaders) {
  const std::string bytes = sequence(100);
  const std::string asset = add_image_file("hundred.jpg", bytes);
  const RangeCase cases[] = {
      {std::nullopt, "200", std::nullopt, 0, 100},
      {"bytes=0-", "206", "bytes 0-99/100", 0, 100},
      {"bytes=90-200", "206", "bytes 90-99/100", 90, 10},
      {"bytes=-30", "206", "bytes 70-99/100", 70, 30},
      {"bytes=-500", "206", "bytes 0-99/100", 0, 100},
      {"bytes=+5-+6", "206", "bytes 5-6/100", 5, 2},
      {"bytes=-0", "416", std::nullopt, 0, 0},
      {"bytes=100-", "416", std::nullopt, 0, 0},
      {"bytes=50-10", "416", std::nullopt, 0, 0},
      {"bytes=0-1,5-6", "416", std::nullopt, 0, 0},
      {"Bytes=0-1", "416", std::nullopt, 0, 0},
      {"bytes= 0-1", "416", std::nullopt, 0, 0},
      {"items=0-1", "416", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.range.value_or("(none)");
    auto [result, upload] = answer(asset, MediaVariant::Original, c.range);
    ASSERT_TRUE(upload) << label;
    EXPECT_FALSE(result.stop_session) << label;
    EXPECT_TRUE(upload->complete) << label;
    EXPECT_EQ(upload->answered, 200) << label;
    EXPECT_EQ(upload->header("x-media-status"), c.status) << label;
    EXPECT_EQ(upload->header("x-relay-secret").has_value(), true) << label;
    EXPECT_EQ(upload->header("x-app-key"), "dev-key-1") << label;
    EXPECT_EQ(upload->header("content-range"), c.content_range) << label;
    if (std::string(c.status) == "416") {
      EXPECT_EQ(upload->received, 0u) << label;
      EXPECT_FALSE(upload->header("content-type")) << label;
      EXPECT_FALSE(upload->header("x-media-version")) << label;
      continue;
    }
    EXPECT_EQ(upload->header("content-type"), "image/jpeg") << label;
    EXPECT_EQ(upload->content_length, c.count) << label;
    EXPECT_EQ(upload->body, bytes.substr(c.first, c.count)) << label;
    EXPECT_TRUE(upload->header("x-media-version")) << label;
  }
}

TEST_F(RelayUploadTest, EmptyOriginalIsUnsatisfiableWithOrWithoutRange) {
  const std::string asset = add_image_file("empty.jpg", "");
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
    auto [result, upload] = answer(asset, MediaVariant::Original, range);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->header("x-media-status"), "416");
    EXPECT_EQ(upload->received, 0u);
  }
}

TEST_F(RelayUploadTest, LargeOriginalIsRefusedWholeAndCutTo64MiBWhenRanged) {
  const fs::path path = lib.media_dir() / "large.jpg";
  { std::ofstream(path, std::ios::binary).put('\0'); }
  fs::resize_file(path, 100ull << 20);  // sparse: no 100 MiB of disk for it
  const std::string asset = lib.asset_of_image(lib.add_image(folder, path.string(), 1, 1));

  auto [whole_result, whole] = answer(asset, MediaVariant::Original);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("x-media-status"), "413");
  EXPECT_EQ(whole->received, 0u);

  auto [ranged_result, ranged] = answer(asset, MediaVariant::Original, "bytes=0-");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->header("x-media-status"), "206");
  EXPECT_EQ(ranged->header("content-range"), "bytes 0-67108863/104857600");
  EXPECT_EQ(ranged->content_length, 64ull << 20);
  EXPECT_EQ(ranged->received, 64ull << 20);
  EXPECT_EQ(ranged->sha256, sha256_hex(std::string(64u << 20, '\0')));
}

TEST_F(RelayUploadTest, MediaVersionIsSizeAndNanosecondsOrAbsentBefore1970) {
  const std::string asset = add_image_file("versioned.jpg", sequence(255));
  const fs::path path = lib.media_dir() / "versioned.jpg";
  timespec times[2] = {{1'700'000'000, 500}, {1'700'000'000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto [result, upload] = answer(asset, MediaVariant::Original);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-media-version"), "ff-17979cfe362a01f4");

  timespec old[2] = {{-86'400, 0}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  auto [old_result, old_upload] = answer(asset, MediaVariant::Original);
  ASSERT_TRUE(old_upload);
  EXPECT_EQ(old_upload->header("x-media-status"), "200");
  EXPECT_FALSE(old_upload->header("x-media-version"));
}

TEST_F(RelayUploadTest, RenditionsAndRefusals) {
  const fs::path jpeg = lib.media_dir() / "photo.jpg";
  test::write_jpeg(jpeg, test::noise_image(64, 48, 3));
  const std::string photo = lib.asset_of_image(lib.add_image(folder, jpeg.string(), 1, 1));
  write_file(lib.media_dir() / "clip.mp4", "not really a video");
  const std::string clip =
      lib.asset_of_video(lib.add_video(folder, (lib.media_dir() / "clip.mp4").string(), 1, 1));
  test::TempDir outside{"kestrova-relay-outside"};
  write_file(outside.path() / "secret.jpg", "outside the folder");
  fs::create_symlink(outside.path() / "secret.jpg", lib.media_dir() / "link.jpg");
  const std::string link = lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "link.jpg").string(), 1, 1));
  fs::create_directory(lib.media_dir() / "dir.jpg");
  const std::string directory =
      lib.asset_of_image(lib.add_image(folder, (lib.media_dir() / "dir.jpg").string(), 1, 1));

  auto [preview_result, preview] = answer(photo, MediaVariant::Preview, "bytes=0-1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->header("x-media-status"), "200");
  EXPECT_EQ(preview->header("content-type"), "image/jpeg");
  EXPECT_FALSE(preview->header("content-range"));
  EXPECT_GT(preview->received, 2u);
  EXPECT_LE(preview->received, 5u << 20);
  EXPECT_TRUE(preview->body.starts_with("\xff\xd8"));

  auto [image_result, image] = answer(photo, MediaVariant::Image);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->header("x-media-status"), "200");
  EXPECT_EQ(image->header("content-type"), "image/jpeg");

  struct Refusal {
    std::string asset;
    MediaVariant variant;
    const char* status;
  };
  const Refusal refusals[] = {
      {clip, MediaVariant::Image, "422"},
      {clip, MediaVariant::Preview, "422"},
      {"no-such-asset", MediaVariant::Original, "404"},
      {"no-such-asset", MediaVariant::Preview, "404"},
      {link, MediaVariant::Original, "404"},
      {link, MediaVariant::Image, "404"},
      {directory, MediaVariant::Original, "404"},
  };
  for (const auto& r : refusals) {
    auto [result, upload] = answer(r.asset, r.variant);
    ASSERT_TRUE(upload) << r.asset;
    EXPECT_EQ(upload->header("x-media-status"), r.status) << r.asset << " " << media_variant_name(r.variant);
    EXPECT_EQ(upload->received, 0u) << r.asset;
    EXPECT_FALSE(result.stop_session);
  }
}

// Between the read's resolution (path checked: canonical, inside the folder, a regular file) and
// the opening of the file, the path is swapped for a link to a file outside any folder.
TEST_F(RelayUploadTest, APathSwappedForALinkAfterItsCheckIsNeverServed) {
  test::TempDir outside{"kestrova-relay-outside"};
  fs::create_directories(outside.path() / "album");
  write_file(outside.path() / "album" / "photo.jpg", "outside the folder");
  fs::create_directories(lib.media_dir() / "album");
  const fs::path photo = lib.media_dir() / "album" / "photo.jpg";
  const std::string inside = sequence(64);
  write_file(photo, inside);
  const std::string asset = lib.asset_of_image(lib.add_image(folder, photo.string(), 1, 1));
  const fs::path resolved = fs::canonical(photo);

  struct Swap {
    const char* what;
    std::function<void()> swap;
    std::function<void()> undo;
  };
  const fs::path parked = lib.media_dir() / "parked";
  const Swap swaps[] = {
      {"the file itself",
       [&] {
         fs::rename(photo, parked);
         fs::create_symlink(outside.path() / "album" / "photo.jpg", photo);
       },
       [&] {
         fs::remove(photo);
         fs::rename(parked, photo);
       }},
      {"a directory above it",
       [&] {
         fs::rename(lib.media_dir() / "album", parked);
         fs::create_directory_symlink(outside.path() / "album", lib.media_dir() / "album");
       },
       [&] {
         fs::remove(lib.media_dir() / "album");
         fs::rename(parked, lib.media_dir() / "album");
       }},
  };
  for (const auto& s : swaps) {
    // Unswapped, the same layout is served.
    auto [plain_result, plain] = answer(asset, MediaVariant::Original);
    ASSERT_TRUE(plain) << s.what;
    ASSERT_EQ(plain->header("x-media-status"), "200") << s.what;
    EXPECT_EQ(plain->body, inside) << s.what;

    set_before_original_open_for_tests([&](const fs::path& path) {
      EXPECT_EQ(path, resolved) << s.what;
      s.swap();
    });
    auto [result, upload] = answer(asset, MediaVariant::Original);
    set_before_original_open_for_tests(nullptr);
    s.undo();
    ASSERT_TRUE(upload) << s.what;
    EXPECT_EQ(upload->header("x-media-status"), "404") << s.what;
    EXPECT_EQ(upload->received, 0u) << s.what;
    EXPECT_FALSE(result.stop_session) << s.what;
  }
}

// The adapted picture of an original whose name is swapped, over and over, with a link to a
// picture outside every folder while reads arrive: each read adapts the checked file or is
// refused, never the picture the link leads to.
TEST_F(RelayUploadTest, AnAdaptedImageIsReadFromTheCheckedFileWhileALinkIsSwappedIn) {
  test::TempDir outside{"kestrova-relay-outside"};
  const fs::path photo = lib.media_dir() / "photo.jpg";
  const fs::path link = lib.media_dir() / "swap";
  auto solid = [](std::uint8_t red, std::uint8_t blue) {
    imaging::Image image{64, 48, 3, {}};
    for (std::size_t i = 0; i < 64 * 48; ++i) image.pixels.insert(image.pixels.end(), {red, 0, blue});
    std::vector<std::uint8_t> jpeg;
    std::string error;
    EXPECT_TRUE(imaging::encode_jpeg(image, 90, jpeg, error)) << error;
    return std::string(jpeg.begin(), jpeg.end());
  };
  write_file(photo, solid(230, 10));
  write_file(outside.path() / "private.jpg", solid(10, 230));
  fs::create_symlink(outside.path() / "private.jpg", link);
  const std::string asset = lib.asset_of_image(lib.add_image(folder, fs::canonical(photo).string(), 1, 1));

  // The red picture, the blue one, or none: what the body of one answer shows.
  auto shown = [](const std::string& body) -> std::string {
    imaging::Image image;
    std::string error;
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    if (!imaging::decode_jpeg(data, body.size(), image, error)) return "none";
    const std::uint8_t* p = image.pixels.data() + (image.width * image.height / 2) * image.channels;
    return p[0] > 128 && p[2] < 128 ? "inside" : p[2] > 128 && p[0] < 128 ? "outside" : "other";
  };
  auto [plain_result, plain] = answer(asset, MediaVariant::Image);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->header("x-media-status"), "200");
  ASSERT_EQ(shown(plain->body), "inside");

  std::map<std::string, int> seen;
  {
    test::EntrySwapper swapping(photo, link);
    for (int i = 0; i < 300; ++i) {
      auto [result, upload] = answer(asset, MediaVariant::Image);
      ASSERT_TRUE(upload);
      const std::string status = upload->header("x-media-status").value_or("none");
      ++seen[status == "200" ? shown(upload->body) : status];
    }
  }
  EXPECT_EQ(seen["outside"], 0) << "the picture behind the link was served";
  EXPECT_EQ(seen["other"], 0);
  // The swaps hit both sides of the check: some reads were served, some refused.
  EXPECT_GT(seen["inside"], 0);
  for (const auto& [what, count] : seen) std::cout << what << " " << count << "\n";
}

TEST_F(RelayUploadTest, ChangedCredentialAsksForANewSessionButASwitchOffDoesNot) {
  const std::string asset = add_image_file("a.jpg", sequence(10));
  for (auto now : {std::optional<network::RemoteCredential>(network::RemoteCredential::developer_key("other-key")),
                   std::optional<network::RemoteCredential>(network::RemoteCredential::access_token("dev-key-1")),
                   std::optional<network::RemoteCredential>()}) {
    {
      std::lock_guard lock(mutex);
      current = now;
    }
    auto [result, upload] = answer(asset, MediaVariant::Original);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->header("x-media-status"), "403");
    EXPECT_TRUE(result.stop_session);
  }
  {
    std::lock_guard lock(mutex);
    current = network::RemoteCredential::developer_key("dev-key-1");
  }
  set_relay_access(false);
  auto [result, upload] = answer(asset, MediaVariant::Original);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-media-status"), "403");
  EXPECT_FALSE(result.stop_session);
  EXPECT_EQ(upload->received, 0u);
}

TEST_F(RelayUploadTest, AbortEndsTheBodyEarlyAtTheRelay) {
  const std::string bytes = sequence(8u << 20);
  const std::string asset = add_image_file("big.jpg", bytes);
  cloud.relay().set_upload_read_pause(20ms);
  auto abort = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([abort] {
    std::this_thread::sleep_for(300ms);
    abort->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto [result, upload] = answer(asset, MediaVariant::Original, std::nullopt, abort);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
  EXPECT_EQ(upload->content_length, bytes.size());
  EXPECT_LT(upload->received, bytes.size());
  EXPECT_EQ(upload->answered, 0);
}

TEST_F(RelayUploadTest, FailedTransfersAreDebugLinesWithoutSecrets) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto log = logging::module_logger("media_relay");
  log->sinks().push_back(sink);
  const auto level = log->level();
  log->set_level(spdlog::level::debug);

  const std::string asset = add_image_file("b.jpg", sequence(10));
  cloud.relay().script_upload_status(500);
  auto [result, upload] = answer(asset, MediaVariant::Original);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->answered, 500);
  EXPECT_FALSE(result.stop_session);
  const std::string secret = *upload->header("x-relay-secret");

  // A credential that cannot go into a header, and a base URL that is refused.
  session.credential = network::RemoteCredential::developer_key("dev-key-1\nX-Injected: 1");
  answer(asset, MediaVariant::Original);
  session.credential = network::RemoteCredential::developer_key("dev-key-1");
  session.base_url = "http://user:dev-key-1@192.168.1.2";
  answer(asset, MediaVariant::Original);

  log->sinks().pop_back();
  log->set_level(level);
  const std::string text = captured.str();
  EXPECT_NE(text.find("Media relay transfer failed: the relay answered the upload with HTTP 500"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Media relay transfer failed: failed to parse header value"), std::string::npos) << text;
  EXPECT_NE(text.find("Media relay transfer failed: relay requires HTTPS"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("dev-key-1"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrova::media_relay
