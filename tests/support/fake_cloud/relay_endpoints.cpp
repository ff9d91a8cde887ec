/*
 * Plays the server end of a relay for tests: a device holds a WebSocket open, receives read
 * requests over it and answers them by posting bytes to an upload path. Connections enter through
 * serve(), which keeps the calling thread until the session or upload is over, while test threads
 * script statuses, push messages and wait for recorded results. Both sides share the state in Impl
 * under one mutex and signal changes through one condition variable. Work on a live socket is
 * posted to that session's own io_context. A read must be registered before its upload is judged,
 * or the upload gets 404.
 */
#include "fake_cloud/relay_endpoints.h"

#include <atomic>
#include <cctype>
#include <list>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>

namespace kestrova::fake_cloud {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {


// Returns the first match, so later repeats of a header are ignored. nullopt means the header is
// absent, which differs from present with an empty value.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string random_uuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The high nibble of byte 6 becomes 4 (UUID version) and the top two bits of byte 8 become 10
  // (variant); the other bits stay random. For example 0xAB turns into 0x4B in byte 6, and 0xFF
  // into 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return hex;
}

// Each pass strips one leading slash and takes the text up to the next one, so
// "/relay/connect/dev1" gives relay, connect, dev1. Empty segments are kept: "/a/" gives "a" and
// "", which counts towards the segment totals the serve methods check.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

}  // namespace

std::optional<std::string> RelaySessionRecord::header(std::string_view name) const {
  return find_header(upgrade_headers, name);
}
std::optional<std::string> RelayUploadRecord::header(std::string_view name) const { return find_header(headers, name); }

// The mutex guards the fields declared from refuse_status down to stopping. A Session's socket,
// queue and flags are instead used on its io_context's thread, without the lock. The mutex is not
// recursive, so methods that lock it themselves, such as current() and end(), must not be called
// with it held.
struct RelayHub::Impl {
  // One live WebSocket session; its socket is driven by its own io_context on the thread that
  // accepted the connection, and every test-side action is posted there.
  struct Session {
    std::uint64_t id = 0;
    std::string device;
    // Declared before the stream, buffer and work guard so that it is destroyed after them; the
    // stream and guard refer to it.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    bool reading = true;
    // Keeps io.run() going once reading stopped, so the socket stays open and silent.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> silent;
    // One queue for messages, pings, closes and raw bytes keeps these writes from overlapping on
    // the stream. A raw write bypasses Beast, so only its place in this queue keeps it from
    // landing inside a queued message's frame.
    std::deque<std::function<void(std::function<void()>)>> writes;  // each calls its argument when done
    bool writing = false;
    bool open = true;

    void enqueue(std::function<void(std::function<void()>)> write) {
      writes.push_back(std::move(write));
      pump();
    }
    // Starts the next write only when none is in flight. The entry is moved out of the queue
    // before it runs, and its completion calls back here for the following one, so a write that
    // never calls its argument would stall everything behind it.
    void pump() {
      if (writing || writes.empty() || !open) return;
      writing = true;
      auto next = std::move(writes.front());
      writes.pop_front();
      next([this] {
        writing = false;
        pump();
      });
    }
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Zero means upgrades are accepted.
  int refuse_status = 0;
  std::deque<int> upload_statuses;
  std::chrono::milliseconds upload_pause{0};
  std::vector<RelaySessionRecord> records;
  std::list<std::shared_ptr<Session>> live;
  std::vector<RelayUploadRecord> uploads;
  std::set<std::string> begun;  // request ids of uploads whose head has arrived
  // What an upload must present to be accepted for a request id: the same secret, from the same
  // device.
  struct Known {
    std::string secret;
    std::string device;
  };
  // Keyed by request id. An entry stays after its upload, so the same ticket can be used again,
  // for instance by a retry.
  std::map<std::string, Known> reads;
  std::uint64_t next_session = 0;
  bool stopping = false;

