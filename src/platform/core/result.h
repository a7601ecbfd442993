#pragma once
// Errors are values. An Error with a non-zero status is an HTTP error (status + message);
// any other error answers 500 with its text. Wrapping an error always yields a plain error.
#include <expected>
#include <string>
#include <utility>

namespace orv {

struct Error {
  int status = 0;        // HTTP status for HTTP errors, 0 for plain errors
  std::string message;

  bool IsHTTP() const { return status != 0; }
  const std::string& Text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{0, std::move(message)});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// "context: cause" as a plain error (the cause's HTTP status is not kept).
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error{0, std::string(context) + ": " + cause.message};
}

inline Result<> Ok() { return {}; }

}  // namespace orv
