/*
 * Turns an agent's permission requests and elicitation forms into one JSON shape, a list of
 * questions with id, header, text and options, and turns the user's answers back. Permission
 * requests pass through NormalizeLegacyQuestion, which accepts many spellings of the same key,
 * while form fields take their options from SchemaOptions. On the way back, ChooseQuestionOption
 * maps an answer to a permission option's id and CoerceElicitationAnswers converts answers to the
 * schema's types. TextForm ties both directions together: labels and comparisons use it, so the
 * number 2 offered as an option still matches the answer "2". No state is kept between calls.
 */
#include "modules/agent/runtime/acp/questions.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/strings.h"

namespace orv::agent::acp {

namespace {

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits number at most 17 and the fixed form is used only for exponents from -4 to 5,
  // so both results fit easily. Widening that range needs a larger buffer, because 1e300 in fixed
  // form has 301 digits.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);  // shortest digits
  std::string text(buf, sci.ptr);
  // Reads the exponent behind the 'e', sign included. 250000.0 prints as "2.5e+05", gives 5 and
  // comes out as "250000"; 1000000.0 gives 6 and stays "1e+06".
  const int exp = std::atoi(text.c_str() + text.find('e') + 1);
  if (d != 0 && (exp < -4 || exp >= 6)) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The first key present with a value whose text form is not blank, trimmed.
std::string FirstString(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = Member(obj, key);
    if (v.is_null()) continue;
    std::string text = str::Trim(TextForm(v));
    // A blank value does not end the search: {"label": " ", "name": "A"} gives "A".
    if (!text.empty()) return text;
  }
  return "";
}

// The first key present and not null; null when none is.
Json FirstPresent(const Json& obj, std::initializer_list<std::string_view> keys) {
  // An empty string, 0 or false counts as present here, unlike in FirstString, so an option whose
  // value is 0 keeps it.
  for (auto key : keys)
    if (const Json& v = Member(obj, key); !v.is_null()) return v;
  return nullptr;
}

Json ObjectOrEmpty(const Json& v) { return v.is_object() ? v : Json::object(); }

// Brings options to label/value form; anything but an array gives an empty list. Values keep their
// JSON type, so ["a", 2] becomes label "a" with value "a" and label "2" with the number 2.
Json NormalizeQuestionOptions(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (element.is_object()) {
      // The value keys come last, as a fallback: {"value": 3} is labelled "3", while {"label":
      // "Three", "value": 3} is labelled "Three". In the other direction, an option without a
      // value takes its label as the value.
      std::string label = FirstString(element, {"label", "Label", "header", "Header", "title", "Title", "name", "Name",
                                                "text", "Text", "option", "Option", "value", "Value", "const"});
      const Json v = FirstPresent(element, {"value", "Value", "const"});
      Json option = {{"label", label}, {"value", v.is_null() ? Json(label) : v}};
      option["description"] = FirstString(element, {"description", "Description"});
      out.push_back(std::move(option));
    } else {
      out.push_back(Json{{"label", TextForm(element)}, {"value", element}});
    }
  }
  return out;
}

// Builds one question from loosely spelled input, or nothing when no question text is found.
// position counts from 0 and only fills gaps: at position 0 a missing id becomes "question_1". A
// lone title serves as both question and header.
std::optional<Json> NormalizeLegacyQuestion(const Json& input, size_t position) {
  std::string question = FirstString(input, {"question", "Question", "text", "Text", "title", "Title"});
  if (question.empty()) return std::nullopt;
  std::string id = FirstString(input, {"id", "ID", "key", "Key"});
  if (id.empty()) id = fmt::format("question_{}", position + 1);
  std::string header = FirstString(input, {"header", "Header", "title", "Title"});
  if (header.empty()) header = fmt::format("问题 {}", position + 1);
  bool multi = false;
  // One true flag under any of these spellings is enough. Only real booleans count; the string
  // "true" does not.
  for (auto key : {"multiSelect", "MultiSelect", "multi_select", "multi", "Multi"})
    if (const Json& v = Member(input, key); v.is_boolean() && v.get<bool>()) multi = true;
  return Json{{"id", id},
              {"header", header},
              {"question", question},
              {"options", NormalizeQuestionOptions(FirstPresent(input, {"options", "Options"}))},
              {"multiSelect", multi},
              {"required", true}};
}

// Only string ids count, and a string "optionId" wins even when it is empty. "" therefore means
// there is no usable id.
std::string OptionID(const Json& option) {
  if (const Json& v = Member(option, "optionId"); v.is_string()) return v.get<std::string>();
  if (const Json& v = Member(option, "option_id"); v.is_string()) return v.get<std::string>();
  return "";
}

