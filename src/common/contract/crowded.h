#pragma once
// JSON bodies of more values than a client may send.
#include <optional>

#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::contract {

// 413 for a JSON body of more than json::kMaxClientValues values: its bytes are within their
// limit, but what they make is not (a few megabytes of "[]," make millions of arrays).
std::optional<Error> TooManyValues(const http::Request& r);

// The same check for a router of its own, before any of its handlers builds the body.
http::Middleware RefuseCrowdedJson();

}  // namespace orv::contract
