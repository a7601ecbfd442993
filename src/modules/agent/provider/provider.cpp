/*
 * Serves the routes that list, create, change and delete model providers with their models, and
 * brings the stored rows in line with the built-in catalogue. A create or update body is decoded
 * to one JSON object and applied to a Provider, whose key is sealed before the row and its models
 * are written in one transaction; the row is then read back and answered through ToResponse, which
 * masks the key. Built-in providers take their name, address and protocol from the catalogue,
 * custom ones from the body, and the remote-managed one is left to modelsource.
 */
#include "modules/agent/provider/provider.h"

#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/modelsource/modelsource.h"
#include "platform/core/logf.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::provider {

using orv::contract::Access;
using orv::contract::ModuleContext;
using model::ModelConfig;
using model::Provider;

namespace {

constexpr std::string_view kNotFound = "模型供应商不存在";
constexpr std::string_view kNameAndURLRequired = "供应商名称和 Base URL 不能为空";
constexpr std::string_view kKeyRequired = "API Key 不能为空";
constexpr std::string_view kNoCatalogProvider = "内置供应商目录不存在";
constexpr std::string_view kBuiltinUndeletable = "内置供应商不能删除";
// Create uses this twice: as the starting value, and again when the body sends an empty type.
constexpr std::string_view kDefaultType = "openai-compatible";
// The one catalogue provider that may become the default when its row is first inserted, provided
// no other provider is the default by then.
constexpr std::string_view kSyncProvider = "deepseek";
constexpr size_t kInsertBatch = 50;

// The columns written by a create, an update and a catalogue insert. A new Provider field that is
// missing here is not stored by any of them.
const std::vector<std::string> kProviderColumns = {"catalog_id", "name",       "base_url",  "api_key",
                                                   "provider_type", "is_default", "is_enabled"};
// Used for inserts; ReplaceModels names its own shorter list for updates, so a new column has to
// be added in both places.
const std::vector<std::string> kModelColumns = {"provider_id", "name", "model_id", "is_default", "extra_json"};

// ApplyPayload never touches catalog_id, so no request can turn a custom provider into a built-in
// one or back.
bool IsBuiltin(const Provider& p) { return !p.catalog_id.empty(); }

// A provider's model as the routes answer it.
struct ModelAnswer {
  int64_t id = 0;
  std::string name, model_id;
  bool is_default = false;
  Json extra;  // the model's limits and settings as stored; null when none
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(ModelAnswer, (), (id, name, model_id, is_default, extra, created_at, updated_at))

// A provider as the routes answer it.
struct ProviderAnswer {
  int64_t id = 0;
  std::string catalog_id, name, base_url, api_key, provider_type;
  bool is_default = false, is_enabled = true, configured = false, is_remote_managed = false, is_builtin = false;
  std::vector<ModelAnswer> models;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(ProviderAnswer, (), (id, catalog_id, name, base_url, api_key, provider_type, is_default,
                                           is_enabled, configured, is_remote_managed, is_builtin, models, created_at,
                                           updated_at))
const db::RecordFields<ProviderAnswer>& Fields(const ProviderAnswer*) {
  static const db::RecordFields<ProviderAnswer> f = {
      {&ProviderAnswer::catalog_id, {.doc = "the model catalogue's provider id; empty for a custom provider"}},
      {&ProviderAnswer::api_key, {.doc = "\"********\" when a key is stored, else empty"}},
      {&ProviderAnswer::provider_type, {.doc = "the protocol, \"openai-compatible\" for chat-completions endpoints"}},
      {&ProviderAnswer::configured, {.doc = "a key is stored (always for the remote-managed provider)"}},
  };
  return f;
}

// The bodies of a create and an update: members present replace the stored ones.
struct ModelBody {
  std::string name, model_id;
  bool is_default = false;
  Json extra;
};
BOOST_DESCRIBE_STRUCT(ModelBody, (), (name, model_id, is_default, extra))
const db::RecordFields<ModelBody>& Fields(const ModelBody*) {
  // The limits are taken from the stored model's own fields, so they follow a change there.
  static const db::RecordFields<ModelBody> f = {
      {&ModelBody::name, {.max_length = db::TextLimitOf(&ModelConfig::name)}},
      {&ModelBody::model_id, {.max_length = db::TextLimitOf(&ModelConfig::model_id)}},
  };
  return f;
}
// This type describes the body for the route; the handlers read the raw JSON through ApplyPayload
// and ModelsFromPayload. A new member needs a place in both.
struct ProviderBody {
  std::string name, base_url, api_key, provider_type;
  std::optional<bool> is_default, is_enabled;
  std::optional<std::vector<ModelBody>> models;
};
BOOST_DESCRIBE_STRUCT(ProviderBody, (), (name, base_url, api_key, provider_type, is_default, is_enabled, models))
const db::RecordFields<ProviderBody>& Fields(const ProviderBody*) {
  static const db::RecordFields<ProviderBody> f = {
      {&ProviderBody::name, {.doc = "required on create", .max_length = db::TextLimitOf(&Provider::name)}},
      {&ProviderBody::base_url,
       {.doc = "the endpoint's address up to \"/chat/completions\", e.g. \"http://127.0.0.1:9100/v1\"; required on create",
        .max_length = db::TextLimitOf(&Provider::base_url)}},
      {&ProviderBody::api_key, {.doc = "required on create; \"********\" keeps the stored key"}},
      {&ProviderBody::provider_type, {.doc = "the protocol; \"openai-compatible\" (chat completions) when absent"}},
      {&ProviderBody::is_default, {.doc = "the provider of sessions that name no model"}},
      {&ProviderBody::models, {.doc = "replaces the provider's models; absent keeps them"}},
  };
  return f;
}
struct RemoteManagedBody {
  // Plain model names here, unlike the objects in ProviderBody's "models".
  std::vector<std::string> models;
  std::string initial_default_model, default_model;
  std::optional<bool> is_default;
};
BOOST_DESCRIBE_STRUCT(RemoteManagedBody, (), (models, initial_default_model, default_model, is_default))
struct Removed {
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(Removed, (), (success))

ModelAnswer ModelResponse(const ModelConfig& m) {
  ModelAnswer a = record::Project<ModelAnswer>(m);
  // Text that does not parse answers as null, so one bad row does not fail the whole response.
  auto extra = json::Parse(m.extra_json);
  a.extra = extra ? std::move(*extra) : Json(nullptr);
  return a;
}

// ---- payload ----

// A provider lists its models in one body and each is a row: what one request may write is
// bounded (a provider serves tens of models).
constexpr size_t kMaxModels = 1000;

// The body as one object; JSON null counts as an empty object.
Result<Json> DecodePayload(const http::Request& r) {
  // The null test comes before the object test, which would otherwise refuse it. Text that does
  // not parse, and a body that is an array, string or number, get the same bad-request answer.
  auto parsed = auth::ParseBody(r);
  if (parsed && parsed->is_null()) return Json::object();
  if (!parsed || !parsed->is_object()) return Fail(response::BadRequest(std::string(auth::kBadBody)));
  // Counted before anything is built or stored: 1000 entries pass, 1001 are refused. The handlers
  // for ordinary and remote-managed providers both decode through here, so the bound covers both
  // kinds of list.
  if (auto models = parsed->find("models"); models != parsed->end() && models->is_array() && models->size() > kMaxModels)
    return Fail(response::BadRequest("模型数量超过上限：最多 " + std::to_string(kMaxModels) + " 个"));
  return std::move(*parsed);
}

// The pointer leads into body and is good only as long as body lives. A member that is present but
// null gives a non-null pointer, so callers still check the type.
const Json* Member(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// An empty text or another type leaves the field alone. An update therefore cannot blank a name or
// address, and on a create the field stays empty for Create to refuse.
void TakeNonEmptyString(const Json& body, std::string_view key, std::string& field) {
  const Json* v = Member(body, key);
  if (v && v->is_string() && !v->get<std::string>().empty()) field = v->get<std::string>();
}

// Only a JSON true or false counts; 1 or "true" changes nothing.
void TakeBool(const Json& body, std::string_view key, bool& field) {
  const Json* v = Member(body, key);
  if (v && v->is_boolean()) field = v->get<bool>();
}

// The payload applied to p. A key sent back as the mask keeps the stored key.
void ApplyPayload(const Json& body, Provider& p) {
  TakeNonEmptyString(body, "name", p.name);
  TakeNonEmptyString(body, "base_url", p.base_url);
  // An empty key is ignored too, so an update can replace a stored key but not remove it. The new
  // key is still plain text at this point; callers seal it before writing.
  if (const Json* key = Member(body, "api_key");
      key && key->is_string() && !key->get<std::string>().empty() && key->get<std::string>() != secret::kMask)
    p.api_key = key->get<std::string>();
  // Unlike the name and address, an empty text is accepted here. Create then puts the default
  // back, and for a built-in provider ChangeProvider overwrites the type from the catalogue.
  if (const Json* type = Member(body, "provider_type"); type && type->is_string())
    p.provider_type = type->get<std::string>();
  TakeBool(body, "is_default", p.is_default);
  TakeBool(body, "is_enabled", p.is_enabled);
}

// The models a payload gives, or the current ones when "models" is not an array. A list with
// no default gets its first entry as the default.
std::vector<ModelConfig> ModelsFromPayload(const Json& body, const std::vector<ModelConfig>& current) {
  // An empty array is a real list: it returns no models, and ReplaceModels then deletes the stored
  // rows. A missing or null "models" returns current, which Create passes as empty.
  const Json* list = Member(body, "models");
  if (!list || !list->is_array()) return current;
  std::vector<ModelConfig> out;
  bool any_default = false;
  for (const Json& entry : *list) {
    ModelConfig m;
    if (entry.is_object()) {
      m.name = json::GetString(entry, "name");
      m.model_id = json::GetString(entry, "model_id");
      m.is_default = json::GetBool(entry, "is_default");
      // A missing "extra" is stored as the text "null", which ModelResponse reads back as JSON
      // null.
      const Json* extra = Member(entry, "extra");
      m.extra_json = json::Dump(extra ? *extra : Json(nullptr));
    } else {
      m.extra_json = "null";
    }
    any_default = any_default || m.is_default;
    out.push_back(std::move(m));
  }
  // For A and B with no flag, A becomes the default; if B is flagged, A is left as it is.
  if (!out.empty() && !any_default) out.front().is_default = true;
  return out;
}

// The model_id of the first entry of "models" flagged default; empty when there is none or
// its model_id is not a string.
std::string FlaggedModelID(const Json& body) {
  // Serves the providers whose model list a body may not replace: the built-in and remote-managed
  // ones. For them the list only tells which model is to be the default.
  const Json* list = Member(body, "models");
  if (!list || !list->is_array()) return "";
  for (const Json& entry : *list) {
    if (entry.is_object() && json::GetBool(entry, "is_default")) return json::GetString(entry, "model_id");
  }
  return "";
}

// ---- storage ----

Result<std::string> SealKey(secret::KeyCache& keys, const std::string& key) {
  // An update that keeps the stored key passes it here already sealed, and sealing it again would
  // leave a key that one Open cannot read. An empty key stays empty, which is how ToResponse sees
  // that none is set.
  if (key.empty() || secret::IsSealed(key)) return key;
  return secret::Seal(keys, key);
}

// An id that is not wholly a decimal number counts as not found rather than as an error: "12" is
// looked up, while "", "12x" and a number too large for int64 give an empty optional without a
// query. Errors are left for the database.
Result<std::optional<Provider>> LoadByPath(db::Executor& ex, const http::Request& r) {
  const std::string text = r.Param("provider_id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::optional<Provider>{};
  return model::FirstProviderWithModels(ex, "\"id\" = ?", {db::V(id)});
}

// Turns a missing row into a not-found error. Create and Update call it after their transaction so
// that the answer shows what is stored, and Update also calls it inside to get the current row.
Result<Provider> Reload(db::Executor& ex, int64_t id) {
  auto p = model::FirstProviderWithModels(ex, "\"id\" = ?", {db::V(id)});
  if (!p) return Fail(p.error());
  if (!*p) return Fail(response::NotFound(std::string(kNotFound)));
  return std::move(**p);
}

// Sets the owner on the caller's entries and stops at the first failure. Both callers run inside a
// transaction, so the error travels up to it.
Result<> InsertModels(db::Executor& ex, int64_t provider_id, std::vector<ModelConfig>& models) {
  for (auto& m : models) {
    m.provider_id = provider_id;
    if (auto ok = db::InsertColumns(ex, model::ModelConfigModel(), m, kModelColumns); !ok) return ok;
  }
  return {};
}

// Makes a custom provider's models those given, in their order. A row whose model_id is still
// listed is updated in place, so whatever points at it by id keeps working.
Result<> ReplaceModels(db::Executor& ex, int64_t provider_id, const std::vector<ModelConfig>& current,
                       std::vector<ModelConfig> wanted) {
  // A multimap, because several rows may share a model_id and each must be accounted for. With
  // stored rows A, A, B and wanted A, C, one A is updated, C is inserted, and the other A and B
  // are deleted.
  std::multimap<std::string, int64_t> reusable;
  for (const auto& m : current) reusable.emplace(m.model_id, m.id);
  for (auto& m : wanted) {
    auto it = reusable.find(m.model_id);
    if (it == reusable.end()) {
      m.provider_id = provider_id;
      if (auto ok = db::InsertColumns(ex, model::ModelConfigModel(), m, kModelColumns); !ok) return ok;
      continue;
    }
    // The model_id is the key of the match and so needs no writing; the row's provider stays as it
    // was.
    auto ok = db::UpdateById(ex, model::ModelConfigModel(), it->second,
                             model::ModelConfigModel().ValuesOf(m, {"name", "is_default", "extra_json"}));
    if (!ok) return Fail(ok.error());
    // A row is used once: a second wanted entry with the same model_id takes another such row or
    // is inserted.
    reusable.erase(it);
  }
  // What remains was not claimed by any wanted entry.
  for (const auto& [model_id, id] : reusable) {
    auto gone = db::DeleteWhere(ex, model::ModelConfigModel(), "\"id\" = ?", {db::V(id)});
    if (!gone) return Fail(gone.error());
  }
  return {};
}

// ---- start-up sync ----

Result<int64_t> CountDefaultProviders(db::Executor& ex) {
  return db::Query(ex, model::ProviderModel()).Where("\"is_default\" = ?", {db::V(true)}).Count();
}

// Finds the catalogue entry's row or inserts it. The defaults argument is the running count of
// default providers, shared across the whole sync. The caller goes on to use the id and models of
// the result, and a changed name or address affects neither.
Result<Provider> EnsureCatalogProvider(db::Executor& ex, const modelcatalog::Provider& c, int64_t& defaults) {
  auto found = model::FirstProviderWithModels(ex, "\"catalog_id\" = ?", {db::V(c.id)});
  if (!found) return Fail(found.error());
  if (*found) {
    Provider p = std::move(**found);
    // Writes only on a difference, and then only these three columns, so the key and the default
    // and enabled marks set by an administrator stay.
    if (p.name == c.name && p.base_url == c.api && p.provider_type == c.protocol) return p;
    auto ok = db::UpdateById(ex, model::ProviderModel(), p.id,
                             {{"name", db::V(c.name)}, {"base_url", db::V(c.api)}, {"provider_type", db::V(c.protocol)}});
    if (!ok) return Fail(ok.error());
    return p;
  }
  Provider p;
  p.catalog_id = c.id;
  p.name = c.name;
  p.base_url = c.api;
  p.provider_type = c.protocol;
  // A new row starts disabled and without a key, and becomes the default only for kSyncProvider
  // when the count is zero.
  p.is_default = c.id == kSyncProvider && defaults == 0;
  p.is_enabled = false;
  if (auto ok = db::InsertColumns(ex, model::ProviderModel(), p, kProviderColumns); !ok) return Fail(ok.error());
  if (p.is_default) ++defaults;
  return p;
}

// Adds the catalogue's models that are not stored yet and renames those that are. Models the
// catalogue no longer lists are left in place.
Result<> SyncCatalogModels(db::Executor& ex, const Provider& p, const modelcatalog::Provider& c) {
  // The pointers lead into p.models, which must stay unchanged while the map is used. Where rows
  // share a model_id, the first is kept.
  std::unordered_map<std::string, const ModelConfig*> existing;
  for (const auto& m : p.models) existing.emplace(m.model_id, &m);
  Json extra = Json::object();
  // Each new model of this provider gets the same extra text, so it is built once, outside the
  // loop.
  extra["catalog_provider_id"] = c.id;
  const std::string extra_text = json::Dump(extra);
  std::vector<ModelConfig> fresh;
  for (const auto& cm : c.models) {
    auto it = existing.find(cm.id);
    if (it != existing.end()) {
      // A failed rename does not stop the sync: the next start tries again.
      if (it->second->name != cm.name)
        (void)db::UpdateById(ex, model::ModelConfigModel(), it->second->id, {{"name", db::V(cm.name)}});
      continue;
    }
    ModelConfig m;
    m.name = cm.name;
    m.model_id = cm.id;
    m.is_default = cm.id == c.default_model;
    m.extra_json = extra_text;
    fresh.push_back(std::move(m));
  }
  // 120 new models go in as 50, 50 and 20; std::min ends the last range at the end of the list.
  // The batch is a copy because InsertModels writes the provider id into its entries.
  for (size_t i = 0; i < fresh.size(); i += kInsertBatch) {
    std::vector<ModelConfig> batch(fresh.begin() + i, fresh.begin() + std::min(fresh.size(), i + kInsertBatch));
    if (auto ok = InsertModels(ex, p.id, batch); !ok) return ok;
  }
  // Counted after the inserts, so that a default among the new rows is seen. The catalogue's
  // default is marked only when the count succeeded and is zero; a failure in either step does not
  // end the sync.
  auto defaults = db::Query(ex, model::ModelConfigModel())
                      .Where("\"provider_id\" = ? AND \"is_default\" = ?", {db::V(p.id), db::V(true)})
                      .Count();
  if (defaults && *defaults == 0) (void)model::MarkDefaultModel(ex, p.id, c.default_model);
  return {};
}

// ---- handlers ----

Result<Json> List(const ModuleContext& m, http::Request&) {
  // Two reads joined in memory replace a query for each provider. Ordering both by id keeps the
  // providers, and the models within each, in a stable order.
  auto providers = db::Query(*m.db, model::ProviderModel()).Order("\"id\" ASC").All();
  auto models = db::Query(*m.db, model::ModelConfigModel()).Order("\"id\" ASC").All();
  Json out = Json::array();
  // If either read fails, the answer is an empty list, not an error.
  if (!providers || !models) return out;
  std::unordered_map<int64_t, std::vector<ModelConfig>> by_provider;
  for (auto& model : *models) by_provider[model.provider_id].push_back(std::move(model));
  for (auto& p : *providers) {
    if (auto it = by_provider.find(p.id); it != by_provider.end()) p.models = std::move(it->second);
    out.push_back(ToResponse(p));
  }
  return out;
}

Result<Json> Create(const ModuleContext& m, http::Request& r) {
  auto body = DecodePayload(r);
  if (!body) return Fail(body.error());
  Provider p;
  // Set before the body is applied, so that members the body leaves out keep these values.
  p.provider_type = kDefaultType;
  p.is_enabled = true;
  ApplyPayload(*body, p);
  if (p.name.empty() || p.base_url.empty()) return Fail(response::BadRequest(std::string(kNameAndURLRequired)));
  // A create that sends the mask ends here as well: ApplyPayload skips the mask, so the key is
  // still empty.
  if (p.api_key.empty()) return Fail(response::BadRequest(std::string(kKeyRequired)));
  if (p.provider_type.empty()) p.provider_type = kDefaultType;
  // Sealed before the transaction begins, so a sealing failure writes nothing and the plain key
  // does not reach the table.
  auto sealed = SealKey(m.Service<secret::KeyCache>(), p.api_key);
  if (!sealed) return Fail(sealed.error());
  p.api_key = std::move(*sealed);
  auto models = ModelsFromPayload(*body, {});
  auto done = m.db->Transaction([&](db::Tx& tx) -> Result<> {
    // The new row has no id yet, so 0 stands where ChangeProvider passes the id of the provider to
    // spare.
    if (p.is_default) {
      if (auto ok = model::ClearOtherDefaultProviders(tx, 0); !ok) return ok;
    }
    // The provider must go in before its models, because InsertModels needs the id this insert
    // gives p.
    if (auto ok = db::InsertColumns(tx, model::ProviderModel(), p, kProviderColumns); !ok) return ok;
    return InsertModels(tx, p.id, models);
  });
  if (!done) return Fail(done.error());
  auto created = Reload(*m.db, p.id);
  if (!created) return Fail(created.error());
  return ToResponse(*created);
}

// The remote-managed provider takes only its default flag and default model from an update.
Result<Json> UpdateRemoteManagedDefaults(const ModuleContext& m, const Provider& stored, const Json& body) {
  std::optional<bool> make_default;
  // Three cases: without the member the flag is not passed on, a boolean is taken as it is, and
  // another type falls back to the stored flag.
  if (const Json* flag = Member(body, "is_default")) make_default = flag->is_boolean() ? flag->get<bool>() : stored.is_default;
  auto p = modelsource::SetRemoteManagedDefaults(*m.db, make_default, FlaggedModelID(body));
  if (!p) return Fail(response::BadRequest(p.error().message));
  return ToResponse(*p);
}

// Applies an update body to the provider as stored, its models and the default marks in the
// same transaction.
Result<> ChangeProvider(const ModuleContext& m, db::Tx& tx, const Provider& stored, const Json& body) {
  // Works on a copy, so that stored.models is still at hand for the comparison in ReplaceModels.
  Provider p = stored;
  ApplyPayload(body, p);
  // Runs after ApplyPayload, so the catalogue's values win over a name, address or type in the
  // body. The key is checked here too: a freshly synced provider has none, so a body of only
  // {"is_enabled": true} is refused until a key comes with it.
  if (IsBuiltin(p)) {
    auto c = modelcatalog::ProviderByID(p.catalog_id);
    if (!c) return Fail(response::BadRequest(std::string(kNoCatalogProvider)));
    p.name = c->name;
    p.base_url = c->api;
    p.provider_type = c->protocol;
    if (p.api_key.empty()) return Fail(response::BadRequest(std::string(kKeyRequired)));
  }
  auto sealed = SealKey(m.Service<secret::KeyCache>(), p.api_key);
  if (!sealed) return Fail(sealed.error());
  p.api_key = std::move(*sealed);
  // The other marks are cleared before this row is saved, in the same transaction, so a reader
  // does not see two defaults in between.
  if (p.is_default) {
    if (auto ok = model::ClearOtherDefaultProviders(tx, p.id); !ok) return ok;
  }
  auto saved = db::UpdateById(tx, model::ProviderModel(), p.id, model::ProviderModel().ValuesOf(p, kProviderColumns));
  if (!saved) return Fail(saved.error());
  // Without the member the models are not touched at all.
  if (!body.contains("models")) return {};
  if (!IsBuiltin(p)) return ReplaceModels(tx, p.id, stored.models, ModelsFromPayload(body, stored.models));
  // The catalogue decides which models a built-in provider has, so the body can only move the
  // default mark; with no entry flagged, the mark stays.
  const std::string flagged = FlaggedModelID(body);
  return flagged.empty() ? Result<>{} : model::MarkDefaultModel(tx, p.id, flagged);
}

Result<Json> Update(const ModuleContext& m, http::Request& r) {
  auto found = LoadByPath(*m.db, r);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound(std::string(kNotFound)));
  auto body = DecodePayload(r);
  if (!body) return Fail(body.error());
  // Branches off before the transaction, since modelsource is given the database itself and not a
  // transaction.
  if (modelsource::IsRemoteManaged(**found)) return UpdateRemoteManagedDefaults(m, **found, *body);
  // Only the id is carried into the transaction; the row found above may be out of date by then.
  const int64_t id = (*found)->id;
  // Read again under the write lock: a change made meanwhile is kept, a provider deleted
  // meanwhile stays deleted (404), its models with it.
  auto done = m.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto stored = Reload(tx, id);
    if (!stored) return Fail(stored.error());
    return ChangeProvider(m, tx, *stored, *body);
  });
  if (!done) return Fail(done.error());
  auto updated = Reload(*m.db, id);
  if (!updated) return Fail(updated.error());
  return ToResponse(*updated);
}

Result<Json> UpdateRemoteManaged(const ModuleContext& m, http::Request& r) {
  auto body = DecodePayload(r);
  if (!body) return Fail(body.error());
  std::vector<std::string> names;
  // Entries that are empty or not text are dropped. Without an array, the sync is called with an
  // empty list.
  if (const Json* list = Member(*body, "models"); list && list->is_array()) {
    for (const Json& entry : *list) {
      if (entry.is_string() && !entry.get<std::string>().empty()) names.push_back(entry.get<std::string>());
    }
  }
  auto p = modelsource::SyncRemoteManaged(*m.db, names, json::GetString(*body, "initial_default_model"));
  if (!p) return Fail(p.error());
  std::optional<bool> make_default;
  // A member that is present but not a boolean counts as false here, whereas
  // UpdateRemoteManagedDefaults falls back to the stored flag.
  if (const Json* flag = Member(*body, "is_default")) make_default = flag->is_boolean() && flag->get<bool>();
  const std::string default_model = json::GetString(*body, "default_model");
  // The defaults are applied after the sync, so that a default model can be one the same request
  // has just added. If the body asks for neither, the provider returned by the sync is the answer.
  if (make_default || !default_model.empty()) {
    p = modelsource::SetRemoteManagedDefaults(*m.db, make_default, default_model);
    if (!p) return Fail(response::BadRequest(p.error().message));
  }
  return ToResponse(*p);
}

Result<Json> Delete(const ModuleContext& m, http::Request& r) {
  auto found = LoadByPath(*m.db, r);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound(std::string(kNotFound)));
  const Provider& p = **found;
  // Deleting would not last: the next catalogue sync would find no row and insert the provider
  // again, disabled and without its key.
  if (IsBuiltin(p)) return Fail(response::BadRequest(std::string(kBuiltinUndeletable)));
  // The table's foreign key is not enforced, so the models go in the same transaction.
  auto done = m.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto models = db::DeleteWhere(tx, model::ModelConfigModel(), "\"provider_id\" = ?", {db::V(p.id)});
    if (!models) return Fail(models.error());
    auto provider = db::DeleteWhere(tx, model::ProviderModel(), "\"id\" = ?", {db::V(p.id)});
    if (!provider) return Fail(provider.error());
    return {};
  });
  if (!done) return Fail(done.error());
  return record::ToJson(Removed{});
}

}  // namespace

