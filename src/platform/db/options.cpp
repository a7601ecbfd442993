#include "platform/db/options.h"

#include <cctype>

#include "platform/core/strings.h"

namespace orv::db {

namespace {

// Valid only for characters isxdigit accepts, which the caller tests first: 'F' is lowered to 'f'
// and gives 5 + 10 = 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it stays as text: "%41" gives "A", while "%4" comes
    // through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

Result<> ReadTxLock(const std::string& value, Options& o) {
  const std::string lower = str::ToLower(value);
  if (lower == "immediate") o.begin = "BEGIN IMMEDIATE";
  else if (lower == "exclusive") o.begin = "BEGIN EXCLUSIVE";
  else if (lower == "deferred") o.begin = "BEGIN";
  else return Fail("invalid _txlock: " + value);
  return {};
}

// name(value) or name=value
Result<> ReadPragma(const std::string& value, Options& o) {
  size_t open = value.find('(');
  std::string name, arg;
  if (open != std::string::npos && value.ends_with(")")) {
    name = value.substr(0, open);
    // The 2 counts both brackets: "busy_timeout(500)" has open = 12 and size 17, which leaves 3
    // characters, "500".
    arg = value.substr(open + 1, value.size() - open - 2);
  } else if (size_t e = value.find('='); e != std::string::npos) {
    name = value.substr(0, e);
    arg = value.substr(e + 1);
  } else {
    name = value;
  }
  if (!Word(name) || (!arg.empty() && !Word(arg))) return Fail("invalid _pragma: " + value);
  o.pragmas.push_back(arg.empty() ? "PRAGMA " + name : "PRAGMA " + name + " = " + arg);
  return {};
}

}  // namespace

Result<Options> ParseOptions(std::string_view path_with_options) {
  Options o;
  size_t q = path_with_options.find('?');
  o.file = std::string(path_with_options.substr(0, q));
  if (q == std::string_view::npos) return o;
  std::string_view rest = path_with_options.substr(q + 1);
  // A "file:" URI keeps SQLite's own parameters ("mode=ro", "immutable=1"): SQLite reads them.
  const bool uri = o.file.starts_with("file:");
  char separator = '?';
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    Result<> read;
    if (key == "_txlock") read = ReadTxLock(value, o);
    else if (key == "_pragma") read = ReadPragma(value, o);
    else if (uri && !key.starts_with('_')) {
      // The part is copied still encoded. "file:x.db?mode=ro&_txlock=immediate&cache=shared"
      // leaves "file:x.db?mode=ro&cache=shared".
      o.file += separator;
      o.file += part;
      separator = '&';
    }
    if (!read) return std::unexpected(read.error());
  }
  return o;
}

}  // namespace orv::db
