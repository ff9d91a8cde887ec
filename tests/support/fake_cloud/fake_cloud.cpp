/*
 * Runs a real HTTP server on a thread per connection, so the program under test talks to it over
 * sockets. A request passes from accept_loop to serve, through dispatch_under_prefix to dispatch,
 * and the Reply that comes back tells serve how to write it: whole, in slow chunks, streamed, or
 * as a reset. Test threads meanwhile script replies, add routes and read the recorded requests
 * under Impl::mutex, while the account data sits under the separate CloudState::mutex.
 * Construction registers the routes before it starts accepting, and destruction stops accepting
 * before it joins the connections.
 */
#include "fake_cloud/fake_cloud.h"

#include "fake_cloud/relay_endpoints.h"

#include <poll.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <list>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sodium.h>

namespace kestrova::fake_cloud {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {


// Splits a path at its slashes, dropping one leading slash per piece. "/a/b" gives "a", "b"; a
// trailing slash counts, so "/a/" gives "a" and an empty segment. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

bool matches(std::string_view pattern, std::string_view path) {
  auto p = segments(pattern);
  auto s = segments(path);
  if (p.size() != s.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return true;
}

}  // namespace

// Returns the first match when a header was sent more than once; header_count tells whether it was
// repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += iequals(key, name) ? 1 : 0;
  return n;
}

std::map<std::string, std::string> RecordedRequest::query_params() const { return decode_form(query); }
std::map<std::string, std::string> RecordedRequest::form_body() const { return decode_form(body); }

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain");
  return reply;
}

// Decodes form encoding, so "+" becomes a space: "a%2Fb+c" gives "a/b c". A "%" without two hex
// digits after it is copied as it stands.
std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded separator stays inside its value. "a=1&&b"
// gives a="1" and b="", "a=b=c" gives a="b=c", and the last of several equal names wins.
std::map<std::string, std::string> decode_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out[url_decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1));
  }
  return out;
}

// The PKCE "S256" transform: the SHA-256 digest in URL-safe base64 without padding. 32 digest
// bytes become 43 characters, and the buffer has one more for the terminator that ends the
// returned string.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// One counter serves all prefixes, so a number is not reused under another prefix: "access-1" may
// be followed by "code-2". It takes no lock; the caller holds CloudState::mutex.
std::string CloudState::next_id(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++counter); }

// An x-app-key header decides alone: with an unknown key the request is refused even if its bearer
// token is good. The lifetime stored with a token is not checked here, so a token counts for as
// long as it is in the map. The caller holds the mutex.
bool CloudState::authorized(const RecordedRequest& request) {
  if (auto key = request.header("x-app-key")) return accepted_app_keys.count(*key) > 0;
  if (auto bearer = request.header("Authorization"); bearer && bearer->starts_with("Bearer ")) {
    return access_tokens.count(bearer->substr(7)) > 0;
  }
  return false;
}

struct FakeCloud::Impl {
  // Declared first so that it is destroyed last, after the acceptor and sockets that refer to it.
  // The socket calls here block, so nothing in Impl runs the context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  // Guards the log, scripts, routes, sockets and connection threads below. It is not recursive and
  // must not be held while a handler runs.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  // Queues by method and exact path; unlike in routes, a "*" here has no special meaning.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted;
  std::vector<std::tuple<std::string, std::string, Handler>> routes;  // later routes win
  // Kept until destruction, so that the destructor can shut down a socket whose thread is blocked
  // reading from it.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> connections;
  std::shared_ptr<RelayHub> relay;
  std::string index_prefix;  // set before the first request, read without the lock

