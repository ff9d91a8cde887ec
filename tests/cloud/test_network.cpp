// The cloud request family against the fake cloud: what each endpoint sends, how replies and
// failures are sorted, the per-origin back-off driven by a fake clock, the error mapping, and
// the JSON records.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "cloud/network.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

using network::RemoteCredential;
using std::chrono::seconds;

// Time for the back-off code stands still until a test calls advance, so the edge of a window can
// be tested to the millisecond. The lock is there because requests, and with them read, may run on
// a second thread.
struct FakeClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex);
    now += by;
  }
  std::chrono::steady_clock::time_point read() {
    std::lock_guard lock(mutex);
    return now;
  }
};

// Gives each test its own fake cloud, a stopped clock and a developer key that the cloud accepts,
// so a 401 in these tests points to a key that was not sent or not accepted rather than to missing
// setup.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // From here on a back-off window ends only when a test moves the clock. The delays that the
    // fake puts into its replies still pass in real time.
    network::set_backoff_clock_for_tests([this] { return clock.read(); });
    env.cloud.accept_app_key("dev-key");
  }

  // The two bases differ in what the fake records: api("/user") arrives as "/api/user", while
  // index("/sync/pull") arrives as "/sync/pull" with no prefix.
  std::string api(const std::string& path) const { return env.cloud.api_url() + path; }
  std::string index(const std::string& path) const { return env.cloud.index_url() + path; }

  test::CloudEnv env;
  FakeClock clock;
  const RemoteCredential key = RemoteCredential::developer_key("dev-key");
};

// Builds a counted failure without touching the network, so a test can open or lengthen a window
// by handing it straight to record_remote_outcome.
ContextError dns_failure() {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Transport;
  cause.transport = TransportKind::Dns;
  cause.text = "dns failed";
  return ContextError::from_cause(cause);
}

// ---- what each endpoint sends ----------------------------------------------------------------

TEST_F(NetworkTest, EveryEndpointSendsItsMethodPathHeadersAndBody) {
  // The two raw bytes 0x01 and 0xff must show up in the expected body as "01ff", and the absent
  // text as an explicit null rather than a left-out key.
  network::GetEmbeddingRequest embedding{"req-1", "image", {network::hex_encode("\x01\xff")}, std::nullopt,
                                         {{"image", "fp1"}}};
  network::GetFaceEmbeddingRequest faces{"req-2", {"00"}};
  // An empty content_type means that the header must be absent, not blank. The body is compared as
  // text, so key order and spacing count as part of the format.
  struct Case {
    const char* name;
    std::function<network::ReplyOutcome()> call;
    const char* method;
    const char* path;
    const char* query;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
  };
  // The caller of the sync pull gives only the device and the cursor, so limit=50 comes from the
  // request function itself. The space in "device 1" becomes a plus in the query, unlike the %20
  // that ids in paths get.
  const std::vector<Case> cases = {
      {"embeddings", [&] { return network::request_embeddings(api("/embeddings"), key, embedding); }, "POST",
       "/api/embeddings", "",
       R"({"request_id":"req-1","request_type":"image","image_bytes":["01ff"],"text":null,"media":[{"media_type":"image","fingerprint":"fp1"}]})",
       "application/json"},
      {"faces", [&] { return network::request_face_embeddings(api("/embed_faces"), key, faces); }, "POST",
       "/api/embed_faces", "", R"({"request_id":"req-2","image_bytes":["00"]})", "application/json"},
      {"revoke", [&] { return network::request_auth_revoke(api("/auth/revoke"), key, "r-1"); }, "POST",
       "/api/auth/revoke", "", R"({"refresh_token":"r-1"})", "application/json"},
      {"validate", [&] { return network::request_auth_validate(api("/auth/validate"), key); }, "POST",
       "/api/auth/validate", "", "{}", "application/json"},
      {"user", [&] { return network::request_user_info(api("/user"), key); }, "GET", "/api/user", "", "", std::nullopt},
      // The fake's outputs endpoint reads a real upload; any accepting endpoint shows the shape.
      {"upload",
       [&] { return network::request_output_upload(index("/providers/onedrive/disconnect"), key, "--b\r\nx\r\n--b--", "b"); },
       "POST", "/providers/onedrive/disconnect", "", "--b\r\nx\r\n--b--", "multipart/form-data; boundary=b"},
      {"index service",
       [&] {
         return network::request_index_service("POST", index("/providers/onedrive/disconnect"), key,
                                               nlohmann::json{{"a", 1}}, "/providers/onedrive/disconnect");
       },
       "POST", "/providers/onedrive/disconnect", "", R"({"a":1})", "application/json"},
      {"sync pull", [&] { return network::request_sync_pull(index("/sync/pull"), key, "device 1", -5); }, "GET",
       "/sync/pull", "device_id=device+1&after=-5&limit=50", "", std::nullopt},
      {"commands pull", [&] { return network::request_commands_pull(network::commands_pull_url("dev"), key, 10); },
       "GET", "/commands/pull/dev", "limit=10", "", std::nullopt},
      {"complete",
       [&] { return network::request_command_complete(network::command_complete_url("c1"), key, {{"ok", true}}); },
       "POST", "/commands/c1/complete", "", R"({"ok":true})", "application/json"},
      {"push", [&] { return network::request_sync_push(index("/sync/push"), key, {{"changes", 0}}); }, "POST",
       "/sync/push", "", R"({"changes":0})", "application/json"},
  };
  {
    // The fake index service completes only commands it handed out.
    std::lock_guard lock(env.cloud.state().mutex);
    // The device "dev" and the id "c1" match the "commands pull" and "complete" cases. The pull
    // hands the command out and so has to stay ahead of the completion in the table.
    env.cloud.state().sync.enqueue_command("dev", "media.open", nlohmann::json::object(), "c1");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty log lets the size check below prove that one call makes exactly one
    // request, with no silent retry.
    env.cloud.clear_requests();
    auto reply = c.call();
    ASSERT_TRUE(reply.ok()) << reply.error().full_text();
    EXPECT_EQ(reply.value()->status(), 200);
    auto requests = env.cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    // The count is checked besides the value because a header sent twice could still show the
    // right value when looked up by name.
    EXPECT_EQ(r.header_count("x-app-key"), 1u);
    EXPECT_EQ(r.header("x-app-key"), "dev-key");
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    // Some HTTP clients add "Expect: 100-continue" to a body by themselves and then wait for the
    // server's go-ahead; these calls must not.
    EXPECT_EQ(r.header_count("Expect"), 0u);
  }
}

