// The memory tools as the built-in runtime runs them: through the server's tool registry, for
// the session's owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "modules/agent/memory/core/memory_fixture.h"
#include "modules/agent/memory/core/tools.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/db/mapper.h"

namespace orv::test {
namespace {

namespace mem = agent::memory;

class MemoryToolsTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    session_ = AddSession(user_id_, [](agent::model::Session& s) { s.role_id = "default-assistant"; });
    root_ = agent::workspace::WorkspaceRootForSession(Ctx(), session_);
  }
  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  agent::kit::ToolExecutionResult Run(const std::string& tool, const Json& args) {
    return Ctx().Service<agent::kit::ToolRegistry>().ExecuteTool(Context::Background(), tool, args, session_);
  }
  // A successful call's JSON text, parsed.
  Json Ok(const std::string& tool, const Json& args) {
    auto r = Run(tool, args);
    EXPECT_TRUE(r.success) << tool << ": " << r.content;
    auto parsed = json::Parse(r.content);
    EXPECT_TRUE(parsed) << r.content;
    return parsed.value_or(Json());
  }
  std::string Refusal(const std::string& tool, const Json& args) {
    auto r = Run(tool, args);
    EXPECT_FALSE(r.success) << tool << ": " << r.content;
    return r.content;
  }
  int64_t Count(const std::string& table) {
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM " + table);
    return rows && !rows->empty() ? rows->front().Int("n") : -1;
  }
  size_t StoredFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(server_.StaticDir() + "/uploads/memories", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  agent::model::Session session_;
  std::string root_;
};

TEST_F(MemoryToolsTest, OfferedToTheBuiltinRuntimeInTheirSchemaForm) {
  Json schemas = Ctx().Service<agent::kit::ToolRegistry>().ToolSchemas(session_);
  std::map<std::string, Json> by_name;
  for (const auto& s : schemas) by_name[s["function"]["name"].get<std::string>()] = s["function"]["parameters"];
  ASSERT_TRUE(by_name.contains("memory_record") && by_name.contains("memory_query") && by_name.contains("memory_update"));
  for (const char* name : {"memory_record", "memory_query", "memory_update"}) {
    const Json& parameters = by_name[name];
    EXPECT_EQ(parameters.size(), 4u) << name << ": " << parameters;
    EXPECT_EQ(parameters["type"], "object") << name;
    EXPECT_EQ(parameters["additionalProperties"], false) << name;
  }
  EXPECT_EQ(by_name["memory_record"]["required"], Json::array({"content"}));
  EXPECT_EQ(by_name["memory_record"]["properties"]["attachment_paths"]["maxItems"], 9);
  EXPECT_EQ(by_name["memory_query"]["required"], Json::array());
  EXPECT_EQ(by_name["memory_update"]["properties"]["status"]["enum"], Json::array({"pending", "confirmed"}));
  std::vector<std::string> names;
  for (const auto& d : mem::ToolDefinitions()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"memory_record", "memory_query", "memory_update"}));
}

TEST_F(MemoryToolsTest, RecordThenQueryListsTheEntryWithItsFiles) {
  Put("notes/agenda.md", "# agenda <b>&</b>");
  Put("pic.png", "\x89PNG\r\n\x1a\n");
  Json e = Ok("memory_record", {{"content", "明天 10 点开会 #工作"},
                                {"reminder_at", "2025-03-15 10:00"},
                                {"attachment_paths", Json::array({"@notes/agenda.md", "/pic.png"})}});
  EXPECT_EQ(e["entry_type"], "reminder");
  EXPECT_EQ(e["tags"], Json::array({"工作"}));
  EXPECT_EQ(e["source"], "agent");
  EXPECT_EQ(e["session_id"], session_.session_id);
  EXPECT_EQ(e["role_id"], "default-assistant");
  ASSERT_EQ(e["attachments"].size(), 2u);
  EXPECT_EQ(e["attachments"][0]["file_name"], "agenda.md");
  EXPECT_EQ(e["attachments"][1]["mime_type"], "image/png");
  EXPECT_TRUE(e["attachments"][1].contains("thumbnail_url")) << "full attachment views";

  auto raw = Run("memory_query", Json::object());
  ASSERT_TRUE(raw.success) << raw.content;
  EXPECT_NE(raw.content.find("\n  \"items\": ["), std::string::npos) << "two-blank indentation";
  EXPECT_EQ(raw.content.find("<b>"), std::string::npos) << "HTML characters escaped";
  Json listed = *json::Parse(raw.content);
  EXPECT_EQ(listed["total"], 1);
  ASSERT_EQ(listed["items"].size(), 1u);
  const Json& item = listed["items"][0];
  EXPECT_EQ(item["id"], e["id"]);
  EXPECT_EQ(item["attachments"], Json::array({Json{{"file_name", "agenda.md"}, {"file_url", e["attachments"][0]["file_url"]}},
                                              Json{{"file_name", "pic.png"}, {"file_url", e["attachments"][1]["file_url"]}}}));
  // In the query's own text the short attachment list comes last.
  EXPECT_GT(raw.content.find("\"attachments\""), raw.content.find("\"updated_at\""));
}