  // Picks the answer in order: the next scripted reply, the newest matching route, then 404. The
  // request is logged first, so scripted and unmatched ones show up in requests() too.
  Reply dispatch(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      auto it = scripted.find({request.method, request.path});
      // A queue that has run dry stays in the map and falls through to the routes.
      if (it != scripted.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
      }
      for (auto r = routes.rbegin(); r != routes.rend(); ++r) {
        if (std::get<0>(*r) == request.method && matches(std::get<1>(*r), request.path)) {
          // Copied out so that it can run after the lock is released: handlers such as those of
          // serve_test_controls call script() and requests(), which take this same mutex and would
          // deadlock.
          handler = std::get<2>(*r);
          break;
        }
      }
    }
    if (!handler) return Reply::json(404, {{"error", "not_found"}});
    return handler(request);
  }

  // Removes the index prefix before matching, so routes, scripts and the log use the same paths
  // with or without one. With "/idx", "/idx/search" becomes "/search" and "/idx" becomes "/",
  // while "/idxa" is outside. The "/__fake/" controls are then reachable only under the prefix as
  // well. Only `path` is rewritten; `target` keeps what was sent.
  Reply dispatch_under_prefix(RecordedRequest request) {
    if (index_prefix.empty()) return dispatch(request);
    const std::string_view path = request.path;
    auto under = [&](std::string_view prefix) {
      return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
    };
    if (under(index_prefix)) {
      // This changes the string that the view `path` looks into, so the view must not be read from
      // here on.
      request.path.erase(0, index_prefix.size());
      if (request.path.empty()) request.path = "/";
      return dispatch(request);
    }
    if (under("/api") || under("/oauth")) return dispatch(request);
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    return Reply::json(404, {{"error", "outside the index prefix"}});
  }

  // Raised before use, so the first connection is number 1. Atomic because each connection thread
  // raises it itself.
  std::atomic<std::uint64_t> connection_count{0};

  // Serves one connection until the peer closes, a read or write fails, keep-alive ends or the
  // fake stops. The buffer lives outside the loop because a read may already have taken in bytes
  // of the next request.
  void serve(std::shared_ptr<tcp::socket> socket) {
    const std::uint64_t connection = ++connection_count;
    beast::flat_buffer buffer;
    while (!stopping.load()) {
      // The head first: relay sessions and uploads are handed to the relay family, which reads
      // their bodies (or frames) itself.
      beast::http::request_parser<beast::http::empty_body> head;
      // Lifts the limit while it is not yet known who reads the body; otherwise a large announced
      // Content-Length could fail the header read before the relay gets to see it.
      head.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      beast::http::read_header(*socket, buffer, head, ec);
      if (ec) break;
      // The relay takes over the socket along with any bytes already buffered. Its requests do not
      // pass through dispatch, so they are not in this log.
      if (relay && relay->is_relay_request(head.get())) {
        relay->serve(*socket, buffer, head, connection);
        break;
      }
      // Hosted embedding requests carry ten pictures as hex text: well beyond Beast's 1 MB default.
      beast::http::request_parser<beast::http::string_body> parser{std::move(head)};
      parser.body_limit(std::uint64_t{256} << 20);
      beast::http::read(*socket, buffer, parser, ec);
      if (ec) break;
      beast::http::request<beast::http::string_body> raw = parser.release();
      RecordedRequest request;
      request.method = std::string(raw.method_string());
      request.target = std::string(raw.target());
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
      // Copied as a list, not a map, so repeated headers survive for header_count.
      for (const auto& field : raw) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = raw.body();
      request.connection = connection;
      Reply reply = dispatch_under_prefix(std::move(request));
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.reset) {
        // Lingering for zero seconds makes the close send an RST instead of an orderly end, which
        // the client sees as a broken connection.
        socket->set_option(asio::socket_base::linger(true, 0), ec);
        socket->close(ec);
        return;
      }
      if (reply.streamed()) {
        stream_reply(*socket, reply);
        return;
      }
      // Written by hand so that the announced length can differ from what is sent. Chunks of 3 and
      // 4 bytes with missing_bytes 5 announce 12 and send 7; the close that follows is what shows
      // the client that the body was cut short.
      if (!reply.chunks.empty()) {
        std::size_t total = 0;
        for (const auto& chunk : reply.chunks) total += chunk.size();
        std::string head =
            fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n", reply.status, total + reply.missing_bytes);
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        asio::write(*socket, asio::buffer(head), ec);
        for (const auto& chunk : reply.chunks) {
          if (ec) break;
          std::this_thread::sleep_for(reply.chunk_interval);
          asio::write(*socket, asio::buffer(chunk), ec);
        }
        break;
      }
      beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(reply.status),
                                                                raw.version()};
      // set() replaces an earlier header of the same name, so a repeated one goes out once here,
      // whereas the handwritten heads above send each entry.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.keep_alive(raw.keep_alive());
      response.prepare_payload();
      beast::http::write(*socket, response, ec);
      if (ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  // Writes a streamed reply and ends the connection (closing it, or resetting it when asked).
  static void stream_reply(tcp::socket& socket, Reply& reply) {
    beast::error_code ec;
    // A generated size takes the place of `body`. declared_length changes only the announced
    // length, not how many bytes the loop below sends.
    const std::uint64_t size = reply.generated_size > 0 ? reply.generated_size : reply.body.size();
    std::string head = fmt::format("HTTP/1.1 {} Media\r\n", reply.status);
    if (!reply.close_delimited) head += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(size));
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    // At least one byte, since a chunk of zero would never advance `sent` and the loop would not
    // end.
    std::vector<char> chunk(std::max<std::size_t>(reply.stream_chunk, 1));
    std::uint64_t sent = 0;
    bool hooked = false;
    while (!ec && sent < size) {
      if (reply.chunk_interval.count() > 0) std::this_thread::sleep_for(reply.chunk_interval);
      std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - sent);
      // Shortens the chunk so that a reset or hook falls on its exact byte. With a size of 100000,
      // chunks of 65536 and reset_after 70000, the writes are 65536 and then 4464 bytes.
      if (reply.reset_after && *reply.reset_after > sent) n = std::min<std::uint64_t>(n, *reply.reset_after - sent);
      if (reply.hook_after && !hooked && *reply.hook_after > sent) n = std::min<std::uint64_t>(n, *reply.hook_after - sent);
      if (reply.generated_size > 0) {
        generated_media_bytes(sent, chunk.data(), n);
        asio::write(socket, asio::buffer(chunk.data(), n), ec);
      } else {
        asio::write(socket, asio::buffer(reply.body.data() + sent, n), ec);
      }
      sent += n;
      // Checked before the reset, so when both are due at the same byte the hook still runs.
      // `hooked` keeps it to one call.
      if (reply.hook_after && !hooked && sent >= *reply.hook_after) {
        hooked = true;
        if (reply.hook) reply.hook();
      }
      if (reply.reset_after && sent >= *reply.reset_after) {
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd fd{acceptor.native_handle(), POLLIN, 0};
      // Wakes at least every 50 ms so that the stop flag is noticed without a connection arriving.
      if (::poll(&fd, 1, 50) <= 0) continue;
      beast::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io);
      // The acceptor is non-blocking: if the waiting connection has gone since the poll, this
      // returns an error instead of hanging the loop and, with it, the destructor.
      acceptor.accept(*socket, ec);
      if (ec) continue;
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
      connections.emplace_back([this, socket] { serve(socket); });
    }
  }
};

