// The HTML document the office suite imports: the page, the template's paragraph style inlined
// on body paragraphs, image and table attributes, and the style sheets around the content. The
// small style-sheet readers here also give the layout patching its line spacing and table
// margin.
#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <span>

#include "common/response/response.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// The 21cm page of the sheet below less its 2.5cm left and right margins: 21 - 2 * 2.5 = 16. A
// change to the page size or the margins has to be carried over here, as picture and table widths
// are made from this number.
constexpr double kContentWidthCm = 16.0;
// Stands before "cm" in the table and img rules of the page sheet, so "width:
// __WORD_CONTENT_WIDTH__cm" turns into "width: 16.0cm" when BuildWordCompatibleHTML fills it in.
constexpr std::string_view kWidthPlaceholder = "__WORD_CONTENT_WIDTH__";

// The base look, written into the page ahead of the template's own sheet: where two rules weigh
// the same, the template's later one wins, except against the declarations marked !important.
constexpr std::string_view kPageSheet = R"(@page WordSection1 {
  size: 21cm 29.7cm;
  margin: 2.5cm 2.5cm 2.5cm 2.5cm;
}
* {
  box-sizing: border-box;
}
body {
  font-family: 宋体;
  font-size: 12pt;
  line-height: 1.5;
  margin: 0;
}
h1 {
  font-family: 黑体;
  font-size: 22pt;
  font-weight: bold;
  text-align: center;
}
h2 {
  font-family: 黑体;
  font-size: 16pt;
  font-weight: bold;
}
h3 {
  font-family: 黑体;
  font-size: 14pt;
  font-weight: bold;
}
p {
  margin: 8pt 0;
}
blockquote {
  margin: 10pt 0 10pt 0;
  padding: 6pt 10pt;
  border-left: 3pt solid #d1d5db;
  background-color: #f9fafb;
  color: #374151;
}
blockquote p {
  margin: 4pt 0;
  text-indent: 0;
}
td p, th p, li p, .signature-block p {
  text-indent: 0;
}
mark {
  background-color: #fff3a3;
  padding: 0 2pt;
}
code {
  background-color: #f3f4f6;
  color: #111827;
  font-family: Consolas, "Courier New", monospace;
  font-size: 10.5pt;
  padding: 1pt 3pt;
}
pre {
  margin: 10pt 0;
  padding: 10pt;
  border: 1px solid #d1d5db;
  background-color: #f8fafc;
  white-space: pre-wrap;
  word-wrap: break-word;
}
pre code {
  display: block;
  background-color: transparent;
  padding: 0;
}
hr {
  height: 1px;
  border: 0;
  background-color: #d1d5db;
  margin: 14pt 0;
}
table {
  width: __WORD_CONTENT_WIDTH__cm;
  border-collapse: collapse !important;
  border-spacing: 0 !important;
  table-layout: fixed;
  font-family: 宋体;
  mso-cellspacing: 0pt;
  mso-yfti-tbllook: 1184;
  mso-padding-alt: 0pt 0pt 0pt 0pt;
}
img {
  max-width: __WORD_CONTENT_WIDTH__cm;
  height: auto;
}
td, th {
  border: 1px solid #000;
  padding: 5pt;
  font-family: 宋体;
  mso-border-alt: solid black 0.5pt;
  word-break: break-word;
}
table.layout td, table.no-border td, .no-border td {
  border: none;
}
ul {
  list-style-type: disc;
  margin: 8pt 0;
  padding-left: 2em;
  mso-list: l0 level1 lfo1;
}
ol {
  list-style-type: decimal;
  margin: 8pt 0;
  padding-left: 2em;
  mso-list: l1 level1 lfo2;
}
li {
  display: list-item;
  margin: 4pt 0;
}
li ul, li ol {
  margin: 4pt 0;
  padding-left: 2em;
}
li li {
  margin: 3pt 0;
}
ul ul {
  list-style-type: circle;
}
ul ul ul {
  list-style-type: square;
}
input[type="checkbox"] {
  width: 10pt;
  height: 10pt;
}
.contains-task-list {
  list-style-type: none;
}
.signature-block {
  margin-top: 12pt;
  text-align: right;
}
.signature-block p {
  margin: 4pt 0;
  text-indent: 0;
}
.page-break {
  page-break-before: always;
})";

