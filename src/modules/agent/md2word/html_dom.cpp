// The template's paragraph style on every body paragraph: the content parsed as a whole HTML5
// document (gumbo), written back with our own serialiser in the standard form (html, head
// and body included, attribute values double-quoted, void elements closed with "/>"). And the
// nesting bound that the export holds HTML to before gumbo or anything else builds on it.
#include <gumbo.h>

#include <csetjmp>
#include <deque>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>

#include "modules/agent/md2word/html_tokenizer.h"
#include "common/response/response.h"
#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// gumbo keeps a copy of the open-element stack with every parse error it records, which makes
// unclosed HTML cost memory with the square of its depth; the export does not use the errors.
GumboOptions BaseParseOptions() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}

// gumbo's memory for one parse, counted as the allocator hands it out, against a budget. Past
// it, or once the export stops, the parse is abandoned: the allocator jumps back to where the
// parse began, over gumbo's own C frames only (none of ours with anything to destroy), and the
// arena frees what gumbo had taken.
class ParseArena {
 public:
  enum class Outcome { kParsed, kOverBudget, kStopped };

  ParseArena(size_t budget, const GoesOn& goes_on) : budget_(budget), goes_on_(goes_on) {
    options_ = BaseParseOptions();
    options_.allocator = &ParseArena::Allocate;
    options_.deallocator = &ParseArena::Deallocate;
    options_.userdata = this;
  }
  ~ParseArena() {
    while (head_) {
      Header* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  const GumboOptions& Options() const { return options_; }
  Outcome outcome() const { return outcome_; }

  // gumbo's tree of html; null when the parse was abandoned (or gumbo gave none).
  GumboOutput* Parse(std::string_view html) {
    parsing_ = true;
    GumboOutput* out = nullptr;
    if (setjmp(abandoned_) == 0) out = gumbo_parse_with_options(&options_, html.data(), html.size());
    parsing_ = false;
    return out;
  }

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
    size_t cost;
  };

  // What the allocator takes for a request of this many bytes: the request with its own
  // header of 8 bytes rounded up to 16, at least 32.
  static size_t AllocatorCost(size_t size) {
    const size_t chunk = (sizeof(Header) + size + 8 + 15) & ~size_t{15};
    return std::max<size_t>(chunk, 32);
  }

  static void* Allocate(void* self, size_t size) {
    auto* arena = static_cast<ParseArena*>(self);
    const size_t cost = AllocatorCost(size);
    if (arena->parsing_ && !arena->goes_on_()) arena->Abandon(Outcome::kStopped);
    const bool over = arena->used_ + cost > arena->budget_;
    auto* h = over ? nullptr : static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) {
      if (arena->parsing_) arena->Abandon(Outcome::kOverBudget);
      h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
      if (!h) std::abort();  // as gumbo's own allocator does on no memory
    }
    *h = {nullptr, arena->head_, cost};
    if (arena->head_) arena->head_->prev = h;
    arena->head_ = h;
    arena->used_ += cost;
    return h + 1;
  }

  [[noreturn]] void Abandon(Outcome why) {
    outcome_ = why;
    std::longjmp(abandoned_, 1);
  }

  static void Deallocate(void* self, void* ptr) {
    if (!ptr) return;
    auto* arena = static_cast<ParseArena*>(self);
    Header* h = static_cast<Header*>(ptr) - 1;
    if (h->prev) h->prev->next = h->next;
    else arena->head_ = h->next;
    if (h->next) h->next->prev = h->prev;
    arena->used_ -= h->cost;
    std::free(h);
  }

  size_t budget_;
  const GoesOn& goes_on_;
  size_t used_ = 0;
  Header* head_ = nullptr;
  bool parsing_ = false;
  Outcome outcome_ = Outcome::kParsed;
  std::jmp_buf abandoned_;
  GumboOptions options_;
};

// Whether tag is one of names (their lengths known when compiled: a tag is tested against
// sets like these at every tag of a document).
template <size_t N>
bool OneOf(std::string_view tag, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), tag) != std::end(names);
}

bool IsRawText(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"iframe", "noembed", "noframes", "noscript", "plaintext", "script",
                                                "style", "xmp"};
  return OneOf(tag, kNames);
}

