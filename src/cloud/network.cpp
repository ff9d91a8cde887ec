/*
 * Sends the cloud requests and turns what comes back into replies or classified errors. The
 * request functions build an http::Request, and apart from the index-service one, which runs the
 * same steps itself, they hand it to perform, which checks the back-off, adds the credential,
 * sends, and records the outcome. All threads share one mutex-guarded table of failures per
 * origin: record_remote_outcome writes it, check_remote_backoff reads it, so a send that skips the
 * recording step never opens or closes a window. Errors then pass through remote_request_error or
 * text_search_request_error to become what the user sees.
 */
#include "cloud/network.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "base/library_dir.h"
#include "base/logging.h"
#include "base/strict_json.h"

namespace kestrova::network {
namespace {

// The logger is looked up on the first call and kept, so nothing is logged or created during
// static initialisation.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("network");
  return logger;
}

constexpr std::string_view kJson = "application/json";

// ---- back-off table ----
struct BackoffTable {
  // Guards both entries and clock. It is not recursive, so code holding it must not call
  // monotonic_now or any other function here that locks it.
  std::mutex mutex;
  // Keyed by remote_backoff_key. An origin without an entry has no counted failure outstanding.
  std::map<std::string, RemoteBackoffEntry> entries;
  // Empty means std::chrono::steady_clock.
  MonotonicClock clock;
};

// The table is allocated once and never deleted, so a thread still finishing a request while the
// process exits does not meet a destroyed mutex or map.
BackoffTable& table() {
  static BackoffTable* t = new BackoffTable();
  return *t;
}

// Copies the clock under the lock but calls it after releasing it, so a test clock may itself use
// the back-off functions without deadlocking. Callers must not hold the table mutex, because this
// function takes it.
std::chrono::steady_clock::time_point monotonic_now() {
  MonotonicClock clock;
  {
    std::lock_guard lock(table().mutex);
    clock = table().clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}


// Decides which replies count as an outage: 408, 425, 429 and the whole 5xx range. A 404 or 401
// does not count, since the service did answer and waiting would not change the result.
bool is_counted_status(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

bool is_counted_transport(TransportKind kind) {
  return kind == TransportKind::Dns || kind == TransportKind::ConnectionFailed || kind == TransportKind::Io ||
         kind == TransportKind::ProxyConnect;
}

// Looks at the outermost cause alone, which for a fresh send is the status or transport failure
// itself. is_remote_unavailable_error is the wider test that searches the whole chain.
bool is_counted_failure(const ContextError& failure) {
  const auto& outer = failure.outer();
  if (outer.kind == ErrorCause::Kind::Status) return is_counted_status(outer.status);
  if (outer.kind == ErrorCause::Kind::Transport) return is_counted_transport(outer.transport);
  return false;
}

// An empty result means no known phrase; status_failure then prints the bare number.
std::string status_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Expects a status of 400 or more, since everything under 500 is worded as a client error. A 503
// gives "HTTP status server error (503 Service Unavailable) for url (...)", while a 418, which has
// no phrase here, gives "client error (418)".
ContextError status_failure(std::shared_ptr<http::Reply> reply) {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Status;
  cause.status = reply->status();
  std::string reason = status_reason(cause.status);
  cause.text = fmt::format("HTTP status {} error ({}{}) for url ({})",
                           cause.status >= 500 ? "server" : "client", cause.status,
                           reason.empty() ? "" : " " + reason, reply->url());
  // Moved last because the status and URL above are still read through reply. Keeping the reply in
  // the cause lets a caller get at the response after the failure.
  cause.reply = std::move(reply);
  return ContextError::from_cause(std::move(cause));
}

// The kind, not the text, is what is_remote_unavailable_error matches on.
ErrorCause unavailable_marker() {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Unavailable;
  cause.text = "Waiting for connection";
  return cause;
}

// The common steps of every operation: back-off check, credential, send, record.
ReplyOutcome perform(const http::ClientConfig& client, http::Request request, const RemoteCredential& credential) {
  // Copied because the request is moved into the send, while the outcome must be recorded under
  // the same URL afterwards.
  const std::string url = request.url;
  // A refusal returns before anything is sent or recorded, so attempts made during a window
  // neither lengthen it nor raise the failure count.
  if (auto allowed = check_remote_backoff(url); !allowed.ok()) return std::move(allowed).error();
  apply_remote_credential(request, credential);
  return record_remote_outcome(url, http::send(client, std::move(request)));
}

http::Request json_request(const std::string& url, std::string body, std::chrono::seconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", kJson);
  request.body = std::move(body);
  request.timeout = timeout;
  return request;
}

// Writes compact JSON. The replace handler turns invalid UTF-8 into U+FFFD, where the library's
// default would throw on a stray byte in, say, a prompt.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Built once on first use and then shared read-only. It differs from media_stream_client in its
// read timeout: 90 seconds here, 60 there.
const http::ClientConfig& index_service_client() {
  static const http::ClientConfig config = [] {
    http::ClientConfig c;
    c.connect_timeout = std::chrono::seconds(3);
    c.read_timeout = std::chrono::seconds(90);
    // Clears the write timeout, so the size of an upload is not bounded by this setting.
    c.write_timeout.reset();
    c.follow_redirects = false;
    c.pooled = false;
    return c;
  }();
  return config;
}

const http::ClientConfig& media_stream_client() {
  static const http::ClientConfig config = [] {
    http::ClientConfig c;
    c.connect_timeout = std::chrono::seconds(3);
    c.read_timeout = std::chrono::seconds(60);
    c.write_timeout.reset();
    c.follow_redirects = false;
    c.pooled = false;
    return c;
  }();
  return config;
}

// Covers 0x00 to 0x1F, which includes tab, CR and LF, and 0x7F. The loop variable must be
// unsigned: with a signed char, each UTF-8 byte from 0x80 up would be negative and pass for a
// control character.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// ---- settings ----

std::string server_url() { return library_dir::server_url(); }
std::string index_server_url() { return library_dir::index_server_url(); }

// The checks run in order (parse, scheme, path, user info) and the first to fail picks the
// message. A base with host h, port 8443 and path "/v1/" joined with "/sync/pull" ends in
// "h:8443/v1/sync/pull".
Outcome<std::string> cloud_source_url(std::string_view path) {
  const std::string base = index_server_url();
  auto parsed = http::parse_url(base);
  if (!parsed) {
    std::string reason = http::url_parse_error(base);
    return ContextError(reason.empty() ? std::string("invalid URL") : reason);
  }
  // Plain http is accepted for a loopback host only, because the credential header would otherwise
  // cross the network unencrypted.
  if (!(parsed->scheme == "https" || (parsed->scheme == "http" && library_dir::is_loopback_host(parsed->host)))) {
    return ContextError("Cloud sources require HTTPS");
  }
  if (!path.starts_with("/") || (path.size() > 1 && path.starts_with("//"))) {
    return ContextError("Invalid cloud endpoint");
  }
  // A credential in the base would ride along on every request and end up in log lines.
  if (parsed->has_userinfo) return ContextError("Invalid cloud endpoint");
  // The endpoint goes under the base's own path, as the sync requests put theirs: a service
  // mounted under a prefix must see every request there. Its query and fragment are dropped.
  std::string url = parsed->scheme + "://" + parsed->host;
  if (parsed->port) url += ":" + std::to_string(*parsed->port);
  // Only a view of parsed->path. Trimming every trailing slash lets the path supply the single
  // separator; a base path of "/" shrinks to nothing.
  std::string_view prefix = parsed->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return url + std::string(prefix) + std::string(path);
}

// Works from a fixed list: a path is named only if it matches in full once its query is cut off.
// "/providers/onedrive/status?x=1" is logged as "/providers/onedrive/status", while
// "/providers/onedrive/status/42" falls to the generic label. A new endpoint stays generic in the
// log until its name is added here.
std::string cloud_source_endpoint_label(std::string_view path) {
  std::string_view bare = path.substr(0, path.find('?'));
  if (bare == "/sync/pull") return std::string(bare);
  constexpr std::string_view kProvider = "/providers/onedrive/";
  if (bare.starts_with(kProvider)) {
    std::string_view rest = bare.substr(kProvider.size());
    for (std::string_view name :
         {"poll", "sync", "status", "browse", "remove", "connect", "sources", "configure", "disconnect"}) {
      if (rest == name) return std::string(bare);
    }
  }
  return "cloud-source endpoint";
}

// ---- credential ----

void apply_remote_credential(http::Request& request, const RemoteCredential& credential) {
  // Tested before the kind is looked at, so tokens and keys get the same treatment. The warning
  // leaves the value out of the log.
  if (has_control_character(credential.secret)) {
    log()->warn("A cloud credential with a control character was not sent");
    return;
  }
  if (credential.kind == RemoteCredential::Kind::OAuthAccessToken) {
    request.credential_headers.emplace_back("Authorization", "Bearer " + credential.secret);
  } else {
    request.credential_headers.emplace_back("x-app-key", credential.secret);
  }
}

// ---- back-off ----

void set_backoff_clock_for_tests(MonotonicClock clock) {
  // The same lock under which monotonic_now copies the clock, so a swap cannot be seen half done.
  std::lock_guard lock(table().mutex);
  table().clock = std::move(clock);
}

// Forgets every origin but leaves an installed test clock in place.
void reset_backoff_for_tests() {
  std::lock_guard lock(table().mutex);
  table().entries.clear();
}

// Returns a copy, so the caller can read it without the lock, though it may be out of date by
// then. An entry whose window has passed is still returned, because time alone does not remove it.
std::optional<RemoteBackoffEntry> backoff_entry(std::string_view url) {
  std::string key = remote_backoff_key(url);
  std::lock_guard lock(table().mutex);
  auto it = table().entries.find(key);
  if (it == table().entries.end()) return std::nullopt;
  return it->second;
}

std::string remote_backoff_key(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed) {
    // An absolute URL of a scheme without a host ("mailto:…") still has an origin: an opaque one.
    auto colon = url.find(':');
    // The colon > 0 test comes before url[0] is read, which keeps an empty string from being
    // indexed. The casts to unsigned char are needed because std::isalpha and std::isalnum are
    // undefined for negative values.
    bool has_scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                      });
    // A malformed URL whose scheme has a default port is not opaque, so it falls through and its
    // whole text becomes the key.
    if (has_scheme && !http::default_port(url.substr(0, colon))) return "null";
    return std::string(url);
  }
  static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss", "ftp"};
  // Schemes outside the list all share the one key "null", and therefore one back-off entry.
  if (std::find(kSpecial.begin(), kSpecial.end(), parsed->scheme) == kSpecial.end()) return "null";
  std::string key = parsed->scheme + "://" + parsed->host;
  if (parsed->port && parsed->port != http::default_port(parsed->scheme)) key += ":" + std::to_string(*parsed->port);
  return key;
}

