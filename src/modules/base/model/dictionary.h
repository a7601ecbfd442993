/*
 * Row structs for dictionary types and items, which refer to each other: a type holds its items by
 * value, an item holds its type through a shared pointer. Column data and loaded relations sit
 * side by side in one struct, so both travel through the same description.
 */
#pragma once
// dictionary_types and dictionary_items.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::base::model {

// The forward declaration suffices for the shared_ptr in DictionaryItem; the vector in
// DictionaryType is why the item is defined first.
struct DictionaryType;

struct DictionaryItem {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t dictionary_type_id = 0;
  std::string label;
  std::string value;
  std::string description;
  int64_t sort_order = 0;
  bool is_enabled = true;
  std::string extra_data;
  std::optional<int64_t> parent_id;
  // Not a column: the item's type, when loaded; left out of JSON otherwise.
  std::shared_ptr<DictionaryType> dictionary_type;
};
BOOST_DESCRIBE_STRUCT(DictionaryItem, (),
                      (id, created_at, updated_at, dictionary_type_id, label, value, description, sort_order,
                       is_enabled, extra_data, parent_id, dictionary_type))
const db::RecordFields<DictionaryItem>& Fields(const DictionaryItem*);
const db::Model<DictionaryItem>& DictionaryItemModel();

// An entry of items must not own this same type through its shared_ptr, since the two would then
// keep each other alive.
struct DictionaryType {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string code;
  std::string name;
  std::string description;
  std::string module;
  int64_t sort_order = 0;
  bool is_system = false;
  bool is_enabled = true;
  std::optional<int64_t> default_item_id;
  // Not a column: the type's items, when loaded.
  std::vector<DictionaryItem> items;
};
BOOST_DESCRIBE_STRUCT(DictionaryType, (),
                      (id, created_at, updated_at, code, name, description, module, sort_order, is_system,
                       is_enabled, default_item_id, items))
const db::RecordFields<DictionaryType>& Fields(const DictionaryType*);
const db::Model<DictionaryType>& DictionaryTypeModel();

}  // namespace orv::base::model
