// The body HTML rewritten into what the office suite's HTML import turns into plain Word
// paragraphs: lists as indented paragraphs with literal markers, task boxes as glyphs, and
// rules, quotes, code, highlights and page breaks as elements with fixed inline styles.
#include <optional>

#include "modules/agent/md2word/html_tokenizer.h"
#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// A complete element: a paragraph with nothing but a top border. The 1pt font keeps it thin, and
// the non-breaking space gives it content.
constexpr std::string_view kRule =
    "<p style=\"margin:8pt 0 8pt 0;border-top:0.5pt solid #d1d5db;font-size:1pt;line-height:1pt;\">&nbsp;</p>";
constexpr std::string_view kPageBreak = "<p style=\"page-break-before:always;margin:0;text-indent:0;\">&nbsp;</p>";
// An opening tag only: the closing tag comes from End, which writes "</pre>" through its default
// branch.
constexpr std::string_view kCodeBlock =
    "<pre style=\"margin:10pt 0;padding:10pt;border:1px solid #d1d5db;background-color:#f8fafc;font-family:Consolas, "
    "Courier New, monospace;font-size:10.5pt;white-space:pre-wrap;word-wrap:break-word;\">";
constexpr std::string_view kInlineCode =
    "<code style=\"background-color:#f3f4f6;color:#111827;font-family:Consolas, Courier New, "
    "monospace;font-size:10.5pt;padding:1pt 3pt;\">";
// Opens a span in place of mark, so End must close it with "</span>"; kQuote likewise needs
// "</div>". Change the element here and End has to change too.
constexpr std::string_view kHighlight = "<span style=\"background-color:#fff3a3;padding:0 2pt;\">";
constexpr std::string_view kQuote =
    "<div style=\"margin:10pt 0;padding:6pt 10pt;border-left:3pt solid #d1d5db;background-color:#f9fafb;color:#374151;"
    "\">";
constexpr std::string_view kChecked = "<span style=\"font-family:宋体;\">☑&nbsp;</span>";
constexpr std::string_view kUnchecked = "<span style=\"font-family:宋体;\">☐&nbsp;</span>";

// One open ol or ul. Each nested list has its own count, so an inner ol starts at "1." again and
// the outer one resumes its numbering afterwards. With task set the items get no marker, since the
// checkbox glyph stands in its place.
struct ListFrame {
  std::string tag;
  int count = 0;
  bool task = false;
};

// Keys match in any case and the first match wins. nullopt means the attribute is absent, which
// differs from present but empty.
std::optional<std::string> AttrValue(const std::vector<HtmlAttr>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (str::EqualFold(a.key, key)) return a.value;
  }
  return std::nullopt;
}

bool IsCheckbox(const std::vector<HtmlAttr>& attrs) {
  auto type = AttrValue(attrs, "type");
  return type && str::EqualFold(*type, "checkbox");
}

// Presence alone decides: a bare checked and checked="false" both give the ticked box.
std::string_view CheckboxGlyph(const std::vector<HtmlAttr>& attrs) {
  return AttrValue(attrs, "checked") ? kChecked : kUnchecked;
}

// A substring test, not a match on whole class names, so "page-break-before" also satisfies
// "page-break".
bool ClassContains(const std::vector<HtmlAttr>& attrs, std::string_view needle) {
  auto cls = AttrValue(attrs, "class");
  return cls && cls->find(needle) != std::string::npos;
}

// Rewrites in one pass, appending to out_ token by token. Good for one Run only, because the
// result is moved out of the object.
class Normalizer {
 public:
  std::string Run(std::string_view html, const GoesOn& goes_on) {
    HtmlTokenizer tokenizer(html);
    // Fixed markup makes the text grow (a 4-byte "<li>" becomes about 90 bytes): past the
    // rewritten HTML's limit the rest is not written, and the export refuses what it got.
    for (HtmlToken t = tokenizer.Next(); t.type != TokenType::kEnd && out_.size() <= kMaxWordHtmlBytes && goes_on();
         t = tokenizer.Next()) {
      switch (t.type) {
        case TokenType::kText: out_ += HtmlEscapeUnquote(t.data); break;
        case TokenType::kComment: out_ += "<!--" + t.data + "-->"; break;
        case TokenType::kDoctype: out_ += "<!DOCTYPE " + t.data + ">"; break;
        case TokenType::kStartTag: Start(str::ToLower(t.data), t.attrs); break;
        case TokenType::kEndTag: End(str::ToLower(t.data)); break;
        case TokenType::kSelfClosingTag: SelfClosing(str::ToLower(t.data), t.attrs); break;
        case TokenType::kEnd: break;
      }
    }
    return std::move(out_);
  }

 private:
  // Does nothing when no item paragraph is open, which nested lists rely on: in
  // "<li>a<ul>...</ul></li>" the inner ul already closed the paragraph of "a", so the outer
  // "</li>" must not write a second "</p>".
  void CloseListItem() {
    if (!in_item_) return;
    out_ += "</p>";
    in_item_ = false;
  }

