// The history browsing tools: the run's own session from a directory of days down to single
// messages. They run by name and are never listed.
#include <algorithm>
#include <map>

#include "modules/agent/runtime/zede/tools/history.h"
#include "platform/core/strings.h"

namespace orv::agent::zede::tools::history {

// Named, not anonymous: the unity build compiles this file with its neighbours.
namespace browse_parts {

using ::orv::contract::ModuleContext;

// Joins with newlines only between entries, so an empty string in lines becomes a blank line in
// the reply and the last line gets no trailing newline.
ToolExecutionResult Ok(const char* tool, const std::vector<std::string>& lines) {
  return {.tool_name = tool, .success = true, .content = str::Join(lines, "\n")};
}
// Takes the text by value and moves it on, so callers can pass a literal as well as the message of
// a failed Result.
ToolExecutionResult Failed(const char* tool, std::string text) {
  return {.tool_name = tool, .success = false, .content = std::move(text)};
}

// A blank argument becomes empty here, so the empty checks on query and message_id also catch an
// argument made of spaces.
std::string TrimmedArg(const Json& args, const char* key) { return str::Trim(ArgString(args, key)); }

// The filters every history tool reads.
struct Filters {
  std::string role;
  DateRange dates;
  bool include_tools = false;
  // ScanSummaries does not look at the two sender fields. Search and List test them in their own
  // callbacks with SenderMatches, because the sender is only settled once a message has been
  // summarised.
  std::string sender_id;
  std::string sender_name;
};

// accept_date goes straight to ParseDateRange. List is the caller that sets it, which is what
// makes the history_list(date="...") hint printed by Overview usable.
Result<Filters> ReadFilters(const Json& args, bool accept_date) {
  auto dates = ParseDateRange(args, accept_date);
  // A bad date ends the call before any message is read; each caller turns the error into a failed
  // result.
  if (!dates) return std::unexpected(dates.error());
  return Filters{.role = NormalizedRole(ArgString(args, "role")),
                 .dates = std::move(*dates),
                 .include_tools = ArgBool(args, "include_tool_messages"),
                 .sender_id = TrimmedArg(args, "sender_role_id"),
                 .sender_name = TrimmedArg(args, "sender_name")};
}

// Covers role, dates and the tool flag only. Search and List print the sender filter on a separate
// line.
std::string FilterText(const Filters& f) {
  return RenderShortFilters(f.role, f.dates.start_text, f.dates.end_text, f.include_tools);
}

// Scans the session's messages that pass role and dates, summarised; visit sees those that
// yield a summary, their sender completed from the session when complete_sender.
Result<int64_t> ScanSummaries(db::Database& db, const model::Session& run, const Filters& f, bool newest_first,
                              int64_t snippet, const std::function<void(Summary&)>& visit,
                              const std::vector<std::string>& needed = {}) {
  // Worked out once per scan, since it depends on needed and include_tools and not on the single
  // message.
  const bool stored_text_decides = StoredTextDecides(needed, f.include_tools);
  return ScanMessages(db, {.session_ids = {run.session_id}, .role = f.role, .dates = f.dates, .newest_first = newest_first},
                      [&](const StoredMessage& m) {
                        // Comes before ContentBlocks so that a message ruled out by its raw stored
                        // text costs neither parsing nor a summary. Search is the caller that
                        // passes needed; it still does the exact match on the summary afterwards.
                        if (stored_text_decides && !StoredTextHasAny(m.content_json, needed)) return;
                        const Json blocks = ContentBlocks(m.content_json);
                        auto s = Summarize(m, blocks, snippet, f.include_tools, Flavor::kBuiltin);
                        // A message without a summary never reaches visit, so it counts in no
                        // total and takes no place on a page.
                        if (!s) return;
                        // Must run before visit, because the callbacks filter on the sender and
                        // Page prints sender_id.
                        ApplySummarySender(*s, &run, m, blocks);
                        // The summary is local to this callback and dropped afterwards, so visit
                        // may move it away, as Search and List do.
                        visit(*s);
                      });
}

// The leading separator is part of the result, so Page can append it without a test. Two files and
// one image give " | 文件 2，图片 1"; with neither the result is empty and no separator is left
// hanging.
std::string AssetCounts(const Summary& s) {
  std::vector<std::string> parts;
  if (!s.files.empty()) parts.push_back("文件 " + std::to_string(s.files.size()));
  if (!s.images.empty()) parts.push_back("图片 " + std::to_string(s.images.size()));
  return parts.empty() ? "" : " | " + str::Join(parts, "，");
}

// Supplies only the id part of each entry. The message id printed here is what the model passes
// back to history_get_message or history_message_context.
std::vector<std::string> Page(const PageWindow& window) {
  return RenderSummaryPage(window, [](const Summary& s) {
    return "id=" + s.message_id + AssetCounts(s) + (s.sender_id.empty() ? "" : " | sender_role_id=" + s.sender_id);
  });
}

// Gets the values after clamping, so the reply shows the page really used: a requested offset of
// -5 is printed as 0.
std::string PageLine(int64_t offset, int64_t limit) {
  return "- 当前页: offset=" + std::to_string(offset) + ", limit=" + std::to_string(limit);
}

void Append(std::vector<std::string>& lines, std::vector<std::string> more) {
  for (auto& l : more) lines.push_back(std::move(l));
}

// --- history_overview ------------------------------------------------------------------------

struct DayStat {
  // count covers every summarised message of the day, while user and assistant cover just those
  // two roles, so count can be larger than their sum.
  int64_t count = 0, user = 0, assistant = 0, files = 0, images = 0;
  std::string first_message_id;
};

// Groups the whole filtered session by day in one scan. The limit is applied only when printing,
// so the day and message totals also cover days that are not shown.
ToolExecutionResult Overview(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "history_overview";
  auto f = ReadFilters(args, false);
  if (!f) return Failed(tool, f.error().message);
  // Descending keys put the greatest day text first, so the loop below can stop after the first
  // shown entries. That gives the most recent days as long as FormatDay's text sorts in date
  // order.
  std::map<std::string, DayStat, std::greater<>> days;
  int64_t total = 0;
  auto scanned = ScanSummaries(db, run, *f, false, 80, [&](Summary& s) {
    // operator[] creates a zeroed DayStat for a new day, which is why count == 0 marks the first
    // message on the next line.
    DayStat& d = days[FormatDay(s.timestamp)];
    // Right only because the scan runs oldest first (newest_first is false); with the other order
    // this would keep the last message of the day.
    if (d.count == 0) d.first_message_id = s.message_id;
    ++d.count;
    ++total;
    if (s.role == "user") ++d.user;
    if (s.role == "assistant") ++d.assistant;
    d.files += static_cast<int64_t>(s.files.size());
    d.images += static_cast<int64_t>(s.images.size());
  });
  if (!scanned) return Failed(tool, scanned.error().message);
  const auto day_count = static_cast<int64_t>(days.size());
  // First bounds the argument to 1..90, then to the days that exist. With 45 days, limit_days=200
  // becomes 90 and then 45; the default of 30 shows 30 and leaves 15 for the closing note. Without
  // any hits shown is 0.
  const int64_t shown = std::min(std::clamp<int64_t>(ArgInt(args, "limit_days", 30), 1, 90), day_count);
  std::vector<std::string> lines = {"# 历史消息概览", "",
                                    "- 筛选: " + FilterText(*f),
                                    "- 命中日期: " + std::to_string(day_count) + " 天",
                                    "- 命中消息: " + std::to_string(total) + " 条",
                                    "- 当前展示: 最近 " + std::to_string(shown) + " 天",
                                    "", "## 日期目录"};
  // No hits is a successful answer, not a failure, so the header with its filters is still
  // returned.
  if (days.empty()) {
    lines.push_back("- 当前筛选下没有可浏览的历史消息。");
    return Ok(tool, lines);
  }
  int64_t i = 0;
  for (const auto& [day, d] : days) {
    if (i++ >= shown) break;
    lines.push_back("- " + day + " | 总 " + std::to_string(d.count) + " | 用户 " + std::to_string(d.user) + " | AI " +
                    std::to_string(d.assistant) + " | 文件 " + std::to_string(d.files) + " | 图片 " +
                    std::to_string(d.images) + " | 首条 " + d.first_message_id);
  }
  if (day_count > shown) {
    lines.push_back("");
    lines.push_back("还有 " + std::to_string(day_count - shown) +
                    " 天未展开。需要继续时，请缩小日期范围后再次调用 history_overview，或直接用 history_list(date=\"某一天\")。");
  }
  return Ok(tool, lines);
}

// --- history_search --------------------------------------------------------------------------

ToolExecutionResult Search(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "history_search";
  const std::string query = TrimmedArg(args, "query");
  if (query.empty()) return Failed(tool, "query 不能为空");
  auto f = ReadFilters(args, false);
  if (!f) return Failed(tool, f.error().message);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  // Out-of-range numbers are pulled to the nearest bound rather than refused: limit=100 gives 20
  // and limit=0 gives 1.
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 10), 1, 20);
  const int64_t snippet = std::clamp<int64_t>(ArgInt(args, "snippet_length", 120), 40, 240);
  // Both sides of the comparison are lowered, and the same needle is handed to the scan as its
  // early filter.
  const std::string needle = str::ToLower(query);
  PageWindow window(offset, limit);
  auto scanned = ScanSummaries(db, run, *f, true, snippet, [&](Summary& s) {
    if (!SenderMatches(f->sender_id, f->sender_name, s)) return;
    // File and image references are searched along with the text, so a query can hit a file name
    // that the message body does not mention.
    const std::string text =
        str::ToLower(s.plain_text + "\n" + str::Join(s.files, " ") + "\n" + str::Join(s.images, " "));
    // Each match goes to the window, also outside the requested page, since window.Total() is
    // printed as the number of hits. text is a separate string, so moving s here does not disturb
    // it.
    if (text.find(needle) != std::string::npos) window.Add(std::move(s));
  }, {needle});
  if (!scanned) return Failed(tool, scanned.error().message);
  std::vector<std::string> lines = {"# 历史消息搜索结果", "",
                                    "- 关键词: " + query,
                                    "- 筛选: " + FilterText(*f),
                                    "- 发送者筛选: " + RenderSenderFilter(f->sender_id, f->sender_name),
                                    "- 命中总数: " + std::to_string(window.Total()),
                                    PageLine(offset, limit), "", "## 结果"};
  Append(lines, Page(window));
  AppendPageEnd(lines, window, "条结果", "history_search",
                "如果需要展开某条消息的更多正文，请使用 history_get_message(message_ids=[\"...\"])。");
  return Ok(tool, lines);
}