bool IsBlockContainer(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"table", "thead", "tbody", "tfoot", "tr", "td", "th", "ul", "ol", "li",
                                                "blockquote", "pre"};
  return OneOf(tag, kNames);
}

// As the HTML serialiser escapes (a no-break space stays the character).
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
      GumboStringPiece piece = el.original_tag;
      gumbo_tag_from_original_text(&piece);
      if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
    }
    return gumbo_normalized_tagname(el.tag);
  }
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return str::ToLower(std::string_view(piece.data, piece.length));
}

// The paragraph's style with the template's declarations last, so they win.
std::string MergeStyle(std::string_view existing, std::string_view style) {
  std::string_view v = str::TrimView(existing);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.back() == ';') v.remove_suffix(1);
  return v.empty() ? std::string(style) : std::string(v) + "; " + std::string(style);
}

// Writes the tree back as text. The walk keeps its own stack (no recursion), so the depth of
// the tree costs heap, not the handler thread's stack.
class Serializer {
 public:
  Serializer(std::string_view style, size_t max_bytes) : style_(style), max_bytes_(max_bytes) {}

  void Document(const GumboNode* doc, const GoesOn& goes_on) {
    const GumboDocument& d = doc->v.document;
    if (d.has_doctype) {
      out_ += "<!DOCTYPE ";
      out_ += d.name;
      if (*d.public_identifier) {
        out_ += std::string(" PUBLIC \"") + d.public_identifier + "\"";
        if (*d.system_identifier) out_ += std::string(" \"") + d.system_identifier + "\"";
      } else if (*d.system_identifier) {
        out_ += std::string(" SYSTEM \"") + d.system_identifier + "\"";
      }
      out_ += ">";
    }
    PushChildren(d.children, false);
    while (!stack_.empty() && out_.size() <= max_bytes_ && goes_on()) {
      Step step = std::move(stack_.back());
      stack_.pop_back();
      if (step.node) {
        Node(step.node, step.raw);
      } else {
        out_ += "</" + step.end_tag + ">";
        if (step.container) --containers_;
      }
    }
  }

  // The text, or nullopt when it grew past its limit.
  std::optional<std::string> Take() {
    if (out_.size() > max_bytes_) return std::nullopt;
    return std::move(out_);
  }

 private:
  // A node still to write, or (node null) the end tag of an element whose children are done.
  struct Step {
    const GumboNode* node = nullptr;
    bool raw = false;
    std::string end_tag;
    bool container = false;
  };

  void PushChildren(const GumboVector& children, bool raw) {
    for (unsigned i = children.length; i > 0; --i) {
      stack_.push_back({static_cast<const GumboNode*>(children.data[i - 1]), raw, "", false});
    }
  }

  void Node(const GumboNode* node, bool raw) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out_ += raw ? std::string(node->v.text.text) : Escape(node->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
        out_ += std::string("<!--") + node->v.text.text + "-->";
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        Element(node->v.element);
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  // The start tag now; the end tag goes on the stack beneath the children.
  void Element(const GumboElement& el) {
    std::string tag = TagName(el);
    const bool styled = tag == "p" && containers_ == 0;
    out_ += "<" + tag;
    bool had_style = false;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string value = attr->value;
      if (styled && !had_style && str::EqualFold(attr->name, "style")) {
        value = MergeStyle(value, style_);
        had_style = true;
      }
      out_ += " " + std::string(attr->name) + "=\"" + Escape(value) + "\"";
    }
    if (styled && !had_style) out_ += " style=\"" + Escape(style_) + "\"";
    if (IsVoidElement(tag)) {
      out_ += "/>";
      return;
    }
    out_ += ">";
    if ((tag == "pre" || tag == "listing" || tag == "textarea") && el.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(el.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n')
        out_ += "\n";
    }
    const bool container = IsBlockContainer(tag);
    if (container) ++containers_;
    const bool raw = IsRawText(tag);
    stack_.push_back({nullptr, false, std::move(tag), container});
    PushChildren(el.children, raw);
  }

  std::string_view style_;
  size_t max_bytes_;
  std::string out_;
  std::vector<Step> stack_;
  int containers_ = 0;
};

struct OutputCloser {
  const GumboOptions* options;
  void operator()(GumboOutput* out) const { gumbo_destroy_output(options, out); }
};

// The p elements that take the template's style: those outside every block container.
size_t StyledParagraphs(const GumboNode* document, const GoesOn& goes_on) {
  size_t count = 0;
  struct Visit {
    const GumboNode* node;
    int containers;
  };
  std::vector<Visit> stack;
  const GumboVector& top = document->v.document.children;
  for (unsigned i = 0; i < top.length; ++i) stack.push_back({static_cast<const GumboNode*>(top.data[i]), 0});
  while (!stack.empty() && goes_on()) {
    const auto [node, containers] = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const std::string tag = TagName(node->v.element);
    if (tag == "p" && containers == 0) ++count;
    const int inner = containers + (IsBlockContainer(tag) ? 1 : 0);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) stack.push_back({static_cast<const GumboNode*>(children.data[i]), inner});
  }
  return count;
}

