#pragma once
// The built-in OpenAPI 3.1.0 document, generated from the route table: each route's tag,
// access, summary and handler name as its module declared them, the errors those imply, and
// the schemas of the described records the routes take and answer.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/routes.h"

namespace orv::app {

// Every answer below this path is JSON, errors {"detail": ...}.
inline constexpr std::string_view kApiPrefix = "/api";

std::string BuildOpenAPIDocument(const contract::RouteTable& table, size_t routes = SIZE_MAX);

}  // namespace orv::app
