/*
 * Sends real HTTP requests through request id, real IP, recovery and CORS middlewares to a
 * loopback server and checks what comes back. The fixture installs the four around a few routes:
 * one reports what the handler saw of the request, one counts its runs, and the rest throw in
 * different ways. Tests judge the middlewares only from outside, by status, headers and body, plus
 * the run counter, which tells a refusal before the handler from one after it. Several tests walk
 * tables whose cases share one server, so state such as the counter carries over from case to
 * case.
 */
#include "platform/core/loopback.h"
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <system_error>

#include "http_fixture.h"
#include "platform/http/router.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using orv::test::Fetch;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An address with blanks around it, longer than any small-string buffer.
std::string Padded(std::string_view address) {
  std::string out(64, ' ');
  out.append(address);
  out.append(64, ' ');
  return out;
}

// The four middlewares in the order the application installs them, over a few routes.
class MiddlewareTest : public ::testing::Test {
 protected:
  // The first Use is the outermost layer, so Recoverer encloses both CORS and the route handlers
  // and catches what they throw, while the request id and address are already set when a handler
  // runs.
  MiddlewareTest() {
    router_.Use(RequestID());
    router_.Use(RealIP());
    router_.Use(Recoverer());
    router_.Use(CORS({
        .allowed_origins = [] { return std::vector<std::string>{"http://127.0.0.1:8006", "orvane://desktop/"}; },
        .host_allowed = [](std::string_view host) { return IsLoopbackHost(host); },
        .extra_allow_headers = {"X-Vantrel-Remote-Authorization", "X-Vantrel-Meeting-Voice"},
    }));
    // The body is id, remote address and peer IP joined by bars; the tests cut it at those bars,
    // so the order matters.
    router_.Get("/who", [](ResponseWriter& w, Request& r) {
      w.Write(r.request_id + "|" + r.remote_addr + "|" + r.PeerIP());
    });
    // The counter proves whether the handler ran, which a status alone would not. It is atomic
    // because handlers run on the server's side while the test reads it.
    router_.Post("/act", [this](ResponseWriter& w, Request&) {
      ++acted_;
      w.Write("done");
    });
    router_.Get("/throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("handler broke"); });
    router_.Get("/no-thread", [](ResponseWriter&, Request&) -> void {
      // What std::thread throws when the system refuses a thread.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    });
    router_.Get("/no-memory", [](ResponseWriter&, Request&) -> void { throw std::bad_alloc(); });
    router_.Get("/no-descriptor", [](ResponseWriter&, Request&) -> void {
      throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "open");
    });
    router_.Get("/other-system-error", [](ResponseWriter&, Request&) -> void {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "a fault of ours");
    });
    // Bytes are written before the throw, so the 200 status can no longer be replaced by a 500.
    router_.Get("/throw-late", [](ResponseWriter& w, Request&) {
      w.Write("partial");
      throw std::runtime_error("too late to change the status");
    });
  }

  std::string Who(Fields headers) {
    return Fetch({"GET", server_.Url("/who"), std::move(headers), "", 10000}).body;
  }

  // Members are built in this order and destroyed in reverse: the server needs the router for its
  // handler and must be gone before the router is. It also starts listening before the constructor
  // body adds middlewares and routes, so the handler has to see what is registered later.
  Router router_;
  std::atomic<int> acted_{0};
  test::TestServer server_{router_.AsHandler()};
};

// An id sent by the client is kept as it is; without one, two requests must get different ids. The
// last check expects the id not to be returned as a response header.
TEST_F(MiddlewareTest, RequestIdIsKeptOrGenerated) {
  EXPECT_TRUE(Who({{"X-Request-Id", "trace-42"}}).starts_with("trace-42|"));
  std::string first = Who({}), second = Who({});
  std::string id1 = first.substr(0, first.find('|')), id2 = second.substr(0, second.find('|'));
  EXPECT_FALSE(id1.empty());
  EXPECT_NE(id1, id2);
  EXPECT_EQ(Fetch({"GET", server_.Url("/who"), {}, "", 10000}).Header("X-Request-Id"), "");
}

TEST_F(MiddlewareTest, RealIpTakesTheFirstValidForwardedAddress) {
  struct Case {
    Fields headers;
    std::string remote;
  } cases[] = {
      {{{"True-Client-IP", "203.0.113.7"}, {"X-Real-IP", "198.51.100.1"}}, "203.0.113.7"},
      {{{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "198.51.100.9, 10.0.0.1"}}, "198.51.100.9"},
      {{{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "garbage, 10.0.0.1"}}, ""},  // unchanged: the socket's address
      // Padded past any small-string buffer: the trimmed address must outlive the header copy.
      {{{"X-Real-IP", Padded("198.51.100.3")}}, "198.51.100.3"},
      {{{"True-Client-IP", Padded("2001:db8::7\t")}}, "2001:db8::7"},
      {{{"True-Client-IP", std::string(200, 'x')}, {"X-Real-IP", " 198.51.100.4 "}}, "198.51.100.4"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string body = Who(c.headers);
    auto first_bar = body.find('|'), second_bar = body.rfind('|');
    std::string remote = body.substr(first_bar + 1, second_bar - first_bar - 1);
    std::string peer_ip = body.substr(second_bar + 1);
    // Forwarding headers may change remote_addr but never the peer IP, which stays that of the
    // socket.
    EXPECT_EQ(peer_ip, "127.0.0.1");
    // An untouched address still carries the socket's port, which varies, so only its start is
    // compared; one taken from a header has no port.
    if (c.remote.empty()) EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
    else EXPECT_EQ(remote, c.remote);
  }
}

TEST_F(MiddlewareTest, RecovererAnswers500WithEmptyBodyUnlessTooLateOrUpgrade) {
  auto broke = orv::test::Get(server_.Url("/throw"));
  EXPECT_EQ(broke.status, 500);
  EXPECT_EQ(broke.body, "");

  auto late = orv::test::Get(server_.Url("/throw-late"));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "partial");

  auto upgrade = orv::test::Get(server_.Url("/throw"), {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(upgrade.status, 200);  // nothing written by the recoverer: the empty default answer
}

// A thread or memory the system refused is the server's shortage for a moment: the request is
// refused with 503 and Retry-After, and the server answers the next one.
TEST_F(MiddlewareTest, RecovererAnswersAResourceTheSystemRefused503) {
  for (const char* path : {"/no-thread", "/no-memory", "/no-descriptor"}) {
    SCOPED_TRACE(path);
    auto refused = orv::test::Get(server_.Url(path));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Retry-After"), "1");
  }
  // This route throws the same std::system_error type as two of the refused ones, so the error
  // code, not the type, has to decide between 503 and 500.
  EXPECT_EQ(orv::test::Get(server_.Url("/other-system-error")).status, 500) << "a fault is no shortage";
  EXPECT_EQ(orv::test::Get(server_.Url("/who")).status, 200);
}

TEST_F(MiddlewareTest, CorsEchoesOnlyAllowedOrigins) {
  auto allowed = orv::test::Get(server_.Url("/who"), {{"Origin", "http://127.0.0.1:8006"}});
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8006");
  EXPECT_EQ(allowed.Header("Vary"), "Origin");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // The configured extra headers follow the two built-in names, in the order given.
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, X-Vantrel-Remote-Authorization, X-Vantrel-Meeting-Voice");
  EXPECT_EQ(orv::test::Get(server_.Url("/who"), {{"Origin", "orvane://desktop"}}).Header("Access-Control-Allow-Origin"),
            "orvane://desktop");

  auto foreign = orv::test::Get(server_.Url("/who"), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  // A refused origin gets no allow-origin field at all, though the list of methods is still sent.
  EXPECT_TRUE(foreign.HeaderValues("Access-Control-Allow-Origin").empty());
  EXPECT_EQ(foreign.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

// Scheme case is ignored, but the port and the whole host must match: a listed origin followed by
// ".evil.example" is refused, and so is localhost, although it is loopback too. A request without
// Origin passes.
TEST_F(MiddlewareTest, ForeignOriginIsRefusedBeforeRoutingExceptPreflight) {
  struct Case {
    std::string origin;  // empty: no Origin header
    int status;
  } cases[] = {
      {"", 200},
      {"http://127.0.0.1:8006", 200},
      {"HTTP://127.0.0.1:8006", 200},
      {"orvane://desktop", 200},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://127.0.0.1:8007", 403},
      {"http://127.0.0.1:8006.evil.example", 403},
      {"http://localhost:8006", 403},  // not in this server's list
  };
  for (const auto& c : cases) {
    // Browsers send a cross-origin text/plain POST without a preflight, so the refusal has to fall
    // on the POST itself.
    Fields headers = {{"Content-Type", "text/plain"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // The counter is never reset between cases, so each case compares the difference: 1 when
    // allowed, 0 when refused.
    int before = acted_;
    auto post = Fetch({"POST", server_.Url("/act"), headers, "x=1", 10000});
    EXPECT_EQ(post.status, c.status) << c.origin;
    EXPECT_EQ(acted_ - before, c.status == 200 ? 1 : 0) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(post.body, "403 forbidden origin\n") << c.origin;
    }
    // Unknown routes are refused the same way: the check comes before routing.
    auto missing = Fetch({"POST", server_.Url("/no/such/route"), headers, "", 10000});
    EXPECT_EQ(missing.status, c.status == 200 ? 404 : 403) << c.origin;

    // A preflight gets 204 even from a foreign origin; what it lacks then is the allow-origin
    // field.
    auto preflight = Fetch({"OPTIONS", server_.Url("/act"), headers, "", 10000});
    EXPECT_EQ(preflight.status, 204) << c.origin;
    EXPECT_EQ(preflight.body, "") << c.origin;
  }
}

TEST_F(MiddlewareTest, ForeignHostIsRefusedBeforeAnything) {
  auto resp = orv::test::Get(server_.Url("/who"), {{"Host", "attacker.example:8006"}});
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "403 forbidden host\n");
  // Unlike a foreign origin, a foreign host is refused even on OPTIONS, so the host check has to
  // come before the preflight answer.
  auto preflight = Fetch({"OPTIONS", server_.Url("/who"), {{"Host", "attacker.example"}}, "", 10000});
  EXPECT_EQ(preflight.status, 403);
}

// The fixture registers no OPTIONS route, so the 204 comes from the middleware, for a known path
// and an unknown one alike.
TEST_F(MiddlewareTest, OptionsAnswers204BeforeRoutingOnAnyPath) {
  for (std::string path : {"/who", "/no/such/route"}) {
    auto resp = Fetch({"OPTIONS", server_.Url(path), {{"Origin", "http://127.0.0.1:8006"}}, "", 10000});
    EXPECT_EQ(resp.status, 204) << path;
    EXPECT_EQ(resp.body, "") << path;
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8006") << path;
    EXPECT_FALSE(resp.Header("Access-Control-Allow-Headers").empty()) << path;
  }
}

}  // namespace
}  // namespace orv::http
