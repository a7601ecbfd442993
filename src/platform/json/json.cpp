#include "platform/json/json.h"
#include "platform/json/events.h"
#include "platform/json/set_members.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "platform/core/siphash.h"
#include "platform/core/strings.h"

namespace orv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Invalid UTF-8 bytes become U+FFFD one by one, as a decoder reading them would see them.
std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    size_t n = str::RuneLen(s);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\\uXXXX" escape starting at s[i], or -1 when s[i] starts none.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A surrogate escape without its pair ("\\ud83d" alone: servers that cut UTF-16 text mid
// character send them) becomes "\\ufffd", as decoders that accept it read it. Empty when the
// text holds none.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = s.find('\\'); i != std::string_view::npos && i < s.size(); i = s.find('\\', i)) {
    int unit = EscapedUnit(s, i);
    if (unit < 0) {
      i += 2;  // any other escape, "\\\\" included, is passed over whole
      continue;
    }
    bool paired = IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(s, i + 6));
    if (paired) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.append(s.substr(copied, i - copied));
      out.append("\\ufffd");
      copied = i + 6;
    }
    i += 6;
  }
  if (copied == 0) return out;
  out.append(s.substr(copied));
  return out;
}

// The reader's words for what is wrong with a text, without the library's own tag
// ("[json.exception.parse_error.101] "): they reach clients in error answers and the log. The
// library quotes the whole token it last read, which may be a string of megabytes that never
// closed: the quote keeps its first bytes only.
std::string ReaderMessage(const nlohmann::json::exception& e) {
  constexpr size_t kQuoted = 64;
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t quote = what.find(kLastRead);
  if (quote == std::string_view::npos || what.size() - quote - kLastRead.size() <= kQuoted + 1) return std::string(what);
  std::string_view token = what.substr(quote + kLastRead.size(), kQuoted);
  while (!token.empty() && (static_cast<unsigned char>(token.back()) & 0xC0) == 0x80) token.remove_suffix(1);
  if (!token.empty() && static_cast<unsigned char>(token.back()) >= 0xC0) token.remove_suffix(1);  // a cut character's lead byte
  return std::string(what.substr(0, quote + kLastRead.size())) + std::string(token) + "…'";
}

