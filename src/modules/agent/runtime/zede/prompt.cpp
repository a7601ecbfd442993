/*
 * Builds the system message of a run from text blocks joined by newlines. BuildSystemPrompt starts
 * with fixed instructions, two blocks chosen by the session config's "source", and the chat
 * history help, then adds the role's prompt, the session's own prompt and the blocks contributed
 * by the modules. The user's MCP line is made here and slotted among those contributions by its
 * order number. Nothing is cached: config, role and server names are read on each call, and a
 * missing or unusable resource shortens the text or changes a line instead of failing the run.
 */
#include "modules/agent/runtime/zede/prompt.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "modules/agent/model/mcp_server.h"
#include "modules/agent/model/role.h"
#include "modules/agent/role/role.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

namespace {

// The system the commands run on, as the build knows it.
#if defined(_WIN32)
constexpr std::string_view kOSName = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOSName = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOSName = "freebsd";
#else
// Any target not matched above is described to the model as linux.
constexpr std::string_view kOSName = "linux";
#endif

// Joins with single newlines and adds none at the end. The separator depends on out being
// non-empty, so {"a", "", "b"} gives "a", a blank line, "b", while a leading empty line vanishes.
// The views may point at strings built inside the caller's braces; those live until the calling
// expression ends, so the text must be copied here and the views not kept.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string OSLine() { return "当前操作系统：" + std::string(kOSName) + "，命令工具会在当前会话工作区内执行。"; }

constexpr std::string_view kToolsLine =
    "请灵活使用可用工具完成任务；当没有专用工具但命令行能完成时，可以使用 bash 工具执行合适的本机命令。";

std::string ScheduledTaskBlock() {
  // A comma ends a prompt line; neighbouring literals without a comma are one line, split only for
  // source width. A comma added or lost changes the line breaks the model sees.
  return Lines({
      "# 定时任务",
      "可用工具：create_scheduled_task、list_scheduled_tasks、cancel_scheduled_task。用户要求稍后提醒、指定时间执行或周期执行时，"
      "必须实际创建定时任务，不要只在回复中口头答应。任务触发时，系统会把触发指令作为当前会话的新消息重新唤醒你。",
  });
}

std::string ChatHistoryBlock(const std::string& session_id) {
  // Held in a named string because the block must state the live session id: the tool rules below
  // speak of the current session and of passing a session_id.
  const std::string current = "当前正在对话的会话ID: " + session_id + "。";
  return Lines({
      "# 聊天记录检索",
      "可用聊天记录工具：chat_sessions_overview、chat_people_overview、chat_search、chat_message_context。",
      current,
      "chat_sessions_overview 用于先找会话或群聊；chat_people_overview 用于按人名找 role_id；chat_search "
      "用于搜索或筛选消息摘要；chat_message_context 用于按 message_id 展开详情和上下文。",
      "chat_people_overview、chat_search、chat_message_context 默认 current_session_only=true，只查当前正在对话的会话。",
      "全局/跨会话搜索：传 current_session_only=false，不要传 session_id。",
      "指定某个会话搜索：传 session_id，不要设置 current_session_only=true。",
      "当前会话搜索：不传 session_id，保持默认 current_session_only=true。",
      "当用户按具体人名查聊天记录时，先用 chat_people_overview 根据人名、会话或群聊定位 role_id；存在重名时优先用 "
      "sender_role_id 精确搜索，不要只靠 sender_name 猜测。",
      "当用户问“某人某段时间说过什么”时，chat_search 的 query 可以留空，使用 sender_role_id、start_date、end_date、"
      "session_id/session_type/current_session_only 直接筛选消息。",
      "chat_search 的 query 支持空格分隔多个关键词，工具会按多个关键词任意命中搜索，不需要为每个关键词分别调用一次。",
      "典型流程：找群聊 -> chat_sessions_overview；找某人 -> chat_people_overview；查消息 -> chat_search；看上下文 -> "
      "chat_message_context。",
      "除非你明确需要分析工具调用过程，否则不要在聊天记录工具中启用 include_tool_messages。",
  });
}

// ---- channel ----

constexpr std::string_view kAskInReplyLine =
    "需要向用户提问或补充信息时，直接在最终回复中用普通文本提问并结束当前轮次；不要调用 AskUserQuestion、ask、clarify "
    "或其他交互式提问工具。";

// The label of a chat channel of the QQ kind ("qq", "weixin", "wecom"); empty for any other source.
std::string_view ChatChannelLabel(std::string_view source) {
  if (source == "qq") return "QQ";
  if (source == "weixin") return "微信";
  if (source == "wecom") return "企业微信";
  return {};
}

// "群聊" or "私聊" from the first of the kind keys that holds text.
std::string_view ChatChannelKind(const Json& config) {
  // Key order decides: with peer_type "user" and chat_type "group" the answer is private, because
  // peer_type is looked at first. A value of only spaces counts as unset and the next key is
  // tried.
  for (std::string_view key : {"peer_type", "wecom_chat_type", "chat_type"}) {
    const std::string value = str::Trim(json::GetString(config, key));
    // Only the exact text "group" means a group chat; any other value is taken as private.
    if (!value.empty()) return value == "group" ? "群聊" : "私聊";
  }
  return "私聊";
}

std::string ChatChannelPrompt(std::string_view label, const Json& config) {
  const std::string l(label);
  return Lines({
      "# " + l + "渠道模式",
      "当前会话来自" + l + "，不是 Web 管理端。",
      "当前会话类型：" + std::string(ChatChannelKind(config)) + "。",
      kAskInReplyLine,
      "普通最终回复请直接输出正文，OrvaneAI 会自动发送回当前会话，不要额外调用发送消息工具。",
      "群聊消息会附带发送者和会话名称，回复时应结合这些身份信息。",
      "用户要求发送文件时使用 send_channel_file，要求发送图片时使用 send_channel_image。",
  });
}

std::string FeishuChannelPrompt(const Json& config) {
  const std::string chat_type = json::GetString(config, "chat_type");
  // The default runs the other way from ChatChannelKind: an unset type or "p2p" is private, and
  // every other value is a group. A chat_type of "topic" would be a group here and private there.
  const std::string_view kind = chat_type.empty() || chat_type == "p2p" ? "私聊" : "群聊";
  std::string out = Lines({
      "# 飞书渠道模式",
      "当前会话来自飞书，不是 Web 管理端。",
      "当前飞书会话类型：" + std::string(kind) + "。",
      kAskInReplyLine,
      "普通最终回复请直接输出正文，OrvaneAI 会自动把最终回复发送回当前飞书会话。",
      "不要为了普通回复调用飞书发送消息工具，避免重复发送。",
      "只有用户明确要求额外发送飞书消息、文件、图片、授权卡片，或任务必须调用飞书 OpenAPI 时，才使用飞书相关工具。",
      "调用飞书工具时默认使用应用身份；只有用户明确要求以自己的身份创建或编辑文档、多维表格等资源时，才使用用户身份，"
      "尚未授权时先发起用户授权。",
      "需要向飞书发送文件时，使用 send_feishu_file 工具；需要向飞书发送图片时，使用 send_feishu_image 工具。",
  });
  // One optional fact about the conversation: the config key to read and the text put before its
  // value.
  struct Optional {
    std::string_view key;
    std::string_view lead;
  };
  // The table's order is the order of the lines in the prompt. A new fact needs only a new row.
  static constexpr Optional kOptional[] = {
      {"receive_id_type", "当前飞书 receive_id_type："},
      {"chat_name", "当前飞书群聊名称："},
      {"chat_id", "当前飞书 chat_id："},
      {"feishu_sender_name", "当前发送者名称："},
      {"feishu_open_id", "当前发送者 open_id："},
  };
  for (const Optional& o : kOptional) {
    const std::string value = json::GetString(config, o.key);
    // A fact without a value gets no line, so the model is not shown a label with nothing after
    // it. A chat_id of "c1" adds a newline and "当前飞书 chat_id：c1。".
    if (value.empty()) continue;
    out += '\n';
    out += o.lead;
    out += value;
    out += "。";
  }
  return out;
}

std::string WebChannelPrompt() {
  return Lines({
      "# Web 对话模式",
      "当前是在 Web 管理端中与用户对话。普通回复请直接输出正文，系统会自动把最终回复展示给用户。",
      "不要为了普通回复额外调用发送消息工具；只有当前会话明确提供外部通道工具且用户要求发送到外部渠道时，才使用对应工具。",
  });
}

// ---- resources ----

// The session's role when its owner may use it. A role id may name no role when the session
// is made and another user's private role later: that role is treated as absent.
std::optional<model::Role> SessionRole(db::Executor& ex, const model::Session& session) {
  // A session without a role skips the lookup.
  if (session.role_id.empty()) return std::nullopt;
  auto role = role::FindUsableRole(ex, session.user_id, session.role_id);
  // A failed lookup and a role the user may not use end the same way: the prompt is built without
  // a role block.
  if (!role || !*role) return std::nullopt;
  return std::move(**role);
}

// With names a and b and more = 3 the line reads "当前已配置 MCP 服务: a, b（另有 3 个未列出）。" followed by the
// tool hint. With no names it tells the model to leave the MCP tools alone, which avoids calls
// made just to look.
std::string MCPLine(const MCPServerNames& servers) {
  if (servers.names.empty()) return "当前没有配置可用 MCP 服务，不要为了检查 MCP 能力而调用 MCP 相关工具。";
  std::string line = "当前已配置 MCP 服务: " + str::Join(servers.names, ", ");
  if (servers.more > 0) line += "（另有 " + std::to_string(servers.more) + " 个未列出）";
  return line + "。需要 MCP 能力时可调用 mcp_list_tools 或 mcp_call_tool。";
}

}  // namespace

std::string ChannelPrompt(const Json& config) {
  const std::string source = json::GetString(config, "source");
  // Feishu must be matched before the label lookup: ChatChannelLabel does not know it and returns
  // empty, which would lead to the web text. An unset or unknown source does end there.
  if (source == "feishu") return FeishuChannelPrompt(config);
  if (std::string_view label = ChatChannelLabel(source); !label.empty()) return ChatChannelPrompt(label, config);
  return WebChannelPrompt();
}

// Branches on the same "source" values as ChannelPrompt, and both blocks go into one prompt. A new
// channel has to be added in both, or the model is told of one channel and given the file rules of
// another.
std::string WorkspaceFilePrompt(const Json& config) {
  const std::string source = json::GetString(config, "source");
  if (source == "feishu") {
    return Lines({
        "# 工作区文件与飞书发送",
        "飞书用户发送的图片、文件和语音会自动下载到当前会话工作区的 `feishu/` 目录。",
        "用户消息中的 `@feishu/文件名` 是已下载资源的工作区引用；读取或分析时直接使用去掉 `@` 后的相对路径 "
        "`feishu/文件名`，不要重新调用飞书 API、MCP 或 CLI 下载。用户提到群里的图片、上面的文件等资源时，优先检查消息中"
        "给出的 `@feishu/...` 引用；没有明确引用时再查看 `feishu/` 目录中的近期文件。",
        "可以使用工作区相对路径读写文件，但不要在最终回复里用 `@相对路径` 表示已发送文件；飞书不会把这种 `@` "
        "语法当成文件发送。",
        "当用户要求你把文件发到飞书时，先生成或确认工作区文件存在，然后调用 send_feishu_file 工具，path "
        "传工作区相对路径或已授权目录绝对路径。",
        "当用户要求你把图片发到飞书时，调用 send_feishu_image 工具，path 传图片路径。",
        "工具发送成功后，最终回复只需简短说明已发送，不要再输出 `@文件路径`。",
    });
  }
  // Kept apart from the qq and weixin case because incoming files are announced under a `wecom/`
  // directory, while the tools for sending are the same.
  if (source == "wecom") {
    return Lines({
        "# 企业微信文件发送",
        "企业微信用户发送的图片、文件和视频会自动下载到当前会话工作区的 `wecom/` 目录。消息中的 `@wecom/文件名` "
        "是工作区引用，读取时使用去掉 `@` 后的相对路径。不要用 `@相对路径` 表示已发送文件；用户要求发送文件时调用 "
        "send_channel_file，要求发送图片时调用 send_channel_image。",
    });
  }
  if (source == "qq" || source == "weixin") {
    return Lines({
        "# 渠道文件发送",
        "不要用 `@相对路径` 表示已发送文件。用户要求发送文件时调用 send_channel_file；要求发送图片时调用 "
        "send_channel_image。发送成功后简短说明即可，不要再输出文件路径。",
    });
  }
  return Lines({
      "# 工作区文件展示",
      "用户消息或最终回复中出现 `@相对路径` 时，`@` 是工作区文件引用标记，不属于真实文件路径。",
      "例如 `@uploaded/pasted-image.png` 表示当前工作区下的 `uploaded/pasted-image.png` 文件。",
      "当你生成、修改或引用工作区文件时，请使用相对路径；图片、HTML、PDF、Markdown "
      "等文件前端会根据路径渲染或预览。用于展示的 `@相对路径` 必须独占一行，且不得被任何 Markdown 语法包裹。",
  });
}

MCPServerNames EnabledMCPServerNames(db::Executor& ex, int64_t user_id, int64_t limit) {
  // Builds the filtered query afresh on each call, so the list and the count below cannot drift
  // apart in their conditions.
  auto enabled = [&] {
    return db::Query(ex, model::McpServerModel())
        .Where("\"is_enabled\" = ? AND \"user_id\" = ?", {db::V(true), db::V(user_id)});
  };
  auto rows = enabled().Order("\"name\" asc").Limit(limit).All();
  MCPServerNames out;
  if (!rows) return out;
  out.names.reserve(rows->size());
  for (auto& row : *rows) out.names.push_back(std::move(row.name));
  // The count runs only when the page came back full, since a shorter page already holds every
  // name. With a limit of 50, 12 rows need no second query; 50 rows and a total of 53 give more =
  // 3.
  if (static_cast<int64_t>(out.names.size()) == limit) {
    auto total = enabled().Count();
    // A failed count leaves more at 0 and the names are still used. The two queries run one after
    // the other, so servers disabled in between can bring the total under the limit: 48 - 50 is
    // clamped to 0.
    if (total) out.more = std::max<int64_t>(0, *total - limit);
  }
  return out;
}

std::string BuildSystemPrompt(const orv::contract::ModuleContext& mc, const model::Session& session) {
  const Json config = session.Config();
  // The vector's order is the order of the text. These six blocks are present in every prompt;
  // what follows goes through add and may be left out.
  std::vector<std::string> blocks = {
      OSLine(),
      std::string(kToolsLine),
      ScheduledTaskBlock(),
      ChannelPrompt(config),
      WorkspaceFilePrompt(config),
      ChatHistoryBlock(session.session_id),
  };
  // Skips empty blocks, which would otherwise show up as blank lines in the joined text.
  const auto add = [&blocks](std::string block) {
    if (!block.empty()) blocks.push_back(std::move(block));
  };

  // Without a database there is no role block, and the MCP line below says that no server is
  // configured.
  const std::optional<model::Role> role = mc.db ? SessionRole(*mc.db, session) : std::nullopt;
  if (role) add(role->prompt);
  add(session.system_prompt);

  // The modules' contributions, with this runtime's line of the user's MCP servers among them.
  std::vector<PromptSource> sources = mc.Service<PromptSources>().Ordered();
  // The callback holds mc by reference; it is called only in the loop below, while mc is still
  // alive.
  PromptSource mcp{"mcp_servers", kit::prompt_order::kMCPServers, [&mc](const model::Session& s) {
                     return MCPLine(mc.db ? EnabledMCPServerNames(*mc.db, s.user_id) : MCPServerNames{});
                   }};
  // Finds the first source with a greater order, so the MCP line lands after sources of equal
  // order: an order of 20 among 10, 20, 20, 30 goes before the 30. The search relies on the list
  // being sorted by order.
  auto after = std::upper_bound(sources.begin(), sources.end(), mcp.order,
                                [](int order, const PromptSource& s) { return order < s.order; });
  // Changes this local vector only, so the line is not added to the registered sources and does
  // not pile up from run to run.
  sources.insert(after, std::move(mcp));
  // A source registered without a callback is passed over, as calling an empty function would
  // throw.
  for (const PromptSource& source : sources)
    if (source.block) add(source.block(session));
  return str::Join(blocks, "\n");
}

}  // namespace orv::agent::zede
