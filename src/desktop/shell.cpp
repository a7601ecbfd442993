/*
 * Derives the application's name from the embedded index.html, decides which addresses count as
 * the shell's own pages, and turns LAN messages and toast clicks into calls on the app's
 * notifications. OriginOf is the common gate for addresses: BridgeOrigin, WindowURL and
 * EmbeddedPage rely on the normalised origin it returns, where an empty string means the address
 * was refused. LocalServer owns the app's server and forwards to it. The free functions keep no
 * state between calls.
 */
#include "desktop/shell.h"

#include <cstdlib>

#include "app/server.h"
#include "platform/http/static_files.h"
#include "platform/http/http.h"
#include "modules/lan/lan.h"
#include "modules/lan/manager.h"
#include "platform/core/log.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

void AppendRune(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past the Unicode range become U+FFFD, so the output stays valid
  // UTF-8. For example, 0x2014 takes the three-byte branch and gives E2 80 94.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Makes one pass and does not rescan its output, so "&amp;lt;" becomes "&lt;" and not "<". Unknown
// or malformed entities stay as written.
std::string UnescapeHTML(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"},
      {"middot", "\u00b7"}, {"copy", "\u00a9"}, {"reg", "\u00ae"}, {"mdash", "\u2014"}, {"ndash", "\u2013"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    size_t semi = text.find(';', i);
    // A name longer than 11 characters is not looked up: the '&' is then plain text and the
    // semicolon belongs to something further on.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0') {
        // Capped before the narrowing cast, so that a huge number cannot wrap round to a valid
        // character; 0x110000 is one past the range and AppendRune replaces it.
        AppendRune(out, static_cast<uint32_t>(std::min<unsigned long>(cp, 0x110000)));
        done = true;
      }
    } else {
      for (const auto& [entity, value] : kNamed) {
        if (name == entity) {
          out.append(value);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Copies just the '&' and goes on behind it, so the characters after it are still scanned,
      // including a further '&' before the same semicolon.
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string ReadAppName(const assets::FrontendTree& frontend) {
  constexpr std::string_view kFallback = "OrvaneAI";
  auto it = frontend.files.find("index.html");
  if (it == frontend.files.end()) return std::string(kFallback);
  const std::string_view html = it->second;
  // The tags are searched in the lower-cased copy but the text is cut from html, so both must have
  // the same byte positions.
  const std::string lowered = str::ToLower(html);
  size_t open = lowered.find("<title>");
  if (open == std::string::npos) return std::string(kFallback);
  open += 7;
  size_t close = lowered.find("</title>", open);
  if (close == std::string::npos) return std::string(kFallback);
  // Trimmed again after unescaping because an entity can decode to white space: "&#32;" alone ends
  // up empty and gives the fallback.
  std::string name = str::Trim(UnescapeHTML(str::TrimView(html.substr(open, close - open))));
  return name.empty() ? std::string(kFallback) : name;
}

std::string OriginOf(std::string_view url) {
  url = str::TrimView(url);
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const std::string scheme = str::ToLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https" && scheme != kPageScheme) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // With a user part before '@', the authority is more than a host and port, so the address is
  // refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  std::string host = str::ToLower(authority);
  // A default port is not part of the origin.
  if ((scheme == "http" && str::EndsWith(host, ":80")) || (scheme == "https" && str::EndsWith(host, ":443")))
    host.resize(host.rfind(':'));
  return scheme + "://" + host;
}

// A development address that is set but has no valid origin gives an empty string; it does not
// fall back to the shell's own origin.
std::string BridgeOrigin(std::string_view dev_url) {
  const std::string dev = str::Trim(dev_url);
  return dev.empty() ? std::string(app::kDesktopPageOrigin) : OriginOf(dev);
}

// An address without an accepted origin is taken as a path, with a slash added where needed:
// "settings" becomes "/settings" under the shell's origin.
std::string WindowURL(const std::string& address) {
  if (!OriginOf(address).empty()) return address;
  return std::string(app::kDesktopPageOrigin) + (str::StartsWith(address, "/") ? "" : "/") + address;
}

std::optional<PageAnswer> EmbeddedPage(const assets::FrontendTree& frontend, std::string_view uri) {
  const std::string origin(app::kDesktopPageOrigin);
  if (OriginOf(uri) != origin) return std::nullopt;
  // The origin's length can be cut from the original text because lower-casing keeps lengths and
  // OriginOf removes no port for this scheme.
  std::string_view path = str::TrimView(uri).substr(origin.size());
  // The query and fragment go before unescaping, so an escaped '?' or '#' remains part of the file
  // name.
  path = path.substr(0, path.find_first_of("?#"));
  auto unescaped = http::PathUnescape(path);
  if (!unescaped) return std::nullopt;
  // The slash roots the path for cleaning and is taken off again, as files are looked up by
  // relative names such as "index.html".
  const std::string name = http::CleanPath("/" + *unescaped).substr(1);
  auto file = assets::FindFrontendFile(frontend, name);
  if (!file) return std::nullopt;
  std::string type = http::TypeByExtension(str::ToLower(file->name));
  // The answer holds a view of the bytes, so their storage must outlive it.
  return PageAnswer{file->bytes, type.empty() ? "application/octet-stream" : type};
}

LocalServer::LocalServer(std::unique_ptr<app::Server> server) : server_(std::move(server)) {}
LocalServer::~LocalServer() = default;

std::string LocalServer::Addr() { return "http://" + server_->Addr(); }
Result<> LocalServer::Shutdown(const ContextPtr& ctx) { return server_->Shutdown(ctx); }
Result<> LocalServer::Start() { return server_->Start(); }
const contract::ModuleContext* LocalServer::Context() { return &server_->Context(); }
int64_t LocalServer::SignedInUser() { return SignedInUserOf(server_->Context()); }

int64_t SignedInUserOf(const contract::ModuleContext& ctx) {
  const lan::Manager* lan = lan::ManagerOf(ctx);
  return lan ? lan->Owner() : 0;
}

Result<std::unique_ptr<LocalServer>> NewManagedServer() {
  auto server = app::NewServer("127.0.0.1", app::ManagedServerPort(), true);
  if (!server) return Fail(server.error());
  return std::make_unique<LocalServer>(std::move(*server));
}

LanMessage LanMessageFrom(const lan::IncomingMessage& message) {
  LanMessage m;
  m.message_id = message.message_id;
  m.session_id = message.session_id;
  m.conversation_type = message.conversation_type;
  m.role = message.role;
  m.sender_name = message.sender_name;
  m.sender_avatar = message.sender_avatar;
  m.content = message.content;
  m.timestamp = message.timestamp;
  return m;
}

void HandleLanMessage(DesktopApp& app, const LanMessage& message) {
  // Group messages and those from a role other than "user" are dropped before anything is logged.
  if (message.conversation_type != "private" || message.role != "user") return;
  log::Out("[Notification] 收到局域网私聊消息 session_id=" + message.session_id + " message_id=" + message.message_id +
           " sender=" + message.sender_name);
  NotificationMessage push;
  push.message_id = message.message_id;
  push.session_id = message.session_id;
  push.sender_name = message.sender_name;
  push.sender_avatar = message.sender_avatar;
  push.content = message.content;
  push.timestamp = message.timestamp.RFC3339Nano();
  push.current_session = false;
  app.notifications().Push(push);
}

void HandleToastResponse(DesktopApp& app, const std::optional<std::string>& error, const Json& user_data) {
  if (error) {
    log::Out("[Notification] 处理系统通知操作失败: " + *error);
    return;
  }
  // A toast without a text session id, or with a blank one, is ignored; otherwise the id is passed
  // on untrimmed.
  if (!json::HasString(user_data, "session_id")) return;
  const std::string session_id = json::GetString(user_data, "session_id");
  if (str::Trim(session_id).empty()) return;
  app.notifications().OpenSession(session_id);
}

}  // namespace orv::desktop