// has tells an option whose name is an empty string from one with no name at all; the returned
// text is "" in both cases.
std::string OptionName(const Json& option, bool* has) {
  *has = true;
  if (const Json& v = Member(option, "name"); v.is_string()) return v.get<std::string>();
  if (const Json& v = Member(option, "title"); v.is_string()) return v.get<std::string>();
  *has = false;
  return "";
}

// Offers the permission options themselves as choices. The option id becomes the value, so an
// answer carrying that value is matched directly by id in ChooseQuestionOption.
Json PermissionOptionsAsQuestionOptions(const Json& options) {
  Json out = Json::array();
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    std::string value = OptionID(o);
    bool has = false;
    std::string label = OptionName(o, &has);
    out.push_back(Json{{"label", has ? label : value}, {"value", value}});
  }
  return out;
}

// Takes the first non-blank text among the tool call's content items. Within an item, text nested
// under "content" goes before text held directly.
std::string PermissionQuestionHeader(const Json& tool_call, const std::string& fallback) {
  const Json& content = Member(tool_call, "content");
  if (content.is_array()) {
    for (const auto& element : content) {
      std::string text = str::Trim(StringMember(Member(element, "content"), "text"));
      if (text.empty()) text = str::Trim(StringMember(element, "text"));
      if (!text.empty()) return text;
    }
  }
  return fallback;
}

// Plain, case-sensitive substring search, so the caller passes a title that is already lower case.
bool ContainsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// Derives the choices of a form field from oneOf, then enum, then the boolean type. A field with
// none of these gets an empty list.
Json SchemaOptions(const Json& source) {
  Json out = Json::array();
  const Json& one_of = Member(source, "oneOf");
  // A non-empty oneOf settles the matter. Entries without "const" are skipped, and enum is not
  // consulted even if nothing remains.
  if (one_of.is_array() && !one_of.empty()) {
    for (const auto& element : one_of) {
      if (!element.is_object() || !element.contains("const")) continue;
      const Json& c = element.at("const");
      const Json& title = Member(element, "title");
      out.push_back(Json{{"label", title.is_string() ? title.get<std::string>() : TextForm(c)},
                         {"value", c},
                         {"description", StringMember(element, "description")}});
    }
    return out;
  }
  Json values = Json::array();
  if (const Json& e = Member(source, "enum"); e.is_array() && !e.empty()) {
    values = e;
  } else if (str::ToLower(StringMember(source, "type")) == "boolean") {
    values = Json::array({true, false});
  }
  for (const auto& v : values) {
    std::string label = v.is_boolean() ? (v.get<bool>() ? "是" : "否") : TextForm(v);
    out.push_back(Json{{"label", label}, {"value", v}});
  }
  return out;
}

// Converts by way of the value's text, so 3 and "3" take the same path. It never fails: what does
// not convert is returned as it came. A missing type counts as "string", and for that type the
// value is passed through, so a number stays a number.
Json CoerceSchemaValue(const Json& property, const Json& value) {
  const Json& t = Member(property, "type");
  const std::string type = str::ToLower(t.is_string() ? t.get<std::string>() : "string");
  const std::string text = TextForm(value);
  if (type == "number") {
    if (text.empty()) return value;
    // strtod sets errno on a range error but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    bool decimal = text.find_first_of("xXnN") == std::string::npos;  // no hex, inf or nan forms
    // The end check demands that the whole text was read, which turns away "12abc".
    if (errno == 0 && end == text.c_str() + text.size() && decimal && std::isfinite(d)) return d;
    return value;
  }
  if (type == "integer") {
    // Checking the characters first keeps out leading spaces, "1e3" and "3.5"; the end check below
    // then rejects "1-2". The float 3.0 has the text "3" and so becomes the integer 3.
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return value;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end == text.c_str() + text.size()) return static_cast<int64_t>(n);
    return value;
  }
  if (type == "boolean") {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
      if (text == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
      if (text == f) return false;
    return value;
  }
  if (type == "object") {
    if (value.is_object()) return value;
    // An object may arrive as a string of JSON: "{\"a\":1}" becomes an object, while text that
    // parses to something else is left alone.
    auto parsed = json::Parse(text);
    if (parsed && parsed->is_object()) return *parsed;
    return value;
  }
  if (type == "array") {
    // Each element is converted by the items schema, and one that fails stays in its place. A
    // single value is wrapped: "5" with integer items becomes [5].
    Json items = ObjectOrEmpty(Member(property, "items"));
    Json out = Json::array();
    if (value.is_array()) {
      for (const auto& v : value) out.push_back(CoerceSchemaValue(items, v));
    } else {
      out.push_back(CoerceSchemaValue(items, value));
    }
    return out;
  }
  return value;
}

}  // namespace

