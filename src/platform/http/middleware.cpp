/*
 * Wraps a request handler in steps that prepare the request, guard the handler and settle the
 * answer. Each factory takes the next handler and returns one that does its own work around the
 * call to it; what a step learns travels on in the Request, as the id and the client's address do.
 * The CORS step can answer by itself, so that the inner handler does not run, while the Recoverer
 * step answers after an exception has come out of it.
 */
#include "platform/http/middleware.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <new>
#include <system_error>

#include "platform/core/log_budget.h"
#include "platform/core/logf.h"
#include "platform/http/internal.h"

namespace orv::http {

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders = "Authorization, Content-Type";

// A per-process prefix and a counter: unique within the process, distinct across runs.
std::string NextRequestID() {
  // Both statics are set up once, on the first call, which the language makes thread-safe; the
  // atomic increment then gives concurrent requests different numbers.
  static const std::string prefix = internal::RandomHex(5);
  static std::atomic<uint64_t> counter{0};
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, ++counter).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  std::string id = prefix;
  id += '-';
  // Number 42 has two digits, so four zeros go first and the id ends in "-000042"; number 1234567
  // keeps its seven digits.
  if (n < 6) id.append(6 - n, '0');  // at least six digits
  id.append(digits, n);
  return id;
}

bool IsIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view need not be. The buffer has the size of the
  // larger IPv6 form, so it holds either result.
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> ClientIP(const Request& r) {
  for (std::string_view header : {"True-Client-IP", "X-Real-IP"}) {
    const std::string raw = r.Header(header);  // owns the text the trimmed view points into
    auto value = internal::TrimSpace(raw);
    if (IsIP(value)) return std::string(value);
  }
  std::string forwarded = r.Header("X-Forwarded-For");
  // Without a comma find gives npos, and substr then takes the whole value as the first entry.
  auto first = internal::TrimSpace(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (IsIP(first)) return std::string(first);
  return std::nullopt;
}

bool OriginAllowed(std::string_view origin, const CorsOptions& options) {
  if (origin.empty() || !options.allowed_origins) return false;
  for (std::string_view allowed : options.allowed_origins()) {
    while (allowed.ends_with('/')) allowed.remove_suffix(1);
    if (allowed == "*" || internal::EqualFold(allowed, origin)) return true;
  }
  return false;
}

}  // namespace

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      r.request_id = r.Header("X-Request-Id");
      if (r.request_id.empty()) r.request_id = NextRequestID();
      next(w, r);
    };
  };
}

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      if (auto ip = ClientIP(r)) r.remote_addr = *ip;
      next(w, r);
    };
  };
}

Middleware LogBudget() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // Has to be a named local: it lives until next has returned or thrown, so it spans all that
      // the inner handlers do.
      log::Budget budget(log::kRequestBudgetBytes, r.method + " " + r.raw_path);
      next(w, r);
    };
  };
}

namespace {

bool RefusedResource(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory ||
         code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

}  // namespace

Middleware Recoverer(ShortageAnswer shortage) {
  return [shortage = std::move(shortage)](Handler next) -> Handler {
    return [shortage, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string what;
      bool short_of_resources = false;
      // std::bad_alloc and std::system_error derive from std::exception, so their clauses must
      // stay ahead of the general one, or a shortage would be answered as a plain 500. The text is
      // copied out because the exception object is gone once its clause ends.
      try {
        next(w, r);
        return;
      } catch (const std::bad_alloc& e) {
        what = e.what();
        short_of_resources = true;
      } catch (const std::system_error& e) {
        // A thread the system would not make, or descriptors or memory it would not give.
        what = e.what();
        short_of_resources = RefusedResource(e.code());
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      if (short_of_resources) {
        log::Errorf("http: short of resources: {} (serving {} {})", what, r.method, r.raw_path);
      } else {
        log::Errorf("panic: {} (serving {} {})", what, r.method, r.raw_path);
      }
      // A status already written cannot be replaced, and an upgraded connection may no longer
      // carry HTTP answers; in both cases the log line is all that is left to do.
      if (internal::HasToken(r.Header("Connection"), "upgrade") || w.HeaderWritten()) return;
      if (!short_of_resources) return w.WriteHeader(500);
      // The server is short for a moment, the request is not at fault: the client tries again.
      // What the handler held is given back by now, so the answer's few bytes are there.
      w.Header().Set("Retry-After", "1");
      if (shortage) return shortage(w, r);
      PlainError(w, 503, "503 service unavailable");
    };
  };
}

namespace {

std::string AllowHeaders(const CorsOptions& options) {
  std::string out(kAllowHeaders);
  for (const auto& name : options.extra_allow_headers) out += ", " + name;
  return out;
}

void Refuse(const CorsOptions& options, ResponseWriter& w, const Request& r, int status, std::string_view text) {
  if (options.refuse) return options.refuse(w, r, status, text);
  PlainError(w, status, text);
}

}  // namespace

Middleware CORS(CorsOptions options) {
  return [options = std::move(options)](Handler next) -> Handler {
    // The options are copied, not moved, because the middleware may wrap more than one handler.
    // The header text is joined once per wrapped handler instead of on each request.
    return [options, allow_headers = AllowHeaders(options), next = std::move(next)](ResponseWriter& w, Request& r) {
      auto& h = w.Header();
      std::string origin = r.Header("Origin");
      // Added for refused origins too: the answer depends on Origin either way, and a shared cache
      // must not hand one origin's answer to another.
      if (!origin.empty()) h.Add("Vary", "Origin");
      if (OriginAllowed(origin, options)) h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", kAllowMethods);
      h.Set("Access-Control-Allow-Headers", allow_headers);
      // Comes after the headers are set, so a refusal carries them, and before the OPTIONS answer,
      // so a preflight to a host that is not served gets 403 instead of 204.
      if (options.host_allowed && !options.host_allowed(r.host)) {
        Refuse(options, w, r, 403, "403 forbidden host");
        return;
      }
      // A preflight from an origin that is not allowed also gets 204, but without
      // Access-Control-Allow-Origin, which makes the browser hold back the real request.
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      // A browser names the page that sends the request; a page elsewhere must not act here,
      // even with requests whose answers it cannot read.
      if (!origin.empty() && !OriginAllowed(origin, options)) {
        Refuse(options, w, r, 403, "403 forbidden origin");
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace orv::http
