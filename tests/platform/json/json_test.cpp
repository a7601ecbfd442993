#include "platform/json/events.h"
#include "platform/json/json.h"
#include "platform/json/set_members.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/strings.h"

namespace orv::json {
namespace {

std::string Enc(const Json& v, WriteOptions opt = {}) {
  auto r = Encode(v, opt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string("<error>");
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonEncodeTest, Strings) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a<b", R"("a\u003cb")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"quote\"back\\slash/", R"("quote\"back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},                               // DEL stays as it is
      {"中文 😀", "\"中文 😀\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},                     // invalid byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                  // overlong form, byte by byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xE4\xB8", R"("\ufffd\ufffd")"},                  // cut short at the end
      {"\xE4\xB8" "a", R"("\ufffd\ufffda")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},               // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(Json(c.in)), c.want) << "input: " << c.in;
}

TEST(JsonEncodeTest, HTMLEscapingCanBeOff) {
  EXPECT_EQ(Enc(Json("<a href=\"x\">&</a>"), {.escape_html = false}), R"("<a href=\"x\">&</a>")");
  // Separators and control characters are escaped either way.
  EXPECT_EQ(Enc(Json("\xE2\x80\xA8\n"), {.escape_html = false}), R"("\u2028\n")");
}

TEST(JsonEncodeTest, KeysAreEscapedToo) {
  Json v = Json::object();
  v["<k>\n"] = 1;
  EXPECT_EQ(Enc(v), R"({"\u003ck\u003e\n":1})");
}

TEST(JsonEncodeTest, Integers) {
  EXPECT_EQ(Enc(Json(0)), "0");
  EXPECT_EQ(Enc(Json(-42)), "-42");
  EXPECT_EQ(Enc(Json(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Enc(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Enc(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Enc(Json(1700000000123456789LL)), "1700000000123456789");
}

struct FloatCase {
  double in;
  std::string want;
};

TEST(JsonEncodeTest, Floats) {
  const FloatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0.0"},  // "-0" would read back as the integer 0
      {3.0, "3"},
      {-3.0, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {-1e-7, "-1e-7"},
      {1.234e-9, "1.234e-9"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {2.5e-308, "2.5e-308"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
      {100.25, "100.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(Json(c.in)), c.want) << "value: " << c.in;
  // A negative zero reads back as the float it was.
  auto back = Parse(Enc(Json(-0.0)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_number_float());
  EXPECT_TRUE(std::signbit(back->get<double>()));
}

TEST(JsonEncodeTest, NonFiniteFails) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Encode(Json(bad)).has_value());
    Json nested = {{"a", Json::array({1, bad})}};
    EXPECT_FALSE(Encode(nested).has_value());
    EXPECT_EQ(Dump(nested), "null");
    EXPECT_EQ(DumpIndent(nested), "null");
  }
  auto r = Encode(Json(std::nan("")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "json: unsupported value: NaN");
}

TEST(JsonEncodeTest, Compact) {
  EXPECT_EQ(Enc(Json(nullptr)), "null");
  EXPECT_EQ(Enc(Json(true)), "true");
  EXPECT_EQ(Enc(Json(false)), "false");
  EXPECT_EQ(Enc(Json::object()), "{}");
  EXPECT_EQ(Enc(Json::array()), "[]");
  EXPECT_EQ(Enc(Json::array({1, "a", nullptr, Json::array(), Json::object()})),
            R"([1,"a",null,[],{}])");
  // Records keep the order in which they were built.
  Json record = Json::object();
  record["success"] = true;
  record["message"] = "ok";
  record["data"] = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(Enc(record), R"({"success":true,"message":"ok","data":{"z":1,"a":2}})");
}

TEST(JsonEncodeTest, Indent) {
  Json v = Json::object();
  v["name"] = "x";
  v["list"] = Json::array({1, 2});
  v["empty_obj"] = Json::object();
  v["empty_list"] = Json::array();
  v["nested"] = {{"k", nullptr}};
  EXPECT_EQ(Enc(v, {.indent = true}),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(Enc(Json::object(), {.indent = true}), "{}");
  EXPECT_EQ(Enc(Json(5), {.indent = true}), "5");
  EXPECT_EQ(DumpIndent(Json::array({"<"})), "[\n  \"\\u003c\"\n]");
}

TEST(JsonEncodeTest, DumpHasNoLineFeed) {
  EXPECT_EQ(Dump({{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(Dump(Json("<")), R"("\u003c")");
}

// Text written piece by piece equals the encoding of the same value.
TEST(JsonTextWriterTest, WritesWhatEncodeWrites) {
  const std::string tricky = "<a href=\"x\">&</a>\n\t\x01 \xff \u2028 名字";
  Json value = Json::object();
  value["s"] = tricky;
  value["i"] = int64_t{-9007199254740993};
  value["f"] = 1e21;
  value["g"] = 0.1;
  value["b"] = false;
  value["n"] = nullptr;
  value["empty_array"] = Json::array();
  value["empty_object"] = Json::object();
  value["nested"] = Json::array({Json::object({{"k", Json::array({1, "two"})}}), Json::array()});
  value[tricky] = "key with escapes";

  std::string out;
  TextWriter w(out);
  w.BeginObject();
  w.Key("s"); w.String(tricky);
  w.Key("i"); w.Int(-9007199254740993);
  w.Key("f"); w.Double(1e21);
  w.Key("g"); w.Double(0.1);
  w.Key("b"); w.Bool(false);
  w.Key("n"); w.Null();
  w.Key("empty_array"); w.BeginArray(); w.EndArray();
  w.Key("empty_object"); w.BeginObject(); w.EndObject();
  w.Key("nested"); w.BeginArray();
  w.Value(Json::object({{"k", Json::array({1, "two"})}}));
  w.Encoded("[]");
  w.EndArray();
  w.Key(tricky); w.String("key with escapes");
  w.EndObject();
  EXPECT_EQ(out, *Encode(value));

  std::string odd;
  TextWriter nan(odd);
  nan.BeginArray();
  nan.Double(std::nan(""));
  nan.Double(std::numeric_limits<double>::infinity());
  nan.EndArray();
  EXPECT_EQ(odd, "[null,null]");
}

TEST(JsonParseTest, MapsComeOutSorted) {
  auto v = Parse(R"({"url":"u","id":1,"file_name":"f","nested":{"b":[{"z":1,"a":2}],"a":true}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Dump(*v), R"({"file_name":"f","id":1,"nested":{"a":true,"b":[{"a":2,"z":1}]},"url":"u"})");
}

TEST(JsonParseTest, ByteOrderOfKeys) {
  auto v = Parse(R"({"b":1,"B":2,"中":3,"a":4,"_":5,"é":6})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Dump(*v), R"({"B":2,"_":5,"a":4,"b":1,"é":6,"中":3})");
}

TEST(JsonParseTest, Numbers) {
  auto v = Parse(R"({"i":-5,"u":18446744073709551615,"big":9223372036854775807,"f":1.0,"e":1e-7})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Dump(*v), R"({"big":9223372036854775807,"e":1e-7,"f":1,"i":-5,"u":18446744073709551615})");
}

TEST(JsonParseTest, LastDuplicateKeyWins) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":0,"a":1,"c":9,"a":2,"a":3})", R"({"a":3,"b":0,"c":9})"},
      {R"({"a":{"x":1},"a":"flat"})", R"({"a":"flat"})"},
      {R"({"a":[1],"a":{"y":{"k":1,"k":2}}})", R"({"a":{"y":{"k":2}}})"},
      {R"([{"k":1,"k":null},{"k":true}])", R"([{"k":null},{"k":true}])"},
  };
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(Dump(*v), want) << in;
  }
}

// A surrogate escape without its pair reads as U+FFFD; pairs, escaped backslashes before a
// "u" and the other escapes stay as they were.
TEST(JsonParseTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud83d")", "\uFFFD"},
      {R"("a\ud83d")", "a\uFFFD"},
      {R"("\ude00 tail")", "\uFFFD tail"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\uD83Dx\u0041")", "\uFFFDxA"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\\uFFFD"},
      {R"({"text":"cut \ud83d","id":7})", "cut \uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_TRUE(v.has_value()) << in << ": " << v.error().message;
    const Json& s = v->is_object() ? (*v)["text"] : *v;
    EXPECT_EQ(s.get<std::string>(), want) << in;
  }
  EXPECT_FALSE(Parse(R"("\ud83")").has_value());  // a short escape is still an error
}

// The strict reader repairs nothing that Parse repairs, and says what and where.
TEST(JsonParseTest, StrictReadRefusesWhatParseRepairsNamingWhere) {
  struct Case {
    std::string text;
    StrictFault::Kind kind;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"x\xFFy\"}", StrictFault::kNotUTF8, "a"},
      {"{\"a\":{\"b\":[\"ok\",\"\xC0\xAF\"]}}", StrictFault::kNotUTF8, "a.b[1]"},
      {"{\"k\xFF\":1}", StrictFault::kNotUTF8, ""},
      {"{\"a\":1,\"b\":\"\xED\xA0\x80\"}", StrictFault::kNotUTF8, "b"},
      {R"({"a":"\ud83d"})", StrictFault::kLoneSurrogate, "a"},
      {R"(["\ude00 tail"])", StrictFault::kLoneSurrogate, "[0]"},
      {R"({"a":"\ud83d\ud83d\ude00"})", StrictFault::kLoneSurrogate, "a"},
      {R"({"c":{"n":100000000000000000000000}})", StrictFault::kNumberOutOfRange, "c.n"},
      {R"({"n":-9223372036854775809})", StrictFault::kNumberOutOfRange, "n"},
      {R"({"n":18446744073709551616})", StrictFault::kNumberOutOfRange, "n"},
      // Held unsigned by the reader, but beyond every signed 64-bit integer a body declares.
      {R"({"n":9223372036854775808})", StrictFault::kNumberOutOfRange, "n"},
      {R"({"c":[18446744073709551615]})", StrictFault::kNumberOutOfRange, "c[0]"},
      {R"({"a":[1,{"n":1e400}]})", StrictFault::kNumberOutOfRange, "a[1].n"},
      {R"({"a":1} x)", StrictFault::kSyntax, ""},
      // The client's own words in the text name no fault.
      {R"({"note":"UTF-8 \q"})", StrictFault::kSyntax, "note"},
      {"{\"note\":\"surrogate\t\"}", StrictFault::kSyntax, "note"},
  };
  for (const auto& c : cases) {
    StrictFault fault;
    auto v = ParseStrict(c.text, &fault);
    EXPECT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(fault.kind, c.kind) << c.text;
    EXPECT_EQ(fault.member, c.member) << c.text;
    EXPECT_TRUE(Parse(c.text).has_value() || c.kind == StrictFault::kSyntax || c.text.find("1e400") != std::string::npos)
        << "the tolerant reader takes " << c.text;
  }
  // Whole text is read as Parse reads it: pairs, the largest integers, floats, sorted keys.
  auto v = ParseStrict(R"({"z":"\ud83d\ude00","u":9223372036854775807,"i":-9223372036854775808,"f":1.5e300})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(Dump(*v), R"({"f":1.5e+300,"i":-9223372036854775808,"u":9223372036854775807,"z":"😀"})");
}

TEST(JsonParseTest, WideObjectsAndLongArrays) {
  // Many members in one object: sorted once when it closes, not member by member.
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(99999 - i) + "\":" + std::to_string(i);
  wide += "}";
  auto v = Parse(wide);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 100000u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ(v->begin().value(), 99999);
  EXPECT_EQ((--v->end()).key(), "k99999");
}

TEST(JsonParseTest, InvalidUTF8InStringsBecomesReplacement) {
  auto v = Parse("{\"a\":\"x\xFFy\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xEF\xBF\xBDy");
}

TEST(JsonParseTest, Errors) {
  // A NUL byte ends no text: after the value, inside it, or with nothing after it.
  const std::vector<std::string> bad_texts = {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "'a'", "{a:1}",
                                              std::string("{\"a\":1}\0garbage", 15), std::string("{} \0", 4),
                                              std::string("[1,\0]", 5), std::string("\"a\0\"", 4)};
  for (const std::string& bad : bad_texts) {
    auto r = Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_FALSE(r.error().IsHTTP());
      // Plain words that reach clients, without the library's own tag.
      EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << r.error().message;
      EXPECT_FALSE(r.error().message.starts_with("[")) << r.error().message;
    }
  }
  // A string of megabytes that never closes is quoted by its first bytes, a character never cut.
  for (const std::string& unit : {std::string("A"), std::string("\u00e9"), std::string("中")}) {
    std::string open = "{\"username\":\"";
    while (open.size() < (1u << 20)) open += unit;
    auto r = Parse(open);
    ASSERT_FALSE(r) << unit;
    EXPECT_LT(r.error().message.size(), 300u) << r.error().message.substr(0, 300);
    EXPECT_NE(r.error().message.find("last read: '\"" + unit), std::string::npos) << r.error().message;
    EXPECT_TRUE(str::IsValidUTF8(r.error().message)) << r.error().message;
  }
}

TEST(JsonParseTest, FirstValueLeavesWhatFollows) {
  struct Case {
    std::string text;
    std::string first;  // "" when it fails
  };
  for (const Case& c : std::vector<Case>{
           {"{\"b\":1,\"a\":2}\n{\"more\":1}", R"({"a":2,"b":1})"},
           {"[1] ]]] not json", "[1]"},
           {" 7 8", "7"},
           {"{\"a\":1}", R"({"a":1})"},
           {"{\"a\":", ""},
           {"", ""},
           {"x {}", ""},
       }) {
    auto v = ParseFirst(c.text);
    EXPECT_EQ(v ? Dump(*v) : "", c.first) << c.text;
  }
}

// Runs fn on a thread with a 1 MiB stack, the smallest any of our threads gets.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonParseTest, DepthLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth, "[", "]", "1"), true},
      {"objects at the limit", Nested(kMaxDepth, R"({"k":)", "}", "null"), true},
      {"mixed at the limit", Nested(kMaxDepth / 2, R"([{"a":)", "}]", R"("x")"), true},
      {"one array too deep", Nested(kMaxDepth + 1, "[", "]"), false},
      {"one object too deep", Nested(kMaxDepth + 1, R"({"k":)", "}", "1"), false},
      {"100,000 open arrays", std::string(100000, '['), false},
      {"a million arrays, closed", Nested(1000000, "[", "]"), false},
      {"a million objects, unclosed", Nested(1000000, R"({"a":)", ""), false},
  };
  OnSmallStack([&] {
    for (const auto& c : cases) {
      auto v = Parse(c.text);
      ASSERT_EQ(v.has_value(), c.ok) << c.name;
      if (!c.ok) {
        // Depth is refused as soon as it is reached, before the text runs out.
        EXPECT_EQ(v.error().message, "json: exceeded max depth") << c.name;
        continue;
      }
      // What a handler does with a parsed body: copy, sort, write, destroy.
      Json copy = *v;
      auto compact = Encode(SortedKeys(copy));
      ASSERT_TRUE(compact.has_value()) << c.name;
      auto spaced = Encode(copy, {.indent = true});
      ASSERT_TRUE(spaced.has_value()) << c.name;
      EXPECT_EQ(*compact, Dump(*Parse(*compact))) << c.name;
    }
  });
}

TEST(JsonParseTest, Scalars) {
  EXPECT_EQ(Dump(*Parse(" 12 ")), "12");
  EXPECT_EQ(Dump(*Parse("\"\\u003c\"")), R"("\u003c")");
  EXPECT_EQ(Parse("\"\\u00e9\"")->get<std::string>(), "é");
  EXPECT_TRUE(Parse("null")->is_null());
}

TEST(JsonTest, SortedKeys) {
  Json record = Json::object();
  record["url"] = "u";
  record["id"] = 1;
  record["list"] = Json::array({Json{{"b", 1}, {"a", 2}}});
  record["file_name"] = "f";
  EXPECT_EQ(Dump(SortedKeys(record)), R"({"file_name":"f","id":1,"list":[{"a":2,"b":1}],"url":"u"})");
  EXPECT_EQ(Dump(SortedKeys(Json(3))), "3");
}

TEST(JsonTest, TypedGetters) {
  Json obj = *Parse(R"({"s":"text","i":7,"neg":-3,"f":2.9,"u":18446744073709551615,"b":true,"n":null})");
  EXPECT_EQ(GetString(obj, "s"), "text");
  EXPECT_EQ(GetString(obj, "i", "def"), "def");
  EXPECT_EQ(GetString(obj, "missing", "def"), "def");
  EXPECT_EQ(GetInt(obj, "i"), 7);
  EXPECT_EQ(GetInt(obj, "neg"), -3);
  EXPECT_EQ(GetInt(obj, "f"), 2);
  EXPECT_EQ(GetInt(obj, "u", -1), -1);
  EXPECT_EQ(GetInt(obj, "s", 9), 9);
  EXPECT_EQ(GetInt(obj, "n", 9), 9);
  EXPECT_DOUBLE_EQ(GetDouble(obj, "f"), 2.9);
  EXPECT_DOUBLE_EQ(GetDouble(obj, "i"), 7.0);
  EXPECT_DOUBLE_EQ(GetDouble(obj, "s", 1.5), 1.5);
  EXPECT_TRUE(GetBool(obj, "b"));
  EXPECT_TRUE(GetBool(obj, "i", true));
  EXPECT_FALSE(GetBool(obj, "missing"));
  // Not an object at all.
  EXPECT_EQ(GetString(Json::array({"s"}), "s", "d"), "d");
  EXPECT_EQ(GetInt(Json(nullptr), "i", 4), 4);
}

TEST(JsonTest, TimesAndOptionals) {
  Time t = Time::FromUnix(1700000000, 120000000, 8 * 3600);
  EXPECT_EQ(Dump(FromTime(t)), R"("2023-11-15T06:13:20.12+08:00")");
  EXPECT_EQ(Dump(FromTime(Time::FromUnix(1700000000))), R"("2023-11-14T22:13:20Z")");
  EXPECT_TRUE(OrNull(std::optional<int>{}).is_null());
  EXPECT_EQ(Dump(OrNull(std::optional<int>{5})), "5");
  EXPECT_EQ(Dump(OrNull(std::optional<Time>{Time::FromUnix(0)})), R"("1970-01-01T00:00:00Z")");
}

// The source text of each member's value, for callers that keep what a peer wrote.
TEST(RawMembers, EachValueAsWritten) {
  auto members = RawMembers(" { \"f\" : 1.50e+2 , \"n\" : 7, \"s\":\"a,}\" ,\"o\":{\"x\":[1,{}]},\"\\u0041\":null,\"n\":0 } ");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::map<std::string, std::string_view>{
                          {"f", "1.50e+2"}, {"n", "0"}, {"s", "\"a,}\""}, {"o", "{\"x\":[1,{}]}"}, {"A", "null"}}));
  EXPECT_TRUE(RawMembers("{}")->empty());
  for (const char* bad : {"[1]", "{", "1", ""}) EXPECT_FALSE(RawMembers(bad)) << bad;
}

// The printed form that error texts quote a decoded answer in.
TEST(PlainTextTest, Numbers) {
  const std::pair<double, const char*> cases[] = {
      {50, "50"},         {0.5, "0.5"},         {1e6, "1e+06"},         {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},    {0.0001, "0.0001"},   {123456, "123456"},     {99991663, "9.9991663e+07"},
      {-2.5, "-2.5"},     {0, "0"},             {1e21, "1e+21"},        {0.1 + 0.2, "0.30000000000000004"},
      {-1, "-1"},         {1e100, "1e+100"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(PlainNumber(value), want) << value;
}

TEST(PlainTextTest, Values) {
  auto answer = Parse(R"({"msg":"bad secret","code":99991663,"data":{"z":[1,"a",null,true],"b":null}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(PlainText(*answer), "map[code:9.9991663e+07 data:map[b:<nil> z:[1 a <nil> true]] msg:bad secret]");
  // Keys are sorted whatever order they were added in.
  EXPECT_EQ(PlainText(Json{{"k", "v"}, {"a", 1.5}}), "map[a:1.5 k:v]");
  EXPECT_EQ(PlainText(nullptr), "");
  EXPECT_EQ(PlainText("as is "), "as is ");
  EXPECT_EQ(PlainText(Json::array()), "[]");
  EXPECT_EQ(PlainText(Json::object()), "map[]");
}

// A member name that counts how often it is compared and, when given somewhere to count it,
// how often it is hashed (the index reads a name as text only to hash it).
struct CountedName {
  std::string text;
  size_t* comparisons;
  size_t* hashes = nullptr;
  explicit operator std::string_view() const {
    if (hashes) ++*hashes;
    return text;
  }
  friend bool operator==(const CountedName& a, const CountedName& b) {
    ++*a.comparisons;
    return a.text == b.text;
  }
};

TEST(JsonMembersTest, BuildingAndReadingAnObjectComparesEachNameAFewTimes) {
  constexpr size_t kMembers = 50'000;
  size_t comparisons = 0;
  auto name = [&](size_t i) { return CountedName{"k" + std::to_string(i), &comparisons}; };
  Members<CountedName, int> members;
  for (size_t i = 0; i < kMembers; ++i) members[name(i)] = static_cast<int>(i);
  for (size_t i = 0; i < kMembers; ++i) ASSERT_EQ(members.find(name(i))->second, static_cast<int>(i));
  EXPECT_EQ(members.find(name(kMembers)), members.end());
  // A search in order would compare n * n / 2 times for the writes alone.
  EXPECT_LT(comparisons, 4 * kMembers);
  EXPECT_EQ(members.begin()->first.text, "k0");
  EXPECT_EQ(std::prev(members.end())->first.text, "k" + std::to_string(kMembers - 1));
}

// An object filled without searches (as the parser fills one) and walked, copied or searched
// a few times hashes no name: it has no index. Searched more, it makes one, and from then on
// every search finds its member at once, the members added later too.
TEST(JsonMembersTest, AnIndexIsMadeOnlyForAnObjectSearchedAgainAndAgain) {
  constexpr size_t kMembers = 10'000;
  size_t comparisons = 0, hashes = 0;
  auto name = [&](size_t i) { return CountedName{"k" + std::to_string(i), &comparisons, &hashes}; };
  Members<CountedName, int> members;
  for (size_t i = 0; i < kMembers; ++i) members.AppendUnique(name(i), static_cast<int>(i));
  size_t sum = 0;
  for (const auto& member : Members<CountedName, int>(members)) sum += static_cast<size_t>(member.second);
  EXPECT_EQ(sum, kMembers * (kMembers - 1) / 2);
  for (uint32_t i = 0; i < kSearchesBeforeIndex; ++i) EXPECT_EQ(members.count(name(kMembers + i)), 0u);
  EXPECT_EQ(hashes, 0u);
  EXPECT_EQ(comparisons, kSearchesBeforeIndex * kMembers);

  comparisons = 0;
  for (size_t i = 0; i < kMembers; ++i) ASSERT_EQ(members.find(name(i))->second, static_cast<int>(i));
  members.AppendUnique(name(kMembers), -1);
  members[name(kMembers + 1)] = -2;
  EXPECT_EQ(members.find(name(kMembers))->second, -1);
  EXPECT_EQ(members.find(name(kMembers + 1))->second, -2);
  EXPECT_LT(comparisons, 3 * kMembers);
  EXPECT_GE(hashes, kMembers);
}

// Objects of every size around the one where the index starts, changed at random and compared
// after each step with a plain list of the members in the order they were added. Each starts
// empty, or parsed with every name, so with no index until the changes have searched it enough.
TEST(JsonMembersTest, AnObjectKeepsItsOrderAndFindsEveryMemberThroughAddsAndErases) {
  std::mt19937 random(7);
  for (size_t names : {size_t{3}, kIndexedFrom, kIndexedFrom + 1, size_t{40}, size_t{300}})
  for (bool parsed : {false, true}) {
    SCOPED_TRACE(std::to_string(names) + (parsed ? " parsed" : " built"));
    Json object = Json::object();
    std::vector<std::pair<std::string, int>> expected;
    if (parsed) {
      std::map<std::string, int> sorted;
      for (size_t i = 0; i < names; ++i) sorted["n" + std::to_string(i)] = -static_cast<int>(i);
      object = *Parse(Dump(Json(sorted)));
      expected.assign(sorted.begin(), sorted.end());
    }
    for (int step = 0; step < 2000; ++step) {
      const std::string key = "n" + std::to_string(random() % names);
      auto at = std::find_if(expected.begin(), expected.end(), [&](const auto& m) { return m.first == key; });
      switch (random() % 4) {
        case 0:
          object.erase(key);
          if (at != expected.end()) expected.erase(at);
          break;
        case 1:
          if (auto it = object.find(key); it != object.end()) object.erase(it);
          if (at != expected.end()) expected.erase(at);
          break;
        default:
          object[key] = step;
          if (at != expected.end()) at->second = step;
          else expected.emplace_back(key, step);
      }
      ASSERT_EQ(object.size(), expected.size()) << "step " << step;
    }
    std::vector<std::pair<std::string, int>> got;
    for (auto it = object.begin(); it != object.end(); ++it) got.emplace_back(it.key(), it.value().get<int>());
    EXPECT_EQ(got, expected);
    for (const auto& [key, value] : expected) EXPECT_EQ(object.at(key), value) << key;
    for (size_t i = 0; i < names; ++i) {
      const std::string key = "n" + std::to_string(i);
      const bool there = std::any_of(expected.begin(), expected.end(), [&](const auto& m) { return m.first == key; });
      EXPECT_EQ(object.contains(key), there) << key;
    }
    const Json copy = object;
    EXPECT_EQ(copy, object);
    EXPECT_EQ(copy.find(expected.empty() ? "none" : expected.back().first) != copy.end(), !expected.empty());
  }
}

// The names of an object in order, with a member of each name found through find.
std::vector<std::string> NamesFound(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) {
    EXPECT_EQ(object.find(it.key()), it) << it.key();
    names.push_back(it.key());
  }
  return names;
}

std::string WideObjectText(size_t members) {
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text;
}

// The value model's own parser, on either side of the index: a repeated name keeps the place of
// its first appearance and the value of its last.
TEST(JsonMembersTest, ARepeatedNameWhileParsingKeepsTheFirstPlaceAndTheLastValue) {
  for (size_t before : {size_t{1}, kIndexedFrom + 4}) {
    SCOPED_TRACE(before);
    const Json object = Json::parse(WideObjectText(before) + R"("x":"first","last":1,"x":"second","m0":"again"})");
    std::vector<std::string> want;
    for (size_t i = 0; i < before; ++i) want.push_back("m" + std::to_string(i));
    want.insert(want.end(), {"x", "last"});
    EXPECT_EQ(NamesFound(object), want);
    EXPECT_EQ(object["x"], "second");
    EXPECT_EQ(object["m0"], "again");
  }
}

// A copy or a move carries its own index: changing one object never moves what another finds.
TEST(JsonMembersTest, CopiesAndMovesFindTheirOwnMembers) {
  Json original = Json::parse(WideObjectText(40) + R"("end":true})");
  const std::vector<std::string> names = NamesFound(original);
  Json copy = original;
  Json assigned;
  assigned = copy;
  original.erase("m3");
  original.erase(original.begin());
  original["new"] = 1;
  EXPECT_EQ(NamesFound(copy), names);
  EXPECT_EQ(NamesFound(assigned), names);
  EXPECT_FALSE(copy.contains("new"));

  Json moved = std::move(copy);
  EXPECT_EQ(NamesFound(moved), names);
  auto& emptied = moved.get_ref<Json::object_t&>();
  Json::object_t taken = std::move(emptied);
  EXPECT_EQ(taken.size(), names.size());
  EXPECT_EQ(emptied.find("m7"), emptied.end());
  for (size_t i = 0; i < 2 * kIndexedFrom; ++i) emptied["again" + std::to_string(i)] = i;
  EXPECT_EQ(NamesFound(moved).size(), 2 * kIndexedFrom);
  EXPECT_NE(taken.find("m39"), taken.end());

  // Members copied over another object's, given room for many more, then grown past them.
  Json roomy = Json::object();
  roomy["old"] = 1;
  roomy.get_ref<Json::object_t&>() = taken;
  roomy.get_ref<Json::object_t&>().reserve(1000);
  for (int i = 0; i < 900; ++i) roomy["grown" + std::to_string(i)] = i;
  EXPECT_EQ(NamesFound(roomy).size(), names.size() + 900);
  EXPECT_FALSE(roomy.contains("old"));
}

// Readers on several threads may share a parsed object: the first searches that make its index
// race, one index is kept, and every reader finds every member.
TEST(JsonMembersTest, ReadersSharingAnObjectMakeItsIndexTogether) {
  constexpr size_t kMembers = 2000;
  const Json object = *Parse(WideObjectText(kMembers) + R"("end":true})");
  std::vector<std::thread> readers;
  std::atomic<size_t> found = 0;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (size_t i = 0; i < kMembers; ++i) {
        const size_t n = (i * 7 + static_cast<size_t>(t)) % kMembers;
        if (auto it = object.find("m" + std::to_string(n)); it != object.end() && *it == n) ++found;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(found, 4 * kMembers);
}

TEST(JsonSetMembersTest, ReplacesInPlaceAppendsInOrderAndLeavesOutRefusedNames) {
  auto keys = [](const Json& object) {
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + "=" + Dump(it.value()) + " ";
    return out;
  };
  struct Case {
    std::string name;
    Json into, from;
    std::string want;
  } cases[] = {
      {"new names follow in from's order", Json{{"b", 1}, {"a", 2}}, Json{{"z", 3}, {"c", 4}}, "b=1 a=2 z=3 c=4 "},
      {"known names keep their place", Json{{"b", 1}, {"a", 2}, {"c", 3}}, Json{{"c", 30}, {"b", 10}, {"d", 4}},
       "b=10 a=2 c=30 d=4 "},
      {"left out by keep", Json{{"a", 1}}, Json{{"a", 9}, {"skip_me", 2}, {"b", 3}}, "a=9 b=3 "},
      {"into that is no object", Json::array({1}), Json{{"a", 1}}, "a=1 "},
      {"from that is no object", Json{{"a", 1}}, Json("text"), "a=1 "},
  };
  for (auto& c : cases) {
    SetMembers(c.into, std::move(c.from), [](std::string_view name) { return !name.starts_with("skip"); });
    EXPECT_EQ(keys(c.into), c.want) << c.name;
  }
  // Many members on both sides, into searched before (indexed) or just parsed (not yet): every
  // one lands once, the values taken rather than copied.
  for (bool parsed : {false, true}) {
    SCOPED_TRACE(parsed ? "parsed" : "built");
    Json into = Json::object(), from = Json::object();
    for (int i = 0; i < 50'000; ++i) into["k" + std::to_string(i)] = i;
    if (parsed) into = *Parse(Dump(into));
    for (int i = 25'000; i < 75'000; ++i) from["k" + std::to_string(i)] = std::string(8, 'v');
    SetMembers(into, std::move(from));
    ASSERT_EQ(into.size(), 75'000u);
    EXPECT_EQ(into["k24999"], 24999);
    EXPECT_EQ(into["k25000"], "vvvvvvvv");
    EXPECT_EQ(std::prev(into.end()).key(), "k74999");
  }
}

TEST(JsonValuesTest, ValuesAreCountedAsTheParserReadsThem) {
  struct Case {
    std::string text;
    size_t values;  // the least limit the text is within
  } cases[] = {
      {"0", 1},
      {"\"text\"", 1},
      {"[]", 1},
      {"{}", 1},
      {"[1,[2,3],{}]", 6},
      {"{\"a\":1,\"b\":{\"c\":[null,true]}}", 6},  // names are no values
      {"[\"\xff\",[],[]]", 4},                       // an invalid byte read as U+FFFD
      {"[\"\\ud800\",[]]", 3},                      // so is a lone surrogate
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ValuesWithin(c.text, c.values)) << c.text;
    EXPECT_FALSE(ValuesWithin(c.text, c.values - 1)) << c.text;
  }
  // Text that is no JSON is the parser's to refuse, once what was read is within the limit.
  EXPECT_TRUE(ValuesWithin("[1,2,3", 4));
  EXPECT_FALSE(ValuesWithin("[1,2,3", 3));
  EXPECT_TRUE(ValuesWithin("not json", 0));
  // So is a document nested past the parser's depth, however many values it holds before that.
  const std::string deep(static_cast<size_t>(kMaxDepth) + 1, '[');
  EXPECT_TRUE(ValuesWithin(deep, static_cast<size_t>(kMaxDepth)));
  EXPECT_FALSE(Parse(deep));
}

}  // namespace
}  // namespace orv::json
