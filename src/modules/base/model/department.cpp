#include "modules/base/model/department.h"

#include "common/record/json_text.h"

namespace orv::base::model {

Json Department::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["name"] = name;
  j["code"] = code;
  j["description"] = description;
  j["parent_id"] = json::OrNull(parent_id);
  j["sort_order"] = sort_order;
  j["manager_id"] = json::OrNull(manager_id);
  j["is_active"] = is_active;
  return j;
}

const db::Model<Department>& DepartmentModel() {
  using D = Department;
  static const auto m = db::Model<D>("departments")
      .Standard(&D::id, &D::created_at, &D::updated_at)
      .Col("name", &D::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("code", &D::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("description", &D::description, {.sql_type = "varchar(255)"})
      .Col("parent_id", &D::parent_id)
      .Col("sort_order", &D::sort_order, {.default_sql = "0"})
      .Col("manager_id", &D::manager_id)
      .Col("is_active", &D::is_active, {.default_sql = "true"});
  return m;
}

Json File::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["file_name"] = file_name;
  j["original_name"] = original_name;
  j["file_path"] = file_path;
  j["file_size"] = file_size;
  j["file_type"] = file_type;
  j["mime_type"] = mime_type;
  j["upload_user_id"] = upload_user_id;
  return j;
}

const db::Model<File>& FileModel() {
  static const auto m = db::Model<File>("files")
      .Standard(&File::id, &File::created_at, &File::updated_at)
      .Col("file_name", &File::file_name, {.sql_type = "varchar(255)", .not_null = true})
      .Col("original_name", &File::original_name, {.sql_type = "varchar(255)", .not_null = true})
      .Col("file_path", &File::file_path, {.sql_type = "varchar(512)", .not_null = true})
      .Col("file_size", &File::file_size)
      .Col("file_type", &File::file_type, {.sql_type = "varchar(32)"})
      .Col("mime_type", &File::mime_type, {.sql_type = "varchar(128)"})
      .Col("upload_user_id", &File::upload_user_id);
  return m;
}

}  // namespace orv::base::model