// --- history_list ----------------------------------------------------------------------------

ToolExecutionResult List(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "history_list";
  auto f = ReadFilters(args, true);
  if (!f) return Failed(tool, f.error().message);
  // Anything but "desc", in any case and with spaces around it, means oldest first. The order is
  // given to the scan, so offset counts from the end the caller chose.
  const bool desc = str::ToLower(TrimmedArg(args, "sort")) == "desc";
  const bool only_files = ArgBool(args, "only_with_files");
  const bool only_images = ArgBool(args, "only_with_images");
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 20), 1, 30);
  const int64_t snippet = std::clamp<int64_t>(ArgInt(args, "snippet_length", 120), 40, 240);
  PageWindow window(offset, limit);
  auto scanned = ScanSummaries(db, run, *f, desc, snippet, [&](Summary& s) {
    if (!SenderMatches(f->sender_id, f->sender_name, s)) return;
    // The two switches add up: with both set, a message needs at least one file and at least one
    // image.
    if (only_files && s.files.empty()) return;
    if (only_images && s.images.empty()) return;
    window.Add(std::move(s));
  });
  if (!scanned) return Failed(tool, scanned.error().message);
  auto yes = [](bool b) { return b ? "是" : "否"; };
  std::vector<std::string> lines = {
      "# 历史消息摘要列表", "",
      "- 筛选: " + FilterText(*f),
      "- 发送者筛选: " + RenderSenderFilter(f->sender_id, f->sender_name),
      std::string("- 附加筛选: 仅文件=") + yes(only_files) + "， 仅图片=" + yes(only_images) + "，排序=" +
          (desc ? "desc" : "asc"),
      "- 命中总数: " + std::to_string(window.Total()),
      PageLine(offset, limit), "", "## 消息摘要"};
  Append(lines, Page(window));
  AppendPageEnd(lines, window, "条未展示", "history_list",
                "如果某条摘要值得深入，请只对少量目标消息调用 history_get_message。");
  return Ok(tool, lines);
}

