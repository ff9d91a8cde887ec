// An internal failure as a chain of causes, outermost first: context sentences over the typed
// failures of the cloud client (the "Waiting for connection" marker, transport and status
// failures, I/O errors). Commands turn a chain into an AppError at their boundary; the typed
// elements let the mapping tell "service unreachable" from everything else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/outcome.h"

namespace kestrova {

namespace http {
class Reply;
}

// How a send failed before any usable reply arrived.
enum class TransportKind {
  Dns,
  ConnectionFailed,
  Io,
  ProxyConnect,
  InvalidUrl,
  InsecureUrl,
  UnknownScheme,
  TooManyRedirects,
  MalformedReply,
  ProxyConfig,
  ProxyAuth,
  Other,
};

// Operating-system style kinds of an I/O error.
enum class IoKind {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  TimedOut,
  UnexpectedEof,
  NotFound,
  PermissionDenied,
  InvalidData,
  Other,
};

std::string_view transport_kind_word(TransportKind kind);
std::string_view io_kind_word(IoKind kind);

struct ErrorCause {
  // SearchCreditsExhausted: the index service's 402, the one failure callers tell apart by kind.
  enum class Kind { Message, Unavailable, Transport, Status, Io, SearchCreditsExhausted };
  Kind kind = Kind::Message;
  std::string text;  // the element's own text (a context sentence, or the failure's description)
  TransportKind transport = TransportKind::Other;
  int status = 0;
  std::shared_ptr<http::Reply> reply;  // a status failure keeps the reply so callers read its body
  IoKind io = IoKind::Other;
  std::optional<int> os_code;
};

class ContextError {
 public:
  ContextError() = default;
  explicit ContextError(std::string message);
  static ContextError from_cause(ErrorCause cause);
  static ContextError unavailable();
  static ContextError io(IoKind kind, std::optional<int> os_code, std::string text);
  static ContextError search_credits_exhausted();

  // Puts a context sentence over the current chain.
  ContextError context(std::string message) &&;
  ContextError wrap(ErrorCause outer) &&;

  const std::vector<ErrorCause>& chain() const { return chain_; }
  const ErrorCause& outer() const { return chain_.front(); }
  // The outermost text, as Display would show it.
  const std::string& message() const { return chain_.front().text; }
  // Every element joined by ": " (the "{error}" of log lines with causes).
  std::string full_text() const;
  // The first status failure in the chain, if any.
  const ErrorCause* first_status() const;
  bool has_kind(ErrorCause::Kind kind) const;

 private:
  std::vector<ErrorCause> chain_;
};

// Value or ContextError, for code below the command boundary.
template <typename T>
using Outcome = BasicOutcome<T, ContextError>;

}  // namespace kestrova