std::string OneDecimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Replaces from left to right without looking again at what it put in, so to may contain from. An
// empty from would match at the same place for ever; callers must pass at least one character.
std::string ReplaceEvery(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t copied = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, copied)) {
    out.append(s.substr(copied, at - copied)).append(to);
    copied = at + from.size();
  }
  return out.append(s.substr(copied));
}

// Halves go away from zero, 2.5 to 3 and -2.5 to -3. The callers compare the value with kMaxTwips
// first, since casting a double that int can't hold is undefined.
int RoundHalfAway(double v) { return static_cast<int>(std::round(v)); }

// The largest measure Word takes, in twips (22 inches; also 132 lines of line spacing in
// 240ths): a length or a spacing beyond it is not a value the document can hold, so it counts
// as unreadable, and the cast to int stays defined.
constexpr double kMaxTwips = 31680;

// Splits tag into the part before the last ">" (slashes right before it taken off) and
// whether such slashes stood there; nullopt when the tag has no ">".
struct TagParts {
  std::string head;
  bool self_closing = false;
};
std::optional<TagParts> SplitTag(std::string_view tag) {
  const size_t gt = tag.rfind('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view head = tag.substr(0, gt);
  bool slash = false;
  // Takes off a whole run of slashes: "<br//>" gives the head "<br" and self_closing, and JoinTag
  // later writes one slash back. Without this an added attribute would land behind the slash.
  while (!head.empty() && head.back() == '/') {
    head.remove_suffix(1);
    slash = true;
  }
  return TagParts{std::string(head), slash};
}

// Puts the tag together again after the head was extended; tail is whatever followed the ">" in
// the caller's text, often nothing.
std::string JoinTag(const TagParts& parts, std::string_view tail) {
  return parts.head + (parts.self_closing ? "/" : "") + ">" + std::string(tail);
}

// The "&nbsp;" of the fixed markup (list markers, check boxes, rules, page breaks) is the only
// entity the normalised HTML writes for a no-break space; the passes after it read entities as
// characters and write text as it is. So while they run it stands as the last private-use
// character (the parser keeps it, where it replaces noncharacters), which the content is
// cleared of first, and becomes "&nbsp;" again at the end, while a no-break space of the
// content stays the character.
constexpr std::string_view kFixedSpace = "\U0010FFFD";

std::string FixedSpacesMarked(std::string_view normalised) {
  return ReplaceEvery(ReplaceEvery(normalised, kFixedSpace, ""), "&nbsp;", kFixedSpace);
}

std::string FixedSpacesWritten(std::string_view html) { return ReplaceEvery(html, kFixedSpace, "&nbsp;"); }

}  // namespace

// Adds name="value" unless the tag already has that attribute in any letter case, in which case
// the tag's own value stays. The value is written without escaping, so it must not hold a double
// quote. Text without a ">" comes back unchanged.
std::string EnsureAttr(std::string_view tag, std::string_view name, std::string_view value) {
  // The whitespace demanded before the name keeps a longer name from counting: "data-border=" is
  // not taken for "border=".
  const re2::RE2 existing("(?i)\\s" + re2::RE2::QuoteMeta(std::string(name)) + "\\s*=", re2::RE2::Quiet);
  if (re2::RE2::PartialMatch(tag, existing)) return std::string(tag);
  auto parts = SplitTag(tag);
  if (!parts) return std::string(tag);
  const size_t gt = tag.rfind('>');
  parts->head += " " + std::string(name) + "=\"" + std::string(value) + "\"";
  return JoinTag(*parts, tag.substr(gt + 1));
}