std::string remote_origin_label(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed || parsed->host.empty()) return "invalid remote address";
  std::uint16_t port = parsed->port.value_or(http::default_port(parsed->scheme).value_or(0));
  return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, port);
}

// Walks the chain from the outside, skipping other kinds such as the unavailable marker, and lets
// the first status or transport cause decide. A wrapped 503 reads "HTTP 503". With neither kind
// present, the failure's own message is used.
std::string describe_remote_failure(const ContextError& failure) {
  const auto& chain = failure.chain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].kind == ErrorCause::Kind::Status) return fmt::format("HTTP {}", chain[i].status);
    if (chain[i].kind == ErrorCause::Kind::Transport) {
      std::string out = fmt::format("transport {}", transport_kind_word(chain[i].transport));
      // Searches only deeper than the transport cause, for the I/O error beneath it. The first one
      // found adds its kind and OS code, with "none" where no code was recorded.
      for (std::size_t k = i + 1; k < chain.size(); ++k) {
        if (chain[k].kind == ErrorCause::Kind::Io) {
          out += fmt::format(" ({}, os_code={})", io_kind_word(chain[k].io),
                             chain[k].os_code ? std::to_string(*chain[k].os_code) : std::string("none"));
          break;
        }
      }
      return out;
    }
  }
  return failure.message();
}