// --- the estimate before the parse --------------------------------------------------------

// Elements that end themselves when a sibling of the same name starts.
bool EndsAtSibling(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rt",
                                                "rp"};
  return OneOf(tag, kNames);
}

// Formatting elements: closed by the end of an element around them, the HTML5 parser opens them
// again at the next text, so they stay counted.
bool IsFormatting(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small",
                                                "strike", "strong", "tt", "u"};
  return OneOf(tag, kNames);
}

// Elements whose end clears the formatting opened inside them.
bool IsFormattingScope(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"td", "th", "caption", "table", "object", "applet", "marquee",
                                                "template", "html", "body"};
  return OneOf(tag, kNames);
}

// Elements whose start puts a marker in the parser's list of formatting to reopen: what was
// opened before it is not reopened inside.
bool PutsMarker(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"td", "th", "caption", "object", "applet", "marquee", "template"};
  return OneOf(tag, kNames);
}

// Start tags that never end an element nor open a block: text-level elements that the parser
// puts in place without closing anything, and void ones it closes at once. Every other tag
// (and every end tag) may end elements, the reopened formatting among them.
bool EndsNothing(std::string_view tag) {
  if (IsFormatting(tag)) return tag != "a" && tag != "nobr";  // these two end an open one of their kind
  static constexpr std::string_view kNames[] = {"span", "abbr", "bdi", "bdo", "cite", "data", "del", "dfn", "ins",
                                                "kbd", "mark", "q", "samp", "sub", "sup", "time", "var", "br", "img",
                                                "wbr"};
  return OneOf(tag, kNames);
}

// Start tags of blocks, tables and the document's parts: the parser opens no formatting again
// for them (it does for the text or inline element that comes next).
bool ReopensNothing(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "dl",
                                                "dd", "dt", "table", "caption", "colgroup", "col", "tbody", "thead",
                                                "tfoot", "tr", "td", "th", "blockquote", "pre", "hr", "section",
                                                "article", "aside", "header", "footer", "nav", "main", "figure",
                                                "figcaption", "address", "details", "summary", "center", "dir", "menu",
                                                "fieldset", "form", "html", "head", "body", "base", "link", "meta",
                                                "style", "script", "title"};
  return OneOf(tag, kNames);
}

struct OpenElement {
  std::string tag;
  std::string key;        // tag and attributes: the parser keeps at most three alike formatting entries
  bool reopened = false;  // formatting counted open only because the parser opens it again
  bool cell = false;      // a td or th that the parser makes a cell of a table
  size_t marker = 0;      // a cell's marker in the reopened formatting
};

std::string FormattingKey(const HtmlToken& t) {
  std::string key = t.data;
  for (const auto& a : t.attrs) key += "\x1f" + a.key + "=" + a.value;
  return key;
}

// The parser's list of formatting elements that it opens again after they were closed,
// modelled from above: an entry leaves only where the parser surely drops it (its own end tag
// with nothing but text-level elements begun since, the fourth alike entry, an "a" begun over
// an open one), and each time an element may have closed, the next text or start tag counts
// every entry as opened again. Markers (cells, objects) stay for good: the entries before them
// are never looked up again, only counted.
class ReopenedFormatting {
 public:
  // A token after which reopened elements may have been closed again.
  void MayClose() { may_close_ = true; }

