/*
 * Runs the docx helper tools through ExecuteDocxHelper against a fake Feishu server and checks
 * both the answers and the requests that reached the server. Arguments go in as JSON, the client
 * sends its calls to the fake, and the fake's call log, recorded writes and stored children show
 * what happened to the document. That state lasts for a whole test, so later steps build on
 * earlier ones and some checks count just the calls made since a given point. A failed Result and
 * an answer whose "ok" is false are separate outcomes, and the tests pin which of the two a tool
 * gives.
 */
#include "modules/agent/feishuapi/docx.h"

#include <gtest/gtest.h>

#include "fakes/feishu_open_platform.h"

namespace orv::agent::feishuapi {
namespace {

using fakes::FeishuOpenPlatform;

constexpr const char* kDoc = "doxcnDoc";

class DocxHelperTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so open_ and tokens_ must stay above
  // client_, which takes the server's address and the token cache.
  DocxHelperTest() : client_(open_.URL(), tokens_) {}

  // Fills in kDoc only when the caller gave no "document_id", so a test can still pass a blank id
  // and have it reach the helper unchanged.
  Result<Json> Run(const std::string& tool, Json args) {
    if (!args.contains("document_id")) args["document_id"] = kDoc;
    return ExecuteDocxHelper(Context::Background(), client_, "tok", tool, args);
  }
  // The address stops at the document id, so the log is asked for deletions under this document
  // without naming the block whose children are removed.
  std::vector<FeishuOpenPlatform::Call> Deletes() const {
    return open_.CallsOf("DELETE", std::string("/open-apis/docx/v1/documents/") + kDoc);
  }
  std::vector<FeishuOpenPlatform::DescendantWrite> Writes() const { return open_.DescendantWrites(); }
  // The block types of the one write so far.
  std::vector<int> WrittenTypes() const {
    // Stays empty unless there was exactly one write, so a missing or an extra write fails the
    // caller's comparison instead of being read as the wrong block list.
    std::vector<int> types;
    auto writes = Writes();
    if (writes.size() != 1) return types;
    for (const auto& d : writes[0].body["descendants"]) types.push_back(d["block_type"].get<int>());
    return types;
  }
  // Gives six children at indexes 0 to 5. Types 4 and 5 are headings of level 2 and 3, and type 2
  // is plain text, so A holds the subsection B and ends where C begins at index 4.
  void SetSections() {
    open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(4, "A 概述"), FeishuOpenPlatform::DocBlock(2, "t1"),
                                         FeishuOpenPlatform::DocBlock(5, "B"), FeishuOpenPlatform::DocBlock(2, "t2"),
                                         FeishuOpenPlatform::DocBlock(4, "C"), FeishuOpenPlatform::DocBlock(2, "t3")}));
  }

  FeishuOpenPlatform open_;
  TenantTokenCache tokens_;
  Client client_;
};

