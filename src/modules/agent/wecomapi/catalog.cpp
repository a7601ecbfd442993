// The gateway's catalogue: the service list and the service documents, cached for 15 minutes
// per bot, and the listing, search and documentation built on them.
#include <algorithm>

#include "modules/agent/wecomapi/client_internal.h"
#include "platform/core/strings.h"

namespace orv::agent::wecomapi {

namespace {

constexpr auto kCatalogTTL = std::chrono::seconds(900);

std::string Lower(std::string_view s) { return str::ToLower(s); }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A record without "hidden" counts as shown.
bool Hidden(const Json& record) { return record.is_object() && record.value("hidden", false) == true; }

std::string Text(const Json& object, const char* key) { return json::GetString(object, key); }

// Splits a keyword at blanks and the separators the search takes.
std::vector<std::string> Terms(std::string_view keyword) {
  // Kept as strings because the full-width marks take three bytes each in UTF-8 and could not be
  // compared as single chars.
  static constexpr std::string_view kSeparators[] = {" ", "\t", "\r", "\n", ",", "，", ";", "；", "|", "/", "、"};
  std::vector<std::string> terms;
  std::string current;
  for (size_t i = 0; i < keyword.size();) {
    bool cut = false;
    for (std::string_view sep : kSeparators) {
      // Going byte by byte is enough: a separator starts with a lead or ASCII byte, so it cannot
      // match in the middle of another character.
      if (keyword.substr(i).starts_with(sep)) {
        // Runs of separators add no empty terms: "a,, b" gives "a" and "b". The clear below puts
        // the moved-from string back into a known state.
        if (!current.empty()) terms.push_back(std::move(current));
        current.clear();
        i += sep.size();
        cut = true;
        break;
      }
    }
    if (!cut) current.push_back(keyword[i++]);
  }
  // The last term has no separator after it and would be lost without this line.
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '.', '/');
  return s;
}

}  // namespace

// The part of an API that listings show; the raw method record is left out, and the description
// appears only when there is one.
Json Client::Api::Info() const {
  Json info = {{"service", service}, {"name", name}};
  if (!description.empty()) info["description"] = description;
  info["http_method"] = http_method;
  info["path"] = path;
  return info;
}

// The pointer leads into schemas, so that object must outlive its use. Null means that the
// reference has no name in there or names something that is not an object.
const Json* ResolveSchema(const Json& ref, const Json& schemas) {
  if (!ref.is_object() || !schemas.is_object()) return nullptr;
  std::string name = json::GetString(ref, "$ref");
  for (std::string_view prefix : {"#/components/schemas/", "#/definitions/"})
    if (name.starts_with(prefix)) name = name.substr(prefix.size());
  auto it = schemas.find(name);
  return it == schemas.end() || !it->is_object() ? nullptr : &*it;
}

// Brings the ways of writing a name to one dotted form: "/user/get/" becomes "user.get".
std::string NormalizeAPIName(std::string_view name) {
  std::string_view v = str::TrimView(name);
  while (!v.empty() && (v.front() == '.' || v.front() == '/')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '.' || v.back() == '/')) v.remove_suffix(1);
  std::string out(v);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

Result<Json> Client::CachedDocument(const ContextPtr& run, const std::string& key, const Json& body) {
  {
    // Shared, so readers do not hold each other up, and released before the fetch, so a slow
    // gateway does not block them. Two callers that miss at the same time both fetch, and the
    // later one's document stays.
    std::shared_lock lock(caches_.catalog_mu);
    auto it = caches_.catalog.find(key);
    // The steady clock keeps changes of the system time from stretching or cutting the life of an
    // entry.
    if (it != caches_.catalog.end() && std::chrono::steady_clock::now() < it->second.expires) return it->second.value;
  }
  auto fetched = Discovery(run, body);
  // Failures are not cached, so the next call asks the gateway again.
  if (!fetched) return fetched;
  std::unique_lock lock(caches_.catalog_mu);
  caches_.catalog[key] = {*fetched, std::chrono::steady_clock::now() + kCatalogTTL};
  return fetched;
}

Result<std::vector<Json>> Client::ServiceCatalog(const ContextPtr& run) {
  auto doc = CachedDocument(run, CacheKey("catalog"), Json::object());
  if (!doc) return Fail(doc.error());
  auto items = doc->find("items");
  // A missing or null "items" is an empty catalogue; any other type that is not an array is an
  // error. Entries that are not objects are dropped below.
  if (items != doc->end() && !items->is_array() && !items->is_null())
    return Fail("企业微信服务发现响应格式异常: items 不是数组");
  std::vector<Json> services;
  if (items != doc->end() && items->is_array())
    for (const Json& s : *items)
      if (s.is_object()) services.push_back(s);
  return services;
}

