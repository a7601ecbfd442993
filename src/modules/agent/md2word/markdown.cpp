// Text helpers of the export: file names, escaping, and the small line-based Markdown to HTML
// converter of our own (used when pandoc is not there, tools.cpp).
#include <re2/re2.h>

#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

// Built on first use and handed out by reference. Both base errors carry kUnknown, so their
// messages alone tell them apart in Unwraps and must stay different.
const Error& ErrExporterFailed() {
  static const Error e{0, "md2word: exporter failed", ErrorCode::kUnknown, nullptr};
  return e;
}

const Error& ErrExporterUnavailable() {
  static const Error e{0, "md2word: exporter unavailable", ErrorCode::kUnknown, nullptr};
  return e;
}

// A fresh copy of base becomes the cause, so Unwraps still finds it after msg has replaced the
// text. An empty msg keeps base's own message.
Error ExporterError(const Error& base, std::string msg) {
  Error e = base;
  if (!msg.empty()) e.message = std::move(msg);
  e.cause = std::make_shared<const Error>(base);
  return e;
}

// Walks the cause chain and compares only its last error, the one without a cause, by message and
// code. A wrapper in the middle that happens to have base's text does not count.
bool Unwraps(const Error& err, const Error& base) {
  for (const Error* e = &err; e; e = e->cause.get()) {
    if (!e->cause && e->message == base.message && e->code == base.code) return true;
  }
  return false;
}

