/*
 * Splits HTML into tokens, one per call of Next, by moving a single cursor, pos_, forward through
 * a view the tokenizer does not own, so the input must outlive it. Next looks for the next markup
 * and hands over to a reader for tags, declarations or malformed comments, which leaves pos_ just
 * past what it consumed. The other state kept between calls is raw_tag_: ReadTag sets it after a
 * raw-text start tag, and the following Next then takes the content without looking for markup.
 * Line ends are normalised before references are decoded, so a carriage return written as "&#13;"
 * survives.
 */
#include "modules/agent/md2word/html_tokenizer.h"

#include <algorithm>

#include "modules/agent/md2word/entities.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// cp must be at most 0x10FFFF and no surrogate, which NumericReference sees to before calling.
// Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points that references 0x80 to 0x9F stand for (their Windows-1252 meaning).
constexpr uint32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A numeric reference at s (after "&#"); consumed bytes, 0 when there are no digits.
size_t NumericReference(std::string_view s, std::string& out) {
  size_t i = 0;
  int base = 10;
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  }
  const size_t digits_from = i;
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    // Held at 0x110000, one past the last code point, so a long run of digits cannot overflow and
    // still ends as U+FFFD below.
    value = std::min<uint64_t>(value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d), 0x110000);
  }
  // Nothing has been appended to out yet, so the caller can write the "&" itself and go on with
  // "#" as plain text.
  if (i == digits_from) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  uint32_t cp = static_cast<uint32_t>(value);
  // 0x80 becomes 0x20AC, the euro sign. This comes before the validity check, which turns zero,
  // surrogates and values past the range into U+FFFD.
  if (cp >= 0x80 && cp <= 0x9F) cp = kC1Replacements[cp - 0x80];
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendUTF8(out, cp);
  return i;
}

// The longest named reference that s begins with, or nullptr.
const NamedReference* LongestNamed(std::string_view s) {
  const auto table = NamedReferences();
  // The cap bounds the lookups made for one "&"; a name longer than 32 bytes is not found.
  size_t max = std::min<size_t>(s.size(), 32);
  // Longest first, so "notin;" wins over its prefix "not". The binary search needs the table
  // sorted by name in byte order.
  for (size_t len = max; len > 0; --len) {
    const std::string_view name = s.substr(0, len);
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (it != table.end() && it->name == name) return &*it;
  }
  return nullptr;
}

}  // namespace

// One pass whose output is not read again: "&amp;lt;" becomes "&lt;" and stays so.
std::string DecodeCharacterReferences(std::string_view s, bool in_attribute) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      const size_t used = NumericReference(rest.substr(1), out);
      if (used == 0) {
        out += '&';
        ++i;
      } else {
        // The 2 covers "&#"; used already includes the "x" and the ";" where present.
        i += 2 + used;
      }
      continue;
    }
    const NamedReference* ref = LongestNamed(rest);
    if (!ref) {
      out += '&';
      ++i;
      continue;
    }
    const size_t after = i + 1 + ref->name.size();
    if (in_attribute && ref->name.back() != ';' && after < s.size() && (s[after] == '=' || IsAlnum(s[after]))) {
      out += '&';
      ++i;
      continue;
    }
    out.append(ref->value);
    i = after;
  }
  return out;
}

namespace {

std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compares exactly, so the name must be lower-case already; ReadTag lowers it before asking.
bool IsRawTextElement(std::string_view name) {
  for (std::string_view raw : {"iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style",
                               "textarea", "title", "xmp"}) {
    if (name == raw) return true;
  }
  return false;
}

}  // namespace

