/*
 * Runs the Feishu OpenAPI client against a fake open platform and checks both what comes back and
 * what was sent. The fixture joins the fake, a clock moved by hand, a token cache that reads this
 * clock and a client aimed at the fake's URL. A test usually scripts an answer for a method and
 * path, calls the client, then reads the recorded requests; their number shows whether a cache
 * hit, a refusal or a retry took place. Path rendering, identity choice and value conversion are
 * plain functions and are tested without the fixture.
 */
#include "modules/agent/feishuapi/client.h"

#include <gtest/gtest.h>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishuapi/grant.h"
#include "modules/agent/feishuapi/values.h"

namespace orv::agent::feishuapi {
namespace {

using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

class FeishuClientTest : public ::testing::Test {
 protected:
  // The cache gets a clock that reads now_ through this on every query, so a test ages its tokens
  // by assigning to now_, without sleeping.
  FeishuClientTest() : tokens_(ElapsedClock([this] { return now_; })), client_(open_.URL(), tokens_) {}

  // Asks for a token of the fake's own app. Only the secret varies, which is enough to test that
  // the cache keys on it.
  Result<std::string> Token(const std::string& secret = FeishuOpenPlatform::kAppSecret) {
    return client_.TenantAccessToken(Context::Background(), FeishuOpenPlatform::kAppID, secret);
  }
  // nullptr stands for no path parameters, no query or no body. An empty token leaves the
  // authorization header out.
  Result<Json> Call(const std::string& method, const std::string& path, const Json& path_params, const Json& query,
                    const Json& body, const std::string& token = "tok") {
    return client_.Call(Context::Background(), method, path, path_params, query, body, token);
  }

