/*
 * Checks the system prompt text, both block by block and as a whole. The plain TEST cases hand a
 * parsed session config straight to ChannelPrompt or WorkspaceFilePrompt, while the PromptTest
 * cases build a full prompt from a database, a Session and the prompt sources a test has put into
 * the module context. Full prompts are compared byte for byte, so a changed word, line break or
 * block order shows up here. Tests about the later blocks first cut the prompt after the
 * chat-history block and compare the rest alone. Rows and sources have to be in place before
 * Build, which works from the state it finds.
 */
#include "modules/agent/runtime/zede/prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/contract/context.h"
#include "modules/agent/model/mcp_server.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/workspace/workspace.h"
#include "modules/agent/runtime/zede/json_text.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace zede = agent::zede;
using agent::model::Session;

#if defined(_WIN32)
constexpr char kOSLine[] = "当前操作系统：windows，命令工具会在当前会话工作区内执行。";
#elif defined(__APPLE__)
constexpr char kOSLine[] = "当前操作系统：darwin，命令工具会在当前会话工作区内执行。";
#else
// Every platform that is neither Windows nor Apple is expected to call itself linux.
constexpr char kOSLine[] = "当前操作系统：linux，命令工具会在当前会话工作区内执行。";
#endif

// Everything after the OS line of a web session "s-web-1" with no role, own prompt or resources.
constexpr char kPlainWebPrompt[] = R"(请灵活使用可用工具完成任务；当没有专用工具但命令行能完成时，可以使用 bash 工具执行合适的本机命令。
# 定时任务
可用工具：create_scheduled_task、list_scheduled_tasks、cancel_scheduled_task。用户要求稍后提醒、指定时间执行或周期执行时，必须实际创建定时任务，不要只在回复中口头答应。任务触发时，系统会把触发指令作为当前会话的新消息重新唤醒你。
# Web 对话模式
当前是在 Web 管理端中与用户对话。普通回复请直接输出正文，系统会自动把最终回复展示给用户。
不要为了普通回复额外调用发送消息工具；只有当前会话明确提供外部通道工具且用户要求发送到外部渠道时，才使用对应工具。
# 工作区文件展示
用户消息或最终回复中出现 `@相对路径` 时，`@` 是工作区文件引用标记，不属于真实文件路径。
例如 `@uploaded/pasted-image.png` 表示当前工作区下的 `uploaded/pasted-image.png` 文件。
当你生成、修改或引用工作区文件时，请使用相对路径；图片、HTML、PDF、Markdown 等文件前端会根据路径渲染或预览。用于展示的 `@相对路径` 必须独占一行，且不得被任何 Markdown 语法包裹。
# 聊天记录检索
可用聊天记录工具：chat_sessions_overview、chat_people_overview、chat_search、chat_message_context。
当前正在对话的会话ID: s-web-1。
chat_sessions_overview 用于先找会话或群聊；chat_people_overview 用于按人名找 role_id；chat_search 用于搜索或筛选消息摘要；chat_message_context 用于按 message_id 展开详情和上下文。
chat_people_overview、chat_search、chat_message_context 默认 current_session_only=true，只查当前正在对话的会话。
全局/跨会话搜索：传 current_session_only=false，不要传 session_id。
指定某个会话搜索：传 session_id，不要设置 current_session_only=true。
当前会话搜索：不传 session_id，保持默认 current_session_only=true。
当用户按具体人名查聊天记录时，先用 chat_people_overview 根据人名、会话或群聊定位 role_id；存在重名时优先用 sender_role_id 精确搜索，不要只靠 sender_name 猜测。
当用户问“某人某段时间说过什么”时，chat_search 的 query 可以留空，使用 sender_role_id、start_date、end_date、session_id/session_type/current_session_only 直接筛选消息。
chat_search 的 query 支持空格分隔多个关键词，工具会按多个关键词任意命中搜索，不需要为每个关键词分别调用一次。
典型流程：找群聊 -> chat_sessions_overview；找某人 -> chat_people_overview；查消息 -> chat_search；看上下文 -> chat_message_context。
除非你明确需要分析工具调用过程，否则不要在聊天记录工具中启用 include_tool_messages。
当前没有配置可用 MCP 服务，不要为了检查 MCP 能力而调用 MCP 相关工具。)";