HtmlToken HtmlTokenizer::Next() {
  if (!raw_tag_.empty()) return ReadRawText();
  while (!AtEnd()) {
    const size_t start = pos_;
    // Text up to a "<" that opens markup.
    size_t i = pos_;
    // A "<" before anything else, or as the last byte, is ordinary text: "a < b" is one token.
    for (; i < in_.size(); ++i) {
      if (in_[i] != '<' || i + 1 >= in_.size()) continue;
      const char c = in_[i + 1];
      if (IsAlpha(c) || c == '!' || c == '?' || c == '/') break;
    }
    if (i > start) {
      pos_ = i;
      return {TokenType::kText, DecodeCharacterReferences(NormalizeNewlines(in_.substr(start, i - start)), false), {}};
    }
    // In range: the scan stopped at pos_ itself, which it does only at a "<" with a byte after it.
    const char c = in_[pos_ + 1];
    if (IsAlpha(c)) {
      pos_ += 1;
      return ReadTag(false);
    }
    if (c == '!') {
      pos_ += 2;
      return ReadMarkupDeclaration();
    }
    // The "?" stays in the comment's text, as the data begins right after the "<".
    if (c == '?') return ReadBogusComment(pos_ + 1);
    // "</"
    if (pos_ + 2 >= in_.size()) {
      pos_ = in_.size();
      return {TokenType::kText, "</", {}};
    }
    const char d = in_[pos_ + 2];
    if (IsAlpha(d)) {
      pos_ += 2;
      return ReadTag(true);
    }
    if (d == '>') {  // "</>" is dropped
      pos_ += 3;
      // The text after it starts a new token, so "a", this markup and "b" give two text tokens.
      continue;
    }
    return ReadBogusComment(pos_ + 2);
  }
  return {};
}

