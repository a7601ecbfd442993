#pragma once
// The connection options that may follow a database path as a "?query" part.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace orv::db {

struct Options {
  std::string file;
  std::string begin = "BEGIN";       // how Transaction starts
  std::vector<std::string> pragmas;  // statements run on every new connection
};

// "_txlock=immediate|exclusive|deferred" and "_pragma=name(value)" / "_pragma=name=value" are
// read (percent-decoded) and checked; other options are not ours and are passed over, except
// that a "file:" URI keeps them in `file` for SQLite ("file:/d/x.db?mode=ro&immutable=1").
Result<Options> ParseOptions(std::string_view path_with_options);

}  // namespace orv::db
