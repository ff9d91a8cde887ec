/*
 * Answers media reads that a relay service sends over a WebSocket, by posting the requested bytes
 * back in separate HTTP uploads. media_relay_task runs one session after another while the
 * process-wide switch is on, with a growing pause between them. relay_session looks up the
 * identity, connect_and_run opens the socket, and client_loop handles control messages, pings and
 * deadlines on one strand. Each accepted read goes to a blocking pool, where upload_relay_response
 * resolves it through resolve_read and sends the result. Pool threads and listeners touch
 * SessionState only by posting to the strand, so it has no lock.
 */
#include "remote/media_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/descriptors.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/oauth.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/media_content.h"
#include "media/media_tools.h"
#include "remote/media_relay_endpoints.h"

namespace kestrova::media_relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::module_logger("media_relay");
  return log;
}

// ---- switch ---------------------------------------------------------------------------------

struct Switch {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> listeners;
};

Switch& relay_switch() {
  static Switch* s = new Switch();  // readers may outlive static destruction at exit
  return *s;
}

// Adapter that lets users of the library services interface flip the switch. It holds no state, so
// every instance handed out by relay_services acts on the same process-wide switch.
class Services final : public library_services::RelayServices {
 public:
  // The namespace qualifier is needed: inside the class the plain name finds this member first,
  // and the call would recurse without end.
  void set_relay_access(bool on) override { media_relay::set_relay_access(on); }
};

std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
RelayTimings& timings_store() {
  static RelayTimings t;
  return t;
}

}  // namespace

bool relay_access_enabled() { return relay_switch().on.load(); }

// The new value is stored before the listeners run, so a listener that reads the switch sees it.
// The callbacks are copied and called outside the lock, so they may add or remove listeners
// themselves. The price is that a callback can still run shortly after
// remove_relay_access_listener returned, so it must own what it touches, as the ones in this file
// do through shared pointers. Listeners are also called when the value did not change.
void set_relay_access(bool on) {
  auto& s = relay_switch();
  s.on.store(on);
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, callback] : s.listeners) wake.push_back(callback);
  }
  for (auto& callback : wake) callback();
}

// Ids start at 1 and are not reused after a removal, so a stale id can never remove somebody
// else's listener. The callback runs on whichever thread calls set_relay_access, so it should only
// pass the news on to its own strand.
std::uint64_t on_relay_access_changed(std::function<void()> callback) {
  auto& s = relay_switch();
  std::lock_guard lock(s.mutex);
  const std::uint64_t id = ++s.next_id;
  s.listeners.emplace(id, std::move(callback));
  return id;
}

void remove_relay_access_listener(std::uint64_t id) {
  auto& s = relay_switch();
  std::lock_guard lock(s.mutex);
  s.listeners.erase(id);
}

std::shared_ptr<library_services::RelayServices> relay_services() { return std::make_shared<Services>(); }

// Scales the back-off, ping, session and credential watch times; the connect and upload limits are
// copied unchanged. A result below one millisecond is raised to 1 ms, because a zero period would
// make the timers spin: 20 ms with a factor of 0.01 gives 0.2, is cut to 0 and becomes 1 ms.
RelayTimings RelayTimings::scaled(double factor) const {
  auto scale = [factor](std::chrono::milliseconds ms) {
    return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(ms.count() * factor)));
  };
  RelayTimings t = *this;
  t.min_delay = scale(min_delay);
  t.max_delay = scale(max_delay);
  t.reset_after = scale(reset_after);
  t.ping = scale(ping);
  t.session = scale(session);
  t.credential_watch = scale(credential_watch);
  return t;
}

// Returns a copy taken under the lock. The task reads it once when it starts, so set_relay_timings
// has no effect on a task that is already running.
RelayTimings relay_timings() {
  std::lock_guard lock(timings_mutex());
  return timings_store();
}

void set_relay_timings(RelayTimings timings) {
  std::lock_guard lock(timings_mutex());
  timings_store() = timings;
}

// ---- identity and credentials --------------------------------------------------------------

Outcome<RelayIdentity> relay_identity_from_stored_device(const std::filesystem::path& library_dir) {
  // The credential is resolved first, so without one the database is not opened at all. Database
  // errors are wrapped with the same context whether opening or querying failed, while a missing
  // row gets its own text.
  auto credential = oauth::resolve_remote_credential();
  if (!credential) return std::move(credential).error();
  auto opened = db::open_library_database(library_dir);
  if (!opened) return ContextError(opened.error().display_message).context("cannot open media index");
  std::optional<std::string> device;
  try {
    device = opened.value().query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
  } catch (const db::Error& e) {
    return ContextError(e.what()).context("cannot open media index");
  }
  if (!device) return ContextError("local device identity is missing");
  return RelayIdentity{std::move(credential.value()), std::move(*device)};
}

// An OAuth token wins over an app key. Signing in while a session runs on a key therefore changes
// the current credential, which makes the session's watch reconnect and makes resolve_read answer
// 403 until then.
std::optional<network::RemoteCredential> cached_credential() {
  if (auto token = oauth::cached_oauth_access_token()) return network::RemoteCredential::access_token(*token);
  if (auto key = api::cached_app_key()) return network::RemoteCredential::developer_key(*key);
  return std::nullopt;
}

// The kind is compared too, so a token and a key with the same text still count as different
// credentials.
bool same_credential(const network::RemoteCredential& a, const network::RemoteCredential& b) {
  return a.kind == b.kind && a.secret == b.secret;
}

// ---- resolving a read ------------------------------------------------------------------------

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), content_type(std::move(other.content_type)), hold(std::move(other.hold)) {}

// The descriptor has exactly one owner: the source is left with -1, which its destructor skips.
// The descriptor held before is closed first, and the self-check keeps an object assigned to
// itself from closing its own file.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    content_type = std::move(other.content_type);
    hold = std::move(other.hold);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Yields 1 only when the asset belongs to the given device, neither it nor its source is marked