  // Call with the mutex held and drop the pointer before releasing it: a new connection appends to
  // records, which may move the elements.
  RelaySessionRecord* record(std::uint64_t id) {
    for (auto& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  // Searches from the newest session back, so after a reconnect the actions reach the new
  // connection even if the old one has not been removed yet.
  std::shared_ptr<Session> current(const std::string& device) {
    std::lock_guard lock(mutex);
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if ((*it)->device == device) return *it;
    }
    return nullptr;
  }

  // True means the action was posted, not that it ran. The session may end in between, which is
  // why open is checked again on its own thread; the captured shared_ptr keeps the session alive
  // until then.
  bool act(const std::string& device, std::function<void(Session&)> action) {
    auto session = current(device);
    if (!session) return false;
    asio::post(session->io, [session, action = std::move(action)] {
      if (session->open) action(*session);
    });
    return true;
  }

  bool write_message(const std::string& device, std::string payload, bool text) {
    return act(device, [payload = std::move(payload), text](Session& s) {
      s.enqueue([&s, payload, text](std::function<void()> done) {
        // Text or binary is a setting of the stream, so it is set when this write's turn comes.
        // Setting it while queueing could change the type of a message still waiting.
        s.ws.text(text);
        auto data = std::make_shared<std::string>(payload);
        // The handler holds the payload because async_write does not copy it. The error is ignored
        // and done() runs regardless, so a failed write does not block the queue; a broken
        // connection shows up through the read.
        s.ws.async_write(asio::buffer(*data), [data, done](beast::error_code, std::size_t) { done(); });
      });
    });
  }

  // Message contents are discarded. The loop is kept running because Beast handles incoming pings,
  // pongs and closes only during a read, which is also when the control callback fires.
  void start_read(const std::shared_ptr<Session>& session) {
    session->ws.async_read(session->buffer, [this, session](beast::error_code ec, std::size_t) {
      if (!session->reading) return;  // stopped: the socket stays open, read by no one
      if (ec) {
        end(session);
        return;
      }
      session->buffer.clear();
      start_read(session);
    });
  }

  // Runs on the session's thread and may be called twice, from a failed read and again after
  // io.run() returns; the open flag makes the second call do nothing.
  void end(const std::shared_ptr<Session>& session) {
    if (!session->open) return;
    session->open = false;
    beast::error_code ignored;
    session->ws.next_layer().close(ignored);
    std::lock_guard lock(mutex);
    live.remove(session);
    if (auto* r = record(session->id)) r->ended = std::chrono::steady_clock::now();
    changed.notify_all();
  }

  void serve_connect(tcp::socket& socket, beast::flat_buffer& buffer, http::request<http::empty_body> head) {
    const auto segments = path_segments(std::string(head.target().substr(0, head.target().find('?'))));
    Headers headers;
    for (const auto& field : head) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    int refuse = 0;
    {
      std::lock_guard lock(mutex);
      refuse = refuse_status;
    }
    // A request that is not an upgrade gets 426 even when another refusal is scripted. A scripted
    // refusal in turn wins over the 404 for a path without exactly three segments. Refused
    // requests leave no session record.
    if (!websocket::is_upgrade(head)) refuse = 426;
    if (segments.size() != 3 || refuse != 0) {
      http::response<http::string_body> response{static_cast<http::status>(refuse ? refuse : 404), head.version()};
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      beast::error_code ignored;
      http::write(socket, response, ignored);
      return;
    }
    auto session = std::make_shared<Session>();
    session->device = segments[2];
    beast::error_code ec;
    // The protocol is read first because release() takes the handle away from the socket.
    // Releasing and reassigning moves the connection from the caller's io_context to the session's
    // own.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;
    session->ws.next_layer().assign(protocol, socket.release(ec));
    if (ec) return;
    if (buffer.size() > 0) {
      // Bytes after the upgrade request belong to the WebSocket; none are expected, as the
      // client waits for the answer, so they are dropped.
      buffer.clear();
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      // Ids start at 1. The record is added before the handshake so the control callback can find
      // it, which means a failed handshake also leaves a record that never appears in live.
      session->id = ++next_session;
      RelaySessionRecord record;
      record.id = session->id;
      record.device = session->device;
      record.upgrade_headers = headers;
      record.opened = std::chrono::steady_clock::now();
      records.push_back(std::move(record));
    }
    // The callback is stored in the stream that the session owns, so capturing the shared_ptr here
    // would make a cycle and keep the session alive forever.
    auto* raw = session.get();
    session->ws.control_callback([this, raw](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mutex);
      auto* r = record(raw->id);
      if (!r) return;
      if (kind == websocket::frame_type::ping) ++r->pings;
      if (kind == websocket::frame_type::pong) r->pongs.emplace_back(payload);
      if (kind == websocket::frame_type::close) {
        r->close_received = true;
        r->close_had_code = raw->ws.reason().code != websocket::close_code::none;
      }
      changed.notify_all();
    });
    session->ws.accept(head, ec);
    if (ec) return;
    {
      // Joins live only once the handshake is done, so test actions cannot write to a stream that
      // is not yet open.
      std::lock_guard lock(mutex);
      live.push_back(session);
      changed.notify_all();
    }
    start_read(session);
    // Blocks this thread for the life of the session. When a read fails, end() has already run;
    // when stop() halts the io_context, the pending read's handler does not run and the call below
    // does the bookkeeping.
    session->io.run();
    end(session);
  }

