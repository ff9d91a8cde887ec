// An idle library through the test host, with every background loop of the application running:
// none of them commits anything, so the database's log, grown before the start, is emptied once a
// quiet interval has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IdleLibrary, NoLoopWritesSoTheLogIsEmptiedAfterAQuietInterval) {
  test::TempDir dir;
  const fs::path library = dir.path() / "library";
  fs::create_directories(library);
  const fs::path log = library / "data.db-wal";
  // Kept open: the last connection to close would fold the log away itself.
  auto writer = std::move(db::open_library_database(library).value());
  writer.execute_batch("CREATE TABLE IF NOT EXISTS idle_blobs (b BLOB)");
  for (int i = 0; i < 40; ++i) writer.execute("INSERT INTO idle_blobs VALUES (zeroblob(65536))");
  ASSERT_GT(fs::file_size(log), 2u << 20);
  // Longer than the pause of every loop, so a loop that commits on each pass keeps the log.
  test::HostProcess host(library, {{"KESTROVA_TEST_LOG_QUIET_MS", "6000"}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_EQ(host.ipc("complete_onboarding", nlohmann::json::object()).value("ok", false), true);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (fs::file_size(log) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log kept " << fs::file_size(log) << " bytes";
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(host.terminate(30s), 0);
  EXPECT_EQ(fs::file_size(log), 0u);
}

}  // namespace
}  // namespace kestrova
