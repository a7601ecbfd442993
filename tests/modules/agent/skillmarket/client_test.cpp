// The market client against the fake market on loopback: what it sends, what it decodes, and
// the answers it turns into 502s.
#include <gtest/gtest.h>

#include "fakes/skill_market.h"
#include "modules/agent/skillmarket/client.h"
#include "modules/agent/skillmarket/service.h"
#include "platform/crypto/crypto.h"
#include "support/test_support.h"

namespace orv::agent::skillmarket {
namespace {

using Answer = fakes::SkillMarket::Answer;

// Drives a Client against a fake market running in the same process and checks both ends of each
// exchange: the targets and Accept headers the fake recorded, and the Result the caller got back.
// A fixture test first stocks market_ with answers, then calls client_, then compares. The plain
// TEST cases further down need no server; they feed tables of inputs to the digest check, the
// address check, the role id functions and the front matter stripping.
class MarketClientTest : public ::testing::Test {
 protected:
  fakes::SkillMarket market_;
  // Takes its address from market_ while being constructed, so market_ has to stay declared above
  // it.
  Client client_{market_.URL()};
  ContextPtr ctx_ = Context::Background();

  // The error of a failed call as status and message.
  template <class T>
  static std::pair<int, std::string> Failure(const Result<T>& r) {
    // An ASSERT cannot be used here because the function returns a value. The next line therefore
    // covers an unexpected success itself: the pair with status 0 matches none of the expected
    // failures, and error() is not called on a Result that holds a value.
    EXPECT_FALSE(r.has_value());
    if (r) return {0, ""};
    return {r.error().HTTPStatus(), r.error().message};
  }
};

TEST_F(MarketClientTest, ListQueriesAreFormEncodedWithSortedKeys) {
  market_.SetSkills(Json::array(), 0);
  market_.SetExperts(Json::array(), 0);
  // The keyword is trimmed before it is encoded: the outer spaces vanish, the inner one becomes
  // "+" and the slash "%2F".
  ASSERT_TRUE(client_.Skills(ctx_, 2, 48, "  a b/c "));
  // A keyword of spaces only counts as none, so the parameter is left out instead of being sent
  // empty.
  ASSERT_TRUE(client_.Skills(ctx_, 1, 24, "   "));
  ASSERT_TRUE(client_.Experts(ctx_, 3, 10, "写作"));
  ASSERT_TRUE(client_.Experts(ctx_, 1, 24, ""));
  // One entry per call, in call order. Within a query the keys are in byte order, which puts page
  // before pageSize. The two characters of the third keyword appear as their six UTF-8 bytes.
  EXPECT_EQ(market_.Targets(), (std::vector<std::string>{
                                   "/api/skills?keyword=a+b%2Fc&order=desc&page=2&pageSize=48&sortBy=downloads",
                                   "/api/skills?order=desc&page=1&pageSize=24&sortBy=downloads",
                                   "/api/v1/skillsets?keyword=%E5%86%99%E4%BD%9C&page=3&pageSize=10",
                                   "/api/v1/skillsets?page=1&pageSize=24",
                               }));
  for (const auto& accept : market_.Accepts()) EXPECT_EQ(accept, "application/json");
}

TEST_F(MarketClientTest, SlugIsEscapedAsPathSegmentAndAsFormValue) {
  // One slug with a space and a slash shows both escapings. As a path segment the space must be
  // "%20", since "+" is a literal plus there; as a form value it is "+". An unescaped slash would
  // split the path into two segments.
  market_.AddPack(Json{{"slug", "a b/c"}, {"displayName", "A"}});
  market_.AddArchive("a b/c", "PK-bytes");
  auto pack = client_.Expert(ctx_, "a b/c");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->display_name, "A");
  auto archive = client_.DownloadSkill(ctx_, "a b/c");
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(*archive, "PK-bytes");
  EXPECT_EQ(market_.Targets(),
            (std::vector<std::string>{"/api/v1/skillsets/a%20b%2Fc", "/api/v1/download?slug=a+b%2Fc"}));
  // The download was the last request, so its Accept header is the last one recorded.
  EXPECT_NE(market_.Accepts().back(), "application/json") << "a download asks for no JSON";
}

TEST_F(MarketClientTest, DecodesRecordsIgnoringExtraKeysAndMissingOnes) {
  // The download count is 2^53 + 1, the smallest positive integer a double cannot hold; decoding
  // it by way of a double would yield 9007199254740992. The labels mix a string with a number, and
  // neither that nor the unknown array may fail the record.
  market_.SetSkills(Json::array({Json{{"slug", "s"},
                                      {"downloads", 9007199254740993LL},
                                      {"verified", true},
                                      {"labels", {{"requires_api_key", "TRUE"}, {"n", 3}}},
                                      {"iconUrl", "https://i/x.png"},
                                      {"unknown", {1, 2}}}}),
                    41);
  market_.AddPack(Json{{"slug", "p"}, {"content", "body"}, {"extra", "x"}});
  auto list = client_.Skills(ctx_, 1, 24, "");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->skills.size(), 1u);
  EXPECT_EQ(list->total, 41);
  EXPECT_EQ(list->skills[0].downloads, 9007199254740993LL);
  EXPECT_EQ(list->skills[0].icon_url, "https://i/x.png");
  EXPECT_TRUE(list->skills[0].verified);
  // The record has no name, and a missing member decodes to its empty value rather than to an
  // error.
  EXPECT_EQ(list->skills[0].name, "");
  auto pack = client_.Expert(ctx_, "p");
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->skill_slugs.empty());
  EXPECT_EQ(pack->content, "body");
}