  void serve_upload(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser) {
    const auto& head = parser.get();
    RelayUploadRecord upload;
    upload.head_at = std::chrono::steady_clock::now();
    const auto segments = path_segments(std::string(head.target().substr(0, head.target().find('?'))));
    if (segments.size() == 4) {
      upload.device = segments[2];
      upload.request_id = segments[3];
    }
    for (const auto& field : head) upload.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto length = parser.content_length()) upload.content_length = *length;
    {
      std::lock_guard lock(mutex);
      // Marked before any of the body is read, so a test can act while the upload is still in
      // flight. Ids that were never registered are marked too.
      begun.insert(upload.request_id);
      changed.notify_all();
    }

    // The parser is moved from here on, so head must not be used below; its fields were copied
    // above. The new parser carries on after the header, and the limit is lifted because Beast's
    // default for requests is 1 MiB.
    http::request_parser<http::buffer_body> body{std::move(parser)};
    body.body_limit(std::numeric_limits<std::uint64_t>::max());
    // OpenSSL's SHA-256 uses the CPU's SHA instructions; libsodium's portable one (under
    // 100 MB/s here) capped every upload, the relay's and a plain client's alike.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
    std::vector<char> chunk(64 * 1024);
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mutex);
      // Read once per upload, so changing the pause affects later uploads only.
      pause = upload_pause;
    }
    // Beast reads into the buffer as much as it has room for (at least 512 bytes): left at the
    // size the head needed, the body came in 512-byte reads.
    buffer.reserve(chunk.size());
    beast::error_code ec;
    while (!body.is_done()) {
      // The parser advances these two fields as it fills the chunk, so they are reset before each
      // read. need_buffer only says that the chunk is full. If 15536 of the 65536 bytes are left
      // unused, got is 50000.
      body.get().body().data = chunk.data();
      body.get().body().size = chunk.size();
      http::read(socket, buffer, body, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      const std::size_t got = chunk.size() - body.get().body().size;
      EVP_DigestUpdate(hash.get(), chunk.data(), got);
      // Only the first 1 MiB is kept, while the hash and the received count cover the whole body.
      // With 1000000 bytes stored and 65536 new ones, 48576 are appended.
      if (upload.body.size() < (1u << 20)) upload.body.append(chunk.data(), std::min<std::size_t>(got, (1u << 20) - upload.body.size()));
      upload.received += got;
      // Sleeping between chunks leaves data in the socket buffers, so TCP flow control slows the
      // sender. A 10 ms pause holds an upload to roughly 6.5 MB/s.
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    upload.complete = !ec && body.is_done();
    upload.ended_at = std::chrono::steady_clock::now();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &digest_size);
    for (unsigned int i = 0; i < digest_size; ++i) upload.sha256 += fmt::format("{:02x}", digest[i]);

    // An unknown id gives 404, then a missing or wrong secret or another device's ticket gives
    // 403. Scripted statuses are taken only by uploads that pass both checks: with 500 queued, the
    // first such upload gets 500 and the next 200. An upload that broke off midway still takes
    // one.
    int status = 200;
    {
      std::lock_guard lock(mutex);
      auto known = reads.find(upload.request_id);
      if (known == reads.end()) {
        status = 404;
      } else if (find_header(upload.headers, "x-relay-secret") != known->second.secret ||
                 known->second.device != upload.device) {
        status = 403;
      } else if (!upload_statuses.empty()) {
        status = upload_statuses.front();
        upload_statuses.pop_front();
      }
    }
    // A body that broke off gets no answer, but it is still recorded below with complete false.
    if (upload.complete) {
      http::response<http::string_body> response{static_cast<http::status>(status), 11};
      response.keep_alive(false);
      response.prepare_payload();
      http::write(socket, response, ec);
      upload.answered = status;
    }
    // Published after the answer is written, so the client may have its response before the upload
    // is listed; tests should wait for the record.
    std::lock_guard lock(mutex);
    uploads.push_back(std::move(upload));
    changed.notify_all();
  }
};

