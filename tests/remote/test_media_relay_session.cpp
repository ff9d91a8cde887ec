// The media relay end to end: the test host (timings shortened a hundredfold) against the fake
// index service. Settings switch the relay on and off, reads come in over the WebSocket and are
// answered by uploads, and a misbehaving service (closes, bad frames, a fifth read) makes the
// session end or fail with the reconnect rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "fake_cloud/fake_cloud.h"
#include "fake_cloud/relay_endpoints.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_library.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Session timings at 1/100: back-off 20 ms … 600 ms, reset after 300 ms, pings every 250 ms,
// rotation after 3 s, credential watch every 50 ms.
constexpr const char* kScale = "0.01";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    cloud.accept_app_key("dev-key-2");
    folder = lib.add_folder(lib.media_dir());
    device = lib.device_id();
    // Cloud sync itself is switched on by its own subsystem; the relay only reads the setting.
    lib.db().execute(
        "INSERT INTO app_settings (key, value) VALUES ('cloud_sync_enabled', 'true'), ('operating_mode', 'remote_sync') "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    photo = lib.media_dir() / "photo.jpg";
    test::write_jpeg(photo, test::noise_image(320, 240, 3));
    photo_asset = lib.asset_of_image(lib.add_image(folder, photo.string(), 1'700'000'000, 1'700'000'000));
    start_host();
  }

  void start_host() {
    host.emplace(lib.library_dir(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                      {"INDEX_SERVER_URL", cloud.index_url()},
                                                                      {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                                      {"KESTROVA_TEST_RELAY_TIME_SCALE", kScale}});
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", json());
  }

  void set_remote_access(bool on) {
    json settings = call("get_app_settings");
    settings["remote_media_access_enabled"] = on;
    settings["cloud_sync_enabled"] = true;
    settings.erase("available_inference_backends");
    call("update_app_settings", {{"settings", settings}});
  }

  void enable() {
    call("set_app_key", {{"appKey", "dev-key"}});
    set_remote_access(true);
    ASSERT_TRUE(relay().wait_for_sessions(device, 1, 20s)) << "no relay session";
  }

  fake_cloud::RelayHub& relay() { return cloud.relay(); }

  std::optional<fake_cloud::RelayUploadRecord> wait_upload(const fake_cloud::RelayReadTicket& ticket) {
    relay().wait_for_upload(ticket.request_id, 20s);
    return relay().upload_for(ticket.request_id);
  }

  std::string add_file(const std::string& name, std::string_view bytes) {
    const fs::path path = lib.media_dir() / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return lib.asset_of_image(lib.add_image(folder, path.string(), 1, 1));
  }

  // Waits until the device's session count reaches `count` and returns the time it took.
  std::optional<Clock::duration> time_until_sessions(std::size_t count, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    if (!relay().wait_for([&] { return relay().sessions(device).size() >= count; }, limit)) return std::nullopt;
    return Clock::now() - start;
  }

  test::MediaLibrary lib;
  fake_cloud::FakeCloud cloud;
  std::int64_t folder = 0;
  std::string device;
  fs::path photo;
  std::string photo_asset;
  std::optional<test::HostProcess> host;
};