// "-123...": a number written as an integer, however many digits.
bool IsIntegerText(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What the reader's refusal was about, by the library's error.
StrictFault::Kind FaultKind(const nlohmann::detail::exception& e) {
  constexpr int kNumberOverflow = 406;
  if (e.id == kNumberOverflow) return StrictFault::kNumberOutOfRange;
  // The library's words only: the token it quotes after them is the client's text.
  std::string_view what = e.what();
  what = what.substr(0, what.find("; last read: '"));
  if (what.find("surrogate") != std::string_view::npos) return StrictFault::kLoneSurrogate;
  if (what.find("UTF-8") != std::string_view::npos) return StrictFault::kNotUTF8;
  return StrictFault::kSyntax;
}

// Builds the value straight from the parser's events. Parsing and building keep their own
// stacks on the heap, so deep documents cost no call stack. Object members are gathered and
// sorted when the object closes; of repeated keys the last one wins. With whole_integers, an
// integer that no signed 64 bits hold fails: one the reader could hold only as a float, and one
// from 2^63 to 2^64 - 1, which the reader holds unsigned but no declared integer takes.
class Builder {
 public:
  explicit Builder(bool whole_integers = false) : whole_integers_(whole_integers) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (whole_integers_ && v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      fault_ = {StrictFault::kNumberOutOfRange, Where()};
      return Fails("json: integer beyond 64 bits: " + std::to_string(v));
    }
    return Put(Json(v));
  }
  bool number_float(number_float_t v, const string_t& text) {
    if (whole_integers_ && IsIntegerText(text)) {
      fault_ = {StrictFault::kNumberOutOfRange, Where()};
      return Fails("json: integer beyond 64 bits: " + text);
    }
    return Put(Json(v));
  }
  bool string(string_t& v) { return Put(Json(std::move(v))); }
  bool binary(binary_t&) { return Fails("json: unsupported type: binary"); }

  bool start_object(std::size_t) { return Open(false); }
  bool key(string_t& k) {
    open_.back().key = std::move(k);
    open_.back().has_key = true;
    return true;
  }
  bool end_object() {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    return Put(SortedObject(std::move(frame.members)));
  }
  bool start_array(std::size_t) { return Open(true); }
  bool end_array() {
    Json array = std::move(open_.back().array);
    open_.pop_back();
    return Put(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fault_ = {FaultKind(e), Where()};
    return Fails(ReaderMessage(e));
  }

  Json TakeRoot() { return std::move(root_); }
  const std::string& ErrorText() const { return error_; }
  const StrictFault& Fault() const { return fault_; }

 private:
  using Member = std::pair<std::string, Json>;
  struct Frame {
    bool is_array = false;
    Json array;                   // the elements of an open array
    std::vector<Member> members;  // the members of an open object, as read
    std::string key;              // the key whose value comes next
    bool has_key = false;         // key is read (a key may be "")
  };

  // The value being read, as a path of the open containers ("config.models[2]").
  std::string Where() const {
    std::string where;
    for (const Frame& frame : open_) {
      if (frame.is_array) {
        where += "[" + std::to_string(frame.array.size()) + "]";
      } else {
        if (!frame.has_key) break;
        if (!where.empty()) where += '.';
        where += frame.key;
      }
    }
    return where;
  }

  bool Fails(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool Open(bool is_array) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) return Fails("json: exceeded max depth");
    Frame& frame = open_.emplace_back();
    frame.is_array = is_array;
    if (is_array) frame.array = Json::array();
    return true;
  }

  bool Put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = open_.back();
    if (top.is_array) top.array.get_ref<Json::array_t&>().push_back(std::move(value));
    else top.members.emplace_back(std::move(top.key), std::move(value));
    top.key.clear();
    top.has_key = false;
    return true;
  }

  static Json SortedObject(std::vector<Member> members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // a later one wins
      object.AppendUnique(std::move(members[i].first), std::move(members[i].second));
    }
    return out;
  }

  bool whole_integers_;
  std::vector<Frame> open_;
  Json root_;
  std::string error_;
  StrictFault fault_;
};

bool PlainAscii(unsigned char c, bool escape_html) {
  return c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
}

// The escape of an ASCII byte that is not written as it is.
std::string_view AsciiEscape(unsigned char c, char (&hex)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: break;
  }
  hex[4] = kHex[c >> 4];
  hex[5] = kHex[c & 0xF];
  return {hex, 6};
}

// Bytes that need no escape are copied in runs: most text has no byte to escape at all.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  char hex[7] = "\\u00..";
  size_t run = 0;  // the first byte not yet copied
  size_t i = 0;
  auto replace = [&](size_t width, std::string_view with) {
    out.append(s.substr(run, i - run));
    out.append(with);
    i += width;
    run = i;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (PlainAscii(c, escape_html)) ++i;
      else replace(1, AsciiEscape(c, hex));
      continue;
    }
    const size_t n = str::RuneLen(s.substr(i));
    if (n == 0) {
      replace(1, "\\ufffd");
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      replace(3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      i += n;
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

Result<> AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) return Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // "-0" would read back as the integer 0: the sign of a negative zero needs a fraction.
  if (f == 0 && std::signbit(f)) {
    out.append("-0.0");
    return Ok();
  }
  double abs = std::fabs(f);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return Ok();
    }
  }
  out.append(text);
  return Ok();
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

Result<> AppendScalar(std::string& out, const Json& v, const WriteOptions& opt) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); return Ok();
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return Ok();
    case Json::value_t::number_integer: AppendInteger(out, v.get<int64_t>()); return Ok();
    case Json::value_t::number_unsigned: AppendInteger(out, v.get<uint64_t>()); return Ok();
    case Json::value_t::number_float: return AppendFloat(out, v.get<double>());
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), opt.escape_html);
      return Ok();
    case Json::value_t::binary: return Fail("json: unsupported type: binary");
    case Json::value_t::discarded: return Fail("json: unsupported value: discarded");
    default: break;
  }
  return Fail("json: unsupported value");
}

