// Copies of OneDrive originals to a chosen file (never over an existing one, nothing left behind
// by a failure) and playback sessions: their limit, their progress messages, and closing a viewer
// during its download.
#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "cloud_media_fixture.h"
#include "media/media_routes.h"
#include "onedrive/cloud_playback.h"
#include "onedrive/commands.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace onedrive;
using nlohmann::json;

// Playback sessions and the playback clock are reached through free functions and outlive a single
// test, so the fixture notes the id of each session opened through start() and closes them all at
// the end. A session left open would count against the limit in the next test.
class CloudPlaybackTest : public test::CloudMediaFixture {
 protected:
  // The real clock comes back first, because a test that stopped early at a failed assertion may
  // leave a clock that refers to one of its dead locals. Ids that the test already closed are
  // closed again here, which has no effect.
  void TearDown() override {
    set_playback_clock({});
    for (const auto& id : opened_) close_playback_session(id);
    test::CloudMediaFixture::TearDown();
  }
  // Returns an empty id when no session could be opened. ASSERT macros need a void function, so
  // the failure is recorded with EXPECT and callers that care check for the empty string.
  std::string start() {
    auto started = start_playback_session();
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    opened_.push_back(started.value()["session_id"].get<std::string>());
    return opened_.back();
  }
  // An unexpected success yields an empty string, so the caller's comparison with the expected
  // message fails too and error() is not called on a successful outcome.
  std::string download_error(const std::string& id, const std::string& destination) {
    auto done = download_cloud_original(library(), id, destination);
    EXPECT_FALSE(done.ok()) << destination;
    return done.ok() ? std::string() : done.error().message();
  }
  std::vector<std::string> opened_;
};