  // Text or a start tag: the parser opens again what was closed since the last time.
  void Reopen(HtmlParseEstimate& estimate) {
    if (!may_close_) return;
    may_close_ = false;
    estimate.reopened += live_;
    estimate.reopened_bytes += live_bytes_;
  }

  void StartTag(const HtmlToken& t, std::string_view tag) {
    if (PutsMarker(tag)) ClearLookups();
    if (!EndsNothing(tag)) ++barrier_;
    if (!IsFormatting(tag)) return;
    if (tag == "a") RemoveLatest("a", /*only_clean=*/false);
    size_t bytes = kReopenedElementBytes + t.data.size();
    for (const auto& a : t.attrs) bytes += a.key.size() + a.value.size();
    std::string key = FormattingKey(t);
    Alike& alike = by_key_[key];
    if (alike.live == 3) {
      // The parser keeps three alike entries after the last marker: the earliest goes.
      while (!entries_[alike.ids.front()].live) alike.ids.pop_front();
      Remove(alike.ids.front());
    }
    const size_t id = entries_.size();
    entries_.push_back({std::move(key), bytes, barrier_, true, epoch_});
    alike.ids.push_back(id);
    ++alike.live;
    by_tag_[std::string(tag)].push_back(id);
    ++live_;
    live_bytes_ += bytes;
  }

  void EndTag(std::string_view tag) {
    if (IsFormatting(tag)) RemoveLatest(tag, /*only_clean=*/true);
  }

  // A table cell begins: the parser puts a marker in its list. Where the marker stands.
  size_t OpenCell() {
    ClearLookups();
    return entries_.size();
  }

  // The cell whose marker stands there ends: the parser takes every entry after the marker
  // out of its list, so what the cell left unclosed is not opened again after it.
  void CloseCell(size_t marker) {
    for (size_t id = marker; id < entries_.size(); ++id) {
      if (entries_[id].live) Remove(id);
    }
  }

 private:
  struct Alike {
    std::deque<size_t> ids;  // in order, the dead ones too
    int live = 0;
  };
  struct Entry {
    std::string key;
    size_t bytes = 0;
    uint64_t since = 0;  // the barrier count at its start
    bool live = false;
    uint64_t epoch = 0;  // the lookups it was entered in
  };

  // A marker: the entries before it are never looked up again, only counted.
  void ClearLookups() {
    by_key_.clear();
    by_tag_.clear();
    ++epoch_;
  }

  // The latest entry of that tag after the last marker. With only_clean, only when no tag but
  // text-level ones began after it: the end tag then surely takes it out of the list (with a
  // block or a table begun since, the parser may keep it).
  void RemoveLatest(std::string_view tag, bool only_clean) {
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return;
    std::vector<size_t>& ids = it->second;
    while (!ids.empty() && !entries_[ids.back()].live) ids.pop_back();
    if (ids.empty() || (only_clean && entries_[ids.back()].since != barrier_)) return;
    Remove(ids.back());
  }

  void Remove(size_t id) {
    Entry& e = entries_[id];
    e.live = false;
    if (e.epoch == epoch_) {
      if (auto alike = by_key_.find(e.key); alike != by_key_.end()) --alike->second.live;
    }
    --live_;
    live_bytes_ -= e.bytes;
  }

  std::vector<Entry> entries_;
  std::map<std::string, Alike, std::less<>> by_key_;              // after the last marker
  std::map<std::string, std::vector<size_t>, std::less<>> by_tag_;  // after the last marker
  size_t live_ = 0;
  size_t live_bytes_ = 0;
  uint64_t barrier_ = 0;  // start tags seen that may open a block or end an element
  uint64_t epoch_ = 0;    // markers met
  bool may_close_ = false;
};

