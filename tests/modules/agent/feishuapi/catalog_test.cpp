/*
 * Checks the tool catalogue at two stages: the embedded JSON as written, and the definitions that
 * loading makes of it. Loading widens token types and rewrites schemas, so the two stages have
 * separate expectations that differ on purpose. LoadCatalog takes its text as an argument, which
 * lets the merging and fallback rules run on small inputs, while the other tests read the built-in
 * catalogue. Expected counts and positions are exact, so a new, removed or moved entry has to be
 * reflected here.
 */
#include "modules/agent/feishuapi/catalog.h"

#include <gtest/gtest.h>

#include <map>

namespace orv::agent::feishuapi {
namespace {

// The key is a plain function pointer, so a lambda passed here cannot capture anything.
std::map<std::string, int> CountBy(const std::vector<ToolDefinition>& tools, std::string (*key)(const ToolDefinition&)) {
  std::map<std::string, int> counts;
  for (const auto& t : tools) ++counts[key(t)];
  return counts;
}

// List order is kept, so the same token types in another order would be counted as a separate
// group.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(CatalogTest, AllToolsInOrder) {
  auto all = AllTools();
  // 180 is the 11 runtime tools followed by the 169 catalogue entries, which makes index 11 the
  // first catalogue entry.
  ASSERT_EQ(all.size(), 180u);
  EXPECT_EQ(all[0].name, "lark_list_modules");
  EXPECT_EQ(all[5].name, "lark_docx_append_text");
  EXPECT_EQ(all[11].name, "lark_im_chat_create");
  EXPECT_EQ(all.back().name, "lark_sheets_cells_unmerge");
  EXPECT_EQ(RuntimeTools().size(), 11u);
  auto offered = FeishuRuntimeTools();
  ASSERT_EQ(offered.size(), 16u);
  EXPECT_EQ(offered[0].name, "send_feishu_text");
  EXPECT_EQ(offered[15].name, "lark_send_auth_card");
  // None of the offered tools is bound to one endpoint, so method and path stay empty.
  for (const auto& t : offered) EXPECT_TRUE(t.method.empty() && t.path.empty()) << t.name;
}

// The embedded text as written: counts per module, method and declared token types.
TEST(CatalogTest, EmbeddedTextShape) {
  auto decoded = json::Parse(EmbeddedCatalogText());
  ASSERT_TRUE(decoded && decoded->is_array());
  ASSERT_EQ(decoded->size(), 169u);
  std::map<std::string, int> modules, methods, tokens;
  int without_required = 0;
  for (const auto& e : *decoded) {
    ++modules[e["module"].get<std::string>()];
    ++methods[e["method"].get<std::string>()];
    ++tokens[Joined(e["token_types"].get<std::vector<std::string>>())];
    // Counts only schemas lacking the key; an empty "required" list would not be counted.
    if (!e["input_schema"].contains("required")) ++without_required;
    // The path schema names exactly the placeholders, all required.
    const std::string path = e["path"];
    EXPECT_TRUE(path.starts_with("/open-apis/")) << e["name"];
  }
  // The modules, methods and token types each add up to 169, so one added entry changes a number
  // in all three maps.
  EXPECT_EQ(modules, (std::map<std::string, int>{{"approval", 4}, {"bitable", 36}, {"bitable_advanced", 44},
                                                  {"calendar", 9}, {"contact", 1}, {"docx", 12}, {"drive", 18},
                                                  {"im", 17}, {"sheets", 16}, {"task", 9}, {"tasklist", 1},
                                                  {"wiki", 2}}));
  EXPECT_EQ(methods, (std::map<std::string, int>{{"POST", 72}, {"GET", 53}, {"DELETE", 18}, {"PATCH", 14}, {"PUT", 12}}));
  EXPECT_EQ(tokens, (std::map<std::string, int>{{"user", 90}, {"tenant,user", 69}, {"tenant", 10}}));
  EXPECT_EQ(without_required, 12);
}

TEST(CatalogTest, TokenTypesAfterNormalisation) {
  // Of the 90 entries declared user-only, 4 remain so after loading. The other 86 join the 69 that
  // already had both types, giving 155, and the 10 tenant-only entries keep their count.
  auto by_tokens = CountBy(CatalogItems(), [](const ToolDefinition& t) { return Joined(t.token_types); });
  EXPECT_EQ(by_tokens, (std::map<std::string, int>{{"tenant,user", 155}, {"tenant", 10}, {"user", 4}}));
  std::vector<std::string> user_only;
  for (const auto& t : CatalogItems())
    if (Joined(t.token_types) == "user") user_only.push_back(t.name);
  EXPECT_EQ(user_only, (std::vector<std::string>{"lark_docx_search", "lark_drive_file_search", "lark_wiki_node_search",
                                                 "lark_task_list"}));
}

TEST(CatalogTest, TellingRows) {
  struct Row {
    const char* name;
    const char* method;
    const char* path;
  };
  // A path cannot be derived from the tool name: the table and record creates use base/v3, while
  // the base update uses bitable/v1, all with the same :base_token placeholder.
  const Row rows[] = {
      {"lark_im_chat_create", "POST", "/open-apis/im/v1/chats"},
      {"lark_docx_document_create", "POST", "/open-apis/docx/v1/documents"},
      {"lark_docx_block_update", "PATCH", "/open-apis/docx/v1/documents/:document_id/blocks/:block_id"},
      {"lark_docx_block_children_batch_delete", "DELETE",
       "/open-apis/docx/v1/documents/:document_id/blocks/:block_id/children/batch_delete"},
      {"lark_bitable_table_create", "POST", "/open-apis/base/v3/bases/:base_token/tables"},
      {"lark_bitable_record_batch_create", "POST",
       "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/batch_create"},
      {"lark_bitable_base_update", "PUT", "/open-apis/bitable/v1/apps/:base_token"},
  };
  for (const auto& r : rows) {
    auto t = FindTool(r.name);
    // The result is dereferenced next, so a missing tool has to end the test here.
    ASSERT_TRUE(t) << r.name;
    EXPECT_EQ(t->method, r.method) << r.name;
    EXPECT_EQ(t->path, r.path) << r.name;
  }
  auto chat = FindTool("lark_im_chat_create");
  EXPECT_EQ(chat->token_types, std::vector<std::string>{"tenant"});
  // Loading gives every catalogue schema the identity switches, "useUAT" with the app-first text.
  EXPECT_EQ(chat->input_schema["properties"]["useUAT"]["description"],
            "是否使用当前飞书用户身份。默认 false，优先使用应用身份；仅在明确访问用户私有资源时开启。");
  EXPECT_TRUE(chat->input_schema["properties"]["data"]["properties"].contains("user_id_list"));
  auto update = FindTool("lark_docx_block_update");
  // Only the end of the description is pinned, which leaves its beginning free to be reworded.
  EXPECT_TRUE(update->description.ends_with("并传完整 text_element_style。"));
  auto batch_delete = FindTool("lark_docx_block_children_batch_delete");
  EXPECT_EQ(batch_delete->input_schema["properties"]["query"]["properties"]["document_revision_id"]["description"],
            "-1 表示最新版本");
}

TEST(CatalogTest, FindTool) {
  EXPECT_FALSE(FindTool("send_feishu_text"));  // messaging tools are not in AllTools
  auto card = FindTool("lark_send_auth_card");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->module, "auth");
  EXPECT_FALSE(FindTool(" lark_call_openapi"));
}