// User info goes through a client that is kept between calls, index service calls through one made
// for the call. The fake's connection number for each request tells the two apart.
TEST_F(NetworkTest, SharedClientReusesItsConnectionAndDedicatedOnesDoNot) {
  for (int i = 0; i < 3; ++i) {
    auto reply = network::request_user_info(api("/user"), key);
    ASSERT_TRUE(reply.ok());
    // The body is read to its end because an HTTP/1.1 connection can carry the next request only
    // after the previous reply has been consumed.
    ASSERT_TRUE(reply.value()->read_all(1 << 20).ok());
  }
  auto shared = env.cloud.requests_to("/api/user");
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[0].connection, shared[2].connection);
  for (int i = 0; i < 2; ++i) {
    auto reply = network::request_index_service("GET", index("/sync/pull"), key, std::nullopt, "/sync/pull");
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply.value()->read_all(1 << 20).ok());
  }
  auto dedicated = env.cloud.requests_to("/sync/pull");
  ASSERT_EQ(dedicated.size(), 2u);
  EXPECT_NE(dedicated[0].connection, dedicated[1].connection);
}

TEST_F(NetworkTest, ReimagineSendsAFreshRequestIdEveryCallAndNullAspectRatio) {
  // The id set here must not reach the wire: request_reimagine puts a new one in its place on each
  // call, so two calls with the same record can be told apart.
  network::ReimagineRequest body{"ignored", "aGVsbG8=", "a cat", true, std::nullopt};
  ASSERT_TRUE(network::request_reimagine(api("/reimagine"), key, body).ok());
  ASSERT_TRUE(network::request_reimagine(api("/reimagine"), key, body).ok());
  auto requests = env.cloud.requests_to("/api/reimagine");
  ASSERT_EQ(requests.size(), 2u);
  auto first = nlohmann::json::parse(requests[0].body);
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_NE(first["request_id"], second["request_id"]);
  EXPECT_NE(first["request_id"], "ignored");
  // These two checks recognise a random UUID in its usual 8-4-4-4-12 form: 36 characters, with the
  // version digit at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(first["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["request_id"].get<std::string>()[14], '4');
  // The id differs on each run, so the expected text is built around the one that was sent. The
  // rest is fixed, including the null for a missing aspect ratio.
  std::string expected = R"({"request_id":")" + first["request_id"].get<std::string>() +
                         R"(","image_bytes":"aGVsbG8=","prompt":"a cat","rewrite":true,"aspect_ratio":null})";
  EXPECT_EQ(requests[0].body, expected);
}

