// A loopback stand-in of the maker's cloud services for tests: one HTTP server on 127.0.0.1 (a
// free port) that answers the cloud API under "/api", the index service at the root and the
// sign-in provider under "/oauth", records every request, and can be scripted per test.
//
// Endpoint families live in files of their own (api_endpoints.cpp, index_endpoints.cpp,
// oauth_endpoints.cpp); a new family adds a file with a register_*_endpoints function and one
// call in FakeCloud's constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::fake_cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-decoding is left to the reader
  std::string query;
  Headers headers;
  std::string body;
  std::uint64_t connection = 0;  // which accepted connection carried it (1, 2, …)

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::size_t header_count(std::string_view name) const;
  // The decoded pairs of the query (or of a form body with form_body()).
  std::map<std::string, std::string> query_params() const;
  std::map<std::string, std::string> form_body() const;
};

struct Reply {
  int status = 200;
  std::string body;
  Headers headers;
  std::chrono::milliseconds delay{0};  // before the head is written
  bool reset = false;                  // close the connection (RST) instead of answering
  // Sent slowly: the body in `chunks`, one every `chunk_interval`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
};

// Routes match a method and a path pattern whose "*" segments match any one segment.
using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeCloud;

// The state the built-in endpoints share, under one mutex.
struct CloudState {
  std::mutex mutex;
  std::set<std::string> accepted_app_keys;
  std::map<std::string, std::int64_t> access_tokens;  // token -> expires_in it was issued with
  std::set<std::string> refresh_tokens;
  std::set<std::string> revoked_refresh_tokens;
  nlohmann::json user_info = {{"images_indexed", 0},          {"videos_indexed", 0},
                              {"cloud_access", true},         {"indexing_credits_remaining", 1200},
                              {"search_credits_remaining", 340}, {"reimagines_remaining", 25}};
  std::size_t embedding_dimension = 4;
  // The prompt /reimagine answers with; the request's own prompt when unset.
  std::optional<std::string> reimagine_prompt;
  // sign-in provider
  std::string client_id = "KestrovaDesktop1";
  std::int64_t token_lifetime = 3600;
  bool issue_refresh_token = true;
  bool rotate_refresh_token = false;
  std::chrono::milliseconds token_delay{0};
  struct IssuedCode {
    std::string challenge;
    std::string redirect_uri;
    std::string scope;
  };
  std::map<std::string, IssuedCode> codes;
  std::uint64_t counter = 0;
  std::string next_id(std::string_view prefix);
  bool authorized(const RecordedRequest& request);
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 unless a test needs another address (such as "0.0.0.0").
  explicit FakeCloud(const std::string& bind_address = "127.0.0.1");
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;       // http://127.0.0.1:{port}
  std::string api_url() const;        // base + "/api"  (SERVER_URL)
  std::string index_url() const;      // base           (INDEX_SERVER_URL)
  std::string authorize_url() const;  // base + "/oauth/authorize"
  std::string token_url() const;      // base + "/oauth/token"

  // Scripted replies win over the built-in endpoints: each is used once, in order, for the
  // next request of that method and exact path.
  void script(const std::string& method, const std::string& path, Reply reply);
  // A handler that answers every later request of the route (replaces a built-in one).
  void route(const std::string& method, const std::string& pattern, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

  CloudState& state() { return *state_; }
  void accept_app_key(const std::string& key);
  // An access token the built-in endpoints accept (as if issued by the provider).
  std::string issue_access_token();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<CloudState> state_;
  std::uint16_t port_ = 0;
};

// The endpoint families.
void register_api_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
void register_index_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
void register_oauth_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);

// Helpers the families share.
std::string url_decode(std::string_view text);
std::map<std::string, std::string> decode_form(std::string_view text);
std::string s256_challenge(std::string_view verifier);

}  // namespace kestrova::fake_cloud
