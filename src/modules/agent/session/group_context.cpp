/*
 * Builds the texts a group member is given and reads the texts it gives back. The prompt builders
 * share one role heading; the mention functions work as a pair, since matching reads only the
 * "@{name}" form that normalizing writes. Unread context and read cursor form a loop through the
 * group's "group_read_cursors": the block starts after the stored row id, and the cursor moves to
 * the last message shown once a reply is stored. Lookups that fail fall back to a default text, 0
 * or an empty list, so a turn can go on without them.
 */
#include "modules/agent/session/group_context.h"

#include <re2/re2.h>

#include <algorithm>

#include "modules/agent/session/content.h"
#include "modules/agent/session/group_workspace.h"
#include "modules/agent/session/records_config.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

// A number of the config truncated toward zero, or the default when it is not a number.
int64_t BoundedNumber(const Json& config, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  auto it = config.is_object() ? config.find(key) : config.end();
  if (!config.is_object() || it == config.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // The bounds are compared as doubles before the cast, because converting a double too large for
  // int64_t is undefined. With bounds 1 to 20, 6.9 becomes 6, 0.5 becomes 1 and 1e30 becomes 20.
  if (v < static_cast<double>(low)) return low;
  if (v > static_cast<double>(high)) return high;
  return static_cast<int64_t>(v);
}

// Only an explicit boolean false switches a member off; a missing key or a value of another type
// counts as enabled. GroupTargetsByRoleIDs applies the same rule and has to change along with it.
bool Enabled(const Json& participant) {
  auto it = participant.find("enabled");
  return it == participant.end() || !it->is_boolean() || it->get<bool>();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. An empty search text would match everywhere and is refused
// first.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
}

std::string RolePromptHead(const model::Role& role) {
  return "# " + role.name + "\n\n" + role.description + "\n\n" + role.prompt + "\n\n";
}

// Captures 1 to 80 characters without braces or line breaks, so "@{}" is no mention. The pattern
// is compiled once and shared by later calls.
const RE2& MentionPattern() {
  static const RE2 pattern(R"(@\{([^{}\n]{1,80})\})", RE2::Quiet);
  return pattern;
}

// The first "sender_meta" block of stored content; null when there is none.
Json SenderMeta(std::string_view content_json) {
  auto blocks = json::Parse(content_json);
  if (!blocks || !blocks->is_array()) return nullptr;
  for (const auto& block : *blocks)
    if (block.is_object() && json::GetString(block, "type") == "sender_meta") return block;
  return nullptr;
}

// "2006-01-02 15:04" of a stored time.
std::string MinuteText(const Time& t) { return t.DBText().substr(0, 16); }

// Line breaks become spaces, which keeps each message on one bullet line of the unread block.
// RE2's \s covers ASCII white space only, so a full-width space stays.
std::string CollapseWhiteSpace(const std::string& text) {
  static const RE2 spaces(R"(\s+)", RE2::Quiet);
  std::string out = text;
  RE2::GlobalReplace(&out, spaces, " ");
  return str::Trim(out);
}

}  // namespace

// Because of the clamp, a configured 0 still allows one hand-off and 50 allows 20.
int64_t GroupMaxHandoffs(const Json& config) { return BoundedNumber(config, "group_max_handoffs", 6, 1, 20); }

int64_t GroupUnreadContextLimit(const Json& config) {
  return BoundedNumber(config, "group_unread_context_max_messages", 1000, 1, 5000);
}

bool GroupLANEnabled(const Json& config) { return config.is_object() && json::GetBool(config, "lan_enabled"); }

std::string GroupLocalNodeID(const Json& config) { return json::GetString(config, "lan_local_node_id"); }

