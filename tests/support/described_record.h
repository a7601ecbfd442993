#pragma once
// A small described record with a member of every kind records use, for the tests of the
// columns, the JSON writer and the body reader that its one description drives.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::test {

struct Part {
  int64_t id = 0;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(Part, (), (id, label))

struct Sample {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t count = 7;
  int64_t owner_id = 0;
  bool enabled = true;
  double ratio = 1.5;
  std::string title;
  std::string state;  // one of a few words; "draft" when stored without one
  std::optional<int64_t> parent_id;
  std::optional<Time> done_at;
  Time due;
  std::string options_json;  // a JSON object
  std::string tags_json;     // a JSON list
  std::string payload;       // any JSON value
  std::string secret;
  std::string kind;
  std::vector<Part> parts;
  std::shared_ptr<Part> main_part;
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (id, created_at, updated_at, count, owner_id, enabled, ratio, title, state, parent_id, done_at,
                       due, options_json, tags_json, payload, secret, kind, parts, main_part))

inline const db::RecordFields<Sample>& Fields(const Sample*) {
  using S = Sample;
  static const db::RecordFields<S> f = {
      {&S::count, {.not_null = true, .has_default = true, .index = true}},
      {&S::enabled, {.has_default = true}},
      {&S::ratio, {.has_default = true}},
      {&S::title, {.sql_type = "varchar(100)", .not_null = true, .unique_index = true}},
      {&S::state, {.sql_type = "varchar(20)", .default_sql = "draft"}},
      {&S::options_json, {.sql_type = "text", .json = db::JsonAs::kObject}},
      {&S::tags_json, {.sql_type = "text", .json = db::JsonAs::kArray}},
      {&S::payload, {.sql_type = "text", .json = db::JsonAs::kAny}},
      {&S::secret, {.json = db::JsonAs::kHidden}},
      {&S::kind, {.json_name = "type"}},
  };
  return f;
}

}  // namespace orv::test
