#include "modules/base/dictionary/dictionary.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/base/backoffice/body.h"
#include "modules/base/backoffice/guard.h"
#include "modules/base/backoffice/record.h"
#include "modules/base/backoffice/reply.h"
#include "modules/base/model/json_text.h"

namespace orv::base::dictionary {

using backoffice::DepsPtr;
using model::DictionaryItem;
using model::DictionaryType;

namespace {

constexpr std::string_view kTypeNotFound = "字典类型不存在";
constexpr std::string_view kItemNotFound = "字典项不存在";

// Members a client may set; id and the two times are the store's.
const backoffice::Binder<DictionaryType>& TypeBinder() {
  using T = DictionaryType;
  static const auto b = backoffice::Binder<T>::Of(&T::code, &T::name, &T::description, &T::module, &T::sort_order,
                                                  &T::is_system, &T::is_enabled, &T::default_item_id);
  return b;
}

const backoffice::Binder<DictionaryItem>& ItemBinder() {
  using I = DictionaryItem;
  static const auto b = backoffice::Binder<I>::Of(backoffice::AsId(&I::dictionary_type_id), &I::label, &I::value,
                                                  &I::description, &I::sort_order, &I::is_enabled, &I::extra_data,
                                                  &I::parent_id);
  return b;
}

// A whole record read from a JSON object: members it lacks are empty, false or null.
Result<DictionaryType> DecodeType(const Json& v) {
  DictionaryType t;
  t.is_enabled = false;
  if (auto ok = TypeBinder().Apply(v, t); !ok) return Fail(ok.error());
  return t;
}

Result<DictionaryItem> DecodeItem(const Json& v) {
  DictionaryItem item;
  item.is_enabled = false;
  if (auto ok = ItemBinder().Apply(v, item); !ok) return Fail(ok.error());
  return item;
}

// A nested record of the body ("items" of a type, "dictionary_type" of an item) is checked
// like the record itself and echoed in the answer; it is not stored.
Result<Json> NestedItems(const Json& body) {
  auto it = body.find("items");
  if (it == body.end() || it->is_null()) return Json(nullptr);
  if (!it->is_array()) return Fail(backoffice::BadBody());
  Json out = Json::array();
  for (const auto& member : *it) {
    auto item = DecodeItem(member);
    if (!item) return Fail(item.error());
    out.push_back(ItemJson(*item));
  }
  return out;
}

Result<Json> NestedType(const Json& body) {
  auto it = body.find("dictionary_type");
  if (it == body.end() || it->is_null()) return Json(nullptr);
  auto type = DecodeType(*it);
  if (!type) return Fail(type.error());
  return TypeJson(*type);
}

Result<DictionaryType> LoadTypeByPath(db::Executor& ex, const http::Request& r) {
  return backoffice::LoadByPathId(ex, model::DictionaryTypeModel(), r, "type_id", kTypeNotFound);
}

Result<DictionaryItem> LoadItem(db::Executor& ex, int64_t id) {
  return backoffice::LoadById(ex, model::DictionaryItemModel(), id, kItemNotFound);
}

Result<DictionaryItem> LoadItemByPath(db::Executor& ex, const http::Request& r) {
  return backoffice::LoadByPathId(ex, model::DictionaryItemModel(), r, "item_id", kItemNotFound);
}

// Creates a type or an item from the body, enabled whatever the body says. The nested record
// of the body is checked before anything is stored and echoed in the answer.
template <class R>
void CreateEnabled(db::Executor& ex, http::ResponseWriter& w, const http::Request& r, Result<R> (*decode)(const Json&),
                   Result<Json> (*nested)(const Json&), const db::Model<R>& m,
                   Json (*to_json)(const R&, const Json&)) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto rec = decode(*body);
  if (!rec) return response::WriteError(w, rec.error());
  auto echoed = nested(*body);
  if (!echoed) return response::WriteError(w, echoed.error());
  rec->is_enabled = true;
  if (auto inserted = db::Insert(ex, m, *rec); !inserted) return response::WriteError(w, inserted.error());
  response::WriteJSON(w, 200, to_json(*rec, *echoed));
}

Json TypeAlone(const DictionaryType& t) { return TypeJson(t); }
Json ItemAlone(const DictionaryItem& i) { return ItemJson(i); }

void Modules(const DepsPtr&, http::ResponseWriter& w, http::Request&) {
  response::WriteJSON(w, 200, Json::array({"base", "agent"}));
}

void ListTypes(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, model::DictionaryTypeModel(), TypeAlone);
}

void CreateType(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  CreateEnabled(*d->db, w, r, DecodeType, NestedItems, model::DictionaryTypeModel(), TypeJson);
}

