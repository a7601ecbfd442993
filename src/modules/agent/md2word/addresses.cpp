// What the office program converts names nothing it could fetch or read: the only pictures left
// are those the export resolved from the caller's own workspaces (handed over as data:
// addresses), every other address in the content and in the style sheets is dropped before the
// conversion. The HTML is written back from our tokenizer's tokens, so the office program
// parses exactly what was checked.
#include <re2/re2.h>

#include <optional>

#include "modules/agent/md2word/html_tokenizer.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// Attributes whose value is an address (HTML's, SVG's and the old presentational ones).
bool IsAddressAttribute(std::string_view key) {
  if (key.ends_with(":href")) return true;
  return OneOf(key, {"href", "src", "srcset", "lowsrc", "dynsrc", "background", "longdesc", "usemap", "data", "codebase",
                     "classid", "archive", "cite", "action", "formaction", "poster", "profile", "manifest", "icon",
                     "ping", "imagesrcset"});
}

// Elements that load something by their nature; they go with everything inside them.
bool IsDroppedWithContent(std::string_view tag) {
  return OneOf(tag, {"script", "iframe", "object", "applet", "frameset", "noembed", "noframes"});
}
// Elements without content that load or point somewhere.
bool IsDroppedTag(std::string_view tag) { return OneOf(tag, {"base", "link", "meta", "embed", "frame", "bgsound"}); }

// The office program makes a bookmark of every id and every a's name, in time that grows with
// the square of their number (10,000 took half a minute). No link of the document leads to one
// (every address goes), so past the first few hundred they go.
constexpr size_t kMaxBookmarks = 1000;
bool NamesBookmark(std::string_view tag, std::string_view key) { return key == "id" || (tag == "a" && key == "name"); }

std::optional<std::string> Attr(const std::vector<HtmlAttr>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPlainLetter(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '('; }

// CSS escapes that stand for letters, "@" or "(" written as those characters, so "u\72l(" is
// seen as the url( it is. Other escapes stay as written.
std::string DecodeLetterEscapes(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    if (css[i] != '\\' || i + 1 >= css.size()) {
      out += css[i];
      continue;
    }
    size_t j = i + 1;
    unsigned value = 0;
    while (j < css.size() && j - i <= 6 && HexDigit(css[j]) >= 0) value = value * 16 + static_cast<unsigned>(HexDigit(css[j++]));
    if (j > i + 1) {
      if (!IsPlainLetter(value)) {
        out += css[i];
        continue;
      }
      if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
      out += static_cast<char>(value);
      i = j - 1;
    } else if (IsPlainLetter(static_cast<unsigned char>(css[j]))) {
      out += css[j];
      i = j;
    } else {
      out += css[i];
    }
  }
  return out;
}

std::string WithoutComments(std::string_view css) {
  std::string out;
  for (size_t i = 0; i < css.size();) {
    if (css.substr(i, 2) == "/*") {
      const size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      out += ' ';
    } else {
      out += css[i++];
    }
  }
  return out;
}

// The end of a url( ... ) whose "(" is at open: after its ")" (quotes inside skipped), or the
// end of the text.
size_t EndOfFunction(std::string_view css, size_t open) {
  char quote = 0;
  for (size_t i = open + 1; i < css.size(); ++i) {
    const char c = css[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ')') {
      return i + 1;
    }
  }
  return css.size();
}

void AppendText(std::string& out, std::string_view text) { out += HtmlEscapeUnquote(text); }

const re2::RE2& CssAddressStart() {
  static const re2::RE2 re(R"((?i)@import|\b(?:url|src)\s*\()", re2::RE2::Quiet);
  return re;
}

bool HoldsCssAddress(std::string_view value) {
  return re2::RE2::PartialMatch(DecodeLetterEscapes(WithoutComments(value)), CssAddressStart());
}

class AddressDropper {
 public:
  explicit AddressDropper(const std::set<std::string>& pictures) : pictures_(pictures) {}

  std::string Run(std::string_view html) {
    HtmlTokenizer tokenizer(html);
    for (HtmlToken t = tokenizer.Next(); t.type != TokenType::kEnd; t = tokenizer.Next()) {
      const std::string tag = str::ToLower(t.data);
      if (!skipping_.empty()) {
        Skip(t, tag);
        continue;
      }
      switch (t.type) {
        case TokenType::kText: Text(t.data); break;
        case TokenType::kDoctype: out_ += "<!DOCTYPE " + t.data + ">"; break;
        case TokenType::kStartTag: Start(tag, t.attrs, false); break;
        case TokenType::kSelfClosingTag: Start(tag, t.attrs, true); break;
        case TokenType::kEndTag: End(tag); break;
        case TokenType::kComment:  // comments carry markup for some readers; content needs none
        case TokenType::kEnd: break;
      }
    }
    return std::move(out_);
  }

