/*
 * Converts plain text and Markdown into document blocks and flattens block trees for sending.
 * MarkdownReader goes through the lines and decides the kind of each block; for the text inside,
 * it starts an InlineReader, which calls itself for nested spans. One TextBudget is shared by
 * reference across a whole Markdown conversion, and going past it or the block cap turns the
 * result into an error, never a shortened document. BuildDocxDescendantPayload is a separate later
 * step that takes the finished blocks and gives them ids.
 */
#include "modules/agent/feishuapi/docx_blocks.h"

#include <fmt/format.h>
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
  // A null style stands for "no style" and comes out as five false flags. The is_object tests keep
  // the iterator from being read in that case.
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

// Sorting the keys makes equal styles give equal text whatever order their members were set in.
// The text serves both to compare styles and as the size charged to the budget.
std::string StyleJSON(const Json& style) { return json::Dump(json::SortedKeys(style)); }

// "\" before a backslash, a backtick or one of * _ { } [ ] ( ) # + - . ! ~ escapes it.
std::string UnescapeMarkdownText(std::string_view text) {
  static constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!~";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash before another character, or at the very end, is ordinary text: "a\*b" becomes
    // "a*b" while "C:\dir" is unchanged. Stepping over the escaped character keeps a doubled
    // backslash from also escaping what follows it.
    if (text[i] == '\\' && i + 1 < text.size() && kEscapable.find(text[i + 1]) != std::string_view::npos) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The first occurrence at or after from that follows an even number of backslashes.
size_t FindUnescaped(std::string_view text, std::string_view token, size_t from) {
  // Looking for "*" in "a\*b*", the hit at 2 has one backslash before it and is passed over; the
  // hit at 4 has none and is returned. An even number means the backslashes escape each other.
  for (size_t at = text.find(token, from); at != std::string_view::npos; at = text.find(token, at + 1)) {
    size_t slashes = 0;
    while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

constexpr size_t kNone = std::string_view::npos;

// The next unescaped occurrence of one token for a scan whose positions only grow: an answer
// still ahead of the position is given again, so each stretch of the text is searched once.
class TokenFinder {
 public:
  // Needed so that InlineReader can hold an array of finders and assign them in its constructor.
  TokenFinder() = default;
  TokenFinder(std::string_view text, std::string_view token) : text_(text), token_(token) {}

  size_t Next(size_t from) {
    // The stored answer holds for positions from from_ up to found_. For "*" in "a*b*c", Next(0)
    // finds 1, Next(1) reuses it and Next(2) searches again and finds 3. kNone is the largest
    // size_t, so "not found" is kept for every later position.
    if (!asked_ || from < from_ || from > found_) {
      found_ = FindUnescaped(text_, token_, from);
      from_ = from;
      asked_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view token_;
  bool asked_ = false;
  size_t from_ = 0;
  size_t found_ = kNone;
};

struct Marker {
  std::string_view token;
  std::string_view key;
};
// The two-character tokens must stay ahead of their one-character forms, because NextMarker keeps
// the first entry on a tie. With "*" first, the opening "**" would be read as an empty italic
// span.
constexpr std::array<Marker, 6> kMarkers = {{{"**", "bold"},
                                             {"__", "bold"},
                                             {"~~", "strikethrough"},
                                             {"*", "italic"},
                                             {"_", "italic"},
                                             {"`", "inline_code"}}};

struct FoundMarker {
  size_t at;
  size_t index;  // into kMarkers
};

// Label and address are views into the reader's text, so a link is only usable while that text
// lives.
struct FoundLink {
  size_t start;
  size_t end;  // just past ")"
  std::string_view label;
  std::string_view address;  // trimmed
};

std::string TooMuchContent() {
  return fmt::format("写入内容过多：单次写入最多 {} 个文档块、{} MiB 文字，请分多次写入", kMaxDocxBlocks,
                     kMaxDocxTextBytes >> 20);
}

// The bytes of text and styles one conversion has made so far, against the cap.
class TextBudget {
 public:
  void Spend(size_t bytes) { spent_ += bytes; }
  // Going over the cap only makes the loops stop early; MarkdownReader::Read is what turns it into
  // an error. Styles are charged along with text because a long link address is repeated in each
  // run beneath it.
  bool Exceeded() const { return spent_ > kMaxDocxTextBytes; }

 private:
  size_t spent_ = 0;
};

// Works on a copy, so the surrounding span keeps its own style. Setting a key that is already
// there replaces it.
Json WithFlag(const Json& inherited, std::string_view key, Json value) {
  Json style = inherited.is_object() ? inherited : Json::object();
  style[std::string(key)] = std::move(value);
  return style;
}

// The runs of one inline text under an inherited style. Each token's next occurrence and the
// next link are remembered while they lie ahead (a "[" that no "]" follows ends the link search
// for good), so the work stays linear in the text; nested spans read their own inner text.
class InlineReader {
 public:
  // The text and the inherited style are not copied; the caller must keep both alive until Read
  // returns.
  InlineReader(std::string_view text, const Json& inherited, TextBudget& budget)
      : text_(text), inherited_(inherited), budget_(budget), open_(text, "["), close_(text, "]"), paren_(text, ")") {
    for (size_t i = 0; i < kMarkers.size(); ++i) markers_[i] = TokenFinder(text, kMarkers[i].token);
  }

  // Each round takes whichever comes first, marker or link, after adding the text before it as a
  // plain piece. For "a **b** c" the marker is at 2, the nested reader gets "b", p moves to 7 and
  // the rest is plain, which makes three runs. The elements are moved out at the end, so a reader
  // is good for one Read.
  Json Read() {
    size_t p = 0;
    while (p < text_.size() && !budget_.Exceeded()) {
      const FoundLink* link = NextLink(p);
      const std::optional<FoundMarker> marker = NextMarker(p);
      const bool take_marker = marker && (!link || marker->at < link->start);
      if (!take_marker && !link) {
        AppendPiece(text_.substr(p), kPlain);
        break;
      }
      const size_t at = take_marker ? marker->at : link->start;
      AppendPiece(text_.substr(p, at - p), kPlain);
      p = take_marker ? TakeMarker(*marker) : TakeLink(*link);
    }
    // An empty text still yields one empty run, so callers always get at least one element.
    if (elements_.empty()) elements_.push_back(TextRun("", nullptr));
    return std::move(elements_);
  }

 private:
  // Whose style the last element has: a plain piece's or an inline code piece's of this
  // reader, another one, or not known yet (a nested span's).
  enum Kind { kPlain, kCode, kOther, kUnknown };
  struct PieceStyle {
    bool ready = false;
    Json complete;
    std::string key;  // StyleJSON of complete
  };

  const FoundLink* NextLink(size_t from) {
    // An absent link is remembered as well: once none was found from a position, later positions
    // are answered without a search.
    if (!link_asked_ || from < link_from_ || (link_ && from > link_->start)) {
      link_asked_ = true;
      link_from_ = from;
      link_ = FindLink(from);
    }
    return link_ ? &*link_ : nullptr;
  }

  std::optional<FoundLink> FindLink(size_t from) {
    // The first unescaped "]" closes the label, with no matching of nested brackets: "[a [b](u)"
    // is one link labelled "a [b". The "(" must follow the "]" directly, and the first unescaped
    // ")" ends the address. A link with an empty label or address is passed over and stays plain
    // text.
    for (size_t open = open_.Next(from); open != kNone; open = open_.Next(open + 1)) {
      const size_t close = close_.Next(open + 1);
      if (close == kNone) return std::nullopt;  // no "]" follows this "[", nor any later one
      if (close + 1 >= text_.size() || text_[close + 1] != '(') continue;
      const size_t paren = paren_.Next(close + 2);
      if (paren == kNone) return std::nullopt;  // no ")" follows this "]", nor any later one
      if (close == open + 1) continue;
      // Every "[" before this "]" shares its address: trimmed once.
      if (close != address_close_) {
        address_close_ = close;
        address_ = str::TrimView(text_.substr(close + 2, paren - close - 2));
      }
      if (address_.empty()) continue;
      return FoundLink{open, paren + 1, text_.substr(open + 1, close - open - 1), address_};
    }
    return std::nullopt;
  }

  // The earliest marker from p; on a tie the earlier one of kMarkers ("**" before "*").
  std::optional<FoundMarker> NextMarker(size_t p) {
    std::optional<FoundMarker> best;
    for (size_t i = 0; i < kMarkers.size(); ++i) {
      const size_t at = markers_[i].Next(p);
      if (at != kNone && (!best || at < best->at)) best = FoundMarker{at, i};
    }
    return best;
  }

  size_t TakeLink(const FoundLink& link) {
    // The style needs a named variable because the nested reader keeps a reference to it. Markers
    // inside the label are read under this style, so a bold word in a link carries both.
    const Json style = Nested(WithFlag(inherited_, "link", {{"url", EncodeLarkLinkURL(link.address)}}));
    AppendNested(InlineReader(link.label, style, budget_).Read());
    return link.end;
  }

  size_t TakeMarker(const FoundMarker& found) {
    const Marker& m = kMarkers[found.index];
    const size_t inner_start = found.at + m.token.size();
    const size_t close = markers_[found.index].Next(inner_start);
    // A marker that is never closed is ordinary text, and the scan goes on right after it. In "2 *
    // 3" the pieces "2 ", "*" and " 3" join into a single plain run.
    if (close == kNone) {
      AppendPiece(m.token, kPlain);
      return inner_start;
    }
    const std::string_view inner = text_.substr(inner_start, close - inner_start);
    if (m.key == "inline_code") {
      // Code is added as one piece, so markers and links inside it stay literal, though backslash
      // escapes are still resolved by AppendPiece.
      AppendPiece(inner, kCode);
    } else {
      const Json style = Nested(WithFlag(inherited_, m.key, true));
      AppendNested(InlineReader(inner, style, budget_).Read());
    }
    return close + m.token.size();
  }

  // A nested span's style: its copy counts against the budget.
  Json Nested(Json style) {
    budget_.Spend(StyleJSON(style).size());
    return style;
  }

  // Elements of a nested span go in as they come, without joining.
  void AppendNested(Json nested) {
    for (auto& element : nested) elements_.push_back(std::move(element));
    // The last run now has a style this reader did not build, so it is compared only if a further
    // piece follows.
    last_ = kUnknown;
  }

  // Called for kPlain and kCode only. Each style and its key are built on first use and kept,
  // because a long text may add many pieces with the same two styles.
  PieceStyle& StyleOf(Kind kind) {
    PieceStyle& style = kind == kCode ? code_ : plain_;
    if (!style.ready) {
      style.complete = CompleteStyle(kind == kCode ? WithFlag(inherited_, "inline_code", true) : inherited_);
      style.key = StyleJSON(style.complete);
      style.ready = true;
    }
    return style;
  }

  // Whether the last element's style is the one of kind; a nested span's last element is
  // compared once.
  bool LastHasStyle(Kind kind) {
    if (elements_.empty() || !elements_.back().contains("text_run")) return false;
    if (last_ == kUnknown) {
      const Json& run = elements_.back()["text_run"];
      const std::string key = StyleJSON(run.value("text_element_style", Json::object()));
      // Recording kOther is enough, as AppendPiece then adds a new run and sets last_ to its own
      // kind.
      last_ = key == StyleOf(kind).key ? kind : kOther;
    }
    return last_ == kind;
  }

  // A plain piece: unescaped, and joined to the last run when that has the same style.
  void AppendPiece(std::string_view raw, Kind kind) {
    std::string text = UnescapeMarkdownText(raw);
    if (text.empty()) return;
    budget_.Spend(text.size());
    if (LastHasStyle(kind)) {
      // Appends in place through a reference, so a run built from many small pieces is not copied
      // for each one. A joined piece is charged for its text but not for a style.
      elements_.back()["text_run"]["content"].get_ref<std::string&>() += text;
      return;
    }
    const PieceStyle& style = StyleOf(kind);
    budget_.Spend(style.key.size());
    elements_.push_back({{"text_run", {{"content", std::move(text)}, {"text_element_style", style.complete}}}});
    last_ = kind;
  }

  std::string_view text_;
  const Json& inherited_;
  TextBudget& budget_;
  Json elements_ = Json::array();
  Kind last_ = kUnknown;
  PieceStyle plain_;
  PieceStyle code_;

  TokenFinder open_, close_, paren_;
  std::array<TokenFinder, kMarkers.size()> markers_;
  bool link_asked_ = false;
  size_t link_from_ = 0;
  std::optional<FoundLink> link_;
  size_t address_close_ = kNone;
  std::string_view address_;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// --- lines ---

const RE2& FrontMatter() {
  // With (?s) the dot also matches newlines, while "^" matches only the start of the text. The
  // lazy middle part stops at the first closing "---" line.
  static const RE2 re("(?s)(^---\\s*\\n.*?\\n---\\s*(?:\\n|$))", RE2::Quiet);
  return re;
}

std::string StripMarkdownFrontMatter(std::string text) {
  re2::StringPiece rest(text);
  // Consume moves rest past the front matter: "---\ntitle: x\n---\nBody" leaves "Body". Because
  // rest points into text, a new string is made before text is overwritten. Leading newlines are
  // dropped below even when there was no front matter.
  if (RE2::Consume(&rest, FrontMatter())) text = std::string(rest);
  size_t lead = 0;
  while (lead < text.size() && text[lead] == '\n') ++lead;
  return text.substr(lead);
}

// The search goes on in the source after each match, so inserted text is never matched again. The
// from text must not be empty, or copied would not advance.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
    out.append(text.substr(copied, at - copied)).append(to);
    copied = at + from.size();
  }
  out.append(text.substr(copied));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\v'; }

// Outer pipes are optional: "| a | b |" and "a | b" both give "a" and "b".
std::vector<std::string> MarkdownTableCells(std::string_view line) {
  std::string_view t = str::TrimView(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  for (const auto& cell : str::Split(t, "|")) cells.push_back(str::Trim(cell));
  return cells;
}

// A table needs a pipe in this line and the next, and cells such as "---" or ":---:" throughout
// the second. The colons are accepted, but AddTable keeps no alignment.
bool IsMarkdownTableStart(const std::vector<std::string>& lines, size_t i) {
  static const RE2 separator("^:?-{3,}:?$", RE2::Quiet);
  if (i + 1 >= lines.size()) return false;
  if (lines[i].find('|') == std::string::npos || lines[i + 1].find('|') == std::string::npos) return false;
  const auto cells = MarkdownTableCells(lines[i + 1]);
  if (cells.empty()) return false;
  for (const auto& cell : cells)
    if (!RE2::FullMatch(cell, separator)) return false;
  return true;
}

// Builds the blocks of a Markdown text line by line, counting them against the caps.
class MarkdownReader {
 public:
  Result<Json> Read(const std::vector<std::string>& lines) {
    // Line returns the last index it used, and the loop's own increment then moves to the next
    // unread line.
    for (size_t i = 0; i < lines.size() && Fine(); ++i) i = Line(lines, i);
    // A fence still open at the end of the text gives its code block all the same.
    if (Fine() && in_code_) AddCode();
    if (Fine()) FlushParagraph();
    if (!Fine()) return Fail(error_ ? std::move(*error_) : Error{0, TooMuchContent(), ErrorCode::kInvalid});
    return std::move(blocks_);
  }

 private:
  bool Fine() const { return !error_ && !budget_.Exceeded(); }

  // Adds a block that is `count` blocks in all (a table counts its cells and their texts).
  void Add(Json block, size_t count = 1) {
    // Nested blocks are counted too, so the total can be larger than the number of elements in
    // blocks_. Exactly kMaxDocxBlocks is still accepted.
    count_ += count;
    if (count_ > kMaxDocxBlocks) {
      error_ = Error{0, TooMuchContent(), ErrorCode::kInvalid};
      return;
    }
    blocks_.push_back(std::move(block));
  }

  Json Inline(std::string_view text) { return InlineReader(text, kNoStyle, budget_).Read(); }

  // Handles line i (and, for a table, the lines after it); the index of the last line used.
  size_t Line(const std::vector<std::string>& lines, size_t i) {
    static const RE2 divider("^[-*_]{3,}$", RE2::Quiet);
    static const RE2 heading("^(#{1,9})\\s+(.+)$", RE2::Quiet);
    static const RE2 quote("^>\\s*(.+)$", RE2::Quiet);
    static const RE2 bullet("^[-*+]\\s+(.+)$", RE2::Quiet);
    static const RE2 ordered("^\\d+[.)]\\s+(.+)$", RE2::Quiet);
    const std::string& line = lines[i];
    // The patterns see the trimmed line, so an indented list item becomes a top-level block like
    // any other. Each branch that adds a block flushes the open paragraph first, which keeps the
    // blocks in the order of the text.
    const std::string t = str::Trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      // Inside code either kind of fence closes the block, and what follows the marks on that line
      // is ignored.
      if (in_code_) return AddCode(), i;
      FlushParagraph();
      size_t skip = 0;
      while (skip < t.size() && (t[skip] == '`' || t[skip] == '~')) ++skip;
      language_ = str::Trim(std::string_view(t).substr(skip));
      in_code_ = true;
      code_.clear();
      return i;
    }
    // Stores the untrimmed line, so code keeps its indentation. Standing before the table and
    // blank-line tests, it also keeps pipes and empty lines as code.
    if (in_code_) return code_.push_back(line), i;
    if (IsMarkdownTableStart(lines, i)) {
      FlushParagraph();
      // Lines i and i + 1 are the header and the separator; the body runs until a line that has no
      // pipe.
      size_t end = i + 2;
      while (end < lines.size() && lines[end].find('|') != std::string::npos && !str::TrimView(lines[end]).empty())
        ++end;
      AddTable({lines.begin() + static_cast<ptrdiff_t>(i), lines.begin() + static_cast<ptrdiff_t>(end)});
      return end - 1;
    }
    if (t.empty()) return FlushParagraph(), i;
    std::string compact = t;
    std::erase(compact, ' ');
    std::string marks, text;
    // Spaces are removed first so that "* * *" counts as a divider. This test must precede the
    // bullet pattern, which would otherwise match the same line as an item with the text "* *".
    if (RE2::FullMatch(compact, divider)) {
      FlushParagraph();
      Add({{"block_type", 22}, {"divider", Json::object()}});
    } else if (RE2::FullMatch(t, heading, &marks, &text)) {
      FlushParagraph();
      Add(DocxTextBlockWithElements(Inline(text), static_cast<int64_t>(marks.size()), "text"));
    } else if (RE2::FullMatch(t, quote, &text)) {
      FlushParagraph();
      Add({{"block_type", 15}, {"quote", {{"elements", Inline(text)}, {"style", Json::object()}}}});
    } else if (RE2::FullMatch(t, bullet, &text)) {
      FlushParagraph();
      Add(DocxTextBlockWithElements(Inline(text), 0, "bullet"));
    } else if (RE2::FullMatch(t, ordered, &text)) {
      FlushParagraph();
      Add(DocxTextBlockWithElements(Inline(text), 0, "ordered"));
    } else {
      paragraph_.push_back(t);
    }
    return i;
  }

  // The table's size is checked before any cell is built.
  void AddTable(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back(MarkdownTableCells(lines[0]));
    // Starts at 2 to leave out the separator line.
    for (size_t i = 2; i < lines.size(); ++i)
      if (!str::TrimView(lines[i]).empty()) rows.push_back(MarkdownTableCells(lines[i]));
    size_t columns = 0;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // Dividing instead of multiplying avoids overflow, and rows always holds at least the header,
    // so the divisor is not zero.
    if (columns > kMaxDocxTableCells / rows.size()) {
      error_ = Error{0,
                     fmt::format("Markdown 表格过大：{} 行 × {} 列，单个表格最多 {} 个单元格，请拆分后再写入",
                                 rows.size(), columns, kMaxDocxTableCells),
                     ErrorCode::kInvalid};
      return;
    }
    const size_t cells = rows.size() * columns;
    // Each cell costs two blocks, itself and the text inside, plus one for the table: 3 rows of 2
    // columns count as 13.
    if (count_ + 1 + 2 * cells > kMaxDocxBlocks) {
      error_ = Error{0, TooMuchContent(), ErrorCode::kInvalid};
      return;
    }
    Json children = Json::array();
    for (const auto& row : rows) {
      // Children run row by row. A short row is filled up with empty cells, so their number equals
      // row_size times column_size unless the budget runs out, in which case Read discards the
      // table with its error.
      for (size_t c = 0; c < columns && Fine(); ++c) {
        Json text = DocxTextBlockWithElements(Inline(c < row.size() ? row[c] : ""), 0, "text");
        children.push_back({{"block_type", 32}, {"table_cell", Json::object()}, {"children", Json::array({text})}});
      }
    }
    Add({{"block_type", 31},
         {"table", {{"property", {{"row_size", rows.size()}, {"column_size", columns}}}}},
         {"children", std::move(children)}},
        1 + 2 * cells);
  }

  void FlushParagraph() {
    // Consecutive lines stay in one block, separated by newlines. With nothing collected no block
    // is added, so callers need no check of their own.
    const std::string text = str::Trim(str::Join(paragraph_, "\n"));
    paragraph_.clear();
    if (!text.empty()) Add(DocxTextBlockWithElements(Inline(text), 0, "text"));
  }

  void AddCode() {
    Add(DocxCodeBlock(str::Join(code_, "\n"), language_));
    in_code_ = false;
    code_.clear();
  }

  // Static because InlineReader holds its style by reference; a temporary null would be gone
  // before Read ran.
  inline static const Json kNoStyle = nullptr;
  Json blocks_ = Json::array();
  size_t count_ = 0;
  TextBudget budget_;
  std::optional<Error> error_;
  std::vector<std::string> paragraph_;
  bool in_code_ = false;
  std::vector<std::string> code_;
  std::string language_;
};

struct LanguageEntry {
  std::string_view word;
  int number;
};
// Words must be lower case, since DocxCodeLanguage lowers what it looks up. The size must equal
// the number of entries: a spare slot would hold an empty word with number 0, and a fence without
// a language would match it.
constexpr std::array<LanguageEntry, 36> kLanguages = {{
    {"bash", 7},        {"shell", 60},  {"sh", 60},         {"csharp", 8},      {"cpp", 9},     {"c", 10},
    {"css", 12},        {"dart", 15},   {"dockerfile", 18}, {"go", 22},         {"diff", 69},   {"graphql", 71},
    {"html", 24},       {"http", 26},   {"json", 28},       {"java", 29},       {"javascript", 30}, {"js", 30},
    {"kotlin", 32},     {"lua", 36},    {"markdown", 39},   {"php", 43},        {"perl", 44},   {"powershell", 46},
    {"python", 49},     {"py", 49},     {"ruby", 52},       {"rust", 53},       {"scala", 57},  {"swift", 61},
    {"typescript", 63}, {"ts", 63},     {"xml", 66},        {"yaml", 67},       {"yml", 67},    {"toml", 75},
}};

}  // namespace

// A positive level takes precedence over kind. Level 3 gives block_type 5 with the body under
// "heading3", and levels above 9 are lowered to 9. An unknown kind falls back to a text block.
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
  // An empty or unlisted word gives 1. The whole text after the fence has to match, so "cpp
  // example" is not found either.
  return 1;
}

// The code goes into one run exactly as given, with no unescaping and no text style.
Json DocxCodeBlock(std::string_view code, std::string_view language_word) {
  return {{"block_type", 14},
          {"code",
           {{"elements", Json::array({{{"text_run", {{"content", std::string(code)}}}}})},
            {"style", {{"language", DocxCodeLanguage(language_word)}}}}}};
}

std::string EncodeLarkLinkURL(std::string_view address) {
  const std::string trimmed = str::Trim(address);
  // One "%" followed by two hex digits is taken as proof that the address is already encoded, and
  // it is returned trimmed but otherwise unchanged, so "a%20b" is not encoded twice. Writing the
  // bound as i + 2 also keeps short texts from being read past their end.
  for (size_t i = 0; i + 2 < trimmed.size(); ++i)
    if (trimmed[i] == '%' && IsHex(trimmed[i + 1]) && IsHex(trimmed[i + 2])) return trimmed;
  return httpclient::FormEscape(trimmed);
}

Result<Json> PlainTextDocxBlocks(std::string_view text) {
  const std::string unified = ReplaceAll(text, "\r\n", "\n");
  Json blocks = Json::array();
  bool too_many = false;
  auto add = [&](std::string_view piece) {
    const std::string trimmed = str::Trim(piece);
    if (trimmed.empty()) return;
    // The cap is tested before adding, so a text of exactly kMaxDocxBlocks pieces passes and the
    // next piece makes the conversion fail.
    if (blocks.size() == kMaxDocxBlocks) too_many = true;
    else blocks.push_back(DocxTextBlock(trimmed, 0, "text"));
  };
  size_t start = 0;
  for (size_t i = 0; i < unified.size() && !too_many; ++i) {
    if (unified[i] != '\n') continue;
    // A blank line: this newline, white space, and the last newline of that white space.
    size_t last_newline = std::string::npos;
    size_t j = i + 1;
    for (; j < unified.size() && IsSpace(unified[j]); ++j)
      if (unified[j] == '\n') last_newline = j;
    // A single newline does not split: "a\nb" stays one block. In "a\n \n\nb" the newline at 1
    // leads to last_newline 4, so "a" is added and the next piece starts at 5.
    if (last_newline == std::string::npos) continue;
    add(std::string_view(unified).substr(start, i - start));
    start = last_newline + 1;
    i = last_newline;
  }
  // The last piece has no blank line after it. It can itself go over the cap, which is why
  // too_many is read only afterwards.
  add(std::string_view(unified).substr(start));
  if (too_many) return Fail(TooMuchContent(), ErrorCode::kInvalid);
  return blocks;
}

Result<Json> MarkdownDocxBlocks(std::string_view markdown) {
  // The order matters: line endings are unified first so that later steps see only "\n", and a
  // UTF-8 byte order mark must go before the front matter pattern, which needs "---" at the very
  // start.
  std::string text = ReplaceAll(markdown, "\r\n", "\n");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  text = StripMarkdownFrontMatter(std::move(text));
  return MarkdownReader().Read(str::Split(text, "\n"));
}

namespace {

// Turns a block tree into a flat list in which "children" holds ids instead of blocks.
class PayloadBuilder {
 public:
  explicit PayloadBuilder(DescendantPayload& out) : out_(out) {}

  std::string Visit(const Json& block) {
    std::string id = StringValue(block, "block_id");
    // An id the block already has is kept; otherwise a temporary one is made before the children
    // are visited.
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
    // Added after its children, so a table with one cell yields the order text, cell, table. A
    // block left without children has lost the "children" key altogether.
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
  // One builder serves the whole payload, so its running number never repeats between top-level
  // blocks. Only the ids of top-level blocks go into children_id; nested ones are reached through
  // their parents. Input that is no array gives an empty payload.
  PayloadBuilder builder(payload);
  if (blocks.is_array())
    for (const auto& block : blocks)
      if (block.is_object()) payload.children_id.push_back(builder.Visit(block));
  return payload;
}

}  // namespace orv::agent::feishuapi