Outcome<void> check_remote_backoff(std::string_view url) {
  // Read before the lock below, because monotonic_now takes the same mutex and would deadlock
  // inside it.
  const auto now = monotonic_now();
  std::string key = remote_backoff_key(url);
  std::lock_guard lock(table().mutex);
  auto it = table().entries.find(key);
  if (it == table().entries.end()) return {};
  const auto& entry = it->second;
  // The comparison is strict, so a request made exactly at retry_at goes out.
  if (entry.retry_at && now < *entry.retry_at) return ContextError::unavailable();
  return {};
}

// Takes one outcome through three branches: success clears the origin's entry, an uncounted
// failure clears it and returns the error unwrapped, and a counted failure lengthens the window
// and returns the error wrapped. Call it once per send, since each counted call advances the
// back-off by a step.
ReplyOutcome record_remote_outcome(std::string_view url, ReplyOutcome sent) {
  std::string key = remote_backoff_key(url);
  std::optional<ContextError> failure;
  if (sent.ok()) {
    // Redirect replies count as success here too, so a client that does not follow them hands a
    // 3xx back to its caller.
    if (sent.value()->status() < 400) {
      bool removed = false;
      {
        std::lock_guard lock(table().mutex);
        // erase reports whether an entry existed, so the restored message appears only after
        // counted failures and not on each successful request.
        removed = table().entries.erase(key) > 0;
      }
      if (removed) log()->info("Remote service connection restored: {}", remote_origin_label(url));
      return sent;
    }
    failure = status_failure(std::move(sent).value());
  } else {
    failure = std::move(sent).error();
  }
  // A 404, for example, ends a run of failures: the next 503 starts again at the shortest delay.
  if (!is_counted_failure(*failure)) {
    std::lock_guard lock(table().mutex);
    table().entries.erase(key);
    return std::move(*failure);
  }
  const auto now = monotonic_now();
  std::uint32_t old_failures = 0;
  {
    std::lock_guard lock(table().mutex);
    // A missing entry is created with zero failures, which is how the first failure of a run is
    // recognised below.
    auto& entry = table().entries[key];
    old_failures = entry.failures;
    // The cap bounds the shift below; the delay has already reached its ceiling by then.
    entry.failures = std::min<std::uint32_t>(old_failures + 1, 6);
    // The count has just been raised, so the first delay is 5 << 1 = 10 seconds, then 20, then 40;
    // the fourth would be 80 and is cut to 60, where it stays. Requests that fail in parallel each
    // count, so three at once already lead to 40 seconds.
    auto delay = std::min<std::int64_t>(5LL << entry.failures, 60);
    entry.retry_at = now + std::chrono::seconds(delay);
  }
  // Only the first failure of a run is logged, which keeps a long outage from filling the log. The
  // old count was copied out so that logging happens without the lock.
  if (old_failures == 0) {
    log()->warn("Remote service unavailable: {}; {}; retrying with backoff", remote_origin_label(url),
                describe_remote_failure(*failure));
  }
  return std::move(*failure).wrap(unavailable_marker());
}

