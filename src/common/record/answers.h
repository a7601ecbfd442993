#pragma once
// The envelopes of the answers that many routes share, described like records so that they
// are written (record::ToJson) and documented (record::Schema) by one description. They match
// response::ApiResponse and response::PageResponse byte for byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::record {

// {"success": true, "message": "操作成功"}
struct Message {
  bool success = true;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Message, (), (success, message))

// {"success": true}
struct Success {
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(Success, (), (success))

// {"success", "message", "data"}
template <class T>
struct MessageWith {
  bool success = true;
  std::string message;
  T data;
  BOOST_DESCRIBE_CLASS(MessageWith, (), (success, message, data), (), ())
};

// One page of a list: {"items", "total", "page", "page_size", "pages"}.
template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t pages = 0;  // the ceiling of total / page_size; 0 without rows
  BOOST_DESCRIBE_CLASS(Page, (), (items, total, page, page_size, pages), (), ())
};

// An answer made from a record: each member of the answer type takes the record's member of
// the same name and type; the others keep their defaults for the caller to fill.
template <db::DescribedRecord To, db::DescribedRecord From>
To Project(const From& from) {
  To to{};
  db::ForEachMember<To>([&](std::string_view name, auto to_member) {
    db::ForEachMember<From>([&](std::string_view from_name, auto from_member) {
      using A = std::remove_cvref_t<decltype(to.*to_member)>;
      using B = std::remove_cvref_t<decltype(from.*from_member)>;
      if constexpr (std::is_same_v<A, B>) {
        if (name == from_name) to.*to_member = from.*from_member;
      }
    });
  });
  return to;
}

// A JSON array of a described type is answered through record::ListJson and declared with
// contract::RouteDoc::AnswersList.

}  // namespace orv::record
