#include "common/response/response.h"

#include "common/response/taken.h"
#include "platform/core/logf.h"
#include "platform/db/clash.h"

namespace orv::response {

void WriteJSON(http::ResponseWriter& w, int status, const Json& value) {
  // Encoded whole before anything is sent: a value that cannot be encoded leaves the body empty.
  auto body = json::Encode(value);
  WriteJSONText(w, status, body ? *body : std::string_view());
}

void WriteJSONText(http::ResponseWriter& w, int status, std::string_view encoded) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (encoded.empty()) return;
  // In pieces: the writer sends a long answer on as it comes, so it never holds a second copy
  // of the whole text.
  constexpr size_t kPiece = 64 << 10;
  for (size_t at = 0; at < encoded.size(); at += kPiece)
    if (!w.Write(encoded.substr(at, kPiece))) return;
  w.Write("\n");
}

void WriteError(http::ResponseWriter& w, const Error& err) {
  if (!err.IsHTTP()) {
    if (auto members = db::TakenColumns(err)) return WriteError(w, Taken(*members));
  }
  const int status = err.HTTPStatus();
  if (status == 503) {
    // The server's passing failure, never the client's: it tries again, and the cause is kept.
    log::Errorf("answered 503: {}", err.message);
    w.Header().Set("Retry-After", std::string(kRetryAfterSeconds));
  }
  Json body = Json::object();
  body["detail"] = err.message;
  // An error's text may repeat what the client sent: never read as anything but JSON.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  WriteJSON(w, status, body);
}

}  // namespace orv::response
