#pragma once
// The chat-history layer: one stored message as a summary (its text, a one-line snippet, its
// sender, its file and image references), session labels, the date and role arguments, the
// message reads and the texts every chat-history tool renders. The built-in tools and the
// variants the platform endpoint serves share it; Flavor carries their few differences.
//
// Messages are read in streams (Database::Scan): a tool keeps the page it shows and its counts,
// never the whole history.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/kit.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::zede::tools::history {

// How a family of tools reads messages.
enum class Flavor {
  kBuiltin,   // references collected, tool input "{}" when absent, "tool_result" before "content"
  kPlatform,  // no references, tool input "null" when absent, the first present key decides
};

// The columns the tools read of a stored message.
struct StoredMessage {
  int64_t id = 0;
  std::string message_id;
  std::string session_id;
  std::string role;
  std::string content_json;
  Time created_at;
  std::string created_text;  // as stored
};

struct Summary {
  std::string message_id;
  Time timestamp;
  std::string role;
  std::string sender_id;
  std::string sender;
  std::string snippet;
  std::string plain_text;
  std::vector<std::string> files;   // every reference, images too; sorted, unique
  std::vector<std::string> images;  // the image references; sorted, unique
  std::string session_id;
};

// The decoded content blocks of a message ([] when the text is no JSON array).
Json ContentBlocks(std::string_view content_json);

// The texts of the blocks in order: text and thinking always, tool calls and results only with
// include_tools.
std::vector<std::string> CollectTexts(const Json& blocks, bool include_tools, Flavor flavor);
std::string ToolResultText(const Json& block, Flavor flavor);

// White space collapsed to single blanks and trimmed; longer than limit code points: the first
// limit - 3 (at least 1) and "...".
std::string MakeSnippet(std::string_view text, int64_t limit);

struct Assets {
  std::vector<std::string> files;
  std::vector<std::string> images;
};
// The workspace references ("@path"), Markdown image and link targets of every text of the
// blocks, tool calls and results included.
Assets ExtractAssets(const Json& blocks);

struct Sender {
  std::string id;
  std::string name;
};
// The first "sender_meta" block's trimmed "role_id" and "name".
Sender SenderMeta(const Json& blocks);
// The sender_meta values; else the session's role for an assistant message; else "user"/"用户"
// for a user message.
Sender ExtractMessageSender(const model::Session* session, const StoredMessage& message, const Json& blocks);
// The same from the stored text, decoding it only when it holds a "sender_meta" block.
Sender ExtractMessageSender(const model::Session* session, const StoredMessage& message);

// Whether every hit for these words must hold one of them in its stored content text (ASCII
// letters compared without case): true when tool texts are not searched and no word holds a
// blank or a character that the stored JSON escapes. Rows without any of them (and without an
// escape that could hide one) are then skipped undecoded.
bool StoredTextDecides(const std::vector<std::string>& words, bool include_tools);
bool StoredTextHasAny(std::string_view content_json, const std::vector<std::string>& words);

// The summary of a message, or none when it holds nothing to show.
std::optional<Summary> Summarize(const StoredMessage& message, const Json& blocks, int64_t limit, bool include_tools,
                                 Flavor flavor);
// Fills the summary's empty sender fields from ExtractMessageSender.
void ApplySummarySender(Summary& summary, const model::Session* session, const StoredMessage& message,
                        const Json& blocks);
bool SenderMatches(std::string_view id_filter, std::string_view name_filter, const Summary& summary);
bool MessageSameSender(const model::Session* session, const StoredMessage& candidate, const Json& blocks,
                       const Summary& target);
std::string RenderSenderLabel(const Summary& summary);
// "Role/Sender", or the role alone.
std::string SpeakerLabel(const Summary& summary);

std::string SessionDisplayName(const model::Session& session);
// "group" for a Feishu group chat, "flow" for a flow session, else "ai".
std::string SessionKind(const model::Session& session);

// Local-time layouts.
std::string FormatMinute(const Time& t);  // YYYY-MM-DD HH:MM
std::string FormatSecond(const Time& t);  // YYYY-MM-DD HH:MM:SS
std::string FormatDay(const Time& t);     // YYYY-MM-DD