// These rules describe what the code does: the unread heading they name is the one
// BuildGroupUnreadContext writes, and the "@{...}" form is the one MatchGroupMentions reads.
// Change both sides together.
std::string BuildGroupRolePrompt(const model::Role& role) {
  static const std::vector<std::string> kRules = {
      "你在 AI 群聊中，只以自己的角色身份回复。",
      "不要在回复开头重复自己的名字，也不要使用“某某：”这种发言前缀。",
      "每轮用户输入中的“本次未读群聊消息”仅包含自你上次已读位置以来的新增群消息，按发生顺序排列；请结合它们理解当前任务，不要要求用户重复已提供的信息。",
      "群消息中的文件引用仍然使用 @uploaded/xxx 这类工作区路径，不要把它与 @角色名 混淆。",
      "如果要邀请另一个 AI 继续讨论，必须优先写成 @{角色名}，不要写裸 @名字。",
      "不要为了保持对话而习惯性 @ 其他 AI；只有确实需要对方继续处理时才 @。",
      "如果你不 @ 任何 AI，本轮 AI 间交流会在你的回复后结束。",
      "当任务需要长时间独立执行时，先调用 enter_flow 进入心流状态。",
      "心流任务完成、失败或需要停止时，必须调用 finish_flow 并给出摘要。",
  };
  return str::Trim(RolePromptHead(role) + str::Join(kRules, "\n"));
}

// The result depends only on its two arguments and the fixed rules, so the turn can compare it
// with the stored system prompt and skip the write when nothing changed.
std::string BuildGroupRuntimePrompt(const std::string& workspace_prompt, const model::Role& role) {
  return BuildGroupRolePrompt(role) + "\n" + workspace_prompt;
}

std::string BuildFlowRolePrompt(const model::Role& role) {
  return str::Trim(RolePromptHead(role) +
                   "你正在自己的心流任务会话中和用户沟通。这个会话独立于群聊，不要主动把内容发到群聊。\n"
                   "如果任务完成、失败或需要停止，调用 finish_flow 给出摘要。");
}

std::string BuildGroupWorkspacePrompt(const ::orv::contract::ModuleContext& ctx, const model::Session& group,
                                      const model::Session& flow) {
  // The workspace functions may be unset, so each is tested before its call; without a root
  // function the two paths are left empty.
  const GroupWorkspaceFunctions ws = ctx.Service<GroupWorkspaceSlot>().Get();
  std::vector<std::string> lines = {
      "# 群聊工作区",
      "你的角色私有工作区: " + (ws.root ? ws.root(flow) : std::string()),
      "群公共工作区: " + (ws.root ? ws.root(group) : std::string()),
      "群公共工作区中的文件由所有群成员共享；不要复制文件到自己的工作区，直接使用上面的绝对路径读写即可。",
  };
  const Json folders = ws.added_folders ? ws.added_folders(group.session_id) : Json::array();
  if (folders.is_array() && !folders.empty()) {
    lines.push_back("用户为本群挂载的目录（可直接使用绝对路径）：");
    for (const auto& folder : folders) {
      const std::string path = str::Trim(json::GetString(folder, "path"));
      if (path.empty()) continue;
      // A folder without a name is listed under its path, as in "- /data/x: /data/x".
      const bool named = folder.is_object() && json::HasString(folder, "name");
      lines.push_back("- " + (named ? json::GetString(folder, "name") : path) + ": " + path);
    }
  }
  return str::Join(lines, "\n");
}

// For a member named Ann with role id r1, "@r1 hi" becomes "@{Ann} hi". In text already written as
// "@{Ann}" a brace follows the "@", so the plain form "@Ann" is not found in it.
std::string NormalizeGroupMentions(std::string text, const std::vector<Json>& participants) {
  if (text.empty() || participants.empty()) return text;
  for (const auto& p : participants) {
    if (!Enabled(p)) continue;
    const std::string name = str::Trim(json::GetString(p, "name"));
    for (const char* key : {"name", "mention_key", "role_id"}) {
      const std::string k = str::Trim(json::GetString(p, key));
      if (k.empty()) continue;
      ReplaceAll(text, "@" + k, "@{" + name + "}");
      ReplaceAll(text, "＠" + k, "@{" + name + "}");
    }
  }
  return text;
}