TEST_F(RelaySessionTest, SettingsOpenTheSessionAndReadsAreServed) {
  // Nothing connects before the user allows remote access.
  call("set_app_key", {{"appKey", "dev-key"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay().sessions(device).empty());

  set_remote_access(true);
  ASSERT_TRUE(relay().wait_for_sessions(device, 1, 20s));
  const auto session = relay().sessions(device).front();
  EXPECT_EQ(session.header("x-app-key"), "dev-key");
  EXPECT_EQ(session.header("authorization"), std::nullopt);

  auto original = relay().send_read(device, photo_asset, "original");
  ASSERT_TRUE(original);
  auto upload = wait_upload(*original);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
  EXPECT_EQ(upload->answered, 200);
  EXPECT_EQ(upload->header("x-media-status"), "200");
  EXPECT_EQ(upload->header("x-relay-secret"), original->secret);
  EXPECT_EQ(upload->header("x-app-key"), "dev-key");
  EXPECT_EQ(upload->header("content-type"), "image/jpeg");
  EXPECT_TRUE(upload->header("x-media-version"));
  EXPECT_EQ(upload->sha256, sha256_hex(read_all(photo)));

  const std::string hundred = add_file("hundred.jpg", std::string(100, 'h'));
  auto ranged = relay().send_read(device, hundred, "original", "bytes=90-200");
  ASSERT_TRUE(ranged);
  upload = wait_upload(*ranged);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-media-status"), "206");
  EXPECT_EQ(upload->header("content-range"), "bytes 90-99/100");
  EXPECT_EQ(upload->received, 10u);

  auto preview = relay().send_read(device, photo_asset, "preview");
  ASSERT_TRUE(preview);
  upload = wait_upload(*preview);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-media-status"), "200");
  EXPECT_EQ(upload->header("content-type"), "image/jpeg");
  EXPECT_LE(upload->received, 5u << 20);
  EXPECT_TRUE(upload->body.starts_with("\xff\xd8"));

  // A non-UUID asset id is accepted by the session and answered 404 by the upload.
  auto unknown = relay().send_read(device, "not-an-asset", "original");
  ASSERT_TRUE(unknown);
  upload = wait_upload(*unknown);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-media-status"), "404");
  EXPECT_EQ(relay().sessions(device).size(), 1u);

  // Pings come from the device; a ping of the service is answered with its payload.
  ASSERT_TRUE(relay().send_ping(device, "abc"));
  EXPECT_TRUE(relay().wait_for(
      [&] {
        auto s = relay().sessions(device).front();
        return s.pings > 0 && !s.pongs.empty();
      },
      5s));
  EXPECT_EQ(relay().sessions(device).front().pongs.front(), "abc");

  // Switching remote access off closes the session with a code-less close frame and keeps it
  // closed; switching it on connects again at once.
  set_remote_access(false);
  ASSERT_TRUE(relay().wait_for([&] { return relay().open_sessions(device) == 0; }, 10s));
  auto closed = relay().sessions(device).front();
  EXPECT_TRUE(closed.close_received);
  EXPECT_FALSE(closed.close_had_code);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay().sessions(device).size(), 1u);
  set_remote_access(true);
  EXPECT_TRUE(time_until_sessions(2, 5s));
}

TEST_F(RelaySessionTest, ServerCloseBacksOffAndRotationReconnectsAtOnce) {
  enable();
  // Each server close ends the session normally; the next attempt waits the doubling delay:
  // 20, 40, 80, 160 ms at this scale.
  std::vector<Clock::duration> waits;
  for (std::size_t n = 1; n <= 4; ++n) {
    // A session is counted from its upgrade; on a loaded machine it may not be serving yet.
    ASSERT_TRUE(relay().wait_for([&] { return relay().open_sessions(device) == 1; }, 5s));
    ASSERT_TRUE(relay().close_session(device));
    ASSERT_TRUE(relay().wait_for([&] { return relay().open_sessions(device) == 0; }, 5s));
    auto took = time_until_sessions(n + 1, 5s);
    ASSERT_TRUE(took) << "no reconnect after close " << n;
    waits.push_back(*took);
  }
  EXPECT_LT(waits[0], waits[3]) << "the delay did not grow";
  EXPECT_GE(waits[3], 150ms);

  // An idle session is renewed after its lifetime (3 s here) with a code-less close and no wait.
  const auto before = relay().sessions(device).size();
  ASSERT_TRUE(relay().wait_for([&] { return relay().sessions(device).size() > before; }, 10s));
  // The next session may open before the fake has wound the renewed one up.
  ASSERT_TRUE(relay().wait_for([&] { return relay().sessions(device)[before - 1].ended.has_value(); }, 10s));
  auto all = relay().sessions(device);
  const auto& rotated = all[before - 1];
  EXPECT_TRUE(rotated.close_received);
  EXPECT_FALSE(rotated.close_had_code);
  EXPECT_GE(*rotated.ended - rotated.opened, 2900ms);
  EXPECT_LT(all.back().opened - *rotated.ended, 150ms);
}

TEST_F(RelaySessionTest, BadFramesAndAFifthReadFailTheSession) {
  enable();
  std::size_t expected = 1;
  // Frames the WebSocket layer itself refuses (too long, unknown opcode) are answered by that
  // layer with a close frame carrying its error code; the session's own failures send none.
  auto fails_session = [&](const std::function<void()>& misbehave, const char* what, bool protocol_close = false) {
    misbehave();
    ASSERT_TRUE(relay().wait_for([&] { return relay().open_sessions(device) == 0; }, 5s)) << what;
    auto ended = relay().sessions(device).back();
    if (protocol_close) {
      EXPECT_TRUE(!ended.close_received || ended.close_had_code) << what;
    } else {
      EXPECT_FALSE(ended.close_received) << what << ": a failed session sends no close frame";
    }
    ++expected;
    ASSERT_TRUE(relay().wait_for_sessions(device, expected, 10s)) << what;
  };
  fails_session([&] { relay().send_binary(device, "bin"); }, "binary frame");
  fails_session([&] { relay().send_text(device, std::string(4097, ' ')); }, "4097-byte text", true);
  fails_session([&] { relay().send_text(device, "{not json"); }, "bad JSON");
  fails_session([&] { relay().send_raw(device, std::string("\x83\x00", 2)); }, "reserved opcode", true);
  fails_session([&] { relay().send_read_with(device, "r-1", "67e55044-10b1-426f-9247-bb680e5fe0c8", "a", "original"); },
                "request id not a UUID");

  // 4096 bytes of text are read and decoded: white space around a cancel of an unknown read.
  std::string padded = R"({"type":"cancel","request_id":"unknown"})";
  padded.append(4096 - padded.size(), ' ');
  relay().send_text(device, padded);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay().open_sessions(device), 1u);
  EXPECT_EQ(relay().sessions(device).size(), expected);

  // Four slow uploads in flight, then a fifth read: the session fails and the uploads end early.
  const std::string big = add_file("big.jpg", std::string(8u << 20, 'b'));
  relay().set_upload_read_pause(50ms);
  std::vector<fake_cloud::RelayReadTicket> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(*relay().send_read(device, big, "original"));
  for (const auto& ticket : tickets) ASSERT_TRUE(relay().wait_for_upload_begun(ticket.request_id, 30s));
  relay().send_read(device, big, "original");
  for (const auto& ticket : tickets) {
    auto upload = wait_upload(ticket);
    ASSERT_TRUE(upload);
    EXPECT_FALSE(upload->complete);
    EXPECT_LT(upload->received, 8u << 20);
  }
  ASSERT_TRUE(relay().wait_for_sessions(device, expected + 1, 10s));
}

