/*
 * Each call here runs one blocking libcurl transfer on its own easy handle: Do for HTTP, SendMail
 * for SMTP. libcurl calls back into functions that work on structs on the caller's stack, so these
 * must outlive curl_easy_perform. In Do, header and body bytes arrive in the Response, while flags
 * set by the callbacks record why a transfer was ended; Do reads them afterwards to choose between
 * an answer and an error. A cookie jar is copied into the handle before the transfer and replaced
 * from it afterwards. The escaping functions stand apart and only build strings.
 */
#include "platform/httpclient/httpclient.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/core/strings.h"
#include "platform/httpclient/curl_library.h"

namespace orv::httpclient {
namespace {

// Without a handle there is no transfer; the usual cause is a libcurl that could not be opened.
std::string NoTransfer(std::string_view what) {
  // The cause is empty when the library itself can serve; the message then ends without one.
  std::string cause = CurlLibraryFailure();
  if (cause.empty()) return fmt::format("{}: cannot create a transfer", what);
  return fmt::format("{}: cannot create a transfer: {}", what, cause);
}

// curl_global_init must not race with itself, so the first caller runs it and concurrent callers
// wait in call_once until it is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange share, passed to them as their user pointer. libcurl reports
// only a result code, so a callback that ends the transfer sets a flag here first.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  CURL* handle = nullptr;
  bool stopped = false;           // on_body asked to stop
  bool cut = false;               // the body reached max_body_bytes
  bool idle = false;              // nothing arrived for idle_timeout
  bool headers_reported = false;  // on_headers was called
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

// Runs on each body piece but acts on the first only. The status is not in the Response yet at
// that point, so it is fetched from the handle before on_headers sees it.
void ReportHeaders(Transfer* t) {
  if (t->headers_reported) return;
  t->headers_reported = true;
  if (!t->req->on_headers) return;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->resp->status = static_cast<int>(status);
  t->req->on_headers(*t->resp);
}

// libcurl takes a return value other than len as a failed write and ends the transfer with
// CURLE_WRITE_ERROR; stopped and cut tell Do which case it was.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  ReportHeaders(t);
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  const size_t limit = t->req->max_body_bytes;
  // With a limit of 10 and 8 bytes held, a piece of 5 adds 2 and ends the transfer. A piece that
  // exactly reaches the limit ends it too. The body never exceeds the limit, so the subtraction
  // cannot wrap.
  if (limit > 0 && t->resp->body.size() + len >= limit) {
    t->resp->body.append(data, limit - t->resp->body.size());
    t->cut = true;
    return 0;  // ends the transfer; Do keeps the answer
  }
  t->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new answer: after 100 Continue or a redirect
    return len;
  }
  // Only the first colon splits the line, so a value may hold colons itself. The blank line that
  // ends the headers has none and is passed over; len is still returned, since another value would
  // abort the transfer.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp->headers.emplace_back(str::Trim(line.substr(0, colon)), str::Trim(line.substr(colon + 1)));
  return len;
}

// libcurl calls this regularly even when no data moves, which lets a silent exchange be cancelled
// or timed out. A non-zero return aborts the transfer; idle marks the timeout, and cancellation
// needs no flag because Do asks the context again.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->ctx && t->req->ctx->Done()) return 1;
  if (t->req->idle_timeout.count() > 0 && std::chrono::steady_clock::now() - t->last_byte >= t->req->idle_timeout) {
    t->idle = true;
    return 1;
  }
  return 0;
}

// The read position in a message being sent. The data is a view, so the message must stay
// unchanged until the transfer ends.
struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t ReadUpload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  // Once everything is sent this gives 0, which libcurl takes as the end of the upload.
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

// Netscape cookie lines: the sixth tab-separated field is the name, the seventh the value.
std::vector<std::string> Fields(const std::string& line) { return str::Split(line, "\t"); }

}  // namespace

