#include "common/response/response.h"

namespace orv::response {

void WriteJSON(http::ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Encoded whole before anything is sent: a value that cannot be encoded leaves the body empty.
  auto body = json::Encode(value);
  w.WriteHeader(status);
  if (!body) return;
  body->push_back('\n');
  w.Write(*body);
}

void WriteError(http::ResponseWriter& w, const Error& err) {
  Json body = Json::object();
  body["detail"] = err.message;
  WriteJSON(w, err.IsHTTP() ? err.status : 500, body);
}

}  // namespace orv::response