TEST_F(MemoryToolsTest, RecordFailuresLeaveNothingBehind) {
  Put("a.txt", "a");
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("a.txt");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "记录内容不能为空"},
      {{{"content", 5}}, "记录内容不能为空"},
      {{{"content", "x"}, {"attachment_paths", ten}}, "每条记忆最多上传 9 个附件"},
      {{{"content", "x"}, {"attachment_paths", Json::array({"a.txt", "../../../../../../../../../../etc/hostname"})}},
       "添加附件 ../../../../../../../../../../etc/hostname 失败: 路径不在已授权文件夹内"},
      {{{"content", "x"}, {"memory_date", "yesterday"}}, "日期时间格式无效，请使用 YYYY-MM-DD HH:mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal("memory_record", c.args), c.error) << c.args;
  EXPECT_EQ(Count("agent_memory_entries"), 0);
  EXPECT_EQ(Count("agent_memory_attachments"), 0);
  EXPECT_EQ(StoredFiles(), 0u) << "the first copy is gone again";

  // Paths given as one text instead of a list: the entry without attachments.
  Json e = Ok("memory_record", {{"content", "x"}, {"attachment_paths", "a.txt"}});
  EXPECT_EQ(e["attachments"], Json::array());
}

TEST_F(MemoryToolsTest, QueryAndUpdateReadTheirArgumentsLeniently) {
  auto record = [&](const std::string& content, const std::string& date) {
    return Ok("memory_record", {{"content", content}, {"memory_date", date}})["id"].get<int64_t>();
  };
  const int64_t both = record("家 #工作 #生活", "2025-03-14 09:00");
  record("只 #工作", "2025-03-13 09:00");
  for (int i = 0; i < 25; ++i) record("n" + std::to_string(i), "2025-01-01 09:00");

  struct Case {
    Json args;
    size_t items;
    int64_t total;
  } cases[] = {
      {Json::object(), 20, 27},
      {{{"tags", "工作, 生活"}}, 1, 1},
      {{{"tags", Json::array({"#工作", 3})}}, 2, 2},
      {{{"limit", 0}}, 27, 27},
      {{{"limit", 2.9}, {"offset", "1"}}, 2, 27},
      {{{"limit", 300}}, 27, 27},
      {{{"status", "confirmed"}}, 0, 0},
  };
  for (const auto& c : cases) {
    Json page = Ok("memory_query", c.args);
    EXPECT_EQ(page["items"].size(), c.items) << c.args;
    EXPECT_EQ(page["total"], c.total) << c.args;
  }
  EXPECT_EQ(Refusal("memory_query", {{"start_date", "3/14"}}), "日期格式无效，请使用 YYYY-MM-DD");

  Json confirmed = Ok("memory_update", {{"id", static_cast<double>(both) + 0.9}, {"status", "confirmed"}, {"content", 7}});
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_EQ(confirmed["content"], "家 #工作 #生活") << "a value of the wrong type leaves the field alone";
  EXPECT_EQ(confirmed["memory_date"], "2025-03-14 09:00");
  EXPECT_EQ(Refusal("memory_update", {{"id", std::to_string(both)}, {"status", "confirmed"}}), "记忆不存在");
  EXPECT_EQ(Refusal("memory_update", {{"id", -4}}), "记忆不存在");

  agent::model::Session foreign = AddSession(other_id_);
  auto r = Ctx().Service<agent::kit::ToolRegistry>().ExecuteTool(Context::Background(), "memory_update",
                                                                  {{"id", both}, {"content", "stolen"}}, foreign);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "记忆不存在");

  auto unknown = mem::ToolCall(mem::Service(Ctx()), "memory_delete", Json::object(), session_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "未知记忆工具: memory_delete");
}

// Large stored memories reach the model cut: each content to its first characters (whole
// characters of any script, marked, with the length it holds), and a page to about its byte
// limit, saying how many entries it left out and where to go on.
TEST_F(MemoryToolsTest, QueryAnswersAreCutWhateverTheStoredEntriesHold) {
  mem::Service service(Ctx());
  auto store = [&](std::string content, const std::string& date) {
    auto made = service.Create(user_id_, {.content = std::move(content), .memory_date = date});
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
  };
  std::string han;
  for (int i = 0; i < 3000; ++i) han += "记";
  store(std::string(1 << 20, 'a') + " #big", "2025-03-03 09:00");
  store(han, "2025-03-02 09:00");
  store("short #big", "2025-03-01 09:00");

  const auto r = Run("memory_query", {{"limit", 3}});
  ASSERT_TRUE(r.success) << r.content.substr(0, 200);
  EXPECT_LT(r.content.size(), 16u * 1024) << "three entries, one of a megabyte";
  Json page = *json::Parse(r.content);
  ASSERT_EQ(page["items"].size(), 3u);
  const std::string marker(mem::kCutMarker);
  struct Case {
    std::string content;  // the answer's
    Json length;          // "content_length", null when the whole content is there
  } cases[] = {
      {std::string(2000, 'a') + marker, 1024 * 1024 + 5},
      {han.substr(0, 2000 * 3) + marker, 3000},
      {"short #big", nullptr},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Json& item = page["items"][i];
    EXPECT_EQ(item["content"], cases[i].content) << i;
    EXPECT_EQ(item.value("content_length", Json()), cases[i].length) << i;
  }
  EXPECT_EQ(Ok("memory_query", {{"tags", "big"}})["total"], 2) << "the tags come from the whole content";

  for (int i = 0; i < 40; ++i) store(han + std::to_string(i), "2025-01-01 09:00");
  const auto full = Run("memory_query", {{"limit", 40}, {"offset", 2}});
  ASSERT_TRUE(full.success);
  EXPECT_LT(full.content.size(), mem::kQueryResultBytes + 16 * 1024);
  Json cut = *json::Parse(full.content);
  const size_t shown = cut["items"].size();
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, 40u);
  EXPECT_EQ(cut["total"], 43);
  EXPECT_EQ(cut["note"], "结果超过 64 KiB，省略了本页后 " + std::to_string(40 - shown) + " 条记忆；用 offset=" +
                             std::to_string(2 + shown) + " 继续查询。");
  EXPECT_FALSE(Ok("memory_query", {{"limit", 5}}).contains("note"));
}

}  // namespace
}  // namespace orv::test
