#pragma once
// Setting many members of an object at once.
#include <functional>
#include <string_view>

#include "platform/json/json.h"

namespace orv::json {

// Sets each member of from in into, taking from's values: a member of a name into has replaces
// its value in place, the others follow into's members in from's order. keep, when given, leaves
// out the members whose name it refuses. into that is not an object becomes one.
void SetMembers(Json& into, Json&& from, const std::function<bool(std::string_view)>& keep = {});

}  // namespace orv::json