std::string TextForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  // A whole float loses its fraction here: 5.0 gives "5", the same text as the integer 5, so the
  // two compare equal.
  if (value.is_number_float()) return FloatText(value.get<double>());
  if (value.is_null()) return "";
  return json::Dump(value);
}

// Recognises three shapes, tried in this order: a "questions" list, a select or confirm dialog,
// and a single "question". Once "questions" is present the other two are not tried, even if it
// yields nothing.
std::optional<Json> NormalizePermissionQuestion(const Json& tool_call, const Json& options) {
  const Json raw = ObjectOrEmpty(Member(tool_call, "rawInput"));
  const std::string title = str::ToLower(str::Trim(StringMember(tool_call, "title")));
  const std::string call_id = str::ToLower(str::Trim(StringMember(tool_call, "toolCallId")));
  const std::string method = str::ToLower(str::Trim(StringMember(raw, "method")));
  const Json raw_questions = FirstPresent(raw, {"questions", "Questions"});
  const bool has_question = !Member(raw, "question").is_null() || !Member(raw, "Question").is_null();
  const Json raw_options = FirstPresent(raw, {"options", "Options"});
  const bool options_given = raw_options.is_array() && !raw_options.empty();

  const bool select_form =
      (call_id.starts_with("pi-ui-") || title.find("pi ") != std::string::npos) && (method == "select" || method == "confirm");
  // The bare word counts only as the whole title, since a substring test for it would also match
  // "task".
  const bool asking_form = call_id.starts_with("ask-") || title == "ask" ||
                           ContainsAny(title, {"askuserquestion", "ask user", "clarify", "提问", "询问"});

  Json list = Json::array();
  if (!raw_questions.is_null()) {
    if (raw_questions.is_array()) {
      // The index is the place in the original list, so a skipped entry leaves a gap: if the
      // second has no text, the third is still "question_3".
      for (size_t i = 0; i < raw_questions.size(); ++i)
        if (auto q = NormalizeLegacyQuestion(ObjectOrEmpty(raw_questions[i]), i)) list.push_back(std::move(*q));
    }
  } else if (select_form) {
    // The title above was lower-cased for matching; the one shown to the user keeps its case.
    const Json& sent_title = Member(tool_call, "title");
    // The question's id is the trimmed, lower-cased call id, and answers are looked up under that
    // spelling. An empty one becomes "question_1".
    Json input = {{"id", call_id}};
    input["header"] = Member(raw, "title").is_string() ? Member(raw, "title")
                      : sent_title.is_string()          ? sent_title
                                                        : Json("问题");
    input["question"] = Member(raw, "message").is_string() ? Member(raw, "message")
                        : sent_title.is_string()            ? sent_title
                                                            : Json("请选择");
    // A dialog without options of its own, as a confirm may be, offers the permission options
    // instead.
    input["options"] = options_given ? raw_options : PermissionOptionsAsQuestionOptions(options);
    if (auto q = NormalizeLegacyQuestion(input, 0)) list.push_back(std::move(*q));
  } else if (has_question && (asking_form || options_given)) {
    Json input = raw;
    // If the content and the raw id give no text either, NormalizeLegacyQuestion goes on to
    // "Header", a title and finally a numbered header.
    if (str::Trim(StringMember(raw, "header")).empty())
      input["header"] = PermissionQuestionHeader(tool_call, StringMember(raw, "id"));
    if (auto q = NormalizeLegacyQuestion(input, 0)) list.push_back(std::move(*q));
  }
  if (list.empty()) return std::nullopt;
  // A permission reply names a single option, and ChooseQuestionOption reads only the first of
  // several answers, so multiple choice is turned off.
  for (auto& q : list) q["multiSelect"] = false;
  return Json{{"questions", std::move(list)}};
}