std::vector<std::string> CookieJar::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Returns the first match in the order of the stored lines. Lines with fewer than seven fields are
// skipped, and a missing cookie reads the same as one with an empty value.
std::string CookieJar::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& line : lines_) {
    auto f = Fields(line);
    if (f.size() >= 7 && f[5] == name) return f[6];
  }
  return "";
}

void CookieJar::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// Swaps the whole content under the lock, so a concurrent reader sees either the old set or the
// new one, never a mix.
void CookieJar::Replace(std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  lines_ = std::move(lines);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (str::EqualFold(k, name)) return v;
  return "";
}

// Keeps repeated headers such as Set-Cookie apart, in the order received.
std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (str::EqualFold(k, name)) out.push_back(v);
  return out;
}

namespace {

// What the TLS set-up of one transfer needs, and why the pin refused the server.
struct PeerTls {
  const Request* req;
  // Written by CheckPin during the handshake and read by Do once the transfer has failed.
  std::string refusal;
};

// Lower-case hex, two digits a byte: 0xAF becomes "af", and a SHA-256 gives 64 characters. Empty
// when the digest cannot be computed.
std::string LeafSha256(X509* leaf) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &size) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Runs in the handshake in place of the chain check: only the leaf's digest counts.
int CheckPin(X509_STORE_CTX* store, void* arg) {
  auto& tls = *static_cast<PeerTls*>(arg);
  if (!tls.req->pin_server_certificate) return 1;
  // A borrowed pointer: the store context keeps ownership, so it is not freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    tls.refusal = "peer certificate missing";
    return 0;
  }
  const std::string& want = tls.req->server_sha256;
  // The empty check must come first: a failed digest is also an empty string and would otherwise
  // equal an empty pin.
  if (!want.empty() && str::EqualFold(LeafSha256(leaf), want)) return 1;
  tls.refusal = "peer certificate fingerprint mismatch";
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// libcurl calls this with the SSL_CTX it has prepared, before the handshake. A result other than
// CURLE_OK fails the transfer.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* arg) {
  auto& tls = *static_cast<PeerTls*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const Request& req = *tls.req;
  // A certificate without a readable key fails here. The certificate is loaded before the key so
  // that OpenSSL can refuse a key that does not belong to it. The SSL_CTX takes its own
  // references, so the local owners may free theirs.
  if (!req.client_cert_pem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(req.client_cert_pem.data(), static_cast<int>(req.client_cert_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(req.client_key_pem.data(), static_cast<int>(req.client_key_pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
      return CURLE_SSL_CERTPROBLEM;
  }
  if (req.pin_server_certificate) {
    // Do has turned libcurl's own verification off. Without SSL_VERIFY_PEER a client handshake
    // goes on whatever the callback returns, and a refusal by CheckPin would have no effect.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, CheckPin, &tls);
  }
  return CURLE_OK;
}

}  // namespace

Result<Response> Do(const Request& req) {
  GlobalInit();
  // A context that is already done fails before a connection is tried.
  if (req.ctx && req.ctx->Done()) return Fail(req.ctx->Err());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(NoTransfer("http client"));
  CURL* h = curl.get();

  Response resp;
  Transfer t{&req, &resp, h};
  // Starts empty so that a message can be told from none: libcurl's general text for the code is
  // used when nothing was written here.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this line OnProgress would not run, and neither
  // cancellation nor idle_timeout would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // A zero leaves the option unset: no limit for the whole exchange, but libcurl's own default for
  // connecting.
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  PeerTls peer_tls{&req, {}};
  if (req.pin_server_certificate || !req.client_cert_pem.empty()) {
    // The pin replaces the chain and host-name checks; it runs inside the handshake.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed TLS session presents no certificate again, so CheckPin would have nothing to
    // compare; without the cache each connection makes a full handshake.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &peer_tls);
  }
  if (req.tls13_only) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));

  std::string method = req.method.empty() ? "GET" : req.method;
  // Upper case makes "head" match the comparison below. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
    // The explicit size lets it hold NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS turns the request into a POST; this puts the real method back, so a GET with a
    // body is still sent as GET.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    if (str::EqualFold(k, "Expect")) has_expect = true;
    // libcurl reads "Name:" with nothing after it as an order to drop that header. "Name;" is its
    // form for sending one with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so the guard holds it until after the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.jar) {
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // turns the engine on without reading a file
    for (const auto& line : req.jar->Lines()) curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
  }

  CURLcode rc = curl_easy_perform(h);

  // Done after a failed transfer too, so cookies received before the failure are kept. The handle
  // was loaded with the jar's lines, so its list replaces them instead of being added.
  if (req.jar) {
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
      std::vector<std::string> lines;
      for (curl_slist* c = cookies; c; c = c->next) lines.emplace_back(c->data);
      curl_slist_free_all(cookies);
      req.jar->Replace(std::move(lines));
    }
  }

  // A write error with cut set is the planned end at max_body_bytes and counts as success. For
  // real failures the context is asked first, so a cancelled request reports the cancellation
  // whatever code libcurl gave.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    if (req.ctx && req.ctx->Done()) return Fail(req.ctx->Err());
    if (t.stopped) return Fail("stream stopped");
    if (t.idle)
      return Fail(fmt::format("{} {}: no data received for {} ms", method, req.url, req.idle_timeout.count()),
                  ErrorCode::kIO);
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The pin's own reason says more than libcurl's words for a broken handshake.
    if (!peer_tls.refusal.empty()) detail = peer_tls.refusal;
    return Fail(fmt::format("{} {}: {}", method, req.url, detail));
  }
  // Needed even though ReportHeaders sets the status: it does not run for an answer without a
  // body, nor fetch the status without on_headers.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

