// The `--mcp` stdio proxy: an assistant launches it, and it forwards every JSON-RPC line to the
// running application's loopback service, which alone answers.
#include <locale.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/library_dir.h"
#include "base/listener_owner.h"
#include "base/utf8.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"

namespace kestrova::local_mcp {
namespace detail {
namespace {

// The bytes a string's fast loop stops at: the closing quote, an escape, a control character or
// the start of a multi-byte sequence.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stops;
}();


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text with a stack of open containers, checking each object's member names
// as they come. Nothing is built but the decoded form of a name written with escapes.
class StrictScanner {
 public:
  explicit StrictScanner(std::string_view text) : text_(text) {}

  bool accepts() {
    // The JSON library skips a byte-order mark at the very start of its input.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!value()) return false;
    while (true) {
      skip_space();
      if (open_.empty()) return at_ == text_.size();
      Open& top = open_.back();
      const char c = next();
      if (c == ',') {
        if (top.object) {
          if (!member_name()) return false;
        }
        if (!value()) return false;
      } else if (c == (top.object ? '}' : ']')) {
        close();
      } else {
        return false;
      }
    }
  }

 private:
  struct Open {
    bool object = false;
    std::size_t first_name = 0;     // in names_
    std::size_t first_decoded = 0;  // in decoded_
    std::unique_ptr<std::unordered_set<std::string_view>> many;  // for objects of many members
  };

  char next() { return at_ < text_.size() ? text_[at_++] : '\0'; }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // A value; an array or object is opened and its first element or member read (the caller
  // reads the rest).
  bool value() {
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '{':
      case '[': {
        if (open_.size() >= kMaxJsonDepth) return false;
        Open& opened = open_.emplace_back();
        opened.object = c == '{';
        opened.first_name = names_.size();
        opened.first_decoded = decoded_.size();
        skip_space();
        if (peek() == (opened.object ? '}' : ']')) {
          ++at_;
          close();
          return true;
        }
        if (opened.object) return member_name() && value();
        return value();
      }
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return literal("rue");
      case 'f': return literal("alse");
      case 'n': return literal("ull");
      default: --at_; return number();
    }
  }

  void close() {
    Open& top = open_.back();
    if (top.object) {
      names_.resize(top.first_name);
      decoded_.resize(top.first_decoded);
    }
    open_.pop_back();
  }

  bool literal(std::string_view rest) {
    if (text_.substr(at_, rest.size()) != rest) return false;
    at_ += rest.size();
    return true;
  }

  // `"name":`, refused when the open object has a member of that name already.
  bool member_name() {
    skip_space();
    if (next() != '"') return false;
    const std::size_t start = at_;
    bool escaped = false;
    if (!string(escaped)) return false;
    std::string_view name = text_.substr(start, at_ - 1 - start);
    if (escaped) name = decoded_.emplace_back(decode(name));
    Open& top = open_.back();
    const std::size_t count = names_.size() - top.first_name;
    if (top.many) {
      if (!top.many->insert(name).second) return false;
    } else {
      for (std::size_t i = top.first_name; i < names_.size(); ++i) {
        if (names_[i] == name) return false;
      }
      if (count + 1 >= kLinearNames) {
        top.many = std::make_unique<std::unordered_set<std::string_view>>(names_.begin() + top.first_name, names_.end());
        top.many->insert(name);
      }
    }
    names_.push_back(name);
    skip_space();
    return next() == ':';
  }