RelayHub::RelayHub() : impl_(std::make_shared<Impl>()) {}
RelayHub::~RelayHub() { stop(); }

// Sessions are copied out so that nothing is posted under the lock. io.stop() is needed because a
// session that stopped reading holds a work guard that would keep run() going. This returns
// without waiting for the serving threads, which still use Impl as they finish and so need it to
// outlive them.
void RelayHub::stop() {
  std::list<std::shared_ptr<Impl::Session>> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    sessions = impl_->live;
  }
  for (auto& session : sessions) {
    asio::post(session->io, [session] {
      beast::error_code ignored;
      session->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      session->ws.next_layer().close(ignored);
      session->io.stop();
    });
  }
}

// Stays in force for later upgrade requests until set back to 0; sessions already open are not
// affected.
void RelayHub::refuse_upgrades(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}

void RelayHub::script_upload_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_statuses.push_back(status);
}

void RelayHub::set_upload_read_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_pause = pause;
}

// Makes a ticket valid without telling the device, so a test can upload with it directly.
RelayReadTicket RelayHub::register_read(const std::string& device) {
  RelayReadTicket ticket{random_uuid(), random_uuid()};
  std::lock_guard lock(impl_->mutex);
  impl_->reads[ticket.request_id] = {ticket.secret, device};
  return ticket;
}

std::optional<RelayReadTicket> RelayHub::send_read(const std::string& device, const std::string& asset_id,
                                                   const std::string& variant, std::optional<std::string> range) {
  RelayReadTicket ticket{random_uuid(), random_uuid()};
  {
    // Registered before the message goes out, since the device may upload at once and would
    // otherwise get 404. If no session is live, nullopt is returned but the entry remains.
    std::lock_guard lock(impl_->mutex);
    impl_->reads[ticket.request_id] = {ticket.secret, device};
  }
  nlohmann::json message = {{"type", "read"},       {"request_id", ticket.request_id}, {"secret", ticket.secret},
                            {"asset_id", asset_id}, {"variant", variant},             {"range", nullptr}};
  if (range) message["range"] = *range;
  if (!impl_->write_message(device, message.dump(), true)) return std::nullopt;
  return ticket;
}

// Takes the caller's id and secret, so an id can be reused; the new secret and device then replace
// the old ones. Unlike send_read, the message has no range key at all, rather than a null one.
bool RelayHub::send_read_with(const std::string& device, const std::string& request_id, const std::string& secret,
                              const std::string& asset_id, const std::string& variant) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->reads[request_id] = {secret, device};
  }
  nlohmann::json message = {{"type", "read"},       {"request_id", request_id}, {"secret", secret},
                            {"asset_id", asset_id}, {"variant", variant}};
  return impl_->write_message(device, message.dump(), true);
}

// Only sends the message: the read stays registered, so an upload that arrives after the cancel is
// still accepted.
bool RelayHub::send_cancel(const std::string& device, const std::string& request_id) {
  return impl_->write_message(device, nlohmann::json{{"type", "cancel"}, {"request_id", request_id}}.dump(), true);
}

bool RelayHub::send_text(const std::string& device, const std::string& text) {
  return impl_->write_message(device, text, true);
}

bool RelayHub::send_binary(const std::string& device, const std::string& bytes) {
  return impl_->write_message(device, bytes, false);
}

bool RelayHub::send_raw(const std::string& device, const std::string& bytes) {
  return impl_->act(device, [bytes](Impl::Session& s) {
    s.enqueue([&s, bytes](std::function<void()> done) {
      auto data = std::make_shared<std::string>(bytes);
      // Writes to the TCP socket beneath the WebSocket layer without adding a frame, so the bytes
      // must carry their own framing if the device is to parse them.
      asio::async_write(s.ws.next_layer(), asio::buffer(*data), [data, done](beast::error_code, std::size_t) { done(); });
    });
  });
}

