#pragma once
// The one way handlers answer: JSON values through WriteJSON, errors through WriteError.
#include <string>

#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/json/writer.h"

namespace orv::response {

// HTTP errors: handlers return them; WriteError answers with their status and {"detail"}.
inline Error HTTPError(int status, std::string message) {
  return Error{status, std::move(message), CodeOfStatus(status)};
}
inline Error BadRequest(std::string m) { return HTTPError(400, std::move(m)); }
inline Error Unauthorized(std::string m) { return HTTPError(401, std::move(m)); }
inline Error Forbidden(std::string m) { return HTTPError(403, std::move(m)); }
inline Error NotFound(std::string m) { return HTTPError(404, std::move(m)); }

// A step's failure answered as a refusal with status (its text kept), unless it is a failure to
// look or keep (kUnavailable): that stays the server's, 503, never the client's fault.
inline Error Refusal(int status, const Error& e) {
  if (e.Is(ErrorCode::kUnavailable)) return Error{503, e.message, ErrorCode::kUnavailable};
  return HTTPError(status, e.message);
}

// "application/json; charset=utf-8", the status, the encoded value and a line feed. A value
// that cannot be encoded leaves the body empty.
void WriteJSON(http::ResponseWriter& w, int status, const Json& value);
// The same for text that already is one encoded JSON value.
void WriteJSONText(http::ResponseWriter& w, int status, std::string_view encoded);
// HTTP errors (and errors that wrap one) answer with their status, a failure to look or keep
// (kUnavailable: the store locked or failing, descriptors or memory run out) 503, any other
// error 500; body {"detail": message}. A 503 carries Retry-After, and its cause is logged.
void WriteError(http::ResponseWriter& w, const Error& err);

// How long a client waits before it tries again after a 503, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// Writes r's value with status 200, or its error. Text already encoded (a list written
// straight from its records) goes out as it is.
template <class T>
void WriteResult(http::ResponseWriter& w, const Result<T>& r) {
  if (!r) return WriteError(w, r.error());
  if constexpr (std::is_same_v<T, void>) WriteJSON(w, 200, Json::object());
  else if constexpr (std::is_same_v<T, json::EncodedText>) WriteJSONText(w, 200, r->text);
  else if constexpr (std::is_same_v<T, Json>) WriteJSON(w, 200, *r);
  else WriteJSON(w, 200, Json(*r));
}

}  // namespace orv::response
