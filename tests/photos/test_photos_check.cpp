// The periodic Photos source check: each pass lists the sources on a thread of its own and the
// loop resumes on the runtime's workers. Hundreds of passes in a row must leave memory intact
// (a listing handed back through a co_spawn once freed the library path twice per pass and took
// the process down) and the loop must still end on cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "base/runtime.h"
#include "fake_photos/fake_photos.h"
#include "photos/photos_bridge.h"
#include "photos/photos_requests.h"
#include "photos/photos_sources.h"
#include "support/paths.h"

namespace kestrova::photos {
namespace {
using namespace std::chrono_literals;

TEST(PhotosCheckLoop, ManyPassesLeaveMemoryIntactAndTheLoopEndsOnCancel) {
  test::TempDir dir;
  auto fake = std::make_shared<test::FakePhotos>();
  install_photos_bridge(fake);
  // A source, so every pass hands a non-empty list back to the loop.
  const auto added = add_apple_photos_source(dir.path(), nlohmann::json::object(), nullptr);
  ASSERT_TRUE(added.contains("folder_id")) << added.dump();

  AsyncRuntime async(2, 2);
  AppServices services;
  services.library_dir = dir.path();
  CancellationToken token;
  std::promise<void> ended;
  BackgroundLoop loop = apple_photos_check_task(1ms);
  boost::asio::co_spawn(async.io(), loop.run(token, services), [&](std::exception_ptr) { ended.set_value(); });

  std::this_thread::sleep_for(2s);
  token.cancel();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  async.stop();
}

}  // namespace
}  // namespace kestrova::photos
