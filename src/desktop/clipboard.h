#pragma once
// The clipboard and screen-capture rules of the bridge that need no toolkit.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace orv::desktop {

inline constexpr size_t kMaxClipboardImageBytes = 128u << 20;

// The PNG bytes of ClipboardSetImage's argument once they pass its checks (base64, size,
// signature, a readable picture of a sane size), or the check's error text.
Result<std::string> ClipboardPNGFrom(std::string_view base64);

// Local paths of a file manager's copied files ("copy" or "cut", then file:// URIs, one a line).
std::vector<std::string> PathsFromCopiedFiles(std::string_view text);
// Local paths of a "text/uri-list" (comments and other schemes skipped).
std::vector<std::string> PathsFromURIList(std::string_view text);

// Whether a process whose name is "wechat" or "weixin" (any case) runs, read from proc_dir.
bool WeChatRunning(const std::string& proc_dir);

}  // namespace orv::desktop
