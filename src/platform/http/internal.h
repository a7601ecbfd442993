#pragma once
// Text helpers shared by the HTTP sources; not part of the module's interface.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/strings.h"

namespace orv::http::internal {

using str::EqualFold;
inline std::string Lower(std::string_view s) { return str::ToLower(s); }
std::string_view TrimSpace(std::string_view s);
// Splits on sep; empty pieces are kept.
std::vector<std::string_view> SplitView(std::string_view s, char sep);
// True when a comma-separated header value holds the token (letter case ignored).
bool HasToken(std::string_view header_value, std::string_view token);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

// A request target without the scheme and host of its absolute form ("http://h/a?b" -> "/a?b").
std::string_view OriginForm(std::string_view target);
// Whether a request target ("/api/x?y", or in absolute form) lies at or below the path prefix
// ("/api"); never for an empty prefix.
bool UnderPrefix(std::string_view target, std::string_view prefix);
// A refusal's JSON body: {"detail": the text without a leading status ("400 "), then why}, and a line feed.
std::string RefusalDetail(std::string_view text, std::string_view why);

// A new file with no name in dir (the system's temporary folder when empty), open for reading
// and writing by this process alone; -1 when none can be made. Gone once closed.
int OpenUnnamedSpill(const std::string& dir);
// Writes all of bytes to fd; false on a failed write.
bool WriteWhole(int fd, std::string_view bytes);

// Hex digits from a secure random source.
std::string RandomHex(size_t bytes);

}  // namespace orv::http::internal
