/*
 * Turns the embedded JSON document into plain structs once, then answers lookups from indexes
 * built beside them. Decode reads the document through a single Reader, which notes a failure in a
 * flag and carries on, so the flag is tested once at the end. The first lookup builds the shared
 * Loaded object, whose indexes point into its own catalogue. Limits, thinking defaults and
 * thresholds go through the same model search, so they agree on which entry a name means.
 */
#include "modules/agent/modelcatalog/catalog.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::modelcatalog {

// The bytes of catalog.json, compiled in by the build (module.cmake).
std::string_view EmbeddedCatalogText();

namespace {

// Output room kept free of the context window, for the error of the prompt-size estimate.
constexpr int64_t kContextMargin = 4096;

// Reads the members of a decoded document: a missing or null member is the empty value of its
// type; a member of another type marks the whole document malformed.
class Reader {
 public:
  // Once false it stays false, so it speaks for the whole document only after the last member has
  // been read.
  bool ok() const { return ok_; }

  std::string Text(const Json& obj, std::string_view key) {
    const Json* v = Member(obj, key);
    if (!v) return {};
    if (!v->is_string()) return Fail<std::string>();
    return v->get<std::string>();
  }

  int64_t Integer(const Json& obj, std::string_view key) {
    const Json* v = Member(obj, key);
    if (!v) return 0;
    // Tested before the general integer check, which unsigned numbers pass too: a value above
    // INT64_MAX would otherwise come out negative. A number written as 5.0 is not an integer here
    // and fails.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return Fail<int64_t>();
    if (!v->is_number_integer()) return Fail<int64_t>();
    return v->get<int64_t>();
  }

  bool Flag(const Json& obj, std::string_view key) {
    const Json* v = Member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) return Fail<bool>();
    return v->get<bool>();
  }

  // Keeps "not given" apart from an empty string: missing and null give nullopt, while "" gives a
  // set, empty value.
  std::optional<std::string> OptionalText(const Json& obj, std::string_view key) {
    if (!Member(obj, key)) return std::nullopt;
    return Text(obj, key);
  }

  std::optional<int64_t> OptionalInteger(const Json& obj, std::string_view key) {
    if (!Member(obj, key)) return std::nullopt;
    return Integer(obj, key);
  }

  // The elements of a list member (none when absent).
  std::vector<const Json*> List(const Json& obj, std::string_view key) {
    std::vector<const Json*> out;
    const Json* v = Member(obj, key);
    if (!v) return out;
    if (!v->is_array()) return Fail<std::vector<const Json*>>();
    // The pointers lead into the parsed document, so they are good only while it lives; the
    // decoders copy out what they need.
    for (const Json& e : *v) out.push_back(&e);
    return out;
  }

  std::vector<std::string> Texts(const Json& obj, std::string_view key) {
    std::vector<std::string> out;
    for (const Json* e : List(obj, key)) {
      // One element that is not a string drops the whole list, not just that element.
      if (!e->is_string()) return Fail<std::vector<std::string>>();
      out.push_back(e->get<std::string>());
    }
    return out;
  }

  // An object member or list element; null reads as an empty object.
  const Json& Object(const Json& value) {
    static const Json kEmpty = Json::object();
    if (value.is_null()) return kEmpty;
    // T is spelled out as a reference so that kEmpty itself comes back; a deduced T would return a
    // reference to a temporary copy.
    if (!value.is_object()) return Fail<const Json&>(kEmpty);
    return value;
  }
  const Json& Object(const Json& obj, std::string_view key) {
    static const Json kNull;
    const Json* v = Member(obj, key);
    return Object(v ? *v : kNull);
  }

 private:
  // Treating null as missing here gives all the readers above the same rule.
  static const Json* Member(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }

  // Both forms return a usable value, so decoding runs on without a check after each member.
  template <class T>
  T Fail() {
    ok_ = false;
    return T{};
  }
  template <class T>
  T Fail(T value) {
    ok_ = false;
    return value;
  }

  bool ok_ = true;
};

ReasoningOption DecodeOption(Reader& r, const Json& j) {
  ReasoningOption o;
  o.type = r.Text(j, "type");
  o.values = r.Texts(j, "values");
  o.min = r.Integer(j, "min");
  o.max = r.Integer(j, "max");
  return o;
}

Model DecodeModel(Reader& r, const Json& j) {
  Model m;
  m.id = r.Text(j, "id");
  m.name = r.Text(j, "name");
  m.family = r.Text(j, "family");
  m.reasoning = r.Flag(j, "reasoning");
  for (const Json* o : r.List(j, "reasoning_options"))
    m.reasoning_options.push_back(DecodeOption(r, r.Object(*o)));
  m.default_reasoning_effort = r.OptionalText(j, "default_reasoning_effort");
  m.default_reasoning_budget_tokens = r.OptionalInteger(j, "default_reasoning_budget_tokens");
  m.tool_call = r.Flag(j, "tool_call");
  m.structured_output = r.Flag(j, "structured_output");
  m.attachment = r.Flag(j, "attachment");
  const Json& interleaved = r.Object(j, "interleaved");
  // Missing, null and {} leave the field unset. An object with other members but no "field" sets
  // it to an empty string.
  if (!interleaved.empty()) m.interleaved_field = r.Text(interleaved, "field");
  const Json& modalities = r.Object(j, "modalities");
  m.modalities.input = r.Texts(modalities, "input");
  m.modalities.output = r.Texts(modalities, "output");
  m.context_tokens = r.Integer(j, "context_tokens");
  m.max_output_tokens = r.Integer(j, "max_output_tokens");
  m.auto_compact_threshold_tokens = r.Integer(j, "auto_compact_threshold_tokens");
  m.release_date = r.Text(j, "release_date");
  m.last_updated = r.Text(j, "last_updated");
  return m;
}

