#pragma once
// E-mail addresses and code mails over SMTP.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::base::login {

// One RFC 5322 mailbox ("a@b.c" or "Name <a@b.c>"); answers the address part, or nothing when
// the text does not parse or holds a CR or LF.
std::optional<std::string> ParseMailbox(std::string_view text);

// The "email_notification" group as the sender reads it: the stored object, no defaults.
struct MailSettings {
  bool enabled = false;
  std::string host;
  int port = 587;
  std::string username;
  std::string password;
  std::string sender_email;
  std::string sender_name;
  bool use_tls = false;

  static MailSettings FromJson(const Json& stored);
};

// The From header value: the display name quoted, or as encoded words when it is not plain ASCII.
std::string FormatFrom(std::string_view name, std::string_view address);
// The code mail's HTML body.
std::string CodeMailBody(std::string_view heading, std::string_view intro, std::string_view code);
// The whole message: From, To, Subject (base64 encoded word), MIME headers, blank line, body.
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body);

// Sends one code mail; errors carry the failing step's text.
Result<> SendVerificationEmail(const MailSettings& s, std::string_view recipient, std::string_view subject,
                               std::string_view heading, std::string_view intro, std::string_view code);

}  // namespace orv::base::login