// The parser's stack of open elements as the estimate models it, with its tables and cells.
class OpenStack {
 public:
  size_t size() const { return open_.size(); }
  OpenElement& operator[](size_t i) { return open_[i]; }
  const OpenElement& back() const { return open_.back(); }
  bool empty() const { return open_.empty(); }
  int Count(std::string_view tag) const {
    auto n = count_.find(tag);
    return n == count_.end() ? 0 : n->second;
  }
  bool InForeign() const { return Count("svg") > 0 || Count("math") > 0; }
  bool InBlockContainer() const { return containers_ > 0; }

  void Push(OpenElement e) {
    ++count_[e.tag];
    if (IsBlockContainer(e.tag)) ++containers_;
    if (e.tag == "table" || e.cell) table_parts_.push_back(open_.size());
    open_.push_back(std::move(e));
  }

  // The elements from at on end. A real cell among them that did not end by CloseCell leaves
  // the model unsure of the cells from then on.
  void DropFrom(size_t at) {
    for (size_t i = at; i < open_.size(); ++i) {
      --count_[open_[i].tag];
      if (IsBlockContainer(open_[i].tag)) --containers_;
      if (open_[i].cell) cells_trusted_ = false;
    }
    while (!table_parts_.empty() && table_parts_.back() >= at) table_parts_.pop_back();
    open_.resize(at);
  }

  void Erase(size_t at) {
    --count_[open_[at].tag];
    if (IsBlockContainer(open_[at].tag)) --containers_;
    open_.erase(open_.begin() + static_cast<long>(at));
    for (size_t& part : table_parts_) {
      if (part > at) --part;
    }
  }

  // The innermost open table or cell; nullopt when there is none.
  std::optional<size_t> NearestTablePart() const {
    if (table_parts_.empty()) return std::nullopt;
    return table_parts_.back();
  }
  std::optional<size_t> OpenCellIndex() const {
    auto part = NearestTablePart();
    return part && open_[*part].cell ? part : std::nullopt;
  }

  // The cell at `at` ends as the parser surely ends it: what it left unclosed goes with it.
  void CloseCell(size_t at, ReopenedFormatting& reopening) {
    reopening.CloseCell(open_[at].marker);
    open_[at].cell = false;
    DropFrom(at);
  }

  // Whether the model still follows the parser's cells: inside foreign content or a template,
  // or once a cell ended in a way the parser may not end it, it does not, and no cell clears
  // what it left unclosed any more (counting from above).
  bool CellsTrusted() const { return cells_trusted_ && !InForeign() && Count("template") == 0; }
  void DistrustCells() { cells_trusted_ = false; }

 private:
  std::vector<OpenElement> open_;
  std::map<std::string, int, std::less<>> count_;  // how many of each tag are open
  std::vector<size_t> table_parts_;                // indices of the open tables and cells
  size_t containers_ = 0;                          // open block containers
  bool cells_trusted_ = true;
};

bool IsTableStructure(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"table", "caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr",
                                                "td", "th"};
  return OneOf(tag, kNames);
}

// A table's start and end and its cells as the parser takes them: a start tag of a cell or of
// a row, a section, a caption or columns ends the open cell; a cell begun right in a table (or
// its section or row) is a cell, with a marker; an end tag of the cell itself, of its row or
// of its table ends it; a table begun right in a table ends that one. Every other way a cell
// may end makes the model distrust its cells.
void TableStart(const std::string& tag, OpenStack& open, ReopenedFormatting& reopening) {
  if (!open.CellsTrusted()) {
    open.DistrustCells();
    return;
  }
  if (tag != "table") {
    if (auto cell = open.OpenCellIndex()) open.CloseCell(*cell, reopening);
  } else if (auto part = open.NearestTablePart(); part && !open[*part].cell) {
    open.DropFrom(*part);
  }
}

// True when the end tag was the open cell's own, which has then ended.
bool TableEnd(const std::string& tag, OpenStack& open, ReopenedFormatting& reopening) {
  if (!open.CellsTrusted()) {
    open.DistrustCells();
    return false;
  }
  auto cell = open.OpenCellIndex();
  if (!cell || (tag != open[*cell].tag && tag != "tr" && tag != "table")) return false;
  const bool own = tag == open[*cell].tag;
  open.CloseCell(*cell, reopening);
  return own;
}

}  // namespace

