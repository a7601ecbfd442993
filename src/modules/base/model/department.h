/*
 * Plain row structs for departments and uploaded files, each described to Boost.Describe so that
 * generic code can walk its members, and each paired with a Fields overload for column options and
 * a model accessor for its table.
 */
#pragma once
// departments and files.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::base::model {

struct Department {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string code;
  std::string description;
  // Empty stands for no parent, which keeps a top-level department apart from an id of 0.
  std::optional<int64_t> parent_id;
  int64_t sort_order = 0;
  std::optional<int64_t> manager_id;
  bool is_active = true;
};
// A member added to the struct must be listed here too, or reflection misses it.
BOOST_DESCRIBE_STRUCT(Department, (),
                      (id, created_at, updated_at, name, code, description, parent_id, sort_order, manager_id,
                       is_active))
const db::RecordFields<Department>& Fields(const Department*);
const db::Model<Department>& DepartmentModel();

// One uploaded file.
struct File {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string file_name;
  std::string original_name;
  std::string file_path;
  int64_t file_size = 0;
  std::string file_type;
  std::string mime_type;
  int64_t upload_user_id = 0;
};
BOOST_DESCRIBE_STRUCT(File, (),
                      (id, created_at, updated_at, file_name, original_name, file_path, file_size, file_type,
                       mime_type, upload_user_id))
const db::RecordFields<File>& Fields(const File*);
const db::Model<File>& FileModel();

}  // namespace orv::base::model
