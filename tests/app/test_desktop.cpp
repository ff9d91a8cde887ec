// The setup step and the exit path of the application, driven as a transport drives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "app/desktop.h"
#include "media/media_links.h"
#include "base/app_state.h"
#include "base/logging.h"
#include "library/db.h"
#include "search/media_search.h"
#include "search/vector_index.h"
#include "shell/commands.h"
#include "support/fake_app_handle.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The library directory is recorded once per process, so every test of this file shares it.
const std::filesystem::path& library() {
  // Function-local statics: the directory is made and the environment variable set on the first
  // call, and later calls return the same path. Files and rows therefore carry over from one test
  // to the next, and tests that depend on a clean state remove them first.
  static test::TempDir dir("kestrova-desktop-test");
  static bool set = [] {
    ::setenv("KESTROVA_APP_DATA_DIR", dir.path().c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

// Collects log output for as long as the object lives, so create it just before the part whose
// lines matter. The sink writes into stream_ by reference; stream_ is declared first so that it
// outlives the sink, and the destructor detaches the sink before either goes.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) { logging::add_sink_for_tests(sink_); }
  ~LogCapture() { logging::remove_sink_for_tests(sink_); }
  std::string text() {
    sink_->flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Exit requests as the transport receives them, with a wait for the one the shutdown makes.
struct ExitLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> codes;
  void add(int code) {
    std::lock_guard lock(mutex);
    codes.push_back(code);
    cv.notify_all();
  }
  // The predicate looks at the list, so an exit delivered before the wait began counts at once.
  // False means the limit passed without one.
  bool wait_for_one(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return !codes.empty(); });
  }
};

// Member order matters: the bridge is built from the runtime and the host, and the application's
// exit callback writes to `exits`. Being last, `app` is destroyed first, while what it refers to
// still exists.
struct Fixture {
  AsyncRuntime async;
  std::shared_ptr<test::FakeAppHandle> host = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<bridge::Bridge> bridge = bridge::make_bridge(async, host);
  ExitLog exits;
  Application app;
  explicit Fixture(std::chrono::milliseconds deadline = kShutdownDeadline)
      : app(async, bridge, [this](int code) { exits.add(code); }, deadline) {
    // Sets the data directory variable before a test can call setup, which looks the directory up.
    library();
  }
};

// Hooks note their names in `steps`, so one comparison checks both the order and that none ran
// twice. Two of them report an error, to show that a missing tray icon and a failed sign-in
// listener are logged without stopping the start.
TEST(Setup, ClaimsTheLibraryRunsTheStepsInOrderAndReleasesHeldCalls) {
  Fixture f;
  std::vector<std::string> steps;
  std::optional<bridge::Reply> early_reply;
  std::mutex reply_mutex;
  std::condition_variable reply_cv;
  // A call made before setup waits for it.
  f.bridge->submit({"get_folder", {{"folderId", 1}}}, [&](bridge::Reply reply) {
    std::lock_guard lock(reply_mutex);
    early_reply = std::move(reply);
    reply_cv.notify_all();
  });

  SetupHooks hooks;
  hooks.install_viewer_notifier = [&] { steps.push_back("viewer"); };
  hooks.create_tray_menu = [&]() -> std::optional<std::string> {
    steps.push_back("tray menu");
    return std::nullopt;
  };
  hooks.build_tray_icon = [&]() -> std::optional<std::string> {
    steps.push_back("tray icon");
    return std::string("no host");
  };
  hooks.start_oauth_callback_listener = [&](AppServices& services) -> std::optional<std::string> {
    // Records whether the library state was there when the listener was started; the expected list
    // wants it present.
    steps.push_back(services.state ? "oauth with state" : "oauth without state");
    return std::string("port 47893 taken");
  };
  hooks.start_local_mcp_service = [&](const std::filesystem::path& dir, std::shared_ptr<EventSink>)
      -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> {
    steps.push_back(dir == library() ? "mcp" : "mcp elsewhere");
    auto markers = std::make_shared<McpServiceMarkers>();
    markers->stopped = true;
    return markers;
  };
  hooks.runtime.list_folders = [&](AppServices&) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
    steps.push_back("runtime");
    return std::vector<RuntimeHooks::FolderToScan>{};
  };

  LogCapture logs;
  {
    // The 50 ms without an answer show that the call is held. The inner scope gives the mutex back
    // before setup, so that the reply callback can take it.
    std::unique_lock lock(reply_mutex);
    EXPECT_FALSE(reply_cv.wait_for(lock, 50ms, [&] { return early_reply.has_value(); }));
  }
  ASSERT_EQ(f.app.setup(hooks), std::nullopt);
  EXPECT_EQ(steps, (std::vector<std::string>{"viewer", "tray menu", "tray icon", "oauth with state", "mcp", "runtime"}));
  // The lock file and the thumbnails directory are traces of setup having claimed and prepared the
  // library.
  EXPECT_TRUE(std::filesystem::exists(library() / "library-owner.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(library() / "thumbnails"));
  EXPECT_EQ(library_dir::app_data_dir(), library());
  std::string log = logs.text();
  EXPECT_NE(log.find("Failed to create the system tray icon: no host"), std::string::npos) << log;
  EXPECT_NE(log.find("Zelm account sign-in is unavailable: port 47893 taken"), std::string::npos) << log;

  // The reply may arrive on another thread, so it is awaited rather than read at once. The lock
  // stays held while the reply is examined.
  std::unique_lock lock(reply_mutex);
  ASSERT_TRUE(reply_cv.wait_for(lock, 5s, [&] { return early_reply.has_value(); }));
  // The held call ran against the library the setup opened: no folder 1 there yet.
  EXPECT_FALSE(early_reply->ok);
  EXPECT_EQ(early_reply->value["display_message"], "Could not find the requested folder");
}

// The desktop application's set-up leaves no step of this build out, and the window's own
// hooks reach the media commands: a copied image lands on the window's clipboard and a Photos
// asset opened from a link reaches the window's viewer.
TEST(Setup, TheDesktopSetUpInstallsEveryHookItNeeds) {
  // Keeps emitted events for the checks at the end; the mutex allows emit to come from a thread
  // other than the test's.
  struct Events final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> sent;
    void emit(std::string_view event, const json& payload) override {
      std::lock_guard lock(mutex);
      sent.emplace_back(std::string(event), payload);
    }
  };
  auto events = std::make_shared<Events>();
  std::vector<media_links::ClipboardImage> copied;
  WindowServices window;
  window.events = events;
  window.app = std::make_shared<test::FakeAppHandle>();
  window.clipboard = [&copied](const media_links::ClipboardImage& image) -> std::optional<std::string> {
    // Returning no text means the copy succeeded; an error would be returned as text.
    copied.push_back(image);
    return std::nullopt;
  };
  window.build_tray = [] { return std::optional<std::string>(); };

  SetupHooks hooks = desktop_setup_hooks(library_setup_hooks(), window);
  EXPECT_EQ(missing_setup_hooks(hooks), std::vector<std::string_view>{});
  // Guards the check above: if missing_setup_hooks reported nothing whatever it was given, that
  // check would pass without proving anything. The library's hooks alone must come up short.
  EXPECT_FALSE(missing_setup_hooks(library_setup_hooks()).empty()) << "the window's steps are counted";
  // The two installers put the window's callbacks where the media commands find them, so the calls
  // below go through media_links and not through `window` directly.
  hooks.install_viewer_notifier();
  hooks.install_clipboard_writer();

  test::MediaLibrary lib;
  auto folder = lib.add_folder(lib.media_dir());
  test::write_png(lib.media_dir() / "copy.png", test::noise_image(40, 30, 4));
  ASSERT_TRUE(media_links::copy_image_to_clipboard(lib.library_dir(), (lib.media_dir() / "copy.png").string()).ok());
  ASSERT_EQ(copied.size(), 1u);
  // The size matches the PNG written above, 40 by 30, so the picture itself reached the clipboard
  // callback and not just a call.
  EXPECT_EQ(copied[0].width, 40u);
  EXPECT_EQ(copied[0].height, 30u);

  auto image = lib.add_image(folder, (lib.media_dir() / "photos.jpg").string(), 1, 1);
  auto asset = lib.asset_of_image(image);
  // Gives the asset a Photos locator, so that opening it goes to the window's viewer. The expected
  // result is one event carrying this image's id.
  lib.db().execute("UPDATE media_assets SET locator = ?1 WHERE id = ?2", "apple-photos://" + std::string(64, 'a'), asset);
  EXPECT_EQ(media_links::open_media_asset(lib.db(), lib.library_dir(), asset).availability,
            media_links::AssetAvailability::Local);
  std::lock_guard lock(events->mutex);
  ASSERT_EQ(events->sent.size(), 1u);
  EXPECT_EQ(events->sent[0].first, "open-cloud-media");
  EXPECT_EQ(events->sent[0].second["image"]["id"], image);
  // The installed writer refers to `copied`, a local of this test. Clearing it keeps a later copy
  // in the same process from writing to a vector that no longer exists.
  media_links::set_clipboard_writer({});
}

// A case spoils one step and leaves the other hooks unset. Setup must return the expected text
// exactly, and the bridge must not start, so calls held from before setup are not let through to a
// half-built application.
TEST(Setup, FatalStepsStopTheStartWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(SetupHooks&)> arrange;
    std::string expected;
  };
  // The tray menu's text is passed on as it is, while the MCP service and the runtime get a prefix
  // saying which part failed. For the runtime only the error's display text follows the prefix;
  // the trailing "x" must not appear.
  const Case cases[] = {
      {"tray menu",
       [](SetupHooks& h) { h.create_tray_menu = [] { return std::optional<std::string>("menu failed"); }; },
       "menu failed"},
      {"local MCP service",
       [](SetupHooks& h) {
         h.start_local_mcp_service = [](const std::filesystem::path&, std::shared_ptr<EventSink>)
             -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> { return std::string("bind: denied"); };
       },
       "failed to start the local MCP application service: bind: denied"},
      {"library runtime",
       [](SetupHooks& h) {
         h.runtime.list_folders = [](AppServices&) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
           return AppError{std::nullopt, "list_folders", "Could not retrieve your folders from the database", "x"};
         };
       },
       "Library startup failed: Could not retrieve your folders from the database"},
      {"library served elsewhere",
       [](SetupHooks& h) { h.library_served_by_another_process = [](const std::filesystem::path&) { return true; }; },
       "This library is already served by another Zelm process; stop that process first"},
  };
  for (const auto& c : cases) {
    // A new application for each case. They claim the same library directory, so the previous one
    // has to be gone before the next can own it.
    Fixture f;
    SetupHooks hooks;
    c.arrange(hooks);
    EXPECT_EQ(f.app.setup(hooks), std::optional<std::string>(c.expected)) << c.name;
    EXPECT_FALSE(f.bridge->started()) << c.name;
  }
}