// Adds declarations behind those the tag already has, so on a conflict the added ones win, the
// reverse of EnsureAttr. For example style="color: red; " with "margin: 0" becomes style="color:
// red; margin: 0".
std::string AppendOrCreateStyleAttr(std::string_view tag, std::string_view style) {
  if (style.empty()) return std::string(tag);
  auto parts = SplitTag(tag);
  if (!parts) return std::string(tag);
  const size_t gt = tag.rfind('>');
  static const re2::RE2 style_attr(R"re(\sstyle=("([^"]*)"|'([^']*)'))re", re2::RE2::Quiet);
  Match m;
  if (FindFirst(parts->head, style_attr, m)) {
    // RE2 leaves a group that took no part in the match with null data, while an empty style=""
    // gives a group of length zero with data set. Testing the length instead would take that empty
    // attribute for a single-quoted one.
    const bool double_quoted = m.groups[2].data() != nullptr;
    std::string_view v = double_quoted ? m.groups[2] : m.groups[3];
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    while (!v.empty() && v.back() == ';') v.remove_suffix(1);
    // Copied into a string of its own before the head is reassigned, because v points into the
    // head's old text.
    const std::string value = v.empty() ? std::string(style) : std::string(v) + "; " + std::string(style);
    const char quote = double_quoted ? '"' : '\'';
    // The match starts at the whitespace before "style", hence the space written back here. The
    // original quote character is kept because the old value may contain the other kind, as in
    // style='font-family: "Courier New"'.
    parts->head = parts->head.substr(0, m.begin) + " style=" + quote + value + quote + parts->head.substr(m.end());
  } else {
    parts->head += " style=\"" + std::string(style) + "\"";
  }
  return JoinTag(*parts, tag.substr(gt + 1));
}

// Reads the declarations of the first rule found for selector, names in lower case and values
// trimmed. The map is empty when there is no such rule, so callers look keys up without a separate
// check.
std::map<std::string, std::string> ParseFirstCSSBlock(std::string_view css, std::string_view selector) {
  std::map<std::string, std::string> props;
  const re2::RE2 start("(?i)(?:^|[}\\s])" + re2::RE2::QuoteMeta(std::string(selector)) + "\\s*\\{", re2::RE2::Quiet);
  Match m;
  if (!FindFirst(css, start, m)) return props;
  const size_t close = css.find('}', m.end());
  // A rule that is never closed runs to the end of the sheet instead of being dropped.
  const std::string_view block = css.substr(m.end(), close == std::string_view::npos ? std::string_view::npos : close - m.end());
  for (const auto& piece : str::Split(block, ";")) {
    // Splits at the first colon, so later ones stay in the value. Pieces without a colon, a name
    // or a value are skipped: "font-size: 12pt; color:" yields font-size alone.
    const size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = str::ToLower(str::Trim(piece.substr(0, colon)));
    const std::string value = str::Trim(piece.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    // A property declared twice keeps its last value, as in the CSS cascade.
    props[name] = value;
  }
  return props;
}

// Reads a plain decimal number that must fill the whole text: "1.5" is 1 + 5 * 0.1, while "1.5x",
// "1e3" and "" give 0. Callers therefore treat 0 as unreadable. A very long run of digits can
// reach infinity, which their upper bounds reject.
double Atof(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  double value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) value += (text[i] - '0') * scale;
  }
  if (i != text.size()) return 0;
  return negative ? -value : value;
}

// Turns a positive length into twips: "12pt" is 12 * 20 = 240, "10px" is 150 and "1cm" is 1440 /
// 2.54, rounded to 567. Zero, negative lengths, keywords such as "auto" and other units such as
// "em" give nullopt.
std::optional<int> ParseCSSLengthToTwips(std::string_view text) {
  static const re2::RE2 length(R"((?i)^(-?\d+(?:\.\d+)?)(pt|px|cm|mm|in)?$)", re2::RE2::Quiet);
  std::string number, unit;
  if (!re2::RE2::FullMatch(str::ToLower(str::Trim(text)), length, &number, &unit)) return std::nullopt;
  const double v = Atof(number);
  if (v <= 0) return std::nullopt;
  // Twips per point, also used for a number without a unit. A px is 1/96 inch, hence 1440 / 96 =
  // 15.
  double factor = 20;
  if (unit == "px") factor = 15;
  else if (unit == "cm") factor = 1440 / 2.54;
  else if (unit == "mm") factor = 1440 / 25.4;
  else if (unit == "in") factor = 1440;
  const double twips = v * factor;
  // Written as a negated comparison so that a NaN would be refused too. 22in is exactly 31680 and
  // passes; 23in is 33120 and doesn't.
  if (!(twips <= kMaxTwips)) return std::nullopt;
  return RoundHalfAway(twips);
}