  // Members are built in this order and the constructor relies on it: client_ needs open_ running
  // for its URL and keeps working with tokens_, and tokens_ reads now_.
  FeishuOpenPlatform open_;
  // TenantTokenCache spells out this start again to reach an exact token age, so both places have
  // to change together.
  ElapsedClock::TimePoint now_ = ElapsedClock::TimePoint(std::chrono::seconds(1'700'000'000));
  TenantTokenCache tokens_;
  Client client_;
};

TEST_F(FeishuClientTest, TenantTokenCache) {
  auto first = Token();
  ASSERT_TRUE(first) << first.error().message;
  // Reads the record afresh at each call, so its size counts the fetches up to that moment. An
  // unchanged size means the cache answered.
  const auto fetched = [this] { return open_.CallsTo("/open-apis/auth/v3/tenant_access_token/internal/"); };
  ASSERT_EQ(fetched().size(), 1u);
  EXPECT_EQ(fetched()[0].json, Json({{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", FeishuOpenPlatform::kAppSecret}}));
  EXPECT_EQ(fetched()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(fetched()[0].headers.at("content-type"), "application/json");

  now_ += 10min;  // well inside the 7200 s
  EXPECT_EQ(*Token(), *first);
  EXPECT_EQ(fetched().size(), 1u);
  // This is 6900 s after the first fetch, exactly 300 s before expiry, and the token is already
  // renewed. TokenAnswerShapes checks the other side of the limit: at 6899 s the old token is
  // still served.
  now_ = ElapsedClock::TimePoint(std::chrono::seconds(1'700'000'000)) + 7200s - 5min;
  auto renewed = Token();
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(fetched().size(), 2u);

  // The same app with another secret keeps an entry of its own; a refused fetch stores nothing
  // and leaves the earlier entry in use.
  auto other = Token("other-secret");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "获取飞书 tenant_access_token 失败: map[code:10014 msg:app secret invalid]");
  EXPECT_EQ(*Token(), *renewed);
  // The three fetches are the first one, the renewal and the refused one. The last Token() call
  // added none, which shows that the renewed entry survived the refusal.
  EXPECT_EQ(fetched().size(), 3u);
}

TEST_F(FeishuClientTest, TokenAnswerShapes) {
  // No "expire": 7200 s. An answer without a token gives "" once and is never served.
  open_.SetTokenExpire(nullptr);
  ASSERT_TRUE(Token());
  // 6899 s is one second short of the renewal point of a 7200 s token, so the next call must still
  // be served from the cache.
  now_ += 7200s - 301s;
  ASSERT_TRUE(Token());
  EXPECT_EQ(open_.IssuedTokens().size(), 1u);

  open_.Script("POST", "/open-apis/auth/v3/tenant_access_token/internal/", {200, R"({"code":0})", {}});
  // A different app id gets past the entry cached above, so this request reaches the scripted
  // answer.
  auto empty = client_.TenantAccessToken(Context::Background(), "cli_other", "s");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(client_.TenantAccessToken(Context::Background(), "cli_other", "s"));
  // One fetch for the first app and two for cli_other. Had the empty token been stored, the second
  // cli_other call would have sent nothing and the count would be 2.
  EXPECT_EQ(open_.CallsTo("/open-apis/auth/v3/tenant_access_token/internal/").size(), 3u);

  // A rate limit is one more status outside 2xx; nothing is retried.
  open_.Script("POST", "/open-apis/auth/v3/tenant_access_token/internal/", {429, R"({"code":99991400})", {}});
  auto limited = client_.TenantAccessToken(Context::Background(), "cli_third", "s");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, R"(飞书接口请求失败: status=429 body={"code":99991400})");
  EXPECT_EQ(open_.CallsTo("/open-apis/auth/v3/tenant_access_token/internal/").size(), 4u);
}

// The calls are made first and checked afterwards by position: calls[i] belongs to the i-th Call.
// A request added in the middle shifts the indexes of those after it.
TEST_F(FeishuClientTest, RequestEncoding) {
  // Covers a lower-case method, a path without its leading slash and a ":name" placeholder. The
  // slash and the space in the value are escaped as %2F and %20, so the value stays within one
  // path segment.
  ASSERT_TRUE(Call("get", "open-apis/docx/v1/documents/:document_id", {{"document_id", "a/b c"}}, nullptr, nullptr));
  // An empty method means GET, and "{name}" placeholders are filled like ":name" ones.
  ASSERT_TRUE(Call("", "/open-apis/docx/v1/documents/{document_id}/blocks", {{"document_id", "a/b c"}}, nullptr, nullptr));
  ASSERT_TRUE(Call("GET", "/open-apis/x", nullptr,
                   {{"ids", {"x", "y"}}, {"page_size", 50}, {"filter", {{"a", 1}}}, {"skip", nullptr}}, nullptr));
  ASSERT_TRUE(Call("post", "/open-apis/y?enable=true&a=b c", nullptr, {{"z", "1 2"}, {"a", "first"}}, {{"k", "v"}}));
  ASSERT_TRUE(Call("get", "/open-apis/z", nullptr, nullptr, {{"ignored", true}}));
  // An empty object is still a body and goes out as "{}", while nullptr means no body.
  ASSERT_TRUE(Call("DELETE", "/open-apis/w", nullptr, nullptr, Json::object(), ""));
  ASSERT_TRUE(Call("GET", "/open-apis/conf/{cid}/x", nullptr, nullptr, nullptr));
  auto calls = open_.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].raw_path, "/open-apis/docx/v1/documents/a%2Fb%20c");
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].raw_path, "/open-apis/docx/v1/documents/a%2Fb%20c/blocks");
  // Keys come out sorted, an array repeats its key for each item, an object is sent as escaped
  // JSON, and the null "skip" is dropped.
  EXPECT_EQ(calls[2].raw_query, "filter=%7B%22a%22%3A1%7D&ids=x&ids=y&page_size=50");
  EXPECT_EQ(calls[3].method, "POST");
  // A query written into the path is merged with the query argument. Both have "a" here: the
  // path's value comes first, then the argument's, and neither replaces the other. Spaces become
  // "+" here but %20 in a path.
  EXPECT_EQ(calls[3].raw_query, "a=b+c&a=first&enable=true&z=1+2");
  EXPECT_EQ(calls[3].body, R"({"k":"v"})");
  EXPECT_EQ(calls[3].headers.at("content-type"), "application/json");
  EXPECT_EQ(calls[4].body, "");  // a GET sends no body
  EXPECT_EQ(calls[5].body, "{}");
  EXPECT_EQ(calls[5].headers.count("authorization"), 0u);
  EXPECT_EQ(calls[6].raw_path, "/open-apis/conf/%7Bcid%7D/x");
}

TEST_F(FeishuClientTest, Answers) {
  open_.Script("GET", "/open-apis/missing", {404, std::string(3000, 'x'), {}});
  auto missing = Call("GET", "/open-apis/missing", nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing);
  // An error body is quoted only up to 1000 bytes, here out of 3000, which keeps messages short
  // when a server answers with a whole page.
  EXPECT_EQ(missing.error().message, "飞书接口请求失败: status=404 body=" + std::string(1000, 'x') + "...[truncated]");

  // A 2xx with an error code is an answer for the caller to judge; null is an empty answer.
  open_.Script("GET", "/open-apis/code", {200, R"({"code":99991663,"msg":"token invalid"})", {}});
  auto coded = Call("GET", "/open-apis/code", nullptr, nullptr, nullptr);
  ASSERT_TRUE(coded);
  EXPECT_EQ(IntValue(*coded, "code"), 99991663);
  open_.Script("GET", "/open-apis/null", {200, "null", {}});
  EXPECT_EQ(*Call("GET", "/open-apis/null", nullptr, nullptr, nullptr), Json::object());
  open_.Script("GET", "/open-apis/empty", {200, "", {}});
  // An empty body fails although the literal null above passes, and a list fails too: an answer
  // has to be a JSON object or null.
  EXPECT_FALSE(Call("GET", "/open-apis/empty", nullptr, nullptr, nullptr));
  open_.Script("GET", "/open-apis/list", {200, "[1]", {}});
  EXPECT_FALSE(Call("GET", "/open-apis/list", nullptr, nullptr, nullptr));

  // Redirects are not followed: the host stays fixed.
  open_.Script("GET", "/open-apis/moved", {302, "", {{"Location", "http://127.0.0.2:1/open-apis/elsewhere"}}});
  auto moved = Call("GET", "/open-apis/moved", nullptr, nullptr, nullptr);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message.starts_with("飞书接口请求失败: status=302")) << moved.error().message;
  // Six Call lines so far and six requests, so none of the failed answers was retried.
  EXPECT_EQ(open_.Calls().size(), 6u);

  // At most 8 MiB of an answer is read.
  open_.Script("GET", "/open-apis/huge", {200, "\"" + std::string(kMaxAnswerBytes + 10, 'a') + "\"", {}});
  auto huge = Call("GET", "/open-apis/huge", nullptr, nullptr, nullptr);
  ASSERT_FALSE(huge);
  // With its quotes the body is 12 bytes over the limit. The message of its own shows that an
  // oversized answer is reported as such, not as the broken JSON that a cut-off body would give.
  EXPECT_EQ(huge.error().message, "飞书接口响应过大");
}

// Requests that are refused before anything is sent.
TEST_F(FeishuClientTest, RefusedRequests) {
  struct Case {
    const char* method;
    const char* path;
    Json params;
    const char* error;
  };
  // Dot segments are refused in percent-encoded form as well, in either letter case: "%2e%2E"
  // counts as "..". A parameter value that is "..", empty or null is refused too, and the error
  // names the parameter.
  const Case cases[] = {
      {"GET", "  ", nullptr, "飞书 OpenAPI path 为空"},
      {"GET", "https://evil.test/open-apis/x", nullptr, "飞书 OpenAPI path 不允许传完整 URL"},
      {"GET", "http://127.0.0.1/open-apis/x", nullptr, "飞书 OpenAPI path 不允许传完整 URL"},
      {"GET", "/api/agent/sessions", nullptr, "飞书 OpenAPI path 不合法"},
      {"GET", "/open-apis/../api/x", nullptr, "飞书 OpenAPI path 不合法"},
      {"GET", "/open-apis/a/%2e%2E/b", nullptr, "飞书 OpenAPI path 不合法"},
      {"GET", "/open-apis/a/./b", nullptr, "飞书 OpenAPI path 不合法"},
      {"GET", "/open-apis/a\\b", nullptr, "飞书 OpenAPI path 不合法"},
      {"GET", "/open-apis/a\r\nX-Injected: 1", nullptr, "飞书 OpenAPI path 不合法"},
      {"HEAD", "/open-apis/a", nullptr, "不支持的飞书 OpenAPI 方法: HEAD"},
      {"TRACE", "/open-apis/a", nullptr, "不支持的飞书 OpenAPI 方法: TRACE"},
      {"GET", "/open-apis/docs/:document_id", Json{{"document_id", ".."}}, "飞书 OpenAPI path 参数无效: document_id"},
      {"GET", "/open-apis/docs/{document_id}", Json{{"document_id", ""}}, "飞书 OpenAPI path 参数无效: document_id"},
      {"GET", "/open-apis/docs/:document_id", Json{{"document_id", nullptr}}, "飞书 OpenAPI path 参数无效: document_id"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.params, nullptr, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
  }
  // A single check after the loop is enough, since one request sent by any row would leave a
  // record.
  EXPECT_TRUE(open_.Calls().empty());

  // Plain http only to this machine.
  for (const char* base : {"http://open.feishu.cn", "http://127.evil.test", "ftp://127.0.0.1"}) {
    // These bases do not point at the fake, so only the error can show the refusal.
    // "127.evil.test" merely begins like a loopback address, which a prefix check on the host
    // would accept; the ftp row shows that a local host alone is not enough.
    Client remote(base, tokens_);
    auto r = remote.Call(Context::Background(), "GET", "/open-apis/x", nullptr, nullptr, nullptr, "tok");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().message.starts_with("飞书开放平台地址必须使用 https")) << base;
  }
}

// Each value fills one segment, and text put in is never read again.
TEST(RenderPathTest, OnePass) {
  struct Case {
    const char* path;
    Json params;
    const char* want;
  };
  // With a=":b" and b="B", "/:a/:b" must give "/:b/B"; replacing one parameter after another would
  // give "/B/B". In the first row, filling "document" by plain text search would turn
  // ":document_id" into "X_id". Numbers use the same float form as StringValue, so 1e6 becomes
  // "1e+06".
  const Case cases[] = {
      {"/open-apis/d/:document_id", {{"document", "X"}, {"document_id", "D"}}, "/open-apis/d/D"},
      {"/open-apis/d/:a/:b", {{"a", ":b"}, {"b", "B"}}, "/open-apis/d/:b/B"},
      {"/open-apis/d/{a}/{b}", {{"a", "{b}"}, {"b", "B"}}, "/open-apis/d/%7Bb%7D/B"},
      {"/open-apis/d/:a/:missing", {{"a", "a/../../b?c"}}, "/open-apis/d/a%2F..%2F..%2Fb%3Fc/:missing"},
      {"/open-apis/s/:range", {{"range", "Sheet1!A1:B2"}}, "/open-apis/s/Sheet1%21A1:B2"},
      {"/open-apis/n/:n", {{"n", 1e6}}, "/open-apis/n/1e+06"},
      // A placeholder left unfilled goes out escaped, with parameters or without any.
      {"/open-apis/conf/{cid}/x", nullptr, "/open-apis/conf/%7Bcid%7D/x"},
      {"/open-apis/conf/{cid}/x", Json::object(), "/open-apis/conf/%7Bcid%7D/x"},
      {"/open-apis/conf/{cid}/:x", {{"x", "X"}}, "/open-apis/conf/%7Bcid%7D/X"},
  };
  for (const auto& c : cases) {
    auto got = RenderPath(c.path, c.params);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(ResolveIdentityTest, Table) {
  const std::vector<std::string> both = {"tenant", "user"};
  struct Case {
    const char* args;
    std::vector<std::string> types;
    const char* want;  // the identity or the error
  };
  // An explicit identity beats the switches, and names and string switches are trimmed and
  // compared without regard to case. With neither given, "user" is chosen only when the types
  // offer user but not tenant; an empty list means app, while a list with no known type is an
  // error. "bot" and "uat" are accepted as other names for app and user.
  const Case cases[] = {
      {R"({"use_uat": "TRUE"})", both, "user"},
      {R"({"use_user_token": " 1 "})", both, "user"},
      {R"({"useUAT": 1})", both, "app"},  // numbers are no switch
      {R"({"identity": "app", "useUAT": true})", both, "app"},
      {R"({})", {"user"}, "user"},
      {R"({})", {"Tenant "}, "app"},
      {R"({})", {}, "app"},
      {R"({"identity": " BOT "})", {"tenant"}, "app"},
      {R"({"identity": "uat"})", {"USER"}, "user"},
      {R"({"identity": "robot"})", both, "不支持的飞书调用身份 \"robot\"，可选 auto/app/user"},
      {R"({"identity": "app"})", {"user"}, "该飞书接口不支持应用身份，请改用 identity=user"},
      {R"({"use_uat": true})", {"tenant"}, "该飞书接口不支持用户身份，请改用 identity=app"},
      {R"({})", {"other"}, "该飞书接口没有可用的调用身份"},
  };
  for (const auto& c : cases) {
    auto got = ResolveIdentity(*json::Parse(c.args), c.types);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.args;
  }
}

TEST(ValuesTest, StringAndInt) {
  EXPECT_EQ(StringValue(Json(" a ")), " a ");
  EXPECT_EQ(StringValue(Json(nullptr)), "");
  EXPECT_EQ(StringValue(Json(true)), "true");
  // Large integers print in exponent form, so an id held as a JSON number does not keep its plain
  // digits in text.
  EXPECT_EQ(StringValue(Json(1234567)), "1.234567e+06");
  EXPECT_EQ(StringValue(*json::Parse(R"({"k":"v"})")), "map[k:v]");
  // Fractions are cut toward zero, values beyond int64 stop at its limit, and a string gives 0
  // even when it holds digits.
  EXPECT_EQ(IntValue(Json(-2.9)), -2);
  EXPECT_EQ(IntValue(Json(1e30)), INT64_MAX);
  EXPECT_EQ(IntValue(Json("5")), 0);
}

TEST_F(FeishuClientTest, EditGrant) {
  // The smallest answer that counts as a created document: code 0 and an object with a document_id
  // under data.document.
  const Json created = {{"code", 0}, {"data", {{"document", {{"document_id", "D1"}}}}}};
  // The lower-case method, trailing slash, upper-case member type and padded member id must all be
  // normalised; the expectations below show the clean forms.
  auto g = ShareCreatedDocxWithConversation(Context::Background(), client_, "tok", "post",
                                            "/open-apis/docx/v1/documents/", created, "CHAT_ID", " oc_1 ");
  EXPECT_TRUE(g.attempted);
  EXPECT_FALSE(g.error);
  EXPECT_EQ(g.answer, Json({{"shared", true}, {"document_id", "D1"}, {"member_type", "openchat"}, {"member_id", "oc_1"},
                            {"permission", "edit"}}));
  auto calls = open_.CallsTo("/open-apis/drive/");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].raw_path + "?" + calls[0].raw_query,
            "/open-apis/drive/v1/permissions/D1/members?need_notification=false&type=docx");
  EXPECT_EQ(calls[0].body, R"({"member_id":"oc_1","member_type":"openchat","perm":"edit"})");

  for (const char* type : {"open_id", "union_id", ""}) {
    auto user = ShareCreatedDocxWithConversation(Context::Background(), client_, "tok", "POST",
                                                 "/open-apis/docx/v1/documents", created, type, "ou_1");
    EXPECT_EQ(user.answer["member_type"], "openid") << type;
  }

  // Not a document create: nothing is sent.
  const size_t before = open_.Calls().size();
  struct NotCreate {
    const char* method;
    const char* path;
    Json answer;
    const char* member;
  };
  // Each row spoils one condition of a grant: the answer code, the path, the method, a blank
  // member id, and a document that is a string where an object is needed.
  const NotCreate others[] = {
      {"POST", "/open-apis/docx/v1/documents", {{"code", 5}, {"data", created["data"]}}, "ou_1"},
      {"POST", "/open-apis/docx/v1/documents/D1/blocks", created, "ou_1"},
      {"GET", "/open-apis/docx/v1/documents", created, "ou_1"},
      {"POST", "/open-apis/docx/v1/documents", created, "  "},
      {"POST", "/open-apis/docx/v1/documents", {{"code", 0}, {"data", {{"document", "D1"}}}}, "ou_1"},
  };
  for (const auto& o : others) {
    auto none = ShareCreatedDocxWithConversation(Context::Background(), client_, "tok", o.method, o.path, o.answer,
                                                 "chat_id", o.member);
    EXPECT_FALSE(none.attempted) << o.path;
  }
  EXPECT_EQ(open_.Calls().size(), before);

  // Client::Call passes a 2xx with a non-zero code on as a success, so the grant has to judge the
  // code itself and turn 99 into an error.
  open_.Script("POST", "/open-apis/drive/v1/permissions/D1/members", {200, R"({"code":99,"msg":"no permission"})", {}});
  auto refused = ShareCreatedDocxWithConversation(Context::Background(), client_, "tok", "POST",
                                                  "/open-apis/docx/v1/documents", created, "chat_id", "oc_1");
  EXPECT_TRUE(refused.attempted);
  EXPECT_EQ(refused.answer["shared"], false);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->message.ends_with("code=99 msg=no permission")) << refused.error->message;

  open_.Script("POST", "/open-apis/drive/v1/permissions/D1/members", {500, "down", {}});
  auto failed = ShareCreatedDocxWithConversation(Context::Background(), client_, "tok", "POST",
                                                 "/open-apis/docx/v1/documents", created, "chat_id", "oc_1");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message,
            "飞书文档协作者授权请求失败，请确认应用已开通 docs:permission.member:create 权限: 飞书接口请求失败: status=500 body=down");
  // The message adds the permission hint in front of the client's error, and the cause keeps that
  // error unwrapped for callers that need it.
  ASSERT_TRUE(failed.error->cause);
  EXPECT_EQ(failed.error->cause->message, "飞书接口请求失败: status=500 body=down");
}

}  // namespace
}  // namespace orv::agent::feishuapi
