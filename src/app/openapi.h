#pragma once
// The built-in OpenAPI 3.1.0 document, generated from the route table: each route's tag and
// access as its module declared them, and the schemas of the described records they take and
// answer.
#include <map>
#include <string>
#include <vector>

#include "common/contract/routes.h"

namespace orv::app {

std::string BuildOpenAPIDocument(const std::vector<contract::RouteInfo>& routes,
                                 const record::Components& schemas = {});

}  // namespace orv::app