// Each mention takes the first free member whose name, mention key or role id equals it exactly. A
// taken member is passed over, so when two members share a name, a second mention of that name
// picks the second one.
std::vector<Json> MatchGroupMentions(const std::string& text, const std::vector<Json>& participants,
                                     const std::set<std::string>& excluded) {
  std::vector<Json> matched;
  std::vector<bool> taken(participants.size(), false);
  re2::StringPiece input(text);
  std::string captured;
  // FindAndConsume moves the input view past each match, which gives the order of mention and ends
  // the loop. The view points into the caller's text.
  while (RE2::FindAndConsume(&input, MentionPattern(), &captured)) {
    const std::string wanted = str::Trim(captured);
    for (size_t i = 0; i < participants.size(); ++i) {
      const Json& p = participants[i];
      if (taken[i] || !Enabled(p) || excluded.contains(json::GetString(p, "role_id"))) continue;
      if (json::GetString(p, "name") == wanted || json::GetString(p, "mention_key") == wanted || json::GetString(p, "role_id") == wanted) {
        taken[i] = true;
        matched.push_back(p);
        break;
      }
    }
  }
  return matched;
}

std::string StripRoleSpeakerPrefix(const std::string& text, const std::string& name) {
  const std::string speaker = str::Trim(name);
  // With an empty name the pattern would strip a bare leading colon, so such text is only trimmed.
  if (speaker.empty()) return str::Trim(text);
  // QuoteMeta makes signs such as "." in a name literal. For Ann, "**Ann**： hi" becomes "hi",
  // while "Ann thinks: yes" stays, because the colon must follow the name.
  const RE2 prefix(R"(^\s*(?:\*\*)?)" + RE2::QuoteMeta(speaker) + R"((?:\*\*)?\s*[：:]\s*)", RE2::Quiet);
  std::string out = text;
  RE2::Replace(&out, prefix, "");
  return str::Trim(out);
}

void UpdateGroupReadCursor(db::Database& db, model::Session& group, const std::string& role_id,
                           const model::Message& read_until) {
  // Row id 0 stands for a message that has not been stored, so there is no position to move to.
  if (role_id.empty() || read_until.id == 0) return;
  auto written = model::UpdateSessionConfig(db, group.id, [&](Json& config) -> Result<> {
    // Only this member's entry changes; the other cursors stay as the update finds them. A missing
    // or malformed map is replaced by an empty object first. BuildGroupUnreadContext later reads
    // "last_read_row_id".
    Json& cursors = config["group_read_cursors"];
    if (!cursors.is_object()) cursors = Json::object();
    cursors[role_id] = Json{{"last_read_message_id", read_until.message_id},
                            {"last_read_row_id", read_until.id},
                            {"updated_at", Time::Now().RFC3339Nano()}};
    return {};
  });
  if (written) group.config_json = json::Dump(*written);
}

std::string GroupUserDisplayName(db::Executor& ex, int64_t user_id) {
  if (user_id == 0) return "用户";
  auto rows = ex.Query("SELECT real_name, username FROM users WHERE id = ?", {db::V(user_id)});
  if (!rows || rows->empty()) return "用户";
  // The columns are tried in order, and a name that is blank after trimming falls through to the
  // next one.
  for (const char* column : {"real_name", "username"}) {
    if (std::string text = str::Trim(rows->front().Text(column)); !text.empty()) return text;
  }
  return "用户";
}

std::string GroupMessageSender(const model::Message& message, const Json& config, const std::string& user_name) {
  const Json meta = SenderMeta(message.content_json);
  if (message.role == "assistant") {
    std::string name = json::GetString(meta, "name");
    return name.empty() ? std::string("AI") : name;
  }
  // A person on another desktop: never shown as the local user.
  const std::string node = str::Trim(json::GetString(meta, "node_id"));
  // A LAN group's local messages carry this desktop's own node id, so a sender_meta block alone
  // does not make a message foreign; the ids must differ. A message without a node id belongs to
  // the local user.
  if (!node.empty() && node != GroupLocalNodeID(config)) {
    std::string name = str::Trim(json::GetString(meta, "name"));
    return name.empty() ? std::string("局域网成员") : name;
  }
  return user_name;
}