// Gives the line spacing in 240ths of a line, or 0 when the sheet names no usable multiple. "1.5",
// "150%" and "1.5倍" all come to 1.5 * 240 = 360. The p rule's line-height is preferred; body is
// consulted when p has none, not when p's value is unreadable.
int ExtractWordLineSpacing(std::string_view css) {
  auto p = ParseFirstCSSBlock(css, "p");
  std::string value;
  if (auto it = p.find("line-height"); it != p.end()) {
    value = it->second;
  } else {
    auto body = ParseFirstCSSBlock(css, "body");
    if (auto b = body.find("line-height"); b != body.end()) value = b->second;
  }
  if (value.empty()) return 0;
  value = str::ToLower(str::Trim(ReplaceEvery(value, "倍", "")));
  double factor = 0;
  if (str::EndsWith(value, "%")) {
    factor = Atof(value.substr(0, value.size() - 1)) / 100;
  } else if (str::EndsWith(value, "pt") || str::EndsWith(value, "px") || str::EndsWith(value, "em")) {
    // A height with one of these units isn't read as a multiple of the line, so it counts as no
    // value.
    return 0;
  } else {
    factor = Atof(value);
  }
  if (factor <= 0 || !(factor * 240 <= kMaxTwips)) return 0;
  // A tiny factor such as 0.001 would round to 0, which means "no value" to the caller; it is held
  // at 1.
  return std::max(1, RoundHalfAway(factor * 240));
}

// Gives the space above a table in twips, 0 when none can be read. A readable margin-top wins;
// otherwise the first value of the margin shorthand, which is the top one, is taken: "margin: 10pt
// 0" gives 200.
int ExtractWordTableMarginBefore(std::string_view css) {
  auto table = ParseFirstCSSBlock(css, "table");
  if (auto it = table.find("margin-top"); it != table.end()) {
    if (auto twips = ParseCSSLengthToTwips(it->second)) return *twips;
  }
  if (auto it = table.find("margin"); it != table.end()) {
    auto parts = str::Fields(it->second);
    if (!parts.empty()) {
      if (auto twips = ParseCSSLengthToTwips(parts[0])) return *twips;
    }
  }
  return 0;
}

namespace {

// The declarations of the body and the p rule that every body paragraph takes inline.
constexpr std::string_view kInlinedFromBody[] = {"font-family", "font-size", "line-height", "color"};
// CheckTemplateCss walks these same two lists. A name added to either must also join the output
// list in BuildBodyParagraphInlineStyle, or it is merged but never written.
constexpr std::string_view kInlinedFromP[] = {"font-family", "font-size",  "font-weight", "line-height",
                                              "text-indent", "text-align", "margin",      "margin-top",
                                              "margin-right", "margin-bottom", "margin-left"};

// Whole kilobytes, the remainder dropped: 1536 bytes reads "1 KB".
std::string KB(size_t bytes) { return std::to_string(bytes >> 10) + " KB"; }

}  // namespace

std::string BuildBodyParagraphInlineStyle(std::string_view css) {
  const auto body = ParseFirstCSSBlock(css, "body");
  const auto p = ParseFirstCSSBlock(css, "p");
  std::map<std::string, std::string, std::less<>> merged;
  for (std::string_view key : kInlinedFromBody) {
    if (auto it = body.find(std::string(key)); it != body.end()) merged[std::string(key)] = it->second;
  }
  for (std::string_view key : kInlinedFromP) {
    if (auto it = p.find(std::string(key)); it != p.end()) merged[std::string(key)] = it->second;
  }
  std::vector<std::string> parts;
  // The order matters: margin comes ahead of margin-top and the other sides, since a later
  // shorthand would override them.
  for (const char* key : {"font-family", "font-size", "font-weight", "line-height", "text-indent", "text-align", "margin",
                          "margin-top", "margin-right", "margin-bottom", "margin-left", "color"}) {
    if (auto it = merged.find(key); it != merged.end()) parts.push_back(std::string(key) + ": " + it->second);
  }
  return str::Join(parts, "; ");
}

