/*
 * Talks to a freshly started agent to list its stored sessions or to reopen one, and turns the
 * updates it replays into messages. Both entry points go through StartNativeSessionClient, choose
 * a method from the capabilities in the handshake reply, then make a single call. When a session
 * is reopened, the client passes notifications to a HistoryCollector, which groups the chunks into
 * user and assistant messages under its mutex. That handler must be in place before the call,
 * because the history is taken from notifications and not from the call's result; Latest is read
 * once the call has returned.
 */
#include "modules/agent/runtime/acp/native.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "modules/agent/runtime/acp/client.h"
#include "modules/agent/profiles/profiles.h"
#include "modules/agent/runtime/acp/questions.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/quote.h"
#include "platform/core/strings.h"
#include "platform/process/process.h"

namespace orv::agent::acp {

namespace {

std::string TrimmedString(const Json& obj, std::string_view key) { return str::Trim(StringMember(obj, key)); }

// Presence alone counts: {"list": null} gives true, and anything but an object gives false.
bool HasMember(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

// A POSIX absolute path, cleaned lexically ("." and ".." resolved, no trailing slash); nullopt
// for a relative one and for one with a NUL byte (the agent would read it only up to there).
std::optional<std::string> CleanAbsolute(const std::string& folder) {
  std::filesystem::path p(folder);
  if (!p.is_absolute() || folder.find('\0') != std::string::npos) return std::nullopt;
  // Normalizing keeps a trailing slash, so the loop strips it: "/work/./app/../lib/" becomes
  // "/work/lib/" and then "/work/lib". The size check leaves the root "/" as it is.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// A running agent with what it said it can do. The process lives as long as client does, so a
// caller keeps this object until its last call has returned.
struct Started {
  std::unique_ptr<Client> client;
  Json capabilities;
};

// The profile's agent started and past "initialize"; no detection beyond the command lookup.
Result<Started> StartNativeSessionClient(const ContextPtr& ctx, const std::string& runtime,
                                         Client::NotificationHandler notification) {
  auto profile = FindProfile(runtime);
  if (!profile) return Fail("未知的本机 Agent Runtime: " + runtime, ErrorCode::kInvalid);
  auto found = process::LookPath(profile->Command);
  if (!found) return Fail("未找到 ACP Agent 命令 " + str::Quote(profile->Command), ErrorCode::kNotFound);
  // FindProfile handed out a copy, so the resolved path is set for this start only.
  profile->ResolvedCommand = *found;
  auto client = Client::Start(ctx, std::move(notification), *profile);
  if (!client) return Fail(client.error());
  auto init = (*client)->Initialize(ctx);
  if (!init) return Fail(init.error());  // the client closes its process as it goes
  Json capabilities = Member(*init, "agentCapabilities");
  // With anything but an object replaced by an empty one, a malformed report reads as an agent
  // without optional abilities.
  if (!capabilities.is_object()) capabilities = Json::object();
  return Started{std::move(*client), std::move(capabilities)};
}

}  // namespace

Json NativeSessionPage::ToJson() const {
  Json list = Json::array();
  for (const auto& s : sessions)
    list.push_back(Json{{"session_id", s.session_id}, {"cwd", s.cwd}, {"title", s.title}, {"updated_at", s.updated_at}});
  Json out = {{"sessions", std::move(list)}};
  if (!next_cursor.empty()) out["next_cursor"] = next_cursor;
  return out;
}

NativeSessionPage ParseNativeSessionPage(const Json& result) {
  NativeSessionPage page;
  if (const Json& list = Member(result, "sessions"); list.is_array()) {
    for (const auto& entry : list) {
      NativeSession s{TrimmedString(entry, "sessionId"), TrimmedString(entry, "cwd"), TrimmedString(entry, "title"),
                      TrimmedString(entry, "updatedAt")};
      // Both fields are needed to reopen a session, as PrepareNativeSession refuses an empty id or
      // folder. They are trimmed already, so blank ones are dropped too.
      if (s.session_id.empty() || s.cwd.empty()) continue;
      if (s.title.empty()) s.title = TrimmedString(entry, "summary");
      if (s.updated_at.empty()) s.updated_at = TrimmedString(entry, "lastActiveAt");
      page.sessions.push_back(std::move(s));
    }
  }
  // Read whether or not entries were kept: a page can be empty and still lead to a next one.
  page.next_cursor = TrimmedString(result, "nextCursor");
  return page;
}

Result<NativeSessionPage> ListNativeSessions(const ContextPtr& ctx, const std::string& runtime, const std::string& cwd,
                                             const std::string& cursor) {
  auto started = StartNativeSessionClient(ctx, runtime, nullptr);
  if (!started) return Fail(started.error());
  const Json& capabilities = started->capabilities;
  const bool has_list = HasMember(Member(capabilities, "sessionCapabilities"), "list");
  const bool grok = runtime == "acp:grok-build";
  if (!has_list && !grok) return Fail("该 Agent 不支持列出原生会话", ErrorCode::kInvalid);

  Json params = Json::object();
  if (std::string folder = str::Trim(cwd); !folder.empty()) {
    auto clean = CleanAbsolute(folder);
    if (!clean) return Fail("项目目录必须是绝对路径", ErrorCode::kInvalid);
    params["cwd"] = *clean;
  }
  if (std::string c = str::Trim(cursor); !c.empty()) params["cursor"] = c;

  // The agent's own method is only the fallback; a build that reports "list" is asked the standard
  // way, without "limit".
  const bool vendor = grok && !has_list;
  if (vendor) params["limit"] = 50;
  Json reply = Json::object();
  auto called = started->client->Call(ctx, vendor ? std::string(kGrokSessionListMethod) : "session/list", params, &reply);
  if (!called) return Fail(Wrap("读取 Agent 原生会话失败", called.error()));
  if (vendor) {
    // This method wraps its answer once more, so a call that succeeded can still carry an error
    // inside. Otherwise {"result": {"sessions": [...]}} is unwrapped to {"sessions": [...]}, the
    // shape ParseNativeSessionPage reads.
    if (const Json& error = Member(reply, "error"); !error.is_null())
      return Fail("读取 Grok 原生会话失败: " + (error.is_string() ? error.get<std::string>() : json::Dump(error)),
                  ErrorCode::kIO);
    Json inner = Member(reply, "result");
    reply = inner.is_object() ? inner : Json::object();
  }
  return ParseNativeSessionPage(reply);
}

// ---------------------------------------------------------------------------------------------
// The replayed history

void AppendImportedContent(Json& content, const Json& block) {
  if (!block.is_object()) return;
  // Chunks of one text arrive separately: "Hel" and then "lo" end as one block "Hello". The empty
  // check comes first because back() needs an element.
  auto append_text = [&](const std::string& text) {
    if (!content.empty() && StringMember(content.back(), "type") == "text") {
      content.back()["text"] = StringMember(content.back(), "text") + text;
    } else {
      content.push_back(Json{{"type", "text"}, {"text", text}});
    }
  };
  const std::string type = StringMember(block, "type");
  if (type == "text") {
    append_text(StringMember(block, "text"));
  } else if (type == "image") {
    std::string url = Member(block, "uri").is_string() ? StringMember(block, "uri") : StringMember(block, "url");
    content.push_back(Json{{"type", "image"}, {"url", url}});
  } else if (type == "resource_link") {
    const std::string uri = StringMember(block, "uri");
    if (uri.empty()) return;
    const std::string name = Member(block, "name").is_string() ? StringMember(block, "name") : uri;
    // Added as text, so a link within a sentence stays in the same block as the words around it.
    append_text("[" + name + "](" + uri + ")");
  }
}

// Returns the open assistant message, or starts one when there is none or a user message is open.
// A message opened without an id, as by a tool call, takes the first id that comes later; further
// ids are merged in, so "", "m2", "m3" give one message "m2". The reference holds only until
// messages_ grows again, which is why current_ is an index.
HistoryCollector::Message& HistoryCollector::EnsureAssistant(const std::string& source_id) {
  if (!current_ || messages_[*current_].role != "assistant") {
    messages_.push_back(Message{source_id, "assistant"});
    current_ = messages_.size() - 1;
  } else if (messages_[*current_].source_id.empty() && !source_id.empty()) {
    messages_[*current_].source_id = source_id;
  }
  return messages_[*current_];
}

void HistoryCollector::ToolCall(const Json& update) {
  Message& m = EnsureAssistant("");
  // A call without an id is numbered within its message: the first one there, with no calls before
  // it, becomes "tool-1".
  std::string id = Member(update, "toolCallId").is_string() ? StringMember(update, "toolCallId")
                                                            : "tool-" + std::to_string(m.tool_blocks.size() + 1);
  // A repeated call keeps the first block; later changes come in through ToolCallUpdate.
  for (const auto& [known, _] : m.tool_blocks)
    if (known == id) return;
  const std::string title = StringMember(update, "title");
  const Json input = Member(update, "rawInput");
  const ToolName tool = NormalizeACPTool(StringMember(update, "kind"), title, input);
  m.content.push_back(Json{{"type", "tool_use"},
                           {"tool_call_id", id},
                           {"tool_name", tool.name},
                           {"tool_kind", tool.kind},
                           {"tool_title", title},
                           {"tool_input", input}});
  // The index stays valid because blocks are only appended to content or changed in place, never
  // removed or reordered.
  m.tool_blocks.emplace_back(id, m.content.size() - 1);
}

void HistoryCollector::ToolCallUpdate(const Json& update) {
  Message& m = EnsureAssistant("");
  const std::string id = StringMember(update, "toolCallId");
  if (id.empty()) return;
  for (const auto& [known, index] : m.tool_blocks) {
    if (known != id) continue;
    // This reference must not be used past the loop: the push_back of the result below may move
    // the blocks.
    Json& block = m.content[index];
    if (std::string title = StringMember(update, "title"); !title.empty()) block["tool_title"] = title;
    if (update.contains("rawInput")) block["tool_input"] = update.at("rawInput");
    // The name depends on kind, title and input together, so it is worked out again from the
    // merged values, with the stored kind standing in when the update brings none.
    const std::string kind = Member(update, "kind").is_string() ? StringMember(update, "kind") : StringMember(block, "tool_kind");
    const ToolName tool = NormalizeACPTool(kind, StringMember(block, "tool_title"), block["tool_input"]);
    block["tool_name"] = tool.name;
    block["tool_kind"] = tool.kind;
    break;
  }
  const std::string status = StringMember(update, "status");
  if (status != "completed" && status != "failed") return;
  // Only the first final status adds a result, so a repeated "completed" adds no second one. An id
  // without a "tool_use" block in this message still gets its result.
  if (std::find(m.tool_done.begin(), m.tool_done.end(), id) != m.tool_done.end()) return;
  m.content.push_back(Json{{"type", "tool_result"}, {"tool_call_id", id}, {"tool_result", ToolResultText(update)}});
  m.tool_done.push_back(id);
}

void HistoryCollector::HandleNotification(const std::string& method, const Json& params) {
  if (method != "session/update") return;
  Json update = Member(params, "update");
  if (!update.is_object()) update = Json::object();
  const std::string kind = StringMember(update, "sessionUpdate");
  // Guards messages_ and current_ against Latest. EnsureAssistant, ToolCall and ToolCallUpdate run
  // with it held and must not lock it again, as std::mutex is not recursive.
  std::lock_guard lock(mu_);
  if (kind == "user_message_chunk") {
    const std::string source_id = StringMember(update, "messageId");
    // A chunk without an id continues the open user message: ids "a", "a", "", "b" give two
    // messages, the first from three chunks. Unlike an assistant message, one opened without an id
    // does not adopt a later id; that chunk starts a new message.
    if (!current_ || messages_[*current_].role != "user" ||
        (!source_id.empty() && source_id != messages_[*current_].source_id)) {
      messages_.push_back(Message{source_id, "user"});
      current_ = messages_.size() - 1;
    }
    AppendImportedContent(messages_[*current_].content, Member(update, "content"));
  } else if (kind == "agent_message_chunk") {
    AppendImportedContent(EnsureAssistant(StringMember(update, "messageId")).content, Member(update, "content"));
  } else if (kind == "agent_thought_chunk") {
    Message& m = EnsureAssistant(StringMember(update, "messageId"));
    const Json& content = Member(update, "content");
    const std::string text = StringMember(content, "text");
    if (StringMember(content, "type") != "text" || text.empty()) return;
    // Only neighbouring thoughts are joined; text or a tool call between them starts a new block,
    // which keeps the order of events.
    if (!m.content.empty() && StringMember(m.content.back(), "type") == "thinking") {
      m.content.back()["thinking"] = StringMember(m.content.back(), "thinking") + text;
    } else {
      m.content.push_back(Json{{"type", "thinking"}, {"thinking", text}});
    }
  } else if (kind == "tool_call") {
    ToolCall(update);
  } else if (kind == "tool_call_update") {
    ToolCallUpdate(update);
  }
}

std::vector<ImportedMessage> HistoryCollector::Latest(int n) const {
  std::lock_guard lock(mu_);
  std::vector<ImportedMessage> out;
  // Empty messages go before the cut, so they don't use up places: with 5 left and n = 2, the
  // first 3 are erased. Zero or less keeps all.
  for (const auto& m : messages_)
    if (!m.content.empty()) out.push_back(ImportedMessage{m.source_id, m.role, m.content});
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.erase(out.begin(), out.end() - n);
  return out;
}

Result<std::vector<ImportedMessage>> PrepareNativeSession(const ContextPtr& ctx, const std::string& runtime,
                                                          const std::string& native_id, const std::string& cwd,
                                                          int64_t history_limit) {
  const std::string id = str::Trim(native_id);
  if (id.empty()) return Fail("原生会话 ID 不能为空", ErrorCode::kInvalid);
  const std::string folder = str::Trim(cwd);
  auto clean = folder.empty() ? std::nullopt : CleanAbsolute(folder);
  if (!clean) return Fail("原生会话项目目录必须是绝对路径", ErrorCode::kInvalid);
  if (history_limit < 0 || history_limit > kMaxHistoryLimit)
    return Fail(fmt::format("历史消息数量必须在 0 到 {} 之间", kMaxHistoryLimit), ErrorCode::kInvalid);

  // Shared with the handler, so the collector lives as long as the client may still call it.
  auto collector = std::make_shared<HistoryCollector>();
  auto started = StartNativeSessionClient(
      ctx, runtime, [collector](const std::string& method, const Json& params) { collector->HandleNotification(method, params); });
  if (!started) return Fail(started.error());
  const Json& capabilities = started->capabilities;
  const bool can_resume = HasMember(Member(capabilities, "sessionCapabilities"), "resume");
  const Json& load = Member(capabilities, "loadSession");
  const bool can_load = load.is_boolean() && load.get<bool>();
  std::string method;
  // Without history wanted, resuming is preferred, as it needs no replay. Otherwise loading comes
  // first: a limit of 20 on an agent that can only resume gives an empty list, while 0 on one that
  // can only load still loads and ignores the replay.
  if (history_limit == 0 && can_resume) method = "session/resume";
  else if (can_load) method = "session/load";
  else if (can_resume) method = "session/resume";
  else return Fail("该 Agent 不支持恢复原生会话", ErrorCode::kInvalid);

  auto called = started->client->Call(ctx, method, {{"sessionId", id}, {"cwd", *clean}, {"mcpServers", Json::array()}});
  if (!called) return Fail(Wrap("恢复 Agent 原生会话失败", called.error()));
  // Zero has to return here, since Latest(0) would give the whole history.
  if (history_limit == 0 || method == "session/resume") return std::vector<ImportedMessage>{};
  return collector->Latest(static_cast<int>(history_limit));
}

}  // namespace orv::agent::acp
