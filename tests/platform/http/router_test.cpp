/*
 * Checks over real HTTP which route a request reaches, what parameters it captures and what is
 * answered when no route fits. Most handlers echo their own name and captured parameters, so the
 * body alone shows both the choice and the decoding. A shared fixture holds a route tree with
 * deliberate overlaps, while the tests for empty parameters and middleware order build routers of
 * their own, because they replace the fallback answers.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using orv::test::Fetch;

// The name is captured by value because the handler outlives this call. Each parameter is appended
// as "|key=value", so "user" with id 42 answers "user|id=42".
Handler Reply(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.params) body += "|" + k + "=" + v;
    w.Write(body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Get("/", Reply("root"));
    router_.Get("/users", Reply("users"));
    router_.Post("/users", Reply("create"));
    router_.Get("/users/{id}", Reply("user"));
    router_.Delete("/users/{id}", Reply("delete"));
    // Registered after "/users/{id}", so it can win for "/users/me" only by the priority of fixed
    // segments, not by order.
    router_.Get("/users/me", Reply("me"));
    router_.Get("/files/*", Reply("files"));
    router_.Get("/a/b/c", Reply("abc"));
    // Overlaps with "/a/b/c": for "/a/b/d" the matcher first enters the fixed "b", finds no "d"
    // there and has to come back to try {x}.
    router_.Get("/a/{x}/d", Reply("axd"));
    // An empty method stands for every method, as the PATCH case shows.
    router_.Handle("", "/any", [](ResponseWriter& w, Request& r) { w.Write("any:" + r.method); });
    auto agent = router_.Route("/api/agent");
    // The group's "/" answers both "/api/agent" and "/api/agent/".
    agent.Get("/", Reply("agent-root"));
    // Prefixes add up, giving "/api/agent/sessions/{session_id}/messages".
    agent.Sub("/sessions").Get("/{session_id}/messages", Reply("messages"));
  }
  Router router_;
  test::TestServer server_{router_.AsHandler()};
};

// Segments are split before decoding, so "a%2Fb" stays one segment and arrives as "a/b". The
// wildcard takes the whole rest, slashes included, and may be empty, but needs the slash before
// it: "/files/" matches and "/files" does not.
TEST_F(RouterTest, MatchesByPriorityAndCapturesDecodedParameters) {
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/users", 200, "users"},
      {"POST", "/users", 200, "create"},
      {"GET", "/users/42", 200, "user|id=42"},
      {"GET", "/users/me", 200, "me"},  // fixed segment before the parameter
      {"GET", "/users/a%2Fb", 200, "user|id=a/b"},
      {"DELETE", "/users/7", 200, "delete|id=7"},
      {"GET", "/users/", 404, "404 page not found\n"},  // a parameter is never empty
      {"GET", "/files/a/b%20c.txt", 200, "files|*=a/b c.txt"},
      {"GET", "/files/", 200, "files|*="},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/a/b/c", 200, "abc"},
      {"GET", "/a/b/d", 200, "axd|x=b"},  // the fixed branch leads nowhere: back to the parameter
      {"PATCH", "/any", 200, "any:PATCH"},
      {"GET", "/api/agent", 200, "agent-root"},
      {"GET", "/api/agent/", 200, "agent-root"},
      {"GET", "/api/agent/sessions/s1/messages", 200, "messages|session_id=s1"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto resp = Fetch({c.method, server_.Url(c.path), {}, "", 10000});
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
  }
}

// One Allow field: a client that reads the first field of a name sees every method.
TEST_F(RouterTest, WrongMethodAnswers405WithOneAllowFieldListingEveryMethod) {
  auto put = Fetch({"PUT", server_.Url("/users/42"), {}, "", 10000});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  // Comparing the whole list proves there is a single field. POST is missing because it belongs to
  // "/users", not to this path.
  EXPECT_EQ(put.HeaderValues("Allow"), (std::vector<std::string>{"GET, DELETE"}));

  auto del = Fetch({"DELETE", server_.Url("/users"), {}, "", 10000});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.HeaderValues("Allow"), (std::vector<std::string>{"GET, POST"}));

  // "/a/{x}/d" shares the first two segments but does not match this path, so it adds nothing to
  // the list.
  auto post = Fetch({"POST", server_.Url("/a/b/c"), {}, "", 10000});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.HeaderValues("Allow"), (std::vector<std::string>{"GET"}));
}

// A path whose empty segment stands where a route of the request's method takes a parameter
// goes to the empty-parameter answer, even when the path also names a route of other methods.
TEST(RouterEmptyParameter, AnEmptyParameterOfTheMethodIsNotAWrongMethod) {
  Router router;
  auto users = router.Route("/users");
  users.Get("/", Reply("list"));
  users.Delete("/{id}", Reply("delete"));
  // Its body differs from the default 404 text, so the cases can tell which fallback answered.
  router.EmptyParameter([](ResponseWriter& w, Request&) { PlainError(w, 404, "empty"); });
  test::TestServer server(router.AsHandler());
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"DELETE", "/users/", 404, "empty\n"},
      {"GET", "/users/", 200, "list"},
      {"PUT", "/users/", 405, ""},  // no route of the method at all
      {"DELETE", "/users", 405, ""},
  };
  // "DELETE /users/" reaches {id} with an empty segment and gets the 404. "DELETE /users" has no
  // such segment, so it is a plain wrong method, and GET finds the group's own "/" route.
  for (const auto& c : cases) {
    auto resp = Fetch({c.method, server.Url(c.path), {}, "", 10000});
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
  }
}

TEST(RouterMiddleware, WrapRoutesNotFoundAnd405InOrderOfUse) {
  Router router;
  // Each layer adds its name before calling next, so the values appear from the outermost layer
  // inwards. Add keeps the earlier values, where Set would leave only the last.
  auto tag = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](ResponseWriter& w, Request& r) {
        w.Header().Add("X-Trace", name);
        next(w, r);
      };
    };
  };
  router.Use(tag("outer"));
  router.Use(tag("inner"));
  router.Get("/ok", Reply("ok"));
  router.NotFound([](ResponseWriter& w, Request&) { PlainError(w, 404, "custom"); });
  test::TestServer server(router.AsHandler());

  const std::vector<std::string> order{"outer", "inner"};
  auto ok = orv::test::Get(server.Url("/ok"));
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.HeaderValues("X-Trace"), order);
  // The custom 404 and the 405 below must carry the same trace, which shows that the middlewares
  // also wrap answers given without a route's handler.
  auto missing = orv::test::Get(server.Url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "custom\n");
  EXPECT_EQ(missing.HeaderValues("X-Trace"), order);
  auto wrong = Fetch({"POST", server.Url("/ok"), {}, "", 10000});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.HeaderValues("X-Trace"), order);
}

}  // namespace
}  // namespace orv::http
