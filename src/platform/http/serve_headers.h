#pragma once
// Headers for files served from the static folder. Uploads come from users; a page, image
// or script among them must not run in the app's origin.
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace orv::http {

// Sets "X-Content-Type-Options: nosniff" and, for content a browser would run or render as a
// document (HTML, SVG, XML, JavaScript), "Content-Disposition: attachment". A file whose
// extension names no type gets the sniffed type set explicitly. root: the served folder;
// rel_path: the requested path below it.
void SetServeHeaders(http::ResponseWriter& w, const std::string& root, std::string_view rel_path);

// SetServeHeaders for files that users put up to be viewed in place (workspace files, memory
// attachments): active content is served inline but sandboxed ("Content-Security-Policy:
// sandbox"), away from the app's origin, instead of as a download.
void SetSandboxedServeHeaders(http::ResponseWriter& w, const std::string& root, std::string_view rel_path);

// Whether a content type or a file name stands for such active content.
bool IsActiveContent(std::string_view content_type, std::string_view filename);

}  // namespace orv::http