HtmlParseEstimate EstimateHtmlParse(std::string_view html, size_t stop_depth_above, size_t stop_cost_above,
                                    const GoesOn& goes_on) {
  HtmlParseEstimate estimate;
  OpenStack open;
  ReopenedFormatting reopening;
  HtmlTokenizer tokenizer(html);
  size_t elements = 0, texts = 0, attributes = 0;
  auto over = [&] {
    estimate.parse_bytes = html.size() * kParsedBytesPerInputByte + (elements + estimate.reopened) * kParsedElementBytes +
                           texts * kParsedTextBytes + attributes * kParsedAttributeBytes;
    return estimate.ReopenedCost() > stop_cost_above || estimate.attributes > kMaxHtmlAttributes ||
           estimate.table_depth > kMaxTableNesting || estimate.parse_bytes > kMaxHtmlParseBytes;
  };
  for (HtmlToken t = tokenizer.Next(); t.type != TokenType::kEnd && goes_on() && !over(); t = tokenizer.Next()) {
    if (t.type == TokenType::kText) {
      ++texts;
      reopening.Reopen(estimate);
      continue;
    }
    const std::string tag = str::ToLower(t.data);
    const bool start = t.type == TokenType::kStartTag || t.type == TokenType::kSelfClosingTag;
    // An HTML element written self-closing is still opened; only foreign ones close at once.
    const bool opens = t.type == TokenType::kStartTag || (t.type == TokenType::kSelfClosingTag && !open.InForeign());
    // A p end tag without an open p makes an empty paragraph.
    const bool paragraph = start || (t.type == TokenType::kEndTag && open.Count("p") == 0);
    if (tag == "p" && paragraph && !open.InBlockContainer()) ++estimate.styled_paragraphs;
    if (start) {
      // A cell or a row may make the parser add the row and the table's section around it.
      elements += (tag == "td" || tag == "th" || tag == "tr" || tag == "col") ? 2 : 1;
      attributes += t.attrs.size();
      estimate.attributes = std::max(estimate.attributes, t.attrs.size());
      // An "a" or "nobr" first ends an open one of its kind, then the parser reopens.
      const bool ends_its_kind = tag == "a" || tag == "nobr";
      if (ends_its_kind) reopening.MayClose();
      if (!ReopensNothing(tag)) reopening.Reopen(estimate);
      if (!EndsNothing(tag) && !ends_its_kind) reopening.MayClose();
      reopening.StartTag(t, tag);
      if (IsTableStructure(tag)) TableStart(tag, open, reopening);
    } else if (t.type == TokenType::kEndTag) {
      reopening.MayClose();
      if (tag == "br") reopening.Reopen(estimate);  // "</br>" stands for "<br>"
      reopening.EndTag(tag);
      if (IsTableStructure(tag) && TableEnd(tag, open, reopening)) continue;
    }
    if (opens && !IsVoidElement(tag)) {
      if (EndsAtSibling(tag) && !open.empty() && open.back().tag == tag) open.DropFrom(open.size() - 1);
      if (IsFormatting(tag)) {
        const std::string key = FormattingKey(t);
        int alike = 0;
        for (size_t i = open.size(); i > 0; --i) {
          if (open[i - 1].key != key || ++alike < 3) continue;
          if (open[i - 1].reopened) {
            // Not opened again any more: it goes.
            open.Erase(i - 1);
          } else {
            // Still open where it stands (alike elements nest as deep as they are written),
            // but not opened again after its end.
            open[i - 1].key.clear();
          }
          break;
        }
        open.Push({tag, key});
      } else if ((tag == "td" || tag == "th") && open.CellsTrusted() && open.NearestTablePart()) {
        open.Push({.tag = tag, .cell = true, .marker = reopening.OpenCell()});
      } else {
        open.Push({tag, ""});
      }
      estimate.depth = std::max(estimate.depth, open.size());
      estimate.table_depth = std::max(estimate.table_depth, static_cast<size_t>(open.Count("table")));
      if (estimate.depth > stop_depth_above) break;
    } else if (t.type == TokenType::kEndTag) {
      if (open.Count(tag) == 0) continue;
      size_t at = open.size();
      while (at > 0 && open[at - 1].tag != tag) --at;
      if (at == 0) continue;
      // The element and what it holds end, but for the formatting it leaves open.
      std::vector<OpenElement> kept;
      if (!IsFormattingScope(tag)) {
        for (size_t i = at; i < open.size(); ++i) {
          if (!open[i].key.empty()) kept.push_back(std::move(open[i]));
        }
      }
      open.DropFrom(at - 1);
      for (auto& k : kept) {
        k.reopened = true;
        open.Push(std::move(k));
      }
    }
  }
  return estimate;
}

