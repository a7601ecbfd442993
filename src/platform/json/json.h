#pragma once
// The JSON value model and the one writer every answer, stream event and stored JSON text
// goes through.
//
// Json keeps object members in insertion order: records are built field by field in their
// declared order. Decoded JSON (request bodies, stored JSON text) is a map, so Parse returns
// objects with their keys in ascending byte order at every depth. A member is found through an
// index once an object has more than a few (members.h).
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/json/json_fwd.h"
#include "platform/json/members.h"

namespace orv {

namespace json {

// Parse refuses documents with more arrays and objects open at once than this. The recursive
// walks over a value (writing, sorting, copying) stay well inside a 1 MiB stack at this depth.
inline constexpr int kMaxDepth = 512;

// Parses text; objects come out with keys sorted ascending by bytes (map semantics), and of
// repeated keys the last one wins. Deeper than kMaxDepth fails with "json: exceeded max depth".
Result<Json> Parse(std::string_view text);
// The first JSON value of the text, read as Parse reads it; what follows that value is not
// read (more values, or the rest of a body cut after its first one).
Result<Json> ParseFirst(std::string_view text);

// What a strict read (ParseStrict) found wrong with a text: its syntax, or one of the faults the
// tolerant reader repairs, which a client's text may not hold.
struct StrictFault {
  enum Kind {
    kSyntax,            // no JSON text, or not one value: the reader's words are the error's
    kNotUTF8,           // bytes that are no UTF-8
    kLoneSurrogate,     // a "\\ud800" escape without the other half of its UTF-16 pair
    kNumberOutOfRange,  // an integer that no signed 64 bits hold, or a number beyond a double's range
  };
  Kind kind = kSyntax;
  // Where it lies: "config.limit", "items[2]", "" at the top (or in a key of the top object).
  std::string member;
};

// Parses a client's text as Parse does, but takes it as it is or not at all: bytes that are no
// UTF-8, an unpaired surrogate escape and an integer outside signed 64 bits (as a float it would
// read as another number; from 2^63 on no declared integer holds it) fail, where Parse puts
// U+FFFD in or reads a float. fault, when given, says what failed and where.
Result<Json> ParseStrict(std::string_view text, StrictFault* fault = nullptr);

// The members of a JSON object text, each with its value's source text exactly as written (a
// number's digits, a nested value's spacing), for callers that keep what a peer sent as it was
// sent. Keys are decoded; of repeated keys the last one wins, as in Parse. The views point into
// text. Fails for text that is not one JSON object.
Result<std::map<std::string, std::string_view>> RawMembers(std::string_view text);

// Sorts the keys of every object in the value, recursively (turns a record into a map).
Json SortedKeys(const Json& value);
// The same in place: the order a parse of the value's text gives its keys.
void SortKeys(Json& value);

struct WriteOptions {
  bool indent = false;      // two-space indentation, one member per line
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

// Encodes the whole value, or fails (NaN or infinite number). Strings: invalid UTF-8 becomes
// U+FFFD; U+2028 and U+2029 are escaped. Floats: shortest form that reads back exactly,
// exponent only below 1e-6 or from 1e21; whole floats without a fraction.
Result<std::string> Encode(const Json& value, WriteOptions options = {});
// Encode without a trailing line feed that never fails: a value that cannot be encoded
// becomes "null". For logs and stored text built from known-good values.
std::string Dump(const Json& value);
std::string DumpIndent(const Json& value);

// Time as JSON: RFC 3339 text with trimmed fractional seconds and the zone offset or "Z".
inline Json FromTime(const Time& t) { return t.RFC3339Nano(); }

// Optional fields: null when absent.
template <class T>
Json OrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, Time>) return FromTime(*v);
  else return Json(*v);
}

// Typed reads with defaults, tolerant of missing keys and wrong types.
bool HasString(const Json& obj, std::string_view key);  // the member is there and is text
std::string GetString(const Json& obj, std::string_view key, std::string_view def = "");
int64_t GetInt(const Json& obj, std::string_view key, int64_t def = 0);
double GetDouble(const Json& obj, std::string_view key, double def = 0);
bool GetBool(const Json& obj, std::string_view key, bool def = false);

// The plain printed form of a decoded value, as error texts of outside services quote a whole
// answer: a text as it is, true/false, every number as a float in its shortest form (an
// exponent below 1e-4 and from 1e+06: "50", "0.5", "1e+06", "1.234567e+06", "1e-05"), a list as
// "[a b]", an object as "map[k:v ...]" with its keys sorted; null alone is "", inside a list
// or object "<nil>".
std::string PlainText(const Json& value);
// One number in that form.
std::string PlainNumber(double value);

}  // namespace json
}  // namespace orv
