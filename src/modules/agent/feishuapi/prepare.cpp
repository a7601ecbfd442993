/*
 * Turns a tool's loosely shaped arguments into the path, query and body its endpoint expects.
 * PrepareCallParams first merges the alternative argument names, then moves misplaced path
 * parameters out of the query, and only then applies the fixes tied to a tool's path or name. The
 * docx normalisation runs last and walks the whole body recursively, so it sees the body in its
 * final shape. The arguments themselves are left untouched; the changes are made to copies.
 */
#include "modules/agent/feishuapi/prepare.h"

#include <algorithm>
#include <set>
#include <utility>

#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

// The argument when it is an object, else an empty one.
Json CallMap(const Json& arguments, std::string_view key) {
  const Json* v = ObjectMember(arguments, key);
  return v ? *v : Json::object();
}

// On a shared key the second map wins: first {"a":1,"b":1} with second {"a":2} gives
// {"a":2,"b":1}.
Json MergeCallMaps(const Json& arguments, std::string_view first, std::string_view second) {
  Json merged = CallMap(arguments, first);
  const Json later = CallMap(arguments, second);
  for (auto it = later.begin(); it != later.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

bool NonEmptyObject(const Json* v) { return v && v->is_object() && !v->empty(); }

// An empty or missing body falls back to data, and with neither the result is null. A sole "data"
// wrapper is then taken off, one layer only: body {"data":{"x":1}} becomes {"x":1}, while
// {"data":{"x":1},"y":2} stays whole.
Json ChooseBody(const Json& arguments) {
  const Json* body = ObjectMember(arguments, "body");
  Json chosen;
  if (NonEmptyObject(body)) {
    chosen = *body;
  } else if (const Json* data = ObjectMember(arguments, "data")) {
    chosen = *data;
  }
  if (chosen.is_object() && chosen.size() == 1) {
    const Json* inner = ObjectMember(chosen, "data");
    // inner points into chosen, so its value is copied out before the assignment destroys what it
    // points to.
    if (NonEmptyObject(inner)) chosen = Json(*inner);
  }
  return chosen;
}

// A bitable batch create given as records [{"fields": {...}}] in the column shape the endpoint
// takes: {"fields": [names sorted], "rows": [[values in that order, null where missing]]}.
Json NormalizeBitableBatchCreateBody(Json body) {
  if (!body.is_object()) return body;
  auto records = body.find("records");
  if (records == body.end() || !records->is_array() || records->empty()) return body;
  // These pointers refer into body's own records, so body must not change until the rows are
  // built.
  std::vector<const Json*> collected;
  std::set<std::string> names;
  for (const auto& record : *records) {
    const Json* fields = ObjectMember(record, "fields");
    // A record without fields produces no row, so row numbers can differ from record numbers.
    if (!NonEmptyObject(fields)) continue;
    collected.push_back(fields);
    for (auto it = fields->begin(); it != fields->end(); ++it) names.insert(it.key());
  }
  if (collected.empty()) return body;
  Json rows = Json::array();
  // The sorted set of names fixes the column order. Records with fields {"b":1} and {"a":2} give
  // fields ["a","b"] and rows [[null,1],[2,null]].
  for (const Json* fields : collected) {
    Json row = Json::array();
    for (const auto& name : names) {
      auto it = fields->find(name);
      row.push_back(it == fields->end() ? Json(nullptr) : *it);
    }
    rows.push_back(std::move(row));
  }
  return {{"fields", Json(std::vector<std::string>(names.begin(), names.end()))}, {"rows", std::move(rows)}};
}

// The block's content object moved under the key its block type needs ("heading2" for type 4).
void NormalizeDocxBlock(Json& block) {
  auto type = block.find("block_type");
  const int64_t t = type != block.end() && type->is_number() ? IntValue(*type) : 0;
  std::string expected;
  // Types 3 to 11 map to heading1 to heading9, hence t - 2. Types outside 3 to 13 leave the block
  // as it is.
  if (t >= 3 && t <= 11) expected = "heading" + std::to_string(t - 2);
  else if (t == 12) expected = "bullet";
  else if (t == 13) expected = "ordered";
  else return;
  // Content already under the right key wins, and any other content key is then left alone. A null
  // there counts as missing and gets overwritten below.
  if (auto it = block.find(expected); it != block.end() && !it->is_null()) return;
  static constexpr std::string_view kContentKeys[] = {"text",     "heading1", "heading2", "heading3",
                                                      "heading4", "heading5", "heading6", "heading7",
                                                      "heading8", "heading9", "bullet",   "ordered"};
  for (auto key : kContentKeys) {
    auto it = block.find(key);
    if (it == block.end() || it->is_null()) continue;
    // Moved out before the erase, which invalidates the iterator, and before the insertion under
    // the new key.
    Json content = std::move(*it);
    block.erase(it);
    block[expected] = std::move(content);
    return;
  }
}

int64_t TextStyleFieldCode(std::string_view name) {
  static constexpr std::pair<std::string_view, int64_t> kCodes[] = {
      {"align", 1}, {"done", 2}, {"folded", 3}, {"language", 4}, {"wrap", 5}, {"background_color", 6},
      {"indentation_level", 7}};
  for (const auto& [key, code] : kCodes)
    if (key == name) return code;
  return 0;
}

void NormalizeTextStyleFields(Json& request) {
  auto it = request.find("fields");
  if (it == request.end()) return;
  Json list = Json::array();
  if (it->is_array()) {
    list = *it;
  } else if (it->is_string()) {
    // Splits on commas, blanks and bars, and runs of separators yield no empty names: "align,
    // done|wrap" becomes align, done and wrap, which the loop below turns into 1, 2 and 5.
    std::string part;
    for (char c : it->get<std::string>()) {
      if (c == ',' || c == ' ' || c == '|') {
        if (!part.empty()) list.push_back(std::move(part));
        // A moved-from string has an unspecified value, so it is cleared before the next name is
        // collected.
        part.clear();
      } else {
        part.push_back(c);
      }
    }
    if (!part.empty()) list.push_back(std::move(part));
  } else {
    return;
  }
  for (auto& element : list) {
    if (!element.is_string()) continue;
    // Code 0 means an unknown name, which stays in the list as text. Elements that are already
    // numbers were skipped above.
    if (int64_t code = TextStyleFieldCode(str::ToLower(str::TrimView(element.get<std::string>())))) element = code;
  }
  *it = std::move(list);
}

void NormalizeDocxValue(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) NormalizeDocxValue(element);
    return;
  }
  if (!value.is_object()) return;
  NormalizeDocxBlock(value);
  if (auto run = value.find("text_run"); run != value.end() && NonEmptyObject(&*run)) {
    // Flags the caller set are kept and only absent ones become false; a style that is not an
    // object is replaced by the five defaults.
    Json style = Json::object();
    if (auto s = run->find("text_element_style"); s != run->end() && s->is_object()) style = *s;
    for (const char* flag : {"bold", "inline_code", "italic", "strikethrough", "underline"})
      if (!style.contains(flag)) style[flag] = false;
    (*run)["text_element_style"] = std::move(style);
  }
  if (auto update = value.find("update_text_style"); update != value.end() && NonEmptyObject(&*update))
    NormalizeTextStyleFields(*update);
  // Descends after the renaming above, so content moved to a new key is visited there. Blocks are
  // thus found at any depth, for instance inside a children list.
  for (auto& [key, member] : value.items()) NormalizeDocxValue(member);
}

}  // namespace