// The last line of the chat-history block, with its newline, so that a cut after it lands on the
// first character of the next block. It has to match the same line in kPlainWebPrompt.
constexpr char kChatHistoryEnd[] = "除非你明确需要分析工具调用过程，否则不要在聊天记录工具中启用 include_tool_messages。\n";
// The same text that closes kPlainWebPrompt; it stands for a user without an enabled MCP server.
constexpr char kNoMCPLine[] = "当前没有配置可用 MCP 服务，不要为了检查 MCP 能力而调用 MCP 相关工具。";

// The lines of a block, for looking at one of them.
std::vector<std::string> LinesOf(const std::string& text) { return str::Split(text, "\n"); }

// What the prompt holds after the chat-history block.
std::string AfterChatHistory(const std::string& prompt) {
  const size_t at = prompt.find(kChatHistoryEnd);
  if (at == std::string::npos) {
    // ADD_FAILURE records the failure without returning, which a function with a result needs. The
    // empty string then fails the caller's comparison as well.
    ADD_FAILURE() << "no chat-history block in:\n" << prompt;
    return {};
  }
  // The string_view leaves out the terminating null; sizeof would cut off one character of the
  // next block.
  return prompt.substr(at + std::string_view(kChatHistoryEnd).size());
}

// A path that does not exist makes stat fail and so counts as no directory; a plain file does too.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives each test a fresh seeded database, a module context over it and a temporary folder. Tests
// add roles, servers and sources, then compare what Build returns.
class PromptTest : public SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    mc_.db = db_;
    // Servers left over from the seed would change the MCP line that the exact comparisons expect.
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_mcp_servers"));
  }

  // User 7 is also the default owner in AddRole and AddMCPServer, so rows added without an owner
  // belong to this session. The empty config names no source, which makes it a web session.
  static Session WebSession() {
    Session s;
    s.session_id = "s-web-1";
    s.user_id = 7;
    s.config_json = "{}";
    return s;
  }

  // A personal role, by default of the user of WebSession.
  void AddRole(const std::string& role_id, const std::string& prompt, int64_t owner = 7) {
    agent::model::Role r;
    r.role_id = role_id;
    r.name = role_id;
    r.prompt = prompt;
    r.created_by = owner;
    // is_shared is not among the written columns, so the row keeps the table's default and the
    // role stays private until a test updates it.
    ASSERT_TRUE(db::InsertColumns(*db_, agent::model::RoleModel(), r, {"role_id", "name", "prompt", "created_by"}));
  }

  // is_enabled is written explicitly, so a false reaches the row instead of the column's default.
  void AddMCPServer(const std::string& name, bool enabled, int64_t user_id = 7) {
    agent::model::McpServer m;
    m.name = name;
    m.server_type = "stdio";
    m.is_enabled = enabled;
    m.user_id = user_id;
    ASSERT_TRUE(db::InsertColumns(*db_, agent::model::McpServerModel(), m,
                                  {"name", "server_type", "is_enabled", "user_id"}));
  }

  // Sources live in this test's own module context, so a test starts with none and one test's
  // sources do not reach the next.
  void Install(zede::PromptSource source) { mc_.Service<zede::PromptSources>().Add(std::move(source)); }

  std::string Build(const Session& s) { return zede::BuildSystemPrompt(mc_, s); }

  orv::contract::ModuleContext mc_;
  TempDir dir_;
};

TEST_F(PromptTest, PlainWebSessionIsExactlySevenBlocks) {
  // Full equality also pins the joints: one newline between the OS line and the rest, and none at
  // the end.
  EXPECT_EQ(Build(WebSession()), std::string(kOSLine) + "\n" + kPlainWebPrompt);
}