// deleted, and its locator has the Apple Photos scheme. An asset of another device yields 0 and
// then has to pass the local original's checks.
constexpr const char* kPhotosPreviewSql =
    "SELECT EXISTS(SELECT 1 FROM media_assets a JOIN media_sources s ON s.id=a.source_id WHERE a.id=?1 AND "
    "a.device_id=?2 AND a.deleted_at IS NULL AND s.deleted_at IS NULL AND a.locator LIKE 'apple-photos://%')";

// Any failure to produce the preview becomes 422, which tells it apart from the 404 that
// resolve_read gives for an asset it cannot find.
Resolution preview_of(db::Db& db, const std::string& asset_id, const std::filesystem::path& library_dir) {
  try {
    auto bytes = media_content::read_media_preview(db, asset_id, library_dir);
    return InMemory{std::move(bytes), "image/jpeg"};
  } catch (const std::exception&) {
    return StatusOnly{422};
  }
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::filesystem::path&)>& before_open_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// The path the kernel reached for this handle, as it names it now.
bool handle_is_at(int fd, const std::string& path) {
  // readlink writes no terminating zero, so the comparison uses the returned length. A file that
  // was unlinked after the open is reported by Linux with " (deleted)" appended, so it does not
  // match either.
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, PATH_MAX);
  return n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == path;
}

}  // namespace

void set_before_original_open_for_tests(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hook_mutex());
  before_open_hook() = std::move(hook);
}

// Turns one read into a status, bytes in memory or an open file, and reports its failures as
// statuses. It runs on a pool thread and opens the library database anew for each read. The
// credential is compared first, so a session opened under an earlier account gets 403 before any
// library data is looked at; upload_relay_response then ends that session.
Resolution resolve_read(const network::RemoteCredential& session_credential,
                        const std::optional<network::RemoteCredential>& current, const std::string& asset_id,
                        const std::string& device_id, MediaVariant variant, const std::filesystem::path& library_dir) {
  if (!current || !same_credential(*current, session_credential)) return StatusOnly{403};
  auto opened = db::open_library_database(library_dir);
  if (!opened) return StatusOnly{500};
  db::Db& db = opened.value();

  if (variant == MediaVariant::Preview) {
    std::optional<std::int64_t> photos;
    try {
      photos = db.query_int64(kPhotosPreviewSql, asset_id, device_id);
    } catch (const std::exception&) {
      return StatusOnly{404};
    }
    // An Apple Photos preview is served without resolving a local original, so it does not depend
    // on the original being on disk. Any other preview goes on to resolve_local_original below.
    if (photos.value_or(0) != 0) return preview_of(db, asset_id, library_dir);
  }

  media_content::ResolvedOriginal original;
  try {
    // For an ordinary preview this call serves as the check only: the resolved path is not used,
    // but an asset that does not resolve for this device gets 404 instead of a preview.
    original = media_content::resolve_local_original(db, asset_id, device_id);
  } catch (const std::exception&) {
    return StatusOnly{404};
  }

  if (variant == MediaVariant::Preview) return preview_of(db, asset_id, library_dir);

  // The path was checked when it was resolved, but a link could take its place before the open:
  // the handle is opened without following one and checked itself, so what is served (or adapted)
  // is what was checked or nothing.
  std::function<void(const std::filesystem::path&)> hook;
  {
    // The hook is copied under the lock and called outside it, so a slow hook blocks neither other
    // reads nor a call that replaces it.
    std::lock_guard lock(hook_mutex());
    hook = before_open_hook();
  }
  if (hook) hook(original.path);
  OpenFile file;
  file.fd = ::open(original.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) return StatusOnly{404};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return StatusOnly{500};
  // Checked on the open handle and not on the path, so directories, devices and pipes are refused
  // for the very object that would be read.
  if (!S_ISREG(st.st_mode)) return StatusOnly{404};
  // O_NOFOLLOW guards the last component only: a directory above it swapped for a link is still
  // followed. A local original's path is canonical, so the handle must sit exactly there.
  if (!original.photos_hold && !handle_is_at(file.fd, original.path)) return StatusOnly{404};
  if (variant == MediaVariant::Image) {
    try {
      // Decoded through the checked handle, as the format the original's name says.
      auto adapted = media_tools::read_adapted_image(fmt::format("/proc/self/fd/{}", file.fd), kAdaptedImageBudget,
                                                     image_decoding::lowercase_extension(original.path));
      return InMemory{std::move(adapted.bytes), std::string(adapted.mime_type)};
    } catch (const std::exception&) {
      return StatusOnly{422};
    }
  }
  file.content_type = std::string(media_content::mime_type_for_path(original.path));
  // The hold travels with the descriptor, so whatever it keeps in place lasts until the upload has
  // finished and the OpenFile is destroyed. In the image branch above the bytes are already in
  // memory, so the handle and the hold can go as soon as it returns.
  file.hold = std::move(original.photos_hold);
  return file;
}

// ---- answering a read ------------------------------------------------------------------------

namespace {

void transfer_failed(const std::string& message) { logger()->debug("Media relay transfer failed: {}", message); }

// Sends one prepared upload; false (after the debug line) when it did not arrive as accepted.
bool send_upload(const UploadSession& session, http::Request request) {
  auto reply = http::send(session.client, std::move(request));
  if (!reply) {
    transfer_failed(reply.error().message());
    return false;
  }
  const int status = reply.value()->status();
  if (status >= 400 && status <= 599) {
    transfer_failed(fmt::format("the relay answered the upload with HTTP {}", status));
    return false;
  }
  return true;
}

// The answer to a read is itself a POST to the relay, so the status meant for the reader has to
// travel in a header of its own.
void set_status(http::Request& request, int status) {
  request.headers.emplace_back("x-media-status", std::to_string(status));
}

}  // namespace

