/*
 * Serves dictionary types and the items filed under them: paged lists, single reads, create,
 * change, delete, an item on/off switch and a lookup by type code. Bodies are decoded through one
 * binder per record kind, and answers are built by TypeJson and ItemJson, which always add the
 * related record's member. A nested record in a body is validated and echoed, never stored, and
 * this check comes before any write. Creation of both kinds shares CreateEnabled, while changes go
 * through a modify helper that hands the stored record to a callback.
 */
#include "modules/base/dictionary/dictionary.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "common/handler/body.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"

namespace orv::base::dictionary {

using contract::Access;
using contract::ModuleContext;
using model::DictionaryItem;
using model::DictionaryType;

namespace {

// The lookups by path and the modify calls use the same two messages, so a record that is missing
// at either step gives the same text.
constexpr std::string_view kTypeNotFound = "字典类型不存在";
constexpr std::string_view kItemNotFound = "字典项不存在";

// Members a client may set; id and the two times are the store's.
const handler::Binder<DictionaryType>& TypeBinder() {
  using T = DictionaryType;
  // This list also supplies the documented body keys in Register, so adding a member changes both
  // what is accepted and what is described.
  static const auto b = handler::Binder<T>::Of(&T::code, &T::name, &T::description, &T::module, &T::sort_order,
                                               &T::is_system, &T::is_enabled, &T::default_item_id);
  return b;
}

// Used for whole items, for the nested "items" of a type body, and for the documented keys of the
// item routes.
const handler::Binder<DictionaryItem>& ItemBinder() {
  using I = DictionaryItem;
  static const auto b = handler::Binder<I>::Of(handler::AsId(&I::dictionary_type_id), &I::label, &I::value,
                                               &I::description, &I::sort_order, &I::is_enabled, &I::extra_data,
                                               &I::parent_id);
  return b;
}

// A whole record read from a JSON object: members it lacks are empty, false or null.
Result<DictionaryType> DecodeType(const Json& v) {
  DictionaryType t;
  // Set before the binder runs, so a value in the body wins and a missing one reads as false.
  t.is_enabled = false;
  if (auto ok = TypeBinder().Apply(v, t); !ok) return Fail(ok.error());
  return t;
}

Result<DictionaryItem> DecodeItem(const Json& v) {
  DictionaryItem item;
  // As in DecodeType. It matters for ReplaceItem: a body without is_enabled switches the item off.
  item.is_enabled = false;
  if (auto ok = ItemBinder().Apply(v, item); !ok) return Fail(ok.error());
  return item;
}

// A nested record of the body ("items" of a type, "dictionary_type" of an item) is checked
// like the record itself and echoed in the answer; it is not stored.
Result<Json> NestedItems(const Json& body) {
  auto it = body.find("items");
  if (it == body.end() || it->is_null()) return Json(nullptr);
  if (!it->is_array()) return Fail(handler::BadBody());
  Json out = Json::array();
  for (const auto& member : *it) {
    auto item = DecodeItem(member);
    if (!item) return Fail(item.error());
    // No type is passed, so each echoed item carries an empty type record, not the type it was
    // nested in.
    out.push_back(ItemJson(*item));
  }
  return out;
}

// A null result makes ItemJson fill in an empty type record, so the answer has the same shape
// whether or not the body named a type.
Result<Json> NestedType(const Json& body) {
  auto it = body.find("dictionary_type");
  if (it == body.end() || it->is_null()) return Json(nullptr);
  auto type = DecodeType(*it);
  if (!type) return Fail(type.error());
  return TypeJson(*type);
}

Result<DictionaryType> LoadTypeByPath(db::Executor& ex, const http::Request& r) {
  return handler::LoadByPathId(ex, model::DictionaryTypeModel(), r, "type_id", kTypeNotFound);
}

Result<DictionaryItem> LoadItemByPath(db::Executor& ex, const http::Request& r) {
  return handler::LoadByPathId(ex, model::DictionaryItemModel(), r, "item_id", kItemNotFound);
}

// Creates a type or an item from the body, enabled whatever the body says. The nested record
// of the body is checked before anything is stored and echoed in the answer.
template <class R>
Result<Json> CreateEnabled(db::Executor& ex, const http::Request& r, Result<R> (*decode)(const Json&),
                           Result<Json> (*nested)(const Json&), const db::Model<R>& m,
                           Json (*to_json)(const R&, const Json&)) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto rec = decode(*body);
  if (!rec) return Fail(rec.error());
  // Must stay ahead of the insert: a bad nested record then refuses the request with nothing
  // written.
  auto echoed = nested(*body);
  if (!echoed) return Fail(echoed.error());
  // Set after decoding, so it overrides both a false in the body and the false that the decoders
  // start from.
  rec->is_enabled = true;
  if (auto inserted = db::Insert(ex, m, *rec); !inserted) return Fail(inserted.error());
  return to_json(*rec, *echoed);
}

// Function pointers do not carry default arguments, so the page and single-record helpers, which
// pass only the record, need these one-argument forms. CreateEnabled passes two arguments and
// takes TypeJson and ItemJson directly.
Json TypeAlone(const DictionaryType& t) { return TypeJson(t); }
Json ItemAlone(const DictionaryItem& i) { return ItemJson(i); }

// A fixed list; no table is read.
Result<Json> Modules(const ModuleContext&, http::Request&) { return Json::array({"base", "agent"}); }

Result<Json> ListTypes(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, model::DictionaryTypeModel(), TypeAlone);
}

