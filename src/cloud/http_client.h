// The blocking HTTP transport under the cloud request family: libcurl, one send per call, the
// reply handed back once its head has arrived and its body read on demand by the caller.
//
// Redirects are followed here, not by libcurl, so that credential headers go only to the
// origin they were meant for: they are dropped after a redirect to another origin, and never
// sent over plain http to a host other than a loopback one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context_error.h"

namespace kestrova::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
  std::chrono::milliseconds connect_timeout{3000};
  // Longest wait for any progress of the exchange (each socket read); none = unbounded.
  std::optional<std::chrono::seconds> read_timeout = std::chrono::seconds(90);
  // Sending is covered by the same stall limit; kept for the record of the settings.
  std::optional<std::chrono::seconds> write_timeout;
  bool follow_redirects = true;
  int max_redirects = 5;
  // The shared client pools keep-alive connections between requests; dedicated ones do not.
  bool pooled = true;
};

// The shared client of the cloud request family (built once, on first use).
const ClientConfig& shared_client();

// A request body produced while it is sent: exactly `length` bytes, pulled by `read` into the
// buffer in pieces (each call fills at least one byte until the length is reached). A failure of
// `read`, or a short body, fails the send; the body is never held whole.
struct StreamedBody {
  std::uint64_t length = 0;
  std::function<Outcome<std::size_t>(char* buffer, std::size_t size)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Headers credential_headers;  // sent only to the request's own origin over a safe transport
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;  // deadline of the whole exchange
  // Replaces `body` when set; sent with its exact length as Content-Length.
  std::optional<StreamedBody> streamed_body;
  std::size_t upload_chunk = 64 * 1024;  // the size of each pull of a streamed body
  // Polled while the exchange runs: once it reads true, the transfer stops mid-way and the
  // send fails (the server sees the body end early).
  std::shared_ptr<const std::atomic<bool>> abort;
};

// A reply whose head has arrived; the body is pulled by read()/read_all().
class Reply {
 public:
  virtual ~Reply() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  virtual const std::string& url() const = 0;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Up to `size` bytes of the body; 0 at its end. Failures carry an Io cause.
  virtual Outcome<std::size_t> read(char* buffer, std::size_t size) = 0;
  // The whole body; fails when it is longer than `limit` bytes.
  Outcome<std::string> read_all(std::size_t limit);
};

// Sends the request. Any reply (whatever its status) is handed back; a failure before a usable
// reply is a ContextError whose cause is of kind Transport.
Outcome<std::shared_ptr<Reply>> send(const ClientConfig& config, Request request);

// URL helpers shared with the back-off table.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::optional<std::uint16_t> port;  // as written
  std::string path;
  std::string query;
  bool has_userinfo = false;  // a user name or a password before the host
};
std::optional<ParsedUrl> parse_url(std::string_view url);
// Why parse_url refuses `url`: the URL parser's own message (empty when it parses).
std::string url_parse_error(std::string_view url);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded (a space becomes "+").
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes a form-encoded query into pairs, in order.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
// Percent-encodes one path segment (everything but the RFC 3986 unreserved characters).
std::string encode_path_segment(std::string_view segment);

}  // namespace kestrova::http