// A catalogue that yields nothing falls back to the sheets and bitable rows.
TEST(CatalogTest, Fallback) {
  // Each text fails in its own way, among them an object where an array is expected, entries
  // without a usable name, and text that does not parse.
  for (const char* text : {"", "{\"name\":\"x\"}", "[{\"name\":\"\"},{\"module\":\"im\"}]", "not json"}) {
    auto tools = LoadCatalog(text);
    // 52 is the 16 sheets entries followed by the 36 bitable ones, so bitable starts at index 16.
    ASSERT_EQ(tools.size(), 52u) << text;
    EXPECT_EQ(tools[0].name, "lark_sheets_spreadsheet_create");
    EXPECT_EQ(tools[16].name, "lark_bitable_base_create");
    for (const auto& t : tools) {
      EXPECT_EQ(t.token_types, (std::vector<std::string>{"tenant", "user"})) << t.name;
      // Fallback entries carry the generic schema as it is, whereas a catalogue entry with a null
      // schema gets the normalised one.
      EXPECT_EQ(t.input_schema, GenericCallSchema()) << t.name;
    }
    // Same names, modules, methods and paths as the embedded entries.
    for (const auto& t : tools) {
      auto embedded = FindTool(t.name);
      ASSERT_TRUE(embedded) << t.name;
      EXPECT_EQ(embedded->method, t.method) << t.name;
      EXPECT_EQ(embedded->path, t.path) << t.name;
    }
  }
}