// Both applications live in this one process, so ownership has to be refused within a process too,
// not only between two. The first stays alive throughout and keeps its claim.
TEST(Setup, ASecondOwnerOfTheLibraryIsRefused) {
  Fixture first;
  ASSERT_EQ(first.app.setup(SetupHooks{}), std::nullopt);
  Fixture second;
  auto error = second.app.setup(SetupHooks{});
  ASSERT_TRUE(error.has_value());
  // rfind with position 0 tests for a prefix; what follows the colon is left open and printed if
  // the check fails.
  EXPECT_EQ(error->rfind("This library already has an owning process; stop it before starting another owner or "
                         "changing its configuration: ",
                         0),
            0u)
      << *error;
}

TEST(Shutdown, IdleApplicationExitsQuicklyWithTheRequestedCode) {
  Fixture f;
  ASSERT_EQ(f.app.setup(SetupHooks{}), std::nullopt);
  auto started = std::chrono::steady_clock::now();
  // True tells the transport to hold its exit back. The shutdown then asks for the exit itself,
  // with the same code, and that second request has to get false or the process would never end.
  EXPECT_TRUE(f.app.on_exit_requested(3));  // deferred: the shutdown runs first
  ASSERT_TRUE(f.exits.wait_for_one(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(f.exits.codes, std::vector<int>{3});
  // The shutdown's own request (or any later one) passes.
  EXPECT_FALSE(f.app.on_exit_requested(3));
  // The exit also cancels the runtime's token, which is what ends loops waiting on it.
  EXPECT_TRUE(f.app.runtime()->token().is_cancelled());
}

// No setup is called, so there is no runtime to stop, yet the request is still deferred and then
// delivered. A request without a code comes out as 0.
TEST(Shutdown, ExitBeforeTheRuntimeExistsStillExits) {
  Fixture f;
  EXPECT_TRUE(f.app.on_exit_requested(std::nullopt));
  ASSERT_TRUE(f.exits.wait_for_one(5s));
  EXPECT_EQ(f.exits.codes, std::vector<int>{0});
}

TEST(Shutdown, WaitsForTheMcpServiceThenCancelsTheLoops) {
  Fixture f;
  auto markers = std::make_shared<McpServiceMarkers>();
  // One request in progress and `stopped` not set: the state the shutdown has to wait on.
  markers->active_connections = 1;
  std::atomic<bool> loop_ended{false};
  SetupHooks hooks;
  hooks.start_local_mcp_service = [&](const std::filesystem::path&, std::shared_ptr<EventSink>)
      -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> { return markers; };
  // With a timer of one hour, only the cancellation can end this loop within the test, so
  // loop_ended shows that the token reached it.
  hooks.runtime.loops.push_back({"loop", [&](CancellationToken token, AppServices&) -> boost::asio::awaitable<void> {
                                   while (co_await select_cancel_or_timer(token, 1h) == WaitOutcome::TimerElapsed) {
                                   }
                                   loop_ended = true;
                                 }});
  ASSERT_EQ(f.app.setup(hooks), std::nullopt);
  EXPECT_TRUE(f.app.on_exit_requested(0));
  // The request in progress holds the shutdown back; the runtime is untouched meanwhile.
  EXPECT_FALSE(f.exits.wait_for_one(150ms));
  // Order under test: the service is asked to stop at once, but the token stays uncancelled while
  // a request is being served, because that request may still need the runtime.
  EXPECT_TRUE(markers->stop_requested);
  EXPECT_FALSE(f.app.runtime()->token().is_cancelled());
  markers->active_connections = 0;
  // The test plays the service finishing its last request; from here the shutdown can go on to
  // cancel the loop and exit.
  markers->stopped = true;
  ASSERT_TRUE(f.exits.wait_for_one(5s));
  // Set after the loop saw the cancellation, and already true when the exit arrives: the shutdown
  // waited for the loop to end.
  EXPECT_TRUE(loop_ended);
}

TEST(Shutdown, TheMcpServiceIsReleasedBeforeTheProcessEnds) {
  // The process ends with _Exit, so only this release removes mcp-service.json.
  struct Case {
    const char* name;
    bool runtime_fails;
    std::size_t active_connections;  // still serving when the exit begins
  };
  // Three ways to the end of the process: a normal exit, an exit with a connection that stays open
  // past the deadline, and a setup that fails after the service has started.
  const Case cases[] = {
      {"exit", false, 0},
      {"exit past the deadline", false, 1},
      {"setup failing after the service started", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short deadline matters for the second case, whose connection is never closed, so the
    // shutdown runs its full 200 ms.
    Fixture f(200ms);
    auto markers = std::make_shared<McpServiceMarkers>();
    markers->stopped = c.active_connections == 0;
    markers->active_connections = c.active_connections;
    std::atomic<int> released{0};
    // Starts at 99 so that a release that never happens cannot pass for one that came before the
    // exits; the check at the end wants 0.
    std::atomic<std::size_t> exits_before_release{99};
    SetupHooks hooks;
    hooks.start_local_mcp_service = [&](const std::filesystem::path&, std::shared_ptr<EventSink>)
        -> std::variant<std::shared_ptr<McpServiceMarkers>, std::string> { return markers; };
    hooks.release_local_mcp_service = [&] {
      ++released;
      // Counts the exits delivered so far. The lock is needed because the exit callback adds to
      // the same list and may run on another thread.
      std::lock_guard lock(f.exits.mutex);
      exits_before_release = f.exits.codes.size();
    };
    if (c.runtime_fails) {
      // The runtime is started after the MCP service, so this failure leaves a running service
      // behind that setup has to release itself.
      hooks.runtime.list_folders = [](AppServices&) -> Result<std::vector<RuntimeHooks::FolderToScan>> {
        return AppError{std::nullopt, "list_folders", "Could not retrieve your folders from the database", "x"};
      };
      EXPECT_TRUE(f.app.setup(hooks).has_value());
      EXPECT_EQ(released, 1);
    } else {
      ASSERT_EQ(f.app.setup(hooks), std::nullopt);
      EXPECT_EQ(released, 0);
    }
    EXPECT_TRUE(f.app.on_exit_requested(0));
    ASSERT_TRUE(f.exits.wait_for_one(5s));
    // Still one after the exit: in the failed-setup case the release was made by setup and must
    // not be repeated here.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(exits_before_release, 0u);
  }
}

TEST(Shutdown, AStuckTaskMeetsTheDeadlineAndTheExitGoesOn) {
  Fixture f(200ms);
  SetupHooks hooks;
  // The loop never looks at its token and runs for 3 s, far beyond the 200 ms deadline, so the
  // shutdown has to give up on it.
  hooks.runtime.loops.push_back({"stuck", [](CancellationToken, AppServices&) -> boost::asio::awaitable<void> {
                                   // Ignores the cancellation, like a blocking step would.
                                   boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 3s);
                                   co_await timer.async_wait(boost::asio::use_awaitable);
                                 }});
  ASSERT_EQ(f.app.setup(hooks), std::nullopt);
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.app.on_exit_requested(0));
  ASSERT_TRUE(f.exits.wait_for_one(5s));
  // The bound of 2 s lies below the task's 3 s, so passing it means the exit did not wait for the
  // task to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(logs.text().find("Shutdown deadline reached; unfinished durable work will resume on restart"),
            std::string::npos);
}