TEST_F(PromptTest, ConfigThatDoesNotDecodeCountsAsWeb) {
  // In turn: empty text, text that is not JSON, JSON that is not an object, a source that is not
  // text, and a source the prompt has no channel for. All five have to give the plain web prompt.
  for (const std::string config : {"", "not json", "[1,2]", R"({"source":5})", R"({"source":"telegram"})"}) {
    Session s = WebSession();
    s.config_json = config;
    EXPECT_EQ(Build(s), std::string(kOSLine) + "\n" + kPlainWebPrompt) << config;
  }
}

TEST(PromptChannel, ChatChannelKindAndLabel) {
  struct Case {
    std::string config;
    std::string heading;  // first line
    std::string kind;     // third line
  };
  // Only the exact word group, once trimmed, means a group chat: " group " counts, "Group" and
  // "single" do not, and no value at all means a private chat. The row with peer_type "single" and
  // chat_type "group" comes out private, so peer_type is looked at before chat_type.
  for (const Case& c : std::vector<Case>{
           {R"({"source":"qq","peer_type":"group"})", "# QQ渠道模式", "当前会话类型：群聊。"},
           {R"({"source":"qq","peer_type":"","chat_type":"group"})", "# QQ渠道模式", "当前会话类型：群聊。"},
           {R"({"source":"qq"})", "# QQ渠道模式", "当前会话类型：私聊。"},
           // blank and non-text values are passed over; the first one with text decides
           {R"({"source":"weixin","peer_type":"  ","wecom_chat_type":" group "})", "# 微信渠道模式",
            "当前会话类型：群聊。"},
           {R"({"source":"weixin","peer_type":3,"chat_type":"group"})", "# 微信渠道模式", "当前会话类型：群聊。"},
           {R"({"source":"wecom","peer_type":"single","chat_type":"group"})", "# 企业微信渠道模式",
            "当前会话类型：私聊。"},
           {R"({"source":"wecom","wecom_chat_type":"group"})", "# 企业微信渠道模式", "当前会话类型：群聊。"},
           {R"({"source":"wecom","chat_type":"Group"})", "# 企业微信渠道模式", "当前会话类型：私聊。"},
       }) {
    const auto lines = LinesOf(zede::ChannelPrompt(J(c.config)));
    // Asserted before indexing, since a shorter block would make lines[2] read past the end.
    // Private and group chats both have seven lines.
    ASSERT_EQ(lines.size(), 7u) << c.config;
    EXPECT_EQ(lines[0], c.heading) << c.config;
    EXPECT_EQ(lines[2], c.kind) << c.config;
  }
}

// Pins the full wording that the table above samples only by its first and third line.
TEST(PromptChannel, QQGroupBlockWhole) {
  EXPECT_EQ(zede::ChannelPrompt(J(R"({"source":"qq","peer_type":"group"})")),
            "# QQ渠道模式\n"
            "当前会话来自QQ，不是 Web 管理端。\n"
            "当前会话类型：群聊。\n"
            "需要向用户提问或补充信息时，直接在最终回复中用普通文本提问并结束当前轮次；不要调用 "
            "AskUserQuestion、ask、clarify 或其他交互式提问工具。\n"
            "普通最终回复请直接输出正文，OrvaneAI 会自动发送回当前会话，不要额外调用发送消息工具。\n"
            "群聊消息会附带发送者和会话名称，回复时应结合这些身份信息。\n"
            "用户要求发送文件时使用 send_channel_file，要求发送图片时使用 send_channel_image。");
}