// Runs on a pool thread and blocks until the upload is over. Failures are logged and never thrown
// to the caller from the resolver; the result asks for the session's end only when a 403 from the
// resolver was delivered. A 403 sent because the switch is off does not set it, since the session
// loop notices the switch by itself. The order matters: URL and credentials are prepared before
// the resolver runs, so a read that could not be answered costs no media work.
UploadResult upload_relay_response(const UploadSession& session, const ReadControl& read,
                                   std::shared_ptr<const std::atomic<bool>> abort) {
  UploadResult result{read.request_id, false};
  auto url = relay_url(session.base_url, "/relay/upload/" + session.device_id + "/" + read.request_id, false);
  if (!url) {
    transfer_failed(url.error().message());
    return result;
  }
  auto auth = relay_auth_headers(session.credential);
  if (!auth) {
    transfer_failed(auth.error().message());
    return result;
  }
  http::Request request;
  request.method = "POST";
  request.url = url->text();
  request.credential_headers = std::move(auth.value());
  request.headers.emplace_back("x-relay-secret", read.secret);
  request.timeout = session.total_timeout;
  request.abort = abort;

  // Moves the request away, so it can be called once and must be the last use of the request; each
  // caller returns right after it.
  auto status_only = [&](int status) {
    set_status(request, status);
    request.body = std::string();  // an empty body: no content type goes with it
    return send_upload(session, std::move(request));
  };

  if (!relay_access_enabled()) {
    status_only(403);
    return result;
  }

  Resolution resolution;
  try {
    resolution = session.resolver(read.asset_id, session.device_id, read.variant);
  } catch (const std::exception& e) {
    transfer_failed(fmt::format("the read could not be resolved: {}", e.what()));
    return result;
  }
  // Resolving can take long, so a read cancelled meanwhile ends here without an upload. During the
  // upload the same flag is handed to the HTTP client through the request.
  if (abort && abort->load()) return result;

  if (auto* status = std::get_if<StatusOnly>(&resolution)) {
    const bool sent = status_only(status->status);
    result.stop_session = sent && status->status == 403;
    return result;
  }
  // The switch is read a second time because it may have been turned off while the resolver
  // worked; media already resolved is then dropped and 403 goes out instead.
  if (!relay_access_enabled()) {
    status_only(403);
    return result;
  }

  if (auto* memory = std::get_if<InMemory>(&resolution)) {
    set_status(request, 200);
    request.headers.emplace_back("content-type", memory->content_type);
    request.body = std::string(memory->bytes.begin(), memory->bytes.end());
    send_upload(session, std::move(request));
    return result;
  }

  auto& file = std::get<OpenFile>(resolution);
  struct stat st {};
  // Size and times come from the open handle, so length, version and bytes all describe the same
  // file even if the path now names another one.
  if (::fstat(file.fd, &st) != 0) {
    transfer_failed(fmt::format("cannot read the original's metadata: {}", std::strerror(errno)));
    return result;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto version = media_version(size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  media_content::ByteRange range;
  try {
    range = media_content::parse_byte_range(read.range, size);
  } catch (const std::exception&) {
    status_only(416);
    return result;
  }
  // Range ends are inclusive. A ranged read that is too long is shortened, while an unranged one
  // over the limit is refused with 413 below, since a full answer cannot be cut. With a limit of
  // 100 bytes, a range of 50 to 999 in a 1000-byte file gets the end 149, the length 100 and the
  // header "bytes 50-149/1000"; the reader can see from it that more is left.
  if (read.range) range.end = std::min(range.end, range.start + (kMaxUploadBytes - 1));
  const std::uint64_t length = range.end - range.start + 1;
  if (length > kMaxUploadBytes) {
    status_only(413);
    return result;
  }
  if (::lseek(file.fd, static_cast<off_t>(range.start), SEEK_SET) < 0) {
    transfer_failed(fmt::format("cannot seek in the original: {}", std::strerror(errno)));
    return result;
  }
  set_status(request, read.range ? 206 : 200);
  request.headers.emplace_back("content-type", file.content_type);
  if (version) request.headers.emplace_back("x-media-version", *version);
  if (read.range) {
    request.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", range.start, range.end, size));
  }
  // The body reader captures the bare descriptor, not the OpenFile. This works because send_upload
  // returns only after the transfer, while the resolution that owns the descriptor is still in
  // scope; it must not be moved or destroyed earlier.
  const int fd = file.fd;
  request.upload_chunk = kUploadChunkBytes;
  request.streamed_body = http::StreamedBody{length, [fd](char* buffer, std::size_t want) -> Outcome<std::size_t> {
                                               while (true) {
                                                 const ssize_t n = ::read(fd, buffer, want);
                                                 // Zero is passed on as the end of the file. A read
                                                 // interrupted by a signal is repeated, so a signal
                                                 // does not break the transfer.
                                                 if (n >= 0) return static_cast<std::size_t>(n);
                                                 if (errno != EINTR) {
                                                   return ContextError::io(IoKind::Other, errno, std::strerror(errno));
                                                 }
                                               }
                                             }};
  send_upload(session, std::move(request));
  return result;
}

// ---- the task and its sessions ---------------------------------------------------------------

namespace {

// A wake-up for one coroutine on its strand: anything (any thread) may poke it; a poke made
// before the wait began is not lost.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // The executor given here must be the waiting coroutine's strand, because the flag and the timer
  // are touched only there and have no lock. Objects must be made with make_shared, since poke
  // keeps the object alive until its posted handler has run.
  explicit Wakeup(asio::any_io_executor executor) : timer_(executor) {}

  // Any thread.
  void poke() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->poke_here(); });
  }
  // On the strand.
  void poke_here() {
    poked_ = true;
    timer_.cancel();
  }
  void clear() { poked_ = false; }
  // Returns at once when already poked. A poke, a cancel and a passed deadline all look the same
  // to the caller, because the timer's error is dropped, so callers check their own conditions
  // again afterwards. A loop has to call clear before it waits again; otherwise the old poke makes
  // every wait return immediately.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    if (poked_) co_return;
    timer_.expires_at(deadline);
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  bool poked() const { return poked_; }
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  bool poked_ = false;
};