// The kind of credential picks the header, and the two headers exclude each other: a token goes
// out only as Authorization, a developer key only as x-app-key.
TEST_F(NetworkTest, AccessTokenGoesAsBearerAndNeverAsAppKey) {
  std::string token = env.cloud.issue_access_token();
  auto reply = network::request_user_info(api("/user"), RemoteCredential::access_token(token));
  ASSERT_TRUE(reply.ok());
  auto r = env.cloud.requests_to("/api/user").at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(r.header_count("x-app-key"), 0u);
}

// A carriage return and line feed inside a header value would end that header and start another.
// The key is dropped whole instead of being trimmed, and the request still goes out without it,
// which is why the fake answers 401.
TEST_F(NetworkTest, CredentialWithControlCharacterIsNeverPutIntoAHeader) {
  auto reply = network::request_user_info(api("/user"), RemoteCredential::developer_key("dev-key\r\nX-Evil: 1"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().first_status()->status, 401);
  auto r = env.cloud.requests_to("/api/user").at(0);
  EXPECT_EQ(r.header_count("x-app-key"), 0u);
  EXPECT_EQ(r.header_count("X-Evil"), 0u);
}

// An id has to stay a single path segment, so its slash becomes %2F, and a question mark becomes
// %3F so that it can't start a query. Dots need no encoding, which leaves "../x" as "..%2Fx".
TEST_F(NetworkTest, IdsInPathsArePercentEncoded) {
  EXPECT_EQ(network::commands_pull_url("a/b c?"), env.cloud.index_url() + "/commands/pull/a%2Fb%20c%3F");
  EXPECT_EQ(network::command_complete_url("../x"), env.cloud.index_url() + "/commands/..%2Fx/complete");
}

// ---- redirects ----------------------------------------------------------------------------------

TEST_F(NetworkTest, RedirectToAnotherOriginDropsTheCredential) {
  fake_cloud::FakeCloud other;
  // The second cloud accepts the same key on purpose. If it didn't, the 401 below would appear
  // even when the key had been passed on.
  other.accept_app_key("dev-key");
  fake_cloud::Reply redirect;
  redirect.status = 302;
  redirect.headers.emplace_back("Location", other.api_url() + "/user");
  env.cloud.script("GET", "/api/user", redirect);
  auto reply = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().first_status()->status, 401);  // the other origin saw no key
  auto seen = other.requests_to("/api/user");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_count("x-app-key"), 0u);
  EXPECT_EQ(seen[0].header_count("Authorization"), 0u);
}

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The search stops through the loop condition rather than a return, so the list is freed on this
  // path as well.
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be ruled out before its
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(NetworkTest, NoCredentialOverPlainHttpToAHostOtherThanLoopback) {
  auto address = non_loopback_ipv4();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 interface on this machine";
  // Listening on all interfaces makes the fake reachable under the machine's own network address,
  // which the client has to treat as a foreign host although the traffic stays on this machine.
  fake_cloud::FakeCloud lan("0.0.0.0");
  lan.accept_app_key("dev-key");
  auto reply = network::request_user_info(fmt::format("http://{}:{}/api/user", *address, lan.port()), key);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().first_status()->status, 401);
  // The request itself is not blocked. It arrives once, only without the key.
  ASSERT_EQ(lan.count("/api/user"), 1u);
  EXPECT_EQ(lan.requests_to("/api/user")[0].header_count("x-app-key"), 0u);
}

TEST_F(NetworkTest, SameOriginRedirectIsFollowedWithTheCredential) {
  fake_cloud::Reply redirect;
  redirect.status = 302;
  // This Location has no scheme or host, so it resolves against the URL just requested and stays
  // on the same origin, where the key may be sent again.
  redirect.headers.emplace_back("Location", "/api/user");
  env.cloud.script("GET", "/api/old-user", redirect);
  auto reply = network::request_user_info(api("/old-user"), key);
  ASSERT_TRUE(reply.ok()) << reply.error().full_text();
  EXPECT_EQ(reply.value()->status(), 200);
  EXPECT_EQ(env.cloud.requests_to("/api/user").at(0).header("x-app-key"), "dev-key");
}

