/*
 * Implements the header list, the request's query and peer lookups, the plain error answer and the
 * media type parser. Headers sit in a vector searched from the front, so lookups are linear and
 * order is kept. Query parameters are not stored decoded: each lookup splits raw_query again,
 * decodes the pairs and picks those of the key. A malformed escape or media type yields an empty
 * optional, while a malformed query pair is passed over.
 */
#include "platform/http/http.h"

#include <unistd.h>

#include <algorithm>

#include "platform/http/internal.h"

namespace orv::http {

using internal::EqualFold;

// --- Headers -----------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// The first field of that name keeps its place and its spelling and takes the new value; later
// ones of the name are dropped. With A:1, B:2, a:3, setting a to 9 leaves A:9, B:2.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// --- Escaping ----------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded percent sign is not read again: %2541 gives %41.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for %4, i + 2 is 2, the size, and the whole text is
      // refused; %41 gives 4 * 16 + 1 = 65, an A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls fn(key, value) for every well-formed pair of a query string, in order.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  for (auto pair : internal::SplitView(query, '&')) {
    if (pair.empty()) continue;
    // Cut at the first = and only then decoded, so an escaped = or & stays part of its key or
    // value: a=b=c gives a and b=c, and a alone gives an empty value.
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) fn(*key, *value);
  }
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// --- Request -----------------------------------------------------------------

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Request::Query(std::string_view key) const {
  auto values = QueryValues(key);
  return values.empty() ? "" : values.front();
}

bool Request::HasQuery(std::string_view key) const { return !QueryValues(key).empty(); }

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  // Query and HasQuery come through here too, so their names are recorded as well, found or not;
  // each call adds one, repeats included.
  if (query_reads) query_reads->emplace_back(key);
  std::vector<std::string> out;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k == key) out.push_back(std::move(v));
  });
  return out;
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Request::PeerIP() const {
  std::string_view addr = peer_addr;
  // The last colon splits off the port, since an IPv6 address has colons of its own: [::1]:8080
  // becomes [::1], then ::1 without its brackets. Text without a colon comes back whole.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  return std::string(addr);
}

// --- Small answers -------------------------------------------------------------

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  // A length set earlier for another body would not fit this one. Header changes come before
  // WriteHeader, which sends the head.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

// The views point at string literals, so they stay valid after the call.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// --- Media types ---------------------------------------------------------------

namespace {

// Reads a token or quoted string at the front of s, advancing s.
std::optional<std::string> ReadParamValue(std::string_view& s) {
  // An unquoted value ends before a space, tab or semicolon and may be empty; the ending character
  // stays in s for the caller to judge.
  if (s.empty() || s.front() != '"') {
    size_t end = s.find_first_of(" \t;");
    std::string value(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return value;
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the value.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value.push_back(c);
  }
  return std::nullopt;  // unterminated quote
}

}  // namespace

// Takes the type up to the first semicolon, then reads one key and value per round. For Text/HTML;
// Charset="a;b" the type is text/html and charset is a;b, as the quoted value is read whole before
// the next semicolon is looked for.
std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  auto semi = value.find(';');
  mt.type = internal::Lower(internal::TrimSpace(value.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  for (;;) {
    rest = internal::TrimSpace(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = internal::Lower(internal::TrimSpace(rest.substr(0, eq)));
    rest = internal::TrimSpace(rest.substr(eq + 1));
    auto param = ReadParamValue(rest);
    if (!param || key.empty()) return std::nullopt;
    // A repeated key keeps its last value.
    mt.params[key] = std::move(*param);
    rest = internal::TrimSpace(rest);
    if (rest.empty()) break;
    // After a value just a semicolon may follow, so a=b c is refused; a semicolon at the very end
    // is accepted, as the next round finds nothing left.
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
  }
  return mt;
}

}  // namespace orv::http