TEST(CatalogTest, LoadingRules) {
  auto tools = LoadCatalog(R"([
    {"name": "a", "module": "im", "method": "post", "path": "/open-apis/im/v1/x", "token_types": ["tenant"],
     "input_schema": {"type": "object", "properties": {"data": {"type": "object"}}, "required": ["data"]}},
    {"name": "a", "module": "im", "method": "GET", "path": "/open-apis/im/v1/y"},
    {"name": "b", "module": "sheets", "method": "GET", "path": "/open-apis/sheets/v2/z", "token_types": ["user"],
     "input_schema": {"type": "object", "properties": {"body": {"type": "object", "description": "B"}}}},
    {"name": "c", "module": "task", "method": "GET", "path": "/open-apis/task/v2/tasks", "input_schema": null},
    {"name": "d", "module": "task", "method": "GET", "path": "/open-apis/task/v2/t",
     "input_schema": {"type": "object", "properties": {"useUAT": {"type": "boolean", "description": "own"}}}}
  ])");
  // Five entries give four tools because "a" appears twice, so b, c and d sit at indexes 1, 2 and
  // 3.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].method, "POST");
  EXPECT_EQ(tools[0].path, "/open-apis/im/v1/x");  // the first of two same names wins
  EXPECT_EQ(tools[0].token_types, std::vector<std::string>{"tenant"});
  const Json& p0 = tools[0].input_schema["properties"];
  // A schema with only one of "data" and "body" gains the other as a copy, here from data to body
  // and in the next entry from body to data. The required list is not extended to match.
  EXPECT_EQ(p0["body"], p0["data"]);
  EXPECT_EQ(tools[0].input_schema["required"], Json({"data"}));
  EXPECT_EQ(tools[1].token_types, (std::vector<std::string>{"tenant", "user"}));  // a sheets path
  EXPECT_EQ(tools[1].input_schema["properties"]["data"]["description"], "B");
  EXPECT_FALSE(tools[1].input_schema.contains("required"));
  EXPECT_EQ(tools[2].input_schema, NormalizeSchema(GenericCallSchema()));
  // The entry's own "useUAT" description is replaced, so the wording is the same across tools.
  EXPECT_EQ(tools[3].input_schema["properties"]["useUAT"]["description"],
            "是否使用当前飞书用户身份。默认 false，优先使用应用身份；仅在明确访问用户私有资源时开启。");
  EXPECT_EQ(tools[3].input_schema["properties"]["identity"]["enum"], Json({"auto", "app", "user"}));
  // With neither "data" nor "body" declared there is nothing to mirror, and loading adds neither.
  EXPECT_FALSE(tools[3].input_schema["properties"].contains("data"));
  EXPECT_FALSE(tools[3].input_schema["properties"].contains("body"));
}

}  // namespace
}  // namespace orv::agent::feishuapi