Provider DecodeProvider(Reader& r, const Json& j) {
  Provider p;
  p.id = r.Text(j, "id");
  p.name = r.Text(j, "name");
  p.api = r.Text(j, "api");
  p.protocol = r.Text(j, "protocol");
  p.env = r.Texts(j, "env");
  p.default_model = r.Text(j, "default_model");
  for (const Json* m : r.List(j, "models")) p.models.push_back(DecodeModel(r, r.Object(*m)));
  return p;
}

// Trimmed and in lower case: the form both indexes are keyed by.
std::string Normalize(std::string_view s) { return str::ToLower(str::TrimView(s)); }

// Leaves out what was not given: an effort option with two values yields "type" and "values" but
// no "min" or "max".
Json OptionJson(const ReasoningOption& o) {
  Json j = {{"type", o.type}};
  if (!o.values.empty()) j["values"] = o.values;
  if (o.min != 0) j["min"] = o.min;
  if (o.max != 0) j["max"] = o.max;
  return j;
}

// The capability record of one model, its keys in ascending order.
Json CapabilityJson(const Model& m) {
  bool toggle = false;
  Json efforts = Json::array();
  Json options = Json::array();
  for (const ReasoningOption& o : m.reasoning_options) {
    toggle = toggle || o.type == "toggle";
    // Words of several effort options are joined into one list, in document order.
    if (o.type == "effort")
      for (const std::string& v : o.values) efforts.push_back(v);
    options.push_back(OptionJson(o));
  }
  int64_t budget = m.default_reasoning_budget_tokens.value_or(0);
  // "default_enabled" follows the reasoning flag alone, while "enabled" also needs at least one
  // option: a reasoning model without options reports true for the first and false for the second.
  Json thinking = {
      {"default_budget_tokens", budget},
      {"default_effort", m.default_reasoning_effort.value_or("")},
      {"default_enabled", m.reasoning},
      {"efforts", std::move(efforts)},
      {"enabled", m.reasoning && !m.reasoning_options.empty()},
      {"toggle", toggle},
  };
  return {
      {"auto_compact_threshold_tokens", m.auto_compact_threshold_tokens},
      {"context_tokens", m.context_tokens},
      {"default_reasoning_budget_tokens", budget},
      {"max_output_tokens", m.max_output_tokens},
      {"reasoning", m.reasoning},
      {"reasoning_options", std::move(options)},
      {"thinking", std::move(thinking)},
  };
}

// The loaded document with its indexes and the capability map; built in place once, never
// changed afterwards (the indexes point into the document).
class Loaded {
 public:
  // The pointers are taken from catalog_, after the move, and not from the parameter, which is
  // gone when the constructor returns.
  explicit Loaded(Catalog catalog) : catalog_(std::move(catalog)) {
    for (const Provider& p : catalog_.providers) {
      std::string pid = Normalize(p.id);
      providers_[pid] = &p;
      for (const Model& m : p.models) {
        std::string mid = Normalize(m.id);
        // The composite key is assigned and the bare id only added if free. With "x" under
        // providers a and b, "x" leads to a's entry, and "b/x" to b's. As a model id may itself
        // hold "/", a composite key also wins over an equal bare id, whichever comes first.
        models_[pid + "/" + mid] = &m;
        models_.try_emplace(mid, &m);
      }
    }
    // Suffix candidates: every model still under its composite key, in file order.
    for (const Provider& p : catalog_.providers)
      for (const Model& m : p.models)
        if (models_.at(Normalize(p.id) + "/" + Normalize(m.id)) == &m)
          suffix_candidates_.emplace_back(Normalize(m.id), &m);
    capabilities_ = BuildCapabilities();
  }
  // A copy's indexes would still point into the catalogue of the object it was copied from.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  const Catalog& catalog() const { return catalog_; }
  const Json& capabilities() const { return capabilities_; }

  const Provider* ProviderByID(std::string_view id) const {
    auto it = providers_.find(Normalize(id));
    return it == providers_.end() ? nullptr : it->second;
  }

