/*
 * Builds the column options and table models of Department and File once, as function-local
 * statics, and hands out references that stay valid for the rest of the program. The Fields
 * overloads are told apart by the type of their unnamed pointer, so a null pointer of the right
 * type is enough.
 */
#include "modules/base/model/department.h"

namespace orv::base::model {

const db::RecordFields<Department>& Fields(const Department*) {
  using D = Department;
  // Only code gets a unique index; two departments may share a name.
  static const db::RecordFields<D> f = {
      {&D::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&D::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&D::description, {.sql_type = "varchar(255)"}},
      {&D::sort_order, {.has_default = true}},
      {&D::is_active, {.has_default = true}},
  };
  return f;
}

const db::Model<Department>& DepartmentModel() {
  static const auto m = db::Model<Department>::Described("departments");
  return m;
}

const db::RecordFields<File>& Fields(const File*) {
  static const db::RecordFields<File> f = {
      {&File::file_name, {.sql_type = "varchar(255)", .not_null = true}},
      {&File::original_name, {.sql_type = "varchar(255)", .not_null = true}},
      {&File::file_path, {.sql_type = "varchar(512)", .not_null = true}},
      {&File::file_type, {.sql_type = "varchar(32)"}},
      {&File::mime_type, {.sql_type = "varchar(128)"}},
  };
  return f;
}

const db::Model<File>& FileModel() {
  static const auto m = db::Model<File>::Described("files");
  return m;
}

}  // namespace orv::base::model
