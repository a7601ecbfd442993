// Formulas of an answer travel through the office suite as placeholder words: before the
// conversion each formula of the HTML becomes its placeholder, after it each placeholder of the
// .docx becomes the formula as Office Math (rendered by pandoc, omml.cpp). This file holds the
// text side: finding the formulas, placing the placeholders, splicing the equations in.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

std::string Placeholder(bool display, size_t number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%04zu", number);
  return std::string(display ? kMathBlockStem : kMathInlineStem) + digits;
}

// Above every number that a placeholder-like word of text carries ("MD2WORDMATHINLINE0007",
// its digits read as far as a splice reads them): numbered from here, no placeholder is the
// start of such a word, so no formula takes the place of the answer's own text.
size_t FirstFreeNumber(std::string_view text) {
  constexpr size_t kMostDigits = 18;
  size_t highest = 0;
  for (size_t at = text.find(kMathPlaceholderStem); at != std::string_view::npos;
       at = text.find(kMathPlaceholderStem, at + 1)) {
    size_t d = at + kMathPlaceholderStem.size();
    while (d < text.size() && text[d] >= 'A' && text[d] <= 'Z') ++d;
    size_t number = 0;
    for (size_t n = 0; n < kMostDigits && d < text.size() && text[d] >= '0' && text[d] <= '9'; ++n, ++d)
      number = number * 10 + static_cast<size_t>(text[d] - '0');
    highest = std::max(highest, number);
  }
  return highest + 1;
}

bool EscapedAt(std::string_view s, size_t i) { return i > 0 && s[i - 1] == '\\'; }

// Whether text holds a line of nothing but blanks between two line ends. TeX math holds none:
// text between dollar signs that does is paragraphs of prose, not a formula.
bool HoldsBlankLine(std::string_view text) {
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    const size_t next = text.find_first_not_of(" \t\r", end + 1);
    if (next != std::string_view::npos && text[next] == '\n') return true;
  }
  return false;
}

// The opening tag of a formula node of the HTML: KaTeX's rendering, or pandoc's math span (class
// "math inline" or "math display" around \(...\) or \[...\]), which is what a Markdown answer
// becomes.
const re2::RE2& FormulaOpening() {
  static const re2::RE2 re(
      R"re((?is)<span\b[^>]*class=(?:"[^"]*(?:md-editor-katex-inline|md-editor-katex-block|katex-display|\bkatex\b|\bmath\s+(?:inline|display)\b)[^"]*"|'[^']*(?:md-editor-katex-inline|md-editor-katex-block|katex-display|\bkatex\b|\bmath\s+(?:inline|display)\b)[^']*')[^>]*>)re",
          re2::RE2::Quiet);
  return re;
}

}  // namespace

