// The Photos background loops on a real queue and runtime wait: the source check queues one scan
// of every Photos source per round and nothing for other folders; both loops end on cancellation.
// With the build's own (unsupported) bridge the organisation loop idles without a word, fails a
// seeded job once with the macOS-only text and leaves it alone until a scan requeues it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "fake_photos/fake_photos.h"
#include "organise/collections.h"
#include "photos/photos_bridge.h"
#include "photos/photos_organization.h"
#include "photos/photos_requests.h"
#include "photos/photos_sources.h"
#include "support/queue_test_support.h"

namespace kestrova::photos {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

TEST(PhotosLoops, SourceCheckQueuesOneScanPerSourceEachRound) {
  testing_support::TestLibrary library;
  auto fake = std::make_shared<test::FakePhotos>();
  fake->set_library({}, {{"AL", "Trip", {}, true, ""}});
  install_photos_bridge(fake);
  const auto whole = add_apple_photos_source(library.library_dir(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
  const auto album =
      add_apple_photos_source(library.library_dir(), {{"album_id", "AL"}}, nullptr)["folder_id"].get<std::int64_t>();
  // The queued scans must not run here: only what the check queues is looked at.
  install_photos_bridge(nullptr);
  auto queue = library.start();

  boost::asio::io_context io;
  CancellationToken token;
  AppServices services;
  services.library_dir = library.library_dir();
  services.queue = queue;
  BackgroundLoop check = apple_photos_check_task(300ms);
  BackgroundLoop organization = photos_organization_task(50ms);
  int ended = 0;
  for (auto* loop : {&check, &organization})
    boost::asio::co_spawn(
        io, [&, loop]() -> boost::asio::awaitable<void> { co_await loop->run(token, services); ++ended; },
        boost::asio::detached);
  std::thread runner([&] { io.run(); });
  std::vector<testing_support::JobRow> checks;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    checks.clear();
    for (auto& job : testing_support::all_jobs(library.library_dir()))
      if (job.description == "Checking Apple Photos for changes") checks.push_back(job);
    if (checks.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  token.cancel();
  runner.join();
  EXPECT_TRUE(queue->shutdown());
  EXPECT_EQ(ended, 2);
  ASSERT_EQ(checks.size(), 2u);
  std::set<std::string> payloads;
  for (const auto& job : checks) {
    EXPECT_EQ(job.name, "Scanning folder");
    EXPECT_EQ(job.priority, 1);
    payloads.insert(job.payload);
  }
  EXPECT_EQ(payloads.size(), 2u);
  EXPECT_NE(whole, album);
}

// The production bridge, counted: what the loop asks of it is the observable part of a pass.
class CountingBridge final : public PhotosBridge {
 public:
  BridgeOutcome request(const json& request) override {
    std::lock_guard lock(mutex_);
    actions_.push_back(request.value("action", ""));
    return inner_->request(request);
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::shared_ptr<PhotosBridge> inner_ = unsupported_photos_bridge();
  std::mutex mutex_;
  std::vector<std::string> actions_;
};

TEST(PhotosLoops, UnsupportedBridgeIdlesFailsASeededJobOnceAndWaitsForARequeue) {
  testing_support::TestLibrary library;
  auto fake = std::make_shared<test::FakePhotos>();
  fake->set_library({}, {});
  install_photos_bridge(fake);
  const auto folder_id =
      add_apple_photos_source(library.library_dir(), json::object(), nullptr)["folder_id"].get<std::int64_t>();
  auto counting = std::make_shared<CountingBridge>();
  install_photos_bridge(counting);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  logging::add_sink_for_tests(sink);

  boost::asio::io_context io;
  CancellationToken token;
  AppServices services;
  services.library_dir = library.library_dir();
  BackgroundLoop organization = photos_organization_task(20ms);
  bool ended = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await organization.run(token, services); ended = true; },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });

  auto db = testing_support::open_db(library.library_dir());
  // Idle: a dozen passes over an empty job table ask Photos nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(counting->actions().empty());

  // Seeded: a collection of the source (its trigger writes the album job) and a favourite job.
  {
    db::Transaction tx(db);
    organise::insert_collection(db, folder_id, "Trip");
    db.execute(
        "INSERT INTO apple_photos_organization_jobs(id,kind,local_key,folder_id,desired_favorite) "
        "VALUES('fav','favorite','P1',?1,1)",
        folder_id);
    tx.commit();
  }
  const auto failed = [&] {
    return db.query_int64("SELECT COUNT(*) FROM apple_photos_organization_jobs WHERE state='failed'").value_or(0);
  };
  ASSERT_TRUE(testing_support::wait_until([&] { return failed() == 2; }));
  const auto stamps = [&] {
    std::vector<std::string> out;
    auto rows = db.prepare(
        "SELECT kind||'|'||state||'|'||IFNULL(error,'-')||'|'||creation_started||'|'||updated_at "
        "FROM apple_photos_organization_jobs ORDER BY kind");
    while (rows.step()) out.push_back(rows.column_text(0));
    return out;
  };
  const auto first = stamps();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& row : first) EXPECT_NE(row.find("|failed|Apple Photos is available on macOS only|0|"), std::string::npos) << row;
  auto actions = counting->actions();
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"album_create", "favorite_set"}));

  // Failed jobs wait: later passes neither ask Photos nor touch the rows.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counting->actions().size(), 2u);
  EXPECT_EQ(stamps(), first);

  // A scan's requeue hands them to the next pass, which fails them again the same way.
  requeue_failed_photos_jobs(db, folder_id);
  ASSERT_TRUE(testing_support::wait_until([&] { return counting->actions().size() == 4u && failed() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counting->actions().size(), 4u);

  token.cancel();
  runner.join();
  EXPECT_TRUE(ended);
  install_photos_bridge(nullptr);
  logging::remove_sink_for_tests(sink);
  // The job failures were logged once each (the repeat carried the same text), and no pass failed.
  int job_lines = 0;
  for (const auto& line : sink->last_formatted()) {
    EXPECT_EQ(line.find("Photos organization sync deferred"), std::string::npos) << line;
    job_lines += line.find("Apple Photos is available on macOS only") != std::string::npos;
  }
  EXPECT_EQ(job_lines, 2);
}

}  // namespace
}  // namespace kestrova::photos