// The answer is its first JSON value, read through 8 MiB: what follows it is never looked at.
TEST_F(MarketClientTest, OnlyTheFirstJsonValueOfAnAnswerCounts) {
  const std::string pack = R"({"slug":"p","displayName":"P"})";
  struct Case {
    const char* name;
    std::string body;
  };
  // In the last case the pack ends after a few dozen bytes and the spaces push the final "{}" past
  // the limit, so a size check on the whole body would wrongly refuse it.
  for (const Case& c : std::vector<Case>{
           {"another value after it", pack + "\n{\"more\":1}"},
           {"text after it", pack + " trailing words"},
           {"a body past 8 MiB whose first value ends within", pack + std::string(kMaxJSONBytes, ' ') + "{}"},
       }) {
    SCOPED_TRACE(c.name);
    market_.Set("/api/v1/skillsets/p", Answer{.body = c.body});
    auto got = client_.Expert(ctx_, "p");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->display_name, "P");
  }
}

TEST_F(MarketClientTest, FailuresAnswer502WithTheMarketTexts) {
  const std::string html = "<!doctype html><html><body>maintenance</body></html>";
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort());
  struct Case {
    std::string name;
    // Runs right before the call. Nothing resets market_ between cases, so table order matters:
    // "pack 404" must precede the case that gives pack p an oversized body, and "download 404" the
    // one that gives s an empty archive.
    std::function<void()> arrange;
    std::function<std::pair<int, std::string>(const Client&)> call;
    int status;
    std::string message;  // the whole text, or its start when it ends in "："
  };
  // Each lambda reduces its call to a status and a message, so calls with different Result types
  // fit in one table.
  auto skills = [this](const Client& c) { return Failure(c.Skills(ctx_, 1, 24, "")); };
  auto pack = [this](const Client& c) { return Failure(c.Expert(ctx_, "p")); };
  auto experts = [this](const Client& c) { return Failure(c.Experts(ctx_, 1, 24, "")); };
  auto download = [this](const Client& c) { return Failure(c.DownloadSkill(ctx_, "s")); };
  // In the oversized JSON case the content string alone fills the limit, so the first value cannot
  // end within it and the answer counts as malformed. The cases that build their own Client ignore
  // the one passed in.
  const std::vector<Case> cases = {
      {"code 1", [&] { market_.SetJSON("/api/skills", Json{{"code", 1}, {"message", "维护中"}}); }, skills, 502,
       "Crestory 查询失败：维护中"},
      {"pack 404", [] {}, pack, 502, "Crestory 请求失败（HTTP 404）"},
      {"download 404", [] {}, download, 502, "Crestory 下载失败（HTTP 404）"},
      {"HTML page", [&] { market_.Set("/api/v1/skillsets", Answer{.body = html, .headers = {{"Content-Type", "text/html"}}}); },
       experts, 502, "Crestory 返回数据格式错误"},
      {"wrong member type", [&] { market_.SetSkills(Json::array({Json{{"downloads", "many"}}}), 1); }, skills, 502,
       "Crestory 返回数据格式错误"},
      {"JSON past 8 MiB",
       [&] { market_.SetJSON("/api/v1/skillsets/p", Json{{"slug", "p"}, {"content", std::string(kMaxJSONBytes, 'x')}}); },
       pack, 502, "Crestory 返回数据格式错误"},
      {"empty archive", [&] { market_.SetDownload("s", Answer{.body = ""}); }, download, 502, "Crestory 返回了空安装包"},
      {"unreachable list", [] {}, [&](const Client&) { return Failure(Client(closed).Experts(ctx_, 1, 24, "")); }, 502,
       "Crestory 连接失败："},
      {"unreachable download", [] {}, [&](const Client&) { return Failure(Client(closed).DownloadSkill(ctx_, "s")); },
       502, "下载 Skill 失败："},
      {"plain http elsewhere", [] {},
       [&](const Client&) { return Failure(Client("http://market.example").Skills(ctx_, 1, 24, "")); }, 502,
       "Crestory 连接失败：技能市场地址必须使用 https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto [status, message] = c.call(client_);
    EXPECT_EQ(status, c.status);
    // The test is for the full-width colon. "Crestory 连接失败：" ends in it, so only the start is
    // compared and some detail must follow, as that wording depends on the system. "Crestory
    // 查询失败：维护中" merely contains one and is compared whole.
    if (c.message.ends_with("：")) EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    else EXPECT_EQ(message, c.message);
  }
}