// One matching cause anywhere in the chain is enough, so an error still counts after callers have
// wrapped it. Beyond the status and transport rules used for the back-off, it also accepts the I/O
// kinds of a broken or timed-out connection.
bool is_remote_unavailable_error(const ContextError& error) {
  for (const auto& cause : error.chain()) {
    switch (cause.kind) {
      case ErrorCause::Kind::Unavailable: return true;
      case ErrorCause::Kind::Transport:
        if (is_counted_transport(cause.transport)) return true;
        break;
      case ErrorCause::Kind::Status:
        if (is_counted_status(cause.status)) return true;
        break;
      case ErrorCause::Kind::Io:
        switch (cause.io) {
          case IoKind::ConnectionReset:
          case IoKind::ConnectionAborted:
          case IoKind::NotConnected:
          case IoKind::BrokenPipe:
          case IoKind::TimedOut:
          case IoKind::UnexpectedEof: return true;
          default: break;
        }
        break;
      case ErrorCause::Kind::Message:
      case ErrorCause::Kind::SearchCreditsExhausted: break;
    }
  }
  return false;
}

AppError remote_unavailable_error(std::string_view method_name) {
  return AppError{AppErrorCode::RemoteUnavailable, std::string(method_name), "Waiting for connection",
                  "Cloud services are unavailable. Local features are still available."};
}

AppError search_credits_exhausted_error() {
  return AppError{AppErrorCode::SearchCreditsExhausted, "get_text_embedding",
                  "No search credits remaining. Hosted visual and similarity searches require search credits. The "
                  "account owner can add credits in Zelm account settings. Metadata-only search and library "
                  "inspection remain available; they do not replace a requested visual search.",
                  "Add search credits in Zelm account settings, enable local inference, or use metadata-only search."};
}