Result<Json> CreateType(const ModuleContext& d, http::Request& r) {
  return CreateEnabled(*d.db, r, DecodeType, NestedItems, model::DictionaryTypeModel(), TypeJson);
}

Result<Json> GetType(const ModuleContext& d, http::Request& r) {
  return handler::Loaded(LoadTypeByPath(*d.db, r), TypeAlone);
}

Result<Json> UpdateType(const ModuleContext& d, http::Request& r) {
  // The lookup comes first, so an unknown type is reported before any fault in the body.
  // ReplaceItem works the other way round and checks the body first.
  auto found = LoadTypeByPath(*d.db, r);
  if (!found) return Fail(found.error());
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto items = NestedItems(*body);
  if (!items) return Fail(items.error());
  // The binder is applied to the stored record itself, not to a fresh one, so members outside the
  // binder, such as the id, are not touched. A binder error is returned from the callback and ends
  // the update.
  auto t = handler::ModifyById<DictionaryType>(*d.db, model::DictionaryTypeModel(), found->id, kTypeNotFound,
                                               [&](DictionaryType& rec) { return TypeBinder().Apply(*body, rec); });
  if (!t) return Fail(t.error());
  // The items are those of the body, or null; the stored items of this type are not loaded.
  return TypeJson(*t, *items);
}

Result<Json> DeleteType(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::DictionaryTypeModel(), r, "type_id");
}

Result<Json> ListItems(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, model::DictionaryItemModel(), ItemAlone);
}

Result<Json> CreateItem(const ModuleContext& d, http::Request& r) {
  return CreateEnabled(*d.db, r, DecodeItem, NestedType, model::DictionaryItemModel(), ItemJson);
}

// Two steps: find the type by its code, then its enabled items. An unknown code gives an empty
// list, not an error; only a failed query is an error.
Result<Json> ItemsByType(const ModuleContext& d, http::Request& r) {
  auto type = db::Query(*d.db, model::DictionaryTypeModel())
                  .Where("\"code\" = ?", {db::V(r.Param("type_code"))})
                  .Order("\"id\"")
                  .Take();
  if (!type) return Fail(type.error());
  Json list = Json::array();
  if (*type) {
    auto items = db::Query(*d.db, model::DictionaryItemModel())
                     .Where("\"dictionary_type_id\" = ? AND \"is_enabled\" = 1", {db::V((*type)->id)})
                     .Order("\"sort_order\" ASC, \"id\" ASC")
                     .All();
    if (!items) return Fail(items.error());
    // The type found above is not passed on, so "dictionary_type" is the empty record here as in
    // the other item reads.
    for (const auto& i : *items) list.push_back(ItemJson(i));
  }
  return list;
}

Result<Json> GetItem(const ModuleContext& d, http::Request& r) {
  return handler::Loaded(LoadItemByPath(*d.db, r), ItemAlone);
}

Result<Json> ReplaceItem(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "item_id");
  if (!in) return Fail(in.error());
  // The body replaces the whole record but its id and creation time.
  auto item = DecodeItem(in->body);
  if (!item) return Fail(item.error());
  auto type = NestedType(in->body);
  if (!type) return Fail(type.error());
  auto stored = handler::ModifyById<DictionaryItem>(*d.db, model::DictionaryItemModel(), in->id, kItemNotFound,
                                                    [&](DictionaryItem& rec) -> Result<> {
                                                      // A copy, so the decoded item stays intact for as
                                                      // long as the callback may be used.
                                                      DictionaryItem replaced = *item;
                                                      // The id and creation time must be taken from the
                                                      // stored record before it is overwritten below; the
                                                      // decoded item has neither, as the binder does not
                                                      // read them.
                                                      replaced.id = rec.id;
                                                      replaced.created_at = rec.created_at;
                                                      rec = std::move(replaced);
                                                      return Ok();
                                                    });
  if (!stored) return Fail(stored.error());
  // Echoes the type from the body, or an empty one; it is not looked up from the item's
  // dictionary_type_id.
  return ItemJson(*stored, *type);
}

