#include "common/contract/routes.h"

#include <gtest/gtest.h>

#include "platform/json/events.h"
#include "support/recording_writer.h"

namespace orv::contract {
namespace {

struct Calls {
  int n = 0;
  bool had_user = false;
};

// A group on a bare router: no database, so only what the declaration decides before the
// database is reached (a missing token) is exercised here; the server tests cover the rest.
class RoutesTest : public ::testing::Test {
 protected:
  test::RecordingWriter Serve(const std::string& method, const std::string& path, std::string body = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = path;
    r.target = path;
    r.body = std::move(body);
    test::RecordingWriter w;
    router_.Serve(w, r);
    return w;
  }

  http::Router router_;
  RouteTable table_;
  Lifecycles lifecycles_;
  std::shared_ptr<ModuleContext> ctx_ = std::make_shared<ModuleContext>();
  Group root_{router_, table_, lifecycles_, ctx_, "", "系统"};
};

TEST_F(RoutesTest, TheTableHoldsWhatEachRouteDeclared) {
  auto g = root_.Sub("/api/things", "物品");
  auto none = [](const ModuleContext&, http::Request&) -> Result<Json> { return Json::object(); };
  g.Get("/", Access::kSignedIn, none);
  g.Post("/{id}/touch", Access::kAdmin, none);
  root_.Get("/open", Access::kOpen, none);

  std::vector<std::tuple<std::string, std::string, std::string, Access>> got;
  for (const auto& r : table_.All()) got.emplace_back(r.method, r.pattern, r.tag, r.access);
  using T = decltype(got)::value_type;
  EXPECT_EQ(got, (std::vector<T>{{"GET", "/api/things", "物品", Access::kSignedIn},
                                 {"GET", "/api/things/", "物品", Access::kSignedIn},
                                 {"POST", "/api/things/{id}/touch", "物品", Access::kAdmin},
                                 {"GET", "/open", "系统", Access::kOpen}}));
  // The router serves exactly the table's routes.
  ASSERT_EQ(router_.Routes().size(), table_.All().size());
  for (size_t i = 0; i < table_.All().size(); ++i)
    EXPECT_EQ(router_.Routes()[i].second, table_.All()[i].pattern);
}

TEST_F(RoutesTest, AccessIsCheckedBeforeTheHandler) {
  Calls calls;
  auto count = [&calls](const ModuleContext&, http::ResponseWriter& w, http::Request&) {
    ++calls.n;
    w.WriteHeader(204);
  };
  auto with_user = [&calls](const ModuleContext&, http::ResponseWriter& w, http::Request&, const User&) {
    ++calls.n;
    calls.had_user = true;
    w.WriteHeader(204);
  };
  root_.Get("/open", Access::kOpen, count);
  root_.Get("/own", Access::kOwnCheck, count);
  root_.Get("/signed", Access::kSignedIn, with_user);
  root_.Get("/admin", Access::kAdmin, with_user);
  // A handler that wants a user on a route that resolves none fails instead of running.
  root_.Get("/misdeclared", Access::kOpen, with_user);

  EXPECT_EQ(Serve("GET", "/open").status, 204);
  EXPECT_EQ(Serve("GET", "/own").status, 204);
  EXPECT_EQ(calls.n, 2);
  for (const char* path : {"/signed", "/admin"}) {
    auto w = Serve("GET", path);
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, "{\"detail\":\"Missing bearer token\"}\n") << path;
  }
  EXPECT_EQ(Serve("GET", "/misdeclared").status, 500);
  EXPECT_EQ(calls.n, 2);
  EXPECT_FALSE(calls.had_user);
}

TEST_F(RoutesTest, ResultHandlersAnswerThroughOneAdapter) {
  struct Case {
    const char* path;
    Result<Json> result;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/value", Json{{"a", 1}}, 200, "{\"a\":1}\n"},
      {"/http", Fail(Error{404, "没有", ErrorCode::kNotFound}), 404, "{\"detail\":\"没有\"}\n"},
      // A wrapped HTTP error keeps its status, with the whole message.
      {"/wrapped", Fail(Wrap("load", Error{404, "没有", ErrorCode::kNotFound})), 404, "{\"detail\":\"load: 没有\"}\n"},
      {"/plain", Fail("disk full", ErrorCode::kIO), 500, "{\"detail\":\"disk full\"}\n"},
  };
  for (const auto& c : cases) {
    root_.Get(c.path, Access::kOpen, [result = c.result](const ModuleContext&, http::Request&) { return result; });
  }
  for (const auto& c : cases) {
    auto w = Serve("GET", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.path;
  }
}

// A JSON array of n values: n - 1 numbers in one array.
std::string ArrayOfValues(size_t n, std::string_view first = "0") {
  std::string text = "[" + std::string(first);
  for (size_t i = 2; i < n; ++i) text += ",0";
  return text + "]";
}

// {"config": [[], [], ...]}: an object and an array holding n empty arrays.
std::string EmptyArrays(size_t n) {
  std::string text = "{\"config\":[[]";
  for (size_t i = 1; i < n; ++i) text += ",[]";
  return text + "]}";
}

TEST_F(RoutesTest, ABodyOfMoreValuesThanAClientMaySendIsRefusedBeforeTheHandler) {
  int calls = 0;
  root_.Post("/take", Access::kOpen, [&calls](const ModuleContext&, http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(204);
  });
  const size_t most = json::kMaxClientValues;
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"as many as allowed", ArrayOfValues(most), 204},
      {"one more", ArrayOfValues(most + 1), 413},
      {"empty arrays count as values", EmptyArrays(most - 2), 204},
      {"empty arrays past the limit", EmptyArrays(most - 1), 413},
      // An invalid byte is read as U+FFFD, as the handler's parser reads it: no way around the count.
      {"after an invalid byte", ArrayOfValues(most + 1, "\"\xff\""), 413},
      {"a body that is no JSON", "--boundary\r\n" + ArrayOfValues(most + 1), 204},
      {"one long text", "\"" + std::string(2 * most, 'a') + "\"", 204},
      {"no body", "", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    auto w = Serve("POST", "/take", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(calls, c.status == 204 ? 1 : 0);
    if (c.status == 413) {
      EXPECT_EQ(w.body, "{\"detail\":\"请求体中的 JSON 值过多：最多 500000 个\"}\n");
    }
  }
}

TEST(ServicesTest, OneInstancePerTypeAndPerServicesObject) {
  struct Counter {
    int n = 0;
  };
  Services a, b;
  a.Get<Counter>().n = 3;
  EXPECT_EQ(a.Get<Counter>().n, 3);
  EXPECT_EQ(b.Get<Counter>().n, 0);
  EXPECT_EQ(a.Emplace<Counter>(Counter{7}).n, 7);
  EXPECT_EQ(a.Get<Counter>().n, 7);
}

// Modules declare their start and stop on any of their groups; the server runs them.
TEST_F(RoutesTest, LifecyclesStartInDeclarationOrderAndStopInReverse) {
  std::vector<std::string> seen;
  auto declare = [&](const Group& g, const std::string& name, bool fails = false) {
    g.AddLifecycle({.name = name,
                    .start = [&seen, name, fails]() -> Result<> {
                      seen.push_back("start " + name);
                      if (fails) return Fail("refused", ErrorCode::kIO);
                      return Ok();
                    },
                    .stop = [&seen, name] { seen.push_back("stop " + name); }});
  };
  declare(root_, "a");
  declare(root_.Sub("/api/b", "乙"), "b");
  root_.AddLifecycle({.name = "stop only", .start = nullptr, .stop = [&seen] { seen.push_back("stop only"); }});
  ASSERT_EQ(lifecycles_.Size(), 3u);

  ASSERT_TRUE(lifecycles_.StartAll());
  EXPECT_TRUE(lifecycles_.StartAll());  // already running: nothing more
  lifecycles_.StopAll();
  lifecycles_.StopAll();  // stopped: nothing more
  EXPECT_EQ(seen, (std::vector<std::string>{"start a", "start b", "stop only", "stop b", "stop a"}));

  // A failed start stops the ones started before it, names itself, and may be tried again.
  seen.clear();
  declare(root_, "c", /*fails=*/true);
  declare(root_, "never");
  auto failed = lifecycles_.StartAll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "c: refused");
  EXPECT_TRUE(failed.error().Is(ErrorCode::kIO));
  EXPECT_EQ(seen, (std::vector<std::string>{"start a", "start b", "start c", "stop only", "stop b", "stop a"}));
  seen.clear();
  lifecycles_.StopAll();  // nothing runs
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(lifecycles_.StartAll());
  EXPECT_EQ(seen.front(), "start a");
}

}  // namespace
}  // namespace orv::contract