void GetType(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WriteLoaded(w, LoadTypeByPath(*d->db, r), TypeAlone);
}

void UpdateType(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto t = LoadTypeByPath(*d->db, r);
  if (!t) return response::WriteError(w, t.error());
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  if (auto ok = TypeBinder().Apply(*body, *t); !ok) return response::WriteError(w, ok.error());
  auto items = NestedItems(*body);
  if (!items) return response::WriteError(w, items.error());
  if (auto saved = db::Save(*d->db, model::DictionaryTypeModel(), *t); !saved)
    return response::WriteError(w, saved.error());
  response::WriteJSON(w, 200, TypeJson(*t, *items));
}

void DeleteType(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, model::DictionaryTypeModel(), r, "type_id");
}

void ListItems(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, model::DictionaryItemModel(), ItemAlone);
}

void CreateItem(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  CreateEnabled(*d->db, w, r, DecodeItem, NestedType, model::DictionaryItemModel(), ItemJson);
}

void ItemsByType(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto type = db::Query(*d->db, model::DictionaryTypeModel())
                  .Where("\"code\" = ?", {db::V(r.Param("type_code"))})
                  .Order("\"id\"")
                  .Take();
  if (!type) return response::WriteError(w, type.error());
  Json list = Json::array();
  if (*type) {
    auto items = db::Query(*d->db, model::DictionaryItemModel())
                     .Where("\"dictionary_type_id\" = ? AND \"is_enabled\" = 1", {db::V((*type)->id)})
                     .Order("\"sort_order\" ASC, \"id\" ASC")
                     .All();
    if (!items) return response::WriteError(w, items.error());
    for (const auto& i : *items) list.push_back(ItemJson(i));
  }
  response::WriteJSON(w, 200, list);
}

void GetItem(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WriteLoaded(w, LoadItemByPath(*d->db, r), ItemAlone);
}

void ReplaceItem(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "item_id");
  if (!in) return response::WriteError(w, in.error());
  // The body replaces the whole record.
  auto item = DecodeItem(in->body);
  if (!item) return response::WriteError(w, item.error());
  auto type = NestedType(in->body);
  if (!type) return response::WriteError(w, type.error());
  item->id = in->id;
  if (auto saved = db::Save(*d->db, model::DictionaryItemModel(), *item); !saved)
    return response::WriteError(w, saved.error());
  backoffice::WriteLoaded(w, LoadItem(*d->db, item->id), [&](const DictionaryItem& i) { return ItemJson(i, *type); });
}

void DeleteItem(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, model::DictionaryItemModel(), r, "item_id");
}

void ToggleItem(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto item = LoadItemByPath(*d->db, r);
  if (!item) return response::WriteError(w, item.error());
  auto n = db::UpdateById(*d->db, model::DictionaryItemModel(), item->id, {{"is_enabled", db::V(!item->is_enabled)}});
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteLoaded(w, LoadItem(*d->db, item->id), ItemAlone);
}

}  // namespace

Json TypeJson(const DictionaryType& t, const Json& items) {
  Json j = model::ToJson(t);
  j["items"] = items;
  return j;
}

Json ItemJson(const DictionaryItem& i, const Json& type) {
  Json j = model::ToJson(i);
  if (type.is_null()) {
    DictionaryType empty;
    empty.is_enabled = false;
    j["dictionary_type"] = TypeJson(empty);
  } else {
    j["dictionary_type"] = type;
  }
  return j;
}

void Register(http::Router::Group g, const db::DB& db, const config::Settings& settings) {
  auto d = backoffice::MakeDeps(db, settings);
  auto read = [d](backoffice::DepsHandler fn) { return backoffice::ForSignedIn(d, fn); };
  auto admin = [d](backoffice::DepsHandler fn) { return backoffice::ForAdmin(d, fn); };
  g.Get("/modules", read(Modules));
  g.Get("/types", read(ListTypes));
  g.Post("/types", admin(CreateType));
  g.Get("/types/{type_id}", read(GetType));
  g.Put("/types/{type_id}", admin(UpdateType));
  g.Delete("/types/{type_id}", admin(DeleteType));
  g.Get("/items", read(ListItems));
  g.Post("/items", admin(CreateItem));
  g.Get("/items/by-type/{type_code}", read(ItemsByType));
  g.Get("/items/{item_id}", read(GetItem));
  g.Put("/items/{item_id}", admin(ReplaceItem));
  g.Delete("/items/{item_id}", admin(DeleteItem));
  g.Patch("/items/{item_id}/toggle", admin(ToggleItem));
}

}  // namespace orv::base::dictionary
