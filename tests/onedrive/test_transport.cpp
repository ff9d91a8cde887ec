// The cloud-source transport: URLs under the configured base, endpoint labels, and what each kind
// of answer of the index service becomes.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/network.h"
#include "base/library_dir.h"
#include "onedrive/transport.h"
#include "sync/sync_protocol.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

using onedrive::cloud_source_request;

TEST(CloudSourceUrl, PutsPathsUnderTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;  // the URL, or the failure text
    bool ok;
  } cases[] = {
      {"http://localhost:8123", "/search", "http://localhost:8123/search", true},
      {"http://127.0.0.1", "/search", "http://127.0.0.1/search", true},
      {"http://[::1]:9", "/search", "http://[::1]:9/search", true},
      {"http://example.com", "/search", "Cloud sources require HTTPS", false},
      {"ftp://example.com", "/search", "Cloud sources require HTTPS", false},
      {"https://index.example.com/base/path?x=1#frag", "/commands/abc", "https://index.example.com/base/path/commands/abc",
       true},
      {"https://index.example.com/v1/", "/sync/pull?after=3&limit=50",
       "https://index.example.com/v1/sync/pull?after=3&limit=50", true},
      {"https://index.example.com//", "/search", "https://index.example.com/search", true},
      {"https://index.example.com:8443/idx", "/", "https://index.example.com:8443/idx/", true},
      {"https://user@index.example.com", "/search", "Invalid cloud endpoint", false},
      {"https://user:secret@index.example.com", "/", "Invalid cloud endpoint", false},
      {"https://:secret@index.example.com", "/search", "Invalid cloud endpoint", false},
      {"https://index.example.com", "providers/onedrive/status", "Invalid cloud endpoint", false},
      {"https://index.example.com", "", "Invalid cloud endpoint", false},
      {"https://index.example.com", "//evil.example/x", "Invalid cloud endpoint", false},
      {"https://index.example.com", "/", "https://index.example.com/", true},
  };
  for (const auto& c : cases) {
    ::setenv("INDEX_SERVER_URL", c.base, 1);
    auto url = network::cloud_source_url(c.path);
    ASSERT_EQ(url.ok(), c.ok) << c.base << " " << c.path;
    EXPECT_EQ(c.ok ? url.value() : url.error().message(), c.expected) << c.base << " " << c.path;
  }
  // An unparsable base reports the URL parser's own reason, not one of the texts above.
  ::setenv("INDEX_SERVER_URL", "not a url", 1);
  auto broken = network::cloud_source_url("/search");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message(), "Cloud sources require HTTPS");
  EXPECT_NE(broken.error().message(), "Invalid cloud endpoint");
  EXPECT_FALSE(broken.error().message().empty());
  ::unsetenv("INDEX_SERVER_URL");
}

TEST(CloudSourceUrl, LabelsNameOnlyTheKnownPathsAndNeverAQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"/providers/onedrive/browse?drive=d&item=secret", "/providers/onedrive/browse"},
      {"/sync/pull?device_id=x&after=1&limit=50", "/sync/pull"},
      {"/providers/onedrive/disconnect", "/providers/onedrive/disconnect"},
      {"/providers/onedrive/outputs", "cloud-source endpoint"},
      {"/search", "cloud-source endpoint"},
      {"/providers/onedrive/status/extra", "cloud-source endpoint"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(network::cloud_source_endpoint_label(path), label) << path;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
  }
  test::CloudEnv env;
};

TEST_F(TransportTest, AnswersBecomeTheirUserFacingFailures) {
  using fake_cloud::Reply;
  struct Case {
    Reply reply;
    const char* message;
    bool unavailable;
  } cases[] = {
      {Reply::json(401, {}), "Reconnect your Zelm account", false},
      {Reply::json(402, {}), "Hosted visual and similarity search credits are exhausted", false},
      {Reply::json(403, {}), "Cloud Access and the required account permissions are needed", false},
      {Reply::json(409, {}), "The library changed. Refresh and retry the operation", false},
      {Reply::json(404, {}), "The cloud-source request failed; check the connection and retry", false},
      {Reply::json(410, {}), "The cloud-source request failed; check the connection and retry", false},
      {Reply::json(302, {}), "The cloud-source request failed; check the connection and retry", false},
      {Reply::text(200, ""), "Invalid cloud-source response", false},
      {Reply::text(200, "{\"events\": ["), "Invalid cloud-source response", false},
      {Reply::json(503, {}), "Waiting for connection", true},
      {Reply::json(429, {}), "Waiting for connection", true},
  };
  for (auto& c : cases) {
    env.restart();
    env.cloud.script("GET", "/providers/onedrive/status", c.reply);
    auto answer = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
    ASSERT_FALSE(answer.ok()) << c.message;
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_EQ(network::is_remote_unavailable_error(answer.error()), c.unavailable) << c.message;
    EXPECT_EQ(onedrive::is_search_credits_exhausted(answer.error()), std::string(c.message).starts_with("Hosted"));
    // A status answer keeps its status under the text.
    const ErrorCause* status = answer.error().first_status();
    if (c.reply.status >= 400) {
      ASSERT_NE(status, nullptr) << c.message;
      EXPECT_EQ(status->status, c.reply.status);
    }
  }
  // 503 becomes the unreachable-service record with its code at the command boundary.
  env.restart();
  env.cloud.script("GET", "/providers/onedrive/status", Reply::json(503, {}));
  auto outage = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
  ASSERT_FALSE(outage.ok());
  const AppError record = network::remote_request_error(outage.error(), "onedrive_request", outage.error().message(),
                                                        "Try again");
  EXPECT_EQ(record.code, AppErrorCode::RemoteUnavailable);
}

