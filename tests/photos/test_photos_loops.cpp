// The Photos background loops on a real queue and runtime wait: the source check queues one scan
// of every Photos source per round and nothing for other folders; both loops end on cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "fake_photos/fake_photos.h"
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

}  // namespace
}  // namespace kestrova::photos