TEST_F(NetworkTest, MoreThanFiveRedirectsFail) {
  fake_cloud::Reply loop;
  loop.status = 302;
  loop.headers.emplace_back("Location", "/api/user");
  // A scripted reply answers one request. The first request and five followed redirects use up all
  // six, and the sixth redirect is the one refused, so the fake must have seen exactly six
  // requests.
  for (int i = 0; i < 6; ++i) env.cloud.script("GET", "/api/user", loop);
  auto reply = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().outer().transport, TransportKind::TooManyRedirects);
  EXPECT_EQ(env.cloud.count("/api/user"), 6u);
}

TEST_F(NetworkTest, IndexServiceHandsARedirectBackAsTheReply) {
  fake_cloud::Reply redirect;
  redirect.status = 302;
  // Names under .invalid never resolve, so following this redirect would fail the call instead of
  // giving back a 302. The caller gets the status and the Location to act on.
  redirect.headers.emplace_back("Location", "https://elsewhere.invalid/x");
  env.cloud.script("GET", "/providers/onedrive/browse", redirect);
  auto reply = network::request_index_service("GET", index("/providers/onedrive/browse"), key, std::nullopt,
                                              "/providers/onedrive/browse");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value()->status(), 302);
  EXPECT_EQ(reply.value()->header("Location"), "https://elsewhere.invalid/x");
}

// ---- outcome classes and the back-off --------------------------------------------------------

TEST_F(NetworkTest, StatusFailureKeepsTheReplyBody) {
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(404, {{"error", "gone"}}));
  auto reply = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(reply.ok());
  const ErrorCause* status = reply.error().first_status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 404);
  // The error cause keeps hold of the reply, so the body can still be read after the call has
  // failed.
  EXPECT_EQ(status->reply->read_all(1000).value(), R"({"error":"gone"})");
  // A 404 proves that the server is answering, so it must neither count as unavailable nor hold
  // back later requests to the origin.
  EXPECT_FALSE(network::is_remote_unavailable_error(reply.error()));
  EXPECT_FALSE(network::backoff_entry(api("/user")));
}

TEST_F(NetworkTest, CountedFailuresGiveGrowingWindowsCappedAtSixty) {
  const std::string url = api("/user");
  // The window starts at 10 s and doubles with each counted failure: 10, 20, 40, then 80 cut to
  // 60, where it stays.
  const int expected[] = {10, 20, 40, 60, 60, 60, 60};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // The clock doesn't move between rounds, so failures recorded inside an open window still
    // count and set a new window from the current time. The failure comes back wrapped, with
    // Unavailable as its outer cause and a message fit for the user.
    auto outcome = network::record_remote_outcome(url, dns_failure());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().outer().kind, ErrorCause::Kind::Unavailable);
    EXPECT_EQ(outcome.error().message(), "Waiting for connection");
    auto entry = network::backoff_entry(url);
    ASSERT_TRUE(entry);
    // The count stops at 6: the seventh round has i = 6, and min(7, 6) is 6.
    EXPECT_EQ(entry->failures, static_cast<std::uint32_t>(std::min(i + 1, 6)));
    EXPECT_EQ(*entry->retry_at - clock.read(), seconds(expected[i]));
    // Refusals change neither the count nor the window.
    EXPECT_FALSE(network::check_remote_backoff(url).ok());
    EXPECT_EQ(network::backoff_entry(url)->failures, entry->failures);
    EXPECT_EQ(network::backoff_entry(url)->retry_at, entry->retry_at);
  }
}

