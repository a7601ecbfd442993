#pragma once
// Outbound HTTP over libcurl: one call per request, an optional streamed body, cancellation
// through a Context and an optional cookie jar shared between calls. Also the one SMTP call
// (SendMail): libcurl is used nowhere else.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Cookies kept between requests, like a browser's jar (domain, path, expiry and secure rules
// applied by libcurl). Safe for concurrent use.
class CookieJar {
 public:
  // Every cookie as a Netscape cookie-file line.
  std::vector<std::string> Lines() const;
  // The value of a cookie by name (any domain), or empty.
  std::string Get(std::string_view name) const;
  void Clear();

  // Used by Do.
  void Replace(std::vector<std::string> lines);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;                                 // sent when non-empty or the method is not GET/HEAD
  std::chrono::milliseconds timeout{30'000};        // whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{10'000};
  // Ends the exchange when no byte arrived for this long (0: none), counted from the start of
  // the request: a slow but steady stream runs on, a silent peer fails. Checked about once a
  // second, so the end comes up to a second late.
  std::chrono::milliseconds idle_timeout{0};
  ContextPtr ctx;                                   // cancels the exchange when done; may be null
  // Called with each piece of the body as it arrives; the answer's body then stays empty.
  // Returning false stops the transfer (Do then fails with "stream stopped").
  std::function<bool(std::string_view)> on_body;
  // Called once with the status and headers of the final answer, before its first body piece
  // reaches on_body (not called for an answer without a body).
  std::function<void(const Response&)> on_headers;
  // Most body bytes kept (0: no limit). The transfer ends once they are in and the answer
  // comes back with its body cut there, as if the body had ended.
  size_t max_body_bytes = 0;
  std::shared_ptr<CookieJar> jar;                   // may be null
  bool follow_redirects = false;
  bool insecure = false;                            // skip certificate checks (test servers only)
  // A client certificate and its key, PEM texts held in memory; both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Pinning: the server's leaf certificate must have this SHA-256 (hex, either case); no chain,
  // host name or date is checked then. An empty pin refuses every server. The exchange fails
  // with "peer certificate missing" or "peer certificate fingerprint mismatch" in its error.
  bool pin_server_certificate = false;
  std::string server_sha256;
  bool tls13_only = false;                          // refuse anything older than TLS 1.3
};

struct Response {
  int status = 0;
  HeaderList headers;  // of the final answer, in order received
  std::string body;

  std::string Header(std::string_view name) const;  // first value, name compared without case
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool OK() const { return status >= 200 && status < 300; }
};

// Performs the request. Any HTTP status is a successful Response; transport failures,
// timeouts and cancellation are errors ("context canceled" when ctx was cancelled).
Result<Response> Do(const Request& req);

// One mail handed to an SMTP server.
struct Mail {
  std::string url;                      // "smtp://host:port", or "smtps://host:port" for TLS from the start
  bool require_tls = false;             // over smtp://, STARTTLS or no sending
  std::string from;                     // the envelope sender, "<address>"
  std::vector<std::string> recipients;  // envelope recipients, "<address>" each
  std::string message;                  // headers and body, lines ending in CRLF
  std::string username;                 // a login (AUTH PLAIN) when both are set
  std::string password;
  std::chrono::milliseconds connect_timeout{30'000};
  // Fails once less than a byte a second moved for this long: a server that stops answering.
  std::chrono::seconds stall_timeout{120};
};

// Sends the mail (TLS 1.2 at least when TLS is used). The exchange ends with the data; the
// connection is closed without a QUIT. Errors read "smtp: <cause>".
Result<> SendMail(const Mail& mail);

// Percent-encoding of outbound URLs: every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") as %XX. A query value and a path segment come out alike.
std::string QueryEscape(std::string_view s);
std::string PathSegmentEscape(std::string_view s);
// The form encoding of a query value: as QueryEscape, but a space becomes "+".
std::string FormEscape(std::string_view s);

// Shorthands.
Result<Response> Get(std::string_view url, HeaderList headers = {}, ContextPtr ctx = nullptr);
Result<Response> PostJSON(std::string_view url, std::string body, HeaderList headers = {}, ContextPtr ctx = nullptr);

}  // namespace orv::httpclient