// Refuses a sheet that is too large as a whole, then any value in the body or p rule that would be
// inlined and is too long, since its cost is multiplied by the number of paragraphs. Sizes exactly
// at a limit pass.
Result<> CheckTemplateCss(std::string_view css) {
  if (css.size() > kMaxTemplateCssBytes) {
    return Fail(response::BadRequest("模板 CSS 超过 " + KB(kMaxTemplateCssBytes) + " 的上限"));
  }
  for (const auto& [selector, inlined] : {std::pair{std::string_view("body"), std::span<const std::string_view>(kInlinedFromBody)},
                                          std::pair{std::string_view("p"), std::span<const std::string_view>(kInlinedFromP)}}) {
    const auto rule = ParseFirstCSSBlock(css, selector);
    for (std::string_view key : inlined) {
      auto it = rule.find(std::string(key));
      if (it != rule.end() && it->second.size() > kMaxInlinedDeclarationBytes) {
        return Fail(response::BadRequest("模板 CSS 中 " + std::string(selector) + " 的 " + std::string(key) +
                                         " 声明超过 " + KB(kMaxInlinedDeclarationBytes) + " 的上限（它会复制到每个段落）"));
      }
    }
  }
  return Ok();
}

// With nothing to inline the HTML is returned as it came, and goes_on is not consulted.
Result<std::string> InlineBodyParagraphStyles(std::string_view html, std::string_view css, const GoesOn& goes_on) {
  const std::string style = BuildBodyParagraphInlineStyle(css);
  if (style.empty()) return std::string(html);
  return InlineParagraphStyles(html, style, goes_on);
}

// Puts each picture between line breaks and limits it to the content width. The appended style
// overrides conflicting declarations of the tag, while a width attribute already there is kept.
std::string AddWordImageAttrs(std::string_view html) {
  static const re2::RE2 img(R"((?is)<img\b[^>]*>)", re2::RE2::Quiet);
  const std::string style = "display: block; max-width: " + OneDecimal(kContentWidthCm) +
                            "cm; width: auto; height: auto; margin-top: 8pt; margin-bottom: 8pt";
  return ReplaceAll(html, img, [&](const Match& m) {
    std::string tag = AppendOrCreateStyleAttr(m.groups[0], style);
    tag = EnsureAttr(tag, "width", "605");
    return "<br>" + tag + "<br>";
  });
}

// Numbers the tables from 1 in the order of their opening tags, nested ones included, and returns
// the numbers of the borderless ones: if the second of three has class "no-border", the set is
// {2}. Dropping or adding a table afterwards would shift the numbers. Run it once: the
// "table-layout" it writes contains "layout" and would make a bordered table count as borderless.
std::pair<std::string, std::set<int>> AddWordTableAttrs(std::string_view html) {
  static const re2::RE2 table(R"((?is)<table\b[^>]*>)", re2::RE2::Quiet);
  std::set<int> borderless;
  int number = 0;
  const std::string width = OneDecimal(kContentWidthCm) + "cm";
  std::string out = ReplaceAll(html, table, [&](const Match& m) {
    ++number;
    std::string tag = EnsureAttr(m.groups[0], "cellspacing", "0");
    // Searches the whole opening tag, not just its class, and ignores letter case.
    const std::string lower = str::ToLower(m.groups[0]);
    const bool no_border = lower.find("signature") != std::string::npos ||
                           lower.find("no-border") != std::string::npos || lower.find("layout") != std::string::npos;
    if (no_border) {
      borderless.insert(number);
      tag = EnsureAttr(tag, "data-md2word-borderless", "true");
      tag = EnsureAttr(tag, "border", "0");
      tag = EnsureAttr(tag, "cellpadding", "0");
      return AppendOrCreateStyleAttr(tag, "border: none; border-collapse: collapse");
    }
    // These fill in what the tag lacks, so its own border or width attribute stays; the style
    // appended below still sets the width to 16.0cm.
    tag = EnsureAttr(tag, "border", "1");
    tag = EnsureAttr(tag, "cellpadding", "0");
    tag = EnsureAttr(tag, "width", width);
    return AppendOrCreateStyleAttr(tag, "width: " + width + "; border-collapse: collapse; table-layout: fixed");
  });
  return {std::move(out), std::move(borderless)};
}

Result<> CheckOfficeTextBytes(size_t bytes) {
  if (bytes <= kMaxOfficeTextBytes) return Ok();
  return Fail(response::BadRequest("导出的文档（图片除外）超过 " + std::to_string(kMaxOfficeTextBytes >> 20) +
                                   " MB 的上限，无法导出"));
}

Result<> CheckOfficeBlocks(size_t blocks) {
  if (blocks <= kMaxOfficeBlocks) return Ok();
  return Fail(response::BadRequest("导出的文档段落超过 " + std::to_string(kMaxOfficeBlocks) + " 个，无法导出"));
}

