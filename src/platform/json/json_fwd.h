#pragma once
// The Json name alone, for headers that only pass values along; json.h has the value model.
#include <nlohmann/json_fwd.hpp>

namespace orv {

using Json = nlohmann::ordered_json;

}  // namespace orv
