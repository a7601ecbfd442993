#pragma once
// An HTML5 tokenizer after the WHATWG tokenization rules, without a context element: text
// (character references decoded, line ends made "\n"), start, end and self-closing tags (names
// and attribute keys lower-cased, values decoded), comments and doctypes. The raw-text
// elements (script, style, ...) hold their content as one text token up to their end tag.
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {

enum class TokenType { kEnd, kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

struct HtmlToken {
  TokenType type = TokenType::kEnd;
  std::string data;  // the tag name, the text, the comment or the doctype
  std::vector<HtmlAttr> attrs;
};

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view input) : in_(input) {}
  // The next token; kEnd at the end of the input.
  HtmlToken Next();
  // Where the token Next gave last ends in the input.
  size_t Offset() const { return pos_; }

 private:
  HtmlToken ReadTag(bool end_tag);
  HtmlToken ReadRawText();
  HtmlToken ReadMarkupDeclaration();
  HtmlToken ReadBogusComment(size_t from);
  void ReadAttributes(HtmlToken& token, bool& self_closing);
  bool AtEnd() const { return pos_ >= in_.size(); }

  std::string_view in_;
  size_t pos_ = 0;
  std::string raw_tag_;  // the raw-text element whose content comes next
};

// Whether an element of this (lower-case) name has no content and no end tag: area, br, img, ...
bool IsVoidElement(std::string_view tag);

// Character references of text decoded; in_attribute applies the attribute rule for names
// without ";" ("&amp=" stays as written).
std::string DecodeCharacterReferences(std::string_view s, bool in_attribute);

}  // namespace orv::agent::md2word