namespace {

bool IsFolded(unsigned char c) { return std::string_view("\\/:*?\"<>|\r\n\t").find(static_cast<char>(c)) != std::string_view::npos; }

// The longest prefix of s within max bytes that ends on a whole UTF-8 character.
std::string_view CutAtCharacter(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // The size check above keeps s[end] in range. With max 80 and a three-byte character at bytes 79
  // to 81, s[80] is a continuation byte, so end steps back to 79 and the character is dropped
  // whole.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// A run of folded characters becomes one underscore, then spaces, dots and underscores are trimmed
// from both ends: " ../report?.docx" folds to " .._report_.docx" and comes out as "report_.docx".
// When nothing is left, the fallback is returned without folding or cutting.
std::string SanitizeFilename(std::string_view name, std::string_view fallback) {
  std::string folded;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsFolded(static_cast<unsigned char>(name[i]))) {
      folded += name[i];
      continue;
    }
    folded += '_';
    while (i + 1 < name.size() && IsFolded(static_cast<unsigned char>(name[i + 1]))) ++i;
  }
  std::string_view v = folded;
  const std::string_view trimmed_set = " ._";
  while (!v.empty() && trimmed_set.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && trimmed_set.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  std::string out(CutAtCharacter(v, 80));
  if (!out.empty()) return out;
  return fallback.empty() ? "document" : std::string(fallback);
}

// Works in one pass, so the ampersands it adds are not escaped again, but a reference already in
// the input is: "&amp;" becomes "&amp;amp;". Quotes are covered too, which the src and alt values
// below need.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves quotes as they are, so the result suits text between tags and not attribute values.
std::string HtmlEscapeUnquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Encodes byte by byte, so "é" in UTF-8 gives "%C3%A9". A slash becomes "%2F", so pass one path
// segment, not a whole path. The unsigned char keeps c >> 4 a valid index for bytes above 127.
std::string PercentEncode(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// White space as the converter's line rules mean it (Unicode white space included).
std::string TrimLine(std::string_view s) { return str::Trim(s); }

std::vector<std::string> TableCells(std::string_view line) {
  std::string_view t = str::TrimView(line);
  // One outer pipe is dropped at each end before the split, or "| a | b |" would gain an empty
  // cell on both sides.
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  for (const auto& c : str::Split(t, "|")) cells.push_back(str::Trim(c));
  return cells;
}

bool IsPipeRow(std::string_view line) {
  std::string_view t = str::TrimView(line);
  return !t.empty() && t.front() == '|' && t.back() == '|';
}

}  // namespace

bool IsTableStart(const std::vector<std::string>& lines, size_t i) {
  // The repeated group requires a second column: "|---|---|" matches, "|---|" does not.
  static const re2::RE2 separator(R"(^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?$)", re2::RE2::Quiet);
  if (i + 1 >= lines.size() || !IsPipeRow(lines[i])) return false;
  return re2::RE2::FullMatch(str::Trim(lines[i + 1]), separator);
}

// Call only after IsTableStart holds for i, since lines[i] is read unchecked and i + 2 steps over
// the separator. Returns the first line that is not part of the table.
std::pair<std::string, size_t> ParseSimpleTable(const std::vector<std::string>& lines, size_t i) {
  std::string html = "<table><thead><tr>";
  for (const auto& cell : TableCells(lines[i])) html += "<th>" + HtmlEscape(cell) + "</th>";
  html += "</tr></thead><tbody>";
  size_t next = i + 2;
  for (; next < lines.size() && IsPipeRow(lines[next]); ++next) {
    html += "<tr>";
    for (const auto& cell : TableCells(lines[next])) html += "<td>" + HtmlEscape(cell) + "</td>";
    html += "</tr>";
  }
  html += "</tbody></table>";
  return {html, next};
}

std::string SimpleMarkdownToHTML(std::string_view markdown) {
  static const re2::RE2 image(R"(^!\[([^\]]*)\]\(([^)]+)\))", re2::RE2::Quiet);
  static const re2::RE2 heading(R"(^(#{1,6})\s+(.+)$)", re2::RE2::Quiet);
  static const re2::RE2 item(R"(^[-*+]\s+(.+)$)", re2::RE2::Quiet);

  std::vector<std::string> lines;
  for (auto& line : str::Split(markdown, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  std::vector<std::string> blocks;
  std::vector<std::string> paragraph;
  std::vector<std::string> code;
  bool in_code = false;
  // Branches that emit another block call this first, so the paragraph collected so far lands
  // before it.
  auto flush = [&] {
    if (paragraph.empty()) return;
    blocks.push_back("<p>" + HtmlEscape(str::Join(paragraph, " ")) + "</p>");
    paragraph.clear();
  };
  auto close_code = [&] {
    blocks.push_back("<pre><code>" + HtmlEscape(str::Join(code, "\n")) + "</code></pre>");
    code.clear();
  };

  // The header has no increment because tables and lists take several lines; each branch must
  // advance i itself or the loop never ends.
  for (size_t i = 0; i < lines.size();) {
    const std::string& raw = lines[i];
    const std::string trimmed = TrimLine(raw);
    std::string a, b;
    // Tested before the other rules so that a fence can close, and so that lines inside it are not
    // read as headings or tables.
    if (str::StartsWith(trimmed, "```")) {
      if (in_code) {
        close_code();
      } else {
        flush();
      }
      in_code = !in_code;
      ++i;
    } else if (in_code) {
      // The untrimmed line is kept, since indentation matters in code.
      code.push_back(raw);
      ++i;
    } else if (trimmed.empty()) {
      flush();
      ++i;
    } else if (re2::RE2::PartialMatch(trimmed, image, &a, &b)) {
      flush();
      blocks.push_back("<p><img src=\"" + HtmlEscape(b) + "\" alt=\"" + HtmlEscape(a) + "\"></p>");
      ++i;
    } else if (re2::RE2::FullMatch(trimmed, heading, &a, &b)) {
      flush();
      const std::string n = std::to_string(a.size());
      blocks.push_back("<h" + n + ">" + HtmlEscape(str::Trim(b)) + "</h" + n + ">");
      ++i;
    } else if (IsTableStart(lines, i)) {
      flush();
      auto [table, next] = ParseSimpleTable(lines, i);
      blocks.push_back(std::move(table));
      i = next;
    } else if (re2::RE2::FullMatch(trimmed, item, &a)) {
      flush();
      std::string items;
      // The first round repeats the match just made, then following items join the same list.
      // Trimming makes indented items part of this flat list.
      while (i < lines.size() && re2::RE2::FullMatch(TrimLine(lines[i]), item, &a)) {
        items += "<li>" + HtmlEscape(str::Trim(a)) + "</li>";
        ++i;
      }
      blocks.push_back("<ul>" + items + "</ul>");
    } else {
      paragraph.push_back(trimmed);
      ++i;
    }
  }
  flush();
  // A fence left open at the end of the input still yields its block.
  if (in_code) close_code();
  return str::Join(blocks, "\n");
}

}  // namespace orv::agent::md2word
