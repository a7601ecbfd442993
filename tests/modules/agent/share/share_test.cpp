// The file share link over real HTTP, without any token: the address it builds for each kind
// of request, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using ShareLinkTest = BackofficeTest;

struct ShareCase {
  std::string name;
  std::string body;
  int status;
  std::string answer;  // share_url, or the refusal's detail
};

TEST_F(ShareLinkTest, BuildsTheServingRoutesAddressOrRefuses) {
  const std::vector<ShareCase> cases = {
      {"back-slashes and surrounding slashes", R"({"file_path":"\\docs\\a.txt/","session_id":"s1"})", 200,
       "/api/agent/sessions/s1/workspace/files/docs/a.txt"},
      {"space and Chinese in a segment", R"({"file_path":"my docs/报告 1.md","session_id":"s1"})", 200,
       "/api/agent/sessions/s1/workspace/files/my%20docs/%E6%8A%A5%E5%91%8A%201.md"},
      {"characters a segment keeps or escapes", R"({"file_path":"a:b@c&d=e+f$g;h,i?j%k#l","session_id":"s1"})", 200,
       "/api/agent/sessions/s1/workspace/files/a:b@c&d=e+f$g%3Bh%2Ci%3Fj%25k%23l"},
      {"two dots as a folder", R"({"file_path":"a/../b.txt","session_id":"s1"})", 400, "文件路径不能为空"},
      {"two dots inside a name", R"({"file_path":"notes..txt","session_id":"s1"})", 400, "文件路径不能为空"},
      {"only slashes", R"({"file_path":" /\\/ ","session_id":"s1"})", 400, "文件路径不能为空"},
      {"path not a string", R"({"file_path":5,"session_id":"s1"})", 400, "请求参数错误：字段 \"file_path\" 应为 string"},
      {"no JSON at all", "file_path=a.txt", 400, "文件路径不能为空"},
      {"both missing: the path first", R"({"mode":"workspace"})", 400, "文件路径不能为空"},
      {"knowledge base without ids", R"({"file_path":"a.md","mode":"knowledge-base"})", 200,
       "/api/agent/knowledge-base/files/a.md"},
      {"knowledge base with both ids", R"({"file_path":"a.md","mode":"knowledge-base","user_id":"7 x","role_id":"r&1"})",
       200, "/api/agent/knowledge-base/files/a.md?role_id=r%261&user_id=7+x"},
      {"knowledge base with a role id only", R"({"file_path":"a.md","mode":"knowledge-base","role_id":"r1"})",
       200, "/api/agent/knowledge-base/files/a.md?role_id=r1"},
      {"a user id that is no text", R"({"file_path":"a.md","mode":"knowledge-base","role_id":"r1","user_id":7})",
       400, "请求参数错误：字段 \"user_id\" 应为 string"},
      {"mode in other letter case", R"({"file_path":"a.md","mode":"Knowledge-Base"})", 400, "会话 ID 不能为空"},
      {"session id with a slash inside", R"({"file_path":"a.md","session_id":"s/1"})", 400, "会话 ID 不能为空"},
      {"session id with a back-slash inside", R"({"file_path":"a.md","session_id":"s\\1"})", 400, "会话 ID 不能为空"},
      {"session id with two dots", R"({"file_path":"a.md","session_id":"s..1"})", 400, "会话 ID 不能为空"},
      {"session id with surrounding slashes", R"({"file_path":"a.md","session_id":" /s 1/ "})", 200,
       "/api/agent/sessions/s%201/workspace/files/a.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/agent/file/share", "", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Parse(r), Json({{"share_url", c.answer}}));
    } else {
      EXPECT_EQ(Detail(r), c.answer);
    }
  }
}

}  // namespace
}  // namespace orv::test
