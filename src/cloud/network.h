// The cloud client: one request operation per endpoint of the maker's API and index service,
// the per-origin back-off every request goes through, the mapping of cloud failures to the
// shared error record, and the JSON records of the embedding and image-generation endpoints.
//
// Every operation is blocking and never retries: a refused or failed request is handed to the
// caller at once, and the back-off window decides whether the caller's next attempt goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"
#include "base/types.h"
#include "cloud/http_client.h"

namespace kestrova::network {

// ---- settings ----------------------------------------------------------------------------

inline constexpr std::string_view kAccountPageUrl = "https://lumenfold.com/en/account";

// The shell's settings (library_dir::server_url / index_server_url): SERVER_URL and
// INDEX_SERVER_URL when set, else the built-in addresses.
std::string server_url();
std::string index_server_url();

// The index service URL of a path: the configured base without its trailing "/", query and
// fragment, followed by the path (the sync requests' rule): fails with the URL parser's message for an unparsable base, with
// "Cloud sources require HTTPS" unless the base is https (or http to a loopback host), and with
// "Invalid cloud endpoint" unless the path starts with exactly one "/" (or is "/") and the base
// carries no user name or password.
Outcome<std::string> cloud_source_url(std::string_view path);
// A log label for an index endpoint path (never the ids inside it).
std::string cloud_source_endpoint_label(std::string_view path);

// ---- credential --------------------------------------------------------------------------

struct RemoteCredential {
  enum class Kind { OAuthAccessToken, DeveloperKey };
  Kind kind = Kind::DeveloperKey;
  std::string secret;

