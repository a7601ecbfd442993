// Long paragraphs of the Word HTML cut into consecutive ones. The office program's HTML import
// takes time with the square of one paragraph's length (920 KB of words in one paragraph took
// 44 s of a core, the same text in short paragraphs 11 s; line breaks in it do not help), so no
// paragraph handed to it holds more than a bound of text. One pass over the tokens, copying the input
// as it stands and adding markup only where a paragraph is cut.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "modules/agent/md2word/html_tokenizer.h"
#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {

// Named apart: in a unity build the other files' helpers share the unnamed namespace.
namespace {
namespace cuts {

enum class Kind {
  kInline,     // formatting, phrasing and any element not known as a block: closed before a cut,
               // reopened after
  kParagraph,  // p, headings, pre: closed and opened again at a cut
  kContainer,  // any other block (cells, quotes, body, ...): a cut begins a <p> inside it
  kOpaque,     // raw text, SVG, formulas, form controls: their text is never cut, and they stand
               // inside the paragraph around them
};

constexpr std::string_view kParagraphElements[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "pre"};
constexpr std::string_view kContainerElements[] = {
    "address", "article",  "aside",  "blockquote", "body",     "caption", "center",  "col",     "colgroup",
    "dd",      "details",  "dialog", "dir",        "div",      "dl",      "dt",      "fieldset", "figcaption",
    "figure",  "footer",   "form",   "frame",      "frameset", "head",    "header",  "hgroup",  "hr",
    "html",    "legend",   "li",     "listing",    "main",     "menu",    "nav",     "ol",      "optgroup",
    "option",  "section",  "summary", "table",     "tbody",    "td",      "tfoot",   "th",      "thead",
    "tr",      "ul"};
constexpr std::string_view kOpaqueElements[] = {"iframe", "math",     "noembed", "noframes", "noscript", "plaintext",
                                                "script", "select",   "style",   "svg",      "textarea", "title",
                                                "xmp",    "template", "object",  "button"};

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

Kind KindOf(std::string_view name) {
  if (IsOneOf(name, kParagraphElements)) return Kind::kParagraph;
  if (IsOneOf(name, kContainerElements)) return Kind::kContainer;
  if (IsOneOf(name, kOpaqueElements)) return Kind::kOpaque;
  return Kind::kInline;
}

bool IsBlock(Kind kind) { return kind == Kind::kParagraph || kind == Kind::kContainer; }

// What a cut inside a container begins, and a paragraph continued after a cut gets: no space
// above it and no first-line indent, so the text reads on as one.
constexpr std::string_view kContinuationStyle = "margin-top:0;text-indent:0";
constexpr std::string_view kContainerParagraph = "<p style=\"margin-top:0;text-indent:0;\">";

// What a cut may write again of the tags open at it (a paragraph's and its formatting's): a
// paragraph under a few styled spans has well under 1 KB. Past this the paragraph stays whole,
// so that what the cuts add stays a fraction of the text.
constexpr size_t kMaxReopenedTagBytes = 4u << 10;

// Where a cut looks back for white space before it cuts between two characters.
size_t WhiteSpaceWindow(size_t max_text_bytes) { return max_text_bytes / 8; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// cut, or the start of the character reference it falls inside ("&amp;", "&#x4e2d;").
size_t OutsideReference(std::string_view text, size_t cut) {
  constexpr size_t kLongestReference = 40;
  for (size_t i = cut; i > 0 && cut - i < kLongestReference;) {
    const char c = text[--i];
    if (c == '&') return i;
    if (c == ';' || IsSpace(c) || c == '<' || c == '>') break;
  }
  return cut;
}

// cut, or the start of the formula placeholder it falls inside ("MD2WORDMATHINLINE0001"): the
// splice after the conversion finds a placeholder only whole.
size_t OutsidePlaceholder(std::string_view text, size_t cut) {
  constexpr size_t kLongestPlaceholder = 48;
  const size_t from = cut > kLongestPlaceholder ? cut - kLongestPlaceholder : 0;
  for (size_t start = from; start < cut; ++start) {
    if (text.substr(start, kMathPlaceholderStem.size()) != kMathPlaceholderStem) continue;
    size_t end = start + kMathPlaceholderStem.size();
    while (end < text.size() && IsUpper(text[end])) ++end;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (end > cut) return start;
  }
  return cut;
}

// Where text (as written, references escaped) is cut so that at most limit bytes come before
// the cut: after the last white space within the window before limit, else between two
// characters outside a reference and a placeholder. 0 when no such place comes before limit.
size_t CutPoint(std::string_view text, size_t limit, size_t window) {
  const size_t lowest = limit > window ? limit - window : 0;
  for (size_t i = limit; i > lowest; --i) {
    if (IsSpace(text[i - 1])) return i;
  }
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return OutsidePlaceholder(text, OutsideReference(text, cut));
}

class ParagraphCutter {
 public:
  ParagraphCutter(size_t max_text_bytes, size_t max_runs) : max_(max_text_bytes), max_runs_(max_runs) {
    open_.push_back({"", "", Kind::kContainer, 0, 0});  // the document itself
  }

  std::string Run(std::string_view html, const GoesOn& goes_on) {
    out_.reserve(html.size() + html.size() / 64);
    HtmlTokenizer tokenizer(html);
    size_t copied = 0;
    for (HtmlToken t = tokenizer.Next(); t.type != TokenType::kEnd && goes_on(); t = tokenizer.Next()) {
      const std::string_view raw = html.substr(copied, tokenizer.Offset() - copied);
      copied = tokenizer.Offset();
      switch (t.type) {
        case TokenType::kText: Text(raw); break;
        case TokenType::kStartTag: Start(t.data, raw, false); break;
        case TokenType::kSelfClosingTag: Start(t.data, raw, true); break;
        case TokenType::kEndTag: End(t.data, raw); break;
        default: out_ += raw; break;
      }
    }
    out_ += html.substr(copied);
    if (open_.front().paragraph_begun) {
      CloseInlinesAbove(0);
      out_ += "</p>";
    }
    return std::move(out_);
  }

  size_t blocks() const { return blocks_; }

 private:
  struct Open {
    std::string name;
    std::string start_tag;  // as written
    Kind kind;
    size_t holder;          // the innermost block at or below it
    size_t reopened_bytes;  // the start tags from its holder up to it: what a cut writes again
    bool paragraph_begun = false;  // a container in which a cut began a <p> that is still open
  };

  void Text(std::string_view text) {
    while (Cuttable() && text_ + text.size() > max_) {
      // Text left whole under tags too long to write again can fill the paragraph past the
      // bound: what follows them begins the next one.
      if (text_ >= max_) {
        Cut();
        continue;
      }
      const size_t cut = CutPoint(text, max_ - text_, WhiteSpaceWindow(max_));
      if (cut == 0 && text_ == 0) break;  // a bound shorter than a placeholder: left whole
      out_ += text.substr(0, cut);
      text.remove_prefix(cut);
      Cut();
    }
    out_ += text;
    text_ += text.size();
  }

  // Text inside raw text, SVG or formulas stays whole, and so does a paragraph whose open
  // tags are too long to write again at every cut.
  bool Cuttable() const { return opaque_ == 0 && open_.back().reopened_bytes <= kMaxReopenedTagBytes; }

  void Start(const std::string& name, std::string_view tag, bool self_closing) {
    // What stands inside raw text, SVG or a formula is theirs: no block and no run of ours.
    const Kind kind = opaque_ > 0 ? Kind::kInline : KindOf(name);
    if (IsBlock(kind)) EndBlockBoundary();
    const bool empty = self_closing || IsVoidElement(name);
    // Runs of a paragraph that holds text so far: tags alone make no paragraph worth a cut.
    if (kind == Kind::kInline && !empty && runs_ >= max_runs_ && text_ > 0 && Cuttable()) Cut();
    out_ += tag;
    if (empty) return;
    if (IsBlock(kind)) ++blocks_;
    if (kind == Kind::kInline) {
      if (opaque_ == 0) ++runs_;
      const Open& below = open_.back();
      open_.push_back({name, std::string(tag), kind, below.holder, below.reopened_bytes + tag.size()});
    } else {
      open_.push_back({name, std::string(tag), kind, open_.size(), tag.size()});
    }
    by_name_[name].push_back(open_.size() - 1);
    if (kind == Kind::kOpaque) ++opaque_;
  }

  void End(const std::string& name, std::string_view tag) {
    const bool ends_block = opaque_ == 0 && IsBlock(KindOf(name));
    auto named = by_name_.find(name);
    if (named != by_name_.end() && !named->second.empty()) {
      const size_t at = named->second.back();
      if (open_[at].paragraph_begun) out_ += "</p>";
      while (open_.size() > at) Pop();
    }
    out_ += tag;
    if (ends_block) text_ = runs_ = 0;
  }

  void Pop() {
    if (open_.back().kind == Kind::kOpaque) --opaque_;
    by_name_[open_.back().name].pop_back();
    open_.pop_back();
  }

  // Where a block begins or ends the office program begins a paragraph of its own; a <p>
  // begun by a cut in the container around ends here, its formatting carried on around the
  // block.
  void EndBlockBoundary() {
    text_ = runs_ = 0;
    const size_t holder = open_.back().holder;
    if (!open_[holder].paragraph_begun) return;
    CloseInlinesAbove(holder);
    out_ += "</p>";
    open_[holder].paragraph_begun = false;
    ReopenInlinesAbove(holder);
  }

  // The paragraph of the text so far ends here and the next one begins with the same
  // element and formatting.
  void Cut() {
    const size_t holder = open_.back().holder;
    Open& block = open_[holder];
    CloseInlinesAbove(holder);
    if (block.kind == Kind::kParagraph) {
      out_ += "</" + block.name + ">";
      out_ += AppendOrCreateStyleAttr(block.start_tag, kContinuationStyle);
    } else {
      if (block.paragraph_begun) out_ += "</p>";
      out_ += kContainerParagraph;
      block.paragraph_begun = true;
    }
    ReopenInlinesAbove(holder);
    text_ = runs_ = 0;
    ++blocks_;
  }

  void CloseInlinesAbove(size_t holder) {
    for (size_t i = open_.size() - 1; i > holder; --i) out_ += "</" + open_[i].name + ">";
  }

  void ReopenInlinesAbove(size_t holder) {
    for (size_t i = holder + 1; i < open_.size(); ++i) out_ += open_[i].start_tag;
  }

  size_t max_;
  size_t max_runs_;
  std::string out_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::vector<size_t>> by_name_;  // the open elements of each name
  size_t text_ = 0;    // bytes of text in the paragraph so far
  size_t runs_ = 0;    // formatting elements opened in the paragraph so far
  size_t blocks_ = 0;
  size_t opaque_ = 0;  // open elements whose text is not cut
};

}  // namespace cuts
}  // namespace

std::string CutLongParagraphs(std::string_view html, size_t max_text_bytes, size_t max_runs, const GoesOn& goes_on,
                              size_t* blocks) {
  cuts::ParagraphCutter cutter(max_text_bytes, max_runs);
  std::string out = cutter.Run(html, goes_on);
  if (blocks) *blocks = cutter.blocks();
  return out;
}

}  // namespace orv::agent::md2word