// A search copy being saved when the user quits: the exit waits for it, so the next start loads
// it instead of rebuilding; a save that does not end in time does not hold the exit past the
// shutdown deadline.
TEST(Shutdown, WaitsBoundedForTheSearchCopyBeingSaved) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds save_takes;
    bool saved_before_exit;
  } cases[] = {
      {"a save that ends", kShutdownDeadline, 600ms, true},
      {"a save that outlasts the deadline", 300ms, 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.deadline);
    ASSERT_EQ(f.app.setup(SetupHooks{}), std::nullopt);
    // The library is shared between tests, so a file left by an earlier one would make the check
    // for a finished save pass wrongly.
    std::filesystem::remove(library() / "search-copy.bin");
    // The hook below holds the save until this is fulfilled or save_takes has passed. In the slow
    // case the test can thus let the save go early, once the exit has been checked.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> saving{false};
    search::vector_index::set_before_save_for_tests([&, released] {
      saving = true;
      released.wait_for(c.save_takes);
    });
    // Lowers the size from which copies are saved, so that 30 vectors are enough; 20000 is put
    // back at the end.
    search::vector_index::save_copies_from(1);
    {
      auto db = std::move(db::open_library_database(library()).value());
      db.execute("DELETE FROM image_embeddings");
      std::vector<float> v(search::vector_index::kDimensions, 0.0f);
      for (int i = 1; i <= 30; ++i) {
        // The vector is not reset between rounds, so row i has ones at positions 1 to i. The 30
        // stored vectors therefore differ from one another.
        v[static_cast<std::size_t>(i)] = 1.0f;
        db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, i).bind_blob(2, db::vector_blob(v)).run();
      }
      // Drops the copy in memory, so the snapshot has to be built from the new rows, and that
      // build is what starts the save.
      search::vector_index::clear_vector_index();
      (void)search::vector_index::snapshot_for(db);
    }
    const auto started = std::chrono::steady_clock::now();
    while (!saving && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
    // The exit must be requested while the save is under way; otherwise there would be nothing to
    // wait for and the case would prove nothing.
    ASSERT_TRUE(saving);
    EXPECT_TRUE(f.app.on_exit_requested(0));
    ASSERT_TRUE(f.exits.wait_for_one(10s));
    EXPECT_EQ(std::filesystem::exists(library() / "search-copy.bin"), c.saved_before_exit);
    if (!c.saved_before_exit) {
      // Again a bound below the 3 s the save would take, counted from before the save was seen to
      // begin.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    // Clean-up order matters: let the held save go, wait until the saver is done, and only then
    // remove the hook, which refers to locals of this round.
    release.set_value();
    search::vector_index::wait_for_saved_copies();
    search::vector_index::set_before_save_for_tests(nullptr);
    search::vector_index::save_copies_from(20000);
    search::vector_index::clear_vector_index();
  }
}