// --- history_get_message ---------------------------------------------------------------------

Result<std::vector<std::string>> ParseMessageIDs(const Json& args) {
  auto it = args.find("message_ids");
  if (it == args.end() || !it->is_array() || it->empty())
    return std::unexpected(Error{0, "message_ids 必须是非空数组", ErrorCode::kInvalid});
  std::vector<std::string> ids;
  for (const Json& v : *it) {
    if (!v.is_string()) continue;
    std::string id = str::Trim(v.get<std::string>());
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return std::unexpected(Error{0, "message_ids 不能为空", ErrorCode::kInvalid});
  // More than three ids are refused outright instead of being cut, so the caller never gets a
  // partial answer unnoticed.
  if (ids.size() > 3) return std::unexpected(Error{0, "一次最多只能展开 3 条消息", ErrorCode::kInvalid});
  return ids;
}

void RenderDetail(std::vector<std::string>& lines, const StoredMessage& m, int64_t max_chars, bool include_tools) {
  const Json blocks = ContentBlocks(m.content_json);
  auto s = Summarize(m, blocks, 160, include_tools, Flavor::kBuiltin);
  // The heading is written even when there is nothing to summarise, so the requested id still has
  // its section and tells how to ask for the tool content.
  if (!s) {
    lines.push_back("## " + m.message_id);
    lines.push_back("这条消息主要是工具调用/工具结果，当前按默认规则未展开。若确有需要，请使用 include_tool_messages=true 再调用一次。");
    lines.push_back("");
    return;
  }
  // Gets no session here, unlike in ScanSummaries, so the sender has to come from the message
  // itself.
  ApplySummarySender(*s, nullptr, m, blocks);
  lines.push_back("## " + m.message_id);
  lines.push_back("- 时间: " + FormatSecond(m.created_at));
  lines.push_back("- 角色: " + m.role);
  if (!s->sender.empty() || !s->sender_id.empty()) lines.push_back("- 发送者: " + RenderSenderLabel(*s));
  // Taking the smaller of size and 5 keeps the end iterator inside the vector. With seven files
  // the first five are listed.
  auto first_five = [](const std::vector<std::string>& v) {
    return str::Join(std::vector<std::string>(v.begin(), v.begin() + std::min<size_t>(v.size(), 5)), ", ");
  };
  if (!s->files.empty()) lines.push_back("- 文件引用: " + first_five(s->files));
  if (!s->images.empty()) lines.push_back("- 图片引用: " + first_five(s->images));
  lines.push_back("");
  // The full text is preferred and cut to max_chars; the 160 snippet only stands in when
  // plain_text is empty.
  lines.push_back(CutBody(s->plain_text.empty() ? s->snippet : s->plain_text, max_chars));
  lines.push_back("");
}

ToolExecutionResult GetMessage(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "history_get_message";
  auto ids = ParseMessageIDs(args);
  if (!ids) return Failed(tool, ids.error().message);
  const bool include_tools = ArgBool(args, "include_tool_messages");
  const int64_t max_chars = std::clamp<int64_t>(ArgInt(args, "max_chars", 800), 200, 2000);
  // Keyed by id so the reply follows the order of the request, whatever order the scan delivers.
  std::map<std::string, StoredMessage> found;
  auto scanned = ScanMessages(db, {.session_ids = {run.session_id}, .newest_first = false, .message_ids = *ids},
                              [&found](const StoredMessage& m) { found.try_emplace(m.message_id, m); });
  if (!scanned) return Failed(tool, scanned.error().message);
  std::vector<std::string> lines = {"# 历史消息详情", "",
                                    "- 展开条数: " + std::to_string(ids->size()),
                                    std::string("- 工具消息: ") + (include_tools ? "显示" : "隐藏"),
                                    "- 每条最大正文: " + std::to_string(max_chars) + " 字", ""};
  for (const std::string& id : *ids) {
    // A missing id gets its own section and the others are still shown, so the call succeeds even
    // if nothing was found. The scan is bound to the run's session, hence one text for an unknown
    // id and one from elsewhere.
    auto it = found.find(id);
    if (it != found.end()) {
      RenderDetail(lines, it->second, max_chars, include_tools);
      continue;
    }
    lines.push_back("## " + id);
    lines.push_back("未找到该消息，或当前会话无权访问。");
    lines.push_back("");
  }
  lines.push_back("如果还需要继续追溯上下文，请先回到 history_list 或 history_search 缩小范围，再展开下一批消息。");
  return Ok(tool, lines);
}

// --- history_message_context -----------------------------------------------------------------

ToolExecutionResult MessageContext(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "history_message_context";
  const std::string message_id = TrimmedArg(args, "message_id");
  if (message_id.empty()) return Failed(tool, "message_id 不能为空");
  // A first scan with limit 1 only checks that the id belongs to this session, before
  // RenderMessageContext is asked for the surroundings.
  bool exists = false;
  auto looked = ScanMessages(db, {.session_ids = {run.session_id}, .limit = 1, .message_ids = {message_id}},
                             [&exists](const StoredMessage&) { exists = true; });
  // A failed read and a missing message give the same text here.
  if (!looked || !exists) return Failed(tool, "未找到该消息，或当前会话无权访问。");
  // before and after may be 0, so a caller can ask for one side only; both stop at 30.
  auto lines = RenderMessageContext(db, {.session = &run,
                                         .message_id = message_id,
                                         .before = std::clamp<int64_t>(ArgInt(args, "before", 5), 0, 30),
                                         .after = std::clamp<int64_t>(ArgInt(args, "after", 5), 0, 30),
                                         .max_chars = std::clamp<int64_t>(ArgInt(args, "max_chars", 300), 80, 1200),
                                         .include_tools = ArgBool(args, "include_tool_messages"),
                                         .same_sender = ArgBool(args, "same_sender_only")});
  if (!lines) return Failed(tool, lines.error().message);
  return Ok(tool, *lines);
}

bool NeverOffered(const model::Session&) { return false; }

using Handler = ToolExecutionResult (*)(db::Database&, const Json&, const model::Session&);

// Description and parameters stay empty because the tool is never offered. handler is copied into
// the lambda but ctx is held by reference, so ctx must outlive the definition; ctx.db is only
// dereferenced when the tool runs.
ToolDefinition Unlisted(const ModuleContext& ctx, const char* name, Handler handler) {
  return {.name = name,
          .description = "",
          .parameters = Json::object(),
          .offered = NeverOffered,
          .execute = [&ctx, handler](const ContextPtr&, const Json& args, const model::Session& s) {
            return handler(*ctx.db, args, s);
          }};
}

}  // namespace browse_parts

std::vector<ToolDefinition> HistoryBrowsingTools(const ModuleContext& ctx) {
  using namespace browse_parts;
  // The using directive is confined to this function body, which keeps Search, MessageContext and
  // PageLine apart from the functions of the same names in platform_parts.
  return {Unlisted(ctx, "history_overview", Overview), Unlisted(ctx, "history_search", Search),
          Unlisted(ctx, "history_list", List), Unlisted(ctx, "history_get_message", GetMessage),
          Unlisted(ctx, "history_message_context", MessageContext)};
}

}  // namespace orv::agent::zede::tools::history
