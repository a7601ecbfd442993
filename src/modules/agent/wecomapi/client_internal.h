#pragma once
// What the client's parts share inside the module.
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/wecomapi/wecomapi.h"
#include "platform/core/placed_file.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::wecomapi {

inline constexpr size_t kReplyLimit = 64 * 1024 * 1024;

inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One callable API: its service, its dotted name and its method record.
struct Client::Api {
  std::string service;
  std::string name;
  std::string description;
  std::string http_method;  // upper case
  std::string path;
  Json method;

  Json Info() const;  // {"service", "name", "description" (when not empty), "http_method", "path"}
};

// A multipart form: text fields, then the files in the order met.
struct Client::Multipart {
  std::vector<std::pair<std::string, std::string>> fields;
  struct File {
    std::string field;
    confined::PlacedFile file;
  };
  std::vector<File> files;
};

// The text cut after n bytes with "...[truncated]".
std::string Truncate(std::string_view text, size_t n);
// The value as compact JSON with sorted keys.
std::string JsonString(const Json& value);
// One exchange whose reply body is read up to limit (more fails with the size message). The
// URL must be https or reach a loopback host: the token never travels in the clear.
Result<httpclient::Response> SendLimited(httpclient::Request req, size_t limit);
// The schema a "$ref" names in the service's schemas, or null.
const Json* ResolveSchema(const Json& ref, const Json& schemas);

}  // namespace orv::agent::wecomapi