TEST_F(TransportTest, ABodyCutShortIsAnInvalidResponse) {
  fake_cloud::Reply cut;
  cut.chunks = {"{\"sources\": ["};
  cut.missing_bytes = 20;
  env.cloud.script("GET", "/providers/onedrive/status", cut);
  auto answer = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "Invalid cloud-source response");
}

TEST_F(TransportTest, SendsTheKeyAndTheBodyAndReturnsTheParsedAnswer) {
  env.cloud.script("POST", "/providers/onedrive/sync", fake_cloud::Reply::json(200, {{"queued", true}}));
  auto answer = cloud_source_request("POST", "/providers/onedrive/sync", nlohmann::json{{"source_id", "s 1"}});
  ASSERT_TRUE(answer.ok()) << answer.error().full_text();
  EXPECT_EQ(answer.value(), (nlohmann::json{{"queued", true}}));
  auto sent = env.cloud.requests_to("/providers/onedrive/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-app-key"), "dev-key");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"source_id", "s 1"}}));
}

// A base with a path, as behind a proxy: the OneDrive requests, the replica pull, the media
// download and the sync requests all go under it, and a status failure keeps its status and text.
TEST(TransportUnderAPrefix, EveryIndexRequestGoesUnderTheBasePath) {
  test::CloudEnv env;
  env.cloud.serve_index_under("/idx");
  ::setenv("INDEX_SERVER_URL", (env.cloud.index_url() + "/").c_str(), 1);
  env.cloud.accept_app_key("dev-key");
  ASSERT_TRUE(api::store_app_key("dev-key").ok());

  auto status = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
  EXPECT_TRUE(status.ok()) << status.error().full_text();
  auto media = network::request_cloud_media_stream("a1", "original", [] {
    return Outcome<network::RemoteCredential>(network::RemoteCredential::developer_key("dev-key"));
  });
  ASSERT_TRUE(media.ok()) << media.error().full_text();
  EXPECT_EQ(media.value()->status(), 200);
  auto client = sync::sync_service_client(network::RemoteCredential::developer_key("dev-key"),
                                          library_dir::index_server_url());
  ASSERT_TRUE(client.ok());
  auto pulled = sync::pull_library_commands(client.value(), "device-1", 10);
  EXPECT_TRUE(pulled.ok()) << pulled.error().full_text();
  EXPECT_EQ(env.cloud.count("/providers/onedrive/status"), 1u);
  EXPECT_EQ(env.cloud.count("/assets/a1/content"), 1u);
  EXPECT_EQ(env.cloud.count("/commands/pull/device-1"), 1u);

  const std::pair<int, const char*> failures[] = {
      {400, "The cloud-source request failed; check the connection and retry"},
      {401, "Reconnect your Zelm account"},
      {409, "The library changed. Refresh and retry the operation"},
  };
  for (const auto& [code, text] : failures) {
    env.cloud.script("POST", "/providers/onedrive/sync", fake_cloud::Reply::json(code, {{"error", "no"}}));
    auto answer = cloud_source_request("POST", "/providers/onedrive/sync", nlohmann::json::object());
    ASSERT_FALSE(answer.ok()) << code;
    EXPECT_EQ(answer.error().message(), text);
    const ErrorCause* kept = answer.error().first_status();
    ASSERT_NE(kept, nullptr) << code;
    EXPECT_EQ(kept->status, code);
  }
  EXPECT_EQ(env.cloud.count("/providers/onedrive/sync"), 3u);
}

TEST(TransportWithoutCredential, NoRequestLeavesWithoutAKeyOrSession) {
  test::CloudEnv env;
  auto answer = cloud_source_request("GET", "/providers/onedrive/status", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "Connect your Zelm account in Settings to use OneDrive");
  EXPECT_EQ(env.cloud.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova
