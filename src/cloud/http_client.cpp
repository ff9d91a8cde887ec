/*
 * Runs HTTP exchanges over libcurl and offers helpers that parse, encode and decode URLs. send()
 * builds one CurlReply per hop, drives it until its head is in, and either returns it or goes
 * round again with the redirect target. A reply has no thread of its own: libcurl's callbacks fill
 * its header list and body buffer while wait_head() or read() calls step(), so a body moves on
 * just as fast as the caller pulls it. Pooled exchanges share connections, DNS results and TLS
 * sessions through one process-wide share handle. global_init() has to run before other libcurl
 * calls, so the entry points that need it call it themselves.
 */
#include "cloud/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/descriptors.h"
#include "base/library_dir.h"

namespace kestrova::http {
namespace {

// Unread bytes a reply may hold before on_body asks libcurl to pause: 1 << 20 is 1,048,576. It is
// a soft limit, since the check comes before the append and one more delivered piece can go over
// it.
constexpr std::size_t kPauseAboveBytes = 1 << 20;

// Header names compare without regard to case. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char above 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The once flag makes concurrent first callers wait until libcurl is set up, and turns later calls
// into cheap no-ops.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection pool of the shared client: every transfer of a pooled client runs on its own
// multi handle, and this share handle lets them hand keep-alive connections to each other.
struct SharedPool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enum, so a DNS lookup in one
  // thread does not block connection hand-over in another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  SharedPool() {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    // The callbacks find their mutexes through this pointer, so the pool must stay at one address;
    // its mutex members already rule out copying and moving.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

SharedPool& shared_pool() {
  static SharedPool* pool = new SharedPool();  // lives for the process; never torn down mid-request
  return *pool;
}

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EPIPE: return IoKind::BrokenPipe;
    case ETIMEDOUT: return IoKind::TimedOut;
    default: return IoKind::Other;
  }
}

ContextError transport_failure(TransportKind kind, const std::string& url, const std::string& detail,
                               std::optional<IoKind> io, std::optional<int> os_code) {
  ContextError error;
  if (io) {
    error = ContextError::io(*io, os_code,
                             os_code ? fmt::format("{} (os error {})", detail, *os_code) : detail);
  }
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Transport;
  cause.transport = kind;
  cause.text = fmt::format("error sending request for url ({})", url);
  if (!io) cause.text += ": " + detail;
  if (io) return std::move(error).wrap(std::move(cause));
  return ContextError::from_cause(std::move(cause));
}

// One transfer, from request to last body byte. It owns the easy handle, the multi handle and the
// header list, and libcurl holds raw pointers to the object and its buffers, which is why it
// cannot be copied. step() does all the network work on the calling thread.
class CurlReply final : public Reply {
 public:
  // `body` replaces request.body: one copy shared by every attempt (redirects included), so a
  // 20 MiB upload is never duplicated on its way to libcurl.
  CurlReply(const ClientConfig& config, const Request& request, bool with_credentials,
            std::shared_ptr<const std::string> body)
      : url_(request.url), request_body_(std::move(body)), streamed_(request.streamed_body),
        abort_(request.abort) {
    global_init();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Runs for each new socket before it connects. The unary plus turns the lambda into a plain
    // function pointer, which the variadic curl_easy_setopt needs.
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) {
      descriptors::keep_from_children(fd);
      return int(CURL_SOCKOPT_OK);
    });
    // parse_url accepts schemes beyond these two, so an ftp URL gets this far and then fails in
    // libcurl as an unsupported protocol, which failure() reports as UnknownScheme.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // environment proxies are never read
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    if (config.read_timeout) {
      // The read time-out is a stall limit, not a total: the transfer fails once it has averaged
      // less than 1 byte per second for read_timeout seconds. A slow but steady download is not
      // cut off by it.
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.read_timeout->count()));
    }
    if (request.timeout) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (config.pooled) {
      curl_easy_setopt(easy_, CURLOPT_SHARE, shared_pool().share);
    } else {
      // Without the shared pool the connection is closed after its one exchange.
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    if (abort_) {
      // libcurl calls the progress function only when NOPROGRESS is switched off.
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlReply::on_progress);
      curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }
    if (streamed_) {
      // POST mode makes libcurl pull the body from on_read, and the announced size makes it send
      // Content-Length instead of chunked encoding. For another method, CUSTOMREQUEST changes just
      // the verb and leaves these mechanics in place.
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlReply::on_read);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed_->length));
      curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.upload_chunk));
      if (request.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (request_body_) {
        // libcurl does not copy POSTFIELDS, so request_body_ must live as long as the easy handle.
        // The explicit size lets bodies with NUL bytes through whole.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_->data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_->size()));
      } else if (request.method == "POST") {
        // A POST without a body needs an explicit empty one, or libcurl would try to read it
        // through its read callback. Other verbs without a body, such as DELETE, just replace the
        // verb.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      if (request.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl would add "Expect: 100-continue" to larger bodies and a form Content-Type to
    // bodies without one; the request carries exactly the headers the caller set.
    slist_ = curl_slist_append(slist_, "Expect:");
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (iequals(name, "Content-Type")) has_content_type = true;
      // curl_slist_append copies the string, so passing a temporary is fine.
      slist_ = curl_slist_append(slist_, (name + ": " + value).c_str());
    }
    if (!has_content_type && (request_body_ || streamed_)) slist_ = curl_slist_append(slist_, "Content-Type:");
    if (with_credentials) {
      for (const auto& [name, value] : request.credential_headers) {
        slist_ = curl_slist_append(slist_, (name + ": " + value).c_str());
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, slist_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlReply::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReply::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    // Comes last, once the options are set. Nothing goes over the network until the first step().
    curl_multi_add_handle(multi_, easy_);
  }

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes last because the easy handle refers to it. Dropping a reply in mid-body
  // ends its transfer.
  ~CurlReply() override {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(slist_);
  }

  CurlReply(const CurlReply&) = delete;
  CurlReply& operator=(const CurlReply&) = delete;

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  const std::string& url() const override { return url_; }

  // Runs the exchange until the final head has arrived or the transfer ended.
  Outcome<void> wait_head() {
    while (!head_done_ && !done_) step();
    // The head is checked before the outcome: if head and failure arrive in the same round, the
    // caller still gets the reply and meets the error in read().
    if (head_done_) return {};
    return failure();
  }

  // Hands out buffered bytes first and looks at the outcome only when none are left, so what
  // arrived before a failure still reaches the caller. If the buffer is empty and the transfer is
  // still running, it steps until something changes. `size` must not be 0, since a return of 0
  // means the end of the body.
  Outcome<std::size_t> read(char* buffer, std::size_t size) override {
    while (true) {
      if (body_pos_ < body_.size()) {
        std::size_t n = std::min(size, body_.size() - body_pos_);
        std::memcpy(buffer, body_.data() + body_pos_, n);
        body_pos_ += n;
        // Once drained, the buffer starts over at 0, so it does not grow with the length of the
        // whole body.
        if (body_pos_ == body_.size()) {
          body_.clear();
          body_pos_ = 0;
        }
        return n;
      }
      if (done_) {
        if (result_ == CURLE_OK) return std::size_t{0};
        return body_failure();
      }
      if (paused_) {
        // Cleared before the call because curl_easy_pause may deliver the held data through
        // on_body at once; clearing it afterwards could lose a new pause requested there.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      step();
    }
  }

 private:
  // One round of the transfer: check for abort, let libcurl do what it can without waiting,
  // collect the outcome, then wait briefly if nothing came. Both wait_head() and read() loop over
  // it.
  void step() {
    if (abort_ && abort_->load()) {
      // No completion message will come for a transfer given up here, so the outcome is set by
      // hand. Both error builders map this code to their Other kind.
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    // Taken before the round to tell whether it delivered anything. If it did, step() returns at
    // once so that the caller can use it.
    const bool head_before = head_done_;
    const std::size_t body_before = body_.size();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Wait for the socket only when this round brought nothing new.
    if (!done_ && head_before == head_done_ && body_before == body_.size()) {
      // Waits at most 50 ms for socket activity, so the loop does not spin and the abort flag is
      // looked at again soon even on a silent connection.
      curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
  }

  // Turns a transfer that ended before its head into a Transport error. The text prefers libcurl's
  // error buffer, which is more specific, over the generic text for the code. An OS error number
  // of 0 means none was recorded; connect and send or receive failures then fall back to
  // ConnectionRefused and ConnectionReset.
  ContextError failure() const {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    double connect_time = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME, &connect_time);
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(result_);
    std::optional<int> code = os_errno != 0 ? std::optional<int>(static_cast<int>(os_errno)) : std::nullopt;
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return transport_failure(TransportKind::Dns, url_, detail, std::nullopt, std::nullopt);
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return transport_failure(TransportKind::ProxyConnect, url_, detail, std::nullopt, std::nullopt);
      case CURLE_COULDNT_CONNECT:
        return transport_failure(TransportKind::ConnectionFailed, url_, detail,
                                 code ? io_kind_from_errno(*code) : IoKind::ConnectionRefused, code);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return transport_failure(TransportKind::ConnectionFailed, url_, detail, std::nullopt, std::nullopt);
      case CURLE_OPERATION_TIMEDOUT:
        // The connect time stays 0 until a connection is made, so a time-out with 0 counts as
        // ConnectionFailed and a later one as Io.
        return transport_failure(connect_time == 0 ? TransportKind::ConnectionFailed : TransportKind::Io, url_,
                                 detail, IoKind::TimedOut, code);
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        return transport_failure(TransportKind::Io, url_, detail,
                                 code ? io_kind_from_errno(*code) : IoKind::ConnectionReset, code);
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return transport_failure(TransportKind::Io, url_, detail, IoKind::UnexpectedEof, std::nullopt);
      case CURLE_URL_MALFORMAT:
        return transport_failure(TransportKind::InvalidUrl, url_, detail, std::nullopt, std::nullopt);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return transport_failure(TransportKind::UnknownScheme, url_, detail, std::nullopt, std::nullopt);
      case CURLE_WEIRD_SERVER_REPLY:
        return transport_failure(TransportKind::MalformedReply, url_, detail, std::nullopt, std::nullopt);
      default:
        return transport_failure(TransportKind::Other, url_, detail, std::nullopt, std::nullopt);
    }
  }

  // Errors after the head carry an Io cause instead of a Transport one. For example, if the server
  // announces 100 bytes and closes after 40, read() first returns the 40 bytes and then fails with
  // UnexpectedEof.
  ContextError body_failure() const {
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(result_);
    IoKind kind = IoKind::Other;
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT: kind = IoKind::TimedOut; break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING: kind = IoKind::UnexpectedEof; break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: kind = IoKind::ConnectionReset; break;
      default: break;
    }
    return ContextError::io(kind, std::nullopt, detail).context("error decoding response body");
  }

  // Called once per header line; `data` is not NUL-terminated, hence the string_view with an
  // explicit length. Returning anything other than size * count would make libcurl fail the
  // transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlReply*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // Each status line begins a new head, so headers of an interim reply such as 100 do not mix
      // with the final ones. In "HTTP/1.1 200 OK" the first space is at index 8, and the three
      // characters from index 9 give 200.
      self->headers_.clear();
      auto space = line.find(' ');
      self->status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      return size * count;
    }
    if (line == "\r\n" || line == "\n") {
      // A blank line ends a head, but a 1xx head is followed by the real one, so waiting goes on.
      // 101 is the exception, as no further HTTP head follows it.
      if (self->status_ >= 200 || self->status_ == 101) self->head_done_ = true;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Strips the blanks around the value and the line ending: "Location:  /a \r\n" is stored as
      // "/a". Lines without a colon are dropped.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  // A nonzero return makes libcurl abort. This catches the flag while curl_multi_perform is
  // working; step() catches it between rounds.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlReply*>(self_ptr);
    return self->abort_ && self->abort_->load() ? 1 : 0;
  }

  // Supplies the next piece of a streamed body, never asking for more than is still owed. With a
  // length of 100,000 and a 65,536-byte buffer, the first call asks for up to 65,536 bytes and, if
  // they all come, the second for 34,464. Returning 0 tells libcurl that the body is complete, so
  // that happens only when the full length has been sent.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlReply*>(self_ptr);
    if (self->abort_ && self->abort_->load()) return CURL_READFUNC_ABORT;
    const std::uint64_t left = self->streamed_->length - self->streamed_sent_;
    if (left == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    auto n = self->streamed_->read(buffer, want);
    // A body that ends before its announced length must not pass as complete.
    if (!n.ok() || n.value() == 0 || n.value() > want) return CURL_READFUNC_ABORT;
    self->streamed_sent_ += n.value();
    return n.value();
  }

  // Buffers a piece of the body for read(). With exactly 1,048,576 unread bytes the piece is still
  // taken; with one more the transfer pauses. libcurl keeps a refused piece and delivers it again
  // after the pause, so it must not be appended here too.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlReply*>(self_ptr);
    self->head_done_ = true;
    if (self->body_.size() - self->body_pos_ > kPauseAboveBytes) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->body_.append(data, size * count);
    return size * count;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;
  std::string url_;
  std::shared_ptr<const std::string> request_body_;
  std::optional<StreamedBody> streamed_;
  std::uint64_t streamed_sent_ = 0;
  std::shared_ptr<const std::atomic<bool>> abort_;
  // Zeroed at the start, so an empty first character means libcurl wrote no message.
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  int status_ = 0;
  Headers headers_;
  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  // Meaningful only once done_ is set; until then CURLE_OK says nothing about the transfer.
  CURLcode result_ = CURLE_OK;
  std::string body_;
  // Start of the unread part of body_; never beyond its size.
  std::size_t body_pos_ = 0;
};

std::string origin_of(const ParsedUrl& url) {
  std::string out = fmt::format("{}://{}", url.scheme, url.host);
  if (url.port && url.port != default_port(url.scheme)) out += fmt::format(":{}", *url.port);
  return out;
}

// Judged on every hop, the first included: a plain http request to a host that is not loopback
// goes out without its credential headers even when no redirect took place. The comparison is with
// the first URL, not the previous hop, so a chain that returns to the original origin gets them
// again.
bool credentials_allowed(const ParsedUrl& original, const ParsedUrl& current) {
  if (origin_of(original) != origin_of(current)) return false;
  if (current.scheme == "https") return true;
  return current.scheme == "http" && library_dir::is_loopback_host(current.host);
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  return out;
}

}  // namespace

const ClientConfig& shared_client() {
  static const ClientConfig config = [] {
    ClientConfig c;
    c.connect_timeout = std::chrono::seconds(3);
    c.read_timeout = std::chrono::seconds(90);
    c.write_timeout = std::chrono::seconds(30);
    c.follow_redirects = true;
    c.max_redirects = 5;
    c.pooled = true;
    shared_pool();
    return c;
  }();
  return config;
}

// Repeated headers yield the earliest one; the others can be reached through headers().
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers()) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Outcome<std::string> Reply::read_all(std::size_t limit) {
  std::string out;
  std::array<char, 16384> buffer{};
  while (true) {
    auto n = read(buffer.data(), buffer.size());
    if (!n.ok()) return std::move(n).error();
    if (n.value() == 0) return out;
    // Checked before appending, so the result never exceeds the limit: with a limit of 10, a body
    // of 10 bytes passes and one of 11 fails. The bytes read up to then are discarded.
    if (out.size() + n.value() > limit) {
      return ContextError::io(IoKind::InvalidData, std::nullopt,
                              fmt::format("the response body is larger than {} bytes", limit));
    }
    out.append(buffer.data(), n.value());
  }
}

// Loops once per hop, changing `request` in place for the next one. A redirect status without a
// Location header is an ordinary reply and goes back to the caller.
Outcome<std::shared_ptr<Reply>> send(const ClientConfig& config, Request request) {
  auto original = parse_url(request.url);
  if (!original) {
    return transport_failure(TransportKind::InvalidUrl, request.url, "relative URL without a base", std::nullopt,
                             std::nullopt);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = request.timeout;
  std::shared_ptr<const std::string> body;
  // Moved into shared ownership once, so each hop's reply can keep the bytes alive without copying
  // them.
  if (request.body) body = std::make_shared<const std::string>(std::move(*request.body));
  request.body.reset();
  for (int redirects = 0;; ++redirects) {
    auto current = parse_url(request.url);
    bool with_credentials = current && credentials_allowed(*original, *current);
    if (deadline) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The deadline covers all hops together: with 10,000 ms allowed and 4,000 spent, the next
      // hop gets 6,000. The floor of 1 ms matters because libcurl takes a time-out of 0 as no
      // limit.
      request.timeout = std::max(std::chrono::milliseconds(1), *deadline - spent);
    }
    auto reply = std::make_shared<CurlReply>(config, request, with_credentials, body);
    if (auto head = reply->wait_head(); !head.ok()) return std::move(head).error();
    int status = reply->status();
    bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = reply->header("Location");
    if (!config.follow_redirects || !is_redirect || !location) return std::shared_ptr<Reply>(reply);
    // With max_redirects at 5, five redirects are followed and a sixth is an error, so at most six
    // requests go out.
    if (redirects >= config.max_redirects) {
      return transport_failure(TransportKind::TooManyRedirects, request.url, "too many redirects", std::nullopt,
                               std::nullopt);
    }
    auto next = resolve_location(request.url, *location);
    if (!next || !parse_url(*next)) {
      return transport_failure(TransportKind::InvalidUrl, request.url, "invalid redirect location", std::nullopt,
                               std::nullopt);
    }
    request.url = *next;
    // 303 turns any method but HEAD into GET; 301 and 302 do so only for POST. 307 and 308 keep
    // method and body, as do 301 and 302 after a PUT.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      body.reset();
      // With the body gone, its Content-Type would describe nothing.
      std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
    }
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Relative URLs are refused, since there is no base to resolve them against. The flag accepts
// schemes libcurl cannot transfer, such as ws, so that callers can still inspect them.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  global_init();
  CURLU* handle = curl_url();
  std::optional<ParsedUrl> out;
  std::string text(url);
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    ParsedUrl parsed;
    // Returns false and leaves `into` as it was when the URL lacks the part. The string is
    // allocated by libcurl and must go back through curl_free.
    auto get = [&](CURLUPart part, std::string& into) {
      char* value = nullptr;
      if (curl_url_get(handle, part, &value, 0) != CURLUE_OK) return false;
      into = value;
      curl_free(value);
      return true;
    };
    get(CURLUPART_SCHEME, parsed.scheme);
    parsed.scheme = lower(parsed.scheme);
    get(CURLUPART_HOST, parsed.host);
    parsed.host = lower(parsed.host);
    std::string port;
    // Without a default-port flag libcurl reports just a port written in the URL. It has already
    // checked that it is a number no greater than 65535, so neither stoi nor the narrowing can
    // fail.
    if (get(CURLUPART_PORT, port)) parsed.port = static_cast<std::uint16_t>(std::stoi(port));
    get(CURLUPART_PATH, parsed.path);
    get(CURLUPART_QUERY, parsed.query);
    std::string userinfo;
    parsed.has_userinfo = get(CURLUPART_USER, userinfo) || get(CURLUPART_PASSWORD, userinfo);
    out = std::move(parsed);
  }
  curl_url_cleanup(handle);
  return out;
}

