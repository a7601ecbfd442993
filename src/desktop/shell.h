#pragma once
// Start-up rules of the shell that need no toolkit: the application's name, the local server
// as the shell holds it, and the two callbacks from the rest of the system (LAN messages and
// clicks on toasts).
#include <memory>
#include <optional>
#include <string>

#include "assets/frontend.h"
#include "desktop/app.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace orv::app {
class Server;
}
namespace orv::lan {
struct IncomingMessage;
}

namespace orv::desktop {

// The text of index.html's first <title> (any letter case, across lines), unescaped and
// trimmed; "OrvaneAI" when there is none or it is blank.
std::string ReadAppName(const assets::FrontendTree& frontend);
std::string UnescapeHTML(std::string_view text);

// The shell's own scheme: "orvane://app/<path>" is the embedded front end, served from the
// executable (app::kDesktopPageOrigin is its origin).
inline constexpr const char* kPageScheme = "orvane";
inline constexpr const char* kPageHost = "app";

// "scheme://host[:port]" of an absolute http(s) address, or "orvane://host" of a page of the
// shell's own scheme, lower-cased; empty for anything else.
std::string OriginOf(std::string_view url);
// The one origin whose top frame may call the bridge: the development front end's when one is
// set, else the shell's own pages'.
std::string BridgeOrigin(std::string_view dev_url);
// The address a window loads: a relative one among the shell's own pages.
std::string WindowURL(const std::string& address);
// What the shell's scheme answers for an address of it: the embedded file and its type, or
// nothing (another host, a missing asset).
struct PageAnswer {
  std::string_view bytes;
  std::string type;
};
std::optional<PageAnswer> EmbeddedPage(const assets::FrontendTree& frontend, std::string_view uri);

// The user signed in on this desktop: the owner the LAN node follows through sign-in and
// sign-out; 0 while nobody is.
int64_t SignedInUserOf(const contract::ModuleContext& ctx);

// The app's server behind the shell's view of it.
class LocalServer : public ManagedServer {
 public:
  explicit LocalServer(std::unique_ptr<app::Server> server);
  ~LocalServer() override;
  std::string Addr() override;
  Result<> Shutdown(const ContextPtr& ctx) override;
  Result<> Start() override;
  const contract::ModuleContext* Context() override;
  int64_t SignedInUser() override;
  app::Server& server() { return *server_; }

 private:
  std::unique_ptr<app::Server> server_;
};

// The server on 127.0.0.1 at the shell's port rule, in local-desktop mode.
Result<std::unique_ptr<LocalServer>> NewManagedServer();

// A message from a LAN peer as the shell reads it.
struct LanMessage {
  std::string message_id;
  std::string session_id;
  std::string conversation_type;  // "private" or "group"
  std::string role;               // "user" for a person
  std::string sender_name;
  std::string sender_avatar;
  std::string content;
  Time timestamp;
};
LanMessage LanMessageFrom(const lan::IncomingMessage& message);

// Only a person's private message makes a notification; it is logged and pushed.
void HandleLanMessage(DesktopApp& app, const LanMessage& message);
// A toast was acted on: an error is logged; a "session_id" text in its data opens the session.
void HandleToastResponse(DesktopApp& app, const std::optional<std::string>& error, const Json& user_data);

}  // namespace orv::desktop