// Turns converter output into the full page for the office suite. Each pass works on the text the
// previous one left, and the limits sit between them so that oversized content fails before the
// next costly step. Besides the page, the result carries the math items, the borderless table
// numbers and the size and block counts.
Result<WordDocument> BuildWordCompatibleHTML(std::string_view html, std::string_view css, std::string_view title,
                                             std::string_view markdown, const std::set<std::string>& pictures,
                                             const GoesOn& goes_on) {
  // Takes the content up to the first closing body tag; a fragment without a body is used whole.
  static const re2::RE2 body(R"((?is)<body[^>]*>(.*?)</body>)", re2::RE2::Quiet);
  Match m;
  const std::string_view content = FindFirst(html, body, m) ? m.groups[1] : html;

  WordDocument doc;
  auto [prepared, items] = PrepareHTMLWithMathPlaceholders(content, markdown, goes_on);
  doc.math = std::move(items);
  // What gumbo parses is the normalised text, so that is what the estimate looks at.
  if (prepared.size() > kMaxWordHtmlBytes) return Fail(RewrittenHtmlTooLarge());
  // The inline style is handed over as well, because the next step copies it onto the body
  // paragraphs.
  if (auto cost = CheckHtmlParseCost(prepared, goes_on, BuildBodyParagraphInlineStyle(css)); !cost) {
    return Fail(cost.error());
  }
  auto inlined = InlineBodyParagraphStyles(FixedSpacesMarked(prepared), css, goes_on);
  if (!inlined) return Fail(inlined.error());
  std::string styled = std::move(*inlined);
  // Before the table count: what goes with a dropped element is not numbered.
  styled = DropAddresses(styled, pictures);
  styled = AddWordImageAttrs(styled);
  auto [tabled, borderless] = AddWordTableAttrs(styled);
  // Measured a second time, as the inlined styles and added attributes have made the text longer
  // since the first check.
  if (tabled.size() > kMaxWordHtmlBytes) return Fail(RewrittenHtmlTooLarge());
  doc.content_bytes = tabled.size();
  if (auto text = CheckOfficeTextBytes(tabled.size()); !text) return Fail(text.error());
  doc.borderless = std::move(borderless);
  // Filled in by CutLongParagraphs, so the block limit can be tested only after that call.
  size_t blocks = 0;
  const std::string content_cut = CutLongParagraphs(FixedSpacesWritten(tabled), kMaxParagraphTextBytes, kMaxParagraphRuns,
                                                    goes_on, &blocks);
  doc.blocks = blocks;
  if (auto counted = CheckOfficeBlocks(blocks); !counted) return Fail(counted.error());

  std::string escaped_title = HtmlEscape(title);
  if (escaped_title.empty()) escaped_title = "document";
  const std::string sheet = ReplaceEvery(std::string(kPageSheet), kWidthPlaceholder, OneDecimal(kContentWidthCm));

  // The template's sheet follows the page sheet so that it can override it, and passes through
  // DropCssAddresses first. The title is already escaped here; content_cut goes in as markup.
  doc.html = "<!DOCTYPE html>\n"
             "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\" xmlns:w=\"urn:schemas-microsoft-com:office:word\" "
             "xmlns=\"http://www.w3.org/TR/REC-html40\">\n"
             "<head>\n"
             "    <meta charset=\"utf-8\">\n"
             "    <title>" + escaped_title + "</title>\n"
             "    <!--[if gte mso 9]>\n"
             "    <xml>\n"
             "        <w:WordDocument>\n"
             "            <w:View>Print</w:View>\n"
             "            <w:Zoom>100</w:Zoom>\n"
             "            <w:DoNotOptimizeForBrowser/>\n"
             "        </w:WordDocument>\n"
             "    </xml>\n"
             "    <![endif]-->\n"
             "    <style>\n" + sheet + "\n    </style>\n"
             "    <style>\n" + DropCssAddresses(css) + "\n    </style>\n"
             "</head>\n"
             "<body>\n"
             "<div class=\"WordSection1\">\n" + content_cut +
             "\n</div>\n"
             "</body>\n"
             "</html>\n";
  return doc;
}

}  // namespace orv::agent::md2word