std::vector<MathItem> ExtractMathItems(std::string_view md, const GoesOn& goes_on, std::string_view other_text) {
  std::vector<MathItem> items;
  size_t number = std::max(FirstFreeNumber(md), FirstFreeNumber(other_text)) - 1;
  auto add = [&](bool display, std::string_view tex, std::string_view source) {
    std::string stripped = str::Trim(tex);
    if (stripped.empty()) return;
    items.push_back({Placeholder(display, ++number), std::move(stripped), display, std::string(source)});
  };
  for (size_t i = 0; i < md.size() && goes_on();) {
    const std::string_view here = md.substr(i);
    if (str::StartsWith(here, "```") || str::StartsWith(here, "~~~")) {
      const size_t close = md.find(here.substr(0, 3), i + 3);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (str::StartsWith(here, "$$") && !EscapedAt(md, i)) {
      const size_t close = md.find("$$", i + 2);
      if (close != std::string_view::npos && !HoldsBlankLine(md.substr(i + 2, close - i - 2))) {
        add(true, md.substr(i + 2, close - i - 2), md.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (md[i] == '$' && !EscapedAt(md, i)) {
      if (i + 1 < md.size() && md[i + 1] == '$') {
        ++i;
        continue;
      }
      size_t close = std::string_view::npos;
      for (size_t j = i + 1; j < md.size() && md[j] != '\n'; ++j) {
        if (md[j] == '$' && !EscapedAt(md, j)) {
          close = j;
          break;
        }
      }
      if (close != std::string_view::npos) {
        add(false, md.substr(i + 1, close - i - 1), md.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return items;
}

namespace {

// A stretch [begin, end) of the HTML.
struct Stretch {
  size_t begin = 0, end = 0;
};

// The formula nodes of the HTML in document order, the outermost ones: one pass over the span
// tags with the open spans on a stack. A span element ends at the first end tag that its own
// nesting does not take (a self-closing span tag opens nothing, so a self-closing formula tag
// is a node of its own); a formula span that is never closed is no node, the ones inside it are.
std::vector<Stretch> FormulaNodes(std::string_view html, const GoesOn& goes_on) {
  static const re2::RE2 span_tag(R"((?is)</?span\b[^>]*>)", re2::RE2::Quiet);
  struct OpenSpan {
    size_t begin = 0;
    bool formula = false;
  };
  std::vector<OpenSpan> open;
  std::vector<Stretch> nodes;
  Match m;
  for (size_t from = 0; goes_on() && FindFirst(html, span_tag, m, from); from = m.end()) {
    const std::string_view tag = m.groups[0];
    if (tag[1] == '/') {
      if (open.empty()) continue;
      const OpenSpan span = open.back();
      open.pop_back();
      if (!span.formula) continue;
      while (!nodes.empty() && nodes.back().begin > span.begin) nodes.pop_back();  // held by this one
      nodes.push_back({span.begin, m.end()});
      continue;
    }
    const bool formula = re2::RE2::FullMatch(tag, FormulaOpening());
    if (tag.ends_with("/>")) {
      if (formula) nodes.push_back({m.begin, m.end()});
    } else {
      open.push_back({m.begin, formula});
    }
  }
  return nodes;
}

// Stretches of the HTML to replace, by where they begin; none overlapping.
struct Replacement {
  size_t end = 0;
  std::string_view with;
};
using Replacements = std::map<size_t, Replacement>;

std::string WithReplaced(std::string_view html, const Replacements& replacements) {
  std::string out;
  size_t copied = 0;
  for (const auto& [begin, r] : replacements) {
    out.append(html.substr(copied, begin - copied));
    out.append(r.with);
    copied = r.end;
  }
  out.append(html.substr(copied));
  return out;
}

bool OverlapsAny(const Replacements& replacements, size_t begin, size_t end) {
  auto after = replacements.lower_bound(end);
  return after != replacements.begin() && std::prev(after)->second.end > begin;
}

// Where the formulas' sources stand in the HTML, each source with its starts in order. A source
// begins at a dollar sign that no backslash escapes and ends where the Markdown's rules end it:
// "$" at the next such dollar sign, "$$" at the next "$$". Only the sources in wanted are kept.
struct SourceStarts {
  std::vector<size_t> starts;
  size_t next = 0;  // the first start not yet taken or passed over
};
std::unordered_map<std::string_view, SourceStarts> FindSources(std::string_view html,
                                                                const std::unordered_set<std::string_view>& wanted,
                                                                const GoesOn& goes_on) {
  std::vector<size_t> dollars;  // unescaped
  for (size_t i = html.find('$'); i != std::string_view::npos && goes_on(); i = html.find('$', i + 1)) {
    if (!EscapedAt(html, i)) dollars.push_back(i);
  }
  std::unordered_map<std::string_view, SourceStarts> found;
  auto note = [&](size_t begin, size_t end) {
    const std::string_view source = html.substr(begin, end - begin);
    if (wanted.contains(source)) found[source].starts.push_back(begin);
  };
  size_t double_close = 0;  // the next "$$" at or after a display source's content
  for (size_t k = 0; k < dollars.size() && goes_on(); ++k) {
    const size_t at = dollars[k];
    if (k + 1 < dollars.size()) note(at, dollars[k + 1] + 1);
    if (at + 1 < html.size() && html[at + 1] == '$') {
      if (double_close < at + 2) double_close = html.find("$$", at + 2);
      if (double_close == std::string_view::npos) continue;
      note(at, double_close + 2);
    }
  }
  return found;
}

}  // namespace

std::pair<std::string, size_t> ReplaceKatexNodesWithPlaceholders(std::string_view html,
                                                                 const std::vector<MathItem>& items,
                                                                 const GoesOn& goes_on) {
  if (items.empty()) return {std::string(html), 0};
  Replacements taken;
  for (const Stretch& node : FormulaNodes(html, goes_on)) {
    if (taken.size() == items.size()) break;
    taken.emplace(node.begin, Replacement{node.end, items[taken.size()].placeholder});
  }
  return {WithReplaced(html, taken), taken.size()};
}

std::string ReplaceRawMathWithPlaceholders(std::string_view html, const std::vector<MathItem>& items, size_t first,
                                           const GoesOn& goes_on) {
  if (first >= items.size()) return std::string(html);
  std::vector<std::string> escaped;
  for (size_t i = first; i < items.size(); ++i) escaped.push_back(HtmlEscapeUnquote(items[i].source));
  std::unordered_set<std::string_view> wanted(escaped.begin(), escaped.end());
  for (size_t i = first; i < items.size(); ++i) wanted.insert(items[i].source);
  auto sources = FindSources(html, wanted, goes_on);

  Replacements taken;
  // The first place of source that no earlier item took a part of.
  auto take = [&](std::string_view source, std::string_view placeholder) {
    auto found = sources.find(source);
    if (found == sources.end()) return false;
    SourceStarts& s = found->second;
    while (s.next < s.starts.size()) {
      const size_t begin = s.starts[s.next++];
      if (OverlapsAny(taken, begin, begin + source.size())) continue;
      taken.emplace(begin, Replacement{begin + source.size(), placeholder});
      return true;
    }
    return false;
  };
  for (size_t i = first; i < items.size() && goes_on(); ++i) {
    if (!take(escaped[i - first], items[i].placeholder)) take(items[i].source, items[i].placeholder);
  }
  return WithReplaced(html, taken);
}

std::pair<std::string, std::vector<MathItem>> PrepareHTMLWithMathPlaceholders(std::string_view html,
                                                                              std::string_view markdown,
                                                                              const GoesOn& goes_on) {
  std::vector<MathItem> items = ExtractMathItems(markdown, goes_on, html);
  auto [placed_html, placed] = ReplaceKatexNodesWithPlaceholders(html, items, goes_on);
  std::string raw = ReplaceRawMathWithPlaceholders(placed_html, items, placed, goes_on);
  return {NormalizeWordHTML(raw, goes_on), std::move(items)};
}

namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first element whose opening tag begins with open (its name ending there) through the first
// end tag after it; "" when there is none.
std::string_view FirstThroughEndTag(std::string_view xml, std::string_view open, std::string_view end_tag) {
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after < xml.size() && IsWordChar(xml[after])) continue;
    const size_t end = xml.find(end_tag, after);
    if (end == std::string_view::npos) return {};
    return xml.substr(at, end + end_tag.size() - at);
  }
  return {};
}

}  // namespace

std::string ExtractOMML(std::string_view document_xml, bool display) {
  if (display) {
    if (auto para = FirstThroughEndTag(document_xml, "<m:oMathPara", "</m:oMathPara>"); !para.empty())
      return std::string(para);
  }
  return std::string(FirstThroughEndTag(document_xml, "<m:oMath", "</m:oMath>"));
}

std::string EnsureMathNamespace(std::string xml) {
  if (xml.find("xmlns:m=") != std::string::npos) return xml;
  const size_t at = xml.find("<w:document ");
  if (at == std::string::npos) return xml;
  xml.insert(at + std::string_view("<w:document ").size(),
             "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" ");
  return xml;
}

namespace {

// One element of the document's XML: [begin, end) from its opening tag through its end tag.
struct ElementSpan {
  size_t begin = 0, end = 0;
  std::string_view In(std::string_view xml) const { return xml.substr(begin, end - begin); }
};

bool EndsName(std::string_view xml, size_t at) {
  return at >= xml.size() || std::string_view(" \t\r\n>/").find(xml[at]) != std::string_view::npos;
}

// The next element called name at or after from whose opening tag is not self-closing (an empty
// <w:p/> holds nothing to take), with the elements of the same name inside it counted, so the
// span ends at its own end tag; nullopt when there is no complete one.
std::optional<ElementSpan> NextElement(std::string_view xml, std::string_view name, size_t from) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name);
  for (size_t at = xml.find(open, from); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    if (!EndsName(xml, at + open.size())) continue;
    const size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    if (xml[gt - 1] == '/') continue;
    int depth = 1;
    for (size_t lt = xml.find('<', gt); lt != std::string_view::npos; lt = xml.find('<', lt + 1)) {
      const std::string_view rest = xml.substr(lt);
      if (str::StartsWith(rest, close) && EndsName(xml, lt + close.size())) {
        const size_t end = xml.find('>', lt);
        if (end == std::string_view::npos) return std::nullopt;
        if (--depth == 0) return ElementSpan{at, end + 1};
      } else if (str::StartsWith(rest, open) && EndsName(xml, lt + open.size())) {
        const size_t end = xml.find('>', lt);
        if (end == std::string_view::npos) return std::nullopt;
        if (xml[end - 1] != '/') ++depth;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The first complete element called name inside xml, or "".
std::string FirstElement(std::string_view xml, std::string_view name) {
  auto found = NextElement(xml, name, 0);
  return found ? std::string(found->In(xml)) : "";
}

void AppendTextRun(std::string& out, std::string_view rpr, std::string_view text) {
  out += "<w:r>";
  out += rpr;
  out += "<w:t xml:space=\"preserve\">";
  out += text;
  out += "</w:t></w:r>";
}

// The formulas of one splice by their placeholders' kinds and numbers, each placed once: at the first
// place in the document where its placeholder stands.
class FormulaIndex {
 public:
  FormulaIndex(const std::vector<MathItem>& items, const MathRenderings& omml) : items_(items), omml_(omml) {
    placed_.assign(items.size(), false);
    by_key_.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string_view placeholder = items[i].placeholder;
      const size_t stem = StemAt(placeholder, 0);
      size_t number = 0;
      if (stem == 0 || !Number(placeholder.substr(stem), number)) continue;
      if (by_key_.try_emplace(Key(stem, number), i).second) bytes_ += omml.Of(i).size();
    }
  }

  // The bytes of all the formulas' OMML: each goes in once at most.
  size_t Bytes() const { return bytes_; }

  struct Found {
    size_t item = 0;
    std::string_view omml;
    size_t length = 0;  // of the placeholder
  };

  // The formula not yet placed whose placeholder begins at `at`. Digits may follow a
  // placeholder in the text ("...0001" then "5"), so the longest known one is taken.
  std::optional<Found> At(std::string_view text, size_t at) const {
    const size_t stem = StemAt(text, at);
    if (stem == 0) return std::nullopt;
    size_t digits = 0;
    while (at + stem + digits < text.size() && digits < kMaxDigits && IsDigit(text[at + stem + digits])) ++digits;
    for (size_t n = digits; n >= kMinDigits; --n) {
      const std::string_view placeholder = text.substr(at, stem + n);
      size_t number = 0;
      if (!Number(placeholder.substr(stem), number)) continue;
      auto found = by_key_.find(Key(stem, number));
      if (found == by_key_.end()) continue;
      const size_t item = found->second;
      if (placed_[item] || items_[item].placeholder != placeholder || omml_.Of(item).empty()) continue;
      return Found{item, omml_.Of(item), placeholder.size()};
    }
    return std::nullopt;
  }

  const MathItem& Item(size_t item) const { return items_[item]; }
  void Place(size_t item) const { placed_[item] = true; }

 private:
  static constexpr size_t kMinDigits = 4;
  static constexpr size_t kMaxDigits = 20;

  static size_t Key(size_t stem, size_t number) { return number * 2 + (stem == kMathBlockStem.size() ? 1 : 0); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // The length of the placeholder stem at `at`, 0 when none begins there.
  static size_t StemAt(std::string_view text, size_t at) {
    for (std::string_view stem : {kMathBlockStem, kMathInlineStem}) {
      if (text.substr(at, stem.size()) == stem) return stem.size();
    }
    return 0;
  }
  // The digits as a number; false when they are not all digits or too many for one.
  static bool Number(std::string_view digits, size_t& number) {
    if (digits.empty() || digits.size() > 18) return false;
    number = 0;
    for (char c : digits) {
      if (!IsDigit(c)) return false;
      number = number * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  }

  const std::vector<MathItem>& items_;
  const MathRenderings& omml_;
  std::unordered_map<size_t, size_t> by_key_;  // placeholder's kind and number (Key) -> item
  mutable std::vector<bool> placed_;
  size_t bytes_ = 0;
};

// The inline formulas not yet placed whose placeholders stand in text, in order, each taken
// (placed) here; the display ones are left to their paragraphs.
std::vector<std::pair<size_t, FormulaIndex::Found>> TakeInlineFormulasIn(std::string_view text,
                                                                         const FormulaIndex& index) {
  std::vector<std::pair<size_t, FormulaIndex::Found>> found;
  for (size_t at = text.find(kMathPlaceholderStem); at != std::string_view::npos; at = text.find(kMathPlaceholderStem, at + 1)) {
    auto formula = index.At(text, at);
    if (!formula || index.Item(formula->item).display) continue;
    index.Place(formula->item);
    found.emplace_back(at, *formula);
  }
  return found;
}

// The first display formula not yet placed whose placeholder stands in text. A display
// formula's placeholder has the block stem (Placeholder), so the inline ones are passed over
// without a lookup: a paragraph of many inline formulas is read once here.
std::optional<FormulaIndex::Found> FirstDisplayFormulaIn(std::string_view text, const FormulaIndex& index) {
  for (size_t at = text.find(kMathBlockStem); at != std::string_view::npos; at = text.find(kMathBlockStem, at + 1)) {
    if (auto formula = index.At(text, at); formula && index.Item(formula->item).display) return formula;
  }
  return std::nullopt;
}

// Appends the run with the inline formulas of the first of its text elements that holds any:
// that text cut at each placeholder into runs of its own with the run's properties, the
// formulas between them; the run's other content goes. The run unchanged when no text holds
// one.
void SpliceRun(std::string& out, std::string_view run, const FormulaIndex& index) {
  for (auto t = NextElement(run, "w:t", 0); t; t = NextElement(run, "w:t", t->end)) {
    const std::string_view text = t->In(run);
    const size_t open_end = text.find('>') + 1;
    const std::string_view content = text.substr(open_end, text.rfind("</") - open_end);
    const auto formulas = TakeInlineFormulasIn(content, index);
    if (formulas.empty()) continue;
    const std::string rpr = FirstElement(run, "w:rPr");
    size_t copied = 0;
    for (const auto& [at, formula] : formulas) {
      if (at > copied) AppendTextRun(out, rpr, content.substr(copied, at - copied));
      out += formula.omml;
      copied = at + formula.length;
    }
    if (copied < content.size()) AppendTextRun(out, rpr, content.substr(copied));
    return;
  }
  out += run;
}

// Appends the text with each `tag` element that holds a placeholder replaced by what splice
// appends for it, everything else copied as it stands; splicing stops once the export is over.
// Everything is written into the one output: an equation's XML is copied once.
template <class Splice>
void SpliceHolders(std::string& out, std::string_view text, std::string_view tag, const GoesOn& goes_on,
                   Splice&& splice) {
  size_t copied = 0;
  for (auto e = NextElement(text, tag, 0); e && goes_on(); e = NextElement(text, tag, e->end)) {
    const std::string_view element = e->In(text);
    if (element.find(kMathPlaceholderStem) == std::string_view::npos) continue;
    out.append(text.substr(copied, e->begin - copied));
    splice(out, element);
    copied = e->end;
  }
  out.append(text.substr(copied));
}

// Appends the paragraph with its formulas: the first display formula takes the whole paragraph
// (its properties kept, everything else gone); without one, each run holding inline formulas
// is spliced.
void SpliceParagraph(std::string& out, std::string_view para, const FormulaIndex& index) {
  if (auto formula = FirstDisplayFormulaIn(para, index)) {
    index.Place(formula->item);
    out += para.substr(0, para.find('>') + 1);
    out += FirstElement(para, "w:pPr");
    out += formula->omml;
    out += "</w:p>";
    return;
  }
  SpliceHolders(out, para, "w:r", GoesOn(),
                [&](std::string& into, std::string_view run) { SpliceRun(into, run, index); });
}

}  // namespace

std::string ReplacePlaceholdersWithOMML(std::string_view xml, const std::vector<MathItem>& items,
                                        const MathRenderings& omml, const GoesOn& goes_on) {
  const FormulaIndex index(items, omml);
  std::string out;
  out.reserve(xml.size() + index.Bytes());
  SpliceHolders(out, xml, "w:p", goes_on,
                [&](std::string& into, std::string_view para) { SpliceParagraph(into, para, index); });
  return out;
}

std::string ReplacePlaceholderWithOMML(std::string_view xml, std::string_view placeholder, std::string_view omml,
                                       bool display) {
  const std::vector<MathItem> one = {{std::string(placeholder), "", display, ""}};
  MathRenderings rendered;
  rendered.Append(std::string(omml));
  return ReplacePlaceholdersWithOMML(xml, one, rendered);
}

}  // namespace orv::agent::md2word