bool RelayHub::send_ping(const std::string& device, const std::string& payload) {
  return impl_->act(device, [payload](Impl::Session& s) {
    s.enqueue([&s, payload](std::function<void()> done) {
      // The payload is passed as a C string and ends at its first NUL. It must fit the 125 bytes a
      // control frame allows. The device's pong is recorded by the control callback.
      s.ws.async_ping(websocket::ping_data(payload.c_str()), [done](beast::error_code) { done(); });
    });
  });
}

// The session is picked now, so a reconnect during the delay is left alone. The timer's handler
// owns the timer and keeps io.run() busy, so a session that ends early holds its serving thread
// until the delay has passed. The close itself waits behind writes already queued.
bool RelayHub::close_session(const std::string& device, std::chrono::milliseconds after) {
  auto session = impl_->current(device);
  if (!session) return false;
  auto timer = std::make_shared<asio::steady_timer>(session->io);
  asio::post(session->io, [session, timer, after] {
    timer->expires_after(after);
    timer->async_wait([session, timer](beast::error_code ec) {
      if (ec || !session->open) return;
      session->enqueue([session](std::function<void()> done) {
        session->ws.async_close(websocket::close_code::normal, [done](beast::error_code) { done(); });
      });
    });
  });
  return true;
}

bool RelayHub::stop_reading(const std::string& device) {
  return impl_->act(device, [](Impl::Session& s) {
    // The pending read is the one that answers pings. Shutting the receiving side makes it, and
    // any read after it, end at once, wherever it is (a cancel misses a read that is between two
    // receives); the socket stays open and the device's bytes go unread.
    s.reading = false;
    // The flag and the guard are both set within this one handler, so the read's completion sees
    // them: the flag stops it from calling end(), and the guard keeps run() from returning and
    // closing the socket.
    s.silent.emplace(s.io.get_executor());
    beast::error_code ignored;
    s.ws.next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

// Includes sessions that have ended, in the order they were opened; open_sessions() counts only
// live ones.
std::vector<RelaySessionRecord> RelayHub::sessions(const std::string& device) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RelaySessionRecord> out;
  for (const auto& r : impl_->records) {
    if (r.device == device) out.push_back(r);
  }
  return out;
}

std::size_t RelayHub::open_sessions(const std::string& device) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& s : impl_->live) n += s->device == device ? 1 : 0;
  return n;
}

std::vector<RelayUploadRecord> RelayHub::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads;
}

// Returns the first finished upload for the id; later attempts with the same id are found through
// uploads().
std::optional<RelayUploadRecord> RelayHub::upload_for(const std::string& request_id) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& u : impl_->uploads) {
    if (u.request_id == request_id) return u;
  }
  return std::nullopt;
}

// The predicate runs without the lock because the usual ones take it themselves. A change
// signalled between the check and the wait would be missed, so each wait is cut to 20 ms: with a
// 50 ms timeout and no signals, checks fall at about 0, 20, 40 and 50 ms.
bool RelayHub::wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return predicate();
    }
  }
  return true;
}

// count includes ended sessions, so 2 waits for a reconnect after the first session dropped. The
// open check is needed because a record exists before its handshake is done.
bool RelayHub::wait_for_sessions(const std::string& device, std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return sessions(device).size() >= count && open_sessions(device) > 0; }, timeout);
}

// Also satisfied by an upload that broke off, so check complete on the record.
bool RelayHub::wait_for_upload(const std::string& request_id, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return upload_for(request_id).has_value(); }, timeout);
}

bool RelayHub::wait_for_upload_begun(const std::string& request_id, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&] {
        std::lock_guard lock(impl_->mutex);
        return impl_->begun.count(request_id) > 0;
      },
      timeout);
}

// Matches method and prefix only; the number of path segments is checked later by the serving
// methods.
bool RelayHub::is_relay_request(const http::request<http::empty_body>& head) const {
  const std::string_view target(head.target().data(), head.target().size());
  return (head.method() == http::verb::get && target.starts_with("/relay/connect/")) ||
         (head.method() == http::verb::post && target.starts_with("/relay/upload/"));
}

// Expects a request that is_relay_request accepted, as everything but GET is taken for an upload.
// An upgrade has no body, so its request is released whole, while an upload passes the parser on
// because its body is still to be read.
void RelayHub::serve(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser,
                     std::uint64_t) {
  if (parser.get().method() == http::verb::get) {
    impl_->serve_connect(socket, buffer, parser.release());
  } else {
    impl_->serve_upload(socket, buffer, parser);
  }
}

}  // namespace kestrova::fake_cloud