TEST_F(MarketClientTest, DownloadMustMatchTheDigestItCarries) {
  using Digest = fakes::SkillMarket::Digest;
  // A digest is optional: an archive without one is accepted, and only one that is present and
  // differs is refused.
  for (auto [digest, ok] : std::vector<std::pair<Digest, bool>>{
           {Digest::kNone, true}, {Digest::kRepr, true}, {Digest::kLegacy, true}, {Digest::kWrong, false}}) {
    market_.AddArchive("s", "archive bytes", digest);
    auto archive = client_.DownloadSkill(ctx_, "s");
    // Stops the test on a mismatch, so error() below is reached only when the download really
    // failed.
    ASSERT_EQ(archive.has_value(), ok) << static_cast<int>(digest);
    if (!ok) {
      EXPECT_EQ(archive.error().HTTPStatus(), 502);
      EXPECT_EQ(archive.error().message, "Crestory 安装包校验失败");
    }
  }
}

TEST(MarketDigest, HeaderForms) {
  const std::string body = "bytes";
  const std::string good = crypto::Base64Std(crypto::Sha256(body));
  // Well-formed base64 of a real SHA-256, so the cases using it fail on the comparison and not on
  // the syntax.
  const std::string bad = crypto::Base64Std(crypto::Sha256("else"));
  struct Case {
    std::string name, header, value;
    bool ok;
  };
  // Repr-Digest wraps its base64 in colons, while Digest carries it bare; a sha-256 entry in the
  // wrong form is a failure, not an absent digest. Entries for other algorithms are passed over,
  // header and algorithm names match in either case, and Content-Digest is not consulted, so even
  // a wrong value there passes.
  const std::vector<Case> cases = {
      {"dictionary with several algorithms", "repr-digest", "sha-512=:AAAA:, sha-256=:" + good + ":", true},
      {"only another algorithm", "Repr-Digest", "sha-512=:AAAA:", true},
      {"wrong sha-256", "Repr-Digest", "sha-256=:" + bad + ":", false},
      {"not a byte sequence", "Repr-Digest", "sha-256=" + good, false},
      {"not base64", "Digest", "SHA-256=%%%", false},
      {"instance digest, other case", "digest", "md5=xyz, sha-256=" + good, true},
      {"unrelated header", "Content-Digest", "sha-256=:" + bad + ":", true},
  };
  for (const auto& c : cases) {
    auto checked = CheckBodyDigest({{c.header, c.value}}, body);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
  }
  // The first header matches and the second does not, so a check that stopped at the first match
  // would accept this body.
  EXPECT_FALSE(CheckBodyDigest({{"Digest", "SHA-256=" + good}, {"Repr-Digest", "sha-256=:" + bad + ":"}}, body))
      << "every announced digest must match";
}

TEST(MarketAddress, HttpsOrLoopbackOnly) {
  // The decision rests on the parsed scheme and host, not on how the text begins. Whatever stands
  // before "@" is user information, so a loopback address there does not make the host loopback,
  // and a longer name that merely starts with one is not loopback either. https still needs a
  // host.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://market.example", true},       {"HTTPS://market.example/api", true},
      {"http://127.0.0.1:8080", true},        {"http://localhost", true},
      {"http://[::1]:9", true},               {"http://market.example", false},
      {"http://127.0.0.1.evil.example", false}, {"http://user@127.0.0.1:1/", true},
      {"http://127.0.0.1@evil.example/", false}, {"ftp://127.0.0.1", false},
      {"", false},                            {"https://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(MarketURLAllowed(url), ok) << url;
}

TEST(MarketRoleIds, PerUserAndLegacyForms) {
  // The literal ids pin the derivation. Roles are stored under these ids, so a changed formula
  // would no longer find the ones already installed.
  EXPECT_EQ(MarketRoleID(42, " writer "), "crestory_31852a302ec9b1b513713c85");
  EXPECT_EQ(LegacyMarketRoleID("writer"), "crestory_b93006774cbdd4b299389a03");
  EXPECT_NE(MarketRoleID(43, "writer"), MarketRoleID(42, "writer"));
  // "crestory_" is 9 characters and the hex part 24, together 33.
  EXPECT_EQ(MarketRoleID(42, "writer").size(), 33u);
}

TEST(MarketStripFrontmatter, Cases) {
  // Front matter counts only when the first line, after an optional byte order mark and with
  // spaces trimmed, is "---"; a later "---" or "..." closes it. Without a closing line the text is
  // kept. CRLF becomes LF and the result is trimmed, so a text of front matter alone gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\nname: x\n---\n\n# Role\nDo it.\n", "# Role\nDo it."},
      {"\xEF\xBB\xBF---\r\nname: x\r\n...\r\nBody\r\nline\r\n", "Body\nline"},
      {"  ---  \nname: x\n  ---\nBody", "Body"},
      {"---\nname: x\nno closing line\n", "---\nname: x\nno closing line"},
      {"  plain text  ", "plain text"},
      {"---\nname: only front matter\n---\n", ""},
      {"text\n---\nmore\n---\n", "text\n---\nmore\n---"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripFrontmatter(in), out) << in;
}

}  // namespace
}  // namespace orv::agent::skillmarket
