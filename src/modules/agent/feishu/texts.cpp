/*
 * Turns Feishu's JSON and message text into plain strings and simple decisions for the rest of the
 * module. Raw content passes through ParseMessageContent, which picks an extractor by message
 * type; HistoryText uses the same path, and FormatHistory adds time and sender to build the
 * snapshot text. Underneath lie tolerant readers that answer a missing member or a wrong type with
 * an empty value or 0, so callers can chain them without checks. Other functions detect mentions
 * and commands, build file names and decide whether a reply needs a Markdown card. The only state
 * shared between calls is constant.
 */
#include "modules/agent/feishu/texts.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "platform/core/strings.h"
#include "platform/core/time.h"

namespace orv::agent::feishu {

namespace {

// A static object, so that ObjectOf can return a reference that stays valid after the call.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}
const Json& EmptyList() {
  static const Json empty = Json::array();
  return empty;
}

// A fixed ASCII set, so the answer does not depend on the process locale.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  // "飞" starts with byte 0xE9; shifted right by four bits that is 0xE, so the sequence has three
  // bytes.
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Gives the byte offset of each character: "a飞b" yields 0, 1 and 4. The step is clamped to the
// bytes left, so a sequence cut off at the end counts as one character.
std::vector<size_t> RuneStarts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    i += std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  return starts;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty from would match at every position and is refused.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string DefaultExtension(std::string_view kind) {
  if (kind == "image") return ".png";
  if (kind == "audio") return ".opus";
  if (kind == "media" || kind == "video") return ".mp4";
  return ".txt";
}

// "YYYY-MM-DD HH:MM" of a Unix time in the machine's zone.
std::string LocalMinute(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads do not share a buffer. tm counts years
  // from 1900 and months from 0, hence the additions below.
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Walks the whole value and gathers what stands under keys whose lower-case name contains one of
// the id words, at whatever depth: {"bot":{"open_id":"x"}} yields "x". Duplicates are kept.
void CollectBotIDs(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string key = str::ToLower(it.key());
      if (key.find("open_id") != std::string::npos || key.find("user_id") != std::string::npos ||
          key.find("union_id") != std::string::npos || key.find("bot_id") != std::string::npos) {
        if (std::string id = StringValue(it.value()); !id.empty()) out.push_back(std::move(id));
      }
      CollectBotIDs(it.value(), out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) CollectBotIDs(item, out);
  }
}

}  // namespace

// The pointer leads into object itself, so it holds only while that object lives and is not
// changed. A value that is not an object gives null, like a missing key.
const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string CompactSince(std::chrono::steady_clock::time_point start) {
  return CompactDuration(std::chrono::steady_clock::now() - start);
}

// Keeps surrounding whitespace, unlike StringValue, which trims this result. Null becomes an empty
// string and a string loses its JSON quotes.
std::string RawStringValue(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  return json::PlainText(value);
}

std::string StringValue(const Json& value) { return str::Trim(RawStringValue(value)); }

std::string StringValue(const Json& object, std::string_view key) {
  const Json* v = FindMember(object, key);
  return v ? StringValue(*v) : std::string();
}

// Reads numbers only, so the string "42" gives 0. Fractions are cut toward zero: 3.9 gives 3 and
// -3.9 gives -3.
int64_t IntValue(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Converting NaN or a double outside the int64 range is undefined, so both give 0. The bound
    // lies just below 2^63, about 9.22e18, and catches infinity too.
    if (std::isnan(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t IntValue(const Json& object, std::string_view key) {
  const Json* v = FindMember(object, key);
  return v ? IntValue(*v) : 0;
}

// Returns a reference into object or to the shared empty one. The object passed in must therefore
// outlive the result; a temporary would leave it dangling.
const Json& ObjectOf(const Json& object, std::string_view key) {
  const Json* v = FindMember(object, key);
  return v && v->is_object() ? *v : EmptyObject();
}

// Never null, so callers can loop over the result directly. The lifetime rule of ObjectOf holds
// here too.
const Json& ListOf(const Json& object, std::string_view key) {
  const Json* v = FindMember(object, key);
  return v && v->is_array() ? *v : EmptyList();
}

// Returns the first text that is not blank, already trimmed. The result is a copy, so the
// arguments may be temporaries of the calling expression.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts)
    if (std::string trimmed = str::Trim(text); !trimmed.empty()) return trimmed;
  return {};
}

size_t RuneCount(std::string_view text) { return RuneStarts(text).size(); }

// Cuts by characters, so no UTF-8 sequence is split. starts[n] is the offset of the first
// character dropped: "飞书a" with n = 2 has starts 0, 3, 6 and keeps six bytes.
std::string HeadRunes(std::string_view text, size_t n) {
  auto starts = RuneStarts(text);
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(0, starts[n]));
}

std::string TailRunes(std::string_view text, size_t n) {
  auto starts = RuneStarts(text);
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(starts[starts.size() - n]));
}

// Prints a duration in the largest fitting unit: 1,500,000 ns gives "1.5ms" and 90 s gives
// "1m30s". For the latter total_ms is 90,000, minutes is 1, and the 30 s left are printed without
// trailing zeros.
std::string CompactDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  const double abs = std::fabs(static_cast<double>(ns));
  // Three decimals are always printed first, so stripping zeros stops at the point: "30.000"
  // becomes "30" and not "3".
  auto trimmed = [](double v) {
    std::string s = fmt::format("{:.3f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (abs < 1e3) return sign + fmt::format("{}ns", static_cast<int64_t>(abs));
  if (abs < 1e6) return sign + trimmed(abs / 1e3) + "µs";
  if (abs < 1e9) return sign + trimmed(abs / 1e6) + "ms";
  const int64_t total_ms = static_cast<int64_t>(abs / 1e6);
  const int64_t hours = total_ms / 3'600'000;
  const int64_t minutes = (total_ms / 60'000) % 60;
  const double seconds = (abs - static_cast<double>(hours * 3'600'000'000'000LL + minutes * 60'000'000'000LL)) / 1e9;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are printed whenever hours are, even when 0, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + trimmed(seconds) + "s";
}

// Makes a single file name out of what the message supplied. Control characters, path separators
// and the other listed characters become '_', so "a/b?.txt" gives "a_b_.txt". When nothing usable
// remains, a name is built from kind and message id.
std::string SafeFilename(std::string_view name, std::string_view kind, std::string_view message_id) {
  std::string cleaned;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:/\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos)
      cleaned.push_back('_');
    else
      cleaned.push_back(static_cast<char>(c));
  }
  // Dots and spaces are removed at both ends, which reduces names such as ".." to nothing and
  // sends them to the fallback below.
  size_t begin = cleaned.find_first_not_of(". ");
  size_t end = cleaned.find_last_not_of(". ");
  cleaned = begin == std::string::npos ? std::string() : cleaned.substr(begin, end - begin + 1);
  const std::string extension = DefaultExtension(kind);
  if (!cleaned.empty()) {
    // Shortened before the test for a dot, so a name whose only dot lay behind the cut still gets
    // an extension.
    cleaned = HeadRunes(cleaned, 160);
    if (cleaned.find('.') == std::string::npos) cleaned += extension;
    return cleaned;
  }
  std::string id;
  for (char c : message_id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      id.push_back(c);
  // The end of the id is kept: "om_123456789" with kind "image" leads to "飞书image_23456789.png".
  if (id.size() > 8) id = id.substr(id.size() - 8);
  if (id.empty()) id = "file";
  return "飞书" + std::string(kind) + "_" + id + extension;
}

// Maps a path's extension to the file type name used for sending, with "stream" for everything not
// listed.
std::string DirectFileType(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "stream";
  const std::string ext = str::ToLower(path.substr(dot));
  if (ext == ".opus" || ext == ".ogg") return "opus";
  if (ext == ".mp4") return "mp4";
  if (ext == ".pdf") return "pdf";
  if (ext == ".doc" || ext == ".docx") return "doc";
  if (ext == ".xls" || ext == ".xlsx" || ext == ".csv") return "xls";
  if (ext == ".ppt" || ext == ".pptx") return "ppt";
  return "stream";
}

// Decodes a message's content and picks its text by type. Content that is not JSON, or is JSON
// such as 42 or an array, is taken as the text itself and wrapped in an object, so callers can
// still read a "text" member.
ParsedContent ParseMessageContent(std::string_view message_type, std::string_view content) {
  ParsedContent parsed;
  if (!content.empty()) {
    auto decoded = json::Parse(content);
    if (!decoded || !(decoded->is_object() || decoded->is_null())) {
      parsed.object = Json{{"text", std::string(content)}};
      parsed.text = std::string(content);
      return parsed;
    }
    if (decoded->is_object()) parsed.object = std::move(*decoded);
  }
  if (message_type == "post") parsed.text = ExtractPostText(parsed.object);
  else if (message_type == "interactive") parsed.text = ExtractInteractiveText(parsed.object);
  else parsed.text = StringValue(parsed.object, "text");
  return parsed;
}

// Tries zh_cn before en_us and stops at the first language that has content, so a post in both is
// not repeated. A row's elements are joined without a separator, each giving its text, or else its
// name, or else its link.
std::string ExtractPostText(const Json& post) {
  for (std::string_view language : {"zh_cn", "en_us"}) {
    const Json& block = ObjectOf(post, language);
    std::vector<std::string> lines;
    if (std::string title = StringValue(block, "title"); !title.empty()) lines.push_back(title);
    for (const auto& row : ListOf(block, "content")) {
      if (!row.is_array()) continue;
      std::string line;
      for (const auto& element : row)
        line += FirstNonEmpty({StringValue(element, "text"), StringValue(element, "name"), StringValue(element, "href")});
      if (!line.empty()) lines.push_back(line);
    }
    if (!lines.empty()) return str::Trim(str::Join(lines, "\n"));
  }
  return {};
}

// Flattens a card of unknown layout into its values: {"a":"hi","b":["x"]} becomes "hi x". Keys are
// sorted first, so equal cards give equal text whatever their member order.
std::string ExtractInteractiveText(const Json& card) {
  std::string text = json::Dump(json::SortedKeys(card));
  // Serialised the way the platform's own tools print cards: markup characters escaped.
  ReplaceAll(text, "<", "\\u003c");
  ReplaceAll(text, ">", "\\u003e");
  ReplaceAll(text, "&", "\\u0026");
  // Keys have to go while the quotes still mark them, since the next step turns quotes into
  // spaces.
  RE2::GlobalReplace(&text, R"re("[^"]*":)re", "");
  for (char& c : text)
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',') c = ' ';
  RE2::GlobalReplace(&text, R"(\s+)", " ");
  return str::Trim(text);
}

// Replaces the placeholder keys in a text with readable names: with key "@_user_1" and name "Ann",
// "@_user_1 hi" becomes "@Ann hi". The key is replaced both with and without its "@", and a name
// that already starts with "@" gets no second one.
std::string NormalizeMentions(std::string text, const Json& mentions) {
  if (!mentions.is_array()) return text;
  for (const auto& mention : mentions) {
    const std::string key = StringValue(mention, "key");
    const std::string name = StringValue(mention, "name");
    // An empty key matches nothing useful, and an empty name would erase the placeholder without a
    // trace.
    if (key.empty() || name.empty()) continue;
    const std::string label = name.starts_with("@") ? name : "@" + name;
    ReplaceAll(text, key, label);
    if (key.starts_with("@")) ReplaceAll(text, key.substr(1), label);
    else ReplaceAll(text, "@" + key, label);
  }
  return text;
}

// Describes an attachment with the members SaveResourcePlaceholder reads. Without a file key there
// is nothing to download, so the result is empty, as it is for other message types. An empty
// file_name is allowed, because SafeFilename makes one up.
std::optional<Json> ExtractResourceMessage(std::string_view message_type, const Json& content) {
  const std::string type = str::ToLower(message_type);
  if (type == "image") {
    std::string key = StringValue(content, "image_key");
    if (key.empty()) return std::nullopt;
    return Json{{"kind", "image"},
                {"label", "图片"},
                {"file_key", key},
                {"resource_type", "image"},
                {"file_name", StringValue(content, "file_name")}};
  }
  if (type == "file" || type == "audio") {
    std::string key = StringValue(content, "file_key");
    if (key.empty()) return std::nullopt;
    const Json* size = FindMember(content, "size");
    return Json{{"kind", std::string(message_type)},
                {"label", message_type == "audio" ? "语音" : "文件"},
                {"file_key", key},
                {"resource_type", "file"},
                {"file_name", FirstNonEmpty({StringValue(content, "file_name"), StringValue(content, "name")})},
                {"size", size ? *size : Json()}};
  }
  return std::nullopt;
}

std::vector<std::string> IterBotIDs(const Json& value) {
  std::vector<std::string> ids;
  CollectBotIDs(value, ids);
  return ids;
}

// An empty open_id is refused at once, so a sender without an id is not taken for the bot.
bool ContainsBotID(const Json& bot_info, std::string_view open_id) {
  if (open_id.empty()) return false;
  for (const auto& id : IterBotIDs(bot_info))
    if (id == open_id) return true;
  return false;
}

// Compares four id forms of each mention with all ids gathered from bot_info, since it is not
// known in advance which form both sides carry. Empty values are skipped.
bool IsBotMentioned(const Json& mentions, const Json& bot_info) {
  if (!mentions.is_array()) return false;
  auto list = IterBotIDs(bot_info);
  std::set<std::string> ids(list.begin(), list.end());
  for (const auto& mention : mentions) {
    const Json& id = ObjectOf(mention, "id");
    for (std::string_view key : {"open_id", "user_id", "union_id", "id"}) {
      std::string value = StringValue(id, key);
      if (!value.empty() && ids.contains(value)) return true;
    }
  }
  return false;
}

// Accepts either of two signs: "@所有人" in the text once mentions are written out, or an id value of
// "all" in a mention.
bool IsAllMentioned(const Json& mentions, std::string_view text) {
  if (NormalizeMentions(std::string(text), mentions).find("@所有人") != std::string::npos) return true;
  if (!mentions.is_array()) return false;
  for (const auto& mention : mentions) {
    const Json& id = ObjectOf(mention, "id");
    for (auto it = id.begin(); it != id.end(); ++it)
      if (StringValue(it.value()) == "all") return true;
  }
  return false;
}

// Recognises three slash commands at the start of a message, in either letter case. Other text,
// including unknown slash words, returns with found unset and can be handled as an ordinary
// message.
ControlCommand ParseControlCommand(std::string_view text) {
  std::string rest = str::Trim(text);
  // In a group the command follows the mention, so leading "@name " parts are dropped: "@Bot
  // /clear" becomes "/clear".
  RE2::Replace(&rest, R"(^(?:@\S+\s+)+)", "");
  ControlCommand command;
  if (rest.empty() || rest[0] != '/') return command;
  auto fields = str::Fields(rest);
  if (fields.empty()) return command;
  const std::string word = str::ToLower(fields[0]);
  if (word != "/feishu_auth" && word != "/compact" && word != "/clear") return command;
  command.command = word;
  command.found = true;
  if (fields.size() > 1) {
    std::string arguments = rest;
    if (arguments.starts_with(word)) arguments = arguments.substr(word.size());
    command.arguments = str::Trim(arguments);
  }
  return command;
}

// Puts the group and the sender before the text: "项目" and "Ann" give "项目群的Ann: ...". The suffix
// "群" is added only when missing, so "项目群" stays as it is.
std::string FormatGroupMessage(std::string_view chat_name, std::string_view sender_name, std::string_view text) {
  std::string group = FirstNonEmpty({chat_name, "飞书群"});
  if (!group.ends_with("群")) group += "群";
  const std::string sender = FirstNonEmpty({sender_name, "群成员"});
  return group + "的" + sender + ": " + std::string(text);
}

// Joins messages sent in quick succession into one numbered request. Blank ones are dropped before
// numbering, and a single remaining message is returned without the introduction.
std::string MergeBatchMessages(const std::vector<std::string>& messages) {
  std::vector<std::string> kept;
  for (const auto& m : messages)
    if (std::string t = str::Trim(m); !t.empty()) kept.push_back(std::move(t));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  std::string out = "用户在飞书中连续发送了多条消息，请合并理解后一次性回复：";
  for (size_t i = 0; i < kept.size(); ++i) out += fmt::format("\n{}. {}", i + 1, kept[i]);
  return out;
}

// Finds the final answer among the blocks of a reply. A tool block discards the text before it, so
// text A, tool_use, text B gives B, and a reply ending in a tool call gives nothing. Of several
// texts in a row the last one that is not blank wins.
std::string ExtractCompletedText(const Json& content) {
  std::string current;
  if (content.is_array()) {
    for (const auto& block : content) {
      const std::string type = StringValue(block, "type");
      if (type == "text") {
        if (std::string text = StringValue(block, "text"); !text.empty()) current = RawStringValue(block["text"]);
      } else if (type == "tool_use" || type == "tool_result") {
        current.clear();
      }
    }
  }
  return StripThinkingMarkup(current);
}

std::string StripThinkingMarkup(std::string_view text) {
  // The flags ignore case and let the dot match newlines. The match is lazy, so text between two
  // think blocks survives. A block without its closing tag is left in place.
  static const RE2 pattern("(?is)<think>.*?</think>", RE2::Quiet);
  std::string out(text);
  RE2::GlobalReplace(&out, pattern, "");
  return str::Trim(out);
}

// Gives one listed message as text. Types that carry no text are replaced by a short label such as
// "[图片]", and an empty result makes FormatHistory leave the message out.
std::string HistoryText(const Json& item) {
  const std::string type = FirstNonEmpty({StringValue(item, "msg_type"), StringValue(item, "message_type")});
  const auto parsed = ParseMessageContent(type, StringValue(ObjectOf(item, "body"), "content"));
  if (!str::Trim(parsed.text).empty()) return parsed.text;
  if (type == "audio") return "[语音]";
  if (type == "image") return "[图片]";
  if (type == "media") return "[视频]";
  if (type == "file") return "[文件]";
  if (type == "interactive") return ExtractInteractiveText(parsed.object);
  return {};
}

// The id may be an object with several forms or a plain string, under "id" or "sender_id". Object
// forms are preferred, open_id first, and {"id":"ou_x"} falls through to the plain string.
std::string HistorySenderID(const Json& item) {
  const Json& sender = ObjectOf(item, "sender");
  const Json* ids = &ObjectOf(sender, "id");
  if (ids->empty()) ids = &ObjectOf(sender, "sender_id");
  const Json* raw_id = FindMember(sender, "id");
  const Json* raw_sender_id = FindMember(sender, "sender_id");
  return FirstNonEmpty({StringValue(*ids, "open_id"), StringValue(*ids, "user_id"), StringValue(*ids, "union_id"),
                        raw_id && !raw_id->is_object() ? StringValue(*raw_id) : "",
                        raw_sender_id && !raw_sender_id->is_object() ? StringValue(*raw_sender_id) : ""});
}

// A name carried by the message itself comes first, then the member list looked up by id, then a
// generic word, so the result is never empty.
std::string HistorySender(const Json& item, const Json& member_names) {
  const Json& sender = ObjectOf(item, "sender");
  const std::string id = HistorySenderID(item);
  return FirstNonEmpty({StringValue(sender, "name"), StringValue(sender, "sender_name"),
                        StringValue(sender, "display_name"), id.empty() ? "" : StringValue(member_names, id),
                        "群成员"});
}

// Accepts Unix times in seconds or milliseconds, ISO text and bare dates. Text in another form is
// returned as it is.
std::string HistoryTime(const Json& create_time) {
  const std::string text = StringValue(create_time);
  if (text.empty()) return {};
  std::string_view digits = text;
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  // Eighteen digits always fit into int64, so stoll cannot throw here.
  if (AllDigits(digits) && digits.size() <= 18) {
    int64_t value = std::stoll(text);
    // Values above 1e11 are read as milliseconds, since as seconds they would lie thousands of
    // years ahead: 1700000000000 becomes 1700000000.
    if (value > 100'000'000'000LL) value /= 1000;
    return LocalMinute(value);
  }
  // The clock time is copied from the text without converting its zone: "2024-05-06T07:08:09Z"
  // gives "2024-05-06 07:08".
  if (text.size() > 16 && text[10] == 'T' && Time::Parse(text)) return text.substr(0, 10) + " " + text.substr(11, 5);
  static const RE2 date(R"(\d{4}-(\d{2}-\d{2}))", RE2::Quiet);
  std::string month_day;
  if (RE2::FullMatch(text, date, &month_day)) return month_day;
  return text;
}

// Walks the list from its end, so the last item becomes the first line. Messages without text and
// the one named by skip_message_id are left out. If no line remains the result is empty, and the
// caller stores nothing.
std::string FormatHistory(const Json& items, std::string_view skip_message_id, const Json& member_names) {
  if (!items.is_array()) return {};
  std::vector<std::string> lines;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const Json& item = *it;
    if (!skip_message_id.empty() && StringValue(item, "message_id") == skip_message_id) continue;
    const std::string text = HistoryText(item);
    if (text.empty()) continue;
    const Json* created = FindMember(item, "create_time");
    const std::string prefix =
        str::Trim(HistoryTime(created ? *created : Json()) + " " + HistorySender(item, member_names));
    lines.push_back(prefix.empty() ? "- " + text : "- " + prefix + ": " + text);
  }
  if (lines.empty()) return {};
  std::string joined = str::Join(lines, "\n");
  // The end of the text is kept, so what is lost are the lines taken from the back of the list.
  // The introduction is added after the cut and therefore always stays whole.
  if (RuneCount(joined) > 8000) joined = TailRunes(joined, 8000);
  return "以下是该飞书群聊最近的历史消息，仅用于理解上下文，不代表当前用户刚刚发送：\n" + joined;
}

// Needs one to six '#' followed by whitespace, so "#tag" and seven hashes are no headings. A
// heading without text gives an empty string, which IsMarkdownHeading reads as no heading.
std::string MarkdownHeadingText(std::string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || !IsSpace(static_cast<unsigned char>(line[hashes])))
    return {};
  return str::Trim(line.substr(hashes));
}

bool IsMarkdownHeading(std::string_view line) { return !MarkdownHeadingText(line).empty(); }

// A numbered item needs digits, a point and whitespace: "1. a" is a list line, "1.5" is not.
bool IsMarkdownList(std::string_view line) {
  if (line.starts_with("- [ ] ") || line.starts_with("- [x] ") || line.starts_with("- [X] ")) return true;
  if (line.size() >= 3 && (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))) return true;
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits + 1 < line.size() && line[digits] == '.' &&
         IsSpace(static_cast<unsigned char>(line[digits + 1]));
}

// Accepts lines such as "| --- | :--: |". Outer pipes and spaces are cut off, and the rest may
// hold only dashes, colons, pipes and whitespace, so "a | b-c" is an ordinary line.
bool IsMarkdownTableSeparator(std::string_view line) {
  if (line.find('|') == std::string_view::npos || line.find('-') == std::string_view::npos) return false;
  size_t begin = line.find_first_not_of("| ");
  if (begin == std::string_view::npos) return false;
  size_t end = line.find_last_not_of("| ");
  std::string_view core = line.substr(begin, end - begin + 1);
  return std::all_of(core.begin(), core.end(), [](char c) {
    return c == '-' || c == ':' || c == '|' || IsSpace(static_cast<unsigned char>(c));
  });
}

// One line with a sign of Markdown is enough to choose the card; plain text without such a line
// returns false. Lines are trimmed first, so indented lists and fences count too.
bool ShouldSendAsMarkdownCard(std::string_view text) {
  const auto lines = str::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = str::Trim(lines[i]);
    if (line.empty()) continue;
    if (line.starts_with("```") || line.starts_with("~~~")) return true;
    for (std::string_view mark : {"**", "__", "![", "]("})
      if (line.find(mark) != std::string::npos) return true;
    if (IsMarkdownHeading(line) || IsMarkdownList(line)) return true;
    if (line.starts_with("> ")) return true;
    if (IsMarkdownTableSeparator(line)) return true;
    // A row with a pipe counts as a table only when the next line is a separator, so a pipe in
    // ordinary prose does not decide it.
    if (line.find('|') != std::string::npos && i + 1 < lines.size() &&
        IsMarkdownTableSeparator(str::Trim(lines[i + 1])))
      return true;
  }
  return false;
}

}  // namespace orv::agent::feishu
