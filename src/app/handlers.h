#pragma once
// The handlers the server assembly owns: health, the OpenAPI document, the static folder and
// the front end for every path no route claims.
#include <functional>
#include <string>
#include <string_view>

#include "assets/frontend.h"
#include "common/contract/context.h"
#include "platform/http/http.h"

namespace orv::app {

void HandleHealth(http::ResponseWriter& w, http::Request& r);

// Serves "openapi.json" next to the executable (file: another path) verbatim while it is there,
// else the built-in document. The built-in one is made once, when it is first needed; the file
// is read again only when it changed, and once it is removed the built-in one is served again.
http::Handler OpenAPIHandler(std::function<std::string()> build_builtin, std::string file = "");

// "/static/*": files under the static folder, except the settings folder, the database file
// and its companions, the token cache and the agent folder. Memory attachments
// ("uploads/memories/<user id>/...") are served to their owner only, signed in by the
// "Authorization" header or the "access_token" query parameter (404 to anyone else), with
// active content sandboxed.
http::Handler StaticHandler(std::string static_dir, std::string db_path, contract::ModuleContext ctx);
// Whether a path relative to the static folder lies in one of the places never served.
bool IsBlockedStaticPath(const std::string& rel_path, const std::string& static_dir, const std::string& db_path);

// Whether path is "/api" or below it: answered in the API's {"detail"} shape.
bool IsApiPath(std::string_view path);

// Unmatched paths: 404 {"detail"} under /api, else an embedded file or the index page.
http::Handler FrontendHandler(const assets::FrontendTree& tree);
// The body of a 405: {"detail"} under /api, none elsewhere.
void MethodNotAllowedBody(http::ResponseWriter& w, http::Request& r);
// The 503 of a request the server was too short of memory, threads or descriptors to serve:
// {"detail"} under /api, plain text elsewhere.
void ShortOfResources(http::ResponseWriter& w, const http::Request& r);
// A route's path with an empty parameter segment: 404 {"detail"} below api_prefix, else what
// otherwise answers (the front end).
http::Handler EmptyParameterHandler(std::string api_prefix, http::Handler otherwise);

}  // namespace orv::app
