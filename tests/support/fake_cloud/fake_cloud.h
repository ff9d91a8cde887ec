// A loopback stand-in of the maker's cloud services for tests: one HTTP server on 127.0.0.1 (a
// free port) that answers the cloud API under "/api", the index service at the root and the
// sign-in provider under "/oauth", records every request, and can be scripted per test.
//
// Endpoint families live in files of their own (api_endpoints.cpp, onedrive_endpoints.cpp,
// oauth_endpoints.cpp); a new family adds a file with a register_*_endpoints function and one
// call in FakeCloud's constructor.
#pragma once

#include <cctype>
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

#include "fake_cloud/commands_model.h"
#include "fake_cloud/sync_model.h"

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
  // With chunks: Content-Length announces this many bytes more than are sent (a body cut short).
  std::size_t missing_bytes = 0;

  // Streamed bodies, for media. Any of these sends the head by hand with "Connection: close":
  // `generated_size` bytes of generated_media_bytes (never held in memory) in place of `body`;
  // a Content-Length of `declared_length` whatever is sent (fewer bytes: an early close; more:
  // the surplus is sent anyway); no Content-Length at all (`close_delimited`, the close ends
  // the body); a reset (RST) once `reset_after` bytes are out; `hook` called once `hook_after`
  // bytes are out (outside every lock of the fake). Chunks of `stream_chunk` bytes, each after
  // `chunk_interval`.
  std::uint64_t generated_size = 0;
  std::optional<std::uint64_t> declared_length;
  bool close_delimited = false;
  std::optional<std::uint64_t> reset_after;
  std::optional<std::uint64_t> hook_after;
  std::function<void()> hook;
  std::size_t stream_chunk = 65536;
  bool streamed() const {
    return generated_size > 0 || declared_length || close_delimited || reset_after || hook_after;
  }

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
};

// Shared by the endpoint files.
inline Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Routes match a method and a path pattern whose "*" segments match any one segment.
using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeCloud;

// One OneDrive account behind the provider endpoints and the metadata feed: drives with a folder
// tree, sources by (drive, item), assets, and the event log the feed pages through. Every model
// edit appends its events; the feed answers from the log. Guarded by CloudState::mutex.
struct OneDriveAsset {
  std::string id;
  std::string source_id;
  std::string filename;
  std::string media_type = "image";
  std::string mime_type;  // empty: image/jpeg for images, video/mp4 for videos
  std::int64_t size = 0;
  std::string fingerprint;
  bool favorite = false;
  std::string index_status = "ready";
  std::int64_t revision = 0;
  bool deleted = false;
};

struct OneDriveSource {
  std::string id;
  std::string drive;
  std::string item;
  std::string name;
  bool detect_faces = false;
  bool non_repeating_groups = false;
  std::string inference_mode = "remote";
  std::int64_t created_at = 0;
  std::int64_t revision = 0;
  bool deleted = false;
};

struct OneDriveFolder {
  std::string id;
  std::string name;
  std::string parent;  // empty for the root
  // Files of the folder; they become assets of a source added on it.
  std::vector<OneDriveAsset> files;
};

struct OneDriveEvent {
  std::int64_t sequence = 0;
  nlohmann::json event;  // {entity_kind, entity_id, revision, operation, payload}
};

// Failures injected into the provider and feed endpoints, consumed request by request.
struct OneDriveFaults {
  int status = 0;           // answer this status …
  int status_count = 0;     // … for this many requests
  std::optional<int> retry_after;
  int reset_count = 0;      // close the connection without an answer
  std::chrono::milliseconds delay{0};
  int empty_count = 0;      // 200 with an empty body
  int invalid_json_count = 0;
  int truncated_count = 0;  // a body cut short under its Content-Length
};

struct OneDriveFeedKnobs {
  std::optional<int> page_size;  // caps the request's limit (1–1,251)
  bool next_behind = false;      // next_sequence one below the cursor
  bool stale_revisions = false;  // events carry revision 1
  bool reverse = false;          // a page's events in reverse order (kinds out of order)
  bool unknown_kind = false;     // one event of an unknown kind appended to each page
  std::int64_t compacted_before = 0;  // cursors below this (but above 0) answer 410
};