TEST_F(NetworkTest, FailingOriginIsHeldForTheWindowThenRequestsGoOutAgain) {
  // Collects the log lines of the whole outage, so the end of the test can check how often it was
  // reported.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  logging::add_sink_for_tests(sink);
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(503, {{"error", "down"}}));
  auto first = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(network::is_remote_unavailable_error(first.error()));
  EXPECT_EQ(env.cloud.count("/api/user"), 1u);

  // Within the window nothing goes out, on any path of the same origin.
  clock.advance(std::chrono::milliseconds(9999));
  // At 9999 ms the 10 s window has one millisecond left. The validate call is held too, because
  // the window belongs to scheme, host and port, not to the path that failed.
  EXPECT_FALSE(network::request_user_info(api("/user"), key).ok());
  EXPECT_FALSE(network::request_auth_validate(api("/auth/validate"), key).ok());
  EXPECT_EQ(env.cloud.requests().size(), 1u);

  // After it the next request goes out; it fails again and opens the next window.
  clock.advance(std::chrono::milliseconds(1));
  // The clock now stands exactly on retry_at, and at that moment a request is already let through.
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(503, {{"error", "still down"}}));
  auto second = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(network::is_remote_unavailable_error(second.error()));
  EXPECT_EQ(env.cloud.count("/api/user"), 2u);
  EXPECT_EQ(network::backoff_entry(api("/user"))->failures, 2u);

  // The next window is 20 s; after it one request gets through and the origin is restored.
  clock.advance(seconds(19));
  // With 19 of the 20 s gone the request is refused locally; the fake's count of 3 further down
  // confirms that it never went out.
  EXPECT_FALSE(network::request_user_info(api("/user"), key).ok());
  clock.advance(seconds(1));
  // No scripted reply is left, so the fake gives its normal answer. This success removes the
  // entry, and the next call runs with no window at all.
  EXPECT_TRUE(network::request_user_info(api("/user"), key).ok());
  EXPECT_EQ(env.cloud.count("/api/user"), 3u);
  EXPECT_FALSE(network::backoff_entry(api("/user")));
  EXPECT_TRUE(network::request_user_info(api("/user"), key).ok());

  std::vector<std::string> lines = sink->last_formatted();
  logging::remove_sink_for_tests(sink);
  int warnings = 0;
  int restored = 0;
  for (const auto& line : lines) {
    if (line.find("Remote service unavailable: http://127.0.0.1:" + std::to_string(env.cloud.port()) +
                  "; HTTP 503; retrying with backoff") != std::string::npos) {
      ++warnings;
    }
    if (line.find("Remote service connection restored: http://127.0.0.1:") != std::string::npos) ++restored;
  }
  // Two 503 replies give one warning, and two successes give one restored line: the log records
  // the change of state, not each request.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(restored, 1);
}

// Once the window has passed nothing holds a request back: a second request issued while the
// first is still waiting for its slow answer gets its own answer at once.
TEST_F(NetworkTest, AfterTheWindowARequestBesideOneInFlightIsAnsweredAtOnce) {
  (void)network::record_remote_outcome(api("/user"), dns_failure());
  clock.advance(seconds(10));
  fake_cloud::Reply slow = fake_cloud::Reply::json(200, env.cloud.state().user_info);
  // This is real time, unlike the window. It has to be well above the 2 s limit below, so that
  // waiting behind the first request would show.
  slow.delay = std::chrono::milliseconds(4000);
  env.cloud.script("GET", "/api/user", slow);
  std::thread first([&] { EXPECT_TRUE(network::request_user_info(api("/user"), key).ok()); });
  const auto asked = std::chrono::steady_clock::now();
  // Waits until the fake has logged the first request, so the second one is certain to start while
  // the first is in flight. The 5 s limit keeps a lost request from hanging the test.
  while (env.cloud.count("/api/user") == 0 && std::chrono::steady_clock::now() - asked < seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(env.cloud.count("/api/user"), 1u);
  const auto started = std::chrono::steady_clock::now();
  auto second = network::request_user_info(api("/user"), key);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(second.ok()) << second.error().full_text();
  // Queued behind the first request, this one would take close to 4 s; on its own it returns
  // almost at once.
  EXPECT_LT(took, seconds(2));
  first.join();
  EXPECT_FALSE(network::backoff_entry(api("/user")));
}

TEST_F(NetworkTest, OtherFailureClearsTheEntryAndTheNextCountedOneStartsAtTen) {
  const std::string url = api("/user");
  (void)network::record_remote_outcome(url, dns_failure());
  (void)network::record_remote_outcome(url, dns_failure());
  // Two failures in a row opened a 20 s window, so the clock must move that far before the 401 can
  // be fetched.
  clock.advance(seconds(20));
  env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(401, {{"error", "no"}}));
  auto reply = network::request_user_info(url, key);
  ASSERT_FALSE(reply.ok());
  EXPECT_FALSE(network::is_remote_unavailable_error(reply.error()));
  EXPECT_FALSE(network::backoff_entry(url));
  (void)network::record_remote_outcome(url, dns_failure());
  // The 401 showed that the origin can be reached and wiped the count. Without that, this third
  // failure would have opened a 40 s window.
  EXPECT_EQ(*network::backoff_entry(url)->retry_at - clock.read(), seconds(10));
}

