// Value or failure. `Result<T>` (types.h) is this template over AppError. Below the command
// boundary a module may carry its own failure record instead: the cloud client a typed
// ContextError chain (context_error.h), the local MCP service a plain-text Failure chain
// (local_mcp.h); each names its `Outcome<T>` as this template over it.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace kestrova {

template <typename T, typename Error>
class [[nodiscard]] BasicOutcome {
 public:
  BasicOutcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  BasicOutcome(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <typename Error>
class [[nodiscard]] BasicOutcome<void, Error> {
 public:
  BasicOutcome() = default;
  BasicOutcome(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace kestrova
