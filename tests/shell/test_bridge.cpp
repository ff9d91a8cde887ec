// The Bridge: held calls, the serial executor of inline rows, task rows in parallel, the
// front end's grant for shell services, and events and channels back to the page.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <fstream>
#include <future>
#include <set>

#include "base/app_state.h"
#include "base/runtime.h"
#include "shell/bridge.h"
#include "support/fake_app_handle.h"
#include "support/paths.h"

namespace kestrova::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Members are built in the order written, which matters because `make_bridge` is handed `async`
// and `host`, so both must come before `bridge`. A test registers its command bodies first and
// then calls `start()`. Until `start()` hands over the services, the Bridge holds back its
// replies.
struct Fixture {
  AsyncRuntime async;
  std::shared_ptr<test::FakeAppHandle> host = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<Bridge> bridge = make_bridge(async, host);

  void start() {
    auto services = std::make_shared<AppServices>();
    services->state = std::make_shared<AppState>();
    bridge->start(services);
  }

  // Turns the Bridge's callback reply into a plain return value by blocking on a future. The
  // defaults stand for the main window and the app's own origin, so a test names them just when it
  // wants a refusal. Call `start()` first: an unstarted Bridge holds the call and no reply comes.
  Reply call(std::string cmd, json args = json::object(), std::string window = "main", bool app_origin = true) {
    std::promise<Reply> promise;
    Call c;
    c.cmd = std::move(cmd);
    c.args = std::move(args);
    c.window_label = std::move(window);
    c.from_app_origin = app_origin;
    // The handler refers to the local promise by reference, so this function has to stay in its
    // frame until the reply is in. The `get()` at the end does that.
    bridge->submit(std::move(c), [&](Reply r) { promise.set_value(std::move(r)); });
    auto future = promise.get_future();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a `Reply`.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

// A call whose arguments hold `depth` levels of brackets in all (the message object included).
std::string nested_call(std::size_t depth) {
  // The two fixed objects count as levels, so `nested_call(4)` writes two brackets: message, args,
  // `[`, `[`. `depth` must be at least 2, since the unsigned subtraction would wrap round below
  // that.
  std::size_t inner = depth - 2;  // the message object and the args object
  return R"({"cmd":"list_folders","args":{"a":)" + std::string(inner, '[') + std::string(inner, ']') + "}}";
}

TEST(CallMessages, NestingIsCappedBeforeAnyValueIsBuilt) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The first two rows sit on either side of the limit, one exactly at it and one a level above.
  // The later rows fix what counts as a call: `cmd` is required, while `args` may be absent or
  // null.
  const std::vector<Case> cases = {
      {nested_call(kMaxCallNesting), true},
      {nested_call(kMaxCallNesting + 1), false},
      {nested_call(100'000), false},
      // Brackets inside strings are text, not nesting; an escaped quote does not end the string.
      {R"({"cmd":"list_folders","args":{"a":")" + std::string(100'000, '[') + R"(\"["}})", true},
      {R"({"cmd":"list_folders"})", true},
      {R"({"cmd":"list_folders","args":null})", true},
      {R"({"args":{}})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ParsedCall parsed = parse_call_message(c.text);
    // The text is cut to 80 characters because some cases hold 100,000 brackets and would flood
    // the test log.
    EXPECT_EQ(parsed.call.has_value(), c.accepted) << c.text.substr(0, 80) << ": " << parsed.failure;
    if (parsed.call) {
      EXPECT_EQ(parsed.call->cmd, "list_folders");
      // Also holds for the accepted cases with no `args` or a null one, so code behind the parser
      // can look up keys without checking the kind first.
      EXPECT_TRUE(parsed.call->args.is_object());
    }
  }
  // The number in this text is written out, so a change to `kMaxCallNesting` has to be matched
  // here.
  EXPECT_EQ(parse_call_message(nested_call(100'000)).failure, "the call is nested deeper than 256 levels");
}

// The reply's text is the JSON library's own dump of the envelope, byte for byte, whatever the
// value holds: escapes, UTF-8 and bytes that are not UTF-8, every kind of number, nesting.
TEST(ReplyText, IsTheLibrarysDumpOfTheEnvelope) {
  // Two ways to break UTF-8: 0xE9 opens a three-byte sequence but is followed by a slash, and 0xFF
  // can't occur in UTF-8 at all. The library's default dump throws on such bytes, which is why the
  // expected text below asks for `replace`.
  const std::string not_utf8 = std::string("caf") + static_cast<char>(0xE9) + "/x" + static_cast<char>(0xFF);
  json page = json::array();
  for (int i = 0; i < 3; ++i) {
    page.push_back({{"id", i}, {"path", "/photos/img00000" + std::to_string(i) + ".jpg"}, {"distance", 0.1 * i},
                    {"thumbnail_path", nullptr}, {"is_indexed", i % 2 == 0}});
  }
  // Picks values where a hand-written serialiser could drift from the library: the ends of the
  // integer ranges, `-0.0` against `0.0`, a float widened to double with its long tail of digits,
  // and NaN and infinity, which the library writes as null.
  const std::vector<json> values = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 0.1,
      1e-5, 1.5e300, -2.25, std::nan(""), std::numeric_limits<double>::infinity(), static_cast<double>(0.3f), "",
      "plain", "quote \" and back\\slash", "tab\tnew\nline\x01\x1f", "\x7f del", "caf\xc3\xa9 \xe2\x82\xac",
      not_utf8, json::object(), json::array(), json{{"b", 1}, {"a", {{"z", json::array({1, "two", 3.5})}}}},
      json{{not_utf8, not_utf8}, {"k\"ey", 2}}, page, json::binary({1, 2, 3}),
  };
  for (const auto& value : values) {
    for (const bool ok : {true, false}) {
      // The library's objects keep their keys sorted, so the expected text is
      // `{"ok":true,"value":...}` on success but `{"error":...,"ok":false}` on failure.
      // `reply_text` has to put `error` before `ok` to match.
      const json envelope = ok ? json{{"ok", true}, {"value", value}} : json{{"ok", false}, {"error", value}};
      EXPECT_EQ(reply_text(Reply{ok, value}), envelope.dump(-1, ' ', false, json::error_handler_t::replace))
          << value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
}

TEST(Bridge, InlineRowsRunOneAtATimeAwayFromTheCaller) {
  Fixture f;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> threads;
  // Counts how many bodies are inside at once and notes the thread of each run. The lock around
  // the set is needed because bodies would run on several threads if the serial rule were broken.
  auto body = [&](AppServices&, const json&) -> Result<json> {
    int now = ++running;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(ids_mutex);
      threads.insert(std::this_thread::get_id());
    }
    // Keeps the body busy long enough for a second one to overlap it. With an instant body, `most`
    // could stay at 1 even on a parallel executor.
    std::this_thread::sleep_for(20ms);
    --running;
    return json(true);
  };
  f.bridge->command_bodies().add("list_folders", body);
  f.bridge->command_bodies().add("list_watermarks", body);
  f.start();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 6; ++i) {
    // Shared, because the loop variable is gone before the reply arrives; the handler's copy keeps
    // the promise alive until then.
    auto promise = std::make_shared<std::promise<Reply>>();
    replies.push_back(promise->get_future());
    // Alternates between two commands, so the test shows one queue for inline rows in general and
    // not one queue per command.
    f.bridge->submit({i % 2 ? "list_folders" : "list_watermarks"}, [promise](Reply r) { promise->set_value(r); });
  }
  // Waiting for all six replies first means that the bodies have done their counting before `most`
  // and `threads` are read.
  for (auto& r : replies) EXPECT_TRUE(r.get().ok);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Bridge, TaskRowsRunConcurrently) {
  Fixture f;
  // Each body waits until the other one has started: only concurrent execution finishes.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto body = [&](AppServices&, const json&) -> Result<json> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other body enter and count itself. If the rows
    // ran one after the other, the first would give up after 5 seconds and answer false. That is
    // shorter than the 10 seconds in `Fixture::call`, so the failure shows up as a wrong value.
    bool both = cv.wait_for(lock, 5s, [&] { return arrived == 2; });
    return json(both);
  };
  f.bridge->command_bodies().add("has_app_key", body);
  f.bridge->command_bodies().add("get_user_info", body);
  f.start();
  // `call` blocks until its reply, so each call needs a thread of its own for the two to be under
  // way together.
  auto first = std::async(std::launch::async, [&] { return f.call("has_app_key"); });
  auto second = std::async(std::launch::async, [&] { return f.call("get_user_info"); });
  EXPECT_EQ(first.get().value, json(true));
  EXPECT_EQ(second.get().value, json(true));
}

TEST(Bridge, CallsWaitForTheSetupStep) {
  Fixture f;
  std::promise<Reply> promise;
  // Even a command that doesn't exist gets no early answer: the failure text comes after
  // `start()`, just as a real result would.
  f.bridge->submit({"nonexistent_command"}, [&](Reply r) { promise.set_value(r); });
  auto future = promise.get_future();
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  f.start();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  Reply reply = future.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json("Command nonexistent_command not found"));
}

TEST(Bridge, ShellServicesFollowTheGrant) {
  Fixture f;
  f.start();
  struct Case {
    const char* cmd;
    json args;
    std::string window;
    bool app_origin;
    json expected;  // the failure text; null = allowed
  };
  // The first three rows repeat one allowed call and change one thing at a time, the window and
  // then the origin. The opener rows show that the URL's scheme matters too: https and mailto pass
  // here, file and javascript don't.
  const Case cases[] = {
      {"plugin:dialog|ask", {{"message", "Delete?"}}, "main", true, nullptr},
      {"plugin:dialog|ask", {{"message", "Delete?"}}, "other", true, "dialog.ask not allowed on window other"},
      {"plugin:dialog|ask", {{"message", "Delete?"}}, "main", false, "dialog.ask not allowed on window main"},
      {"plugin:fs|write_file", {{"path", "/tmp/x"}}, "main", true, "fs.write_file not allowed"},
      {"plugin:deep-link|register", json::object(), "main", true, "deep-link.register not allowed"},
      {"plugin:opener|open_url", {{"url", "https://kestrova.app/account"}}, "main", true, nullptr},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, "main", true, nullptr},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "main", true,
       "opener.open_url: file:///etc/passwd is not allowed by the opener scope"},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "main", true,
       "opener.open_url: javascript:alert(1) is not allowed by the opener scope"},
      {"plugin:window|title", json::object(), "main", true, "window.title is not supported by this shell"},
  };
  for (const auto& c : cases) {
    Reply reply = f.call(c.cmd, c.args, c.window, c.app_origin);
    if (c.expected.is_null()) {
      EXPECT_TRUE(reply.ok) << c.cmd << " " << reply.value.dump();
    } else {
      EXPECT_FALSE(reply.ok) << c.cmd;
      EXPECT_EQ(reply.value, c.expected) << c.cmd;
    }
  }
  // Checks the side effect as well as the reply: the two refused URLs must not have reached the
  // host.
  EXPECT_EQ(f.host->opened, (std::vector<std::string>{"url:https://kestrova.app/account", "url:mailto:a@b.c"}));
  EXPECT_EQ(f.call("plugin:os|locale").value, json("de-CH"));
}