TEST(PromptChannel, FeishuKind) {
  struct Case {
    std::string config;
    std::string kind;
  };
  // Here "topic" counts as a group as well, while "p2p", an empty, a numeric and a missing
  // chat_type all fall back to a private chat.
  for (const Case& c : std::vector<Case>{
           {R"({"source":"feishu","chat_type":"group"})", "群聊"},
           {R"({"source":"feishu","chat_type":"topic"})", "群聊"},
           {R"({"source":"feishu","chat_type":"p2p"})", "私聊"},
           {R"({"source":"feishu","chat_type":""})", "私聊"},
           {R"({"source":"feishu","chat_type":1})", "私聊"},
           {R"({"source":"feishu"})", "私聊"},
       }) {
    const auto lines = LinesOf(zede::ChannelPrompt(J(c.config)));
    // Nine lines is the block without any optional line; the tests below count on from there.
    ASSERT_EQ(lines.size(), 9u) << c.config;
    EXPECT_EQ(lines[2], "当前飞书会话类型：" + c.kind + "。") << c.config;
  }
}

TEST(PromptChannel, FeishuBlockWholeWithEveryOptionalLine) {
  // All five optional values are set, so the nine fixed lines are followed by five more, fourteen
  // in all.
  const Json config = J(R"({"source":"feishu","chat_type":"group","receive_id_type":"chat_id",
      "chat_name":"研发群","chat_id":"oc_1","feishu_sender_name":"张三","feishu_open_id":"ou_9"})");
  EXPECT_EQ(zede::ChannelPrompt(config),
            "# 飞书渠道模式\n"
            "当前会话来自飞书，不是 Web 管理端。\n"
            "当前飞书会话类型：群聊。\n"
            "需要向用户提问或补充信息时，直接在最终回复中用普通文本提问并结束当前轮次；不要调用 "
            "AskUserQuestion、ask、clarify 或其他交互式提问工具。\n"
            "普通最终回复请直接输出正文，OrvaneAI 会自动把最终回复发送回当前飞书会话。\n"
            "不要为了普通回复调用飞书发送消息工具，避免重复发送。\n"
            "只有用户明确要求额外发送飞书消息、文件、图片、授权卡片，或任务必须调用飞书 OpenAPI "
            "时，才使用飞书相关工具。\n"
            "调用飞书工具时默认使用应用身份；只有用户明确要求以自己的身份创建或编辑文档、多维表格等资源时，"
            "才使用用户身份，尚未授权时先发起用户授权。\n"
            "需要向飞书发送文件时，使用 send_feishu_file 工具；需要向飞书发送图片时，使用 send_feishu_image "
            "工具。\n"
            "当前飞书 receive_id_type：chat_id。\n"
            "当前飞书群聊名称：研发群。\n"
            "当前飞书 chat_id：oc_1。\n"
            "当前发送者名称：张三。\n"
            "当前发送者 open_id：ou_9。");
}

TEST(PromptChannel, FeishuOptionalLineOnlyForNonEmptyText) {
  // An empty, non-text or missing value leaves its line out; the others keep their order.
  const Json config = J(
      R"({"source":"feishu","receive_id_type":"","chat_name":7,"chat_id":"oc_2","feishu_open_id":"ou_3"})");
  const auto lines = LinesOf(zede::ChannelPrompt(config));
  // Of the five optional values one is empty, one is a number and one is missing, which leaves
  // two: 9 + 2 = 11. They start at index 9, right after the fixed lines.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], "当前飞书 chat_id：oc_2。");
  EXPECT_EQ(lines[10], "当前发送者 open_id：ou_3。");
}

TEST(PromptWorkspaceFile, VariantBySource) {
  struct Case {
    std::string config;
    std::string heading;
    size_t lines;
  };
  // QQ and Weixin share one text, WeCom and Feishu have their own, and a config without a source
  // gets the same text as "web".
  for (const Case& c : std::vector<Case>{
           {R"({"source":"feishu"})", "# 工作区文件与飞书发送", 7},
           {R"({"source":"wecom"})", "# 企业微信文件发送", 2},
           {R"({"source":"qq"})", "# 渠道文件发送", 2},
           {R"({"source":"weixin"})", "# 渠道文件发送", 2},
           {R"({"source":"web"})", "# 工作区文件展示", 4},
           {R"({})", "# 工作区文件展示", 4},
       }) {
    const auto lines = LinesOf(zede::WorkspaceFilePrompt(J(c.config)));
    ASSERT_EQ(lines.size(), c.lines) << c.config;
    EXPECT_EQ(lines[0], c.heading) << c.config;
  }
}

