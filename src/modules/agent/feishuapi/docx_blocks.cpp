#include "modules/agent/feishuapi/docx_blocks.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::feishuapi {

namespace {

constexpr std::array<std::string_view, 5> kStyleFlags = {"bold", "inline_code", "italic", "strikethrough",
                                                          "underline"};

// The five flags in their fixed order (false unless set), then anything else the style holds
// (a link).
Json CompleteStyle(const Json& style) {
  Json out = Json::object();
  for (std::string_view flag : kStyleFlags) {
    auto it = style.is_object() ? style.find(flag) : style.end();
    out[std::string(flag)] = style.is_object() && it != style.end() ? *it : Json(false);
  }
  if (style.is_object())
    for (auto it = style.begin(); it != style.end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

Json TextRun(std::string_view text, const Json& style) {
  return {{"text_run", {{"content", std::string(text)}, {"text_element_style", CompleteStyle(style)}}}};
}

std::string StyleJSON(const Json& style) { return json::Dump(json::SortedKeys(style)); }

// "\" before a backslash, a backtick or one of * _ { } [ ] ( ) # + - . ! ~ escapes it.
std::string UnescapeMarkdownText(std::string_view text) {
  static constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!~";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && kEscapable.find(text[i + 1]) != std::string_view::npos) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// A plain piece: unescaped, and joined to the last run when that has the same style.
void AppendDocxTextRun(Json& elements, std::string_view raw, const Json& style) {
  const std::string text = UnescapeMarkdownText(raw);
  if (text.empty()) return;
  const Json complete = CompleteStyle(style);
  if (!elements.empty()) {
    Json& last = elements.back();
    if (last.contains("text_run")) {
      Json& run = last["text_run"];
      if (StyleJSON(run.value("text_element_style", Json::object())) == StyleJSON(complete)) {
        run["content"] = run.value("content", std::string()) + text;
        return;
      }
    }
  }
  elements.push_back({{"text_run", {{"content", text}, {"text_element_style", complete}}}});
}

// The first occurrence at or after from that follows an even number of backslashes.
size_t FindUnescaped(std::string_view text, std::string_view token, size_t from) {
  for (size_t at = text.find(token, from); at != std::string_view::npos; at = text.find(token, at + 1)) {
    size_t slashes = 0;
    while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

struct Marker {
  std::string_view token;
  std::string_view key;
};
constexpr std::array<Marker, 6> kMarkers = {{{"**", "bold"},
                                             {"__", "bold"},
                                             {"~~", "strikethrough"},
                                             {"*", "italic"},
                                             {"_", "italic"},
                                             {"`", "inline_code"}}};

struct FoundMarker {
  size_t at;
  const Marker* marker;
};

// The earliest marker from p; on a tie the earlier one of kMarkers ("**" before "*").
std::optional<FoundMarker> NextInlineMarker(std::string_view text, size_t p) {
  std::optional<FoundMarker> best;
  for (const Marker& m : kMarkers) {
    const size_t at = FindUnescaped(text, m.token, p);
    if (at != std::string_view::npos && (!best || at < best->at)) best = FoundMarker{at, &m};
  }
  return best;
}

struct FoundLink {
  size_t start;
  size_t end;  // just past ")"
  std::string_view label;
  std::string address;
};

std::optional<FoundLink> NextMarkdownLink(std::string_view text, size_t from) {
  for (size_t open = FindUnescaped(text, "[", from); open != std::string_view::npos;
       open = FindUnescaped(text, "[", open + 1)) {
    const size_t close = FindUnescaped(text, "]", open + 1);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') continue;
    const size_t paren = FindUnescaped(text, ")", close + 2);
    if (paren == std::string_view::npos) continue;
    std::string_view label = text.substr(open + 1, close - open - 1);
    std::string address = str::Trim(text.substr(close + 2, paren - close - 2));
    if (!label.empty() && !address.empty()) return FoundLink{open, paren + 1, label, std::move(address)};
  }
  return std::nullopt;
}

Json WithFlag(const Json& inherited, std::string_view key, Json value) {
  Json style = inherited.is_object() ? inherited : Json::object();
  style[std::string(key)] = std::move(value);
  return style;
}

void AppendAll(Json& elements, const Json& more) {
  for (const auto& e : more) elements.push_back(e);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// --- lines ---

const RE2& FrontMatter() {
  static const RE2 re("(?s)(^---\\s*\\n.*?\\n---\\s*(?:\\n|$))");
  return re;
}

std::string StripMarkdownFrontMatter(std::string text) {
  re2::StringPiece rest(text);
  if (RE2::Consume(&rest, FrontMatter())) text = std::string(rest);
  size_t lead = 0;
  while (lead < text.size() && text[lead] == '\n') ++lead;
  return text.substr(lead);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\v'; }

std::vector<std::string> MarkdownTableCells(std::string_view line) {
  std::string_view t = str::TrimView(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  for (const auto& cell : str::Split(t, "|")) cells.push_back(str::Trim(cell));
  return cells;
}

bool IsMarkdownTableStart(const std::vector<std::string>& lines, size_t i) {
  static const RE2 separator("^:?-{3,}:?$");
  if (i + 1 >= lines.size()) return false;
  if (lines[i].find('|') == std::string::npos || lines[i + 1].find('|') == std::string::npos) return false;
  const auto cells = MarkdownTableCells(lines[i + 1]);
  if (cells.empty()) return false;
  for (const auto& cell : cells)
    if (!RE2::FullMatch(cell, separator)) return false;
  return true;
}

Json MarkdownTableBlock(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(MarkdownTableCells(lines[0]));
  for (size_t i = 2; i < lines.size(); ++i)
    if (!str::TrimView(lines[i]).empty()) rows.push_back(MarkdownTableCells(lines[i]));
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  Json cells = Json::array();
  for (const auto& row : rows) {
    for (size_t c = 0; c < columns; ++c) {
      Json text = DocxTextBlockWithElements(MarkdownInlineElements(c < row.size() ? row[c] : ""), 0, "text");
      cells.push_back({{"block_type", 32}, {"table_cell", Json::object()}, {"children", Json::array({text})}});
    }
  }
  return {{"block_type", 31},
          {"table", {{"property", {{"row_size", rows.size()}, {"column_size", columns}}}}},
          {"children", std::move(cells)}};
}

// Builds the blocks of a Markdown text line by line.
class MarkdownReader {
 public:
  Json Read(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) i = Line(lines, i);
    if (in_code_) AddCode();
    FlushParagraph();
    return std::move(blocks_);
  }

 private:
  // Handles line i (and, for a table, the lines after it); the index of the last line used.
  size_t Line(const std::vector<std::string>& lines, size_t i) {
    static const RE2 divider("^[-*_]{3,}$");
    static const RE2 heading("^(#{1,9})\\s+(.+)$");
    static const RE2 quote("^>\\s*(.+)$");
    static const RE2 bullet("^[-*+]\\s+(.+)$");
    static const RE2 ordered("^\\d+[.)]\\s+(.+)$");
    const std::string& line = lines[i];
    const std::string t = str::Trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      if (in_code_) return AddCode(), i;
      FlushParagraph();
      size_t skip = 0;
      while (skip < t.size() && (t[skip] == '`' || t[skip] == '~')) ++skip;
      language_ = str::Trim(std::string_view(t).substr(skip));
      in_code_ = true;
      code_.clear();
      return i;
    }
    if (in_code_) return code_.push_back(line), i;
    if (IsMarkdownTableStart(lines, i)) {
      FlushParagraph();
      size_t end = i + 2;
      while (end < lines.size() && lines[end].find('|') != std::string::npos && !str::TrimView(lines[end]).empty())
        ++end;
      blocks_.push_back(MarkdownTableBlock({lines.begin() + static_cast<ptrdiff_t>(i),
                                            lines.begin() + static_cast<ptrdiff_t>(end)}));
      return end - 1;
    }
    if (t.empty()) return FlushParagraph(), i;
    std::string compact = t;
    std::erase(compact, ' ');
    std::string marks, text;
    if (RE2::FullMatch(compact, divider)) {
      FlushParagraph();
      blocks_.push_back({{"block_type", 22}, {"divider", Json::object()}});
    } else if (RE2::FullMatch(t, heading, &marks, &text)) {
      FlushParagraph();
      blocks_.push_back(DocxTextBlockWithElements(MarkdownInlineElements(text), static_cast<int64_t>(marks.size()), "text"));
    } else if (RE2::FullMatch(t, quote, &text)) {
      FlushParagraph();
      blocks_.push_back({{"block_type", 15}, {"quote", {{"elements", MarkdownInlineElements(text)}, {"style", Json::object()}}}});
    } else if (RE2::FullMatch(t, bullet, &text)) {
      FlushParagraph();
      blocks_.push_back(DocxTextBlockWithElements(MarkdownInlineElements(text), 0, "bullet"));
    } else if (RE2::FullMatch(t, ordered, &text)) {
      FlushParagraph();
      blocks_.push_back(DocxTextBlockWithElements(MarkdownInlineElements(text), 0, "ordered"));
    } else {
      paragraph_.push_back(t);
    }
    return i;
  }

  void FlushParagraph() {
    const std::string text = str::Trim(str::Join(paragraph_, "\n"));
    paragraph_.clear();
    if (!text.empty()) blocks_.push_back(DocxTextBlockWithElements(MarkdownInlineElements(text), 0, "text"));
  }

  void AddCode() {
    blocks_.push_back(DocxCodeBlock(str::Join(code_, "\n"), language_));
    in_code_ = false;
    code_.clear();
  }

  Json blocks_ = Json::array();
  std::vector<std::string> paragraph_;
  bool in_code_ = false;
  std::vector<std::string> code_;
  std::string language_;
};

struct LanguageEntry {
  std::string_view word;
  int number;
};
constexpr std::array<LanguageEntry, 36> kLanguages = {{
    {"bash", 7},        {"shell", 60},  {"sh", 60},         {"csharp", 8},      {"cpp", 9},     {"c", 10},
    {"css", 12},        {"dart", 15},   {"dockerfile", 18}, {"go", 22},         {"diff", 69},   {"graphql", 71},
    {"html", 24},       {"http", 26},   {"json", 28},       {"java", 29},       {"javascript", 30}, {"js", 30},
    {"kotlin", 32},     {"lua", 36},    {"markdown", 39},   {"php", 43},        {"perl", 44},   {"powershell", 46},
    {"python", 49},     {"py", 49},     {"ruby", 52},       {"rust", 53},       {"scala", 57},  {"swift", 61},
    {"typescript", 63}, {"ts", 63},     {"xml", 66},        {"yaml", 67},       {"yml", 67},    {"toml", 75},
}};

}  // namespace

Json DocxTextBlockWithElements(Json elements, int64_t level, std::string_view kind) {
  if (!elements.is_array() || elements.empty()) elements = Json::array({TextRun("", nullptr)});
  Json body = {{"elements", std::move(elements)}, {"style", Json::object()}};
  if (level > 0) {
    level = std::min<int64_t>(level, 9);
    return {{"block_type", level + 2}, {"heading" + std::to_string(level), std::move(body)}};
  }
  if (kind == "bullet") return {{"block_type", 12}, {"bullet", std::move(body)}};
  if (kind == "ordered") return {{"block_type", 13}, {"ordered", std::move(body)}};
  return {{"block_type", 2}, {"text", std::move(body)}};
}

Json DocxTextBlock(std::string_view text, int64_t level, std::string_view kind) {
  return DocxTextBlockWithElements(Json::array({TextRun(text, nullptr)}), level, kind);
}

int DocxCodeLanguage(std::string_view word) {
  const std::string key = str::ToLower(str::TrimView(word));
  for (const auto& entry : kLanguages)
    if (entry.word == key) return entry.number;
  return 1;
}

Json DocxCodeBlock(std::string_view code, std::string_view language_word) {
  return {{"block_type", 14},
          {"code",
           {{"elements", Json::array({{{"text_run", {{"content", std::string(code)}}}}})},
            {"style", {{"language", DocxCodeLanguage(language_word)}}}}}};
}

std::string EncodeLarkLinkURL(std::string_view address) {
  const std::string trimmed = str::Trim(address);
  for (size_t i = 0; i + 2 < trimmed.size(); ++i)
    if (trimmed[i] == '%' && IsHex(trimmed[i + 1]) && IsHex(trimmed[i + 2])) return trimmed;
  return httpclient::FormEscape(trimmed);
}

Json MarkdownInlineElements(std::string_view text, const Json& inherited) {
  Json elements = Json::array();
  size_t p = 0;
  while (p < text.size()) {
    auto link = NextMarkdownLink(text, p);
    auto marker = NextInlineMarker(text, p);
    const bool take_marker = marker && (!link || marker->at < link->start);
    if (!take_marker && !link) {
      AppendDocxTextRun(elements, text.substr(p), inherited);
      break;
    }
    const size_t at = take_marker ? marker->at : link->start;
    AppendDocxTextRun(elements, text.substr(p, at - p), inherited);
    if (!take_marker) {
      Json style = WithFlag(inherited, "link", {{"url", EncodeLarkLinkURL(link->address)}});
      AppendAll(elements, MarkdownInlineElements(link->label, style));
      p = link->end;
      continue;
    }
    const Marker& m = *marker->marker;
    p = at + m.token.size();
    const size_t close = FindUnescaped(text, m.token, p);
    if (close == std::string_view::npos) {
      AppendDocxTextRun(elements, m.token, inherited);
      continue;
    }
    Json style = WithFlag(inherited, m.key, true);
    std::string_view inner = text.substr(p, close - p);
    if (m.key == "inline_code")
      AppendDocxTextRun(elements, inner, style);
    else
      AppendAll(elements, MarkdownInlineElements(inner, style));
    p = close + m.token.size();
  }
  if (elements.empty()) elements.push_back(TextRun("", nullptr));
  return elements;
}

Json PlainTextDocxBlocks(std::string_view text) {
  const std::string unified = ReplaceAll(std::string(text), "\r\n", "\n");
  Json blocks = Json::array();
  auto add = [&blocks](std::string_view piece) {
    const std::string trimmed = str::Trim(piece);
    if (!trimmed.empty()) blocks.push_back(DocxTextBlock(trimmed, 0, "text"));
  };
  size_t start = 0;
  for (size_t i = 0; i < unified.size(); ++i) {
    if (unified[i] != '\n') continue;
    // A blank line: this newline, white space, and the last newline of that white space.
    size_t last_newline = std::string::npos;
    size_t j = i + 1;
    for (; j < unified.size() && IsSpace(unified[j]); ++j)
      if (unified[j] == '\n') last_newline = j;
    if (last_newline == std::string::npos) continue;
    add(std::string_view(unified).substr(start, i - start));
    start = last_newline + 1;
    i = last_newline;
  }
  add(std::string_view(unified).substr(start));
  return blocks;
}

Json MarkdownDocxBlocks(std::string_view markdown) {
  std::string text = ReplaceAll(std::string(markdown), "\r\n", "\n");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  text = StripMarkdownFrontMatter(std::move(text));
  return MarkdownReader().Read(str::Split(text, "\n"));
}

namespace {

class PayloadBuilder {
 public:
  explicit PayloadBuilder(DescendantPayload& out) : out_(out) {}

  std::string Visit(const Json& block) {
    std::string id = StringValue(block, "block_id");
    if (id.empty()) id = NewID();
    Json entry = block;
    entry["block_id"] = id;
    Json child_ids = Json::array();
    if (auto it = block.find("children"); it != block.end() && it->is_array())
      for (const auto& child : *it)
        if (child.is_object() && !child.empty()) child_ids.push_back(Visit(child));
    if (child_ids.empty())
      entry.erase("children");
    else
      entry["children"] = std::move(child_ids);
    out_.descendants.push_back(std::move(entry));
    return id;
  }

 private:
  // The clock alone repeats within one payload on a coarse clock; the running number never.
  std::string NewID() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    return "tmp_" + std::to_string(ns) + "_" + std::to_string(next_++);
  }

  DescendantPayload& out_;
  int64_t next_ = 0;
};

}  // namespace

DescendantPayload BuildDocxDescendantPayload(const Json& blocks) {
  DescendantPayload payload;
  PayloadBuilder builder(payload);
  if (blocks.is_array())
    for (const auto& block : blocks)
      if (block.is_object()) payload.children_id.push_back(builder.Visit(block));
  return payload;
}

}  // namespace orv::agent::feishuapi
