#pragma once
// The middlewares every server installs, as factories for Router::Use, in this order:
//   router.Use(RequestID()); router.Use(RealIP()); router.Use(LogBudget()); router.Use(Recoverer(answer));
//   router.Use(CORS(opts));
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace orv::http {

// Request::request_id = the "X-Request-Id" header, or a generated id when it is absent.
// Nothing is added to the answer.
Middleware RequestID();

// Request::remote_addr = the first valid IP address of "True-Client-IP", else "X-Real-IP", else
// the first entry of "X-Forwarded-For" (the bare address, no port). Left as it was when none
// holds a valid address. Request::peer_addr is never touched.
Middleware RealIP();

// What the request's handler writes to the log, on its own thread, is bounded by
// log::kRequestBudgetBytes; a line after the handler says what was dropped.
Middleware LogBudget();

// Writes the 503 of a request that the server was too short of threads, memory or descriptors
// to serve, in the application's own words and shape.
using ShortageAnswer = std::function<void(ResponseWriter&, const Request&)>;

// An exception escaping the handler is printed to the error output and answered 500 with an
// empty body, unless a status was already written or the request carries "Connection: Upgrade".
// A thread or memory the system refused (std::system_error, std::bad_alloc) is the server's
// passing shortage, not a fault of the request: answered by `shortage` (unset: a plain "503
// service unavailable"), always with "Retry-After", and the server goes on.
Middleware Recoverer(ShortageAnswer shortage = {});

struct CorsOptions {
  // The origins whose requests may read answers ("http://127.0.0.1:8006"); "*" allows any.
  // Asked per request, so the list may change at run time. Empty: no origin is allowed.
  std::function<std::vector<std::string>()> allowed_origins;
  // Whether a Host header value ("127.0.0.1:8006") is served; empty: every host is.
  std::function<bool(std::string_view host)> host_allowed;
  // Request headers of the application's own, allowed after "Authorization, Content-Type".
  std::vector<std::string> extra_allow_headers;
  // Writes a refusal (a forbidden host or origin: 403 and its words); unset: PlainError.
  std::function<void(ResponseWriter&, const Request&, int status, std::string_view text)> refuse;
};

// Every answer gets "Access-Control-Allow-Methods" and "Access-Control-Allow-Headers"; an
// allowed Origin is echoed in "Access-Control-Allow-Origin" (with "Vary: Origin"), any other
// origin gets no such header. A Host that is not allowed answers 403 "403 forbidden host".
// OPTIONS answers 204 with no body and never reaches routing. Any other request that carries
// an Origin which is not allowed answers 403 "403 forbidden origin" without reaching routing.
Middleware CORS(CorsOptions options);

}  // namespace orv::http
