#pragma once
// The built-in OpenAPI 3.1.0 document, generated from the routes the server mounts.
#include <string>
#include <utility>
#include <vector>

namespace orv::app {

struct RouteInfo {
  std::string method;   // "GET", ...
  std::string pattern;  // "/api/users/{id}"
};

std::string BuildOpenAPIDocument(const std::vector<RouteInfo>& routes);

}  // namespace orv::app