// Writes the value with a list of the open arrays and objects in place of recursion, so that
// depth costs no call stack.
Result<> Append(std::string& out, const Json& root, const WriteOptions& opt) {
  struct Open {
    const Json* container;
    size_t next = 0;  // index of the next element or member
  };
  std::vector<Open> open;
  const Json* v = &root;
  while (v) {
    if (v->is_array() || v->is_object()) {
      if (v->empty()) {
        out.append(v->is_array() ? "[]" : "{}");
      } else {
        out.push_back(v->is_array() ? '[' : '{');
        open.push_back({v});
      }
    } else if (auto r = AppendScalar(out, *v, opt); !r) {
      return r;
    }
    v = nullptr;
    while (!v && !open.empty()) {
      Open& top = open.back();
      const int depth = static_cast<int>(open.size());  // of the elements
      if (top.next == top.container->size()) {
        if (opt.indent) Newline(out, depth - 1);
        out.push_back(top.container->is_array() ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (opt.indent) Newline(out, depth);
      if (top.container->is_array()) {
        v = &top.container->get_ref<const Json::array_t&>()[top.next];
      } else {
        auto member = top.container->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(top.next);
        AppendQuoted(out, member->first, opt.escape_html);
        out.append(opt.indent ? ": " : ":");
        v = &member->second;
      }
      ++top.next;
    }
  }
  return Ok();
}

// Puts an object's members in ascending byte order of their keys.
void SortMembers(Json::object_t& members) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(members.begin(), members.end(), by_key)) return;
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto at = [&](size_t i) { return members.begin() + static_cast<std::ptrdiff_t>(i); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at(a)->first < at(b)->first; });
  Json::object_t sorted;
  sorted.reserve(members.size());
  for (size_t i : order) sorted.AppendUnique(at(i)->first, std::move(at(i)->second));
  members = std::move(sorted);
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

namespace {

// strict: the value must be the whole text. The library's reader takes a NUL byte for the end
// of the text; no JSON text holds one (in a string it is escaped), so it ends nothing here.
// whole_integers: an integer beyond signed 64 bits fails (see Builder); fault, when given, gets what
// failed and where.
Result<Json> ParseChecked(std::string_view text, bool strict, bool whole_integers = false,
                          StrictFault* fault = nullptr) {
  if (const size_t nul = text.find('\0'); strict && nul != std::string_view::npos)
    return Fail("parse error at byte " + std::to_string(nul + 1) + ": a NUL byte, which no JSON text holds");
  Builder builder(whole_integers);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ReaderMessage(e));
  }
  if (!ok) {
    if (fault) *fault = builder.Fault();
    return Fail(builder.ErrorText());
  }
  return builder.TakeRoot();
}

Result<Json> ParseText(std::string_view text, bool strict) {
  std::string repaired;
  if (!str::IsValidUTF8(text)) {
    repaired = ReplaceInvalidBytes(text);
    text = repaired;
  }
  auto parsed = ParseChecked(text, strict);
  // Lone surrogate escapes are rare and the parser refuses them: only a refused text is looked
  // at again for them.
  if (!parsed) {
    if (std::string unpaired = ReplaceLoneSurrogates(text); !unpaired.empty()) return ParseChecked(unpaired, strict);
  }
  return parsed;
}

}  // namespace

Result<Json> Parse(std::string_view text) { return ParseText(text, true); }

Result<Json> ParseStrict(std::string_view text, StrictFault* fault) {
  if (fault) *fault = {};
  return ParseChecked(text, true, true, fault);
}