// The 402 test runs first, so exhausted credits are reported as such even if another cause in the
// chain would read as an outage.
AppError text_search_request_error(ContextError error, std::string_view display_message, std::string_view action) {
  if (const ErrorCause* status = error.first_status(); status != nullptr && status->status == 402) {
    return search_credits_exhausted_error();
  }
  return remote_request_error(std::move(error), "get_text_embedding", display_message, action);
}

// An outage gets the fixed waiting text, and the caller's display_message and action are dropped.
// They are used only for other failures, which also carry the full text of the chain.
AppError remote_request_error(ContextError error, std::string_view method_name, std::string_view display_message,
                              std::string_view action) {
  if (is_remote_unavailable_error(error)) return remote_unavailable_error(method_name);
  return app_error_from_context_error(error.full_text(), method_name, {}, "Remote request failed", display_message,
                                      action);
}

// ---- records ----

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned so that the shift gives an index from 0 to 15; a negative char would index outside
  // the table. The byte 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// ordered_json writes the fields in the order they are assigned here, so moving a line changes the
// body sent.
std::string to_json(const GetEmbeddingRequest& request) {
  nlohmann::ordered_json out;
  out["request_id"] = request.request_id;
  out["request_type"] = request.request_type;
  out["image_bytes"] = request.image_bytes;
  // Absent text is sent as an explicit null, and the field is never left out. Likewise, media
  // without items becomes an empty array.
  out["text"] = request.text ? nlohmann::ordered_json(*request.text) : nlohmann::ordered_json(nullptr);
  auto media = nlohmann::ordered_json::array();
  for (const auto& item : request.media) {
    nlohmann::ordered_json element;
    element["media_type"] = item.media_type;
    element["fingerprint"] = item.fingerprint;
    media.push_back(std::move(element));
  }
  out["media"] = std::move(media);
  return dump(out);
}

std::string to_json(const GetFaceEmbeddingRequest& request) {
  nlohmann::ordered_json out;
  out["request_id"] = request.request_id;
  out["image_bytes"] = request.image_bytes;
  return dump(out);
}

std::string to_json(const ReimagineRequest& request) {
  nlohmann::ordered_json out;
  out["request_id"] = request.request_id;
  out["image_bytes"] = request.image_bytes;
  out["prompt"] = request.prompt;
  out["rewrite"] = request.rewrite;
  // As with the embedding text, a missing ratio is written as null.
  out["aspect_ratio"] =
      request.aspect_ratio ? nlohmann::ordered_json(*request.aspect_ratio) : nlohmann::ordered_json(nullptr);
  return dump(out);
}

namespace {
// All or nothing: the first row that is not a valid float array fails the whole list, and rows
// already read are discarded. An empty array is valid and gives an empty list. The key is put into
// the errors so they name the field at fault.
Outcome<std::vector<std::vector<float>>> vector_list(const nlohmann::json& object, const char* key) {
  auto member = strict_json::required(object, key);
  if (!member.ok()) return std::move(member).error();
  const auto& value = *member.value();
  if (!value.is_array()) return ContextError(fmt::format("invalid type for `{}`: expected an array", key));
  std::vector<std::vector<float>> out;
  for (const auto& row : value) {
    auto floats = strict_json::float_array(row, fmt::format("`{}`", key));
    if (!floats.ok()) return std::move(floats).error();
    out.push_back(std::move(floats).value());
  }
  return out;
}
}  // namespace

Outcome<GetEmbeddingResponse> parse_embedding_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error();
  auto result = vector_list(parsed.value(), "result");
  if (!result.ok()) return std::move(result).error();
  return GetEmbeddingResponse{std::move(result).value()};
}

