// Stored messages as summaries, and the texts the chat-history tools share.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include "modules/agent/runtime/zede/tools/history.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"

namespace orv::agent::zede::tools::history {

namespace {

// Built when the program starts and only read afterwards.
const RE2 kWorkspaceReference(R"re(@([A-Za-z0-9_.\-/\\][^\s\]\)"']*))re", RE2::Quiet);
const RE2 kMarkdownImage(R"re(!\[[^\]]*\]\(([^)]+)\))re", RE2::Quiet);
// An image with alt text matches this pattern as well, and the sets then drop the second hit. An
// image with empty brackets, as in "![](a.png)", is caught by kMarkdownImage alone, since a link
// needs at least one character between its brackets.
const RE2 kMarkdownLink(R"re(\[[^\]]+\]\(([^)]+)\))re", RE2::Quiet);
// Lower case with the dot, because AddAsset compares them with the lower-cased tail of a reference
// from its last dot.
constexpr std::array<std::string_view, 7> kImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg"};

// Code points of a UTF-8 text (a stray continuation byte counts as one).
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Trimmed and lower-cased, so " Tool_Use" counts as "tool_use". CollectTexts and SenderMeta both
// rely on this tolerance.
std::string BlockType(const Json& block) { return str::ToLower(str::Trim(json::GetString(block, "type"))); }

// The value at key when the key is there with something other than null.
const Json* Present(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string ToolCallText(const Json& block, Flavor flavor) {
  // "tool_name" wins over "name", and a value that is there but is no string ends the search:
  // {"tool_name": 5, "name": "x"} stays "unknown".
  std::string name = "unknown";
  const Json* name_value = Present(block, "tool_name");
  if (name_value == nullptr) name_value = Present(block, "name");
  if (name_value != nullptr && name_value->is_string()) name = name_value->get<std::string>();
  const Json* input = nullptr;
  for (const char* key : {"tool_input", "input", "arguments"})
    if ((input = Present(block, key)) != nullptr) break;
  std::string input_text;
  if (input != nullptr) {
    // A failed encoding leaves input_text empty, so the flavor's default below stands in for it
    // just as for an absent input.
    auto encoded = json::Encode(json::SortedKeys(*input));
    if (encoded) input_text = std::move(*encoded);
  }
  if (flavor == Flavor::kBuiltin && (input_text.empty() || input_text == "null")) input_text = "{}";
  if (flavor == Flavor::kPlatform && input_text.empty()) input_text = "null";
  // The limit covers the input alone, not the label or the tool name: a longer input keeps 177
  // code points and "...".
  return "[工具调用] " + name + ": " + MakeSnippet(input_text, 180);
}

std::string ContentArrayText(const Json& content) {
  std::vector<std::string> parts;
  for (const Json& item : content) {
    // The type must be exactly "text" here, without the trimming and lower-casing of BlockType.
    if (!item.is_object() || json::GetString(item, "type") != "text") continue;
    std::string text = str::Trim(json::GetString(item, "text"));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return str::Join(parts, "\n");
}

void AddAsset(std::string_view captured, std::set<std::string>& files, std::set<std::string>& images) {
  while (!captured.empty() && (captured.front() == '"' || captured.front() == '\'')) captured.remove_prefix(1);
  while (!captured.empty() && (captured.back() == '"' || captured.back() == '\'')) captured.remove_suffix(1);
  // Blanks are trimmed after the quotes are gone, so blanks just inside the quotes disappear too.
  const std::string ref = str::Trim(captured);
  if (ref.empty()) return;
  files.insert(ref);
  const std::string lower = str::ToLower(ref);
  // The extension runs from the last dot to the end, so "a.png?x=1" yields ".png?x=1" and is kept
  // as a file but not as an image. The lower-cased copy serves only this test: "Docs/A.PNG" is
  // stored as written, in both sets.
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return;
  const std::string_view ext = std::string_view(lower).substr(dot);
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end()) images.insert(ref);
}

// Each match moves input past itself, which ends the loop: the patterns used here cannot match an
// empty text. captured points into text, and AddAsset copies what it keeps.
void AddMatches(const RE2& re, std::string_view text, std::set<std::string>& files, std::set<std::string>& images) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece captured;
  while (RE2::FindAndConsume(&input, re, &captured)) AddAsset({captured.data(), captured.size()}, files, images);
}

std::string LocalLayout(const Time& t, const char* layout) {
  const std::time_t secs = t.Unix();
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The longest layout used here gives 19 characters for a four-digit year. A layout that outgrows
  // the buffer needs a larger one, because strftime leaves the contents unspecified when the
  // result does not fit.
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Local midnight of a strict YYYY-MM-DD day, as Unix seconds.
std::optional<int64_t> LocalMidnight(std::string_view text, int add_days = 0) {
  // The length and the two hyphens are tested first so that the fixed cuts below hit the year,
  // month and day. "2024-3-5" fails here, having 8 characters instead of 10.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  // Needed before std::stoi, which would also accept a sign or a leading blank, as in "+5" or "
  // 5".
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  CivilTime day{.year = std::stoi(std::string(y)), .month = std::stoi(std::string(m)), .day = std::stoi(std::string(d))};
  // mktime would roll an impossible day such as 02-30 over into March, so the day is tested before
  // it gets there.
  if (!day.Valid()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = day.year - 1900;
  tm.tm_mon = day.month - 1;
  // May run past the end of the month, which mktime carries over: 2024-01-31 plus 1 is day 32 of
  // January and becomes February 1. Adding a calendar day rather than 86400 seconds still lands on
  // midnight when the clocks change in between.
  tm.tm_mday = day.day + add_days;
  // -1 lets mktime work out whether daylight saving time applies on that day; a fixed 0 would
  // shift summer midnights by the saving in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// The fallback when the blocks name no sender. System messages, and assistant messages without a
// session, get an empty id and name.
Sender SessionSender(const model::Session* session, const StoredMessage& message) {
  if (message.role == "assistant" && session != nullptr)
    return {str::Trim(session->role_id), str::Trim(session->role_name)};
  if (message.role == "user") return {"user", "用户"};
  return {};
}

}  // namespace

Json ContentBlocks(std::string_view content_json) {
  // Text that fails to parse and JSON of another kind both become an empty array, so callers can
  // loop over the result without an error path.
  auto parsed = json::Parse(content_json);
  return parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
}

// The flavors differ when the first key is of no use: {"tool_result": "", "content": "done"} gives
// "" for kPlatform, which then takes "content" only as an array, but "done" for kBuiltin.
std::string ToolResultText(const Json& block, Flavor flavor) {
  if (flavor == Flavor::kPlatform) {
    for (const char* key : {"tool_result", "result", "content"}) {
      const Json* value = Present(block, key);
      if (value == nullptr) continue;
      if (value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
      const Json* content = Present(block, "content");
      return content != nullptr && content->is_array() ? ContentArrayText(*content) : "";
    }
    return "";
  }
  const Json* first = Present(block, "tool_result");
  // "result" is read only when "tool_result" is absent or null. A "tool_result" that holds an
  // object or an empty string goes straight on to "content".
  if (first == nullptr) first = Present(block, "result");
  if (first != nullptr && first->is_string() && !first->get<std::string>().empty()) return first->get<std::string>();
  const Json* content = Present(block, "content");
  if (content != nullptr && content->is_string() && !content->get<std::string>().empty())
    return content->get<std::string>();
  if (content != nullptr && content->is_array()) return ContentArrayText(*content);
  return "";
}

std::vector<std::string> CollectTexts(const Json& blocks, bool include_tools, Flavor flavor) {
  std::vector<std::string> texts;
  auto keep = [&texts](std::string text) {
    if (!text.empty()) texts.push_back(std::move(text));
  };
  for (const Json& block : blocks) {
    // A bare string in the array counts as a text block. Blocks of other types, "sender_meta"
    // among them, add nothing.
    if (block.is_string()) {
      keep(str::Trim(block.get<std::string>()));
      continue;
    }
    if (!block.is_object()) continue;
    const std::string type = BlockType(block);
    if (type == "text") keep(str::Trim(json::GetString(block, "text")));
    else if (type == "thinking") keep(str::Trim(json::GetString(block, "thinking")));
    else if (type == "tool_use" && include_tools) texts.push_back(ToolCallText(block, flavor));
    else if (type == "tool_result" && include_tools) {
      // Tested for emptiness before the label is added, so an empty result leaves no line with a
      // bare label. A tool call needs no such test, since it has at least its label and a name.
      const std::string text = str::Trim(ToolResultText(block, flavor));
      if (!text.empty()) texts.push_back("[工具结果] " + MakeSnippet(text, 240));
    }
  }
  return texts;
}

std::string MakeSnippet(std::string_view text, int64_t limit) {
  const std::string collapsed = str::Join(str::Fields(text), " ");
  if (collapsed.empty()) return "";
  if (static_cast<int64_t>(CodePoints(collapsed)) <= limit) return collapsed;
  // With limit 10, "hello worlds" (12) becomes "hello w...", 10 in all. The floor of 1 means that
  // a limit below 4 can be exceeded: limit 2 gives one character and "...".
  return FirstRunes(collapsed, static_cast<size_t>(std::max<int64_t>(limit - 3, 1))) + "...";
}

// The tool texts are asked for whatever the caller shows, so a message can have references that
// its plain text lacks. They come from CollectTexts already cut, so a reference counts only if it
// lies within the 180 code points of a call's input or the 240 of a result.
Assets ExtractAssets(const Json& blocks) {
  std::set<std::string> files, images;
  for (const std::string& text : CollectTexts(blocks, true, Flavor::kBuiltin)) {
    AddMatches(kWorkspaceReference, text, files, images);
    AddMatches(kMarkdownImage, text, files, images);
    AddMatches(kMarkdownLink, text, files, images);
  }
  return {{files.begin(), files.end()}, {images.begin(), images.end()}};
}

Sender SenderMeta(const Json& blocks) {
  for (const Json& block : blocks) {
    if (!block.is_object() || BlockType(block) != "sender_meta") continue;
    // The first such block decides even when both its values are empty; later ones are not looked
    // at.
    return {str::Trim(json::GetString(block, "role_id")), str::Trim(json::GetString(block, "name"))};
  }
  return {};
}

namespace {

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Only A to Z are folded. The bytes of multi-byte UTF-8 characters must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != haystack.end();
}

}  // namespace

// Tool texts rule the shortcut out because rendering adds words the stored text may lack, such as
// the "[工具调用] " label. One unfit word is enough for false, since a hit could come from that word
// alone: {"foo", "a b"} gives false.
bool StoredTextDecides(const std::vector<std::string>& words, bool include_tools) {
  if (include_tools || words.empty()) return false;
  for (const std::string& w : words) {
    if (w.empty()) return false;
    for (unsigned char c : w)
      if (c <= 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    // The UTF-8 bytes of U+2028 and U+2029, the line and paragraph separators, which some JSON
    // encoders write as escapes.
    if (w.find("\xE2\x80\xA8") != std::string::npos || w.find("\xE2\x80\xA9") != std::string::npos) return false;
  }
  return true;
}

// Only false is final. The search runs over the raw JSON, keys included, so a word such as "text"
// also hits rows whose message does not contain it; on true the row still has to be decoded and
// matched.
bool StoredTextHasAny(std::string_view content_json, const std::vector<std::string>& words) {
  // Escapes that hide a character of a word ("\u4f60", "\/") leave the row to be read whole.
  if (content_json.find("\\u") != std::string_view::npos || content_json.find("\\/") != std::string_view::npos)
    return true;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return ContainsFold(content_json, w); });
}

Sender ExtractMessageSender(const model::Session* session, const StoredMessage& message) {
  if (!ContainsFold(message.content_json, "sender_meta") && message.content_json.find("\\u") == std::string::npos)
    return SessionSender(session, message);
  return ExtractMessageSender(session, message, ContentBlocks(message.content_json));
}

Sender ExtractMessageSender(const model::Session* session, const StoredMessage& message, const Json& blocks) {
  Sender meta = SenderMeta(blocks);
  // One filled value is enough to take the block as it is; the other stays empty and is not
  // completed from the session, so an id and a name from different sources do not mix.
  if (!meta.id.empty() || !meta.name.empty()) return meta;
  return SessionSender(session, message);
}

// With include_tools a summary comes back for every message, at worst with the "[消息内容为空]" snippet.
// LoadWindow dereferences the result on the strength of this.
std::optional<Summary> Summarize(const StoredMessage& message, const Json& blocks, int64_t limit, bool include_tools,
                                 Flavor flavor) {
  Summary s;
  if (flavor == Flavor::kBuiltin) {
    Assets assets = ExtractAssets(blocks);
    s.files = std::move(assets.files);
    s.images = std::move(assets.images);
  }
  s.plain_text = str::Trim(str::Join(CollectTexts(blocks, include_tools, flavor), "\n"));
  const std::string snippet = MakeSnippet(s.plain_text, limit);
  if (!include_tools && snippet.empty() && s.files.empty() && s.images.empty()) return std::nullopt;
  // The placeholders for references are reached only when these lie in tool texts that plain_text
  // leaves out. Images are tested first because each image is also in files, which would otherwise
  // hide the image wording.
  if (!snippet.empty()) s.snippet = snippet;
  else if (!s.images.empty()) s.snippet = "[图片消息] 共 " + std::to_string(s.images.size()) + " 个图片引用";
  else if (!s.files.empty()) s.snippet = "[文件消息] 共 " + std::to_string(s.files.size()) + " 个文件引用";
  else s.snippet = "[消息内容为空]";
  // Only the sender named in the blocks is set here. ApplySummarySender adds the session's role or
  // the user default, and has to run before the sender is matched or shown.
  Sender meta = SenderMeta(blocks);
  s.sender_id = std::move(meta.id);
  s.sender = std::move(meta.name);
  s.message_id = message.message_id;
  s.timestamp = message.created_at;
  s.role = message.role;
  s.session_id = message.session_id;
  return s;
}

void ApplySummarySender(Summary& summary, const model::Session* session, const StoredMessage& message,
                        const Json& blocks) {
  const Sender sender = ExtractMessageSender(session, message, blocks);
  if (summary.sender_id.empty()) summary.sender_id = sender.id;
  if (summary.sender.empty()) summary.sender = sender.name;
}

// Both filters must hold, and an empty one lets everything pass. The id must be equal, while the
// name may be any part of the name or the id, compared in lower case.
bool SenderMatches(std::string_view id_filter, std::string_view name_filter, const Summary& summary) {
  if (!id_filter.empty() && id_filter != summary.sender_id) return false;
  if (name_filter.empty()) return true;
  // The line break keeps a filter from matching across the two values: without it "tr" would be
  // found in sender "Bot" with id "r-1".
  const std::string haystack = str::ToLower(summary.sender + "\n" + summary.sender_id);
  return haystack.find(str::ToLower(name_filter)) != std::string::npos;
}

// Compares by the strongest thing both sides have: ids, then names, then roles. A candidate
// without an id but with the target's name therefore still counts as the same sender. The target
// must have been through ApplySummarySender, or messages without a "sender_meta" block fall back
// to the role.
bool MessageSameSender(const model::Session* session, const StoredMessage& candidate, const Json& blocks,
                       const Summary& target) {
  const Sender sender = ExtractMessageSender(session, candidate, blocks);
  if (!target.sender_id.empty() && !sender.id.empty()) return target.sender_id == sender.id;
  if (!target.sender.empty() && !sender.name.empty()) return target.sender == sender.name;
  return candidate.role == target.role;
}

std::string RenderSenderLabel(const Summary& summary) {
  if (!summary.sender.empty() && !summary.sender_id.empty()) return summary.sender + " (" + summary.sender_id + ")";
  return FirstNonEmpty({str::Trim(summary.sender), str::Trim(summary.sender_id)});
}

std::string SpeakerLabel(const Summary& summary) {
  return summary.sender.empty() ? summary.role : summary.role + "/" + summary.sender;
}

std::string SessionDisplayName(const model::Session& session) {
  // The trimmed text only decides whether the field counts as filled; the name is returned as
  // stored.
  if (!str::Trim(session.name).empty()) return session.name;
  if (!str::Trim(session.role_name).empty()) return session.role_name;
  return session.session_id;
}

std::string SessionKind(const model::Session& session) {
  const Json config = session.Config();
  const std::string chat_type = json::GetString(config, "chat_type");
  // Tested before the flow type, so a flow session in such a group chat reports "group".
  if (json::GetString(config, "source") == "feishu" && (chat_type == "group" || chat_type == "group_chat"))
    return "group";
  if (str::EqualFold(session.session_type, "flow")) return "flow";
  return "ai";
}

std::string FormatMinute(const Time& t) { return LocalLayout(t, "%Y-%m-%d %H:%M"); }
std::string FormatSecond(const Time& t) { return LocalLayout(t, "%Y-%m-%d %H:%M:%S"); }
std::string FormatDay(const Time& t) { return LocalLayout(t, "%Y-%m-%d"); }

Result<DateRange> ParseDateRange(const Json& args, bool accept_date) {
  DateRange range;
  range.start_text = str::Trim(ArgString(args, "start_date"));
  range.end_text = str::Trim(ArgString(args, "end_date"));
  if (accept_date) {
    const std::string date = str::Trim(ArgString(args, "date"));
    // Replaces both given dates, so a malformed "date" is reported under the name start_date.
    if (!date.empty()) range.start_text = range.end_text = date;
  }
  auto bad = [](const char* name) { return Error{0, std::string(name) + " 必须是 YYYY-MM-DD 格式", ErrorCode::kInvalid}; };
  if (!range.start_text.empty()) {
    range.start = LocalMidnight(range.start_text);
    if (!range.start) return std::unexpected(bad("start_date"));
  }
  if (!range.end_text.empty()) {
    auto end_day = LocalMidnight(range.end_text);
    if (!end_day) return std::unexpected(bad("end_date"));
    // Compared with the end day's own midnight, not with range.end. For start 03-06 and end 03-05,
    // range.end would equal the start and the reversed range would pass; one and the same day for
    // both is accepted.
    if (range.start && *range.start > *end_day)
      return std::unexpected(Error{0, "开始日期不能晚于结束日期", ErrorCode::kInvalid});
    // The midnight after the end day as an excluded bound takes in that whole day: end 2024-03-05
    // reads up to, but not including, 03-06 00:00.
    range.end = LocalMidnight(range.end_text, 1);
  }
  return range;
}

std::string NormalizedRole(std::string_view text) {
  const std::string role = str::ToLower(str::Trim(text));
  return role == "user" || role == "assistant" || role == "system" ? role : "all";
}

// Builds the WHERE clause piece by piece. Each "?" is paired with an argument pushed at the same
// step, so a new condition must add both in the same place.
Result<int64_t> ScanMessages(db::Database& db, const MessageQuery& query,
                             const std::function<void(const StoredMessage&)>& visit) {
  // No sessions means no rows; without this the statement would contain an empty IN list.
  if (query.session_ids.empty()) return 0;
  std::string sql = "SELECT id, message_id, session_id, role, content_json, created_at FROM agent_messages WHERE ";
  db::Args args;
  if (query.session_ids.size() == 1) {
    sql += "session_id = ?";
    args.push_back(db::V(query.session_ids.front()));
  } else {
    sql += "session_id IN (";
    for (size_t i = 0; i < query.session_ids.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.push_back(db::V(query.session_ids[i]));
    }
    sql += ")";
  }
  // Any other role, "all" included, sets no condition.
  if (query.role == "user" || query.role == "assistant" || query.role == "system") {
    sql += " AND role = ?";
    args.push_back(db::V(query.role));
  }
  if (query.dates.start) {
    sql += " AND " + db::InstantSeconds("created_at") + " >= ?";
    args.push_back(db::V(*query.dates.start));
  }
  if (query.dates.end) {
    sql += " AND " + db::InstantSeconds("created_at") + " < ?";
    args.push_back(db::V(*query.dates.end));
  }
  if (!query.message_ids.empty()) {
    sql += " AND message_id IN (";
    for (size_t i = 0; i < query.message_ids.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.push_back(db::V(query.message_ids[i]));
    }
    sql += ")";
  }
  if (!query.key.empty()) {
    // Rows written strictly before or after the key's row.
    sql += std::string(" AND id ") + (query.after_key ? ">" : "<") + " ?";
    // The condition has a single placeholder, so key must hold exactly one value.
    args.insert(args.end(), query.key.begin(), query.key.end());
  }
  // The order the messages were written in: stored times follow a wall clock that can step back.
  sql += std::string(" ORDER BY id ") + (query.newest_first ? "DESC" : "ASC");
  // 0 reads no rows, while any negative limit reads without a cap.
  if (query.limit >= 0) sql += " LIMIT " + std::to_string(query.limit);
  // One object is refilled for every row, so visit must copy what it wants to keep beyond its
  // call.
  StoredMessage m;
  return db.Scan(sql, args, [&](const db::Cursor& row) {
    m.id = row.Int(0);
    m.message_id = row.Text(1);
    m.session_id = row.Text(2);
    m.role = row.Text(3);
    m.content_json = row.Text(4);
    m.created_text = row.Text(5);
    // A time that cannot be parsed becomes a default Time instead of ending the scan; created_text
    // still has the stored form.
    m.created_at = Time::Parse(m.created_text).value_or(Time{});
    visit(m);
  });
}

void PageWindow::Add(const std::function<Summary()>& make) {
  // total_ is the zero-based place of this hit. With offset 20 and limit 10 the 21st to the 30th
  // hit are kept and the rest only counted, so hits must be added in the order they are shown.
  if (total_ >= offset_ && total_ < offset_ + limit_) page_.push_back(make());
  ++total_;
}

void PageWindow::Add(Summary summary) {
  // The lambda runs at most once and before this call returns, so it can move out of the parameter
  // it holds by reference.
  Add([&summary] { return std::move(summary); });
}

// With offset 20 and limit 10, a total of 45 leaves 45 - 30 = 15. A total of 12 leaves 0, because
// the page's end is capped at the total.
int64_t PageWindow::Remaining() const { return std::max<int64_t>(total_ - std::min(total_, offset_ + limit_), 0); }

std::vector<std::string> RenderSummaryPage(const PageWindow& window,
                                           const std::function<std::string(const Summary&)>& details) {
  // Also the answer for an offset beyond the last hit, when the total is not 0 but the page is
  // empty.
  if (window.Page().empty()) return {"- 没有找到匹配消息。"};
  std::vector<std::string> lines;
  // Numbering goes on from the earlier pages: with offset 20 the first line is 21.
  int64_t n = window.Offset();
  for (const Summary& s : window.Page()) {
    lines.push_back(std::to_string(++n) + ". [" + SpeakerLabel(s) + "] " + FormatMinute(s.timestamp) + " | " +
                    details(s) + "\n   " + s.snippet);
  }
  return lines;
}

void AppendPageEnd(std::vector<std::string>& lines, const PageWindow& window, std::string_view left,
                   std::string_view tool, std::string_view hint) {
  if (window.Remaining() > 0) {
    lines.push_back("");
    lines.push_back("还有 " + std::to_string(window.Remaining()) + " " + std::string(left) + "。继续查看可使用 offset=" +
                    std::to_string(window.Offset() + window.Limit()) + " 重新调用 " + std::string(tool) + "。");
  }
  if (!window.Page().empty()) {
    lines.push_back("");
    lines.push_back(std::string(hint));
  }
}

// Unlike MakeSnippet it keeps the line breaks and blanks of the text. For a limit of 3 or less, a
// longer text becomes just "...".
std::string CutBody(std::string_view text, int64_t limit) {
  if (static_cast<int64_t>(CodePoints(text)) <= limit) return std::string(text);
  return FirstRunes(text, static_cast<size_t>(std::max<int64_t>(limit - 3, 0))) + "...";
}

namespace {

// The rows of the window around the target, in session order, with the target's place among
// them. Without the same-sender rule only before + after + 1 rows are read; with it the whole
// session, since the nearest rows of one sender may lie anywhere.
struct Window {
  // rows[i] and distances[i] belong together, so the two must be filled in step.
  std::vector<StoredMessage> rows;
  std::vector<int64_t> distances;  // from the target in the session's order
};

// Also fills target with the sender in place. r.session must be set, as its id is read at once.
Result<Window> LoadWindow(db::Database& db, const ContextRequest& r, Summary& target) {
  const std::vector<std::string> ids = {r.session->session_id};
  Window w;
  std::optional<StoredMessage> found;
  if (r.same_sender) {
    std::vector<StoredMessage> all;
    // Oldest first, so that an index in all is a place in the session and the difference of two
    // indexes is a distance.
    auto scanned = ScanMessages(db, {.session_ids = ids, .newest_first = false},
                                [&all](const StoredMessage& m) { all.push_back(m); });
    if (!scanned) return std::unexpected(scanned.error());
    auto it = std::find_if(all.begin(), all.end(), [&](const StoredMessage& m) { return m.message_id == r.message_id; });
    if (it == all.end()) return std::unexpected(Error{0, "未找到目标消息", ErrorCode::kNotFound});
    const auto pos = static_cast<int64_t>(it - all.begin());
    const Json blocks = ContentBlocks(it->content_json);
    // Summarizing with tool texts is what makes the dereference valid. With r.include_tools
    // instead, a target made only of tool calls could give none.
    target = *Summarize(*it, blocks, r.max_chars, true, r.flavor);
    ApplySummarySender(target, r.session, *it, blocks);
    // Walks away from the target in one direction until enough messages of its sender are found or
    // the session ends. A want of 0 or less picks nothing.
    auto collect = [&](int64_t step, int64_t want) {
      std::vector<int64_t> picked;
      for (int64_t i = pos + step;
           i >= 0 && i < static_cast<int64_t>(all.size()) && static_cast<int64_t>(picked.size()) < want; i += step) {
        if (MessageSameSender(r.session, all[i], ContentBlocks(all[i].content_json), target)) picked.push_back(i);
      }
      return picked;
    };
    std::vector<int64_t> positions = collect(-1, r.before);
    // The backward walk finds the nearest first. With the target at 10 and hits at 8 and 5 it
    // returns 8, 5, which is turned into 5, 8; a later hit at 12 then gives the distances -5, -2,
    // 0, 2.
    std::reverse(positions.begin(), positions.end());
    positions.push_back(pos);
    for (int64_t p : collect(1, r.after)) positions.push_back(p);
    for (int64_t p : positions) {
      // Rows are moved out only now, after both walks have read them, and each position occurs
      // once.
      w.rows.push_back(std::move(all[p]));
      w.distances.push_back(p - pos);
    }
    return w;
  }
  auto scanned = ScanMessages(db, {.session_ids = ids, .limit = 1, .message_ids = {r.message_id}},
                              [&found](const StoredMessage& m) { found = m; });
  if (!scanned) return std::unexpected(scanned.error());
  if (!found) return std::unexpected(Error{0, "未找到目标消息", ErrorCode::kNotFound});
  const Json blocks = ContentBlocks(found->content_json);
  target = *Summarize(*found, blocks, r.max_chars, true, r.flavor);
  ApplySummarySender(target, r.session, *found, blocks);
  const db::Args key = {db::V(found->id)};
  std::vector<StoredMessage> earlier;
  // The test is more than a saved query: a negative count passed on as limit would mean no cap and
  // read everything before the target.
  if (r.before > 0) {
    auto before = ScanMessages(db,
                               {.session_ids = ids, .newest_first = true, .limit = r.before,
                                .after_key = false, .key = key},
                               [&earlier](const StoredMessage& m) { earlier.push_back(m); });
    if (!before) return std::unexpected(before.error());
  }
  // earlier is newest first, so index 0 is the row next to the target. Going down from the end
  // restores the session's order: three rows get -3, -2, -1.
  for (size_t i = earlier.size(); i-- > 0;) {
    w.rows.push_back(std::move(earlier[i]));
    w.distances.push_back(-static_cast<int64_t>(i) - 1);
  }
  w.rows.push_back(*found);
  w.distances.push_back(0);
  // Read oldest first from the target on, so the rows arrive in their final order and count up
  // from +1. The test keeps a negative count from lifting the cap, as above.
  if (r.after > 0) {
    int64_t d = 0;
    auto after = ScanMessages(db,
                              {.session_ids = ids, .newest_first = false, .limit = r.after,
                               .after_key = true, .key = key},
                              [&](const StoredMessage& m) {
                                w.rows.push_back(m);
                                w.distances.push_back(++d);
                              });
    if (!after) return std::unexpected(after.error());
  }
  return w;
}

}  // namespace

Result<std::vector<std::string>> RenderMessageContext(db::Database& db, const ContextRequest& r) {
  Summary target;
  auto window = LoadWindow(db, r, target);
  if (!window) return std::unexpected(window.error());

  // The messages and their senders come from r.session; shown only supplies the heading's name and
  // id.
  const model::Session& shown = r.shown != nullptr ? *r.shown : *r.session;
  auto flag = [](bool b) { return b ? "是" : "否"; };
  std::vector<std::string> lines = {
      "# 消息上下文", "",
      "- 会话: " + (r.shown_name.empty() ? SessionDisplayName(shown) : r.shown_name),
      "- 会话ID: " + shown.session_id,
      "- 目标消息: " + r.message_id,
      "- 范围: before=" + std::to_string(r.before) + ", after=" + std::to_string(r.after) + "，同发送者=" +
          flag(r.same_sender) + "，工具消息=" + flag(r.include_tools),
      "", "## 上下文"};
  for (size_t i = 0; i < window->rows.size(); ++i) {
    const StoredMessage& m = window->rows[i];
    const int64_t distance = window->distances[i];
    const Json blocks = ContentBlocks(m.content_json);
    // The target is summarized with its tool texts in any case, so it does not drop out of its own
    // context. Neighbours with nothing to show are skipped but keep their place in the count, so
    // the labels may jump from -3 to -1.
    auto summary = Summarize(m, blocks, r.max_chars, r.include_tools || distance == 0, r.flavor);
    if (!summary) continue;
    ApplySummarySender(*summary, r.session, m, blocks);
    const char* label = distance < 0 ? "before" : distance == 0 ? "target" : "after";
    // A negative number brings its own sign; the target itself reads "+0".
    const std::string sign = distance < 0 ? std::to_string(distance) : "+" + std::to_string(distance);
    lines.push_back("### [" + std::string(label) + " " + sign + "] " + FormatSecond(m.created_at) + " | " +
                    SpeakerLabel(*summary) + " | id=" + m.message_id +
                    (summary->sender_id.empty() ? "" : " | sender_role_id=" + summary->sender_id));
    // The snippet steps in when there is no plain text, so a message with only references shows
    // its placeholder.
    lines.push_back(CutBody(summary->plain_text.empty() ? summary->snippet : summary->plain_text, r.max_chars));
    lines.push_back("");
  }
  return lines;
}

std::string RenderMemoryFilters(const FilterLine& f) {
  std::vector<std::string> parts = {"会话类型=" + FirstNonEmpty({str::Trim(f.session_type), "all"}),
                                    "消息角色=" + FirstNonEmpty({str::Trim(f.role), "all"})};
  if (!f.keyword.empty()) parts.push_back("会话筛选=" + f.keyword);
  if (!f.role_id.empty()) parts.push_back("角色ID=" + f.role_id);
  // One given side is enough, and the open one gets a word: a start of 2024-01-01 alone reads
  // "日期=2024-01-01 至 最新".
  if (!f.start_text.empty() || !f.end_text.empty())
    parts.push_back("日期=" + FirstNonEmpty({f.start_text, "最早"}) + " 至 " + FirstNonEmpty({f.end_text, "最新"}));
  parts.push_back(std::string("工具消息=") + (f.include_tools ? "是" : "否"));
  parts.push_back(std::string("心流会话=") + (f.include_flow ? "是" : "否"));
  return str::Join(parts, "，");
}

std::string RenderShortFilters(std::string_view role, std::string_view start_text, std::string_view end_text,
                               bool include_tools) {
  std::vector<std::string> parts = {"角色=" + std::string(role)};
  if (!start_text.empty() || !end_text.empty())
    parts.push_back("日期=" + FirstNonEmpty({start_text, "最早"}) + " 至 " + FirstNonEmpty({end_text, "最新"}));
  parts.push_back(std::string("工具消息=") + (include_tools ? "是" : "否"));
  return str::Join(parts, "，");
}

std::string RenderSenderFilter(std::string_view id, std::string_view name) {
  std::vector<std::string> parts;
  if (!id.empty()) parts.push_back("sender_role_id=" + std::string(id));
  if (!name.empty()) parts.push_back("sender_name=" + std::string(name));
  return parts.empty() ? "无" : str::Join(parts, "，");
}

std::string FirstRunes(std::string_view text, size_t n) {
  size_t i = 0, runes = 0;
  while (i < text.size() && runes < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the character, so the cut does not split a well-formed
    // one: "a你b" cut to 2 keeps 1 + 3 = 4 bytes. A byte that can start no character advances by
    // one, which keeps the loop moving.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the text would carry i past it, hence the cap.
    i = std::min(i + len, text.size());
    ++runes;
  }
  return std::string(text.substr(0, i));
}

// Blank values count as empty, but the chosen one is returned untrimmed. The result is a copy, so
// callers may pass temporaries such as str::Trim(...), which live until the call's full expression
// ends.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!str::TrimView(v).empty()) return std::string(v);
  return "";
}

}  // namespace orv::agent::zede::tools::history
