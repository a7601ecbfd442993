#pragma once
// Serving file bytes: byte ranges (206, 416), If-Modified-Since / If-Range, Content-Type from
// the extension table or sniffed from the content.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/time.h"
#include "platform/http/http.h"

namespace orv::http {

// Content type for a file name's extension, empty when the table does not know it.
std::string TypeByExtension(std::string_view filename);
// The extensions (".jpeg", ".jpg") whose content type is the given one, parameters such as a
// charset aside, in alphabetical order; empty when the table has none.
std::vector<std::string> ExtensionsByType(std::string_view content_type);
// Content type detected from the first bytes (at most 512 are looked at).
std::string SniffContentType(std::string_view data);

// Answers r with the bytes, honouring ranges and conditional headers. Sets Content-Type from
// the name (else sniffed) unless already set; Last-Modified when modified is not zero.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modified,
                  std::string_view content);

// Whether the file a request resolved to is refused, given its path relative to the root's
// real path with every symbolic link followed ("conf/default.ini").
using ResolvedFileFilter = std::function<bool(std::string_view real_rel_path)>;

struct StaticOptions {
  // Called first with the root and the requested path, to set headers on every answer (for
  // example SetServeHeaders, serve_headers.h).
  std::function<void(ResponseWriter& w, const std::string& root, std::string_view rel_path)> set_headers;
  // Files refused after every link is followed; they answer 404 like missing ones.
  ResolvedFileFilter refuse;
};

// Serves a file tree rooted at root for the given relative path (already without its prefix):
// files only (no directory listings), confined to the root, symbolic links leading out of it
// refused, and so is a file that options.refuse names. Missing or refused paths answer 404 "404 page not found".
void ServeFile(ResponseWriter& w, const Request& r, const std::string& root, std::string_view rel_path,
               const StaticOptions& options = {});

// Serves the regular file open at fd (opened by the caller, who keeps and closes it) as
// ServeFile serves a file, its type from name's extension or its first bytes; anything but a
// regular file answers 404.
void ServeOpenFile(ResponseWriter& w, const Request& r, std::string_view name, int fd);

// Cleans a slash path: duplicate separators, "." and ".." removed; a rooted result.
std::string CleanPath(std::string_view path);

}  // namespace orv::http