  // The rest of a string after its opening quote, up to and past its closing one: escapes as
  // the library reads them (a high surrogate only with a low one after it), no control
  // characters, well-formed UTF-8.
  bool string(bool& escaped) {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    while (true) {
      // Eight bytes at a time while none of them is a stop: a reply's strings are most of its
      // bytes (80-90 KB for a search of 96 hits), and read a byte at a time through the table
      // they took a fifth more of the check.
      for (std::uint64_t word; at_ + 8 <= text_.size(); at_ += 8) {
        std::memcpy(&word, text_.data() + at_, 8);
        if (json_text::any_special(word)) break;
      }
      while (at_ < text_.size() && !kStringStops[byte(at_)]) ++at_;
      if (at_ >= text_.size()) return false;
      const unsigned char c = byte(at_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        const char e = next();
        if (e == 'u') {
          const int unit = code_unit();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (next() != '\\' || next() != 'u') return false;
            const int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      const std::size_t length = utf8::sequence_length(text_, at_ - 1);
      if (length == 0) return false;
      at_ += length - 1;
    }
  }

  // Four hex digits after "\u"; -1 when they are not.
  int code_unit() {
    if (at_ + 4 > text_.size()) return -1;
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[at_++]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // A name's escapes decoded to UTF-8 by the library itself, which is what compares names once the
  // reply is read. The text is known good; names with escapes are rare, so the cost does not count.
  static std::string decode(std::string_view raw) {
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    return json::parse(quoted).get<std::string>();
  }

  // The number grammar; a number the library reads as a double must be finite (it refuses one
  // that overflows, as 1e400 or an integer of 400 digits).
  bool number() {
    const std::size_t start = at_;
    const auto digits = [this] {
      const std::size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - first;
    };
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (digits() == 0) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (digits() == 0) return false;
    }
    bool exponent = false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      exponent = true;
      if (peek() == '+' || peek() == '-') ++at_;
      if (digits() == 0) return false;
    }
    const std::size_t length = at_ - start;
    // Fewer than 300 characters without an exponent stay far below the largest double.
    if (!exponent && length < 300) return true;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string token(text_.substr(start, length));
    return std::isfinite(::strtod_l(token.c_str(), nullptr, c_locale));
  }

  static constexpr std::size_t kLinearNames = 16;
  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  std::vector<std::string_view> names_;
  std::deque<std::string> decoded_;
};

}  // namespace

bool is_strict_json(std::string_view text) { return StrictScanner(text).accepts(); }

}  // namespace detail

namespace {

using namespace detail;
using std::chrono::milliseconds;

struct LocalMcpConnection {
  LocalMcpServiceDescriptor descriptor;
  Fd socket;
  std::unique_ptr<LineReader> reader;
  std::chrono::steady_clock::time_point opened;
  bool used = false;  // has carried a request, so the service knows it by its token
};

// The service closes a connection that has not shown the token within its deadline, and may
// close a waiting one early to make room for another. The proxy connects before the client's
// first line, so that connection may be gone, or about to go, when the line comes: replace it
// before using it, as for a restarted application, so the line is not lost to the race.
bool needs_fresh_connection(const LocalMcpConnection& connection) {
  if (connection.used) return false;
  if (std::chrono::steady_clock::now() - connection.opened >= kUnauthenticatedDeadline / 2) return true;
  // Nothing was asked yet, so anything readable (end of stream included) means it is closed.
  pollfd waiting{connection.socket.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&waiting, 1, 0) != 0;
}

// Standard input, one line at a time. A descriptor that the client left non-blocking is waited on
// with poll, never read in a busy loop; a line longer than the limit is read to its end and
// dropped, never held whole.
class InputLines {
 public:
  enum class Status { Line, Oversized, Eof, Error };
  InputLines(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // The next line with its line feed (the last line of the input may have none).
  Status next(std::string& line, int& error) {
    line.clear();
    bool oversized = false;
    while (true) {
      if (offset_ < buffer_.size()) {
        std::string_view pending(buffer_.data() + offset_, buffer_.size() - offset_);
        const std::size_t newline = pending.find('\n');
        const std::size_t take = newline == std::string_view::npos ? pending.size() : newline + 1;
        if (!oversized && line.size() + take > limit_) {
          oversized = true;
          std::string().swap(line);
        }
        if (!oversized) line.append(pending.substr(0, take));
        offset_ += take;
        if (newline != std::string_view::npos) return oversized ? Status::Oversized : Status::Line;
        continue;
      }
      if (ended_) return oversized ? Status::Oversized : line.empty() ? Status::Eof : Status::Line;
      buffer_.resize(8192);
      offset_ = 0;
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        buffer_.clear();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error = errno;
          return Status::Error;
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
          error = errno;
          return Status::Error;
        }
        continue;
      }
      buffer_.resize(static_cast<std::size_t>(got));
      if (got == 0) ended_ = true;
    }
  }

