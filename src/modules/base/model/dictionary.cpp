#include "modules/base/model/dictionary.h"

#include "common/record/json_text.h"

namespace orv::base::model {

Json DictionaryItem::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["dictionary_type_id"] = dictionary_type_id;
  j["label"] = label;
  j["value"] = value;
  j["description"] = description;
  j["sort_order"] = sort_order;
  j["is_enabled"] = is_enabled;
  j["extra_data"] = extra_data;
  j["parent_id"] = json::OrNull(parent_id);
  if (dictionary_type) j["dictionary_type"] = dictionary_type->ToJson();
  return j;
}

const db::Model<DictionaryItem>& DictionaryItemModel() {
  using I = DictionaryItem;
  static const auto m = db::Model<I>("dictionary_items")
      .Standard(&I::id, &I::created_at, &I::updated_at)
      .Col("dictionary_type_id", &I::dictionary_type_id)
      .Col("label", &I::label, {.sql_type = "varchar(100)", .not_null = true})
      .Col("value", &I::value, {.sql_type = "varchar(100)", .not_null = true})
      .Col("description", &I::description, {.sql_type = "varchar(255)"})
      .Col("sort_order", &I::sort_order, {.default_sql = "0"})
      .Col("is_enabled", &I::is_enabled, {.default_sql = "true"})
      .Col("extra_data", &I::extra_data, {.sql_type = "text"})
      .Col("parent_id", &I::parent_id)
      .ForeignKey({.column = "dictionary_type_id", .ref_table = "dictionary_types"});
  return m;
}

Json DictionaryType::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["code"] = code;
  j["name"] = name;
  j["description"] = description;
  j["module"] = module;
  j["sort_order"] = sort_order;
  j["is_system"] = is_system;
  j["is_enabled"] = is_enabled;
  j["default_item_id"] = json::OrNull(default_item_id);
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.ToJson());
  j["items"] = std::move(list);
  return j;
}

const db::Model<DictionaryType>& DictionaryTypeModel() {
  using D = DictionaryType;
  static const auto m = db::Model<D>("dictionary_types")
      .Standard(&D::id, &D::created_at, &D::updated_at)
      .Col("code", &D::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("name", &D::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("description", &D::description, {.sql_type = "varchar(255)"})
      .Col("module", &D::module, {.sql_type = "varchar(64)"})
      .Col("sort_order", &D::sort_order, {.default_sql = "0"})
      .Col("is_system", &D::is_system, {.default_sql = "false"})
      .Col("is_enabled", &D::is_enabled, {.default_sql = "true"})
      .Col("default_item_id", &D::default_item_id);
  return m;
}

}  // namespace orv::base::model