size_t HtmlNestingDepth(std::string_view html, size_t stop_above) {
  return EstimateHtmlParse(html, stop_above, SIZE_MAX).depth;
}

namespace {

// 400 when the copies of the paragraph style into that many paragraphs pass their bound.
Result<> CheckStyleCopies(size_t paragraphs, std::string_view style) {
  if (style.empty() || paragraphs * (Escape(style).size() + 2) <= kMaxInlinedStyleBytes) return Ok();
  return Fail(response::BadRequest("模板段落样式复制到每个段落后估计超过 " + std::to_string(kMaxInlinedStyleBytes >> 20) +
                                   " MB 的上限，无法导出"));
}

}  // namespace

Result<> CheckHtmlParseCost(std::string_view html, const GoesOn& goes_on, std::string_view paragraph_style) {
  const HtmlParseEstimate estimate = EstimateHtmlParse(html, kMaxHtmlDepth, kMaxReopenedBytes, goes_on);
  if (estimate.depth > kMaxHtmlDepth) {
    return Fail(response::BadRequest("HTML 嵌套层数超过 " + std::to_string(kMaxHtmlDepth) + " 层，无法导出"));
  }
  if (estimate.attributes > kMaxHtmlAttributes) {
    return Fail(response::BadRequest("HTML 元素的属性超过 " + std::to_string(kMaxHtmlAttributes) + " 个，无法导出"));
  }
  if (estimate.table_depth > kMaxTableNesting) {
    return Fail(response::BadRequest("HTML 表格嵌套超过 " + std::to_string(kMaxTableNesting) + " 层，无法导出"));
  }
  if (estimate.parse_bytes > kMaxHtmlParseBytes) return Fail(ParseMemoryTooLarge());
  if (auto copies = CheckStyleCopies(estimate.styled_paragraphs, paragraph_style); !copies) return copies;
  if (estimate.ReopenedCost() > kMaxReopenedBytes) {
    return Fail(response::BadRequest("HTML 中未闭合的格式标签会在其后每个段落重新打开，估计超过 " +
                                     std::to_string(kMaxReopenedBytes >> 20) + " MB 的上限，无法导出"));
  }
  return Ok();
}

Result<std::string> InlineParagraphStyles(std::string_view html, std::string_view style, const GoesOn& goes_on) {
  ParseArena arena(kMaxHtmlParseBytes, goes_on);
  GumboOutput* out = arena.Parse(html);
  // An export that stopped has its reason told by its next step.
  if (arena.outcome() == ParseArena::Outcome::kStopped) return std::string();
  if (!out) return Fail(ParseMemoryTooLarge());
  std::unique_ptr<GumboOutput, OutputCloser> parsed(out, OutputCloser{&arena.Options()});
  if (!parsed->document) return std::string(html);
  if (auto copies = CheckStyleCopies(StyledParagraphs(parsed->document, goes_on), style); !copies) {
    return Fail(copies.error());
  }
  Serializer serializer(style, kMaxWordHtmlBytes);
  serializer.Document(parsed->document, goes_on);
  auto written = serializer.Take();
  if (!written) return Fail(RewrittenHtmlTooLarge());
  return std::move(*written);
}

Error ParseMemoryTooLarge() {
  return response::BadRequest("HTML 解析所需内存超过 " + std::to_string(kMaxHtmlParseBytes >> 20) + " MB 的上限，无法导出");
}

Error RewrittenHtmlTooLarge() {
  return response::BadRequest("导出的 HTML 改写后超过 " + std::to_string(kMaxWordHtmlBytes >> 20) + " MB 的上限，无法导出");
}

}  // namespace orv::agent::md2word