Result<> SyncCatalogProviders(db::Database& db) {
  // One transaction covers the whole catalogue, and the first error ends it. The count of defaults
  // is read once and then kept up to date by EnsureCatalogProvider through the reference.
  return db.Transaction([](db::Tx& tx) -> Result<> {
    auto defaults = CountDefaultProviders(tx);
    if (!defaults) return Fail(defaults.error());
    for (const auto& c : modelcatalog::Providers()) {
      auto p = EnsureCatalogProvider(tx, c, *defaults);
      if (!p) return Fail(p.error());
      if (auto ok = SyncCatalogModels(tx, *p, c); !ok) return ok;
    }
    return {};
  });
}

Json ToResponse(const Provider& p) {
  const bool remote = modelsource::IsRemoteManaged(p);
  ProviderAnswer a = record::Project<ProviderAnswer>(p);
  // Replaces the stored key with the fixed mask, so an answer shows whether a key exists but not
  // its text, sealed or plain. ApplyPayload knows the same mask, so a client can send the answer
  // back unchanged without losing the key.
  a.api_key = p.api_key.empty() ? "" : std::string(secret::kMask);
  // The remote-managed provider counts as configured even with no key stored.
  a.configured = remote || !p.api_key.empty();
  a.is_remote_managed = remote;
  a.is_builtin = IsBuiltin(p);
  // Models are converted one by one because their extra settings are stored as text and answered
  // as JSON.
  for (const auto& m : p.models) a.models.push_back(ModelResponse(m));
  return record::ToJson(a);
}

