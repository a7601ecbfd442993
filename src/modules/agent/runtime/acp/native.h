#pragma once
// An agent's own sessions (its native sessions): listed per project folder, and one of them
// resumed or loaded so that the history the agent replays becomes this system's messages.
// Each operation starts a short-lived agent process of its own and closes it (its whole
// group) before it returns, whatever way it ends, the caller's context ending included.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::acp {

// The Grok Build agent's own listing method, for its builds without "session/list".
inline constexpr std::string_view kGrokSessionListMethod = "_x.ai/session/list";
inline constexpr int kMaxHistoryLimit = 1000;

struct NativeSession {
  std::string session_id, cwd, title, updated_at;
};

struct NativeSessionPage {
  std::vector<NativeSession> sessions;
  std::string next_cursor;
  // {"sessions": [...], "next_cursor"?}: the cursor left out when empty.
  Json ToJson() const;
};

// One message of a replayed history: its role and content blocks (never empty).
struct ImportedMessage {
  std::string source_id;
  std::string role;  // "user" or "assistant"
  Json content = Json::array();
};

// The page of a "session/list" result: entries without "sessionId" or "cwd" dropped, "title"
// else "summary", "updatedAt" else "lastActiveAt".
NativeSessionPage ParseNativeSessionPage(const Json& result);

// Appends one replayed content block (text joined onto a trailing text block, images, links as
// Markdown); other kinds are ignored.
void AppendImportedContent(Json& content, const Json& block);

// Rebuilds the history an agent replays as "session/update" notifications: user chunks make
// user messages (a new one per message id), everything the agent says, thinks and does up to
// the next user message makes one assistant message.
class HistoryCollector {
 public:
  void HandleNotification(const std::string& method, const Json& params);
  // The messages with content, in order; only the last n when 0 < n < their number.
  std::vector<ImportedMessage> Latest(int n) const;

 private:
  struct Message {
    std::string source_id, role;
    Json content = Json::array();
    std::vector<std::pair<std::string, size_t>> tool_blocks;  // tool call id -> its "tool_use" block
    std::vector<std::string> tool_done;
  };
  Message& EnsureAssistant(const std::string& source_id);
  void ToolCall(const Json& update);
  void ToolCallUpdate(const Json& update);

  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::optional<size_t> current_;
};

// The agent's sessions for a project folder ("" for all), from cursor ("" for the start).
Result<NativeSessionPage> ListNativeSessions(const ContextPtr& ctx, const std::string& runtime,
                                             const std::string& cwd, const std::string& cursor);

// Resumes or loads the agent's session native_id in folder cwd and returns the last
// history_limit messages it replayed (none for 0, or when the agent could only resume). The
// arguments are checked before any process starts.
Result<std::vector<ImportedMessage>> PrepareNativeSession(const ContextPtr& ctx, const std::string& runtime,
                                                          const std::string& native_id, const std::string& cwd,
                                                          int64_t history_limit);

}  // namespace orv::agent::acp
