#pragma once
// The Json name alone, for headers that only pass values along; json.h has the value model.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace orv {

namespace json {
// An object's members in the order they were added, found by an index (members.h). It lives in
// a namespace of its own: a call with a Json argument looks for functions in the namespaces of
// Json's template arguments too, and must not find the JSON kit's.
namespace members {
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class Members;
}  // namespace members
using members::Members;
}  // namespace json

using Json = nlohmann::basic_json<json::members::Members>;

}  // namespace orv
