/*
 * Answers lookups in the tool catalogue as JSON: modules with their tool counts, one module's
 * tools in pages, a ranked keyword search and a single tool's documentation. Filters and keywords
 * are trimmed and lower-cased, then sought as plain substrings in a lower-cased text put together
 * from each module or tool. A search first widens its keyword into terms through synonyms and
 * module aliases, and the number of terms a tool holds decides its rank. Nothing is changed or
 * cached here except the synonym table.
 */
#include "modules/agent/feishuapi/browse.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

struct Synonyms {
  std::string_view key;
  std::vector<std::string_view> words;
};

// Lookup runs one way, from key to words, and added words are not expanded in turn: 创建 brings in
// create, but create does not bring in 创建.
const std::vector<Synonyms>& SearchSynonyms() {
  static const std::vector<Synonyms> table = {
      {"创建", {"create", "add", "new", "新增"}},
      {"新增", {"create", "add", "new", "创建"}},
      {"写入", {"write", "update", "append", "values", "单元格"}},
      {"读取", {"read", "get", "query", "list"}},
      {"查询", {"query", "search", "list", "get"}},
      {"搜索", {"search", "query"}},
      {"更新", {"update", "patch"}},
      {"修改", {"update", "patch"}},
      {"删除", {"delete", "remove"}},
      {"追加", {"append"}},
      {"重命名", {"rename", "update", "patch"}},
      {"合并", {"merge"}},
  };
  return table;
}

std::string Lower(std::string_view text) { return str::ToLower(text); }

std::string ModuleHaystack(const ModuleInfo& module) {
  std::string text(module.key);
  text.append(" ").append(module.name);
  for (auto alias : module.aliases) text.append(" ").append(alias);
  return Lower(text);
}

// The blanks between the parts keep a term without blanks from matching across two of them. A tool
// whose module is not in Modules() can still be found by its own fields.
std::string ToolHaystack(const ToolDefinition& tool) {
  const ModuleInfo* module = FindModule(tool.module);
  std::string text = tool.name;
  text.append(" ").append(tool.module);
  text.append(" ").append(module ? module->name : std::string_view());
  text.append(" ").append(tool.description);
  text.append(" ").append(tool.method);
  text.append(" ").append(tool.path);
  if (module)
    for (auto alias : module->aliases) text.append(" ").append(alias);
  return Lower(text);
}

