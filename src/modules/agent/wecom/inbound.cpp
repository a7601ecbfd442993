/*
 * Turns a message callback from WeCom into one agent turn. HandleCallback filters the callback,
 * builds the inbound message and its text, and, when there is media to fetch, prepares the session
 * first, because files are stored in that session's workspace. Each attachment is then downloaded,
 * decrypted if it has a key, given a cleaned name and written, and the message text refers to it
 * by its relative path. A failed attachment becomes a note in the text instead of ending the turn.
 * The reply sink is started before the orchestrator handles the message and outlives that call.
 */
#include "modules/agent/wecom/inbound.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "modules/agent/wecom/replies.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::wecom {
namespace {

// Used both to create the folder and to build the path quoted in the message, so the two stay in
// step.
constexpr std::string_view kFolder = "wecom";
// Counts redirects followed, not requests: with 5, up to six requests are made.
constexpr int kMaxRedirects = 5;

// A missing key or a non-object yields a shared null instead of a temporary, so nested calls work
// on a payload of any shape and the reference stays valid. A found member lives only as long as
// the object it came from.
const Json& Child(const Json& object, std::string_view key) {
  static const Json kNull;  // immutable
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string MediaPart(std::string_view label, const std::string& url) {
  return url.empty() ? fmt::format("[{}]", label) : fmt::format("[{}] {}", label, url);
}

std::string FailedPart(std::string_view label) { return fmt::format("[{}] 下载失败，请用户重新发送", label); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign: "%41" gives "A", while "%4" at the
    // end is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Printable ASCII without the separators of header syntax. Bytes of 0x80 and above fail whether
// char is signed or not.
bool IsTokenChar(char c) {
  return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "scheme://host[:port]" of an http(s) address, lower-cased; "" when it has none.
std::string OriginOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return str::ToLower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

// The decoded path of an address ("" without one).
std::string PathOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The query and fragment go first, so that a slash inside them is not taken for the start of the
  // path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view path = rest.substr(slash);
  // A path with a broken escape is used undecoded rather than dropped.
  return PercentDecode(path).value_or(std::string(path));
}

// The last element of an address's path; "wecom-media" when it has none.
std::string NameFromURL(std::string_view url) {
  // The path is decoded before it is split, so an encoded slash separates too: "/a%2Fb.png" gives
  // "b.png".
  std::string path = PathOf(url);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return "wecom-media";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A redirect's target as an absolute address.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("/")) return OriginOf(base) + location;
  std::string dir = base.substr(0, base.find_first_of("?#"));
  return dir.substr(0, dir.rfind('/') + 1) + location;
}

bool HasExtension(std::string_view name) {
  // A dot counts only after the last separator, so one in a directory name is no extension.
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

// The type the saved file is named by: what the bytes show, unless they show nothing better
// than plain text or unknown bytes, in which case the sender's type. A sender's header alone
// never turns an image into a page.
std::string NamingType(const Download& media) {
  const std::string sniffed = http::SniffContentType(media.bytes);
  // Prefix tests, so a type followed by parameters such as a charset still matches.
  const bool weak = sniffed.starts_with("application/octet-stream") || sniffed.starts_with("text/plain");
  if (weak && !media.content_type.empty()) return media.content_type;
  return sniffed;
}

// Writes the file into the workspace's "wecom" folder through the confined file kit (no link
// below the workspace is followed); the file is replaced whole and left 0600.
Result<> WriteMediaFile(const std::string& root, const std::string& name, std::string_view bytes) {
  auto folder = confined::MakeServerFolders(root, kFolder);
  if (!folder) return Fail(folder.error());
  return folder->ReplaceFile(name, bytes, 0600);
}

}  // namespace

// Other types, text among them, have no label; HandleCallback's fallback text then reads "收到一条消息".
std::string MessageTypeLabel(std::string_view msgtype) {
  if (msgtype == "image") return "图片";
  if (msgtype == "voice") return "语音";
  if (msgtype == "file") return "文件";
  if (msgtype == "video") return "视频";
  if (msgtype == "mixed") return "图文";
  return "";
}

// Relies on the payload keeping its content under a key named like its type. A mixed message keeps
// the order of its text and image items and leaves out other kinds; an unknown type gives an empty
// string, which HandleCallback replaces.
std::string MessageText(const Json& payload) {
  const std::string type = StringValue(payload, "msgtype");
  if (type == "text" || type == "voice") return StringValue(Child(payload, type), "content");
  if (type == "image" || type == "file" || type == "video")
    return MediaPart(MessageTypeLabel(type), StringValue(Child(payload, type), "url"));
  if (type != "mixed") return "";
  std::vector<std::string> parts;
  const Json& items = Child(Child(payload, "mixed"), "msg_item");
  if (items.is_array())
    for (const auto& item : items) {
      const std::string kind = StringValue(item, "msgtype");
      if (kind == "text") {
        if (auto text = StringValue(Child(item, "text"), "content"); !text.empty()) parts.push_back(text);
      } else if (kind == "image") {
        parts.push_back(MediaPart("图片", StringValue(Child(item, "image"), "url")));
      }
    }
  return str::Join(parts, "\n");
}

// A single image, file or video counts even without an address, so that the save fails and the
// text carries the failure note. In a mixed message one image with an address is enough, and
// MaterializeMessage then attempts all of its images.
bool HasDownloadableMedia(const Json& payload) {
  const std::string type = StringValue(payload, "msgtype");
  if (type == "image" || type == "file" || type == "video") return true;
  if (type != "mixed") return false;
  const Json& items = Child(Child(payload, "mixed"), "msg_item");
  if (!items.is_array()) return false;
  for (const auto& item : items)
    if (StringValue(item, "msgtype") == "image" && !StringValue(Child(item, "image"), "url").empty()) return true;
  return false;
}

// Reduces a name from outside to a single path element: "../a/b?.png" becomes "b_.png". It is
// applied to message ids as well as file names.
std::string SafeMediaFilename(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string out = str::Trim(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // The unsigned cast matters: as signed char, UTF-8 bytes would be negative, count as control
  // characters and turn into underscores.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      c = '_';
  // Dots and spaces are stripped at both ends, so ".." cannot survive as a name and becomes
  // "media", while ".profile" becomes "profile".
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return "media";
  size_t end = out.find_last_not_of(". ");
  out = out.substr(begin, end - begin + 1);
  return TruncateUTF8(out, 160);
}

// Splits the header into parameters, then picks a name. A malformed header gives an empty string,
// on which DownloadMedia falls back to the address.
std::string DispositionFilename(std::string_view header) {
  std::vector<std::string> parts;
  // Split on ";" outside quoted strings.
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    // Both characters of an escaped pair are kept here, so an escaped quote does not end the
    // string; the backslash is removed later, when the value is unquoted.
    if (quoted && c == '\\' && i + 1 < header.size()) {
      current += c;
      current += header[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // An unclosed quote makes the whole header unusable, since its later separators cannot be told
  // from text.
  if (quoted) return "";
  parts.push_back(current);
  const std::string type = str::Trim(parts[0]);
  if (type.empty()) return "";
  for (char c : type)
    if (!IsTokenChar(c)) return "";

  std::map<std::string, std::string> params;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string param = str::Trim(parts[i]);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string::npos) return "";
    std::string key = str::ToLower(str::Trim(param.substr(0, eq)));
    std::string value = str::Trim(param.substr(eq + 1));
    if (key.empty()) return "";
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unquoted;
      for (size_t j = 1; j + 1 < value.size(); ++j) {
        // The bound leaves the closing quote out: a backslash directly before it has nothing to
        // escape and is kept as it is.
        if (value[j] == '\\' && j + 2 < value.size()) ++j;
        unquoted += value[j];
      }
      value = std::move(unquoted);
    }
    // When a parameter is repeated, the last one wins.
    params[key] = value;
  }
  // The extended form is preferred: UTF-8''%E5%9B%BE.png gives "图.png". With another charset, a
  // broken escape or an empty result, the plain "filename" is used.
  if (auto it = params.find("filename*"); it != params.end()) {
    // charset'language'percent-encoded
    const std::string& v = it->second;
    size_t first = v.find('\'');
    size_t second = first == std::string::npos ? std::string::npos : v.find('\'', first + 1);
    if (second != std::string::npos) {
      const std::string charset = str::ToLower(v.substr(0, first));
      if (charset == "utf-8" || charset == "us-ascii") {
        if (auto decoded = PercentDecode(v.substr(second + 1)); decoded && !decoded->empty()) return *decoded;
      }
    }
  }
  auto it = params.find("filename");
  return it == params.end() ? "" : it->second;
}

// AES-CBC with a 32-byte key whose first 16 bytes also serve as the initialisation vector. A
// 43-character key gets one "=" and decodes to those 32 bytes.
Result<std::string> DecryptMedia(std::string_view data, std::string_view aes_key) {
  // Keys are given padded; one handed over without its "=" is read the same.
  std::string padded(str::Trim(aes_key));
  while (padded.size() % 4 != 0) padded += '=';
  auto key = crypto::DecodeBase64Std(padded);
  if (!key || key->size() != 32) return Fail("企业微信媒体 AES 密钥无效", ErrorCode::kInvalid);
  // CBC ciphertext consists of whole 16-byte blocks, so any other length is refused before
  // decryption.
  if (data.empty() || data.size() % 16 != 0) return Fail("企业微信媒体密文长度无效", ErrorCode::kInvalid);
  auto plain = crypto::AesCbc(crypto::Cipher::kDecrypt, *key, std::string_view(*key).substr(0, 16), data);
  // The vector passed above is a view into the key, so the wipe has to wait until decryption has
  // returned; it comes before the error check so that a failure wipes the key too.
  crypto::Wipe(*key);
  if (!plain) return Fail(plain.error());
  // Padding is checked against 32-byte blocks, not the cipher's own 16.
  switch (crypto::UnpadPkcs7(*plain, 32)) {
    case crypto::Padding::kValid: return std::move(*plain);
    case crypto::Padding::kBadLength: return Fail("企业微信媒体填充无效", ErrorCode::kInvalid);
    case crypto::Padding::kBadBytes: break;
  }
  return Fail("企业微信媒体填充校验失败", ErrorCode::kInvalid);
}

// Follows redirects by hand so that each target can be checked before it is requested. When the
// loop stops at a redirect it will not follow, that response goes on to the status check below.
Result<Download> DownloadMedia(const ContextPtr& ctx, std::chrono::milliseconds timeout, const std::string& url,
                               const std::string& aes_key) {
  std::string current = url;
  Result<httpclient::Response> res = Fail("");
  for (int hop = 0;; ++hop) {
    httpclient::Request req;
    req.url = current;
    req.timeout = timeout;
    req.ctx = ctx;
    // One byte above the limit, so a body just over it still fits here and gets the specific size
    // error below.
    req.max_body_bytes = kMaxFileBytes + 1;
    res = httpclient::Do(req);
    if (!res) return Fail(res.error());
    const std::string location = res->Header("Location");
    const bool redirect = res->status >= 300 && res->status < 400 && !location.empty();
    if (!redirect || hop == kMaxRedirects) break;
    std::string next = ResolveLocation(current, location);
    // Never on to another host: a media address stays where the platform put it.
    if (OriginOf(next).empty() || OriginOf(next) != OriginOf(current)) break;
    current = std::move(next);
  }
  if (!res->OK()) return Fail(fmt::format("企业微信媒体下载失败: HTTP {}", res->status), ErrorCode::kIO);
  // The limit applies to the bytes as downloaded, before decryption.
  if (res->body.size() > kMaxFileBytes) return Fail("企业微信媒体文件超过 50MB", ErrorCode::kInvalid);

  Download out;
  out.bytes = std::move(res->body);
  if (!aes_key.empty()) {
    auto plain = DecryptMedia(out.bytes, aes_key);
    if (!plain) return Fail(plain.error());
    out.bytes = std::move(*plain);
  }
  const std::string type = res->Header("Content-Type");
  // Parameters are dropped: "image/png; charset=x" gives "image/png". Without a semicolon, find
  // returns npos and the whole value is taken.
  out.content_type = str::Trim(std::string_view(type).substr(0, type.find(';')));
  out.filename = DispositionFilename(res->Header("Content-Disposition"));
  // After redirects, current is the address that finally answered, not the one in the message.
  if (out.filename.empty()) out.filename = NameFromURL(current);
  // Sniffing has to follow decryption, because ciphertext says nothing about the file's type.
  if (out.content_type.empty()) out.content_type = http::SniffContentType(out.bytes);
  return out;
}

Result<std::string> SaveInboundMedia(const ContextPtr& ctx, Client& client, const std::string& message_id,
                                     const std::string& label, int position, const model::Session& session,
                                     const std::string& url, const std::string& aes_key) {
  if (str::Trim(url).empty()) return Fail("企业微信媒体消息缺少下载地址", ErrorCode::kInvalid);
  auto media = DownloadMedia(ctx, client.manager().options().download_timeout, str::Trim(url), str::Trim(aes_key));
  if (!media) return Fail(media.error());

  // The name is cleaned before the extension is judged, because cleaning can remove a trailing
  // dot.
  std::string name = SafeMediaFilename(media->filename);
  if (!HasExtension(name)) {
    auto extensions = http::ExtensionsByType(NamingType(*media));
    if (!extensions.empty()) name += extensions.front();
  }
  // Position counts from 0 and is shown from 01: message "m1", first image "a.png" gives
  // "m1-01-a.png". The number keeps images of the same name in one message apart.
  const std::string file = fmt::format("{}-{:02}-{}", SafeMediaFilename(message_id), position + 1, name);
  const std::string rel = std::string(kFolder) + "/" + file;

  // The path rule first: a "wecom" entry that leads out of the workspace is refused here.
  const auto& module = client.manager().module();
  const std::string root = workspace::WorkspaceRootForSession(module, session);
  // Only the verdict is used; the write below goes through root and file.
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(module, session, rel, {}, confined::kCreateRoot);
  if (!resolved) return Fail(resolved.error());
  if (auto written = WriteMediaFile(root, file, media->bytes); !written) return Fail(written.error());
  // Two lines: the label with the file name, then "@" and the workspace path, such as
  // "@wecom/m1-01-a.png".
  return fmt::format("[{}] {}\n@{}", label, file, rel);
}

std::string MaterializeMessage(const ContextPtr& ctx, Client& client, const model::Session& session,
                               const Json& payload) {
  const std::string message_id = StringValue(payload, "msgid");
  const std::string type = StringValue(payload, "msgtype");
  // Logs a failure and returns a note in its place, so one lost image does not cost the rest of a
  // mixed message.
  auto saved = [&](const std::string& label, int position, const Json& media) {
    auto part = SaveInboundMedia(ctx, client, message_id, label, position, session, StringValue(media, "url"),
                                 StringValue(media, "aeskey"));
    if (part) return *part;
    log::Printf("[WeCom] 下载媒体失败 channel_id={} message_id={} err={}", client.channel_id(), message_id,
                part.error().message);
    return FailedPart(label);
  };
  if (type == "image" || type == "file" || type == "video")
    return saved(MessageTypeLabel(type), 0, Child(payload, type));
  if (type != "mixed") return MessageText(payload);
  std::vector<std::string> parts;
  // Counts images, not items: a text followed by two images numbers the files 01 and 02. A failed
  // image uses up its number too.
  int images = 0;
  const Json& items = Child(Child(payload, "mixed"), "msg_item");
  if (items.is_array())
    for (const auto& item : items) {
      const std::string kind = StringValue(item, "msgtype");
      if (kind == "text") {
        if (auto text = StringValue(Child(item, "text"), "content"); !text.empty()) parts.push_back(text);
      } else if (kind == "image") {
        parts.push_back(saved("图片", images++, Child(item, "image")));
      }
    }
  return str::Join(parts, "\n");
}

void HandleCallback(const std::shared_ptr<Client>& client, const std::string& cmd, const std::string& req_id,
                    const Json& body) {
  if (cmd != "aibot_msg_callback" || !body.is_object()) return;
  const std::string message_id = StringValue(body, "msgid");
  const std::string user_id = StringValue(Child(body, "from"), "userid");
  // MarkSeen is tested last, so a callback without an id or a sender is not recorded; a false
  // result from it ends the handling.
  if (message_id.empty() || user_id.empty() || !client->MarkSeen(message_id)) return;

  const Json& chattype = Child(body, "chattype");
  const std::string chat_type = chattype.is_string() ? chattype.get<std::string>() : "";
  const bool group = chat_type == "group";
  // A group shares one conversation under its chat id, while a direct chat is keyed by the user. A
  // group callback without a chat id is dropped.
  const std::string peer_id = group ? StringValue(body, "chatid") : user_id;
  if (peer_id.empty()) return;

  channelcore::InboundMessage m;
  m.channel_id = static_cast<uint64_t>(client->channel_id());
  m.platform = "wecom";
  m.peer_type = group ? "group" : "direct";
  m.peer_id = peer_id;
  m.sender_id = user_id;
  m.sender_name = user_id;
  m.conversation_name = group ? "企业微信群聊" : "";
  m.message_id = message_id;
  m.mentioned = true;
  m.metadata = {{"wecom_chat_id", peer_id},
                {"wecom_user_id", user_id},
                {"wecom_chat_type", chat_type},
                {"wecom_message_id", message_id}};

  Manager& manager = client->manager();
  // Set before the media step as a fallback: if no session can be prepared, the turn goes on with
  // the labels and addresses of the media.
  m.text = MessageText(body);
  if (HasDownloadableMedia(body)) {
    auto session = manager.orchestrator().PrepareSession(m);
    if (!session)
      log::Printf("[WeCom] 准备媒体会话失败 channel_id={} message_id={} err={}", client->channel_id(), message_id,
                  session.error().message);
    else
      m.text = MaterializeMessage(manager.base(), *client, *session, body);
  }
  // Gives the agent something to answer when there is no text; an empty voice message becomes
  // "收到一条语音消息".
  if (str::Trim(m.text).empty()) m.text = "收到一条" + MessageTypeLabel(StringValue(body, "msgtype")) + "消息";

  auto sink = std::make_shared<WeComSink>(client, req_id, peer_id, "orvane-" + crypto::RandomUUID());
  // A failed start is only logged; the message is still handled.
  if (auto started = sink->Start(); !started)
    log::Printf("[WeCom] 发送处理状态失败 channel_id={} message_id={} err={}", client->channel_id(), message_id,
                started.error().message);
  // Handle gets a raw pointer; the local shared_ptr keeps the sink alive during the call and for
  // EnsureFinished afterwards.
  auto handled = manager.orchestrator().Handle(manager.base(), sink.get(), m);
  if (handled.error) {
    log::Printf("[WeCom] 处理消息失败 channel_id={} message_id={} err={}", client->channel_id(), message_id,
                handled.error->message);
    return;
  }
  (void)sink->EnsureFinished(std::string(handled.result.interrupted ? kTurnStopped : kTurnEnded));
}

}  // namespace orv::agent::wecom