 private:
  // Inside a dropped element: only its own nesting is followed, until its end.
  void Skip(const HtmlToken& t, const std::string& tag) {
    if (tag != skipping_) return;
    if (t.type == TokenType::kStartTag) ++skip_depth_;
    if (t.type == TokenType::kEndTag && --skip_depth_ == 0) skipping_.clear();
  }

  void Text(const std::string& text) {
    if (in_style_) {
      out_ += DropCssAddresses(text);
    } else {
      AppendText(out_, text);
    }
  }

  void Start(const std::string& tag, const std::vector<HtmlAttr>& attrs, bool self_closing) {
    if (IsDroppedWithContent(tag)) {
      if (!self_closing) {
        skipping_ = tag;
        skip_depth_ = 1;
      }
      return;
    }
    if (IsDroppedTag(tag)) return;
    if (tag == "img" && !IsResolvedPicture(attrs)) {
      // A picture the export did not resolve stays as its alternative text.
      if (auto alt = Attr(attrs, "alt")) AppendText(out_, *alt);
      return;
    }
    std::vector<HtmlAttr> kept;
    for (const auto& a : attrs) {
      const bool picture = tag == "img" && a.key == "src";
      if (IsAddressAttribute(a.key) && !picture) continue;
      if (NamesBookmark(tag, a.key) && ++bookmarks_ > kMaxBookmarks) continue;
      // Styles, and SVG's presentation attributes (fill="url(...)"), hold CSS addresses.
      kept.push_back({a.key, a.key == "style" || HoldsCssAddress(a.value) ? DropCssAddresses(a.value) : a.value});
    }
    out_ += BuildTag(tag, std::move(kept), "", self_closing);
    if (tag == "style" && !self_closing) in_style_ = true;
  }

  void End(const std::string& tag) {
    if (IsDroppedTag(tag) || IsDroppedWithContent(tag)) return;
    if (tag == "style") in_style_ = false;
    out_ += "</" + tag + ">";
  }

  bool IsResolvedPicture(const std::vector<HtmlAttr>& attrs) const {
    auto src = Attr(attrs, "src");
    return src && pictures_.contains(*src);
  }

  const std::set<std::string>& pictures_;
  std::string out_;
  std::string skipping_;
  int skip_depth_ = 0;
  bool in_style_ = false;
  size_t bookmarks_ = 0;
};

}  // namespace

std::string DropCssAddresses(std::string_view css_in) {
  const re2::RE2& address_start = CssAddressStart();
  const std::string css = DecodeLetterEscapes(WithoutComments(css_in));
  if (!re2::RE2::PartialMatch(css, address_start)) return std::string(css_in);
  std::string out;
  size_t pos = 0;
  Match m;
  while (FindFirst(css, address_start, m, pos)) {
    out.append(css, pos, m.begin - pos);
    if (m.groups[0][0] == '@') {
      // The whole rule goes: through its ";" (or the end of the sheet).
      const size_t semicolon = css.find(';', m.end());
      pos = semicolon == std::string::npos ? css.size() : semicolon + 1;
    } else {
      out += "none";
      pos = EndOfFunction(css, m.end() - 1);
    }
  }
  out.append(css, pos);
  return out;
}

std::string DropAddresses(std::string_view html, const std::set<std::string>& pictures) {
  return AddressDropper(pictures).Run(html);
}

bool SvgNamesAddress(std::string_view svg_in) {
  // Any reference that is not a fragment of the picture itself, and any DTD (entities can
  // name files) or style sheet instruction.
  static const re2::RE2 address(
      R"re((?i)(?:href|src)\s*=\s*["']?\s*[^\s"'#]|\b(?:url|src)\s*\(\s*["']?\s*[^\s"'#)]|@import|<!DOCTYPE|<!ENTITY|<\?xml-stylesheet)re",
          re2::RE2::Quiet);
  const std::string svg = DecodeLetterEscapes(WithoutComments(svg_in));
  return re2::RE2::PartialMatch(svg, address);
}

}  // namespace orv::agent::md2word