// A generated image the provider stores (POST /providers/onedrive/outputs) and lists.
struct OneDriveOutput {
  std::string id;  // the request id it was uploaded with
  std::string asset_id;
  std::string source_asset_id;
  std::string source_id;
  std::string filename;
  std::string mime_type = "image/webp";
  std::string content_hash;
  std::string prompt;
  std::string purpose;
  std::string bytes;  // the image part exactly as received
  bool hidden = false;
};

struct OneDriveOutputKnobs {
  std::size_t page_size = 100;
  bool ignore_after = false;  // every page starts at the first output
};

// Indexing jobs of "local"-mode sources: every asset whose index_status is not "ready" is offered,
// one lease at a time; a lease that runs out offers its asset again.
struct OneDriveIndexing {
  struct Lease {
    std::string id;
    std::string asset_id;
    std::string device_id;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::milliseconds lease_length{60000};
  int claim_status = 0;  // answer this status to the next claim_count claims (such as 401)
  int claim_count = 0;
  std::string drop_key;  // "asset_id" or "lease_id": jobs are offered without that key
  int complete_status = 0;  // answer this status to the next complete_count completions (such as 503)
  int complete_count = 0;
  std::map<std::string, Lease> leases;  // by lease id
  std::vector<nlohmann::json> completed;  // the accepted complete bodies, in order
  std::vector<nlohmann::json> failures;   // the fail bodies, in order
};

struct OneDriveAccount {
  std::string drive = "drive-1";
  std::string root = "root";
  std::map<std::string, OneDriveFolder> folders;  // by item id (the root included)
  int browse_page_size = 2;
  bool connected = false;
  std::string pending_session;
  int polls_until_connected = 1;
  int polls = 0;
  std::map<std::string, OneDriveSource> sources;
  std::map<std::string, OneDriveAsset> assets;
  std::vector<OneDriveEvent> log;
  std::string feed_namespace = "ns-1";
  std::int64_t sequence = 0;
  std::int64_t clock = 1'700'000'000'000;
  OneDriveFaults faults;
  OneDriveFeedKnobs feed;
  std::vector<std::string> removed_sources;
  OneDriveCommands library;
  OneDriveSearchKnobs search;
  std::vector<OneDriveOutput> outputs;  // in upload order
  OneDriveOutputKnobs output_knobs;
  OneDriveIndexing indexing;

  // Model edits; each appends the events a change of that kind produces.
  void add_folder(const std::string& id, const std::string& name, const std::string& parent,
                  std::vector<OneDriveAsset> files = {});
  std::string add_source(const std::string& item, bool detect_faces, const std::string& inference_mode);
  void configure_source(const std::string& id, bool detect_faces, bool non_repeating_groups,
                        const std::string& inference_mode);
  void add_asset(OneDriveAsset asset);
  void rename_asset(const std::string& id, const std::string& filename);
  void move_asset(const std::string& id, const std::string& source_id);
  void delete_asset(const std::string& id);
  void delete_source(const std::string& id);
  void set_favorite(const std::string& id, bool favorite);
  // New content: the asset's fingerprint changes (a new revision on the feed).
  void change_fingerprint(const std::string& id, const std::string& fingerprint);
  // The asset's index state changes ("ready" after a completed job; a new revision on the feed).
  void set_index_status(const std::string& id, const std::string& status);
  // A stored output as the provider lists it (no service call involved).
  OneDriveOutput& add_output(const std::string& source_asset_id, const std::string& prompt, const std::string& purpose,
                             std::string bytes, std::string request_id = {});
  // A new namespace: the log restarts from sequence 1 with the live state.
  void rotate_namespace();
  nlohmann::json page(std::int64_t after, std::int64_t limit);