// Runs blocking work on the pool, entered in the tracker; nothing when the token is cancelled
// first (the work runs to its end anyway and its result is dropped) or the tracker is closed.
template <typename T>
asio::awaitable<std::optional<T>> run_blocking(asio::thread_pool& pool, TaskTracker tracker, CancellationToken token,
                                               std::function<T()> work) {
  // Entering before the work is posted means that a shutdown already under way gets no new work.
  // Each successful enter is matched by one leave on the pool thread, also when the coroutine has
  // given up waiting.
  if (!tracker.enter()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(executor);
  // Result and flag are shared because the coroutine may return on cancellation while the work
  // still runs. Both are written only by the handler posted to the coroutine's executor, so on a
  // strand they need no lock.
  auto result = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::post(pool, [work = std::move(work), result, done, wake, executor, tracker]() mutable {
    std::optional<T> value;
    try {
      // An exception in the work leaves the value empty, and the caller gets nothing, just as
      // after a cancellation. relay_session asks the token to tell the two apart.
      value = work();
    } catch (...) {
    }
    tracker.leave();
    asio::post(executor, [value = std::move(value), result, done, wake]() mutable {
      *result = std::move(value);
      *done = true;
      wake->poke_here();
    });
  });
  const auto id = token.on_cancel([wake] { wake->poke(); });
  while (!*done && !token.is_cancelled()) {
    // The conditions were tested just before, with no suspension in between, so clearing the flag
    // here cannot lose a wake-up: a poke from another thread is posted and runs only once this
    // coroutine waits.
    wake->clear();
    co_await wake->wait_until(Clock::time_point::max());
  }
  token.remove_callback(id);
  if (!*done) co_return std::nullopt;
  co_return std::move(*result);
}

// Decides what the task does next: Cancelled ends it, Failed is logged and waits out the back-off,
// Finished waits too unless reconnect_now is set.
struct SessionOutcome {
  enum class Kind { Finished, Failed, Cancelled };
  Kind kind = Kind::Finished;
  bool reconnect_now = false;
  std::string error;
};

SessionOutcome failed(std::string error) { return {SessionOutcome::Kind::Failed, false, std::move(error)}; }

struct UploadEnd {
  std::uint64_t task = 0;
  UploadResult result;
  bool aborted = false;
};

// What the session's events touch; lives on the session strand.
struct SessionState {
  std::shared_ptr<Wakeup> wake;
  bool cancelled = false;
  bool watch_finished = false;
  bool switch_signalled = false;
  bool deadline_passed = false;
  bool ping_due = false;
  bool ping_pending = false;  // a ping send not finished yet (a stalled peer gets no second one)
  boost::system::error_code ping_error;
  // A queue, because several uploads may end before the loop takes the next event; the other
  // events are plain flags, where repeated signals merge into one.
  std::deque<UploadEnd> ended;
  // The last message read: its error, or its bytes and kind. The next read starts only after the
  // loop has taken it, so the service cannot make the device queue messages.
  bool message_ready = false;
  boost::system::error_code read_error;
  bool got_text = false;
  std::string message;

  struct InFlight {
    std::uint64_t task = 0;
    std::shared_ptr<std::atomic<bool>> abort;
  };
  // Reads the service still waits for, by request id. A cancelled read leaves this map at once but
  // stays in `uploads`, keyed by task number, until its pool thread has returned. So a cancelled
  // read no longer counts against the limit and its id may be used again, while the deadline still
  // waits for its thread.
  std::map<std::string, InFlight> in_flight;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> uploads;
  std::uint64_t next_task = 0;
  // While connecting: stops the pending step (the resolver, or the socket under a connect or a
  // handshake), so a cancelled runtime does not wait out the connect time.
  std::function<void()> stop_connecting;

  // Only raises the flags and waits for nothing; the pool threads end on their own and then post
  // to a state that their handlers keep alive.
  void abort_uploads() {
    for (auto& [task, abort] : uploads) abort->store(true);
  }
};

bool is_protocol_violation(const boost::system::error_code& ec) {
  return ec == websocket::error::message_too_big || ec == websocket::condition::protocol_violation;
}

// The peer ending the connection counts as a normal finish, not a failure: nothing is logged, but
// the task still waits before it connects again.
bool is_stream_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// One timer chain that marks a flag of the state every `period`, the first time at once.
void start_ticker(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<SessionState> state,
                  std::chrono::milliseconds period, bool SessionState::*flag, bool first) {
  if (first) {
    (*state).*flag = true;
    state->wake->poke_here();
  }
  timer->expires_after(period);
  // The handler holds the timer, and the timer holds the handler, so the chain keeps itself alive
  // until a wait is aborted. StopTimers in client_loop cancels it on every way out, including an
  // exception. Ticks the loop has not taken yet merge, because they only set the same flag.
  timer->async_wait([timer, state, period, flag](boost::system::error_code ec) {
    if (ec) return;
    (*state).*flag = true;
    state->wake->poke_here();
    start_ticker(timer, state, period, flag, false);
  });
}

// Lives in relay_session's frame, and the coroutines that borrow it by reference are awaited
// there. Uploads may outlast the session, so client_loop copies what they need into a shared
// UploadSession.
struct Connection {
  std::string base_url;
  std::string device_id;
  network::RemoteCredential credential;
  ReadResolver resolver;
  asio::thread_pool* blocking = nullptr;
  TaskTracker tracker;
  RelayTimings timings;
};

template <typename Ws>
void start_read(const std::shared_ptr<Ws>& ws, const std::shared_ptr<beast::flat_buffer>& buffer,
                const std::shared_ptr<SessionState>& state) {
  buffer->clear();
  // The handler keeps stream, buffer and state alive until the read completes, also when the
  // session has already ended and the read finishes with an error. The message is copied out, so
  // the buffer can be cleared for the next read.
  ws->async_read(*buffer, [ws, buffer, state](boost::system::error_code ec, std::size_t) {
    state->message_ready = true;
    state->read_error = ec;
    if (!ec) {
      state->got_text = ws->got_text();
      state->message = beast::buffers_to_string(buffer->data());
    }
    state->wake->poke_here();
  });
}

// Closes the TCP socket without a WebSocket closing handshake, which makes pending operations on
// it complete with an error. It is used where waiting for the peer is not wanted: after failures,
// on cancellation and to stop a pending connect or handshake.
template <typename Ws>
void drop(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The session's event loop on an open WebSocket.
template <typename Ws>
asio::awaitable<SessionOutcome> client_loop(std::shared_ptr<Ws> ws, std::shared_ptr<SessionState> state,
                                            const Connection& connection) {
  auto executor = co_await asio::this_coro::executor;
  // Not thread_local: the coroutine resumes on whichever worker runs the strand, and g++ keeps
  // the first thread's address of a thread_local across a resumption.
  std::minstd_rand random{std::random_device{}()};
  const RelayTimings& timings = connection.timings;

  http::ClientConfig client;
  client.connect_timeout = timings.upload_connect;
  client.read_timeout.reset();
  client.follow_redirects = false;  // the upload carries the read's secret: never to another place
  client.pooled = false;
  // Shared with every upload of this session, so credential, resolver and client settings stay
  // valid for uploads still running after the loop has returned.
  auto upload_session = std::make_shared<UploadSession>(UploadSession{
      connection.credential, connection.base_url, connection.device_id, client, timings.upload_total,
      connection.resolver});

  auto ping_timer = std::make_shared<asio::steady_timer>(executor);
  auto deadline_timer = std::make_shared<asio::steady_timer>(executor);
  start_ticker(ping_timer, state, timings.ping, &SessionState::ping_due, true);
  // This deadline only marks the session as due for replacement. The loop acts on it once no
  // upload is left, so a long transfer is not cut off by it; reads arriving in the meantime are
  // still accepted.
  deadline_timer->expires_after(timings.session);
  deadline_timer->async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    state->deadline_passed = true;
    state->wake->poke_here();
  });
  struct StopTimers {
    std::shared_ptr<asio::steady_timer> a, b;
    ~StopTimers() {
      a->cancel();
      b->cancel();
    }
  } stop_timers{ping_timer, deadline_timer};

  auto buffer = std::make_shared<beast::flat_buffer>();
  start_read(ws, buffer, state);
  bool reconnect_now = false;

  // Ends the session in order, with a closing handshake while the stream is open, then the socket.
  // It reads reconnect_now when it runs, so callers set that first.
  auto end_session = [&]() -> asio::awaitable<SessionOutcome> {
    state->abort_uploads();
    boost::system::error_code ignored;
    if (ws->is_open()) co_await ws->async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ignored));
    drop(*ws);
    co_return SessionOutcome{SessionOutcome::Kind::Finished, reconnect_now, {}};
  };
  auto fail = [&](std::string error) {
    state->abort_uploads();
    drop(*ws);
    return failed(std::move(error));
  };

  enum class Event { Switch, Deadline, Ping, UploadEnded, Message };
  while (true) {
    // The switch itself is read on every turn, and the Switch event merely brings the loop back
    // here. Turning the switch off and on again before the loop runs therefore leaves the session
    // open.
    if (!relay_access_enabled()) co_return co_await end_session();
    Event event{};
    while (true) {
      // Cancellation and a changed credential come before all other events and skip the closing
      // handshake. A changed credential asks for an immediate reconnect, a cancellation ends the
      // task.
      if (state->cancelled) {
        state->abort_uploads();
        drop(*ws);
        co_return SessionOutcome{SessionOutcome::Kind::Cancelled, false, {}};
      }
      if (state->watch_finished) {
        state->abort_uploads();
        drop(*ws);
        co_return SessionOutcome{SessionOutcome::Kind::Finished, true, {}};
      }
      std::vector<Event> ready;
      if (state->switch_signalled) ready.push_back(Event::Switch);
      if (state->deadline_passed && state->uploads.empty()) ready.push_back(Event::Deadline);
      if (state->ping_due) ready.push_back(Event::Ping);
      if (!state->ended.empty()) ready.push_back(Event::UploadEnded);
      if (state->message_ready) ready.push_back(Event::Message);
      if (!ready.empty()) {
        // One ready event is picked at random, so a steady stream of one kind, such as messages,
        // cannot keep pings or finished uploads waiting for good. The others stay marked and are
        // picked on later turns.
        event = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
        break;
      }
      state->wake->clear();
      co_await state->wake->wait_until(Clock::time_point::max());
    }

    switch (event) {
      case Event::Switch: state->switch_signalled = false; continue;
      case Event::Deadline: reconnect_now = true; co_return co_await end_session();
      case Event::Ping: {
        state->ping_due = false;
        // A failed ping marks ping_due again from its handler, so the error is reported here on
        // the next Ping event instead of after another whole period.
        if (state->ping_error) co_return fail(state->ping_error.message());
        if (!state->ping_pending) {
          state->ping_pending = true;
          ws->async_ping({}, [state, ws](boost::system::error_code ec) {
            state->ping_pending = false;
            if (ec) {
              state->ping_error = ec;
              state->ping_due = true;
              state->wake->poke_here();
            }
          });
        }
        continue;
      }
      case Event::UploadEnded: {
        UploadEnd end = std::move(state->ended.front());
        state->ended.pop_front();
        state->uploads.erase(end.task);
        if (end.aborted) continue;
        // The task number is compared because an id may have been cancelled and then used again:
        // the end of the old upload must not remove the entry of the new one.
        if (auto it = state->in_flight.find(end.result.request_id); it != state->in_flight.end() && it->second.task == end.task) {
          state->in_flight.erase(it);
        }
        if (end.result.stop_session) {
          reconnect_now = true;
          co_return co_await end_session();
        }
        continue;
      }
      case Event::Message: break;
    }

    state->message_ready = false;
    if (state->read_error) {
      if (is_stream_end(state->read_error)) co_return co_await end_session();
      if (is_protocol_violation(state->read_error)) co_return fail("unexpected relay control message");
      co_return fail(state->read_error.message());
    }
    // Binary messages are refused as well as oversized ones. A control message that breaks the
    // protocol ends the whole session rather than being skipped.
    if (!state->got_text || state->message.size() > kMaxControlBytes) co_return fail("unexpected relay control message");
    auto control = parse_control(state->message);
    if (!control) co_return fail(control.error().text);
    // Cancelling an id that is not in flight is ignored, since the upload may have ended just
    // before the message arrived.
    if (auto* cancel = std::get_if<CancelControl>(&control.value())) {
      if (auto it = state->in_flight.find(cancel->request_id); it != state->in_flight.end()) {
        it->second.abort->store(true);
        state->in_flight.erase(it);
      }
    } else {
      auto& read = std::get<ReadControl>(control.value());
      if (!parses_as_uuid(read.request_id)) co_return fail("invalid request id: not a UUID");
      if (!parses_as_uuid(read.secret)) co_return fail("invalid relay secret: not a UUID");
      if (read.asset_id.empty() || read.asset_id.size() > 200) co_return fail("invalid relay request");
      // The limit is checked before the new read is added, so at most kMaxReadsInFlight are open
      // at a time; with a limit of 4, a fifth read ends the session. Finished uploads free their
      // place only when the loop takes their UploadEnded event.
      if (state->in_flight.size() >= kMaxReadsInFlight) co_return fail("invalid relay request");
      if (state->in_flight.count(read.request_id) > 0) co_return fail("invalid relay request");
      // Shutdown has begun: no new work, and the token's cancellation ends the session next.
      TaskTracker tracker = connection.tracker;
      if (!tracker.enter()) {
        state->abort_uploads();
        drop(*ws);
        co_return SessionOutcome{SessionOutcome::Kind::Cancelled, false, {}};
      }
      const std::uint64_t task = ++state->next_task;
      auto abort = std::make_shared<std::atomic<bool>>(false);
      state->uploads.emplace(task, abort);
      state->in_flight.emplace(read.request_id, SessionState::InFlight{task, abort});
      asio::post(*connection.blocking, [upload_session, read, abort, task, state, executor, tracker]() mutable {
        UploadEnd end{task, upload_relay_response(*upload_session, read, abort), false};
        // The flag is read after the upload has returned, so a cancel that came during the
        // transfer is seen too; the loop then ignores the result, because the id was already
        // released.
        end.aborted = abort->load();
        tracker.leave();
        asio::post(executor, [state, end = std::move(end)]() mutable {
          state->ended.push_back(std::move(end));
          state->wake->poke_here();
        });
      });
    }
    // Reached only after a message was handled. The other events go back to the top without it,
    // because their read is still pending or its message not yet taken, and a second concurrent
    // read on the stream is not allowed.
    start_read(ws, buffer, state);
  }
}

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(strip_brackets(host), ec);
  return !ec;
}