TEST_F(DocxHelperTest, AppendText) {
  struct Case {
    Json args;
    std::vector<int> types;
    Json index;  // null: no "index" in the body
  };
  // A heading's block type is its level plus 2. Level 12 is capped at 9 and gives type 11, while
  // 2.9 is cut to 2 and gives type 4. A level sent as the text "2" is not taken as a number, so
  // plain paragraphs of type 2 result, and the line holding just spaces makes no block. An index
  // of 0 must still be sent, and 3.5 is cut to 3.
  const std::vector<Case> cases = {
      {{{"text", "Title"}, {"heading_level", 12}}, {11}, nullptr},
      {{{"text", "a\n\n  \n b"}, {"heading_level", "2"}}, {2, 2}, nullptr},
      {{{"text", "top"}, {"index", 0}}, {2}, 0},
      {{{"text", "x"}, {"heading_level", 2.9}, {"index", 3.5}}, {4}, 3},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the count at one write, whatever the earlier cases sent.
    FeishuOpenPlatform open;
    TenantTokenCache tokens;
    Client client(open.URL(), tokens);
    Json args = c.args;
    // The padding checks that the id is trimmed: the answer below must name kDoc without the
    // spaces.
    args["document_id"] = std::string(" ") + kDoc + " ";
    auto answer = ExecuteDocxHelper(Context::Background(), client, "tok", "lark_docx_append_text", args);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["document_id"], kDoc);
    auto writes = open.DescendantWrites();
    ASSERT_EQ(writes.size(), 1u) << c.args;
    EXPECT_TRUE(writes[0].problems.empty());
    EXPECT_EQ(writes[0].raw_query, "document_revision_id=-1");
    std::vector<int> types;
    for (const auto& d : writes[0].body["descendants"]) types.push_back(d["block_type"].get<int>());
    EXPECT_EQ(types, c.types) << c.args;
    // Turns a missing "index" into null, so a body that leaves it out can be told from one that
    // sends 0.
    EXPECT_EQ(writes[0].body.contains("index") ? writes[0].body["index"] : Json(nullptr), c.index) << c.args;
  }
  auto empty = Run("lark_docx_append_text", {{"text", "  "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "text 不能为空");
}

TEST_F(DocxHelperTest, AppendMarkdownAnswer) {
  // The heading and the table are the two top-level blocks. The descendants also count what lies
  // inside the table: 1 heading, 1 table, 4 cells and 4 cell texts make 10.
  auto answer = Run("lark_docx_append_markdown", {{"markdown", "# H\n\n| a | b |\n|---|---|\n| 1 | 2 |"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["converter"], "orvane-markdown");
  EXPECT_EQ((*answer)["block_count"], 2);
  EXPECT_EQ((*answer)["descendant_count"], 10);
  EXPECT_EQ((*answer)["result"]["code"], 0);
  ASSERT_EQ(Writes().size(), 1u);
  // The message after << is evaluated only when the check fails, so reading problems[0] does not
  // touch an empty list on a passing run.
  EXPECT_TRUE(Writes()[0].problems.empty()) << Writes()[0].problems[0];
  EXPECT_TRUE(Writes()[0].children_before_parents);
  // Cells and their texts hang below the table, so the document itself gains 2 children and not
  // 10.
  EXPECT_EQ(open_.DocumentChildren(kDoc).size(), 2u);
}

TEST_F(DocxHelperTest, ReplaceText) {
  // The block says "old" but the document's plain text says "hello old world". The write checked
  // below holds "hello new world", which shows that the replacement works on the plain text and
  // not on the block contents.
  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(2, "old")}), "hello old world");
  // Text that is not found is an ordinary answer with "ok" false, not an error, and it must come
  // back before anything is deleted or written.
  auto unchanged = Run("lark_docx_replace_text", {{"old_text", "missing"}, {"new_text", "x"}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, Json({{"ok", false}, {"replaced_count", 0}, {"message", "未找到 old_text，文档未修改。"}}));
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Writes().empty());

  auto replaced = Run("lark_docx_replace_text", {{"old_text", "old"}, {"new_text", "new"}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["deleted_count"], 1);
  EXPECT_EQ((*replaced)["note"], "该工具基于纯文本替换，会将文档重写为普通文本块。");
  EXPECT_EQ((*replaced)["block_count"], 1);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].body["descendants"][0]["text"]["elements"][0]["text_run"]["content"], "hello new world");
  // The rewritten text goes in at index 0, since the old children have been deleted by then.
  EXPECT_EQ(Writes()[0].body["index"], 0);

  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(2, "all")}), "all");
  auto emptied = Run("lark_docx_replace_text", {{"old_text", "all"}, {"new_text", ""}});
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message, "写入内容为空");
  EXPECT_TRUE(open_.DocumentChildren(kDoc).empty());  // cleared, nothing written
}

TEST_F(DocxHelperTest, ClearAndWrite) {
  // No document was set up, so there are no children to remove. The tool must then skip the DELETE
  // call and not send an empty range.
  auto fresh = Run("lark_docx_clear_and_write", {{"content", "# New"}, {"format", "TEXT"}});
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ((*fresh)["deleted_count"], 0);
  EXPECT_TRUE(Deletes().empty());
  EXPECT_EQ(WrittenTypes(), std::vector<int>{3});  // "TEXT" is not "text": Markdown

  Json many = Json::array();
  // With a page size of 500, 1200 children take three listings of 500, 500 and 200. The last one
  // therefore carries page_token=1000.
  for (int i = 0; i < 1200; ++i) many.push_back(FeishuOpenPlatform::DocBlock(2, std::to_string(i)));
  open_.SetDocument(kDoc, many);
  // The first rewrite in this test has already listed the document, so its calls are subtracted
  // before the three pages are counted.
  const size_t listed_before = open_.CallsOf("GET", std::string("/open-apis/docx/v1/documents/") + kDoc).size();
  auto rewritten = Run("lark_docx_clear_and_write", {{"content", "plain *text*"}, {"format", "text"}});
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_EQ((*rewritten)["deleted_count"], 1200);
  const auto listings = open_.CallsOf("GET", std::string("/open-apis/docx/v1/documents/") + kDoc);
  ASSERT_EQ(listings.size() - listed_before, 3u);
  EXPECT_EQ(listings.back().raw_query,
            "document_revision_id=-1&page_size=500&page_token=1000&with_descendants=false");
  ASSERT_EQ(Deletes().size(), 1u);
  // One call removes the whole range. The end index is exclusive, so 0 to 1200 covers children 0
  // to 1199.
  EXPECT_EQ(Deletes()[0].json, Json({{"end_index", 1200}, {"start_index", 0}}));
  const Json children = open_.DocumentChildren(kDoc);
  ASSERT_EQ(children.size(), 1u);
  // The asterisks survive because the format "text" skips the Markdown conversion.
  EXPECT_EQ(children[0]["text"]["elements"][0]["text_run"]["content"], "plain *text*");
}