TEST(PromptWorkspaceFile, ChannelAndFeishuTextsWhole) {
  // Adjacent literals are joined by the compiler, so everything after the heading here is one long
  // line. That is why the table above counts two lines for this variant.
  EXPECT_EQ(zede::WorkspaceFilePrompt(J(R"({"source":"wecom"})")),
            "# 企业微信文件发送\n"
            "企业微信用户发送的图片、文件和视频会自动下载到当前会话工作区的 `wecom/` 目录。消息中的 "
            "`@wecom/文件名` 是工作区引用，读取时使用去掉 `@` 后的相对路径。不要用 `@相对路径` "
            "表示已发送文件；用户要求发送文件时调用 send_channel_file，要求发送图片时调用 send_channel_image。");
  EXPECT_EQ(zede::WorkspaceFilePrompt(J(R"({"source":"qq"})")),
            "# 渠道文件发送\n"
            "不要用 `@相对路径` 表示已发送文件。用户要求发送文件时调用 send_channel_file；要求发送图片时调用 "
            "send_channel_image。发送成功后简短说明即可，不要再输出文件路径。");
  EXPECT_EQ(zede::WorkspaceFilePrompt(J(R"({"source":"feishu"})")),
            "# 工作区文件与飞书发送\n"
            "飞书用户发送的图片、文件和语音会自动下载到当前会话工作区的 `feishu/` 目录。\n"
            "用户消息中的 `@feishu/文件名` 是已下载资源的工作区引用；读取或分析时直接使用去掉 `@` 后的相对路径 "
            "`feishu/文件名`，不要重新调用飞书 API、MCP 或 CLI "
            "下载。用户提到群里的图片、上面的文件等资源时，优先检查消息中给出的 `@feishu/...` "
            "引用；没有明确引用时再查看 `feishu/` 目录中的近期文件。\n"
            "可以使用工作区相对路径读写文件，但不要在最终回复里用 `@相对路径` 表示已发送文件；飞书不会把这种 "
            "`@` 语法当成文件发送。\n"
            "当用户要求你把文件发到飞书时，先生成或确认工作区文件存在，然后调用 send_feishu_file 工具，path "
            "传工作区相对路径或已授权目录绝对路径。\n"
            "当用户要求你把图片发到飞书时，调用 send_feishu_image 工具，path 传图片路径。\n"
            "工具发送成功后，最终回复只需简短说明已发送，不要再输出 `@文件路径`。");
}

TEST_F(PromptTest, WeComSessionGetsItsOwnFileBlock) {
  Session s = WebSession();
  s.config_json = R"({"source":"wecom","wecom_chat_type":"group"})";
  const std::string prompt = Build(s);
  // The newlines on both sides make the search match a whole heading line, not the same words
  // inside a sentence.
  const size_t channel = prompt.find("\n# 企业微信渠道模式\n");
  const size_t files = prompt.find("\n# 企业微信文件发送\n");
  const size_t history = prompt.find("\n# 聊天记录检索\n");
  ASSERT_NE(channel, std::string::npos) << prompt;
  ASSERT_NE(files, std::string::npos) << prompt;
  EXPECT_LT(channel, files);
  EXPECT_LT(files, history);
  // The file block is a choice of one: neither the general channel text nor the web text may
  // appear beside the WeCom one.
  EXPECT_EQ(prompt.find("# 渠道文件发送"), std::string::npos);
  EXPECT_EQ(prompt.find("# 工作区文件展示"), std::string::npos);
}

