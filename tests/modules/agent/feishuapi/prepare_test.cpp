/*
 * Checks how loosely shaped tool arguments are turned into the path, query and body of an API
 * call. A table gives the arguments and the three expected parts as JSON text, and
 * PrepareCallParams runs on each row with a tool definition, since some repairs depend on the
 * tool. A separate test covers how placeholder names are read from a path pattern.
 */
#include "modules/agent/feishuapi/prepare.h"

#include <gtest/gtest.h>

namespace orv::agent::feishuapi {
namespace {

// Sets just the name and the path; the other fields keep their defaults.
ToolDefinition Tool(std::string name, std::string path) {
  ToolDefinition t;
  t.name = std::move(name);
  t.path = std::move(path);
  return t;
}

struct Case {
  const char* what;
  ToolDefinition tool;
  const char* args;
  const char* path;
  const char* query;
  const char* body;  // "null" for none
};

TEST(PrepareCallParamsTest, Table) {
  // The empty path has no placeholders, so nothing moves out of the query and the general merging
  // rules show by themselves.
  const auto call = Tool("lark_call_openapi", "");
  // Its path has placeholders for spreadsheet_token and range. Values sent in the query by mistake
  // move to the path, but a name the path already holds is left alone: with P in the path and Q in
  // the query, both stay.
  const auto values_get = *FindTool("lark_sheets_values_get");
  // "root" as a block id, in any case and with spaces around it, becomes the document id when
  // there is one. In the body, content under the wrong key moves to the key of its block type:
  // type 4 with "text" becomes "heading2". Type 2 with "heading1" stays as it is.
  const auto children = *FindTool("lark_docx_block_children_create");
  // Shows that the "root" repair belongs to particular tools: here the block id goes through
  // unchanged.
  const auto batch_update = *FindTool("lark_docx_blocks_batch_update");
  // The two indexes may stand at the top level and are gathered into the body. A missing revision
  // becomes -1 in the query, while a given one such as 7 is kept.
  const auto batch_delete = *FindTool("lark_docx_block_children_batch_delete");
  const auto table_create = *FindTool("lark_bitable_table_create");
  // The columns are the sorted union of the field names, here A and B. The second record has no B
  // and gets null in that place, the record without "fields" gives no row, and the extra key "k"
  // is dropped.
  const auto record_batch = *FindTool("lark_bitable_record_batch_create");
  // Names are split at "|" and ",", trimmed and matched in any case, so "align|Folded, wrap" gives
  // 1, 3, 5. Numbers and unknown names stay, and repeats are kept: 4 and "language" give 4, 4.
  const auto block_update = *FindTool("lark_docx_block_update");
  // For the body, an object in "body" comes before "data", but an empty one gives way to it. A
  // wrapper is removed only if "data" is its single key and holds a non-empty object, so a real
  // field called "data" beside others is not lost.
  const Case cases[] = {
      {"path wins over path_params", call,
       R"({"path": {"spreadsheet_token": "a"}, "path_params": {"spreadsheet_token": "b", "range": "x"}})",
       R"({"spreadsheet_token": "a", "range": "x"})", "{}", "null"},
      {"a path text adds nothing", call, R"({"path": "/open-apis/x", "query_params": {"a": 1}, "query": {"b": 2}})",
       "{}", R"({"a": 1, "b": 2})", "null"},
      {"placeholders move out of the query", values_get,
       R"({"query": {"spreadsheet_token": "s", "range": "A1:B2", "valueRenderOption": "ToString"}})",
       R"({"spreadsheet_token": "s", "range": "A1:B2"})", R"({"valueRenderOption": "ToString"})", "null"},
      {"a name already in the path stays in the query", values_get,
       R"({"path": {"range": "P"}, "query": {"range": "Q"}})", R"({"range": "P"})", R"({"range": "Q"})", "null"},
      {"empty body falls to data", call, R"({"body": {}, "data": {"a": 1}})", "{}", "{}", R"({"a": 1})"},
      {"a lone data member unwraps", call, R"({"data": {"data": {"x": 1}}})", "{}", "{}", R"({"x": 1})"},
      {"an empty inner data stays", call, R"({"body": {"data": {}}})", "{}", "{}", R"({"data": {}})"},
      {"data beside other keys stays", call, R"({"body": {"data": {"x": 1}, "y": 2}})", "{}", "{}",
       R"({"data": {"x": 1}, "y": 2})"},
      {"a body of another kind is absent", call, R"({"body": [1], "data": "x"})", "{}", "{}", "null"},
      {"root block is the document", children, R"({"path": {"document_id": "D", "block_id": " Root "}})",
       R"({"document_id": "D", "block_id": "D"})", "{}", "null"},
      {"root without a document stays", children, R"({"path": {"block_id": "root"}})", R"({"block_id": "root"})", "{}",
       "null"},
      {"no block fix on batch_update", batch_update, R"({"path": {"document_id": "D", "block_id": "root"}})",
       R"({"document_id": "D", "block_id": "root"})", "{}", "null"},
      {"batch delete from the top level", batch_delete,
       R"({"path": {"document_id": "D", "block_id": "B"}, "start_index": 2, "end_index": 5})",
       R"({"document_id": "D", "block_id": "B"})", R"({"document_revision_id": -1})",
       R"({"start_index": 2, "end_index": 5})"},
      {"a given revision stays", batch_delete, R"({"query": {"document_revision_id": 7}, "body": {"start_index": 1}})",
       "{}", R"({"document_revision_id": 7})", R"({"start_index": 1})"},
      {"no default_view_name", table_create, R"({"data": {"name": "T", "fields": [], "default_view_name": "V"}})", "{}",
       "{}", R"({"name": "T", "fields": []})"},
      {"records become columns", record_batch,
       R"({"body": {"records": [{"fields": {"B": 1, "A": "x"}}, {"fields": {"A": "y"}}, {"record_id": "r"}], "k": 1}})",
       "{}", "{}", R"({"fields": ["A", "B"], "rows": [["x", 1], ["y", null]]})"},
      {"column shape unchanged", record_batch, R"({"body": {"fields": ["A"], "rows": [["x"]]}})", "{}", "{}",
       R"({"fields": ["A"], "rows": [["x"]]})"},
      {"block content under its type", children,
       R"({"body": {"children": [{"block_type": 4, "text": {"elements": []}}, {"block_type": 2, "heading1": {}}]}})",
       "{}", "{}", R"({"children": [{"block_type": 4, "heading2": {"elements": []}}, {"block_type": 2, "heading1": {}}]})"},
      {"text runs get every style flag", children,
       R"({"body": {"children": [{"block_type": 2, "text": {"elements": [{"text_run": {"content": "a", "text_element_style": {"bold": true}}}]}}]}})",
       "{}", "{}",
       R"({"children": [{"block_type": 2, "text": {"elements": [{"text_run": {"content": "a", "text_element_style": {"bold": true, "inline_code": false, "italic": false, "strikethrough": false, "underline": false}}}]}}]})"},
      {"style field names become codes", block_update,
       R"({"body": {"update_text_style": {"fields": "align|Folded, wrap", "style": {}}}})", "{}", "{}",
       R"({"update_text_style": {"fields": [1, 3, 5], "style": {}}})"},
      {"known codes and unknown names", block_update,
       R"({"body": {"update_text_style": {"fields": [4, "language", "bold"]}}})", "{}", "{}",
       R"({"update_text_style": {"fields": [4, 4, "bold"]}})"},
  };
  for (const auto& c : cases) {
    auto args = json::Parse(c.args);
    // Stops at a row whose arguments are not valid JSON, since args is dereferenced next.
    ASSERT_TRUE(args) << c.what;
    auto got = PrepareCallParams(*args, c.tool);
    // Sorting the keys means the order in which members were collected does not count. The order
    // inside arrays still does, as in the record columns.
    EXPECT_EQ(json::SortedKeys(got.path), *json::Parse(c.path)) << c.what;
    EXPECT_EQ(json::SortedKeys(got.query), *json::Parse(c.query)) << c.what;
    EXPECT_EQ(json::SortedKeys(got.body), *json::Parse(c.body)) << c.what;
  }
}

TEST(PrepareCallParamsTest, PlaceholderNames) {
  // Names come in path order and repeats are kept, so x appears twice. {z} is not in the colon
  // form, and :9 does not count because a name may not start with a digit.
  EXPECT_EQ(CallPathParamNames("/open-apis/a/:x/b/:y_1/:x/{z}/:9"), (std::vector<std::string>{"x", "y_1", "x"}));
}

}  // namespace
}  // namespace orv::agent::feishuapi