// A text that would make more than one write may hold is refused before the document is
// cleared or anything is sent.
TEST_F(DocxHelperTest, AnOversizeTextLeavesTheDocumentAsItWas) {
  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(2, "keep")}), "keep");
  // Builds a table with a header row of 4002 cells and no body rows, which is the "1 行 × 4002 列"
  // named in the expected error.
  std::string wide_table = "|";
  for (int i = 0; i < 4002; ++i) wide_table += " x |";
  wide_table += "\n|---|\n";
  std::string many_paragraphs;
  // Blank lines separate the paragraphs, so this makes 10001 blocks of one letter each: the block
  // count is too large, not the length of a paragraph.
  for (int i = 0; i < 10001; ++i) many_paragraphs += "p\n\n";
  struct Case {
    std::string tool;
    Json args;
    std::string error_start;
  };
  // The cases share one document on purpose. If one of them cleared it before refusing, the child
  // count after the loop would no longer be 1. The replace case needs "keep" in the plain text, or
  // it would stop at the not-found answer and never reach the size check.
  const std::vector<Case> cases = {
      {"lark_docx_clear_and_write", {{"content", wide_table}}, "Markdown 表格过大：1 行 × 4002 列"},
      {"lark_docx_append_markdown", {{"markdown", wide_table}}, "Markdown 表格过大："},
      {"lark_docx_clear_and_write", {{"content", many_paragraphs}, {"format", "text"}}, "写入内容过多："},
      {"lark_docx_replace_text", {{"old_text", "keep"}, {"new_text", many_paragraphs}}, "写入内容过多："},
  };
  for (const auto& c : cases) {
    auto r = Run(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << c.tool << ": " << r.error().message;
  }
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(open_.DocumentChildren(kDoc).size(), 1u);
}

TEST_F(DocxHelperTest, RefusedListingStopsBeforeAnyChange) {
  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(2, "keep")}));
  open_.Script("GET", std::string("/open-apis/docx/v1/documents/") + kDoc + "/blocks/" + kDoc + "/children",
               FeishuOpenPlatform::Refused(99, "no permission"));
  for (const char* tool : {"lark_docx_clear_and_write", "lark_docx_delete_section_by_heading"}) {
    // Both tools get the same arguments: the first reads "content" and the second "heading_text".
    // Both have to list the children first, so the scripted refusal stops them before a deletion
    // or a write.
    auto r = Run(tool, {{"content", "x"}, {"heading_text", "keep"}});
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().message, "飞书文档接口失败: code=99 msg=no permission");
  }
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Writes().empty());

  open_.Script("POST", std::string("/open-apis/docx/v1/documents/") + kDoc + "/blocks/" + kDoc + "/descendant",
               FeishuOpenPlatform::Refused(1770002, "bad"));
  // A refused write is reported differently from a refused listing: the call succeeds, and the
  // server's code comes back under "result" beside "ok" false. A caller that checks only for an
  // error would miss it.
  auto refused_write = Run("lark_docx_append_text", {{"text", "x"}});
  ASSERT_TRUE(refused_write);
  EXPECT_EQ((*refused_write)["ok"], false);
  EXPECT_EQ((*refused_write)["result"]["code"], 1770002);
}