// Binds to port 0, so the system picks a free port and several fakes can run side by side; the
// number is known once the bind is done.
FakeCloud::FakeCloud(const std::string& bind_address)
    : impl_(std::make_unique<Impl>()), state_(std::make_shared<CloudState>()), relay_(std::make_shared<RelayHub>()) {
  impl_->relay = relay_;
  // Done before any thread starts, because the hashing and base64 helpers rely on it. A positive
  // result means the library was already initialised, which is fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  tcp::endpoint endpoint(asio::ip::make_address(bind_address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->acceptor.non_blocking(true);
  port_ = impl_->acceptor.local_endpoint().port();
  register_api_endpoints(*this, state_);
  register_oauth_endpoints(*this, state_);
  register_onedrive_endpoints(*this, state_);
  register_feed_endpoints(*this, state_);
  register_commands_endpoints(*this, state_);
  register_search_endpoints(*this, state_);
  register_sync_endpoints(*this, state_);
  register_media_endpoints(*this, state_);
  // Started last, so the first request already finds every built-in route.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: once the accept thread is joined, no new socket or connection thread can
// appear in the lists. Shutting the sockets down then wakes threads blocked in a read. A reply
// that is sleeping through its delay still holds up the join.
FakeCloud::~FakeCloud() {
  impl_->stopping.store(true);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  relay_->stop();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->sockets) {
      beast::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Moved out so that the joins happen without the lock; a connection thread may need it in
    // dispatch to finish.
    threads.swap(impl_->connections);
  }
  for (auto& thread : threads) thread.join();
}

std::string FakeCloud::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeCloud::api_url() const { return base_url() + "/api"; }
std::string FakeCloud::index_url() const { return base_url() + impl_->index_prefix; }
void FakeCloud::serve_index_under(const std::string& prefix) { impl_->index_prefix = prefix; }
std::string FakeCloud::authorize_url() const { return base_url() + "/oauth/authorize"; }
std::string FakeCloud::token_url() const { return base_url() + "/oauth/token"; }

