#include "modules/base/config/config.h"

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "modules/base/config/definitions.h"
#include "modules/base/config/store.h"
#include "modules/base/model/system_config.h"
#include "platform/db/mapper.h"

namespace orv::base::sysconfig {
namespace {

using model::SystemConfig;

struct Module {
  db::DB db;
  config::Settings settings;
};
using Fn = void (*)(const Module&, http::ResponseWriter&, http::Request&);

Error NoSuchConfig() { return response::NotFound("配置不存在"); }

// The row of a key; a failed lookup counts as no row.
std::optional<SystemConfig> Find(db::Executor& ex, const std::string& key) {
  auto row = db::Query(ex, model::SystemConfigModel()).Where("\"key\" = ?", {db::V(key)}).Take();
  if (!row) return std::nullopt;
  return std::move(*row);
}

Json Decode(const SystemConfig& row) { return OpenStored(row.key, row.value_json); }

Json ValueOf(db::Executor& ex, const std::string& key) {
  auto row = Find(ex, key);
  if (!row) return DefaultValue(key);
  return Masked(key, Decode(*row));
}

void HandleDefinitions(const Module&, http::ResponseWriter& w, http::Request&) {
  response::WriteJSON(w, 200, Definitions());
}

void HandleDefinition(const Module&, http::ResponseWriter& w, http::Request& r) {
  Json def = Definition(r.Param("key"));
  if (def.is_null()) return response::WriteError(w, NoSuchConfig());
  response::WriteJSON(w, 200, def);
}

void HandleValues(const Module& m, http::ResponseWriter& w, http::Request& r) {
  (void)r;
  auto rows = db::Query(*m.db, model::SystemConfigModel()).Order("\"key\"").All();
  if (!rows) return response::WriteError(w, rows.error());
  Json out = Json::object();
  for (const auto& row : *rows) {
    if (IsHidden(row.key)) continue;
    out[row.key] = Masked(row.key, Decode(row));
  }
  response::WriteJSON(w, 200, json::SortedKeys(out));
}

void HandleValue(const Module& m, http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return response::WriteError(w, NoSuchConfig());
  response::WriteJSON(w, 200, ValueOf(*m.db, key));
}

void HandleGet(const Module& m, http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return response::WriteError(w, NoSuchConfig());
  Json out = Json::object();
  out["key"] = key;
  out["value"] = ValueOf(*m.db, key);
  out["definition"] = Definition(key);
  response::WriteJSON(w, 200, out);
}

void HandlePut(const Module& m, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  const std::string key = r.Param("key");
  if (IsHidden(key)) return response::WriteError(w, NoSuchConfig());

  Json value = body->contains("value") ? (*body)["value"] : *body;
  auto row = Find(*m.db, key);
  if (!Definition(key).is_null() && value.is_object()) {
    std::optional<Json> stored;
    if (row) stored = Decode(*row);
    value = KeepSecrets(key, std::move(value), stored ? &*stored : nullptr);
  }

  auto text = SealForStorage(key, value);
  if (!text) return response::WriteError(w, text.error());
  Result<> saved;
  if (row) {
    row->value_json = *text;
    saved = db::Save(*m.db, model::SystemConfigModel(), *row);
  } else {
    SystemConfig fresh;
    fresh.key = key;
    fresh.value_json = *text;
    saved = db::Insert(*m.db, model::SystemConfigModel(), fresh);
  }
  if (!saved) return response::WriteError(w, saved.error());
  response::WriteJSON(w, 200, response::ApiResponse(true, "操作成功", Masked(key, value)));
}

void HandleDelete(const Module& m, http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.Param("key");
  if (IsHidden(key)) return response::WriteError(w, NoSuchConfig());
  auto n = db::DeleteWhere(*m.db, model::SystemConfigModel(), "\"key\" = ?", {db::V(key)});
  if (!n) return response::WriteError(w, n.error());
  response::WriteJSON(w, 200, response::ApiResponse(true, "操作成功"));
}

void HandleTest(const Module&, http::ResponseWriter& w, http::Request& r) {
  if (IsHidden(r.Param("key"))) return response::WriteError(w, NoSuchConfig());
  response::WriteJSON(w, 200, response::ApiResponse(true, "测试成功"));
}

}  // namespace

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings) {
  auto m = std::make_shared<Module>(Module{db, settings});
  // Every route belongs to the administrators: the groups hold mail, gateway and payment secrets.
  auto admin = [m](Fn fn) {
    return [m, fn](http::ResponseWriter& w, http::Request& r) {
      if (auto user = auth::RequireAdmin(m->db, r, m->settings); !user) return response::WriteError(w, user.error());
      fn(*m, w, r);
    };
  };
  group.Get("/definitions", admin(HandleDefinitions));
  group.Get("/definitions/{key}", admin(HandleDefinition));
  group.Get("/values", admin(HandleValues));
  group.Get("/values/{key}", admin(HandleValue));
  group.Get("/{key}", admin(HandleGet));
  group.Put("/{key}", admin(HandlePut));
  group.Delete("/{key}", admin(HandleDelete));
  group.Post("/{key}/test", admin(HandleTest));
}

}  // namespace orv::base::sysconfig