TEST_F(DocxHelperTest, DeleteSectionByHeading) {
  struct Case {
    Json args;
    int start;
    int end;
  };
  // A section runs from its heading to the next heading of the same or a higher level, with the
  // end exclusive. A covers 0 to 4, since B is one level lower and does not end it. B stops at C,
  // and C runs to the end of the document at 6. Part of a heading's text is enough to match, as
  // "A" finds "A 概述", and occurrence 0 counts as the first.
  const std::vector<Case> cases = {
      {{{"heading_text", "A"}}, 0, 4},
      {{{"heading_text", "B"}}, 2, 4},
      {{{"heading_text", "C"}}, 4, 6},
      {{{"heading_text", "C"}, {"occurrence", 0}}, 4, 6},
      {{{"heading_text", "t"}}, 0, 0},  // only in text blocks: no heading matches
  };
  for (const auto& c : cases) {
    // The previous case deleted blocks, so the document is set again to make the expected indexes
    // hold.
    SetSections();
    const size_t before = Deletes().size();
    auto r = Run("lark_docx_delete_section_by_heading", c.args);
    ASSERT_TRUE(r) << r.error().message;
    if (c.args.value("heading_text", "") == "t") {
      EXPECT_EQ(*r, Json({{"ok", false}, {"message", "未找到匹配标题，未删除任何内容。"}, {"heading_text", "t"}}));
      EXPECT_EQ(Deletes().size(), before);
      continue;
    }
    ASSERT_EQ(Deletes().size(), before + 1) << c.args;
    EXPECT_EQ(Deletes().back().json, Json({{"end_index", c.end}, {"start_index", c.start}})) << c.args;
    EXPECT_EQ((*r)["deleted_direct_child_count"], c.end - c.start);
  }

  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(3, "Plan 1"), FeishuOpenPlatform::DocBlock(4, "Plan x"),
                                       FeishuOpenPlatform::DocBlock(3, "Plan 2"), FeishuOpenPlatform::DocBlock(2, "body")}));
  // The second match is "Plan x" at index 1. The level 1 heading "Plan 2" at index 2 ends its
  // section, so one block goes.
  auto second = Run("lark_docx_delete_section_by_heading", {{"heading_text", "Plan"}, {"occurrence", 2}});
  ASSERT_TRUE(second && (*second)["ok"] == true);
  EXPECT_EQ(Deletes().back().json, Json({{"end_index", 2}, {"start_index", 1}}));
  // Works on what the last deletion left: "Plan 1", "Plan 2" and "body". An occurrence of -3
  // counts as the first, and "Plan 2" now stands at index 1, so the range is 0 to 1.
  auto first = Run("lark_docx_delete_section_by_heading", {{"heading_text", "Plan"}, {"occurrence", -3}});
  ASSERT_TRUE(first);
  EXPECT_EQ(Deletes().back().json, Json({{"end_index", 1}, {"start_index", 0}}));
  open_.SetDocument(kDoc, Json::array({FeishuOpenPlatform::DocBlock(3, "Plan 1"), FeishuOpenPlatform::DocBlock(4, "Plan x"),
                                       FeishuOpenPlatform::DocBlock(2, "body"), FeishuOpenPlatform::DocBlock(3, "End")}));
  // With heading_level 2 the level 1 heading "Plan 1" is passed over although its text matches.
  // "Plan x" starts the range at 1 and "End" closes it at 3.
  auto level = Run("lark_docx_delete_section_by_heading", {{"heading_text", "Plan"}, {"heading_level", 2}});
  ASSERT_TRUE(level);
  EXPECT_EQ(Deletes().back().json, Json({{"end_index", 3}, {"start_index", 1}}));
}

TEST_F(DocxHelperTest, ArgumentErrors) {
  // These inputs must be refused before any request goes out. The second Markdown case is not
  // blank but holds just a front matter block, which leaves nothing to write and so gives another
  // message than the blank one.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"lark_docx_append_markdown", {{"markdown", " "}}, "markdown 不能为空"},
      {"lark_docx_append_markdown", {{"markdown", "---\na: 1\n---\n"}}, "写入内容为空"},
      {"lark_docx_append_text", {{"text", "x"}, {"document_id", " "}}, "document_id 不能为空"},
      {"lark_docx_replace_text", {{"old_text", ""}}, "document_id/old_text 不能为空"},
      {"lark_docx_clear_and_write", {{"content", ""}}, "document_id/content 不能为空"},
      {"lark_docx_delete_section_by_heading", {{"heading_text", " "}}, "document_id/heading_text 不能为空"},
      {"lark_docx_rename", {}, "未知 docx helper: lark_docx_rename"},
  };
  for (const auto& [tool, args, text] : cases) {
    auto r = Run(tool, args);
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().message, text) << tool;
  }
  auto no_token = ExecuteDocxHelper(Context::Background(), client_, " ", "lark_docx_append_text", {{"text", "x"}});
  EXPECT_EQ(no_token.error().message, "飞书访问令牌为空");
  // One check covers the whole test: none of the refused calls, the blank token included, may have
  // reached the server, not even to fetch a token.
  EXPECT_TRUE(open_.Calls().empty());
}

}  // namespace
}  // namespace orv::agent::feishuapi