 private:
  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

// The service refuses request lines over its limit by closing the connection; refusing them here
// keeps the connection and tells the client why.
const std::string kOversizedRequest = "Zelm MCP call failed: local IPC request exceeds 1 MiB";

Outcome<LocalMcpConnection> connect_local_mcp_service(const LocalMcpServiceDescriptor& descriptor) {
  auto socket = connect_loopback(descriptor.port, milliseconds(1000));
  if (!socket) return socket.error().wrap(fmt::format("failed to connect to Zelm at 127.0.0.1:{}", descriptor.port));
  // A descriptor left by a crash names a port that anyone may have taken since: the token and the
  // assistant's messages go only to the process that wrote it, while it holds this socket.
  if (auto stale = listener_owner::why_not_listener(descriptor.pid, descriptor.port)) {
    return Failure("the service descriptor is stale", *stale);
  }
  if (auto configured = configure_socket(socket->get(), milliseconds(60000), milliseconds(60000)); !configured) {
    return configured.error();
  }
  LocalMcpConnection connection{descriptor, std::move(*socket), nullptr, std::chrono::steady_clock::now()};
  connection.reader = std::make_unique<LineReader>(connection.socket.get());
  return connection;
}

Outcome<LocalMcpConnection> connect_with_deadline(const std::filesystem::path& library_dir) {
  const std::filesystem::path descriptor_path = library_dir / kDescriptorFileName;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(1000);
  while (true) {
    Failure last;
    auto descriptor = read_service_descriptor(descriptor_path);
    if (descriptor) {
      auto connection = connect_local_mcp_service(*descriptor);
      if (connection) return connection;
      last = connection.error();
    } else {
      last = descriptor.error();
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(milliseconds(25));
  }
}

// Whether a reply line is `{"response":V}` as the service wrote it (compactly, on one line), with
// V a strict JSON value other than null: V passed on as it came is what writing back its parsed
// document gives, without parsing and writing an assistant's search reply of 90 KB again. Any
// other line is read in full.
constexpr std::string_view kResponseHead = "{\"response\":";
bool is_written_response(std::string_view line) {
  if (line.size() < kResponseHead.size() + 2 || !line.starts_with(kResponseHead) || line.back() != '}') return false;
  const std::string_view value = line.substr(kResponseHead.size(), line.size() - kResponseHead.size() - 1);
  // A byte-order mark counts only at the start of a text, never after `{"response":`.
  return value != "null" && !value.starts_with("\xEF\xBB\xBF") && is_strict_json(value);
}

// A reply to pass on: the document, or its line as the service wrote it from `from` on.
struct Answer {
  std::optional<json> document;
  std::string line;
  std::size_t from = 0;
};

// Sends one request line and reads its reply line. Nothing when the message was a notification.
Outcome<std::optional<Answer>> forward_message(LocalMcpConnection& connection, std::string_view request) {
  connection.used = true;
  if (auto sent = send_all(connection.socket.get(), request); !sent) return sent.error();
  std::string line;
  while (true) {
    int error = 0;
    auto status = connection.reader->read_line(line, SIZE_MAX, error);
    if (status == LineReader::Status::Line) break;
    if (status == LineReader::Status::Timeout || status == LineReader::Status::Partial) {
      return Failure("Zelm did not complete the MCP call within 60 seconds", std::strerror(EAGAIN));
    }
    if (status == LineReader::Status::Error) {
      return system_failure("Zelm did not complete the MCP call within 60 seconds", error);
    }
    return Failure("Zelm app service closed the connection");
  }
  line.pop_back();
  if (is_written_response(line)) {
    // The response and a line feed in place of the reply's closing brace, without a copy.
    line.back() = '\n';
    return std::optional<Answer>(Answer{std::nullopt, std::move(line), kResponseHead.size()});
  }
  auto reply = parse_json_strict(line);
  if (!reply) return reply.error().wrap("Zelm app service returned an invalid response");
  if (!reply->is_object()) {
    return Failure("Zelm app service returned an invalid response", "invalid type: expected struct LocalMcpIpcReply");
  }
  auto error = reply->find("error");
  if (error != reply->end() && !error->is_null()) {
    if (!error->is_string()) {
      return Failure("Zelm app service returned an invalid response",
                     "invalid type for field \"error\" in struct LocalMcpIpcReply");
    }
    return Failure(error->get<std::string>());
  }
  auto response = reply->find("response");
  if (response == reply->end() || response->is_null()) return std::optional<Answer>();
  return std::optional<Answer>(Answer{std::move(*response), {}});
}

Outcome<void> write_line(int out_fd, const json& value) { return write_all(out_fd, compact_json(value) + "\n"); }

}  // namespace

Outcome<std::filesystem::path> resolve_library_dir() {
  // One resolver for the desktop application and the proxy, so both find the same library.
  std::string error;
  if (auto dir = library_dir::resolve_library_dir(&error)) return *dir;
  return Failure(error);
}

Outcome<void> run_mcp_stdio_proxy(std::optional<std::filesystem::path> library_dir, int in_fd, int out_fd) {
  if (!library_dir) {
    auto resolved = resolve_library_dir();
    if (!resolved) return resolved.error();
    library_dir = std::move(resolved).value();
  }
  auto first = connect_with_deadline(*library_dir);
  if (!first) return first.error().wrap("Zelm is not running. Open the Zelm app before connecting an MCP client");
  LocalMcpConnection connection = std::move(first).value();
  const std::filesystem::path descriptor_path = *library_dir / kDescriptorFileName;

  InputLines input(in_fd, kMaxRequestLineBytes);
  while (true) {
    std::string line;
    int error = 0;
    auto status = input.next(line, error);
    if (status == InputLines::Status::Eof) return {};
    if (status == InputLines::Status::Error) return system_failure("failed to read MCP input", error);
    if (status == InputLines::Status::Oversized) {
      // The message was never held, so its id is unknown.
      if (auto written = write_line(out_fd, json_rpc_error_reply(nullptr, -32002, kOversizedRequest)); !written) {
        return written.error();
      }
      continue;
    }
    if (!utf8::is_valid(line)) return Failure("failed to read MCP input", "stream did not contain valid UTF-8");
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (!trim_unicode_whitespace(line).empty()) {
      json message;
      try {
        if (!json_nesting_within(line, kMaxJsonDepth)) {
          throw std::invalid_argument(fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth));
        }
        message = json::parse(line);
      } catch (const std::exception& e) {
        std::string reason = e.what();
        if (auto end = reason.find("] "); !reason.empty() && reason.front() == '[' && end != std::string::npos) {
          reason = reason.substr(end + 2);
        }
        if (auto written = write_line(out_fd, json_rpc_error_reply(nullptr, -32700, reason)); !written) {
          return written.error();
        }
        continue;
      }

      // A batch, a bare string or a number is no request the service answers: without this reply
      // the client would wait for ever for one.
      if (!message.is_object()) {
        if (auto written = write_line(out_fd, json_rpc_error_reply(nullptr, -32600, "Invalid Request")); !written) {
          return written.error();
        }
        continue;
      }

      // The application may have restarted since the last line: follow its new descriptor.
      auto descriptor = read_service_descriptor(descriptor_path);
      if (!descriptor) return descriptor.error().wrap("Zelm restarted, but the MCP proxy could not reconnect to it");
      if (!(*descriptor == connection.descriptor) || needs_fresh_connection(connection)) {
        auto fresh = connect_local_mcp_service(*descriptor);
        if (!fresh) return fresh.error().wrap("Zelm restarted, but the MCP proxy could not reconnect to it");
        connection = std::move(fresh).value();
      }

      std::optional<json> id;
      if (message.is_object() && message.contains("id")) id = message["id"];

      // Written back compactly the message may be longer than the line it came in.
      const std::string request = ipc_request_line(connection.descriptor.token, message);
      if (request.size() > kMaxRequestLineBytes) {
        if (id) {
          if (auto written = write_line(out_fd, json_rpc_error_reply(*id, -32002, kOversizedRequest)); !written) {
            return written.error();
          }
        }
        continue;
      }
      auto answered = forward_message(connection, request);
      if (answered) {
        if (answered->has_value()) {
          const Answer& answer = **answered;
          auto written = answer.document ? write_line(out_fd, *answer.document)
                                         : write_all(out_fd, std::string_view(answer.line).substr(answer.from));
          if (!written) return written.error();
        }
      } else {
        if (id) {
          auto reply = json_rpc_error_reply(*id, -32002, "Zelm MCP call failed: " + answered.error().full_text());
          if (auto written = write_line(out_fd, reply); !written) return written.error();
        }
        // A late answer on the old connection must never be read as the next reply.
        auto again = connect_with_deadline(*library_dir);
        if (!again) return again.error().wrap("Zelm MCP proxy could not reconnect after a failed call");
        connection = std::move(again).value();
      }
    }
  }
}

}  // namespace kestrova::local_mcp