Result<Json> Client::ServiceSchema(const ContextPtr& run, std::string_view service) {
  const std::string name = str::Trim(service);
  if (name.empty()) return Fail("service 不能为空");
  return CachedDocument(run, CacheKey("service:" + name), Json{{"service", name}});
}

// Flattens the tree of resources into one list of methods sorted by name: the method "get" in
// resource "tag" inside "user" becomes "user.tag.get". When schema is given it receives the whole
// document, which the callers need to resolve references.
Result<std::vector<Client::Api>> Client::ServiceAPIs(const ContextPtr& run, std::string_view service, Json* schema) {
  auto doc = ServiceSchema(run, service);
  if (!doc) return Fail(doc.error());
  std::vector<Api> apis;
  auto add_methods = [&](const Json& methods, const std::string& prefix) {
    if (!methods.is_object()) return;
    for (auto& [key, m] : methods.items()) {
      if (!m.is_object() || Hidden(m)) continue;
      apis.push_back({std::string(service), prefix.empty() ? key : prefix + "." + key, Text(m, "description"),
                      Upper(Text(m, "http_method")), Text(m, "path"), m});
    }
  };
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& resources, const std::string& prefix) {
    if (!resources.is_object()) return;
    for (auto& [key, r] : resources.items()) {
      // A hidden resource takes everything below it out of the list, whatever its methods say
      // about themselves.
      if (!r.is_object() || Hidden(r)) continue;
      const std::string grown = prefix.empty() ? key : prefix + "." + key;
      add_methods(r.value("methods", Json::object()), grown);
      walk(r.value("resources", Json::object()), grown);
    }
  };
  add_methods(doc->value("methods", Json::object()), "");
  walk(doc->value("resources", Json::object()), "");
  // Gives ListServiceAPIs the same order on each call, so pages cut from an unchanged document do
  // not overlap.
  std::sort(apis.begin(), apis.end(), [](const Api& a, const Api& b) { return a.name < b.name; });
  // Moved only now, as both walks above read from the document.
  if (schema != nullptr) *schema = std::move(*doc);
  return apis;
}

// Returns the method's record with the service document it came from. Hidden methods cannot be
// found here, since ServiceAPIs has dropped them.
Result<std::pair<Json, Json>> Client::FindMethod(const ContextPtr& run, std::string_view service, std::string_view api) {
  Json schema;
  auto apis = ServiceAPIs(run, service, &schema);
  if (!apis) return Fail(apis.error());
  const std::string wanted = NormalizeAPIName(api);
  const std::string lower = Lower(wanted);
  for (const Api& a : *apis) {
    std::string alias;
    // The alias words are joined like a name: ["user","get"] answers to "user.get". A word that is
    // not a string is taken as its JSON text.
    if (auto parts = a.method.find("path_alias"); parts != a.method.end() && parts->is_array() && !parts->empty()) {
      std::vector<std::string> words;
      for (const Json& w : *parts) words.push_back(w.is_string() ? w.get<std::string>() : json::Dump(w));
      alias = str::Join(words, ".");
    }
    // Case does not matter. The slashed comparison lets a catalogue name that itself holds "/"
    // match the dotted form of what was asked for. The first match in name order wins.
    if (Lower(a.name) == lower || Slashed(Lower(a.name)) == Slashed(lower) || (!alias.empty() && Lower(alias) == lower))
      return std::pair{a.method, std::move(schema)};
  }
  return Fail("服务 " + std::string(service) + " 中未找到接口 " + wanted + "，请先调用 wecom_list_service_apis");
}

