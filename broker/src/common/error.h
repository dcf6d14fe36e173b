// Error values with a chain of context messages, and Result<T>.
//
// Failures are returned, not thrown across module boundaries. Each context is a verb, an object
// and usually a path ("open SQLite database data/zolt-broker.sqlite3"), outermost first when
// reported. Exceptions from libraries are caught at the module's edge and become Errors.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zolt {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error under a new outermost message.
  Error context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }
  template <typename... Args>
  Error context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // The outermost message.
  const std::string& message() const { return chain_.back(); }
  // Every message, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // The messages beneath the outermost one, outermost first.
  std::vector<std::string> causes() const { return {chain_.rbegin() + 1, chain_.rend()}; }
  // The messages joined by ": ", outermost first.
  std::string joined() const;
  // The command-line report: "Error: " and the outermost message, then, when the chain has causes,
  // a blank line, "Caused by:" and one indented (or numbered) line per cause. Ends in a line feed.
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // innermost first, so that context() appends
};

// A value or an error. E is Error everywhere but in modules with an error type of their own (the
// record codec's ProtocolError); the context() forms need an Error.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // On failure, wraps the error under a new outermost message; formats only then.
  template <typename... Args>
  requires std::same_as<E, Error> Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return std::move(error()).context(fmt::format(f, std::forward<Args>(args)...));
  }
  Result context(std::string message) && requires std::same_as<E, Error> {
    if (ok()) return std::move(*this);
    return std::move(error()).context(std::move(message));
  }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  template <typename... Args>
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return {};
    return std::move(*error_).context(fmt::format(f, std::forward<Args>(args)...));
  }
  Result context(std::string message) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(message));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() {
  return {};
}

}  // namespace zolt

#define ZOLT_CONCAT_INNER(a, b) a##b
#define ZOLT_CONCAT(a, b) ZOLT_CONCAT_INNER(a, b)

// `ZOLT_TRY(auto x, expr);` evaluates a Result, returns its error from the enclosing function, or
// binds its value. `ZOLT_TRY_STATUS(expr);` does the same for Result<void>. The CO_ forms use
// co_return, for coroutines.
#define ZOLT_TRY(decl, expr) ZOLT_TRY_IMPL(ZOLT_CONCAT(zolt_result_, __LINE__), decl, expr, return )
#define ZOLT_CO_TRY(decl, expr) \
  ZOLT_TRY_IMPL(ZOLT_CONCAT(zolt_result_, __LINE__), decl, expr, co_return )
#define ZOLT_TRY_IMPL(tmp, decl, expr, ret)  \
  auto tmp = (expr);                         \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()

#define ZOLT_TRY_STATUS(expr) \
  ZOLT_TRY_STATUS_IMPL(ZOLT_CONCAT(zolt_status_, __LINE__), expr, return )
#define ZOLT_CO_TRY_STATUS(expr) \
  ZOLT_TRY_STATUS_IMPL(ZOLT_CONCAT(zolt_status_, __LINE__), expr, co_return )
#define ZOLT_TRY_STATUS_IMPL(tmp, expr, ret)   \
  do {                                         \
    auto tmp = (expr);                         \
    if (!tmp.ok()) ret std::move(tmp).error(); \
  } while (false)