// Expects pos_ on the first letter of the name. A tag cut off by the end of the input is still
// returned with what was read.
HtmlToken HtmlTokenizer::ReadTag(bool end_tag) {
  HtmlToken token;
  token.type = end_tag ? TokenType::kEndTag : TokenType::kStartTag;
  while (!AtEnd() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') token.data += in_[pos_++];
  token.data = str::ToLower(token.data);
  bool self_closing = false;
  ReadAttributes(token, self_closing);
  if (end_tag) {
    // The attributes had to be read all the same, since a quoted value may hold a ">" that does
    // not end the tag.
    token.attrs.clear();
    return token;
  }
  if (self_closing) {
    token.type = TokenType::kSelfClosingTag;
  } else if (IsRawTextElement(token.data)) {
    raw_tag_ = token.data;
  }
  // Decoded only after the tag's bounds are known, so a "&quot;" or "&gt;" inside a value cannot
  // end it early.
  for (auto& a : token.attrs) a.value = DecodeCharacterReferences(NormalizeNewlines(a.value), true);
  return token;
}

void HtmlTokenizer::ReadAttributes(HtmlToken& token, bool& self_closing) {
  while (!AtEnd()) {
    const char c = in_[pos_];
    if (IsSpace(c)) {
      ++pos_;
      continue;
    }
    if (c == '>') {
      ++pos_;
      return;
    }
    if (c == '/') {
      ++pos_;
      // Only a "/" directly before ">" closes the tag; elsewhere it just separates, so "a/b" gives
      // the attributes a and b.
      if (!AtEnd() && in_[pos_] == '>') {
        self_closing = true;
        ++pos_;
        return;
      }
      continue;
    }
    // Takes at least one byte whatever it is, which keeps the loop advancing. "=a=b" gives the key
    // "=a" and the value "b".
    HtmlAttr attr;
    // A name may begin with "="; it ends at white space, "/", ">" or a later "=".
    attr.key += in_[pos_++];
    while (!AtEnd() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' && in_[pos_] != '=')
      attr.key += in_[pos_++];
    attr.key = str::ToLower(attr.key);
    // Looks past white space without moving pos_: "a = b" is one attribute, "a b" two with empty
    // values.
    size_t look = pos_;
    while (look < in_.size() && IsSpace(in_[look])) ++look;
    if (look < in_.size() && in_[look] == '=') {
      pos_ = look + 1;
      while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
      // A quoted value without its closing quote runs to the end of the input. An unquoted one may
      // contain "/", so "href=a/" before ">" keeps the slash and is not self-closing.
      if (!AtEnd() && (in_[pos_] == '"' || in_[pos_] == '\'')) {
        const char quote = in_[pos_++];
        const size_t close = in_.find(quote, pos_);
        const size_t end = close == std::string_view::npos ? in_.size() : close;
        attr.value = std::string(in_.substr(pos_, end - pos_));
        pos_ = close == std::string_view::npos ? in_.size() : close + 1;
      } else {
        while (!AtEnd() && !IsSpace(in_[pos_]) && in_[pos_] != '>') attr.value += in_[pos_++];
      }
    }
    token.attrs.push_back(std::move(attr));
  }
}

HtmlToken HtmlTokenizer::ReadRawText() {
  // Cleared before reading, so that the next call of Next reads the end tag as ordinary markup.
  const std::string tag = std::exchange(raw_tag_, "");
  const size_t start = pos_;
  size_t end = in_.size();
  if (tag != "plaintext") {
    for (size_t i = pos_; i + 2 + tag.size() <= in_.size(); ++i) {
      if (in_[i] != '<' || in_[i + 1] != '/') continue;
      if (!str::EqualFold(in_.substr(i + 2, tag.size()), tag)) continue;
      const size_t after = i + 2 + tag.size();
      // The name must end here: "</scripts" does not close a script element, while "</script" at
      // the very end of the input does.
      if (after == in_.size() || IsSpace(in_[after]) || in_[after] == '/' || in_[after] == '>') {
        end = i;
        break;
      }
    }
  }
  pos_ = end;
  std::string text = NormalizeNewlines(in_.substr(start, end - start));
  // Other raw text stays as written: "&amp;" in a script remains five characters.
  if (tag == "textarea" || tag == "title") text = DecodeCharacterReferences(text, false);
  // No empty text token is given. raw_tag_ is already empty, so this call cannot come back here.
  if (text.empty()) return Next();
  return {TokenType::kText, std::move(text), {}};
}

HtmlToken HtmlTokenizer::ReadMarkupDeclaration() {
  if (in_.substr(pos_, 2) == "--") {
    const size_t from = pos_ + 2;
    // "<!-->" and "<!--->" are empty comments.
    for (std::string_view empty : {">", "->"}) {
      // Checked first, or the search below would run on to a later "-->" and swallow the markup
      // between.
      if (in_.substr(from, empty.size()) == empty) {
        pos_ = from + empty.size();
        return {TokenType::kComment, "", {}};
      }
    }
    size_t close = in_.find("-->", from);
    // "--!>" ends it too when it comes first; looked for up to the "-->" only, so each comment
    // of a document costs its own length, not the rest of the document.
    const size_t bang = in_.substr(0, close == std::string_view::npos ? in_.size() : close + 3).find("--!>", from);
    if (bang != std::string_view::npos) {
      pos_ = bang + 4;
      return {TokenType::kComment, NormalizeNewlines(in_.substr(from, bang - from)), {}};
    }
    if (close == std::string_view::npos) {
      pos_ = in_.size();
      return {TokenType::kComment, NormalizeNewlines(in_.substr(from)), {}};
    }
    pos_ = close + 3;
    return {TokenType::kComment, NormalizeNewlines(in_.substr(from, close - from)), {}};
  }
  // No space is needed after the word: "doctypehtml" gives the data "html".
  if (str::EqualFold(in_.substr(pos_, 7), "doctype")) {
    size_t from = pos_ + 7;
    while (from < in_.size() && IsSpace(in_[from])) ++from;
    const size_t close = in_.find('>', from);
    const size_t end = close == std::string_view::npos ? in_.size() : close;
    pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    std::string data(in_.substr(from, end - from));
    while (!data.empty() && IsSpace(data.back())) data.pop_back();
    return {TokenType::kDoctype, std::move(data), {}};
  }
  // Anything else after "<!", a CDATA section included, becomes a comment that ends at the first
  // ">".
  return ReadBogusComment(pos_);
}

// from is where the comment's text begins, so each caller decides which leading characters are
// kept. Without a ">" it takes the rest of the input.
HtmlToken HtmlTokenizer::ReadBogusComment(size_t from) {
  const size_t close = in_.find('>', from);
  const size_t end = close == std::string_view::npos ? in_.size() : close;
  pos_ = close == std::string_view::npos ? in_.size() : close + 1;
  return {TokenType::kComment, NormalizeNewlines(in_.substr(from, end - from)), {}};
}

// ReadTag gives a "br" without a slash as a plain start tag, so the token type alone does not tell
// that no end tag follows.
bool IsVoidElement(std::string_view tag) {
  static constexpr std::string_view kNames[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen",
                                                "link", "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(kNames), std::end(kNames), tag) != std::end(kNames);
}

}  // namespace orv::agent::md2word