// Connects, upgrades and runs the loop; every failure before the loop fails the session.
asio::awaitable<SessionOutcome> connect_and_run(std::shared_ptr<SessionState> state, const Connection& connection) {
  auto url = relay_url(connection.base_url, "/relay/connect/" + connection.device_id, true);
  if (!url) co_return failed(url.error().message());
  auto auth = relay_auth_headers(connection.credential);
  if (!auth) co_return failed(auth.error().message());

  auto executor = co_await asio::this_coro::executor;
  // One deadline covers name lookup, TCP connect, TLS and the WebSocket handshake together. With a
  // connect time of 10 s and 7 s already used, the last handshake gets 3 s; when nothing is left,
  // `remaining` still gives 1 ms, so that it fails as a timeout.
  const auto connect_deadline = Clock::now() + connection.timings.connect;
  // An IPv6 literal such as "[::1]" is looked up and verified as "::1", while the Host header
  // keeps the brackets. The port is added to that header only when the URL names one.
  const std::string host = strip_brackets(url->host);
  const std::string port = std::to_string(url->effective_port());
  const std::string host_header = url->port ? url->host + ":" + port : url->host;
  auto decorate = [headers = auth.value()](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  };
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now()));
  };
  auto handshake_timeouts = [&] {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = remaining();
    // Beast's own idle timeout and pings stay off, because client_loop sends the pings and ends
    // the session itself.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    return timeouts;
  };

  // Every step below ends at once when the token is cancelled (see stop_connecting); its
  // outcome is then the cancellation, whatever error the step reports.
  struct ConnectingGuard {
    // stop_connecting refers to objects of this coroutine, the resolver even by plain reference.
    // Clearing it on every way out keeps a later cancellation from calling into something already
    // destroyed.
    SessionState& state;
    ~ConnectingGuard() { state.stop_connecting = nullptr; }
  } connecting{*state};
  const SessionOutcome cancelled{SessionOutcome::Kind::Cancelled, false, {}};
  if (state->cancelled) co_return cancelled;

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  state->stop_connecting = [&resolver] { resolver.cancel(); };
  // The resolver has no deadline of its own; a timer closes it when the connect time is up.
  asio::steady_timer resolve_deadline(executor, connect_deadline);
  resolve_deadline.async_wait([&resolver](boost::system::error_code e) {
    if (!e) resolver.cancel();
  });
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  resolve_deadline.cancel();
  state->stop_connecting = nullptr;
  if (state->cancelled) co_return cancelled;
  // An aborted lookup can only be the timer here, because cancellation was ruled out on the line
  // before.
  if (ec) co_return failed(ec == asio::error::operation_aborted ? "relay connection timed out" : ec.message());

  if (url->scheme == "ws") {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(executor);
    state->stop_connecting = [ws] { drop(*ws); };
    beast::get_lowest_layer(*ws).expires_at(connect_deadline);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (state->cancelled) co_return cancelled;
    if (ec) co_return failed(ec.message());
    descriptors::keep_from_children(beast::get_lowest_layer(*ws).socket().native_handle());
    // From here the WebSocket layer keeps its own timeouts; a deadline left on the TCP stream
    // would still fire and cut the open session.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(handshake_timeouts());
    ws->set_option(websocket::stream_base::decorator(decorate));
    ws->read_message_max(kMaxControlBytes);
    co_await ws->async_handshake(host_header, url->path, asio::redirect_error(asio::use_awaitable, ec));
    if (state->cancelled) co_return cancelled;
    if (ec) {
      drop(*ws);
      co_return failed(ec.message());
    }
    state->stop_connecting = nullptr;
    co_return co_await client_loop(ws, state, connection);
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  struct Secure {
    std::shared_ptr<ssl::context> context;  // outlives the stream declared after it
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    Secure(asio::any_io_executor executor, std::shared_ptr<ssl::context> c) : context(std::move(c)), ws(executor, *context) {}
  };
  auto secure = std::make_shared<Secure>(executor, context);
  // Shares ownership of the whole Secure object while pointing at its stream, so client_loop can
  // treat it like the plain one and the TLS context lives as long as the last handler that holds
  // the stream.
  auto ws = std::shared_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(secure, &secure->ws);
  auto& tls = ws->next_layer();
  // Server name indication takes host names only, so the step is skipped for an IP literal. The
  // certificate is checked against the host in both cases.
  if (!is_ip_literal(url->host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return failed("cannot set the TLS server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(host));
  state->stop_connecting = [ws] { drop(*ws); };
  beast::get_lowest_layer(*ws).expires_at(connect_deadline);
  co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (state->cancelled) co_return cancelled;
  if (ec) co_return failed(ec.message());
  descriptors::keep_from_children(beast::get_lowest_layer(*ws).socket().native_handle());
  // Still under the deadline set on the TCP stream above, which is lifted only after this
  // handshake.
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (state->cancelled) co_return cancelled;
  if (ec) {
    drop(*ws);
    co_return failed(ec.message());
  }
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(handshake_timeouts());
  ws->set_option(websocket::stream_base::decorator(decorate));
  ws->read_message_max(kMaxControlBytes);
  co_await ws->async_handshake(host_header, url->path, asio::redirect_error(asio::use_awaitable, ec));
  if (state->cancelled) co_return cancelled;
  if (ec) {
    drop(*ws);
    co_return failed(ec.message());
  }
  state->stop_connecting = nullptr;
  co_return co_await client_loop(ws, state, connection);
}

// Runs one session from identity lookup to clean-up. The state is created after the lookup, and
// both listeners are registered before connecting, so a cancellation or switch change during the
// connect is kept in the state for the loop to find.
asio::awaitable<SessionOutcome> relay_session(CancellationToken token, const RelayEnvironment& environment,
                                              const RelayTimings& timings) {
  auto identity = co_await run_blocking<Outcome<RelayIdentity>>(*environment.blocking, environment.tracker, token,
                                                                environment.load_identity);
  if (!identity) {
    if (token.is_cancelled()) co_return SessionOutcome{SessionOutcome::Kind::Cancelled, false, {}};
    co_return failed("the relay identity lookup ended abnormally");
  }
  if (!identity->ok()) co_return failed(identity->error().message());
  RelayIdentity id = std::move(identity->value());
  if (!parses_as_uuid(id.device_id)) co_return failed("invalid local device ID");

  Connection connection;
  connection.base_url = library_dir::index_server_url();
  connection.device_id = id.device_id;
  connection.credential = id.credential;
  connection.blocking = environment.blocking;
  connection.tracker = environment.tracker;
  connection.timings = timings;
  // Called on pool threads, once per read. It carries the credential the session opened with and
  // fetches the current one at each call, so a change takes effect for reads even before the watch
  // has noticed it.
  connection.resolver = [credential = id.credential, library_dir = environment.library_dir](
                            const std::string& asset_id, const std::string& device_id, MediaVariant variant) {
    return resolve_read(credential, cached_credential(), asset_id, device_id, variant, library_dir);
  };

  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<SessionState>();
  state->wake = std::make_shared<Wakeup>(executor);
  const auto cancel_id = token.on_cancel([state, executor] {
    asio::post(executor, [state] {
      state->cancelled = true;
      // Sets the flag first and then stops the pending step, so that connect_and_run sees the
      // cancellation when the step returns with its error.
      if (state->stop_connecting) state->stop_connecting();
      state->wake->poke_here();
    });
  });
  const auto switch_id = on_relay_access_changed([state, executor] {
    asio::post(executor, [state] {
      state->switch_signalled = true;
      state->wake->poke_here();
    });
  });
  // The credential watch: a changed (or vanished) account credential ends the session for an
  // immediate reconnect with the new one.
  auto watch = std::make_shared<asio::steady_timer>(executor);
  auto watch_tick = std::make_shared<std::function<void()>>();
  *watch_tick = [watch, state, credential = id.credential, period = timings.credential_watch,
                 weak = std::weak_ptr<std::function<void()>>(watch_tick)] {
    auto current = cached_credential();
    if (!current || !same_credential(*current, credential)) {
      state->watch_finished = true;
      state->wake->poke_here();
      return;
    }
    watch->expires_after(period);
    // The handler holds the function only weakly. The function owns the timer, so a strong
    // reference here would form a cycle; with the weak one the watch ends with the session's
    // frame.
    watch->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto tick = weak.lock()) (*tick)();
    });
  };
  (*watch_tick)();

  SessionOutcome outcome;
  if (state->watch_finished) {
    // The credential the session would open with is not the current one before anything was
    // opened: reconnecting at once would repeat the same lookup in a tight loop for as long as
    // the two disagree, so it waits out the back-off like any other failure.
    outcome = failed("the account credential changed before the relay connected");
  } else {
    try {
      outcome = co_await connect_and_run(state, connection);
    } catch (const std::exception& e) {
      outcome = failed(e.what());
    }
  }
  watch->cancel();
  // Both callbacks are removed on every outcome, which is why exceptions from connecting are
  // caught above and turned into a failure. One that is already on its way only touches the shared
  // state and does no harm.
  token.remove_callback(cancel_id);
  remove_relay_access_listener(switch_id);
  state->abort_uploads();
  // The token has the last word: an error caused by the shutdown itself is not reported as a
  // failure, and the task stops instead of waiting.
  if (token.is_cancelled()) outcome = SessionOutcome{SessionOutcome::Kind::Cancelled, false, {}};
  co_return outcome;
}

}  // namespace

