// The template's paragraph style on every body paragraph: the content parsed as a whole HTML5
// document (gumbo), written back with our own serialiser in the standard form (html, head
// and body included, attribute values double-quoted, void elements closed with "/>").
#include <gumbo.h>

#include <memory>
#include <optional>

#include "modules/agent/md2word/internal.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

struct OutputCloser {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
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
    Children(d.children, false);
  }

  std::string Take() { return std::move(out_); }

 private:
  void Children(const GumboVector& children, bool raw) {
    for (unsigned i = 0; i < children.length; ++i) Node(static_cast<const GumboNode*>(children.data[i]), raw);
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

  void Element(const GumboElement& el) {
    const std::string tag = TagName(el);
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
    Children(el.children, IsRawText(tag));
    if (container) --containers_;
    out_ += "</" + tag + ">";
  }

  std::string_view style_;
  std::string out_;
  int containers_ = 0;
};

}  // namespace

std::string InlineParagraphStyles(std::string_view html, std::string_view style) {
  std::unique_ptr<GumboOutput, OutputCloser> parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!parsed || !parsed->document) return std::string(html);
  Serializer serializer(style);
  serializer.Document(parsed->document);
  return serializer.Take();
}

}  // namespace orv::agent::md2word