TEST_F(NetworkTest, StatusesAndTransportFailuresMapToTheRightRecords) {
  struct Case {
    int status;
    bool unavailable;
  };
  // Of the 4xx statuses listed, 408, 425 and 429 ask for a later try and count as unavailable, as
  // do the listed 5xx ones. The rest are final answers.
  for (const Case& c : std::vector<Case>{{400, false}, {401, false}, {402, false}, {403, false}, {404, false},
                                         {408, true}, {425, true}, {429, true}, {500, true}, {503, true}, {599, true}}) {
    SCOPED_TRACE(c.status);
    // Without the reset, the window opened by one counted status would refuse the next case's
    // request before it reached the fake.
    network::reset_backoff_for_tests();
    env.cloud.script("GET", "/api/user", fake_cloud::Reply::json(c.status, nlohmann::json::object()));
    auto reply = network::request_user_info(api("/user"), key);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(network::backoff_entry(api("/user")).has_value(), c.unavailable);
    AppError error = network::remote_request_error(reply.error(), "get_user_info", "Shown", "Hint");
    if (c.unavailable) {
      // For a counted failure the caller's own "Shown" and "Hint" are dropped in favour of the
      // common waiting message; otherwise they are used as given, with no code.
      EXPECT_EQ(error, network::remote_unavailable_error("get_user_info"));
      EXPECT_EQ(serialize_app_error(error)["code"], "remote_unavailable");
      EXPECT_EQ(error.display_message, "Waiting for connection");
    } else {
      EXPECT_EQ(error, (AppError{std::nullopt, "get_user_info", "Shown", "Hint"}));
    }
    AppError search = network::text_search_request_error(reply.error(), "Search failed", "Hint");
    // Only the text search mapping gives 402 a meaning of its own. The general mapping above
    // treats it as an ordinary failure.
    if (c.status == 402) {
      EXPECT_EQ(search, network::search_credits_exhausted_error());
      EXPECT_EQ(serialize_app_error(search)["code"], "search_credits_exhausted");
      EXPECT_EQ(search.method_name, "get_text_embedding");
    } else {
      EXPECT_NE(search.code, std::optional(AppErrorCode::SearchCreditsExhausted));
    }
  }
}

TEST_F(NetworkTest, ResetAndRefusedConnectionsAreCountedTransportFailures) {
  fake_cloud::Reply reset;
  reset.reset = true;
  env.cloud.script("GET", "/api/user", reset);
  auto reply = network::request_user_info(api("/user"), key);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(network::is_remote_unavailable_error(reply.error()));
  // rfind with start 0 finds a match only at the very beginning, so this tests the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(network::describe_remote_failure(reply.error()).rfind("transport Io", 0), 0u)
      << network::describe_remote_failure(reply.error());

  // A port nobody listens on.
  std::uint16_t closed_port;
  { fake_cloud::FakeCloud gone; closed_port = gone.port(); }
  // The fake is destroyed at the end of its block and its listener with it. The different port
  // also makes this another origin, so the window opened by the reset doesn't hold the request
  // back.
  std::string url = fmt::format("http://127.0.0.1:{}/api/user", closed_port);
  auto refused = network::request_user_info(url, key);
  ASSERT_FALSE(refused.ok());
  // 111 is ECONNREFUSED on Linux, which ties this text to that platform.
  EXPECT_EQ(network::describe_remote_failure(refused.error()), "transport ConnectionFailed (ConnectionRefused, os_code=111)");
  EXPECT_TRUE(network::is_remote_unavailable_error(refused.error()));
}

// A bare I/O error counts only if it means a connection was lost midway, also when context is
// wrapped around it. A refused connection counts as a transport failure, as in the test above, but
// not in this bare form.
TEST(NetworkChain, IoErrorAloneCountsOnlyForConnectionLossKinds) {
  EXPECT_FALSE(network::is_remote_unavailable_error(ContextError::io(IoKind::ConnectionRefused, 111, "refused")));
  EXPECT_TRUE(network::is_remote_unavailable_error(ContextError::io(IoKind::UnexpectedEof, std::nullopt, "eof").context("reading")));
  EXPECT_FALSE(network::is_remote_unavailable_error(ContextError("plain")));
}