std::string BuildGroupUnreadContext(db::Executor& ex, const std::string& group_session_id, const Json& config,
                                    const std::string& role_id, const std::string& trigger_sender,
                                    const model::Message& read_until, const std::string& user_name) {
  // Without a usable cursor reading starts at row 0, so a new member gets the group's history up
  // to the limit.
  int64_t last_read = 0;
  if (auto cursors = config.find("group_read_cursors"); cursors != config.end() && cursors->is_object()) {
    if (auto c = cursors->find(role_id); c != cursors->end() && c->is_object()) {
      auto row = c->find("last_read_row_id");
      if (row != c->end() && row->is_number()) last_read = std::max<int64_t>(0, static_cast<int64_t>(row->get<double>()));
    }
  }
  const int64_t limit = GroupUnreadContextLimit(config);
  // Newest rows come first and one more than the limit is asked for; that extra row shows that
  // something was left out. With a limit of 1000, 1001 rows mean a cut, the resize drops the
  // oldest of them, and the reverse restores the order of events.
  auto rows = db::Query(ex, model::MessageModel())
                  .Where("session_id = ? AND id > ? AND id <= ?",
                         {db::V(group_session_id), db::V(last_read), db::V(read_until.id)})
                  .Order("id DESC")
                  .Limit(limit + 1)
                  .All();
  std::vector<model::Message> kept = rows ? std::move(*rows) : std::vector<model::Message>{};
  const bool cut = static_cast<int64_t>(kept.size()) > limit;
  if (cut) kept.resize(static_cast<size_t>(limit));
  std::reverse(kept.begin(), kept.end());

  std::vector<std::string> lines = {"## 本次未读群聊消息"};
  if (cut) {
    const std::string n = std::to_string(limit);
    lines.push_back("（未读消息超过 " + n + " 条，本轮仅注入最新 " + n + " 条；更早消息不在本轮上下文中。）");
  }
  if (kept.empty()) lines.push_back("（没有新的可读消息；请只基于当前触发请求谨慎回复。）");
  for (const auto& row : kept) {
    const std::string text = CollapseWhiteSpace(ContentTextFromJSON(row.content_json));
    // Messages without text leave no line, yet they still count toward the limit.
    if (text.empty()) continue;
    lines.push_back("- [" + MinuteText(row.created_at) + "][" + GroupMessageSender(row, config, user_name) + "] " + text);
  }
  lines.push_back("");
  lines.push_back("本轮由 " + trigger_sender + " 触发。");
  return str::Join(lines, "\n");
}

// The turn takes this id before a member runs and hands it to LatestAssistantContentAfter, so that
// an older reply is not mistaken for the new one.
int64_t LatestAssistantMessageID(db::Executor& ex, const std::string& session_id) {
  auto rows = ex.Query("SELECT MAX(id) AS id FROM agent_messages WHERE session_id = ? AND role = 'assistant'",
                       {db::V(session_id)});
  if (!rows || rows->empty()) return 0;
  return rows->front().Int("id", 0);
}

std::vector<Json> LatestAssistantContentAfter(db::Executor& ex, const std::string& session_id, int64_t row_id) {
  auto latest = db::Query(ex, model::MessageModel())
                    .Where("session_id = ? AND role = ? AND id > ?",
                           {db::V(session_id), db::V("assistant"), db::V(row_id)})
                    .Order("id DESC")
                    .Take();
  if (!latest || !*latest) return {};
  // Stored content that does not parse gives an empty list, the same as no reply.
  auto blocks = json::Parse((*latest)->content_json);
  return blocks ? NormalizeContentBlocks(*blocks) : std::vector<Json>{};
}

}  // namespace orv::agent::session