TEST(Bridge, OnlyPickedFilesAreReadable) {
  Fixture f;
  f.start();
  test::TempDir dir;
  auto picked = dir.path() / "mark.png";
  auto other = dir.path() / "other.png";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // Bridge is asked to read them.
  std::ofstream(picked, std::ios::binary) << "PNG";
  std::ofstream(other, std::ios::binary) << "PNG";
  // The same path is refused here and allowed after the dialog has returned it, so the pick is
  // what grants the read.
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", picked.string()}}).ok);
  f.host->open_answers.push_back(picked.string());
  EXPECT_EQ(f.call("plugin:dialog|open", {{"multiple", false}}).value, json(picked.string()));
  Reply read = f.call("plugin:fs|read_file", {{"path", picked.string()}});
  ASSERT_TRUE(read.ok);
  // The file comes back as an array of byte values: P is 80, N is 78, G is 71.
  EXPECT_EQ(read.value, json({80, 78, 71}));
  // Lies in the same folder as the picked file and is still refused, so a pick opens one file and
  // not its folder.
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", other.string()}}).ok);
  EXPECT_TRUE(f.bridge->path_was_picked(picked));
}

TEST(Bridge, EventsAndChannelsReachEveryListener) {
  Fixture f;
  f.start();
  std::mutex m;
  std::vector<std::string> seen;
  auto subscribe = [&](std::string who) {
    Listener l;
    // `who` is copied because it is a parameter that ends with `subscribe`, while `m` and `seen`
    // are locals of the test and can be shared by reference.
    l.on_event = [&, who](std::string_view event, const json& payload) {
      std::lock_guard lock(m);
      seen.push_back(who + " " + std::string(event) + " " + payload.dump());
    };
    l.on_channel_message = [&, who](std::uint64_t id, const json& message) {
      std::lock_guard lock(m);
      seen.push_back(who + " channel " + std::to_string(id) + " " + message.dump());
    };
    return f.bridge->subscribe(std::move(l));
  };
  auto a = subscribe("a");
  auto b = subscribe("b");
  // Subsystems emit through the services' event sink, which is the Bridge.
  f.bridge->services()->events->emit("folder-changed", json::object());
  f.bridge->services()->send_to_channel("__CHANNEL__:7", {{"downloaded", 1}});
  // From here on `b` is alone, so `queue-status` is expected once. The later message to `not a
  // channel` has no valid id and must leave no entry at all.
  f.bridge->unsubscribe(a);
  f.bridge->emit("queue-status", {{"pending_count", 0}});
  f.bridge->services()->send_to_channel("not a channel", 1);
  // Compared straight after the last send with no waiting, so the test relies on listeners having
  // run by the time `emit` and `send_to_channel` return. The order also pins that `a`, subscribed
  // first, is told first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a folder-changed {}", "b folder-changed {}", "a channel 7 {\"downloaded\":1}",
                                            "b channel 7 {\"downloaded\":1}", "b queue-status {\"pending_count\":0}"}));
  // The listener refers to `m` and `seen`, which are destroyed before the fixture, so it must be
  // gone before the test ends.
  f.bridge->unsubscribe(b);
}

TEST(Bridge, ChosenMenuItemIsToldOnItsChannel) {
  Fixture f;
  f.start();
  std::promise<std::pair<std::uint64_t, json>> told;
  Listener l;
  // A promise can be set just once, so a second channel message would throw here instead of
  // passing unnoticed.
  l.on_channel_message = [&](std::uint64_t id, const json& message) { told.set_value({id, message}); };
  f.bridge->subscribe(std::move(l));
  Reply menu = f.call("plugin:menu|new", {{"items",
                                           {{{"id", "open"}, {"text", "Open"}, {"channel", "__CHANNEL__:3"}},
                                            {{"id", "delete"}, {"text", "Delete"}, {"channel", "__CHANNEL__:4"}}}}});
  ASSERT_TRUE(menu.ok);
  // Counts from zero, so 1 picks the second item, `delete`, whose channel is 4. It has to be set
  // before the popup call, which is where the choice is made.
  f.host->menu_choice = 1;
  EXPECT_TRUE(f.call("plugin:menu|popup", {{"rid", menu.value}}).ok);
  auto [id, message] = told.get_future().get();
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(message, (json{{"id", "delete"}}));
}

}  // namespace
}  // namespace kestrova::bridge