  void ListItem() {
    // An li outside any list is indented like the first level and gets no marker. Each level adds
    // 18pt, so an item two lists deep starts at 36pt.
    const int depth = lists_.empty() ? 1 : static_cast<int>(lists_.size());
    std::string marker;
    if (!lists_.empty()) {
      ListFrame& list = lists_.back();
      ++list.count;
      if (!list.task) marker = list.tag == "ol" ? std::to_string(list.count) + "." : "•";
    }
    out_ += "<p style=\"margin:4pt 0 4pt " + std::to_string(depth * 18) + "pt;text-indent:0;\">";
    if (!marker.empty()) out_ += "<span style=\"font-family:宋体;\">" + marker + "&nbsp;</span>";
    in_item_ = true;
  }

  void Start(const std::string& tag, const std::vector<HtmlAttr>& attrs) {
    if (tag == "p") {
      out_ += BuildTag(tag, attrs, "margin:8pt 0;", false);
    } else if (tag == "ol" || tag == "ul") {
      // The parent item's paragraph has to end before the nested items open theirs, as paragraphs
      // cannot nest. The list tag itself is not written; the frame pushed next is its only trace.
      CloseListItem();
      lists_.push_back({tag, 0, ClassContains(attrs, "contains-task-list")});
    } else if (tag == "li") {
      ListItem();
    } else if (tag == "hr") {
      out_ += kRule;
    } else if (tag == "div" && ClassContains(attrs, "page-break")) {
      out_ += kPageBreak;
      // kPageBreak is already closed, so the div's own end tag must write nothing; this entry
      // makes End drop the next "</div>".
      skip_.push_back("div");
    } else if (tag == "pre") {
      out_ += kCodeBlock;
    } else if (tag == "code") {
      // Directly after the opening pre the last tag written is still "<pre ...", and the code
      // element stays plain because the block carries the styling. Anywhere else, such as after
      // "<p ...>", it gets the inline look.
      out_ += str::StartsWith(LastPart(out_), "<pre") ? std::string("<code>") : std::string(kInlineCode);
    } else if (tag == "mark") {
      out_ += kHighlight;
    } else if (tag == "input" && IsCheckbox(attrs)) {
      out_ += CheckboxGlyph(attrs);
    } else if (tag == "blockquote") {
      out_ += kQuote;
    } else {
      out_ += BuildTag(tag, attrs, "", false);
    }
  }

  void End(const std::string& tag) {
    // Only the newest entry is compared; an end tag that differs from it is handled as usual.
    if (!skip_.empty() && skip_.back() == tag) {
      skip_.pop_back();
      return;
    }
    if (tag == "hr") return;
    if (tag == "li") {
      CloseListItem();
    } else if (tag == "ol" || tag == "ul") {
      // Nothing is written, as the start tag wrote nothing either. A stray end tag with no list
      // open is ignored.
      if (!lists_.empty()) lists_.pop_back();
    } else if (tag == "mark") {
      out_ += "</span>";
    } else if (tag == "blockquote") {
      out_ += "</div>";
    } else {
      out_ += "</" + tag + ">";
    }
  }

  void SelfClosing(const std::string& tag, const std::vector<HtmlAttr>& attrs) {
    if (tag == "hr") {
      out_ += kRule;
    } else if (tag == "input" && IsCheckbox(attrs)) {
      out_ += CheckboxGlyph(attrs);
    } else {
      out_ += BuildTag(tag, attrs, "", true);
    }
  }

  std::string out_;
  // Open lists, innermost last; the size is the nesting depth ListItem indents by.
  std::vector<ListFrame> lists_;
  std::vector<std::string> skip_;
  bool in_item_ = false;
};

}  // namespace

// Builds a tag from its attributes, merging style_addition into an existing style or adding one.
// The addition goes last so that it wins over an earlier declaration of the same property:
// "color:red;" with "margin:8pt 0;" gives "color:red;margin:8pt 0;".
std::string BuildTag(std::string_view name, std::vector<HtmlAttr> attrs, std::string_view style_addition,
                     bool self_closing) {
  if (!style_addition.empty()) {
    auto style = std::find_if(attrs.begin(), attrs.end(), [](const HtmlAttr& a) { return str::EqualFold(a.key, "style"); });
    if (style != attrs.end()) {
      std::string_view v = str::TrimView(style->value);
      while (!v.empty() && v.back() == ';') v.remove_suffix(1);
      style->value = v.empty() ? std::string(style_addition) : std::string(v) + ";" + std::string(style_addition);
    } else {
      std::string_view addition = style_addition;
      if (addition.front() == ';') addition.remove_prefix(1);
      attrs.push_back({"style", std::string(addition)});
    }
  }
  std::string out = "<" + std::string(name);
  for (const auto& a : attrs) out += " " + a.key + "=\"" + HtmlEscape(a.value) + "\"";
  out += self_closing ? " />" : ">";
  return out;
}

// From the last "<" to the end, or the whole text when there is none.
std::string LastPart(std::string_view out) {
  const size_t at = out.rfind('<');
  return std::string(at == std::string_view::npos ? out : out.substr(at));
}

std::string NormalizeWordHTML(std::string_view html, const GoesOn& goes_on) { return Normalizer().Run(html, goes_on); }

}  // namespace orv::agent::md2word