TEST_F(PromptTest, RoleWithEmptyPromptStillGetsItsKnowledgeFolder) {
  AddRole("r-empty", "");
  agent::knowledge::AddPromptSources(mc_);
  const std::string root = agent::knowledge::RoleRoot("r-empty");
  // Removed after the sources are added and before Build, so the folder found at the end can only
  // come from building the prompt.
  std::filesystem::remove_all(root);
  Session s = WebSession();
  s.role_id = "r-empty";
  EXPECT_EQ(AfterChatHistory(Build(s)),
            "# 角色知识库\n当前角色的知识库目录: " + root + "\n" + kNoMCPLine);
  EXPECT_TRUE(IsDir(root));
}

TEST_F(PromptTest, KnowledgeFolderThatCannotBeMadeIsStillNamed) {
  // A plain file stands where a parent folder would have to be, so roles/r1 below it cannot be
  // created. The block must name the path all the same.
  dir_.Write("blocker", "a file where a folder would go");
  const std::string root = dir_.Join("blocker/roles/r1");
  // Installs the block with a fixed root instead of calling AddPromptSources, which lets the test
  // choose a path that cannot be made.
  Install({"role_knowledge", agent::kit::prompt_order::kRoleKnowledge,
           [root](const Session&) { return agent::knowledge::RoleKnowledgeBlock(root); }});
  AddRole("r1", "");
  Session s = WebSession();
  s.role_id = "r1";
  EXPECT_EQ(AfterChatHistory(Build(s)), "# 角色知识库\n当前角色的知识库目录: " + root + "\n" + kNoMCPLine);
}

TEST_F(PromptTest, RolePromptComesBeforeOwnPrompt) {
  AddRole("r-writer", "你是写作助手。");
  Session s = WebSession();
  s.role_id = "r-writer";
  s.system_prompt = "回答要简短。";
  // Without an installed role folder source the knowledge block is left out.
  EXPECT_EQ(AfterChatHistory(Build(s)), std::string("你是写作助手。\n回答要简短。\n") + kNoMCPLine);

  // A role id without a row adds nothing and is no error; the session's own prompt still appears.
  s.role_id = "r-missing";
  EXPECT_EQ(AfterChatHistory(Build(s)), std::string("回答要简短。\n") + kNoMCPLine);
}

TEST_F(PromptTest, AnotherUsersPrivateRoleIsLeftOutWithItsKnowledgeFolder) {
  // The role belongs to user 8 while the session belongs to user 7, and it is not shared.
  AddRole("r-theirs", "THEIR PROMPT", 8);
  agent::knowledge::AddPromptSources(mc_);
  Session s = WebSession();
  s.role_id = "r-theirs";
  s.system_prompt = "回答要简短。";
  // The installed knowledge source must stay silent too, or the prompt would name the folder of a
  // role this user may not use.
  EXPECT_EQ(AfterChatHistory(Build(s)), std::string("回答要简短。\n") + kNoMCPLine);

  // Sharing the role brings back both its prompt and its folder on the very next Build, so the
  // access decision is not kept from the first one.
  ASSERT_TRUE(db_->Exec("UPDATE agent_roles SET is_shared = 1 WHERE role_id = 'r-theirs'"));
  EXPECT_EQ(AfterChatHistory(Build(s)), "THEIR PROMPT\n回答要简短。\n# 角色知识库\n当前角色的知识库目录: " +
                                            agent::knowledge::RoleRoot("r-theirs") + "\n" + kNoMCPLine);
}