TEST(NetworkKeys, OriginKeysAndLabels) {
  struct Case {
    const char* url;
    const char* key;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com/x/y", "https://api.example.com", "https://api.example.com:443"},
           {"https://API.example.com:443/z", "https://api.example.com", "https://api.example.com:443"},
           {"http://h.example:8080/a", "http://h.example:8080", "http://h.example:8080"},
           {"http://127.0.0.1/a", "http://127.0.0.1", "http://127.0.0.1:80"},
           {"mailto:someone@example.com", "null", "invalid remote address"},
           {"not a url", "not a url", "invalid remote address"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(network::remote_backoff_key(c.url), c.key);
    EXPECT_EQ(network::remote_origin_label(c.url), c.label);
  }
}

// ---- records -----------------------------------------------------------------------------------

TEST(NetworkRecords, RequestBodiesAreByteExact) {
  // Empty lists are written as [] and not left out, and quotes inside the text are escaped.
  network::GetEmbeddingRequest text{"t-1", "text", {}, std::string("a \"red\" car"), {}};
  EXPECT_EQ(network::to_json(text),
            R"({"request_id":"t-1","request_type":"text","image_bytes":[],"text":"a \"red\" car","media":[]})");
  network::ReimagineRequest reimagine{"r", "QQ==", "p", false, std::string("16:9")};
  // Here the given id "r" is kept. The fresh id comes from request_reimagine, not from to_json.
  EXPECT_EQ(network::to_json(reimagine),
            R"({"request_id":"r","image_bytes":"QQ==","prompt":"p","rewrite":false,"aspect_ratio":"16:9"})");
}