// Each element of `result` must carry both `embeddings` and `face_bboxes`; one bad element fails
// the whole response. The two lists are read separately, so code that pairs them by index has to
// compare their lengths itself.
Outcome<GetFaceEmbeddingResponse> parse_face_embedding_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error();
  auto member = strict_json::required(parsed.value(), "result");
  if (!member.ok()) return std::move(member).error();
  if (!member.value()->is_array()) return ContextError("invalid type for `result`: expected an array");
  GetFaceEmbeddingResponse out;
  for (const auto& info : *member.value()) {
    auto embeddings = vector_list(info, "embeddings");
    if (!embeddings.ok()) return std::move(embeddings).error();
    auto boxes = vector_list(info, "face_bboxes");
    if (!boxes.ok()) return std::move(boxes).error();
    out.result.push_back(FaceEmbeddingInfo{std::move(embeddings).value(), std::move(boxes).value()});
  }
  return out;
}

// The prompt is checked first, so a body lacking both fields reports the prompt. The image string
// is returned as received, without decoding.
Outcome<GetReimagineResponse> parse_reimagine_response(std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error();
  auto prompt = strict_json::required_string(parsed.value(), "prompt");
  if (!prompt.ok()) return std::move(prompt).error();
  auto image = strict_json::required_string(parsed.value(), "image");
  if (!image.ok()) return std::move(image).error();
  return GetReimagineResponse{std::move(prompt).value(), std::move(image).value()};
}