// Makes one question per schema property. The property name becomes the question id, which
// CoerceElicitationAnswers later uses to find the property again.
Result<Json> NormalizeElicitationQuestions(const Json& params, const Json& schema) {
  const Json& t = Member(schema, "type");
  if (str::ToLower(t.is_string() ? t.get<std::string>() : "object") != "object")
    return Fail("ACP elicitation 仅支持 object 表单", ErrorCode::kInvalid);
  const Json properties = ObjectOrEmpty(Member(schema, "properties"));
  if (properties.empty()) return Fail("ACP elicitation 表单没有可填写字段", ErrorCode::kInvalid);
  std::set<std::string> required;
  if (const Json& r = Member(schema, "required"); r.is_array())
    for (const auto& name : r)
      if (name.is_string()) required.insert(name.get<std::string>());
  const Json& m = Member(params, "message");
  const std::string message = m.is_string() ? m.get<std::string>() : "请补充以下信息";

  std::map<std::string, Json> sorted;  // byte order of names
  for (auto it = properties.begin(); it != properties.end(); ++it) sorted.emplace(it.key(), it.value());
  Json questions = Json::array();
  for (const auto& [name, value] : sorted) {
    const Json property = ObjectOrEmpty(value);
    const Json& pt = Member(property, "type");
    const std::string kind = str::ToLower(pt.is_string() ? pt.get<std::string>() : "string");
    const Json& title = Member(property, "title");
    std::string question = StringMember(property, "description");
    if (question.empty()) {
      // With a single field the form's message is the question itself: message "How old are you?"
      // and one bare property "age" give that text under the header "age". With more fields, each
      // falls back to its own title or name.
      if (properties.size() == 1) question = message;
      else question = title.is_string() ? title.get<std::string>() : name;
    }
    // An array field becomes a multiple choice, and its choices come from the items schema rather
    // than from the property.
    questions.push_back(Json{{"id", name},
                             {"header", title.is_string() ? title.get<std::string>() : name},
                             {"question", question},
                             {"options", SchemaOptions(kind == "array" ? ObjectOrEmpty(Member(property, "items")) : property)},
                             {"multiSelect", kind == "array"},
                             {"required", required.contains(name)}});
  }
  return Json{{"message", message}, {"questions", std::move(questions)}};
}

std::string ChoosePermissionOption(const Json& options, bool approved) {
  if (!options.is_array()) return "";
  const std::string_view prefix = approved ? "allow" : "reject";
  for (const auto& option : options) {
    // The prefix covers kinds such as "allow_once" and "allow_always". List order decides between
    // them, so the agent's first fitting option wins.
    if (StringMember(option, "kind").starts_with(prefix)) return StringMember(option, "optionId");
  }
  return "";
}

// Matches in two passes: first against the ids and names of the permission options, then by
// position among the question's own options.
std::string ChooseQuestionOption(const Json& questions, const std::string& question_id, const Json& options,
                                 const Json& answers) {
  if (!answers.is_object() || answers.empty()) return "";
  const Json& list = Member(questions, "questions");
  if (!list.is_array() || list.empty()) return "";
  // An unknown question_id leaves the first question chosen; if several share the id, the last of
  // them is taken.
  const Json* question = &list[0];
  if (!question_id.empty())
    for (const auto& q : list)
      if (StringMember(q, "id") == question_id) question = &q;

  // Answers may be keyed by the question's id or, failing that, by its header.
  Json answer = Member(answers, StringMember(*question, "id"));
  if (answer.is_null()) answer = Member(answers, StringMember(*question, "header"));
  if (answer.is_array()) {
    if (answer.empty()) return "";
    // Only the first answer counts. It is copied out before the array that holds it is
    // overwritten.
    answer = Json(answer[0]);
  }
  if (answer.is_null()) return "";
  const std::string text = str::Trim(TextForm(answer));
  if (text.empty()) return "";

  const Json permission = options.is_array() ? options : Json::array();
  for (const auto& option : permission) {
    const std::string id = OptionID(option);
    bool has = false;
    const std::string name = str::Trim(OptionName(option, &has));
    // The last test lets a short answer match a longer name: "Allow" matches "Allow - this time
    // only".
    if ((!id.empty() && text == id) || (has && (text == name || name.starts_with(text + " -")))) return id;
  }
  // For the second pass, options that refuse are left out and the rest keep their order. An option
  // without a kind counts as allowing.
  Json allowing = Json::array();
  for (const auto& option : permission) {
    const std::string kind = str::ToLower(StringMember(option, "kind"));
    if (kind.find("reject") == std::string::npos && kind.find("deny") == std::string::npos) allowing.push_back(option);
  }
  const Json& own = Member(*question, "options");
  if (own.is_array()) {
    for (size_t k = 0; k < own.size(); ++k) {
      const Json& label = Member(own[k], "label");
      const bool match = TextForm(Member(own[k], "value")) == text || (label.is_string() && label.get<std::string>() == text);
      // The question's k-th option stands for the k-th allowing one. With own options A and B and
      // permission options reject, x and y, the answer B has k = 1 and gives y. A match beyond the
      // end of the allowing list gives no id.
      if (match && allowing.size() > k) return OptionID(allowing[k]);
    }
  }
  return "";
}

Json CoerceElicitationAnswers(const Json& schema, const Json& answers) {
  Json out = Json::object();
  if (!answers.is_object()) return out;
  const Json properties = ObjectOrEmpty(Member(schema, "properties"));
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    auto property = properties.find(it.key());
    if (property == properties.end()) {
      out[it.key()] = it.value();
    } else {
      // A property whose schema is not an object counts as an empty schema, hence as a string, and
      // its answer passes unchanged.
      out[it.key()] = CoerceSchemaValue(ObjectOrEmpty(*property), it.value());
    }
  }
  return out;
}

}  // namespace orv::agent::acp