bool ReadEvents(std::string_view text, nlohmann::json_sax<Json>& handler) {
  std::string repaired;
  if (!str::IsValidUTF8(text)) {
    repaired = ReplaceInvalidBytes(text);
    text = repaired;
  }
  // The parser refuses lone surrogates; unlike Parse, a handler cannot read the text twice.
  if (std::string unpaired = ReplaceLoneSurrogates(text); !unpaired.empty()) {
    repaired = std::move(unpaired);
    text = repaired;
  }
  try {
    return Json::sax_parse(text, &handler, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Result<Json> ParseFirst(std::string_view text) { return ParseText(text, false); }

namespace {

// Counts the values of a document as they are read and stops the reading past the limit.
class ValueCounter final : public nlohmann::json_sax<Json> {
 public:
  explicit ValueCounter(size_t limit) : limit_(limit) {}

  bool null() override { return Count(); }
  bool boolean(bool) override { return Count(); }
  bool number_integer(number_integer_t) override { return Count(); }
  bool number_unsigned(number_unsigned_t) override { return Count(); }
  bool number_float(number_float_t, const string_t&) override { return Count(); }
  bool string(string_t&) override { return Count(); }
  bool binary(binary_t&) override { return Count(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // A document nested past the parser's depth is not counted as over: the parser refuses it
  // for its depth, as it would any other.
  bool Over() const { return count_ > limit_ && !too_deep_; }

 private:
  bool Count() { return ++count_ <= limit_; }
  bool Open() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return Count();
  }
  bool Close() {
    --depth_;
    return true;
  }

  size_t limit_;
  size_t count_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

void SetMembers(Json& into, Json&& from, const std::function<bool(std::string_view)>& keep) {
  if (!into.is_object()) into = Json::object();
  if (!from.is_object()) return;
  auto& members = into.get_ref<Json::object_t&>();
  const size_t had = members.size();
  members.reserve(had + from.size());
  // from's names are unique, so a name is looked for only among the members into had: the ones
  // added here are appended without a search, and a small into is searched in order.
  auto known = [&](const std::string& name) {
    if (had > kIndexedFrom) return members.find(name);
    auto first = members.begin(), last = first + static_cast<std::ptrdiff_t>(had);
    auto it = std::find_if(first, last, [&](const auto& member) { return member.first == name; });
    return it == last ? members.end() : it;
  };
  for (auto& [name, value] : from.get_ref<Json::object_t&>()) {
    if (keep && !keep(name)) continue;
    if (auto it = known(name); it != members.end()) it->second = std::move(value);
    else members.AppendUnique(name, std::move(value));
  }
}

// A keyed hash, so that a client who does not know the key cannot steer the index; the key
// never leaves the process.
uint64_t MemberNameHash(std::string_view name) {
  static const SipKey key = RandomSipKey();
  return SipHash(key, name);
}

bool ValuesWithin(std::string_view text, size_t limit) {
  ValueCounter counter(limit);
  ReadEvents(text, counter);
  return !counter.Over();
}

namespace {

// Walks a text that Parse has accepted, so it only needs to find where each value ends.
struct RawScanner {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos >= s.size(); }
  void SkipSpace() {
    while (!Done() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  }
  bool Eat(char c) {
    if (Done() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  void SkipString() {
    ++pos;  // the opening quote
    while (!Done() && s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
    ++pos;
  }
  void SkipValue() {
    if (Done()) return;
    if (s[pos] == '"') return SkipString();
    if (s[pos] != '{' && s[pos] != '[') {
      while (!Done() && std::string_view(",}] \t\n\r").find(s[pos]) == std::string_view::npos) ++pos;
      return;
    }
    int depth = 0;
    do {
      const char c = s[pos];
      if (c == '"') {
        SkipString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos;
    } while (depth > 0 && !Done());
  }
};

}  // namespace

Result<std::map<std::string, std::string_view>> RawMembers(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("json: not an object");
  std::map<std::string, std::string_view> members;
  RawScanner r{text};
  r.SkipSpace();
  r.Eat('{');
  r.SkipSpace();
  while (!r.Done() && r.s[r.pos] == '"') {
    const size_t key_start = r.pos;
    r.SkipString();
    auto key = Parse(text.substr(key_start, r.pos - key_start));
    if (!key || !key->is_string()) return Fail("json: unreadable member name");
    r.SkipSpace();
    r.Eat(':');
    r.SkipSpace();
    const size_t value_start = r.pos;
    r.SkipValue();
    members[key->get<std::string>()] = text.substr(value_start, r.pos - value_start);
    r.SkipSpace();
    if (!r.Eat(',')) break;
    r.SkipSpace();
  }
  return members;
}

Json SortedKeys(const Json& value) {
  Json out = value;
  SortKeys(out);
  return out;
}

void SortKeys(Json& value) {
  // Objects are sorted one at a time from a list of pending values: no recursion.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      SortMembers(v->get_ref<Json::object_t&>());
      for (auto& member : v->get_ref<Json::object_t&>()) pending.push_back(&member.second);
    } else if (v->is_array()) {
      for (auto& item : v->get_ref<Json::array_t&>()) pending.push_back(&item);
    }
  }
}

Result<std::string> Encode(const Json& value, WriteOptions options) {
  std::string out;
  if (auto r = Append(out, value, options); !r) return std::unexpected(r.error());
  return out;
}

std::string Dump(const Json& value) {
  auto r = Encode(value);
  return r ? std::move(*r) : std::string("null");
}

std::string DumpIndent(const Json& value) {
  auto r = Encode(value, {.indent = true});
  return r ? std::move(*r) : std::string("null");
}

bool HasString(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v && v->is_string();
}

std::string GetString(const Json& obj, std::string_view key, std::string_view def) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_string()) return std::string(def);
  return v->get<std::string>();
}

int64_t GetInt(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = Member(obj, key);
  if (!v) return def;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole part of a float that fits; others keep the default.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return def;
    return static_cast<int64_t>(d);
  }
  return def;
}

double GetDouble(const Json& obj, std::string_view key, double def) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_number()) return def;
  return v->get<double>();
}

bool GetBool(const Json& obj, std::string_view key, bool def) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_boolean()) return def;
  return v->get<bool>();
}

// --- TextWriter ---------------------------------------------------------------

void TextWriter::Separate() {
  if (comma_) out_.push_back(',');
}

void TextWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  comma_ = false;
}

