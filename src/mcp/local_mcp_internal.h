// Socket and file helpers shared by the service and the proxy of the local MCP server; not part
// of the module's contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/local_mcp.h"

namespace kestrova::local_mcp::detail {

// A Failure whose message is `context` and whose cause is strerror(errno_value).
Failure system_failure(std::string context, int errno_value);
// The bare system error text, for failures the protocol reports without context.
Failure system_error(int errno_value);

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, giving up after `timeout`.
Outcome<Fd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds, and TCP_NODELAY.
Outcome<void> configure_socket(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);
// Writes all of `bytes` to a socket without ever raising SIGPIPE.
Outcome<void> send_all(int fd, std::string_view bytes);
// Writes all of `bytes` to a file or pipe. A non-blocking descriptor whose reader is slow is
// waited for (poll), never reported as a failure.
Outcome<void> write_all(int fd, std::string_view bytes);

// Reads one line (up to and including its line feed) from a socket or pipe through an internal
// buffer, so bytes after the line are kept for the next call.
class LineReader {
 public:
  enum class Status { Line, Eof, Timeout, Error, Partial };
  explicit LineReader(int fd) : fd_(fd) {}
  // Appends to `line` until a line feed or until `line` holds `limit` bytes. Status::Line when
  // the line feed was read; Timeout when the read would block (partial bytes stay in `line`);
  // Eof at end of stream; Error with errno in `error`. Never returns Partial.
  Status read_line(std::string& line, std::size_t limit, int& error, bool use_recv = true);
  // As read_line, but returns Partial after one read that brought bytes and no line feed, so a
  // peer that trickles bytes cannot keep the caller from its own checks.
  Status read_available(std::string& line, std::size_t limit, int& error, bool use_recv = true);

 private:
  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

// The random hex of a version-4 UUID (32 lowercase digits), from the system's CSPRNG.
std::string random_uuid_hex();

// Names the calling thread for the kernel (15 bytes kept) and returns the full name for logs.
void name_current_thread(std::string_view full_name);

// Whether `text` is one whole JSON value whose objects repeat no member name and whose arrays and
// objects nest at most kMaxJsonDepth deep: what parse_json_strict accepts, decided in one pass
// without building the document (the proxy's check of a reply it passes on as it came). Unlike
// the parser, which reads a NUL byte as the end of its input, it refuses a NUL after the value.
bool is_strict_json(std::string_view text);

// The request line of the IPC protocol, members in the order token, message.
std::string ipc_request_line(const std::string& token, const json& message);

}  // namespace kestrova::local_mcp::detail