Result<Json> Client::ListServices(const ContextPtr& run, std::string_view search) {
  auto services = ServiceCatalog(run);
  if (!services) return Fail(services.error());
  const std::string needle = Lower(str::Trim(search));
  std::vector<Json> kept;
  for (const Json& s : *services) {
    if (Hidden(s)) continue;
    // Name and description are searched as one text; an empty search keeps every service that is
    // not hidden.
    if (!needle.empty() && Lower(Text(s, "name") + " " + Text(s, "description")).find(needle) == std::string::npos)
      continue;
    Json info = {{"name", Text(s, "name")}};
    if (!Text(s, "description").empty()) info["description"] = Text(s, "description");
    kept.push_back(std::move(info));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return Json{{"count", kept.size()}, {"services", Json(kept)}};
}

Result<Json> Client::ListServiceAPIs(const ContextPtr& run, std::string_view service, int64_t page, int64_t page_size,
                                     std::string_view search) {
  const std::string name = str::Trim(service);
  if (name.empty()) return Fail("service 不能为空");
  auto apis = ServiceAPIs(run, name, nullptr);
  if (!apis) return Fail(apis.error());
  const std::string needle = Lower(str::Trim(search));
  // Points into *apis, which must stay alive and unchanged until the items are built.
  std::vector<const Api*> kept;
  for (const Api& a : *apis)
    if (needle.empty() || Lower(a.name + " " + a.description + " " + a.path).find(needle) != std::string::npos)
      kept.push_back(&a);
  if (page < 1) page = 1;
  // A size out of range goes back to 20 and is not cut to the nearest bound: 150 gives 20, not
  // 100.
  if (page_size < 1 || page_size > 100) page_size = 20;
  const auto total = static_cast<int64_t>(kept.size());
  // With 45 kept and pages of 20, page 3 runs from 40 to 45 and page 4 from 45 to 45, so it is
  // empty but still reports the total.
  const int64_t start = std::min((page - 1) * page_size, total), end = std::min(start + page_size, total);
  Json items = Json::array();
  for (int64_t i = start; i < end; ++i) items.push_back(kept[i]->Info());
  return Json{{"service", name}, {"page", page}, {"page_size", page_size}, {"total", total}, {"items", items}};
}

Result<Json> Client::SearchAPIs(const ContextPtr& run, std::string_view keyword, std::string_view service,
                                int64_t limit) {
  // The keyword and the text it is compared with are both in lower case, so the search ignores
  // case.
  const std::string lowered = Lower(str::Trim(keyword));
  if (lowered.empty()) return Fail("keyword 不能为空");
  if (limit < 1 || limit > 100) limit = 20;
  std::vector<std::string> services;
  if (!str::TrimView(service).empty()) {
    services.push_back(str::Trim(service));
  } else {
    auto catalog = ServiceCatalog(run);
    if (!catalog) return Fail(catalog.error());
    // Hidden services are passed over only in the search across all; one that is named outright is
    // searched as asked.
    for (const Json& s : *catalog)
      if (!Hidden(s)) services.push_back(Text(s, "name"));
  }
  // A keyword made of separators alone, such as ",", gives no terms and therefore no hits.
  const std::vector<std::string> terms = Terms(lowered);
  struct Scored {
    Api api;
    int64_t score;
  };
  std::vector<Scored> hits;
  for (const std::string& name : services) {
    auto apis = ServiceAPIs(run, name, nullptr);
    // A service whose document cannot be had is left out, so that it does not end the search in
    // the others.
    if (!apis) continue;
    for (Api& a : *apis) {
      const std::string text = Lower(name + " " + a.name + " " + a.description + " " + a.path);
      // One point for each term found, however often it occurs: "user get" scores 2 on a text that
      // has both words. An API that matches some of the terms is still a hit, only lower down.
      int64_t score = 0;
      for (const std::string& t : terms)
        if (text.find(t) != std::string::npos) ++score;
      if (score > 0) hits.push_back({std::move(a), score});
    }
  }
  // Best score first; service and name settle ties, so equal hits keep a steady order.
  std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.api.service != b.api.service) return a.api.service < b.api.service;
    return a.api.name < b.api.name;
  });
  // Cut after sorting, so the weakest hits fall away. The "count" below is taken after the cut.
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  Json items = Json::array();
  for (const Scored& h : hits)
    items.push_back({{"service", h.api.service},
                     {"name", h.api.name},
                     {"description", h.api.description},
                     {"http_method", h.api.http_method},
                     {"path", h.api.path},
                     {"score", h.score}});
  return Json{{"keyword", lowered}, {"count", items.size()}, {"items", items}};
}

Result<Json> Client::Documentation(const ContextPtr& run, std::string_view service, std::string_view api) {
  auto found = FindMethod(run, service, api);
  if (!found) return Fail(found.error());
  const auto& [method, schema] = *found;
  const Json schemas = schema.value("schemas", Json::object());
  std::string base;
  // The same order as in Client::Call, so the documentation shows the base a call would use.
  for (const std::string& candidate : {Text(method, "base_url"), Text(schema, "base_url"), base_url_})
    if (base.empty() && !str::TrimView(candidate).empty()) base = str::Trim(candidate);
  Json doc = {{"service", std::string(service)},
              {"api", NormalizeAPIName(api)},
              {"description", Text(method, "description")},
              {"http_method", Text(method, "http_method")},
              {"path", Text(method, "path")},
              {"base_url", base},
              {"request_ref", method.value("request", Json())},
              {"response_ref", method.value("response", Json())}};
  for (const auto& [ref_key, schema_key] : {std::pair{"request", "request_schema"}, std::pair{"response", "response_schema"}}) {
    const Json ref = method.value(ref_key, Json());
    // A method without a reference gets no schema key at all.
    if (!ref.is_object() || json::GetString(ref, "$ref").empty()) continue;
    const Json* resolved = ResolveSchema(ref, schemas);
    // A reference that leads nowhere shows as null, which sets it apart from having none.
    doc[schema_key] = resolved ? *resolved : Json();
  }
  if (auto skills = schema.find("skills"); skills != schema.end() && skills->is_array() && !skills->empty())
    doc["skills"] = *skills;
  return doc;
}

}  // namespace orv::agent::wecomapi