// "/documents/:document_id/blocks/:block_id" gives document_id and block_id, in path order. A
// colon not followed by a valid first character is passed over.
std::vector<std::string> CallPathParamNames(std::string_view path) {
  std::vector<std::string> names;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != ':' || i + 1 >= path.size() || !IsPlaceholderStart(path[i + 1])) continue;
    size_t end = i + 1;
    while (end < path.size() && IsPlaceholderChar(path[end])) ++end;
    names.emplace_back(path.substr(i + 1, end - i - 1));
    // Stops one short because the loop's own increment then lands on the character after the name.
    i = end - 1;
  }
  return names;
}

CallParams PrepareCallParams(const Json& arguments, const ToolDefinition& tool) {
  CallParams p;
  p.path = MergeCallMaps(arguments, "path_params", "path");
  p.query = MergeCallMaps(arguments, "query_params", "query");
  p.body = ChooseBody(arguments);

  for (const auto& name : CallPathParamNames(tool.path)) {
    // A value already in path wins, and a query parameter of the same name then stays in the
    // query.
    if (p.path.contains(name) || !p.query.contains(name)) continue;
    p.path[name] = std::move(p.query[name]);
    p.query.erase(name);
  }

  // Lets a caller name the top of the document by a word: the root block of a docx has the
  // document's own id. This must follow the loop above, since either id may have arrived through
  // the query.
  if (tool.path.find("/open-apis/docx/v1/documents/:document_id/blocks/:block_id") != std::string::npos) {
    const std::string block = str::ToLower(str::TrimView(StringValue(p.path, "block_id")));
    auto document = p.path.find("document_id");
    if ((block == "document" || block == "root" || block == "page" || block == "doc") && document != p.path.end() &&
        !document->is_null())
      p.path["block_id"] = *document;
  }

  if (tool.path.ends_with("/children/batch_delete")) {
    if (!p.query.contains("document_revision_id")) p.query["document_revision_id"] = -1;
    // Only an empty or non-object body is rebuilt, from indexes given directly among the
    // arguments. With neither index there, an empty object is sent.
    if (!p.body.is_object() || p.body.empty()) {
      p.body = Json::object();
      for (const char* key : {"start_index", "end_index"})
        if (arguments.is_object() && arguments.contains(key)) p.body[key] = arguments[key];
    }
  }

  if (tool.name == "lark_bitable_table_create" && p.body.is_object()) p.body.erase("default_view_name");
  if (tool.name == "lark_bitable_record_batch_create") p.body = NormalizeBitableBatchCreateBody(std::move(p.body));
  if (tool.path.starts_with("/open-apis/docx/")) NormalizeDocxValue(p.body);
  return p;
}

}  // namespace orv::agent::feishuapi
