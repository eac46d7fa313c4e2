// Errors as values: an Error carries its message text; Result<T> is std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Builds an error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Returns the failed-result form of an error, for `return Fail(...)` in functions returning Result.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

// "prefix: cause" — how a failing step names itself in front of its cause.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.message()));
}

inline Result<> Ok() { return {}; }

}  // namespace orvel

template <>
struct fmt::formatter<orvel::Error> : fmt::formatter<std::string_view> {
  auto format(const orvel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Evaluates a Result-returning expression; on failure returns its error from the enclosing
// function, otherwise yields the value (GNU statement expression).
#define ORVEL_TRY(expr)                                                       \
  ({                                                                          \
    auto orvel_try_result_ = (expr);                                          \
    if (!orvel_try_result_) return std::unexpected(orvel_try_result_.error()); \
    std::move(orvel_try_result_).value();                                     \
  })

// As ORVEL_TRY for Result<void>.
#define ORVEL_TRY_VOID(expr)                                                  \
  do {                                                                        \
    auto orvel_try_result_ = (expr);                                          \
    if (!orvel_try_result_) return std::unexpected(orvel_try_result_.error()); \
  } while (0)