Result<> SendMail(const Mail& mail) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(NoTransfer("smtp"));
  CURL* h = curl.get();

  curl_slist* rcpts = nullptr;
  for (const auto& r : mail.recipients) rcpts = curl_slist_append(rcpts, r.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpts, curl_slist_free_all);
  Upload upload{mail.message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool tls = mail.require_tls || mail.url.starts_with("smtps://");

  curl_easy_setopt(h, CURLOPT_URL, mail.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL fails the transfer when the server offers no STARTTLS; CURLUSESSL_NONE does not
  // try it.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(tls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mail.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Counted in whole seconds, unlike the connect timeout. No limit is set for the whole exchange,
  // so a large mail may take long as long as bytes move.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(mail.stall_timeout.count()));
  if (!mail.username.empty() && !mail.password.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, mail.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, mail.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }

  CURLcode rc = curl_easy_perform(h);

  // Shutting the socket down first makes the cleanup's QUIT fail unsent.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
    ::shutdown(sock, SHUT_RDWR);
  // Closes the connection now, while the buffer, upload and recipient list declared after the
  // handle still exist; at the return they would be destroyed before it.
  curl.reset();

  if (rc != CURLE_OK) return Fail(fmt::format("smtp: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return Ok();
}

namespace {

// The unsigned byte keeps the table index within 0 to 15. "a b" gives "a%20b", or "a+b" with
// space_as_plus; a literal "+" becomes "%2B" and so stays distinct from a space.
std::string PercentEscape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return PercentEscape(s, false); }

std::string FormEscape(std::string_view s) { return PercentEscape(s, true); }

// A "/" is escaped too, so "a/b" becomes "a%2Fb" and stays one segment.
std::string PathSegmentEscape(std::string_view s) { return QueryEscape(s); }

// The other Request defaults stay in force: 30 seconds overall, 10 to connect, redirects not
// followed.
Result<Response> Get(std::string_view url, HeaderList headers, ContextPtr ctx) {
  Request r;
  r.url = std::string(url);
  r.headers = std::move(headers);
  r.ctx = std::move(ctx);
  return Do(r);
}

Result<Response> PostJSON(std::string_view url, std::string body, HeaderList headers, ContextPtr ctx) {
  Request r;
  r.method = "POST";
  r.url = std::string(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.ctx = std::move(ctx);
  return Do(r);
}

}  // namespace orv::httpclient