// Runs until the token is cancelled. Unset hooks in the environment are replaced by the ones that
// read the library's stored device and settings. Each pass either runs a session or, with the
// switch off, goes straight to the wait.
asio::awaitable<void> media_relay_task(CancellationToken token, RelayEnvironment environment) {
  if (!environment.load_identity) {
    environment.load_identity = [dir = environment.library_dir] { return relay_identity_from_stored_device(dir); };
  }
  if (!environment.read_switch) {
    environment.read_switch = [dir = environment.library_dir]() -> std::optional<bool> {
      auto settings = read_app_settings(dir);
      if (!settings) return std::nullopt;
      return settings.value().cloud_sync_enabled && settings.value().remote_media_access_enabled;
    };
  }
  auto executor = co_await asio::this_coro::executor;
  auto initial =
      co_await run_blocking<std::optional<bool>>(*environment.blocking, environment.tracker, token, environment.read_switch);
  // The outer optional is empty when the blocking work did not finish, the inner one when the
  // settings could not be read. In both cases the switch stays as it is.
  if (initial && *initial) set_relay_access(**initial);
  const RelayTimings timings = relay_timings();
  auto delay = timings.min_delay;

  while (!token.is_cancelled()) {
    if (relay_access_enabled()) {
      const auto started = Clock::now();
      SessionOutcome outcome = co_await relay_session(token, environment, timings);
      if (outcome.kind == SessionOutcome::Kind::Cancelled) break;
      if (outcome.kind == SessionOutcome::Kind::Failed) logger()->debug("Media relay disconnected: {}", outcome.error);
      // A session that lasted longer than reset_after counts as a healthy one and sets the
      // back-off to its start again; shorter ones let it grow.
      if (Clock::now() - started > timings.reset_after) delay = timings.min_delay;
      if (outcome.kind == SessionOutcome::Kind::Finished && outcome.reconnect_now && relay_access_enabled()) {
        delay = timings.min_delay;
        continue;
      }
    }
    auto wake = std::make_shared<Wakeup>(executor);
    const auto cancel_id = token.on_cancel([wake] { wake->poke(); });
    const auto switch_id = on_relay_access_changed([wake] { wake->poke(); });
    // A cancellation or any switch change ends the wait early. If the switch changes between the
    // check above and the registration of the listener, the change is noticed when the delay is
    // over.
    co_await wake->wait_until(Clock::now() + delay);
    token.remove_callback(cancel_id);
    remove_relay_access_listener(switch_id);
    if (token.is_cancelled()) break;
    // With a minimum of 1 s and a maximum of 30 s the waits are 1, 2, 4, 8, 16, 30 and then 30 s.
    // The delay also grows while the switch is off, but that does not slow turning it on, because
    // the listener ends the wait.
    delay = std::min(delay * 2, timings.max_delay);
  }
}