// The keyword's fields: split at blanks, tabs, line ends and the separators , ， ; ； | / 、.
std::vector<std::string> KeywordFields(std::string_view keyword) {
  static constexpr std::string_view kSeparators[] = {" ", "\t", "\r", "\n", ",", "，", ";", "；", "|", "/", "、"};
  std::vector<std::string> fields;
  std::string current;
  size_t i = 0;
  while (i < keyword.size()) {
    size_t matched = 0;
    // The full-width separators take several bytes in UTF-8, so prefixes are compared instead of
    // single characters. No separator is a prefix of another, so at most one matches.
    for (auto sep : kSeparators)
      if (keyword.substr(i).starts_with(sep)) matched = sep.size();
    if (matched > 0) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
      i += matched;
    } else {
      // Copying byte by byte keeps multi-byte characters whole, as a UTF-8 separator cannot match
      // in the middle of one.
      current.push_back(keyword[i++]);
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

Json TokenTypesJson(const std::vector<std::string>& types) {
  return types.empty() ? Json(nullptr) : Json(types);
}

Json AliasesJson(const ModuleInfo& module) {
  if (module.aliases.empty()) return nullptr;
  Json out = Json::array();
  for (auto alias : module.aliases) out.push_back(std::string(alias));
  return out;
}

}  // namespace

Json SummarizeTool(const ToolDefinition& tool) {
  return {{"name", tool.name},
          {"module", tool.module},
          {"description", tool.description},
          {"method", tool.method},
          {"path", tool.path},
          {"token_types", TokenTypesJson(tool.token_types)}};
}

// Works in two passes: exact matches of each field, then matches anywhere inside the keyword. 创建表格
// is a single field that equals no key or alias, yet the second pass finds 创建 and 表格 in it and
// adds create, add, new, 新增 and sheets.
std::vector<std::string> SearchTerms(std::string_view keyword) {
  const std::string k = Lower(str::TrimView(keyword));
  std::vector<std::string> terms;
  if (k.empty()) return terms;
  auto add = [&terms](std::string_view word) {
    std::string w = Lower(str::TrimView(word));
    // Terms stay unique because SearchAPIs ranks by how many match; a repeated term would count
    // twice.
    if (w.empty() || std::find(terms.begin(), terms.end(), w) != terms.end()) return;
    terms.push_back(std::move(w));
  };
  auto add_module = [&add](const ModuleInfo& module) {
    add(module.key);
    for (auto alias : module.aliases) add(alias);
  };
  for (const auto& field : KeywordFields(k)) {
    add(field);
    for (const auto& entry : SearchSynonyms())
      if (entry.key == field)
        for (auto word : entry.words) add(word);
    for (const auto& module : Modules()) {
      // A field that names a module exactly, by key or by one alias, brings in the key and all
      // aliases: 视图 also searches for bitable, 记录 and the rest.
      if (field == module.key) {
        add_module(module);
        continue;
      }
      for (auto alias : module.aliases)
        if (field == Lower(alias)) {
          add_module(module);
          break;
        }
    }
  }
  // Chinese keywords are often written without separators, so synonyms are also looked for within
  // the whole keyword.
  for (const auto& entry : SearchSynonyms()) {
    if (k.find(entry.key) == std::string::npos) continue;
    add(entry.key);
    for (auto word : entry.words) add(word);
  }
  // A match inside the keyword is weaker evidence, since "time" contains "im", so only the key and
  // the alias found are added, not the module's whole alias list.
  for (const auto& module : Modules()) {
    if (k.find(module.key) != std::string::npos) add(module.key);
    for (auto alias : module.aliases)
      if (k.find(Lower(alias)) != std::string::npos) {
        add(module.key);
        add(alias);
      }
  }
  return terms;
}

Json ListModules(std::string_view filter) {
  const std::string f = Lower(str::TrimView(filter));
  std::map<std::string, int64_t> counts;
  // The list is driven by the tools: a module without tools gets no row, while one that Modules()
  // lacks still appears, with an empty name and null aliases.
  for (const auto& tool : CatalogItems()) ++counts[tool.module];
  Json modules = Json::array();
  for (const auto& [key, count] : counts) {  // ascending byte order of the keys
    const ModuleInfo* info = FindModule(key);
    const ModuleInfo empty{key, "", {}};
    const ModuleInfo& module = info ? *info : empty;
    if (!f.empty() && ModuleHaystack(module).find(f) == std::string::npos) continue;
    modules.push_back({{"module", key},
                       {"name", std::string(module.name)},
                       {"aliases", AliasesJson(module)},
                       {"api_count", count}});
  }
  const size_t n = modules.size();
  return {{"total", n}, {"count", n}, {"modules", std::move(modules)}};
}

Json ListModuleAPIs(std::string_view module, int64_t page, int64_t page_size, std::string_view filter) {
  if (page < 1) page = 1;
  if (page_size < 1 || page_size > 100) page_size = 20;
  const std::string f = Lower(str::TrimView(filter));
  const std::string m = str::Trim(module);
  // The pointers lead into the static list behind CatalogItems(), so they stay valid.
  std::vector<const ToolDefinition*> matches;
  for (const auto& tool : CatalogItems())
    if (tool.module == m && (f.empty() || ToolHaystack(tool).find(f) != std::string::npos)) matches.push_back(&tool);
  Json items = Json::array();
  const auto total = static_cast<int64_t>(matches.size());
  // The start is compared before it is multiplied out, so a huge page cannot overflow.
  if (page - 1 < (total + page_size - 1) / page_size) {
    // With 45 matches and a page size of 20, page 3 runs from 40 to 45. Page 4 fails the test
    // above and answers no items but the same total.
    const int64_t start = page_size * (page - 1);
    const int64_t end = std::min(start + page_size, total);
    for (int64_t i = start; i < end; ++i) items.push_back(SummarizeTool(*matches[static_cast<size_t>(i)]));
  }
  return {{"module", m}, {"page", page}, {"page_size", page_size}, {"total", total}, {"items", std::move(items)}};
}

Json SearchAPIs(std::string_view keyword, std::string_view module, int64_t limit) {
  const std::string k = Lower(str::TrimView(keyword));
  const std::string m = str::Trim(module);
  const std::vector<std::string> terms = SearchTerms(k);
  struct Hit {
    const ToolDefinition* tool;
    std::vector<std::string> matched;
  };
  std::vector<Hit> selected;
  for (const auto& tool : CatalogItems()) {
    if (!m.empty() && tool.module != m) continue;
    const std::string haystack = ToolHaystack(tool);
    Hit hit{&tool, {}};
    for (const auto& term : terms)
      if (haystack.find(term) != std::string::npos) hit.matched.push_back(term);
    // An empty keyword selects each tool of the module filter. A keyword made only of separators
    // is not empty but has no terms, so it selects nothing.
    if (k.empty() || !hit.matched.empty()) selected.push_back(std::move(hit));
  }
  // CatalogItems() holds unique names, so the name settles the remaining ties and the order is the
  // same on each call.
  std::stable_sort(selected.begin(), selected.end(), [](const Hit& a, const Hit& b) {
    if (a.matched.size() != b.matched.size()) return a.matched.size() > b.matched.size();
    if (a.tool->module != b.tool->module) return a.tool->module < b.tool->module;
    return a.tool->name < b.tool->name;
  });
  if (limit < 1 || limit > 100) limit = 20;
  Json items = Json::array();
  for (size_t i = 0; i < selected.size() && i < static_cast<size_t>(limit); ++i) {
    Json item = SummarizeTool(*selected[i].tool);
    if (!selected[i].matched.empty()) item["matched_terms"] = selected[i].matched;
    items.push_back(std::move(item));
  }
  // total counts the hits before the limit, count the items actually returned.
  const size_t count = items.size();
  return {{"keyword", k},
          {"terms", k.empty() ? Json(nullptr) : Json(terms)},
          {"total", selected.size()},
          {"count", count},
          {"items", std::move(items)}};
}

std::optional<Json> Documentation(std::string_view name) {
  // FindTool also covers the meta and helper tools, so documentation is available for names that
  // SearchAPIs does not list.
  auto tool = FindTool(name);
  if (!tool) return std::nullopt;
  Json doc = SummarizeTool(*tool);
  doc["input_schema"] = tool->input_schema;
  return doc;
}

}  // namespace orv::agent::feishuapi
