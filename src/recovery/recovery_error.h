// The failure every recovery operation reports: the text a user sees (the outermost message)
// over an optional cause that only reaches the log. Inside the subsystem failures travel as
// exceptions (this one and db::Error); the public operations hand them out as an Outcome chain.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context_error.h"

namespace kestrova::recovery {

class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message, std::string cause = {})
      : std::runtime_error(message), message_(std::move(message)), cause_(std::move(cause)) {}
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

// The chain form of whatever `body` threw: Failure keeps its message outermost with the cause
// under it; a database error or any other exception becomes a one-element chain of its text.
template <typename F>
auto guarded(F&& body) -> Outcome<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const Failure& f) {
    if (f.cause().empty()) return ContextError(f.message());
    return ContextError(f.cause()).context(f.message());
  } catch (const std::exception& e) {
    return ContextError(e.what());
  }
}

}  // namespace kestrova::recovery