// Packs the relay as a named background loop for the runtime, which supplies the token that stops
// it and the tracker its blocking work is entered in.
BackgroundLoop media_relay_loop() {
  BackgroundLoop loop;
  loop.name = "media_relay_task";
  loop.run_tracked = [](CancellationToken token, TaskTracker tracker,
                        AppServices& services) -> asio::awaitable<void> {
                          RelayEnvironment environment;
                          environment.library_dir = services.library_dir;
                          // The relay's blocking work (identity lookups, four uploads of a
                          // session, one more of a session being replaced) gets a pool of its
                          // own, so an indexing run cannot hold its uploads back; each piece is
                          // in the runtime's tracker, so none outlives the runtime's shutdown.
                          static asio::thread_pool* pool = new asio::thread_pool(6);
                          environment.blocking = pool;
                          environment.tracker = tracker;
                          // One strand for the task and its sessions: their state is touched
                          // from nowhere else.
                          auto strand = asio::make_strand(co_await asio::this_coro::executor);
                          // Made as a named value: g++ 12 destroys the temporaries of a
                          // co_await expression twice, and the token's copy is one.
                          auto task = asio::co_spawn(strand, media_relay_task(token, std::move(environment)),
                                                     asio::use_awaitable);
                          // Waiting here ties the loop's end to the task's: run_tracked finishes
                          // only when media_relay_task has returned, and an exception from it is
                          // passed on to the runtime.
                          co_await std::move(task);
                        };
  return loop;
}

}  // namespace kestrova::media_relay
