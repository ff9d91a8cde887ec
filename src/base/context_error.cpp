/*
 * Builds and reads a failure's chain of causes, kept outermost first in `chain_`. The named
 * constructors fill in one typed cause and pass it to `from_cause`; `context` and `wrap` then put
 * further causes in front as the failure travels up. The queries walk the chain from the front, so
 * a typed cause is still found beneath later context sentences. Apart from a default-constructed
 * error, whose chain is empty, an error built here starts with one cause, which `outer()` and
 * `message()` need.
 */
#include "base/context_error.h"

namespace kestrova {

std::string_view transport_kind_word(TransportKind kind) {
  switch (kind) {
    case TransportKind::Dns: return "Dns";
    case TransportKind::ConnectionFailed: return "ConnectionFailed";
    case TransportKind::Io: return "Io";
    case TransportKind::ProxyConnect: return "ProxyConnect";
    case TransportKind::InvalidUrl: return "InvalidUrl";
    case TransportKind::InsecureUrl: return "InsecureUrl";
    case TransportKind::UnknownScheme: return "UnknownScheme";
    case TransportKind::TooManyRedirects: return "TooManyRedirects";
    case TransportKind::MalformedReply: return "MalformedReply";
    case TransportKind::ProxyConfig: return "ProxyConfig";
    case TransportKind::ProxyAuth: return "ProxyAuth";
    case TransportKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

std::string_view io_kind_word(IoKind kind) {
  switch (kind) {
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

ContextError::ContextError(std::string message) {
  ErrorCause cause;
  cause.text = std::move(message);
  chain_.push_back(std::move(cause));
}

ContextError ContextError::from_cause(ErrorCause cause) {
  ContextError error;
  error.chain_.push_back(std::move(cause));
  return error;
}

ContextError ContextError::unavailable() {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Unavailable;
  cause.text = "Waiting for connection";
  return from_cause(std::move(cause));
}

ContextError ContextError::io(IoKind kind, std::optional<int> os_code, std::string text) {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::Io;
  cause.io = kind;
  cause.os_code = os_code;
  cause.text = std::move(text);
  return from_cause(std::move(cause));
}

ContextError ContextError::search_credits_exhausted() {
  ErrorCause cause;
  cause.kind = ErrorCause::Kind::SearchCreditsExhausted;
  cause.text = "Hosted visual and similarity search credits are exhausted";
  return from_cause(std::move(cause));
}

// Callable only on an rvalue, so a named error needs `std::move` and gives up its chain to the
// result. The new cause keeps the default kind, Message.
ContextError ContextError::context(std::string message) && {
  ErrorCause cause;
  cause.text = std::move(message);
  return std::move(*this).wrap(std::move(cause));
}

ContextError ContextError::wrap(ErrorCause outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string ContextError::full_text() const {
  std::string out;
  for (const auto& cause : chain_) {
    // "Sync failed" wrapped over `unavailable()` gives "Sync failed: Waiting for connection". The
    // test is on the text so far, so causes with empty text at the front add no separator.
    if (!out.empty()) out += ": ";
    out += cause.text;
  }
  return out;
}

// The pointer refers into `chain_`: wrapping, moving or destroying the error can leave it
// dangling.
const ErrorCause* ContextError::first_status() const {
  for (const auto& cause : chain_) {
    if (cause.kind == ErrorCause::Kind::Status) return &cause;
  }
  return nullptr;
}

bool ContextError::has_kind(ErrorCause::Kind kind) const {
  for (const auto& cause : chain_) {
    if (cause.kind == kind) return true;
  }
  return false;
}

}  // namespace kestrova