// The user quits while the start's search preparation is still building: the exit stops it
// before it waits for the saves, so no save of the copies begins once the exit has gone on (the
// copies, their saver and the stamps go with the process).
TEST(Shutdown, StopsTheSearchPreparationBeforeItsSaves) {
  Fixture f;
  ASSERT_EQ(f.app.setup(SetupHooks{}), std::nullopt);
  // Removes a copy saved by an earlier test, so the preparation has to build one instead of
  // loading it.
  std::filesystem::remove(library() / "search-copy.bin");
  {
    auto db = std::move(db::open_library_database(library()).value());
    db.execute("DELETE FROM image_embeddings");
    std::vector<float> v(search::vector_index::kDimensions, 0.0f);
    for (int i = 1; i <= 30; ++i) {
      v[static_cast<std::size_t>(i)] = 1.0f;
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, i).bind_blob(2, db::vector_blob(v)).run();
    }
  }
  search::vector_index::clear_vector_index();
  search::vector_index::save_copies_from(1);
  // Called from the hooks as well as from the test, possibly on other threads, hence the lock
  // around the list of exits.
  const auto exited = [&] {
    std::lock_guard lock(f.exits.mutex);
    return !f.exits.codes.empty();
  };
  std::atomic<bool> building{false}, saved_after_exit{false};
  std::atomic<int> saves{0};
  // The preparation holds in its catalogue build until the exit has been delivered; an exit that
  // waits for it (as it must) lets it go on after a bound, to be interrupted.
  search::vector_index::set_before_catalogue_build_for_tests([&] {
    building = true;
    // Without this bound the two sides would wait for each other: the exit for the preparation,
    // and the preparation for the exit.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  });
  search::vector_index::set_before_save_for_tests([&] {
    // The check is made as a save begins, so a save that started before the exit was delivered is
    // not counted against it.
    if (exited()) saved_after_exit = true;
    ++saves;
  });
  search::prepare_in_background(library() / "data.db");
  const auto started = std::chrono::steady_clock::now();
  while (!building && std::chrono::steady_clock::now() - started < 10s) std::this_thread::sleep_for(5ms);
  // Makes sure the preparation is inside its catalogue build when the exit is requested.
  ASSERT_TRUE(building);
  EXPECT_TRUE(f.app.on_exit_requested(0));
  // The limit has to leave room for the 3 s the preparation may be held before the exit can get
  // past it.
  ASSERT_TRUE(f.exits.wait_for_one(20s));
  // A preparation left running builds the copy and saves it within milliseconds of going on.
  const auto exited_at = std::chrono::steady_clock::now();
  while (saves == 0 && std::chrono::steady_clock::now() - exited_at < 2s) std::this_thread::sleep_for(5ms);
  search::vector_index::wait_for_saved_copies();
  EXPECT_FALSE(saved_after_exit);
  // The hooks refer to locals of this test, so they are removed before it returns, after the saves
  // have ended.
  search::vector_index::set_before_catalogue_build_for_tests(nullptr);
  search::vector_index::set_before_save_for_tests(nullptr);
  search::vector_index::save_copies_from(20000);
  search::vector_index::clear_vector_index();
}

// A burst of writes grew the database's log while a reader held it; the process ends without
// closing its connections, so the exit itself leaves the log empty for the next start.
TEST(Shutdown, TheExitLeavesTheDatabaseLogEmpty) {
  Fixture f;
  ASSERT_EQ(f.app.setup(SetupHooks{}), std::nullopt);
  const auto log = library() / "data.db-wal";
  {
    auto writer = std::move(db::open_library_database(library()).value());
    writer.execute_batch("CREATE TABLE IF NOT EXISTS exit_blobs (b BLOB)");
    auto reader = db::open_database_reader(library() / "data.db");
    // SQLite takes a reader's snapshot at its first read, not at BEGIN, so the query after this is
    // what pins the log. While the snapshot is held, the log cannot be restarted from its
    // beginning and grows with the inserts.
    reader.execute_batch("BEGIN");
    ASSERT_GT(reader.query_int64("SELECT COUNT(*) FROM migrations").value_or(0), 0);
    // 80 blobs of 65536 bytes are 5,242,880 bytes, exactly 5 << 20. The page and frame headers in
    // the log put the file above that, as the check below expects.
    for (int i = 0; i < 80; ++i) writer.execute("INSERT INTO exit_blobs VALUES (zeroblob(65536))");
    reader.execute_batch("COMMIT");
    ASSERT_TRUE(db::close_database(std::move(writer)).ok());
  }
  // Checked before the exit, so that the empty log afterwards is the work of the exit and not of
  // the connections closed above.
  ASSERT_GT(std::filesystem::file_size(log), 5u << 20);
  EXPECT_TRUE(f.app.on_exit_requested(0));
  ASSERT_TRUE(f.exits.wait_for_one(10s));
  // file_size throws for a missing file, so the log has to remain in place with no content.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST(OpenLogFile, OpensTheAppLogAndReportsAMissingOne) {
  test::TempDir data_home;
  ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  auto host = std::make_shared<test::FakeAppHandle>();
  commands::Dispatcher dispatcher;
  register_shell_commands(dispatcher);
  AppServices services;
  services.app = host;
  const auto& row = *commands::find_command("open_log_file");
  // Below the temporary XDG_DATA_HOME, so the test neither reads nor creates logs in the user's
  // own data directory.
  auto log_dir = data_home.path() / "com.lumenfold.client.app" / "logs";

  auto missing = dispatcher.execute(row, json::object(), false, services);
  EXPECT_FALSE(missing.ok);
  // The whole object is compared, so an extra key in the error, such as a technical detail, would
  // fail the test.
  EXPECT_EQ(missing.value, (json{{"method_name", "open_log_file"},
                                 {"display_message", "Unable to open log file"},
                                 {"action", "Please try again or restart the application"}}));
  EXPECT_TRUE(std::filesystem::is_directory(log_dir));  // created, the file is not
  EXPECT_FALSE(std::filesystem::exists(log_dir / "app.log"));
  EXPECT_TRUE(host->opened.empty());

  std::ofstream(log_dir / "app.log") << "line\n";
  auto opened = dispatcher.execute(row, json::object(), false, services);
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.value.is_null());
  // The fake handle records what it was asked to open. One entry means that the earlier call, with
  // no file there, did not reach it.
  EXPECT_EQ(host->opened, std::vector<std::string>{"path:" + (log_dir / "app.log").string()});

  // With the file present, the refusal now comes from the desktop's opener, and the user sees the
  // same message as for a missing file.
  host->open_failure = "no handler for text/plain";
  auto refused = dispatcher.execute(row, json::object(), false, services);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["display_message"], "Unable to open log file");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrova::desktop
