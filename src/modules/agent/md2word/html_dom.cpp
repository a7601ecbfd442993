// The template's paragraph style on every body paragraph: the content parsed as a whole HTML5
// document (gumbo), written back with our own serialiser in the standard form (html, head
// and body included, attribute values double-quoted, void elements closed with "/>"). And the
// nesting bound that the export holds HTML to before gumbo or anything else builds on it.
#include <gumbo.h>

#include <map>
#include <memory>
#include <optional>

#include "modules/agent/md2word/html_tokenizer.h"
#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// gumbo keeps a copy of the open-element stack with every parse error it records, which makes
// unclosed HTML cost memory with the square of its depth; the export does not use the errors.
const GumboOptions& ParseOptions() {
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    o.max_errors = 0;
    return o;
  }();
  return options;
}

struct OutputCloser {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&ParseOptions(), out); }
};

bool IsVoid(std::string_view tag) {
  for (std::string_view v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta",
                             "param", "source", "track", "wbr"}) {
    if (tag == v) return true;
  }
  return false;
}

bool IsRawText(std::string_view tag) {
  for (std::string_view v : {"iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style", "xmp"}) {
    if (tag == v) return true;
  }
  return false;
}

bool IsBlockContainer(std::string_view tag) {
  for (std::string_view v : {"table", "thead", "tbody", "tfoot", "tr", "td", "th", "ul", "ol", "li", "blockquote", "pre"}) {
    if (tag == v) return true;
  }
  return false;
}

// As the HTML serialiser escapes: a no-break space as "&nbsp;" too.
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
  return NbspAsEntity(out);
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
  explicit Serializer(std::string_view style) : style_(style) {}

  void Document(const GumboNode* doc) {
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
    while (!stack_.empty()) {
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

  std::string Take() { return std::move(out_); }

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
    if (IsVoid(tag)) {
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
  std::string out_;
  std::vector<Step> stack_;
  int containers_ = 0;
};

// --- the nesting bound ---------------------------------------------------------------------

// Elements that end themselves when a sibling of the same name starts.
bool EndsAtSibling(std::string_view tag) {
  for (std::string_view v : {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rt", "rp"}) {
    if (tag == v) return true;
  }
  return false;
}

// Formatting elements: closed by the end of an element around them, the HTML5 parser opens them
// again at the next text, so they stay counted.
bool IsFormatting(std::string_view tag) {
  for (std::string_view v : {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                             "u"}) {
    if (tag == v) return true;
  }
  return false;
}

// Elements whose end clears the formatting opened inside them.
bool IsFormattingScope(std::string_view tag) {
  for (std::string_view v : {"td", "th", "caption", "table", "object", "applet", "marquee", "template", "html", "body"}) {
    if (tag == v) return true;
  }
  return false;
}

struct OpenElement {
  std::string tag;
  std::string key;        // tag and attributes: the parser keeps at most three alike formatting entries
  bool reopened = false;  // formatting counted open only because the parser opens it again
};

std::string FormattingKey(const HtmlToken& t) {
  std::string key = t.data;
  for (const auto& a : t.attrs) key += "\x1f" + a.key + "=" + a.value;
  return key;
}

}  // namespace

size_t HtmlNestingDepth(std::string_view html, size_t stop_above) {
  std::vector<OpenElement> open;
  std::map<std::string, int, std::less<>> open_count;  // how many of each tag are open
  auto push = [&](OpenElement e) {
    ++open_count[e.tag];
    open.push_back(std::move(e));
  };
  auto drop_from = [&](size_t at) {
    for (size_t i = at; i < open.size(); ++i) --open_count[open[i].tag];
    open.resize(at);
  };
  size_t deepest = 0;
  HtmlTokenizer tokenizer(html);
  for (HtmlToken t = tokenizer.Next(); t.type != TokenType::kEnd; t = tokenizer.Next()) {
    const std::string tag = str::ToLower(t.data);
    if (t.type == TokenType::kStartTag && !IsVoid(tag)) {
      if (EndsAtSibling(tag) && !open.empty() && open.back().tag == tag) drop_from(open.size() - 1);
      if (IsFormatting(tag)) {
        const std::string key = FormattingKey(t);
        int alike = 0;
        for (size_t i = open.size(); i > 0; --i) {
          if (open[i - 1].key != key || ++alike < 3) continue;
          if (open[i - 1].reopened) {
            // Not opened again any more: it goes.
            --open_count[tag];
            open.erase(open.begin() + static_cast<long>(i - 1));
          } else {
            // Still open where it stands (alike elements nest as deep as they are written),
            // but not opened again after its end.
            open[i - 1].key.clear();
          }
          break;
        }
        push({tag, key});
      } else {
        push({tag, ""});
      }
      deepest = std::max(deepest, open.size());
      if (deepest > stop_above) return deepest;
    } else if (t.type == TokenType::kEndTag) {
      if (auto n = open_count.find(tag); n == open_count.end() || n->second == 0) continue;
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
      drop_from(at - 1);
      for (auto& k : kept) {
        k.reopened = true;
        push(std::move(k));
      }
    }
  }
  return deepest;
}

std::string InlineParagraphStyles(std::string_view html, std::string_view style) {
  std::unique_ptr<GumboOutput, OutputCloser> parsed(gumbo_parse_with_options(&ParseOptions(), html.data(), html.size()));
  if (!parsed || !parsed->document) return std::string(html);
  Serializer serializer(style);
  serializer.Document(parsed->document);
  return serializer.Take();
}

}  // namespace orv::agent::md2word
