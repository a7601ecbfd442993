// What a Markdown answer becomes at the least, read in one pass before anything converts it:
// pandoc takes seconds over a long answer (13,000 paragraphs, or 4 MB of text), so an answer
// already past the document's limits is refused before it. Only what both converters (pandoc's
// gfm and the simple one) surely make is counted, so nothing the conversion would accept is
// refused here.
#include <optional>
#include <string_view>

#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

// Named apart: in a unity build the other files' helpers share the unnamed namespace.
namespace {
namespace floors {

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }
bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiPunct(unsigned char c) { return c > 0x20 && c < 0x7f && !IsAsciiAlnum(c); }
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// The width of a character from U+3000 to U+9FFF at i (CJK punctuation, kana and ideographs,
// three bytes each, which both converters copy as they stand), 0 for any other. The ideographic
// space is none of them: the built-in converter trims it off a line like any white space.
size_t CjkWidthAt(std::string_view line, size_t i) {
  const auto c = static_cast<unsigned char>(line[i]);
  const bool cjk = c >= 0xE3 && c <= 0xE9 && i + 2 < line.size() && IsContinuation(line[i + 1]) &&
                   IsContinuation(line[i + 2]);
  return cjk && !str::TrimView(line.substr(i, 3)).empty() ? 3 : 0;
}

// "```" or "~~~" (or longer) after the line's indentation: the fence's character and length.
struct FenceMark {
  char c = 0;
  size_t length = 0;
  size_t indent = 0;  // spaces before it; SIZE_MAX with a tab among them
  std::string_view rest;
};
std::optional<FenceMark> FenceOf(std::string_view line) {
  FenceMark f;
  size_t i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
    if (line[i] == '\t') f.indent = SIZE_MAX;
    if (f.indent != SIZE_MAX) ++f.indent;
  }
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  f.c = line[i];
  while (i + f.length < line.size() && line[i + f.length] == f.c) ++f.length;
  if (f.length < 3) return std::nullopt;
  f.rest = line.substr(i + f.length);
  return f;
}

// The bytes of a chunk's text that reach the document whatever the inline markup does to the
// rest: letters, digits and CJK characters, and one byte for each run of white space between
// two of them. What a link, a picture, an entity, an emoji, code or a formula may drop or
// replace is skipped: text in brackets and parentheses, the name after "&" or ":", and all after
// the first "`" or "$" of the chunk.
class TextFloor {
 public:
  void Line(std::string_view line) {
    bool counted_before = false;  // the last byte looked at was counted
    bool space = false;           // white space since a counted byte
    for (size_t i = 0; i < line.size() && !stopped_; ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c == ' ' || c == '\t') {
        space = counted_before;
        continue;
      }
      const size_t width = CountedWidth(line, i);
      if (width == 0) {
        counted_before = space = false;
        continue;
      }
      bytes_ += width + (space ? 1 : 0);
      i += width - 1;
      counted_before = true;
      space = false;
    }
  }
  void Stop() { stopped_ = true; }
  size_t bytes() const { return bytes_; }

 private:
  // The bytes of the character at i that surely reach the document, 0 when none may; moves
  // through the marks that change what follows them.
  size_t CountedWidth(std::string_view line, size_t& i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool was_name = name_;
    name_ = false;
    if (c == '\\' && i + 1 < line.size() && IsAsciiPunct(static_cast<unsigned char>(line[i + 1]))) {
      ++i;  // an escaped mark is a character of the text, never a mark
      return 0;
    }
    if (c == '`' || c == '$') stopped_ = true;
    if (c == '[' || c == '(') ++depth_;
    if ((c == ']' || c == ')') && depth_ > 0) --depth_;
    if (c == '&' || c == ':' || (was_name && (IsAsciiAlnum(c) || c == '#'))) {
      name_ = true;
      return 0;
    }
    if (stopped_ || depth_ > 0) return 0;
    if (IsAsciiAlnum(c)) return 1;
    return CjkWidthAt(line, i);
  }

  size_t bytes_ = 0;
  size_t depth_ = 0;   // open brackets and parentheses
  bool name_ = false;  // inside the name after "&" or ":"
  bool stopped_ = false;
};

class Floor {
 public:
  explicit Floor(size_t styled_paragraph_bytes) : styled_paragraph_bytes_(styled_paragraph_bytes) {}

