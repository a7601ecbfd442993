#pragma once
// The Json name alone, for headers that only pass values along; json.h has the value model.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace orv {

namespace json {
// An object's members in the order they were added, found by an index (members.h).
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class Members;
}  // namespace json

using Json = nlohmann::basic_json<json::Members>;

}  // namespace orv
