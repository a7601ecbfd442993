/*
 * Declares how dictionary types and their items map to tables: each Fields overload gives column
 * options, and each model accessor builds its model on the first call and returns the same object
 * afterwards. Items point at their type through a foreign key, so the dependency between the
 * tables runs one way.
 */
#include "modules/base/model/dictionary.h"

#include "common/record/schema.h"

namespace orv::base::model {

const db::RecordFields<DictionaryItem>& Fields(const DictionaryItem*) {
  using I = DictionaryItem;
  static const db::RecordFields<I> f = {
      {&I::label, {.sql_type = "varchar(100)", .not_null = true}},
      {&I::value, {.sql_type = "varchar(100)", .not_null = true}},
      {&I::description, {.sql_type = "varchar(255)"}},
      {&I::sort_order, {.has_default = true}},
      {&I::is_enabled, {.has_default = true}},
      {&I::extra_data, {.sql_type = "text"}},
  };
  return f;
}

// dictionary_types has to exist before this table can be created with its reference; Migrate
// therefore lists the type model first.
const db::Model<DictionaryItem>& DictionaryItemModel() {
  static const auto m = db::Model<DictionaryItem>::Described("dictionary_items")
                            .ForeignKey({.column = "dictionary_type_id", .ref_table = "dictionary_types"});
  return m;
}

const db::RecordFields<DictionaryType>& Fields(const DictionaryType*) {
  using D = DictionaryType;
  // A type's code is unique across the table, while an item's label and value carry no such index.
  static const db::RecordFields<D> f = {
      {&D::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&D::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&D::description, {.sql_type = "varchar(255)"}},
      {&D::module, {.sql_type = "varchar(64)"}},
      {&D::sort_order, {.has_default = true}},
      {&D::is_system, {.has_default = true}},
      {&D::is_enabled, {.has_default = true}},
      {&D::items,
       {.doc = "null unless the request body carried items, which are echoed and not stored",
        .shape = record::ListOrNullShape<DictionaryItem>}},
  };
  return f;
}

const db::Model<DictionaryType>& DictionaryTypeModel() {
  static const auto m = db::Model<DictionaryType>::Described("dictionary_types");
  return m;
}

}  // namespace orv::base::model