TEST_F(CloudPlaybackTest, DownloadsNeverReplaceAFileAndLeaveNothingWhenTheyFail) {
  add_source({{"d1", "a.jpg"}});
  const fs::path out = env.dir.path() / "out";
  fs::create_directories(out);
  // The body is sent without a length and ends when the connection closes, so the first download
  // has no total to check against and must still keep all 1,000,000 bytes.
  knob("d1", "original", [](fake_cloud::Reply& r) { r.generated_size = 1000000; r.close_delimited = true; });

  auto done = dispatch_onedrive_action(library(), "download", {{"asset_id", "d1"}, {"destination", (out / "a.jpg").string()}});
  ASSERT_TRUE(done.ok()) << done.error().full_text();
  EXPECT_EQ(done.value(), (json{{"downloaded", true}, {"path", (out / "a.jpg").string()}}));
  EXPECT_EQ(test::read_all(out / "a.jpg"), test::generated(1000000));

  // The unnamed stream is destroyed at the end of this statement, which flushes "mine" to disk
  // before the download looks at the name.
  std::ofstream(out / "kept.jpg") << "mine";
  EXPECT_EQ(download_error("d1", (out / "kept.jpg").string()), "Choose a new filename; downloads never overwrite existing files");
  EXPECT_EQ(test::read_all(out / "kept.jpg"), "mine");

  // Counted beforehand to show that a relative destination is refused before any content is
  // requested from the cloud.
  const std::size_t before = content_requests("d1");
  EXPECT_EQ(download_error("d1", "relative.jpg"), "Choose an absolute download destination");
  EXPECT_EQ(content_requests("d1"), before);
  EXPECT_EQ(download_error("nothing", (out / "n.jpg").string()), "Cloud media is not in this active library");

  // Assigning a fresh Reply keeps settings of an earlier case, such as close_delimited, out of
  // this one. Here 1000 bytes arrive of the 5000 announced.
  knob("d1", "original", [](fake_cloud::Reply& r) { r = fake_cloud::Reply{}; r.generated_size = 1000; r.declared_length = 5000; });
  EXPECT_EQ(download_error("d1", (out / "short.jpg").string()), "Download was interrupted");
  knob("d1", "original", [](fake_cloud::Reply& r) { r = fake_cloud::Reply{}; r.status = 206; r.body = "x"; });
  EXPECT_EQ(download_error("d1", (out / "partial.jpg").string()), "Incomplete OneDrive download response");

  std::atomic<bool> changed{false};
  knob("d1", "original", [this, &changed](fake_cloud::Reply& r) {
    r = fake_cloud::Reply{};
    r.generated_size = 600000;
    r.hook_after = 100000;
    // The hook runs once 100,000 bytes are out. It takes the fake's mutex to alter the shared
    // account and sets the flag last, so whoever sees the flag pulls a state that already holds
    // fp-2.
    r.hook = [this, &changed] {
      std::lock_guard lock(env.cloud.state().mutex);
      env.cloud.state().onedrive.change_fingerprint("d1", "fp-2");
      changed = true;
    };
    // The rest of the body takes ~300 ms, so the pull below lands while the copy runs.
    r.stream_chunk = 16384;
    // About 500,000 bytes remain after the hook, some 31 chunks of 16384 bytes at 10 ms each.
    r.chunk_interval = std::chrono::milliseconds(10);
  });
  // The replica learns of the change while the copy runs.
  auto puller = std::async(std::launch::async, [this, &changed] {
    // Waits at most about a second (500 steps of 2 ms) and then pulls anyway, so a hook that never
    // ran shows up as a failed expectation and not as a hang.
    for (int i = 0; i < 500 && !changed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pull();
  });
  EXPECT_EQ(download_error("d1", (out / "changed.jpg").string()), "The source changed while downloading; retry");
  puller.get();

  // The whole directory is compared, so a leftover under any name, a ".part" file included, fails
  // the test. Directory order is unspecified, hence the sort.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.jpg", "kept.jpg"}));
}

// A download killed mid-copy leaves only "{name}.part", never a truncated file under the name.
TEST_F(CloudPlaybackTest, AKilledDownloadLeavesNoFileUnderTheChosenName) {
  add_source({{"k1", "a.jpg"}});
  // Some 763 chunks at 2 ms each make the copy last about 1.5 s, which leaves time to kill it in
  // the middle.
  knob("k1", "original", [](fake_cloud::Reply& r) {
    r.generated_size = 50000000;
    r.stream_chunk = 65536;
    r.chunk_interval = std::chrono::milliseconds(2);
  });
  const fs::path target = env.dir.path() / "killed.jpg";
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs neither the fixture's teardown nor exit handlers on
  // state it shares with the parent, such as the temporary directory.
  if (child == 0) {
    (void)download_cloud_original(library(), "k1", target.string());
    ::_exit(0);
  }
  // Polls for up to 5 s until the partial file holds some bytes, so that the kill lands after
  // writing has begun. SIGKILL cannot be caught, so no cleanup code runs in the child.
  for (int i = 0; i < 500 && !(fs::exists(target.string() + ".part") && fs::file_size(target.string() + ".part") > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  // Reaping the child makes sure it is gone before the files are checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(fs::exists(target.string() + ".part"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(CloudPlaybackTest, SessionsAreLimitedAndPreparedOnce) {
  for (std::size_t i = 0; i < kMaxPlaybackSessions; ++i) start();
  // Called directly because start() would record the expected refusal as a test failure.
  auto seventeenth = start_playback_session();
  ASSERT_FALSE(seventeenth.ok());
  EXPECT_EQ(seventeenth.error().message(), "Close other video viewers before opening another");
  // Only the first of these two calls frees a place: an unknown id is ignored, so the count drops
  // by exactly one.
  close_playback_session(opened_.front());
  close_playback_session("no-such-session");
  EXPECT_EQ(playback_session_count(), kMaxPlaybackSessions - 1);
  EXPECT_FALSE(start().empty());  // room again once one is closed

  add_source({{"img", "a.jpg"}});
  // Only the front session was closed, so opened_[1] is still open and has not been used for a
  // preparation.
  auto not_video = prepare_cloud_playback(library(), opened_[1], "img", {});
  ASSERT_FALSE(not_video.ok());
  EXPECT_EQ(not_video.error().message(), "Select a video for playback");
  // A failed preparation ends the session.
  auto again = prepare_cloud_playback(library(), opened_[1], "img", {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Video download was cancelled");
}

// Sessions age by the clock: one exactly 24 hours old still counts against the limit; once older
// it is dropped at the next start, which ends its prepared copy's lease and its later preparation.
TEST_F(CloudPlaybackTest, SessionsOlderThanADayAreDroppedAtTheNextStart) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local by reference, so each later change to `now` moves the sessions' age
  // without any sleeping.
  set_playback_clock([&now] { return now; });
  add_source({{"v", "v.mp4", "video"}});
  serve("v", "original", "video-bytes");
  const std::string prepared = start();
  auto played = prepare_cloud_playback(library(), prepared, "v", {});
  ASSERT_TRUE(played.ok()) << played.error().full_text();
  const std::string path = played.value()["path"];
  media_routes::asset_scope().set_library_dir(library());
  ASSERT_TRUE(media_routes::asset_scope().allows(path));
  const std::string idle = start();
  // Starts at 2 because `prepared` and `idle` already count: half the limit is opened at hour 0,
  // and the loop after the 12-hour step fills the other half.
  for (std::size_t i = 2; i < kMaxPlaybackSessions / 2; ++i) start();
  now += std::chrono::hours(12);
  while (playback_session_count() < kMaxPlaybackSessions) start();

  now += std::chrono::hours(12);
  auto full = start_playback_session();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "Close other video viewers before opening another");
  EXPECT_TRUE(fs::exists(path));

  // The first half is now 24 hours and 1 second old, the second half 12 hours and 1 second. The
  // next start drops the first half and adds itself, which gives half the limit plus one.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(start().empty());
  EXPECT_EQ(playback_session_count(), kMaxPlaybackSessions / 2 + 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(media_routes::asset_scope().allows(path));
  auto db = open();
  // Dropping the session removes the leased path, but the cache row stays; its file merely has no
  // reader any more.
  const auto cached = db.query_text("SELECT path FROM cloud_media_cache WHERE asset_id='v' AND variant='playback'");
  ASSERT_TRUE(cached);
  EXPECT_EQ(media_files_in_use(*cached), 0u);
  auto late = prepare_cloud_playback(library(), idle, "v", {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Video download was cancelled");
  media_routes::asset_scope().clear_for_tests();
  set_playback_clock({});
}

TEST_F(CloudPlaybackTest, ProgressStartsAtZeroIsThrottledAndEndsAtTheTotal) {
  const std::string source = add_source({{"v1", "clip.mp4", "video"}, {"v2", "clip2.mp4", "video"}});
  // 4 MiB in 16 chunks at 60 ms takes nearly a second, long enough for several throttled messages.
  knob("v1", "original", [](fake_cloud::Reply& r) {
    r.generated_size = 4 * 1048576;
    r.stream_chunk = 262144;
    r.chunk_interval = std::chrono::milliseconds(60);
  });
  const std::string session = start();
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> messages;
  auto prepared = prepare_cloud_playback(library(), session, "v1", [&](const json& message) {
    messages.emplace_back(std::chrono::steady_clock::now(), message);
  });
  ASSERT_TRUE(prepared.ok()) << prepared.error().full_text();
  const std::string path = prepared.value()["path"];
  EXPECT_EQ(prepared.value()["session_id"], session);
  EXPECT_EQ(test::read_all(path), test::generated(4 * 1048576));
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().second["downloaded"], 0);
  EXPECT_EQ(messages.back().second, (json{{"downloaded", 4 * 1048576}, {"total", 4 * 1048576}}));
  // Only the message that reports the whole total may follow sooner.
  for (std::size_t i = 1; i < messages.size() && messages[i].second["downloaded"] != 4 * 1048576; ++i) {
    // Times are taken inside the callback, slightly after the throttle has decided, so a gap may
    // measure a little under 200 ms.
    EXPECT_GE(messages[i].first - messages[i - 1].first, std::chrono::milliseconds(195)) << i;
  }
  // The viewer may play the copy through the asset scheme while its session lives.
  media_routes::asset_scope().set_library_dir(library());
  EXPECT_TRUE(media_routes::asset_scope().allows(path));
  auto twice = prepare_cloud_playback(library(), session, "v1", {});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Video preparation already started");

  // The copy is leased while its session lives: the playback cache cannot evict it.
  auto db = open();
  const auto cached = db.query_text("SELECT path FROM cloud_media_cache WHERE asset_id='v1' AND variant='playback'");
  ASSERT_TRUE(cached);
  EXPECT_EQ(media_files_in_use(*cached), 1u);
  // Raising the recorded size to the full limit means that even one more byte needs an eviction.
  // The reservation fails while the session holds the copy, and the same call succeeds after the
  // session is closed.
  db.execute("UPDATE cloud_media_cache SET size=?1 WHERE asset_id='v1'", std::int64_t(kPlaybackCacheLimit));
  EXPECT_FALSE(reserve_playback_cache(db, cache_dir(), 1).ok());
  EXPECT_TRUE(fs::exists(*cached));
  close_playback_session(session);
  EXPECT_FALSE(media_routes::asset_scope().allows(path));
  media_routes::asset_scope().clear_for_tests();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(media_files_in_use(*cached), 0u);
  EXPECT_TRUE(reserve_playback_cache(db, cache_dir(), 1).ok());

  // Without a length the total is null and there is no forced last message.
  knob("v2", "original", [](fake_cloud::Reply& r) { r.generated_size = 1000; r.close_delimited = true; });
  std::vector<json> open_ended;
  auto second = start();
  ASSERT_TRUE(prepare_cloud_playback(library(), second, "v2", [&](const json& m) { open_ended.push_back(m); }).ok());
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(open_ended.empty());
  for (const auto& m : open_ended) EXPECT_TRUE(m["total"].is_null());
}

TEST_F(CloudPlaybackTest, ClosingTheViewerCancelsItsDownloadAndAWaitingOne) {
  add_source({{"slow", "slow.mp4", "video"}, {"next", "next.mp4", "video"}});
  // Uncancelled, this download would take about 10 s (100 chunks at 100 ms), so it still holds the
  // slot while the second viewer is closed.
  knob("slow", "original", [](fake_cloud::Reply& r) {
    r.generated_size = 100 * 262144;
    r.stream_chunk = 262144;
    r.chunk_interval = std::chrono::milliseconds(100);
  });
  serve("next", "original", "next-bytes");
  const std::string slow = start();
  const std::string waiting = start();
  std::atomic<std::uint64_t> downloaded{0};
  auto first = std::async(std::launch::async, [&] {
    return prepare_cloud_playback(library(), slow, "slow", [&](const json& m) { downloaded = m["downloaded"].get<std::uint64_t>(); });
  });
  while (downloaded.load() < 262144) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Another viewer waits for the playback download slot; closing it ends the wait.
  auto second = std::async(std::launch::async, [&] { return prepare_cloud_playback(library(), waiting, "next", {}); });
  // Gives the second preparation time to reach its wait, so that the close ends a wait and not a
  // preparation yet to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  close_playback_session(waiting);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto second_result = second.get();
  ASSERT_FALSE(second_result.ok());
  EXPECT_EQ(second_result.error().message(), "Video download was cancelled");

  // Counted in chunks, not milliseconds: the fake paces its chunks by the clock, so a busy machine
  // delays the download's own reads but not the chunks still on their way.
  const std::uint64_t at_close = downloaded.load();
  close_playback_session(slow);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Four chunks (1 MiB) are allowed for data already on its way at the close. The next check rules
  // out that the download simply ran to its end.
  EXPECT_LE(downloaded.load(), at_close + 4 * 262144);
  EXPECT_LT(downloaded.load(), 100u * 262144);
  auto result = first.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Video download was cancelled");
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(transients().empty());
  // The waiting viewer was turned away before it sent any request for content.
  EXPECT_EQ(content_requests("next"), 0u);
}

TEST_F(CloudPlaybackTest, TheCommandCarriesProgressToTheChannel) {
  add_source({{"v", "v.mp4", "video"}});
  serve("v", "original", "video-bytes");
  // This session bypasses start(), so TearDown does not know its id and the playback_close command
  // below has to end it.
  auto started = onedrive_request(library(), "playback_start", json::object());
  ASSERT_TRUE(started.ok());
  const std::string session = started.value()["session_id"];
  std::vector<json> messages;
  auto played = onedrive_request(library(), "playback", {{"session_id", session}, {"asset_id", "v"}},
                                 [&](const json& m) { messages.push_back(m); });
  ASSERT_TRUE(played.ok()) << played.error().display_message;
  EXPECT_EQ(test::read_all(played.value()["path"].get<std::string>()), "video-bytes");
  // "video-bytes" is 11 bytes long, so the last message reports the whole total.
  EXPECT_EQ(messages.back(), (json{{"downloaded", 11}, {"total", 11}}));
  auto closed = onedrive_request(library(), "playback_close", {{"session_id", session}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed.value(), (json{{"closed", true}}));
  EXPECT_FALSE(fs::exists(played.value()["path"].get<std::string>()));
}

}  // namespace
}  // namespace kestrova