nlohmann::json request_log_entry(const RecordedRequest& request) {
  nlohmann::json entry{{"method", request.method}, {"path", request.path}, {"query", request.query}};
  // Kept as a string whatever its bytes; only its dump may meet an invalid one.
  const std::string lossy = nlohmann::json(request.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing the repaired dump back gives a string that can later be dumped strictly, which would
  // throw on invalid UTF-8. The bytes 61 FF 62 come back as "a", U+FFFD, "b"; as that differs from
  // the body, "body_base64" holds the original, "Yf9i".
  entry["body"] = nlohmann::json::parse(lossy).get<std::string>();
  if (entry["body"].get_ref<const std::string&>() != request.body) {
    std::string encoded(sodium_base64_ENCODED_LEN(request.body.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(request.body.data()),
                      request.body.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops the terminator, which the buffer size includes.
    encoded.resize(std::strlen(encoded.c_str()));
    entry["body_base64"] = encoded;
  }
  return entry;
}

void FakeCloud::serve_test_controls() {
  using nlohmann::json;
  const auto body_of = [](const RecordedRequest& request) {
    // Parses without exceptions. An empty, malformed or non-object body becomes {}, so the
    // defaults in the handlers apply.
    json body = json::parse(request.body, nullptr, false);
    return body.is_object() ? body : json::object();
  };
  route("POST", "/__fake/script", [this, body_of](const RecordedRequest& request) {
    const json body = body_of(request);
    const std::string method = body.value("method", std::string("GET"));
    const std::string path = body.value("path", std::string());
    if (path.empty()) return Reply::json(400, {{"error", "path required"}});
    const int count = body.value("count", 1);
    // Each pass queues a separate reply, as a script is used up by one request. A count of 0
    // queues nothing and still answers ok.
    for (int i = 0; i < count; ++i) script(method, path, Reply::json(body.value("status", 200), body.value("body", json::object())));
    return Reply::json(200, {{"ok", true}});
  });
  route("POST", "/__fake/requests", [this, body_of](const RecordedRequest& request) {
    const json body = body_of(request);
    const std::string path = body.value("path", std::string());
    json out = json::array();
    for (const auto& seen : path.empty() ? requests() : requests_to(path)) {
      // Leaves out the controls' own calls, which dispatch records like any other request, this
      // one included.
      if (seen.path.rfind("/__fake/", 0) == 0) continue;
      out.push_back(request_log_entry(seen));
    }
    return Reply::json(200, out);
  });
}

void FakeCloud::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[{method, path}].push_back(std::move(reply));
}

// Appends without removing the older route; dispatch searches from the back, so the newest match
// answers.
void FakeCloud::route(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.emplace_back(method, pattern, std::move(handler));
}

// Returns a copy, so the caller can go through it without the lock while more requests arrive.
std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Compares with the recorded path, which has no query and, for index requests, no prefix.
std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& request : impl_->recorded) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

std::size_t FakeCloud::count(std::string_view path) const { return requests_to(path).size(); }

// Clears the log alone; scripted replies still waiting and the routes stay.
void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

void FakeCloud::accept_app_key(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  state_->accepted_app_keys.insert(key);
}

std::optional<nlohmann::json> FakeCloud::run_command(const std::string& device, const std::string& kind,
                                                     nlohmann::json payload, std::chrono::milliseconds limit,
                                                     const std::string& id) {
  // The id is taken out of the locked block because wait_for_completion locks the same mutex, and
  // holding it here would deadlock.
  std::string command_id;
  {
    std::lock_guard lock(state_->mutex);
    command_id = state_->sync.enqueue_command(device, kind, std::move(payload), id);
  }
  return wait_for_completion(command_id, limit);
}

// Polls every 20 ms, giving up the lock between looks so that other threads can change the state.
// An id that is not known counts as unfinished. The look comes before the deadline check, so a
// limit of 0 still finds a completion that is already there.
std::optional<nlohmann::json> FakeCloud::wait_for_completion(const std::string& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->sync.commands.find(id);
      if (it != state_->sync.commands.end() && it->second.completion) return it->second.completion;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes the lock itself, so it must not be called while holding state().mutex.
std::string FakeCloud::issue_access_token() {
  std::lock_guard lock(state_->mutex);
  std::string token = state_->next_id("access");
  state_->access_tokens[token] = state_->token_lifetime;
  return token;
}

}  // namespace kestrova::fake_cloud