  // Goes from the exact match to the loosest. A provider that does not list the model is no dead
  // end: the search goes on with the bare id and may answer with another provider's entry.
  const Model* FindModel(std::string_view provider, std::string_view model) const {
    std::string key = Normalize(model);
    if (!provider.empty()) {
      if (const Model* m = ByKey(Normalize(provider) + "/" + key)) return m;
    }
    if (const Model* m = ByKey(key)) return m;
    // An id behind a routing prefix: "my-gateway/deepseek-chat".
    for (const auto& [id, m] : suffix_candidates_) {
      // The size test comes first because it keeps the index from going below zero. For
      // "my-gateway/deepseek-chat" (24 characters) and "deepseek-chat" (13) the index is 10, the
      // slash; "xdeepseek-chat" has "x" there and does not match. The first candidate in file
      // order wins, not the longest.
      if (key.size() > id.size() && key.ends_with(id) && key[key.size() - id.size() - 1] == '/')
        return m;
    }
    return nullptr;
  }

 private:
  // The key must be normalized already; nothing is trimmed or lowered here.
  const Model* ByKey(const std::string& key) const {
    auto it = models_.find(key);
    return it == models_.end() ? nullptr : it->second;
  }

  Json BuildCapabilities() const {
    std::map<std::string, const Model*> keyed;  // raw keys, in ascending order
    for (const Provider& p : catalog_.providers) {
      for (const Model& m : p.models) {
        // Same precedence as in models_, but the ids keep their case, since these keys are sent
        // out as they stand.
        keyed[p.id + "/" + m.id] = &m;
        keyed.try_emplace(m.id, &m);
      }
    }
    Json models = Json::object();
    for (const auto& [key, m] : keyed) models[key] = CapabilityJson(*m);
    return {{"default_auto_compact_threshold_tokens", kDefaultCompactThreshold},
            {"models", std::move(models)}};
  }

  // Must not change once the indexes are built: growing one of its vectors could move the elements
  // they point to.
  Catalog catalog_;
  std::unordered_map<std::string, const Provider*> providers_;
  std::unordered_map<std::string, const Model*> models_;
  std::vector<std::pair<std::string, const Model*>> suffix_candidates_;
  Json capabilities_;
};

// Loaded on first use by whichever caller comes first; concurrent first callers wait for it.
const Loaded& Catalogue() {
  static const Loaded loaded(Decode(EmbeddedCatalogText()));
  return loaded;
}

}  // namespace

Catalog Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return {};
  Reader r;
  Catalog c;
  // A document without this member gets 0, not the 1 that a default Catalog holds.
  c.schema_version = r.Integer(*parsed, "schema_version");
  c.source = r.Text(*parsed, "source");
  c.source_sha256 = r.Text(*parsed, "source_sha256");
  c.generated_at = r.Text(*parsed, "generated_at");
  for (const Json* p : r.List(*parsed, "providers"))
    c.providers.push_back(DecodeProvider(r, r.Object(*p)));
  // What was decoded before the failure is dropped with c, so a half-read catalogue never gets
  // out.
  if (!r.ok()) return {};
  return c;
}

const Catalog& Get() { return Catalogue().catalog(); }

// Returns a copy that the caller may change; Get gives the shared one without copying.
std::vector<Provider> Providers() { return Catalogue().catalog().providers; }

std::optional<Provider> ProviderByID(std::string_view id) {
  const Provider* p = Catalogue().ProviderByID(id);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<Model> FindModel(std::string_view provider, std::string_view model) {
  const Model* m = Catalogue().FindModel(provider, model);
  if (!m) return std::nullopt;
  return *m;
}

int64_t EffectiveMaxOutput(std::string_view provider, std::string_view model, int64_t used) {
  const Model* m = Catalogue().FindModel(provider, model);
  if (!m || m->max_output_tokens <= 0) return 0;
  // With a context of 128000 and a limit of 8192: 100000 used leaves 23904, so the limit holds;
  // 120000 used leaves 3904, which is the answer; 125000 used leaves -1096, which becomes 1. A
  // model whose context size is missing counts as 0 and ends at 1 too, unless used is negative
  // enough to leave room.
  int64_t room = m->context_tokens - used - kContextMargin;
  return room <= 0 ? 1 : std::min(m->max_output_tokens, room);
}

Json ThinkingDefaults(std::string_view provider, std::string_view model) {
  Json out = Json::object();
  const Model* m = Catalogue().FindModel(provider, model);
  if (!m || !m->reasoning) return out;
  std::string effort = m->default_reasoning_effort.value_or("");
  int64_t budget = m->default_reasoning_budget_tokens.value_or(0);
  // The effort goes out under two keys with the same value. A default that is empty or not
  // positive is left out, so callers can tell it from a setting.
  if (!effort.empty()) out["reasoning_effort"] = effort;
  if (budget > 0) out["thinking_budget_tokens"] = budget;
  if (!effort.empty()) out["thinking_effort"] = effort;
  out["thinking_enabled"] = true;
  return out;
}

int64_t CompactThreshold(std::string_view provider, std::string_view model) {
  const Model* m = Catalogue().FindModel(provider, model);
  // A known model without a threshold of its own is treated like an unknown one.
  if (!m || m->auto_compact_threshold_tokens <= 0) return kDefaultCompactThreshold;
  return m->auto_compact_threshold_tokens;
}

// Built once with the indexes; a call costs only the copy.
Json CapabilitiesResponse() { return Catalogue().capabilities(); }

}  // namespace orv::agent::modelcatalog