std::array<unsigned char, 16> random_uuid_bytes() {
  // sodium_init may be called repeatedly and returns a negative value only on failure. The process
  // stops then, since ids must not be made from an uninitialised generator.
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the version in the high half of byte 6 and keeps the low half random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the two top bits of byte 8 to the variant 10: 0xFF becomes 0xBF, so the fourth group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

// The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and the remaining 12.
std::string random_uuid() {
  auto bytes = random_uuid_bytes();
  std::string hex = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- request family ----

ReplyOutcome request_embeddings(const std::string& url, const RemoteCredential& credential,
                                const GetEmbeddingRequest& body) {
  return perform(http::shared_client(), json_request(url, to_json(body), std::chrono::seconds(90)), credential);
}

ReplyOutcome request_face_embeddings(const std::string& url, const RemoteCredential& credential,
                                     const GetFaceEmbeddingRequest& body) {
  return perform(http::shared_client(), json_request(url, to_json(body), std::chrono::seconds(90)), credential);
}

ReplyOutcome request_auth_revoke(const std::string& url, const RemoteCredential& credential,
                                 const std::string& refresh_token) {
  nlohmann::ordered_json body;
  body["refresh_token"] = refresh_token;
  return perform(http::shared_client(), json_request(url, dump(body), std::chrono::seconds(20)), credential);
}

ReplyOutcome request_reimagine(const std::string& url, const RemoteCredential& credential, ReimagineRequest body) {
  // body is the function's own copy, so the caller's record keeps its id. Sending the same record
  // twice produces two different ids.
  body.request_id = random_uuid();
  return perform(http::shared_client(), json_request(url, to_json(body), std::chrono::seconds(90)), credential);
}

// Posts an empty JSON object; the credential header is all the service has to judge.
ReplyOutcome request_auth_validate(const std::string& url, const RemoteCredential& credential) {
  return perform(http::shared_client(), json_request(url, "{}", std::chrono::seconds(20)), credential);
}

ReplyOutcome request_user_info(const std::string& url, const RemoteCredential& credential) {
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(20);
  return perform(http::shared_client(), std::move(request), credential);
}

// The body arrives fully assembled, and boundary must be the very string that separates its parts,
// or the service cannot split them. It goes into the header unquoted, so it should hold only
// characters allowed there without quotes.
ReplyOutcome request_output_upload(const std::string& url, const RemoteCredential& credential,
                                   std::string multipart_body, const std::string& boundary) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = std::move(multipart_body);
  request.timeout = std::chrono::seconds(90);
  return perform(http::shared_client(), std::move(request), credential);
}

ReplyOutcome request_index_service(const std::string& method, const std::string& url,
                                   const RemoteCredential& credential, const std::optional<nlohmann::json>& body,
                                   std::string_view endpoint_path) {
  // Repeats the steps of perform, because this operation logs between the send and the recording.
  // Any change to the order in perform belongs here as well.
  if (auto allowed = check_remote_backoff(url); !allowed.ok()) return std::move(allowed).error();
  http::Request request;
  request.method = method;
  request.url = url;
  // No body means no Content-Type either. A JSON null is still a body and is sent as the text
  // "null".
  if (body) {
    request.headers.emplace_back("Content-Type", kJson);
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  apply_remote_credential(request, credential);
  auto sent = http::send(index_service_client(), std::move(request));
  std::optional<ContextError> failure;
  if (!sent.ok()) {
    // Taken as a copy, as is the shared reply below, so that sent stays whole for
    // record_remote_outcome, which builds its own failure from it.
    failure = sent.error();
  } else if (sent.value()->status() >= 400) {
    failure = status_failure(sent.value());
  }
  // Logs every failed send, whereas record_remote_outcome warns only at the start of a run. The
  // endpoint appears by its label, so ids in the path stay out of the log.
  if (failure) {
    static const auto transport_log = logging::module_logger("onedrive::transport");
    transport_log->warn("[OneDrive] {} {} failed: {}", method, cloud_source_endpoint_label(endpoint_path),
                        describe_remote_failure(*failure));
  }
  return record_remote_outcome(url, std::move(sent));
}

ReplyOutcome request_sync_pull(const std::string& url, const RemoteCredential& credential,
                               const std::string& device_id, std::int64_t after) {
  http::Request request;
  // The query is appended with its own "?", so url must not already have one. One call asks for at
  // most 50 entries after the given position, and a caller wanting more calls again with a later
  // one.
  request.url = url + "?" +
                http::form_encode_pairs({{"device_id", device_id}, {"after", std::to_string(after)}, {"limit", "50"}});
  return perform(http::shared_client(), std::move(request), credential);
}

ReplyOutcome request_commands_pull(const std::string& url, const RemoteCredential& credential, std::uint64_t limit) {
  http::Request request;
  // As for the sync pull, url must come without a query.
  request.url = url + "?" + http::form_encode_pairs({{"limit", std::to_string(limit)}});
  request.timeout = std::chrono::seconds(20);
  return perform(http::shared_client(), std::move(request), credential);
}

// Serialises an already built JSON value with the same replacement of invalid UTF-8 as dump. Its
// object keys come out sorted, because nlohmann::json stores them that way.
ReplyOutcome request_command_complete(const std::string& url, const RemoteCredential& credential,
                                      const nlohmann::json& completion) {
  return perform(http::shared_client(),
                 json_request(url, completion.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              std::chrono::seconds(20)),
                 credential);
}

ReplyOutcome request_sync_push(const std::string& url, const RemoteCredential& credential,
                               const nlohmann::json& push) {
  return perform(http::shared_client(),
                 json_request(url, push.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              std::chrono::seconds(90)),
                 credential);
}

// The text is sent byte for byte, without a check that it is JSON and without UTF-8 replacement,
// so the caller answers for both.
ReplyOutcome request_sync_push_text(const std::string& url, const RemoteCredential& credential, std::string body) {
  return perform(http::shared_client(), json_request(url, std::move(body), std::chrono::seconds(90)), credential);
}

ReplyOutcome request_command_complete_text(const std::string& url, const RemoteCredential& credential,
                                           std::string body) {
  return perform(http::shared_client(), json_request(url, std::move(body), std::chrono::seconds(20)), credential);
}

// Encoding keeps the id within one path segment: a slash inside it cannot add another level to the
// path.
std::string commands_pull_url(std::string_view device_id) {
  return index_server_url() + "/commands/pull/" + http::encode_path_segment(device_id);
}

std::string command_complete_url(std::string_view command_id) {
  return index_server_url() + "/commands/" + http::encode_path_segment(command_id) + "/complete";
}

ReplyOutcome request_cloud_media_stream(std::string_view asset_id, std::string_view variant,
                                        const CredentialResolver& resolve) {
  // The id is encoded as a path segment and the variant as a form value, because the two parts of
  // a URL have different rules.
  auto url = cloud_source_url(fmt::format("/assets/{}/content?variant={}", http::encode_path_segment(asset_id),
                                          http::form_encode(variant)));
  if (!url.ok()) return std::move(url).error();
  // Asked for only once the URL has passed its checks, but before perform looks at the back-off,
  // so resolve runs even while the origin is held back. It must hold a callable, since an empty
  // std::function throws.
  auto credential = resolve();
  if (!credential.ok()) return std::move(credential).error();
  http::Request request;
  request.url = url.value();
  return perform(media_stream_client(), std::move(request), credential.value());
}

}  // namespace kestrova::network
