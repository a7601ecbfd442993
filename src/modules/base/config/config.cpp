/*
 * Serves the administrators' routes that read, store and delete settings groups, each a JSON value
 * in one database row under its key. Reading opens the sealed row, then masks its secrets before
 * they reach an answer. Storing runs the other way: masks sent back by the client are replaced by
 * the stored secrets, the result is sealed and written, and the answer is masked again. Hidden
 * keys are refused as if they did not exist, or left out of the list of values. The schema helpers
 * describe the same values for the API document.
 */
#include "modules/base/config/config.h"

#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "common/settings_group/definitions.h"
#include "common/settings_group/store.h"
#include "common/settings_group/system_config.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::base::sysconfig {
namespace {

using settings_group::SystemConfig;

using contract::Access;
using contract::ModuleContext;
using settings_group::DefaultValue;
using settings_group::Definition;
using settings_group::Definitions;
using settings_group::IsHidden;
using settings_group::KeepSecrets;
using settings_group::Masked;
using settings_group::OpenStored;
using settings_group::SealForStorage;
using settings_group::WriteGroup;

Error NoSuchConfig() { return response::NotFound("配置不存在"); }

// A settings group's value as the routes show it: the object of its fields, secrets masked.
constexpr const char* kGroupValue = "base.sysconfig.GroupValue";
Json GroupValueSchema(record::Components&) {
  return {{"type", "object"},
          {"additionalProperties", true},
          {"description", "the group's fields (see its definition); a secret reads \"********\" when one is stored"}};
}
// Adds the shared schema on first use and answers a reference to it. The route for a single value
// registers its answer under the same name and schema, so both lead to one component.
Json GroupValueRef(record::Components& out) {
  if (!out.contains(kGroupValue)) out[kGroupValue] = GroupValueSchema(out);
  return {{"$ref", std::string("#/components/schemas/") + kGroupValue}};
}

// The row of a key; a failed lookup counts as no row.
std::optional<SystemConfig> Find(db::Executor& ex, const std::string& key) {
  auto row = db::Query(ex, settings_group::SystemConfigModel()).Where("\"key\" = ?", {db::V(key)}).Take();
  if (!row) return std::nullopt;
  return std::move(*row);
}

// The result holds secrets in plain form. Whatever goes into an answer has to pass through Masked
// first, as ValueOf and HandleValues do.
Json Decode(const ModuleContext& m, const SystemConfig& row) {
  return OpenStored(m.Service<secret::KeyCache>(), row.key, row.value_json);
}

// A key without a row reads as its group's default, so a client sees usable fields before anything
// was saved.
Json ValueOf(const ModuleContext& m, const std::string& key) {
  auto row = Find(*m.db, key);
  if (!row) return DefaultValue(key);
  return Masked(key, Decode(m, *row));
}

Result<Json> HandleDefinitions(const ModuleContext&, http::Request&) { return Definitions(); }

Result<Json> HandleDefinition(const ModuleContext&, http::Request& r) {
  Json def = Definition(r.Param("key"));
  if (def.is_null()) return Fail(NoSuchConfig());
  return def;
}

Result<Json> HandleValues(const ModuleContext& m, http::Request& r) {
  (void)r;
  auto rows = db::Query(*m.db, settings_group::SystemConfigModel()).Order("\"key\"").All();
  if (!rows) return Fail(rows.error());
  Json out = Json::object();
  for (const auto& row : *rows) {
    // Skipped here because the routes for a single key refuse hidden groups too; the list must not
    // reveal what they withhold.
    if (IsHidden(row.key)) continue;
    out[row.key] = Masked(row.key, Decode(m, row));
  }
  return json::SortedKeys(out);
}

Result<Json> HandleValue(const ModuleContext& m, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return Fail(NoSuchConfig());
  return ValueOf(m, key);
}

// One settings group with its stored value (secrets masked) and its definition.
struct Entry {
  std::string key;
  Json value;
  Json definition;
};
// Reflection sees only the members named here, so a member added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(Entry, (), (key, value, definition))
const db::RecordFields<Entry>& Fields(const Entry*) {
  static const db::RecordFields<Entry> f = {
      {&Entry::value, {.doc = "the stored value, sensitive fields masked; null when none is stored"}},
      {&Entry::definition, {.doc = "the group's field definitions; null for a key without one"}},
  };
  return f;
}

Result<Json> HandleGet(const ModuleContext& m, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return Fail(NoSuchConfig());
  return record::ToJson(Entry{key, ValueOf(m, key), Definition(key)});
}

// Brings addresses to one form for comparison, so that spaces around them or closing slashes do
// not count as a change: " host/v1// " becomes "host/v1".
std::string TrimmedURL(const Json& group) {
  std::string url = str::Trim(json::GetString(group, "base_url"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The gateway administrator's password is sent to the gateway's address: a changed address
// must come with the password typed again, never with the stored one kept behind a mask.
Result<> CheckGatewayAddressChange(const std::string& key, const Json& incoming, const std::optional<Json>& stored) {
  // With nothing stored, or a value that is no object, there is no kept password that could go to
  // a new address.
  if (key != settings_group::kNewAPIService || !stored || !stored->is_object() || !incoming.is_object()) return Ok();
  // The same holds when the stored group has no password yet: the address may change freely.
  if (json::GetString(*stored, "admin_password").empty()) return Ok();
  // A body that leaves out base_url counts as no change of address.
  if (!incoming.contains("base_url") || TrimmedURL(incoming) == TrimmedURL(*stored)) return Ok();
  // Blank and the mask both mean that the password was not typed again, so either one is refused
  // together with a new address.
  const std::string sent = str::Trim(json::GetString(incoming, "admin_password"));
  if (!sent.empty() && sent != settings_group::kMask) return Ok();
  return Fail(response::BadRequest("修改 NewAPI 地址后请重新填写管理员密码"));
}

Result<Json> HandlePut(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  const std::string key = r.Param("key");
  if (IsHidden(key)) return Fail(NoSuchConfig());

  // A body {"value": {"a": 1}} stores {"a": 1}, and so does the bare {"a": 1}. A group with a
  // field of its own called "value" must therefore be sent wrapped, or only that field would be
  // stored.
  Json value = body->contains("value") ? (*body)["value"] : *body;
  // The text to store is worked out from the row handed to the callback, so the address check and
  // the kept secrets rest on the same stored value.
  auto saved = WriteGroup(*m.db, key, std::nullopt, [&](const std::optional<SystemConfig>& row) -> Result<std::string> {
    // The check and the merging both work on fields. A key without a definition, or a value that
    // is no object, goes straight to sealing.
    if (!Definition(key).is_null() && value.is_object()) {
      std::optional<Json> stored;
      if (row) stored = Decode(m, *row);
      // Must come before KeepSecrets: once the mask has been replaced by the stored password, a
      // kept password can no longer be told from one typed again.
      if (auto ok = CheckGatewayAddressChange(key, value, stored); !ok) return Fail(ok.error());
      value = KeepSecrets(key, std::move(value), stored ? &*stored : nullptr);
    }
    // Sealing yields the text for the row, while value itself stays readable for the answer below.
    return SealForStorage(m.Service<secret::KeyCache>(), key, value);
  });
  if (!saved) return Fail(saved.error());
  // By now value may contain stored secrets that KeepSecrets put back, so the answer has to be
  // masked even though the client sent only masks.
  return response::ApiResponse(true, "操作成功", Masked(key, value));
}

Result<Json> HandleDelete(const ModuleContext& m, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return Fail(NoSuchConfig());
  // The number of deleted rows is not looked at, so deleting a key that has no row succeeds as
  // well. Afterwards the group reads as its default.
  auto n = db::DeleteWhere(*m.db, settings_group::SystemConfigModel(), "\"key\" = ?", {db::V(key)});
  if (!n) return Fail(n.error());
  return response::ApiResponse(true, "操作成功");
}

Result<Json> HandleTest(const ModuleContext&, http::Request& r) {
  if (IsHidden(r.Param("key"))) return Fail(NoSuchConfig());
  return response::ApiResponse(true, "测试成功");
}

}  // namespace

void Register(contract::Group group, const ModuleContext&) {
  // Every route belongs to the administrators: the groups hold mail, gateway and payment secrets.
  group.Get("/definitions", Access::kAdmin, HandleDefinitions)
      .Does("Definitions", "Every settings group's definition: its fields and their kinds")
      .Answers<settings_group::GroupDefinitions>();
  group.Get("/definitions/{key}", Access::kAdmin, HandleDefinition)
      .Does("Definition", "One settings group's definition")
      .Answers<settings_group::GroupDefinition>();
  group.Get("/values", Access::kAdmin, HandleValues)
      .Does("Values", "Every stored settings group's values, secrets masked")
      .AnswersComponent("base.sysconfig.Values", [](record::Components& out) {
        return Json{{"type", "object"},
                    {"description", "every stored settings group by key"},
                    {"additionalProperties", GroupValueRef(out)}};
      });
  group.Get("/values/{key}", Access::kAdmin, HandleValue)
      .Does("Value", "One stored settings group's values, secrets masked")
      .AnswersComponent(kGroupValue, GroupValueSchema);
  // The paths /definitions and /values have the shape of this pattern too, so neither word can
  // serve as the key of a settings group.
  group.Get("/{key}", Access::kAdmin, HandleGet)
      .Does("Get", "One settings group as stored, with its record")
      .Answers<Entry>();
  group.Put("/{key}", Access::kAdmin, HandlePut)
      .Does("Put", "Stores a settings group's values (secrets sealed; a mask keeps the stored one)")
      .TakesComponent("base.sysconfig.PutBody",
                      [](record::Components& out) {
                        // This is anyOf because a wrapped body also fits the first form, which
                        // admits any object; oneOf would reject it for matching both.
                        return Json{{"description", "the group's value, or {\"value\": the group's value}"},
                                    {"anyOf", Json::array({GroupValueRef(out),
                                                           {{"type", "object"},
                                                            {"properties", {{"value", GroupValueRef(out)}}},
                                                            {"required", {"value"}}}})}};
                      })
      .AnswersComponent("base.sysconfig.PutAnswer", [](record::Components& out) {
        return Json{{"type", "object"},
                    {"properties", {{"success", {{"type", "boolean"}}},
                                    {"message", {{"type", "string"}}},
                                    {"data", GroupValueRef(out)}}},
                    {"required", {"success", "message", "data"}}};
      });
  group.Delete("/{key}", Access::kAdmin, HandleDelete)
      .Does("Delete", "Deletes a settings group's stored values")
      .Answers<record::Message>();
  group.Post("/{key}/test", Access::kAdmin, HandleTest)
      .Does("Test", "A settings group's test: \"测试成功\" for every group but the hidden ones")
      .TakesNothing().Answers<record::Message>();
}

}  // namespace orv::base::sysconfig