TEST(NetworkRecords, ReplyReaderIsStrict) {
  struct Case {
    const char* body;
    bool valid;
  };
  // Unknown keys and outer blanks are accepted, but a repeated key, trailing text, null or a
  // missing result is not. Numbers must fit a float: 3.4028234e38 is about the largest that does,
  // 1e39 fits only a double, and 1e400 not even that.
  for (const Case& c : std::vector<Case>{
           {R"({"result":[[0,1,0.5]]})", true},
           {R"({"result":[[1e-1]],"usage":3})", true},
           {R"( {"result":[]} )", true},
           {R"({"result":[[1]],"result":[[2]]})", false},
           {R"({"result":[[1]]} x)", false},
           {R"({"result":[[1]]}{})", false},
           {R"({"result":[[null]]})", false},
           {R"({"result":null})", false},
           {R"({})", false},
           {R"({"result":[[3.4028234e38,-3.4028234e38]]})", true},
           {R"({"result":[[0.5,1e39]]})", false},
           {R"({"result":[[-1e39]]})", false},
           {R"({"result":[[1e400]]})", false},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(network::parse_embedding_response(c.body).ok(), c.valid);
  }
  auto ints = network::parse_embedding_response(R"({"result":[[0,1]]})");
  ASSERT_TRUE(ints.ok());
  EXPECT_EQ(ints.value().result[0], (std::vector<float>{0.0f, 1.0f}));
  // The exact comparison requires the float nearest to 0.1, with no tolerance for rounding on the
  // way.
  EXPECT_EQ(network::parse_embedding_response(R"({"result":[[0.1]]})").value().result[0][0], 0.1f);

  // An image without faces gives two empty lists and is valid, but both keys must be there, as the
  // next failing case shows.
  auto faces = network::parse_face_embedding_response(R"({"result":[{"embeddings":[],"face_bboxes":[]},{"embeddings":[[1]],"face_bboxes":[[1,2,3,4]]}]})");
  ASSERT_TRUE(faces.ok());
  EXPECT_TRUE(faces.value().result[0].embeddings.empty());
  EXPECT_EQ(faces.value().result[1].face_bboxes[0], (std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(network::parse_face_embedding_response(R"({"result":[{"embeddings":[]}]})").ok());
  EXPECT_FALSE(
      network::parse_face_embedding_response(R"({"result":[{"embeddings":[[1e39]],"face_bboxes":[[1,2,3,4]]}]})").ok());

  // The extra seed is ignored, whereas a reply without an image is an error.
  EXPECT_TRUE(network::parse_reimagine_response(R"({"prompt":"p","image":"QQ==","seed":1})").ok());
  EXPECT_FALSE(network::parse_reimagine_response(R"({"prompt":"p"})").ok());
}

// ---- cloud media stream ----------------------------------------------------------------------

TEST_F(NetworkTest, MediaStreamAsksTheResolverThenSendsTheEncodedPath) {
  int asked = 0;
  // The credential is asked for through a callback, so the counter can show whether and how often
  // the stream call needed it.
  auto resolve = [&]() -> Outcome<RemoteCredential> {
    ++asked;
    return key;
  };
  auto reply = network::request_cloud_media_stream("asset/1", "original", resolve);
  ASSERT_TRUE(reply.ok()) << reply.error().full_text();
  EXPECT_EQ(asked, 1);
  auto r = env.cloud.requests().at(0);
  EXPECT_EQ(r.target, "/assets/asset%2F1/content?variant=original");
  // The fake answers with the target it was asked for, so this checks both that the slash in the
  // id stayed encoded and that the body can be read through the reply.
  EXPECT_EQ(reply.value()->read_all(1000).value(), "media:/assets/asset%2F1/content?variant=original");

  fake_cloud::Reply redirect;
  redirect.status = 302;
  redirect.headers.emplace_back("Location", "https://cdn.invalid/file");
  env.cloud.script("GET", "/assets/a2/content", redirect);
  auto redirected = network::request_cloud_media_stream("a2", "preview", resolve);
  ASSERT_TRUE(redirected.ok());
  // As with the index service calls, the redirect is handed back unfollowed and counts as a
  // successful reply.
  EXPECT_EQ(redirected.value()->status(), 302);
}

TEST_F(NetworkTest, MediaStreamRefusesAPlainHttpIndexBeforeAnythingElse) {
  ::setenv("INDEX_SERVER_URL", "http://index.example.com", 1);
  int asked = 0;
  auto reply = network::request_cloud_media_stream("a", "original", [&]() -> Outcome<RemoteCredential> {
    ++asked;
    return key;
  });
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Cloud sources require HTTPS");
  // The URL is checked before the resolver runs, so no credential is even looked up for an index
  // that will be refused.
  EXPECT_EQ(asked, 0);

  ::setenv("INDEX_SERVER_URL", env.cloud.index_url().c_str(), 1);
  auto no_credential = network::request_cloud_media_stream("a", "original", []() -> Outcome<RemoteCredential> {
    return ContextError("No Zelm account or developer key is configured");
  });
  ASSERT_FALSE(no_credential.ok());
  // The resolver's error reaches the caller with its message unchanged, and nothing is sent
  // without a credential.
  EXPECT_EQ(no_credential.error().message(), "No Zelm account or developer key is configured");
  EXPECT_TRUE(env.cloud.requests().empty());
}

TEST_F(NetworkTest, SlowButSteadyBodyIsReadWhole) {
  fake_cloud::Reply slow;
  // The pieces arrive 150 ms apart, and cut the JSON at places where no single piece is valid by
  // itself. The reader has to wait for the end and join them in order.
  slow.chunks = {"{\"items\":", "[]", ",\"next_cursor\":null}"};
  slow.chunk_interval = std::chrono::milliseconds(150);
  env.cloud.script("GET", "/sync/pull", slow);
  auto reply = network::request_sync_pull(index("/sync/pull"), key, "d", 0);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value()->read_all(1 << 20).value(), R"({"items":[],"next_cursor":null})");
}

TEST(NetworkSettings, BaseUrlsFromEnvironmentOrDefaults) {
  ::unsetenv("SERVER_URL");
  ::unsetenv("INDEX_SERVER_URL");
  EXPECT_EQ(network::server_url().rfind("https://", 0), 0u);
  EXPECT_TRUE(network::server_url().ends_with("/api"));
  EXPECT_EQ(network::index_server_url().rfind("https://", 0), 0u);
  ::setenv("SERVER_URL", " http://x/api ", 1);
  // A value from the environment is used exactly as it stands, with its blanks at both ends.
  EXPECT_EQ(network::server_url(), " http://x/api ");
  ::unsetenv("SERVER_URL");
  EXPECT_EQ(network::cloud_source_endpoint_label("/providers/onedrive/poll?x=1"), "/providers/onedrive/poll");
  // A path that carries an asset id gets a general label, so the id doesn't appear in it. The poll
  // path above keeps its name and loses only the query.
  EXPECT_EQ(network::cloud_source_endpoint_label("/assets/secret-id/content"), "cloud-source endpoint");
}

}  // namespace
}  // namespace kestrova