 private:
  void emit(const std::string& kind, const std::string& id, std::int64_t revision, const std::string& operation,
            nlohmann::json payload);
  void emit_source(const OneDriveSource& source, bool deleted);
  void emit_asset(const OneDriveAsset& asset, bool deleted);
  void emit_state(const OneDriveAsset& asset);
};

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
  OneDriveAccount onedrive;
  SyncServiceModel sync;
  // GET /assets/{id}/content: the reply template per "{asset_id}:{variant}" (media_endpoints.cpp).
  // An asset without one answers "media:{path}?{query}".
  std::map<std::string, Reply> media;
  std::uint64_t counter = 0;
  std::string next_id(std::string_view prefix);
  bool authorized(const RecordedRequest& request);
};

// {"method", "path", "query", "body"} of a recorded request. A body that is not UTF-8 (an
// upload's bytes) is listed with U+FFFD in place of each bad byte, and whole in "body_base64".
nlohmann::json request_log_entry(const RecordedRequest& request);

class RelayHub;  // relay_endpoints.cpp: the relay's WebSocket sessions and uploads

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
  std::string index_url() const;      // base, or base + the index prefix (INDEX_SERVER_URL)
  // Serves the index service under `prefix` (such as "/idx"), as behind a proxy: a request under
  // it is recorded and answered with the prefix removed; any other, outside /api and /oauth, is
  // recorded as sent and answered 404.
  void serve_index_under(const std::string& prefix);
  std::string authorize_url() const;  // base + "/oauth/authorize"
  std::string token_url() const;      // base + "/oauth/token"

  // Scripted replies win over the built-in endpoints: each is used once, in order, for the
  // next request of that method and exact path.
  void script(const std::string& method, const std::string& path, Reply reply);
  // A handler that answers every later request of the route (replaces a built-in one).
  void route(const std::string& method, const std::string& pattern, Handler handler);

  // The controls a browser test drives the program through:
  //   POST /__fake/script   {"method", "path", "status", "body", "count"?}: the next `count` (1)
  //                         requests of that method and exact path get this reply
  //   POST /__fake/requests {"path"?}: the requests seen so far (of that path), in order, as
  //                         [request_log_entry]
  void serve_test_controls();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

  CloudState& state() { return *state_; }
  // Queues a library command for `device` and waits until the device reports its completion;
  // the first completion body, or nothing when none came within `limit`.
  std::optional<nlohmann::json> run_command(const std::string& device, const std::string& kind,
                                            nlohmann::json payload, std::chrono::milliseconds limit,
                                            const std::string& id = {});
  // Waits for the first completion of an already queued command.
  std::optional<nlohmann::json> wait_for_completion(const std::string& id, std::chrono::milliseconds limit);
  void accept_app_key(const std::string& key);
  // An access token the built-in endpoints accept (as if issued by the provider).
  std::string issue_access_token();

  RelayHub& relay() { return *relay_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<CloudState> state_;
  std::shared_ptr<RelayHub> relay_;
  std::uint16_t port_ = 0;
};

// The endpoint families.
void register_api_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
void register_oauth_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// The OneDrive provider endpoints (/providers/onedrive/…) and the knobs under /__fake/onedrive/….
void register_onedrive_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// POST /sync/push, GET /commands/pull/{device}, POST /commands/{id}/complete.
void register_sync_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// The metadata feed GET /sync/pull.
void register_feed_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// The library commands POST /commands and GET /commands/{id}.
void register_commands_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// Hosted search POST /search over the OneDrive account's assets.
void register_search_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// GET /assets/*/content from CloudState::media.
void register_media_endpoints(FakeCloud& cloud, std::shared_ptr<CloudState> state);
// Byte `offset` onwards of every generated body (the same bytes for the same offsets).
void generated_media_bytes(std::uint64_t offset, char* out, std::size_t size);

// An injected failure for the next OneDrive or feed request, if one is due (caller holds the lock).
std::optional<Reply> onedrive_fault(CloudState& state);

// Helpers the families share.
std::string url_decode(std::string_view text);
std::map<std::string, std::string> decode_form(std::string_view text);
std::string s256_challenge(std::string_view verifier);

}  // namespace kestrova::fake_cloud
