// The `--mcp` stdio proxy: an assistant launches it, and it forwards every JSON-RPC line to the
// running application's loopback service, which alone answers.
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/library_dir.h"
#include "base/listener_owner.h"
#include "base/utf8.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"

namespace kestrova::local_mcp {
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

// Whether `text` is one whole JSON value whose objects repeat no member name: what
// parse_json_strict accepts, decided without building the document.
class StrictValue : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& name) override { return open_.back().insert(name).second; }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  static bool accepts(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonDepth)) return false;
    StrictValue sax;
    return json::sax_parse(text.begin(), text.end(), &sax);
  }

 private:
  std::vector<std::unordered_set<std::string>> open_;
};

// The response of a reply line `{"response":V}` as the service wrote it (compactly, on one line),
// when V is a strict JSON value other than null: passed on as it came, it is what writing back
// its parsed document gives, without parsing and writing an assistant's search reply of 90 KB
// again. Nothing for any other line, which is read in full.
std::optional<std::string_view> written_response(std::string_view line) {
  constexpr std::string_view kHead = "{\"response\":";
  if (line.size() < kHead.size() + 2 || line.substr(0, kHead.size()) != kHead || line.back() != '}') return std::nullopt;
  const std::string_view value = line.substr(kHead.size(), line.size() - kHead.size() - 1);
  if (value == "null" || !StrictValue::accepts(value)) return std::nullopt;
  return value;
}

// A reply to pass on: the document, or its text as the service wrote it.
struct Answer {
  std::optional<json> document;
  std::string text;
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
  if (const auto written = written_response(line)) return std::optional<Answer>(Answer{std::nullopt, std::string(*written)});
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
          auto written = answer.document ? write_line(out_fd, *answer.document) : write_all(out_fd, answer.text + "\n");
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