  // False once the text holds what may hide or change the blocks after it.
  bool Line(std::string_view line, bool next_is_blank) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto fence = FenceOf(line)) return Fence(*fence);
    // Behind other white space (a no-break or an ideographic space) a fence is one to the
    // built-in converter, which trims all white space off a line, and text to pandoc.
    if (str::TrimView(line).starts_with("```")) return false;
    if (in_fence_) return true;  // code
    if (MayBeRawHtml(line)) return false;
    if (IsBlank(line)) {
      EndChunk();
      after_blank_ = true;
      return true;
    }
    // A metadata block ("---", its lines, "---") is no text of the document.
    if (after_blank_ && IsMetadataMark(line) && !next_is_blank) return false;
    if (after_blank_) BeginChunk(line, next_is_blank);
    after_blank_ = false;
    if (in_chunk_) ChunkLine(line);
    return true;
  }
  MarkdownFloor Done() {
    EndChunk();
    return floor_;
  }

 private:
  // A fence opens and closes alike for both converters only at the margin, and closes only with
  // the same run; anything else may be code to one and text to the other.
  bool Fence(const FenceMark& f) {
    if (in_fence_) {
      const bool closes = f.c == fence_.c && f.length >= fence_.length && f.indent <= 3 &&
                          f.rest.find_first_not_of(" \t\r") == std::string_view::npos;
      in_fence_ = !closes;
      return closes;
    }
    if (f.indent != 0 || (f.c == '`' && f.rest.find('`') != std::string_view::npos)) return false;
    EndChunk();
    after_blank_ = false;
    fence_ = f;
    in_fence_ = true;
    return true;
  }
  static bool IsMetadataMark(std::string_view line) {
    const size_t end = line.find_last_not_of(" \t");
    return end != std::string_view::npos && line.substr(0, end + 1) == "---";
  }
  static bool MayBeRawHtml(std::string_view line) {
    for (size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
      const auto next = at + 1 < line.size() ? static_cast<unsigned char>(line[at + 1]) : 0;
      if (IsAsciiLetter(next) || next == '/' || next == '!' || next == '?') return true;
    }
    return false;
  }
  // A chunk that begins at the margin with a letter, a digit or a CJK character is a paragraph,
  // a heading, a list or a table: one block at least. One line of it that begins with a letter
  // is a paragraph on its own, which gets the template's paragraph style.
  void BeginChunk(std::string_view line, bool one_line) {
    const auto first = static_cast<unsigned char>(line[0]);
    if (!IsAsciiAlnum(first) && CjkWidthAt(line, 0) == 0) return;
    ++floor_.blocks;
    floor_.bytes += std::string_view("<p></p>").size();
    const bool paragraph = one_line && !(first >= '0' && first <= '9') && line.find('|') == std::string_view::npos;
    if (paragraph) floor_.bytes += styled_paragraph_bytes_;
    chunk_ = TextFloor();
    in_chunk_ = true;
  }
  // After a heading or a rule within the chunk, a line in brackets may define a link or a note
  // that the document never shows; the built-in converter makes a line that begins with a picture
  // the picture alone; after a table's header, a row's cells past the header's are dropped. None
  // of them is counted, nor anything after it.
  void ChunkLine(std::string_view line) {
    if (MayDefine(line) || str::TrimView(line).starts_with("![")) chunk_.Stop();
    chunk_.Line(line);
    if (line.find('|') != std::string_view::npos) chunk_.Stop();
  }
  static bool MayDefine(std::string_view line) {
    const size_t at = line.find_first_not_of(' ');
    return at != std::string_view::npos && at <= 3 && line[at] == '[' && line.find("]:") != std::string_view::npos;
  }
  void EndChunk() {
    if (in_chunk_) floor_.bytes += chunk_.bytes();
    in_chunk_ = false;
  }

  size_t styled_paragraph_bytes_;
  MarkdownFloor floor_;
  FenceMark fence_;
  bool in_fence_ = false;
  TextFloor chunk_;  // of the chunk being read, when it counts
  bool in_chunk_ = false;
  bool after_blank_ = true;
};

}  // namespace floors
}  // namespace

std::optional<MarkdownFloor> MarkdownFloorOf(std::string_view markdown, std::string_view paragraph_style,
                                             const GoesOn& goes_on) {
  // What a styled paragraph gets: ` style="..."`.
  const size_t styled = paragraph_style.empty() ? 0 : paragraph_style.size() + std::string_view(" style=\"\"").size();
  floors::Floor floor(styled);
  size_t at = 0;
  for (size_t lines = 0; at <= markdown.size(); ++lines) {
    if (lines % 4096 == 0 && !goes_on()) return std::nullopt;
    const size_t end = std::min(markdown.find('\n', at), markdown.size());
    const std::string_view line = markdown.substr(at, end - at);
    const size_t next = end + 1;
    const size_t next_end = next < markdown.size() ? std::min(markdown.find('\n', next), markdown.size()) : next;
    const bool next_is_blank = next >= markdown.size() || floors::IsBlank(markdown.substr(next, next_end - next));
    if (!floor.Line(line, next_is_blank)) return std::nullopt;
    at = next;
  }
  return floor.Done();
}

Result<> CheckMarkdownFloor(std::string_view markdown, std::string_view css, const GoesOn& goes_on) {
  const auto floor = MarkdownFloorOf(markdown, BuildBodyParagraphInlineStyle(css), goes_on);
  if (!floor) return Ok();
  if (auto text = CheckOfficeTextBytes(floor->bytes); !text) return text;
  return CheckOfficeBlocks(floor->blocks);
}

}  // namespace orv::agent::md2word