// The counterpart of SealKey, for callers that need the plain key; it must not be put into an
// answer.
Result<std::string> OpenAPIKey(secret::KeyCache& keys, const Provider& p) { return secret::Open(keys, p.api_key); }

void Register(orv::contract::Group group, const ModuleContext&) {
  // Any signed-in user may list, as the answer carries no key; the routes that change something
  // need an administrator.
  group.Get("/providers", Access::kSignedIn, List)
      .Does("List", "The model providers with their models, API keys masked")
      .AnswersList<ProviderAnswer>();
  group.Post("/providers", Access::kAdmin, Create)
      .Does("Create", "Creates a model provider with its models")
      .Takes<ProviderBody>().Answers<ProviderAnswer>();
  // This fixed path has the same shape as the one with {provider_id} below. If that route took the
  // request, LoadByPath would find no number in "remote-managed" and the answer would be not
  // found.
  group.Put("/providers/remote-managed", Access::kAdmin, UpdateRemoteManaged)
      .Does("UpdateRemoteManaged", "Changes the remote-managed provider's models and switches")
      .Takes<RemoteManagedBody>()
      .Answers<ProviderAnswer>();
  group.Put("/providers/{provider_id}", Access::kAdmin, Update)
      .Does("Update", "Changes a model provider and replaces its models")
      .Takes<ProviderBody>().Answers<ProviderAnswer>();
  group.Delete("/providers/{provider_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes a model provider and its models")
      .Answers<Removed>();
}

}  // namespace orv::agent::provider
