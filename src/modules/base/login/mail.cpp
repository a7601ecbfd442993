/*
 * Parses mailbox addresses, reads the mail settings from stored JSON, and builds and sends the
 * mail that carries a code. SendVerificationEmail checks the settings, has FormatFrom,
 * CodeMailBody and BuildMessage produce the message text, picks the kind of encryption and hands
 * the result to the HTTP client library's mail function. Text that ends up in header lines must
 * hold no line breaks; ParseMailbox and SendVerificationEmail each refuse them. Names outside
 * printable ASCII are turned into encoded words first.
 */
#include "modules/base/login/mail.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "common/auth/codec.h"
#include "platform/core/strings.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::base::login {
namespace {

// --- RFC 5322 mailbox parsing ------------------------------------------------

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in local parts and domains is accepted
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// A recursive-descent parser with one cursor, i_, over a view that must outlive it. DotAtom,
// AddrSpec and SkipComment put the cursor back when they fail, so the caller can try another form;
// QuotedString does not.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  std::optional<std::string> Mailbox() {
    SkipCFWS();
    size_t start = i_;
    // Plain addr-spec first; a display name and angle brackets otherwise.
    if (auto addr = AddrSpec(); addr) {
      SkipCFWS();
      // An address followed by more text is no plain address, so the second form is tried from the
      // start. "a@b <c@d>" fails there too, because the display name stops at '@' where '<' is
      // needed.
      if (i_ == s_.size()) return addr;
    }
    i_ = start;
    if (!SkipPhrase()) return std::nullopt;
    SkipCFWS();
    if (!Consume('<')) return std::nullopt;
    auto addr = AddrSpec();
    if (!addr || !Consume('>')) return std::nullopt;
    SkipCFWS();
    if (i_ != s_.size()) return std::nullopt;
    return addr;
  }

 private:
  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void SkipCFWS() {
    for (;;) {
      while (i_ < s_.size() && IsWSP(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '(') {
        if (!SkipComment()) return;
        continue;
      }
      return;
    }
  }

  // Comments nest, so brackets are counted: in "(a(b)c)" the depth runs 1, 2, 1, 0 and the last
  // bracket ends it. A backslash hides the next character from the count.
  bool SkipComment() {
    size_t save = i_;
    int depth = 0;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '\\') {
        ++i_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        ++i_;
        return true;
      }
    }
    i_ = save;
    return false;
  }

  // Reads words joined by single dots. need_atext is true at the start and after each dot, which
  // refuses ".a", "a." and "a..b".
  std::optional<std::string> DotAtom() {
    size_t start = i_;
    bool need_atext = true;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (IsAtext(c)) {
        need_atext = false;
        ++i_;
      } else if (c == '.' && !need_atext) {
        need_atext = true;
        ++i_;
      } else {
        break;
      }
    }
    if (i_ == start || need_atext) {
      i_ = start;
      return std::nullopt;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Returns the content without its quotes and with backslash escapes resolved. On failure the
  // cursor stays where it stopped, so callers must restore it or give up.
  std::optional<std::string> QuotedString() {
    if (!Consume('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ >= s_.size()) return std::nullopt;
        out += s_[i_++];
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }

  std::optional<std::string> AddrSpec() {
    size_t start = i_;
    std::optional<std::string> local;
    if (i_ < s_.size() && s_[i_] == '"') {
      local = QuotedString();
      // QuotedString removed the quotes; they are put back because they are part of the address.
      if (local) local = "\"" + *local + "\"";
    } else {
      local = DotAtom();
    }
    if (!local || !Consume('@')) {
      i_ = start;
      return std::nullopt;
    }
    std::optional<std::string> domain;
    if (i_ < s_.size() && s_[i_] == '[') {
      size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) {
        i_ = start;
        return std::nullopt;
      }
      domain = std::string(s_.substr(i_, close - i_ + 1));
      i_ = close + 1;
    } else {
      domain = DotAtom();
    }
    if (!domain) {
      i_ = start;
      return std::nullopt;
    }
    return *local + "@" + *domain;
  }

  // A display name: words (atoms or quoted strings), dots allowed between them; it may be empty.
  bool SkipPhrase() {
    for (;;) {
      SkipCFWS();
      if (i_ >= s_.size()) return true;
      if (s_[i_] == '"') {
        if (!QuotedString()) return false;
        continue;
      }
      size_t start = i_;
      while (i_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
      // No progress means a character that cannot belong to a name, normally '<'; Mailbox checks
      // which one it is.
      if (i_ == start) return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// --- header encoding ----------------------------------------------------------

bool IsVchar(unsigned char c) { return c >= '!' && c <= '~'; }

// Puts a backslash before quotes and backslashes, so that a"b is written as "a\"b" and the string
// does not end early.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Length in bytes of the character at i, read from its first byte: 0xE4 shifted right by 4 is 14,
// so three bytes. A cut-off or malformed sequence counts as one byte, so callers always move
// forward.
size_t RuneLen(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Leaves 63 characters: 10 go to the opening "=?utf-8?b?" and 2 to the closing "?=".
constexpr size_t kMaxWordContent = 75 - 10 - 2;  // an encoded word is at most 75 characters

// Encoded words in UTF-8: "Q" encoding, or "B" when the text holds characters that an
// encoded word in a display name may not carry. Long texts split between characters.
std::string EncodedWords(std::string_view s) {
  const bool b_encoding = s.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos;
  const std::string open = b_encoding ? "=?utf-8?b?" : "=?utf-8?q?";
  std::string out = open;
  if (b_encoding) {
    // 63 / 4 * 3 is 45 raw bytes, which become 60 base64 characters. Fifteen three-byte characters
    // fill one word exactly; the sixteenth closes it and starts the next at byte 45.
    constexpr size_t kMaxRaw = kMaxWordContent / 4 * 3;
    size_t cur = 0, last = 0;
    for (size_t i = 0; i < s.size();) {
      size_t n = RuneLen(s, i);
      if (cur + n <= kMaxRaw) {
        cur += n;
      } else {
        out += auth::Base64Std(s.substr(last, i - last)) + "?= " + open;
        last = i;
        cur = n;
      }
      i += n;
    }
    // Writes the bytes since the last split, which the loop has counted but not yet added.
    out += auth::Base64Std(s.substr(last));
    return out + "?=";
  }
  static const char hex[] = "0123456789ABCDEF";
  size_t cur = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // '=', '?' and '_' have a meaning inside an encoded word and must be escaped themselves; '_'
    // stands for a space.
    bool plain = b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
    size_t n = plain ? 1 : RuneLen(s, i);
    // An escaped byte takes three characters, so a three-byte character costs 9 and seven of them
    // fill the 63. Counting whole characters before writing keeps one from being split over two
    // words.
    size_t enc = plain ? 1 : 3 * n;
    if (cur + enc > kMaxWordContent) {
      out += "?= " + open;
      cur = 0;
    }
    for (size_t k = i; k < i + n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if (c == ' ') out += '_';
      else if (IsVchar(c) && c != '=' && c != '?' && c != '_') out += static_cast<char>(c);
      else {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    cur += enc;
    i += n;
  }
  return out + "?=";
}

// Splits at the last '@', since a quoted local part may hold one of its own, and quotes the local
// part if it could not stand as a plain one.
std::string FormatAddress(std::string_view address) {
  auto at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  bool quote = local.empty();
  for (size_t i = 0; i < local.size() && !quote; ++i) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (IsAtext(c)) continue;
    // A dot needs no quotes between two other characters: "a.b" stays as it is, while the second
    // dot in "a..b" forces quoting.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size()) continue;
    quote = true;
  }
  return "<" + (quote ? QuoteString(local) : std::string(local)) + "@" + std::string(domain) + ">";
}

// --- settings reading ---------------------------------------------------------

std::string TextOf(const Json& obj, const char* key) {
  // Accepts values stored with another JSON type: a password saved as the number 123456 reads as
  // "123456". A missing key and null both give an empty text.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return str::Trim(it->get<std::string>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return str::Trim(json::Dump(*it));
  return str::Trim(json::Dump(*it));
}

// Nothing but a JSON true counts; the text "true" or the number 1 reads as false.
bool BoolOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Reads a whole number from an integer, a float or a text and falls back to def otherwise: 465,
// 465.0 and "+465" give 465, while 465.5, "465x" and null give def.
int IntOf(const Json& obj, const char* key, int def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    return (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : def;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The range test must come before the cast, since converting a double outside the integer's
    // range is undefined; NaN fails the comparisons and gives def.
    if (d >= INT32_MIN && d <= INT32_MAX && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int>(d);
    return def;
  }
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    std::string_view v = text;
    // std::from_chars accepts a minus sign but no plus, so one leading plus is removed by hand.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+') return def;
    int out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
    if (ec == std::errc() && end == v.data() + v.size()) return out;
  }
  return def;
}

// --- SMTP ---------------------------------------------------------------------

bool IsLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

std::optional<std::string> ParseMailbox(std::string_view text) {
  // Refused before parsing, because the quoted-string and domain-literal rules would otherwise
  // carry a line break into the address and from there into the To header.
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return MailboxParser(text).Mailbox();
}

// Anything other than an object gives the default settings. Port 587 stands in when the stored
// port is missing or not a whole number.
MailSettings MailSettings::FromJson(const Json& stored) {
  MailSettings s;
  if (!stored.is_object()) return s;
  s.enabled = BoolOf(stored, "enabled");
  s.host = TextOf(stored, "smtp_host");
  s.port = IntOf(stored, "smtp_port", 587);
  s.username = TextOf(stored, "smtp_username");
  s.password = TextOf(stored, "smtp_password");
  s.sender_email = TextOf(stored, "sender_email");
  s.sender_name = TextOf(stored, "sender_name");
  s.use_tls = BoolOf(stored, "use_tls");
  return s;
}

std::string FormatFrom(std::string_view name, std::string_view address) {
  std::string addr = FormatAddress(address);
  if (name.empty()) return addr;
  bool plain = true;
  for (unsigned char c : name)
    if (!(IsVchar(c) || c == ' ' || c == '\t')) plain = false;
  return (plain ? QuoteString(name) : EncodedWords(name)) + " " + addr;
}

// The three texts are inserted without HTML escaping, so callers must pass ones that need none.
// The five minutes named in the text must follow CodeStore::kLifetime if that changes.
std::string CodeMailBody(std::string_view heading, std::string_view intro, std::string_view code) {
  return fmt::format(
      "<div style=\"max-width:420px;margin:0 auto;padding:32px;font-family:Arial,sans-serif\">"
      "<h2>{}</h2><p>{}</p>"
      "<div style=\"background:#f5f5f5;border-radius:8px;padding:20px;text-align:center;margin:20px 0;"
      "font-size:32px;font-weight:bold;letter-spacing:8px;color:#409eff\">{}</div>"
      "<p style=\"color:#999;font-size:12px\">验证码5分钟内有效，请勿泄露给他人。</p></div>",
      heading, intro, code);
}

// The from and to texts are written as given and must already be valid header values. The subject
// becomes a single encoded word: seven Chinese characters are 21 bytes and 28 base64 characters.
// The empty line after the headers separates them from the body.
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body) {
  std::string msg;
  msg += "From: ";
  msg += from;
  msg += "\r\nTo: ";
  msg += to;
  msg += "\r\nSubject: =?UTF-8?B?";
  msg += auth::Base64Std(subject);
  msg += "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
  msg += body;
  return msg;
}

Result<> SendVerificationEmail(const MailSettings& s, std::string_view recipient, std::string_view subject,
                               std::string_view heading, std::string_view intro, std::string_view code) {
  // Many servers use the mailbox as the login name, so the user name serves as sender when no
  // sender address is set.
  const std::string sender = s.sender_email.empty() ? s.username : s.sender_email;
  if (s.host.empty() || sender.empty()) return Fail("邮件服务配置不完整");
  // Header lines are built from these; a line break would let them add headers of their own.
  for (std::string_view part : {std::string_view(sender), recipient, std::string_view(s.host)})
    if (part.find_first_of("\r\n") != std::string_view::npos) return Fail("邮件地址包含非法字符");

  const std::string message = BuildMessage(FormatFrom(s.sender_name.empty() ? sender : s.sender_name, sender),
                                           recipient, subject, CodeMailBody(heading, intro, code));

  // Port 465 with TLS on speaks TLS from the first byte, hence "smtps". On another port, such as
  // 587, the connection starts plain and must be upgraded, which require_tls enforces instead of
  // carrying on unencrypted.
  const bool implicit_tls = s.use_tls && s.port == 465;
  const bool starttls = s.use_tls && !implicit_tls;
  // Both parts are needed; with either one empty the mail is sent without signing in to the
  // server.
  const bool login = !s.username.empty() && !s.password.empty();
  // Credentials may travel unencrypted to this machine itself, as with a local relay, but not over
  // a network.
  if (login && !s.use_tls && !IsLocalhost(s.host))
    return Fail("smtp: refusing to send credentials over an unencrypted connection");

  // A host with a colon is an IPv6 address; without brackets, "::1" followed by ":25" could not be
  // told apart from a longer address.
  const std::string server = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  httpclient::Mail mail;
  mail.url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", server, s.port);
  mail.require_tls = starttls;
  // These are the envelope addresses, which the server uses for delivery; the From and To headers
  // inside the message are separate text.
  mail.from = "<" + sender + ">";
  mail.recipients = {"<" + std::string(recipient) + ">"};
  mail.message = message;
  if (login) {
    mail.username = s.username;
    mail.password = s.password;
  }
  return httpclient::SendMail(mail);
}

}  // namespace orv::base::login
