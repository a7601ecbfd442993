#pragma once
// A unique value another record holds (the store's "UNIQUE constraint failed: ..."): the
// client's clash, 409 naming the members; the store's own words stay in its log.
#include <string>
#include <string_view>

#include "common/response/response.h"

namespace orv::response {

inline Error Taken(std::string_view members) { return HTTPError(409, std::string(members) + " 已存在"); }

// Taken's words in the API document, for the routes that write a member no two records share.
inline constexpr const char* kTakenWhen = "Another record holds a value no two may share: \"<members> 已存在\"";

}  // namespace orv::response
