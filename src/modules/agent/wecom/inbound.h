#pragma once
// What the WeCom bot does with a message callback: repeats dropped, the media it carries
// downloaded, deciphered and saved into the bound session's workspace, the text handed to the
// orchestrator as one turn, and the streamed reply opened and closed around it.
#include <memory>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "modules/agent/wecom/manager.h"

namespace orv::agent::wecom {

// "图片", "语音", "文件", "视频", "图文" by message type; "" for any other.
std::string MessageTypeLabel(std::string_view msgtype);
// The message as text, without downloading anything (media as "[label] url").
std::string MessageText(const Json& payload);
// An "image", "file" or "video" message, or a "mixed" one with an image that has a URL.
bool HasDownloadableMedia(const Json& payload);
// A received name fit for a file: its last path element, control characters and the nine
// characters that no file name should hold replaced by "_", dots and blanks trimmed from the
// ends, "media" when nothing is left, cut to 160 bytes at a character.
std::string SafeMediaFilename(std::string_view name);
// The "filename" of a Content-Disposition header (the RFC 2231 form "filename*" first); "" when
// the header does not parse or names none.
std::string DispositionFilename(std::string_view header);
// AES-256-CBC with the Base64 key, the IV its first 16 bytes, PKCS#7 padding to 32 bytes.
Result<std::string> DecryptMedia(std::string_view data, std::string_view aes_key);

struct Download {
  std::string bytes;
  std::string filename;      // from Content-Disposition, else the URL's last path element
  std::string content_type;  // the header's, else sniffed from the bytes
};
// GETs the media (at most 50 MiB; redirects followed only on the same origin) and deciphers
// it when a key is given.
Result<Download> DownloadMedia(const ContextPtr& ctx, std::chrono::milliseconds timeout, const std::string& url,
                               const std::string& aes_key);

// Downloads one media of a message into "wecom/" of the session's workspace; the text the
// agent reads for it ("[label] name\n@wecom/name").
Result<std::string> SaveInboundMedia(const ContextPtr& ctx, Client& client, const std::string& message_id,
                                     const std::string& label, int position, const model::Session& session,
                                     const std::string& url, const std::string& aes_key);
// The message as text with its media saved (each failure replaced by its download-failed text).
std::string MaterializeMessage(const ContextPtr& ctx, Client& client, const model::Session& session,
                               const Json& payload);

// The whole turn of one callback frame.
void HandleCallback(const std::shared_ptr<Client>& client, const std::string& cmd, const std::string& req_id,
                    const Json& body);

}  // namespace orv::agent::wecom
