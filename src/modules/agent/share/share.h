#pragma once
// The file share link: POST /file/share turns a file of a session's workspace or of the
// knowledge base into the address of the route that serves it. It only writes text: it reads
// no file, checks no session and grants nothing; the serving routes check the caller's token
// and answer only the file's owner, so the link opens for the owner alone.
#include <string>
#include <string_view>

#include "common/contract/routes.h"

namespace orv::agent::share {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// White space trimmed, leading and trailing "/" and "\" stripped, "\" turned into "/"; empty
// when nothing is left or ".." or a NUL byte occurs anywhere.
std::string CleanPath(std::string_view path);
// As CleanPath, but a name of one element: empty too when a "/" or "\" is left inside.
std::string CleanName(std::string_view name);
// The cleaned path with each element percent-encoded as a URL path segment.
std::string EscapePath(std::string_view path);

}  // namespace orv::agent::share
