#pragma once
// Errors are values. An Error with a non-zero status is an HTTP error (status + message);
// any other error answers 500 with its text, or 503 when it is a failure to look (kUnavailable). Every error carries a code that says what kind of
// failure it is, so that callers test the kind and never the text. Wrapping an error keeps the
// cause's code and HTTP status (a wrapped "not found" still answers 404) and the cause itself.
// An HTTP status becomes a code in one place (CodeOfStatus, through response::HTTPError), and
// an error becomes the status it answers with in one place (HTTPStatus).
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

enum class ErrorCode {
  kUnknown,       // anything not classified below
  kNotFound,      // a lookup without a row, a missing file
  kConflict,      // a unique value taken, a changed row
  kInvalid,       // input that does not pass its checks
  kUnauthorized,  // no or a bad credential
  kForbidden,     // a credential without the right
  kTooMany,       // a rate limit
  kIO,            // files, sockets, outside services
  kCancelled,     // a context done before the work
  // A failure to look or keep, not an answer about the thing: the store locked, failing or
  // full, descriptors or memory run out, a device's I/O error. Answered 503: the same request
  // may succeed later, and a client must never take it for "not found" or "not allowed".
  kUnavailable,
};

struct Error {
  int status = 0;        // HTTP status for HTTP errors, 0 for plain errors
  std::string message;   // "context: cause" for wrapped errors
  ErrorCode code = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause;  // the wrapped error, if any

  bool IsHTTP() const { return status != 0; }
  // The status the error answers with: its own, else 503 for kUnavailable, else 500.
  int HTTPStatus() const {
    if (status != 0) return status;
    return code == ErrorCode::kUnavailable ? 503 : 500;
  }
  const std::string& Text() const { return message; }
  bool Is(ErrorCode c) const { return code == c; }
};

// The code of an HTTP status: 400 kInvalid, 401 kUnauthorized, 403 kForbidden, 404 kNotFound,
// 409 kConflict, 413 kInvalid, 429 kTooMany, 503 kUnavailable, else kUnknown.
constexpr ErrorCode CodeOfStatus(int status) {
  switch (status) {
    case 400:
    case 413: return ErrorCode::kInvalid;
    case 401: return ErrorCode::kUnauthorized;
    case 403: return ErrorCode::kForbidden;
    case 404: return ErrorCode::kNotFound;
    case 409: return ErrorCode::kConflict;
    case 429: return ErrorCode::kTooMany;
    case 503: return ErrorCode::kUnavailable;
    default: return ErrorCode::kUnknown;
  }
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected(Error{0, std::move(message), code});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// "context: cause" with the cause's code and HTTP status.
inline Error Wrap(std::string_view context, const Error& cause) {
  // Appended into one reserved string: g++ 12 misreads the inlined operator+ chain here as an
  // out-of-bounds copy (-Warray-bounds).
  std::string message;
  message.reserve(context.size() + 2 + cause.message.size());
  message.append(context).append(": ").append(cause.message);
  return Error{cause.status, std::move(message), cause.code, std::make_shared<const Error>(cause)};
}

inline Result<> Ok() { return {}; }

}  // namespace orv