struct DateRange {
  std::optional<int64_t> start;  // Unix seconds of the start day's local midnight, included
  std::optional<int64_t> end;    // of the midnight after the end day, excluded
  std::string start_text;
  std::string end_text;
};
// "start_date" and "end_date" (the non-empty "date" for both when accept_date), strictly
// YYYY-MM-DD days of the local zone.
Result<DateRange> ParseDateRange(const Json& args, bool accept_date);

// "user", "assistant", "system" or "all".
std::string NormalizedRole(std::string_view text);

// A read of stored messages: the sessions, the role and dates, the order (of writing, by row id)
// and an optional cap.
struct MessageQuery {
  std::vector<std::string> session_ids;
  std::string role = "all";
  DateRange dates;
  bool newest_first = true;
  int64_t limit = -1;
  std::vector<std::string> message_ids;  // when not empty, only these
  // When set (a row id): only rows written after (or before) that row.
  bool after_key = false;
  db::Args key;
};
// Hands each row to visit as it comes; the result is the number of rows.
Result<int64_t> ScanMessages(db::Database& db, const MessageQuery& query,
                             const std::function<void(const StoredMessage&)>& visit);

// Keeps the hits of one page while counting all of them.
class PageWindow {
 public:
  PageWindow(int64_t offset, int64_t limit) : offset_(offset), limit_(limit) {}
  void Add(const std::function<Summary()>& make);  // make runs only for hits inside the page
  void Add(Summary summary);
  int64_t Total() const { return total_; }
  const std::vector<Summary>& Page() const { return page_; }
  int64_t Offset() const { return offset_; }
  int64_t Limit() const { return limit_; }
  // Hits after the page.
  int64_t Remaining() const;

 private:
  int64_t offset_;
  int64_t limit_;
  int64_t total_ = 0;
  std::vector<Summary> page_;
};

// The numbered summaries of one page, each "%d. [speaker] time | session_id=... | id=...";
// details(summary) gives what follows "id=...".
std::vector<std::string> RenderSummaryPage(const PageWindow& window,
                                           const std::function<std::string(const Summary&)>& details);

// A page's closing lines, each after a blank line: "还有 <n> <left>。继续查看可使用 offset=<next>
// 重新调用 <tool>。" while results remain, then the hint when the page shows any.
void AppendPageEnd(std::vector<std::string>& lines, const PageWindow& window, std::string_view left,
                   std::string_view tool, std::string_view hint);

// The context window around a message of session, shown as shown (session when null).
struct ContextRequest {
  const model::Session* session = nullptr;
  const model::Session* shown = nullptr;
  std::string message_id;
  int64_t before = 5;
  int64_t after = 5;
  int64_t max_chars = 300;
  bool include_tools = false;
  bool same_sender = false;
  Flavor flavor = Flavor::kBuiltin;
  // The "- 会话: " line's name (the display name when empty).
  std::string shown_name;
};
Result<std::vector<std::string>> RenderMessageContext(db::Database& db, const ContextRequest& request);

// The body of a message cut to limit code points ("..." after limit - 3 of them).
std::string CutBody(std::string_view text, int64_t limit);

struct FilterLine {
  std::string session_type;
  std::string keyword;
  std::string role_id;
  std::string role;
  bool include_tools = false;
  std::string start_text;
  std::string end_text;
  bool include_flow = false;
};
std::string RenderMemoryFilters(const FilterLine& f);
std::string RenderSenderFilter(std::string_view id, std::string_view name);
// "角色=...，[日期=... 至 ...，]工具消息=..."
std::string RenderShortFilters(std::string_view role, std::string_view start_text, std::string_view end_text,
                               bool include_tools);

// Code points of a UTF-8 text, cut to n.
std::string FirstRunes(std::string_view text, size_t n);
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// The tools: the four offered chat-history tools, the five history tools run by name only, and
// the endpoint's four variants (run by name as "platform_" + name, never offered here).
std::vector<ToolDefinition> ChatTools(const ::orv::contract::ModuleContext& ctx);
std::vector<ToolDefinition> HistoryBrowsingTools(const ::orv::contract::ModuleContext& ctx);
std::vector<ToolDefinition> PlatformChatTools(const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::zede::tools::history