std::string url_parse_error(std::string_view url) {
  global_init();
  CURLU* handle = curl_url();
  std::string text(url);
  // Must use the same flag as parse_url, or the two would disagree on which URLs are valid.
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(handle);
  return code == CURLUE_OK ? std::string() : std::string(curl_url_strerror(code));
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
// The unsigned type keeps each escape at two hex digits.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Testing `out` is enough to place the separators, because even an empty pair adds "=". For
    // example, (a, "1 2") and (b, "") give "a=1+2&b=".
    if (!out.empty()) out += '&';
    out += form_encode(key) + "=" + form_encode(value);
  }
  return out;
}

namespace {
// Lenient: a percent sign without two hex digits after it is kept as it stands, so "100%" survives
// while "%41+b" becomes "A b". The digit checks also keep std::stoi from throwing.
std::string form_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

// Splits first and unescapes afterwards, so an encoded %26 or %3D stays part of the data. Only the
// first "=" divides a pair and empty parts are skipped: "a=1&&b&c=x=y" gives (a, 1), (b, empty)
// and (c, x=y).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_unescape(part), "");
    } else {
      out.emplace_back(form_unescape(part.substr(0, eq)), form_unescape(part.substr(eq + 1)));
    }
  }
  return out;
}

// Unlike form_encode, a space becomes %20, because "+" is a literal plus in a path. A slash is
// escaped too, so the text stays one segment: "a/b c" gives "a%2Fb%20c".
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kestrova::http