Result<Json> DeleteItem(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::DictionaryItemModel(), r, "item_id");
}

// Takes no target state from the client: the value is flipped on the record handed to the
// callback, so two calls in a row bring the item back to where it was.
Result<Json> ToggleItem(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "item_id");
  if (!id) return Fail(id.error());
  auto item = handler::ModifyById<DictionaryItem>(*d.db, model::DictionaryItemModel(), static_cast<int64_t>(*id),
                                                  kItemNotFound, [](DictionaryItem& rec) -> Result<> {
                                                    rec.is_enabled = !rec.is_enabled;
                                                    return Ok();
                                                  });
  if (!item) return Fail(item.error());
  return ItemAlone(*item);
}

}  // namespace

Json TypeJson(const DictionaryType& t, const Json& items) {
  Json j = record::ToJson(t);
  // Set on every answer, null included, so clients always find the key.
  j["items"] = items;
  return j;
}

Json ItemJson(const DictionaryItem& i, const Json& type) {
  Json j = record::ToJson(i);
  if (type.is_null()) {
    // Built through TypeJson so that the placeholder has the same members as a real type, with
    // "items" null. is_enabled is cleared to keep the placeholder from looking like an enabled
    // type.
    DictionaryType empty;
    empty.is_enabled = false;
    j["dictionary_type"] = TypeJson(empty);
  } else {
    j["dictionary_type"] = type;
  }
  return j;
}

// Reads need a signed-in user; each route that posts, puts, patches or deletes needs an
// administrator.
void Register(contract::Group g, const ModuleContext&) {
  g.Get("/modules", Access::kSignedIn, Modules)
      .Does("Modules", "The module names dictionaries are filed under")
      .AnswersList<std::string>();
  g.Get("/types", Access::kSignedIn, ListTypes)
      .Does("ListTypes", "A page of the dictionaries")
      .Paged().Answers<record::Page<DictionaryType>>();
  // The only route here that names required members; the update route takes the same keys without
  // them.
  g.Post("/types", Access::kAdmin, CreateType)
      .Does("CreateType", "Creates a dictionary")
      .Takes<DictionaryType>(TypeBinder().Keys()).Requires({"code", "name"}).Answers<DictionaryType>()
      .Fails(409, response::kTakenWhen);
  g.Get("/types/{type_id}", Access::kSignedIn, GetType)
      .Does("GetType", "One dictionary")
      .Answers<DictionaryType>();
  g.Put("/types/{type_id}", Access::kAdmin, UpdateType)
      .Does("UpdateType", "Changes a dictionary")
      .Takes<DictionaryType>(TypeBinder().Keys()).Answers<DictionaryType>()
      .Fails(409, response::kTakenWhen);
  g.Delete("/types/{type_id}", Access::kAdmin, DeleteType)
      .Does("DeleteType", "Deletes a dictionary")
      .Answers<record::Message>();
  g.Get("/items", Access::kSignedIn, ListItems)
      .Does("ListItems", "A page of dictionary items")
      .Paged().Answers<record::Page<DictionaryItem>>();
  g.Post("/items", Access::kAdmin, CreateItem)
      .Does("CreateItem", "Adds an item to a dictionary")
      .Takes<DictionaryItem>(ItemBinder().Keys()).Answers<DictionaryItem>();
  g.Get("/items/by-type/{type_code}", Access::kSignedIn, ItemsByType)
      .Does("ItemsByType", "The enabled items of the dictionary with this code")
      .AnswersList<DictionaryItem>();
  g.Get("/items/{item_id}", Access::kSignedIn, GetItem)
      .Does("GetItem", "One dictionary item")
      .Answers<DictionaryItem>();
  // A member left out of this body is reset, not kept, because the handler decodes into a fresh
  // record.
  g.Put("/items/{item_id}", Access::kAdmin, ReplaceItem)
      .Does("ReplaceItem", "Replaces a dictionary item")
      .Takes<DictionaryItem>(ItemBinder().Keys()).Answers<DictionaryItem>();
  g.Delete("/items/{item_id}", Access::kAdmin, DeleteItem)
      .Does("DeleteItem", "Deletes a dictionary item")
      .Answers<record::Message>();
  g.Patch("/items/{item_id}/toggle", Access::kAdmin, ToggleItem)
      .Does("ToggleItem", "Switches a dictionary item on or off")
      .TakesNothing().Answers<DictionaryItem>();
}

}  // namespace orv::base::dictionary