TEST_F(PromptTest, EnabledMCPServersByName) {
  AddMCPServer("zeta", true);
  AddMCPServer("mid", false);
  AddMCPServer("alpha", true);
  AddMCPServer("someone-elses", true, 8);
  // The names come back sorted and not in the order of insertion; the disabled server and the one
  // of user 8 are left out.
  EXPECT_EQ(zede::EnabledMCPServerNames(*db_, 7).names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(zede::EnabledMCPServerNames(*db_, 7).more, 0);

  const std::string prompt = Build(WebSession());
  // The MCP line ends the prompt here because no added-folders source is installed; that block
  // would come after it.
  EXPECT_TRUE(prompt.ends_with("\n当前已配置 MCP 服务: alpha, zeta。需要 MCP 能力时可调用 mcp_list_tools 或 "
                               "mcp_call_tool。"))
      << prompt;
  EXPECT_EQ(prompt.find("当前没有配置可用 MCP 服务"), std::string::npos);
}

// However many servers the user enabled, the prompt names the first ones and counts the rest:
// every model request carries this line.
TEST_F(PromptTest, ManyMCPServersAreNamedUpToTheCapAndCounted) {
  const int64_t cap = zede::kPromptMCPServerNames;
  // One statement inserts all 3000 rows. Padding the numbers to five digits makes text order equal
  // number order, so the first names by sorting are srv-00001 up to the cap.
  ASSERT_TRUE(db_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO agent_mcp_servers (name, server_type, is_enabled, user_id) "
                        "SELECT printf('srv-%05d', i), 'stdio', 1, 7 FROM n"));
  // A disabled server must not show up in the count of unlisted ones, which is worked out from
  // 3000 below.
  AddMCPServer("srv-off", false);

  const auto servers = zede::EnabledMCPServerNames(*db_, 7);
  ASSERT_EQ(static_cast<int64_t>(servers.names.size()), cap);
  EXPECT_EQ(servers.names.front(), "srv-00001");
  EXPECT_EQ(servers.names.back(), fmt::format("srv-{:05d}", cap));
  EXPECT_EQ(servers.more, 3000 - cap);

  const std::string prompt = Build(WebSession());
  EXPECT_NE(prompt.find(fmt::format("srv-{:05d}（另有 {} 个未列出）。需要 MCP 能力时", cap, 3000 - cap)),
            std::string::npos);
  // The name right after the cap must be missing, which proves that the list was cut and not just
  // followed by a count.
  EXPECT_EQ(prompt.find(fmt::format("srv-{:05d}", cap + 1)), std::string::npos);
  EXPECT_LT(prompt.size(), 8192u);

  // Exactly the cap: nothing more to count.
  ASSERT_TRUE(db_->Exec("DELETE FROM agent_mcp_servers WHERE name > ?", {db::V(fmt::format("srv-{:05d}", cap))}));
  // The delete compares names as text, so it takes srv-off along with the numbers above the cap.
  // Exactly cap enabled rows stay, the edge at which the note about unlisted servers must vanish.
  EXPECT_EQ(zede::EnabledMCPServerNames(*db_, 7).more, 0);
  EXPECT_EQ(Build(WebSession()).find("未列出"), std::string::npos);
}

TEST_F(PromptTest, MCPQueryThatFailsCountsAsNone) {
  // Without the table the query itself fails. The prompt must then equal that of a user with no
  // servers instead of failing the build.
  ASSERT_TRUE(db_->Exec("DROP TABLE agent_mcp_servers"));
  EXPECT_TRUE(zede::EnabledMCPServerNames(*db_, 7).names.empty());
  EXPECT_EQ(Build(WebSession()), std::string(kOSLine) + "\n" + kPlainWebPrompt);
}