void TextWriter::EndObject() {
  out_.push_back('}');
  comma_ = true;
}

void TextWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  comma_ = false;
}

void TextWriter::EndArray() {
  out_.push_back(']');
  comma_ = true;
}

void TextWriter::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name, true);
  out_.push_back(':');
  comma_ = false;
}

void TextWriter::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text, true);
  comma_ = true;
}

void TextWriter::Int(int64_t value) {
  Separate();
  AppendInteger(out_, value);
  comma_ = true;
}

void TextWriter::Double(double value) {
  Separate();
  if (!AppendFloat(out_, value)) out_.append("null");
  comma_ = true;
}

void TextWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
  comma_ = true;
}

void TextWriter::Null() {
  Separate();
  out_.append("null");
  comma_ = true;
}

void TextWriter::Value(const Json& value) { Encoded(Dump(value)); }

void TextWriter::Encoded(std::string_view json_text) {
  Separate();
  out_.append(json_text);
  comma_ = true;
}

}  // namespace orv::json

namespace orv::json {

namespace {

void AppendPlain(std::string& out, const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::null:
      if (nested) out.append("<nil>");
      return;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer: out.append(PlainNumber(static_cast<double>(v.get<int64_t>()))); return;
    case Json::value_t::number_unsigned: out.append(PlainNumber(static_cast<double>(v.get<uint64_t>()))); return;
    case Json::value_t::number_float: out.append(PlainNumber(v.get<double>())); return;
    case Json::value_t::string: out.append(v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPlain(out, item, true);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out.append("map[");
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(*key);
        out.push_back(':');
        AppendPlain(out, v.at(*key), true);
      }
      out.push_back(']');
      return;
    }
    default: return;
  }
}

}  // namespace

std::string PlainNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The shortest digits that read back, then placed by the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
    return out;
  }
  if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    return out;
  }
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
  } else {
    out.append(digits.substr(0, whole)).append(".").append(digits.substr(whole));
  }
  return out;
}

std::string PlainText(const Json& value) {
  std::string out;
  AppendPlain(out, value, false);
  return out;
}

}  // namespace orv::json