TEST_F(RelaySessionTest, CancelAbortsOnlyItsUploadAndA500KeepsTheSession) {
  enable();
  const std::string big = add_file("big.jpg", std::string(4u << 20, 'c'));
  relay().set_upload_read_pause(30ms);
  auto first = relay().send_read(device, big, "original");
  auto second = relay().send_read(device, big, "original");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(relay().wait_for_upload_begun(first->request_id, 30s));
  relay().send_cancel(device, first->request_id);
  auto cancelled = wait_upload(*first);
  auto kept = wait_upload(*second);
  ASSERT_TRUE(cancelled && kept);
  EXPECT_FALSE(cancelled->complete);
  EXPECT_TRUE(kept->complete);
  EXPECT_EQ(kept->received, 4u << 20);
  relay().set_upload_read_pause(0ms);

  relay().script_upload_status(500);
  auto refused = relay().send_read(device, photo_asset, "original");
  ASSERT_TRUE(refused);
  auto upload = wait_upload(*refused);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->answered, 500);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay().sessions(device).size(), 1u);
  EXPECT_EQ(relay().open_sessions(device), 1u);
}

TEST_F(RelaySessionTest, AnotherKeyRefusesTheNextReadAndReconnectsWithIt) {
  enable();
  call("set_app_key", {{"appKey", "dev-key-2"}});
  ASSERT_TRUE(relay().wait_for_sessions(device, 2, 10s));
  EXPECT_EQ(relay().sessions(device).back().header("x-app-key"), "dev-key-2");
  auto read = relay().send_read(device, photo_asset, "original");
  ASSERT_TRUE(read);
  auto upload = wait_upload(*read);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->header("x-app-key"), "dev-key-2");
  EXPECT_EQ(upload->header("x-media-status"), "200");
}

TEST_F(RelaySessionTest, SwitchOffMidUploadClosesAbortsAndStaysOffUntilOn) {
  enable();
  const std::string big = add_file("big.jpg", std::string(8u << 20, 's'));
  relay().set_upload_read_pause(50ms);
  auto read = relay().send_read(device, big, "original");
  ASSERT_TRUE(read);
  ASSERT_TRUE(relay().wait_for_upload_begun(read->request_id, 30s));  // the body is on its way

  set_remote_access(false);
  auto upload = wait_upload(*read);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
  EXPECT_LT(upload->received, 8u << 20);
  ASSERT_TRUE(relay().wait_for([&] { return relay().open_sessions(device) == 0; }, 10s));
  const auto closed = relay().sessions(device).front();
  EXPECT_TRUE(closed.close_received);
  EXPECT_FALSE(closed.close_had_code);
  relay().set_upload_read_pause(0ms);

  // Longer than the longest back-off at this scale (600 ms): no attempt while off.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay().sessions(device).size(), 1u);
  set_remote_access(true);
  EXPECT_TRUE(time_until_sessions(2, 5s));
}

TEST_F(RelaySessionTest, KilledHostLeavesAnEarlyEndAndTheRestartedHostServes) {
  enable();
  const std::string big = add_file("big.jpg", std::string(8u << 20, 'k'));
  relay().set_upload_read_pause(50ms);
  auto read = relay().send_read(device, big, "original");
  ASSERT_TRUE(read);
  ASSERT_TRUE(relay().wait_for_upload_begun(read->request_id, 30s));
  host.reset();  // SIGKILL
  auto upload = wait_upload(*read);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
  relay().set_upload_read_pause(0ms);

  const auto before = relay().sessions(device).size();
  start_host();
  ASSERT_TRUE(relay().wait_for([&] { return relay().sessions(device).size() > before && relay().open_sessions(device) > 0; },
                               20s));
  auto next = relay().send_read(device, photo_asset, "original");
  ASSERT_TRUE(next);
  auto served = wait_upload(*next);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->sha256, sha256_hex(read_all(photo)));
}

TEST_F(RelaySessionTest, RefusedUpgradesAreRetriedWithBackOff) {
  relay().refuse_upgrades(401);
  call("set_app_key", {{"appKey", "dev-key"}});
  set_remote_access(true);
  ASSERT_TRUE(relay().wait_for([&] { return relay().sessions(device).empty(); }, 1s));
  std::this_thread::sleep_for(1s);
  relay().refuse_upgrades(0);
  // The delay has grown to its cap (600 ms here) by now; the next attempt comes within it.
  EXPECT_TRUE(time_until_sessions(1, 3s));
}

}  // namespace
}  // namespace kestrova