TEST_F(PromptTest, InstalledSourcesInTheirOrder) {
  AddRole("r-1", "ROLE");
  AddMCPServer("files", true);
  const std::string root = dir_.Join("roles/r-1");
  // Filled in by the sources below to show which session each one was handed.
  int64_t memory_user = 0, folders_user = 0;
  std::string added_session, skills_session;
  namespace order = agent::kit::prompt_order;
  // Added in another order than they stand in.
  Install({"added_folders", order::kAddedFolders, [&](const Session& session) {
             added_session = session.session_id;
             // Covers odd entries: a missing or null name is printed as <nil>, while a number or a
             // boolean is printed as its plain text, so {"name":3,"path":true} becomes "- 3:
             // true".
             return agent::workspace::AddedFoldersBlock(J(R"([{"name":"proj","path":"/work/proj","source":"user"},{"path":"/tmp/x"},
                        {"name":3,"path":true},{"name":null,"path":"/n"}])"));
           }});
  Install({"skills", order::kSkills, [&](const Session& session) {
             skills_session = session.session_id;
             return std::string("当前可用 Skill: pdf, xlsx。需要查看某个 Skill 的说明时调用 Skill 工具。");
           }});
  Install({"user_folders", order::kUserFolders, [&](const Session& session) {
             folders_user = session.user_id;
             return agent::knowledge::UserFoldersBlock({{"docs", "/data/docs"}, {"notes", "/data/notes"}});
           }});
  Install({"user_memory", order::kUserMemory, [&](const Session& session) {
             memory_user = session.user_id;
             return agent::knowledge::UserMemoryBlock("MEMORY");
           }});
  Install({"role_knowledge", order::kRoleKnowledge,
           [root](const Session&) { return agent::knowledge::RoleKnowledgeBlock(root); }});
  Session s = WebSession();
  s.role_id = "r-1";
  s.system_prompt = "OWN";
  // The role's prompt, the session's own prompt and the MCP line do not come from installed
  // sources, yet hold fixed places among them: the prompts before every source block, the MCP line
  // between skills and added folders.
  EXPECT_EQ(AfterChatHistory(Build(s)),
            "ROLE\n"
            "OWN\n"
            "# 角色知识库\n当前角色的知识库目录: " + root + "\n"
            "# 用户记忆\nMEMORY\n"
            "# 用户知识库附加目录\n以下目录由当前用户挂载到知识库，文件工具可使用这些绝对路径：\n"
            "- docs: /data/docs\n"
            "- notes: /data/notes\n"
            "当前可用 Skill: pdf, xlsx。需要查看某个 Skill 的说明时调用 Skill 工具。\n"
            "当前已配置 MCP 服务: files。需要 MCP 能力时可调用 mcp_list_tools 或 mcp_call_tool。\n"
            "当前会话已授权以下附加目录，文件工具可使用这些绝对路径：\n"
            "- proj: /work/proj\n"
            "- <nil>: /tmp/x\n"
            "- 3: true\n"
            "- <nil>: /n");
  EXPECT_EQ(memory_user, 7);
  EXPECT_EQ(folders_user, 7);
  EXPECT_EQ(skills_session, "s-web-1");
  EXPECT_EQ(added_session, "s-web-1");
}

TEST_F(PromptTest, EmptyOrFailingSourcesLeaveTheirBlocksOut) {
  // Blocks the modules leave empty.
  namespace order = agent::kit::prompt_order;
  // An empty block must leave no blank line behind, which the full comparison below would catch.
  Install({"user_memory", order::kUserMemory, [](const Session&) { return agent::knowledge::UserMemoryBlock(""); }});
  Install({"user_folders", order::kUserFolders, [](const Session&) { return agent::knowledge::UserFoldersBlock({}); }});
  // The added folders are expected as a list; an object holds no folders and gives an empty block.
  Install({"added_folders", order::kAddedFolders,
           [](const Session&) { return agent::workspace::AddedFoldersBlock(Json::object()); }});
  EXPECT_EQ(Build(WebSession()), std::string(kOSLine) + "\n" + kPlainWebPrompt);
  // The second round tries an empty list and a source that returns an empty string.
  Install({"added_folders", order::kAddedFolders,
           [](const Session&) { return agent::workspace::AddedFoldersBlock(Json::array()); }});
  Install({"role_knowledge", order::kRoleKnowledge, [](const Session&) { return std::string(); }});
  EXPECT_EQ(Build(WebSession()), std::string(kOSLine) + "\n" + kPlainWebPrompt);
}

}  // namespace
}  // namespace orv::test