  static RemoteCredential access_token(std::string token) { return {Kind::OAuthAccessToken, std::move(token)}; }
  static RemoteCredential developer_key(std::string key) { return {Kind::DeveloperKey, std::move(key)}; }
};

// Exactly one header: "Authorization: Bearer {token}" or "x-app-key: {key}". A value with a
// control character is never put into a header (it could start a header of its own); the
// request then goes out without a credential and the service refuses it.
void apply_remote_credential(http::Request& request, const RemoteCredential& credential);

// ---- back-off ----------------------------------------------------------------------------

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Tests drive the back-off windows with a clock of their own; null restores the real one.
void set_backoff_clock_for_tests(MonotonicClock clock);
void reset_backoff_for_tests();

struct RemoteBackoffEntry {
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::uint32_t failures = 0;
};
std::optional<RemoteBackoffEntry> backoff_entry(std::string_view url);

std::string remote_backoff_key(std::string_view url);
std::string remote_origin_label(std::string_view url);
std::string describe_remote_failure(const ContextError& failure);

// Refuses with the "Waiting for connection" marker while the URL's origin is held back. Changes
// nothing. Once the window has passed every request goes out: holding all but one back until the
// first answered kept a recovered service looking down for as long as that request took.
Outcome<void> check_remote_backoff(std::string_view url);

using ReplyOutcome = Outcome<std::shared_ptr<http::Reply>>;
// Records the outcome of one send and sorts it: a reply below 400 passes; 400 and above
// becomes a status failure keeping the reply; counted failures come back wrapped in the marker.
ReplyOutcome record_remote_outcome(std::string_view url, ReplyOutcome sent);

bool is_remote_unavailable_error(const ContextError& error);
AppError remote_request_error(ContextError error, std::string_view method_name, std::string_view display_message,
                              std::string_view action);
AppError remote_unavailable_error(std::string_view method_name);
AppError search_credits_exhausted_error();
// The hosted text-search embedding's mapping: a first status failure of 402 means the search
// credits are exhausted; everything else as remote_request_error with "get_text_embedding".
AppError text_search_request_error(ContextError error, std::string_view display_message, std::string_view action);

// ---- records -----------------------------------------------------------------------------

struct EmbeddingMedia {
  std::string media_type;
  std::string fingerprint;
};

struct GetEmbeddingRequest {
  std::string request_id;
  std::string request_type;  // "text" or "image"
  std::vector<std::string> image_bytes;  // lower-case hex of each encoded image
  std::optional<std::string> text;
  std::vector<EmbeddingMedia> media;
};

struct GetFaceEmbeddingRequest {
  std::string request_id;
  std::vector<std::string> image_bytes;
};

struct GetEmbeddingResponse {
  std::vector<std::vector<float>> result;
};

struct FaceEmbeddingInfo {
  std::vector<std::vector<float>> embeddings;
  std::vector<std::vector<float>> face_bboxes;
};

struct GetFaceEmbeddingResponse {
  std::vector<FaceEmbeddingInfo> result;
};

struct ReimagineRequest {
  std::string request_id;  // replaced by request_reimagine on every call
  std::string image_bytes;  // standard base64
  std::string prompt;
  bool rewrite = false;
  std::optional<std::string> aspect_ratio;
};

struct GetReimagineResponse {
  std::string prompt;
  std::string image;
};

std::string hex_encode(std::string_view bytes);
std::string to_json(const GetEmbeddingRequest& request);
std::string to_json(const GetFaceEmbeddingRequest& request);
std::string to_json(const ReimagineRequest& request);
Outcome<GetEmbeddingResponse> parse_embedding_response(std::string_view body);
Outcome<GetFaceEmbeddingResponse> parse_face_embedding_response(std::string_view body);
Outcome<GetReimagineResponse> parse_reimagine_response(std::string_view body);

// A random version-4 UUID in lower-case hyphenated text, and its 16 bytes.
std::string random_uuid();
std::array<unsigned char, 16> random_uuid_bytes();

// ---- request family ----------------------------------------------------------------------
// Each takes the full URL (base + path; ids placed in the path are the caller's, already
// encoded with http::encode_path_segment) and the caller's credential.

ReplyOutcome request_embeddings(const std::string& url, const RemoteCredential& credential,
                                const GetEmbeddingRequest& body);
ReplyOutcome request_face_embeddings(const std::string& url, const RemoteCredential& credential,
                                     const GetFaceEmbeddingRequest& body);
ReplyOutcome request_auth_revoke(const std::string& url, const RemoteCredential& credential,
                                 const std::string& refresh_token);
ReplyOutcome request_reimagine(const std::string& url, const RemoteCredential& credential, ReimagineRequest body);
ReplyOutcome request_auth_validate(const std::string& url, const RemoteCredential& credential);
ReplyOutcome request_user_info(const std::string& url, const RemoteCredential& credential);
ReplyOutcome request_output_upload(const std::string& url, const RemoteCredential& credential,
                                   std::string multipart_body, const std::string& boundary);
ReplyOutcome request_index_service(const std::string& method, const std::string& url,
                                   const RemoteCredential& credential, const std::optional<nlohmann::json>& body,
                                   std::string_view endpoint_path);
ReplyOutcome request_sync_pull(const std::string& url, const RemoteCredential& credential,
                               const std::string& device_id, std::int64_t after);
ReplyOutcome request_commands_pull(const std::string& url, const RemoteCredential& credential, std::uint64_t limit);
ReplyOutcome request_command_complete(const std::string& url, const RemoteCredential& credential,
                                      const nlohmann::json& completion);
ReplyOutcome request_sync_push(const std::string& url, const RemoteCredential& credential,
                               const nlohmann::json& push);
// The same two with the body already written: the sync records keep their field order, which a
// JSON value would sort.
ReplyOutcome request_sync_push_text(const std::string& url, const RemoteCredential& credential, std::string body);
ReplyOutcome request_command_complete_text(const std::string& url, const RemoteCredential& credential,
                                           std::string body);

// URL builders for the endpoints whose paths carry ids: the id is percent-encoded.
std::string commands_pull_url(std::string_view device_id);
std::string command_complete_url(std::string_view command_id);

// GET {index}/assets/{id}/content?variant={variant} on a dedicated client without redirects or
// overall deadline; obtains its credential itself through `resolve` (the OAuth session's
// resolver in the application).
using CredentialResolver = std::function<Outcome<RemoteCredential>()>;
ReplyOutcome request_cloud_media_stream(std::string_view asset_id, std::string_view variant,
                                        const CredentialResolver& resolve);

}  // namespace kestrova::network
