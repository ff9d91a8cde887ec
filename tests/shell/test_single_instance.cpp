/*
 * Covers how the program is launched and how it launches others: one running instance per
 * directory with later launches handed to it, the wire form of that message, recognition of deep
 * links, and opening of targets in outside programs. The instance tests use a temporary directory
 * each, so they cannot meet one another's lock. Delivery and detached children finish in their own
 * time, so those tests wait with a deadline.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "support/paths.h"

namespace kestrova::single_instance {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  test::TempDir dir;
  // Declared before first, so these outlive the instance whose callback uses them. The lock taken
  // further down is released before first is destroyed, so a late callback is not left blocked on
  // the mutex.
  std::mutex m;
  std::condition_variable cv;
  std::vector<LaunchMessage> received;
  auto first = acquire(dir.path(), {{"kestrova"}, "/"}, [&](LaunchMessage msg) {
    std::lock_guard lock(m);
    received.push_back(std::move(msg));
    cv.notify_all();
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(first));

  // The scheme link and the embedded quotes must survive encoding and decoding unchanged.
  const LaunchMessage second{{"kestrova", "kestrova://asset/x", "a \"quoted\" arg"}, "/home/someone"};
  auto outcome = acquire(dir.path(), second, nullptr);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(outcome))
      << (std::holds_alternative<Failed>(outcome) ? std::get<Failed>(outcome).message : "");

  std::unique_lock lock(m);
  // The predicate is tested before sleeping, so a message that arrived before this wait is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, second.args);
  EXPECT_EQ(received[0].cwd, second.cwd);
}

TEST(SingleInstanceTest, LockIsFreeAgainOnceTheFirstInstanceEnds) {
  test::TempDir dir;
  {
    // The inner scope matters: destroying the Primary is what gives up the lock for the second
    // acquire.
    auto first = acquire(dir.path(), {{"kestrova"}, "/"}, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(first));
  }
  auto again = acquire(dir.path(), {{"kestrova"}, "/"}, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(again));
}

TEST(SingleInstanceTest, WireFormRejectsWhatIsNotALaunch) {
  LaunchMessage out;
  EXPECT_TRUE(decode(encode({{"a", "b"}, "/x"}), out));
  EXPECT_EQ(out.args, (std::vector<std::string>{"a", "b"}));
  // Refused are empty text, a non-object, missing args, args that are not an array of strings, and
  // an object lacking its closing brace.
  for (std::string_view bad : {"", "[]", "{}", R"({"args": "x"})", R"({"args": [1]})", "{\"args\": [\"a\"]"}) {
    EXPECT_FALSE(decode(bad, out)) << bad;
  }
}

TEST(DeepLinkTest, OnlyTheApplicationsSchemeCounts) {
  // The scheme must stand at the very start and be followed by "://". Its letter case does not
  // matter.
  EXPECT_TRUE(config::is_deep_link("kestrova://asset/x"));
  EXPECT_TRUE(config::is_deep_link("KESTROVA://asset/x"));
  EXPECT_FALSE(config::is_deep_link("kestrova"));
  EXPECT_FALSE(config::is_deep_link("kestrovax://asset"));
  EXPECT_FALSE(config::is_deep_link("/home/kestrova://"));
  EXPECT_FALSE(config::is_deep_link("--mcp"));
}

TEST(OpenerTest, TargetReachesTheChildAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  const fs::path marker = dir.path() / "pwned";
  // If a shell were to parse this text, the semicolon or the $( ) would create the marker file.
  const std::string target = "a b; touch " + marker.string() + " $(touch " + marker.string() + ")";
  // The script is fixed text: "sh" becomes $0, the target $1 and the output path $2, so the target
  // is data and not script. An empty result means the launch succeeded.
  ASSERT_FALSE(opener::spawn_detached({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", target, out.string()})
                   .has_value());
  // The detached shell creates the file, then writes it: read until it holds the whole argument.
  std::string got;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       got != target && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    std::ifstream in(out);
    // Replaces the previous attempt. A file that does not exist yet reads as empty, and the loop
    // goes on.
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got, target);
  EXPECT_FALSE(fs::exists(marker));
  // Although the child is detached, a program that cannot be started is still reported to the
  // caller.
  EXPECT_TRUE(opener::spawn_detached({"/nonexistent/program"}).has_value());
}

TEST(OpenerTest, OnlyWebAddressesOpen) {
  for (std::string_view ok : {"https://example.com", "http://x", "mailto:a@b", "tel:123"}) {
    EXPECT_TRUE(opener::is_openable_url(ok)) << ok;
  }
  // Upper-case HTTPS is refused: unlike the deep link test, this check is case-sensitive.
  for (std::string_view bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/x", "HTTPS://x", ""}) {
    EXPECT_FALSE(opener::is_openable_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrova::single_instance
