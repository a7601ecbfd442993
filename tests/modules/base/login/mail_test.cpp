/*
 * Checks mail handling from text to wire: address parsing, settings read from loosely typed JSON
 * and From header encoding are compared by value, and sending runs against a fake SMTP server in
 * the same process. The sending tests take their settings from Plain, call SendVerificationEmail,
 * wait until the server has recorded a session, and then inspect what it received.
 */
#include <gtest/gtest.h>

#include "common/auth/codec.h"
#include "fakes/smtp_server.h"
#include "modules/base/login/mail.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::base::login {
namespace {

TEST(Mailbox, AddressPartOrNothing) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"a@b.test", "a@b.test"},
      {"first.last+tag@sub.b.test", "first.last+tag@sub.b.test"},
      {"Name <a@b.test>", "a@b.test"},
      {"\"Last, First\" <a@b.test>", "a@b.test"},
      {"张三 <zhang@b.test>", "zhang@b.test"},
      {"<a@b.test>", "a@b.test"},
      {"a@[127.0.0.1]", "a@[127.0.0.1]"},
      {"a@b.test (work)", "a@b.test"},
      {"abc", nullptr},
      {"a@", nullptr},
      {"@b.test", nullptr},
      {"a..b@c.test", nullptr},
      {".a@b.test", nullptr},
      {"a@b.test, c@d.test", nullptr},
      {"Name <a@b.test", nullptr},
      {"a@b.test\r\nBcc: c@d.test", nullptr},
      {"Name\n <a@b.test>", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseMailbox(c.text);
    if (c.address) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.address) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " gave " << got.value_or("");
    }
  }
}

// Text fields take other scalars as text (25 becomes "25", true becomes "true", null becomes
// empty) and the host is trimmed. Switches are strict: the string "true" leaves use_tls off.
TEST(MailSettings, StoredValuesAsTheSenderReadsThem) {
  auto s = MailSettings::FromJson(json::Parse(R"({"enabled":true,"smtp_host":" mail.test ","smtp_port":"465",
      "smtp_username":25,"smtp_password":true,"sender_email":null,"use_tls":"true"})").value());
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.host, "mail.test");
  EXPECT_EQ(s.port, 465);
  EXPECT_EQ(s.username, "25");
  EXPECT_EQ(s.password, "true");
  EXPECT_EQ(s.sender_email, "");
  EXPECT_FALSE(s.use_tls);

  // Each of these falls back to 587. Unlike the host, a port is not trimmed, so " 465" is refused,
  // and 46.5 is not cut down to 46.
  for (const char* port : {R"(" 465")", R"("465a")", R"(46.5)", R"({})", R"(null)"}) {
    auto p = MailSettings::FromJson(json::Parse(std::string(R"({"smtp_port":)") + port + "}").value());
    EXPECT_EQ(p.port, 587) << port;
  }
  // A whole number written as 25.0 still counts as a port.
  EXPECT_EQ(MailSettings::FromJson(json::Parse(R"({"smtp_port":25.0})").value()).port, 25);
  EXPECT_EQ(MailSettings::FromJson(Json()).port, 587);
}

TEST(MailHeaders, FromValues) {
  EXPECT_EQ(FormatFrom("Orvane", "a@b.test"), "\"Orvane\" <a@b.test>");
  EXPECT_EQ(FormatFrom("Say \"hi\"", "a@b.test"), "\"Say \\\"hi\\\"\" <a@b.test>");
  EXPECT_EQ(FormatFrom("系统通知", "a@b.test"), "=?utf-8?q?=E7=B3=BB=E7=BB=9F=E9=80=9A=E7=9F=A5?= <a@b.test>");
  // Characters an encoded word may not carry in a display name switch to base64.
  EXPECT_EQ(FormatFrom("通知 (Orvane)", "a@b.test"), "=?utf-8?b?" + auth::Base64Std("通知 (Orvane)") + "?= <a@b.test>");
  // Long names are split into several words, never inside a character.
  std::string long_name;
  // Thirty characters of three bytes make 90 bytes, or 270 characters once each byte is written as
  // =XX, far more than one encoded word can hold.
  for (int i = 0; i < 30; ++i) long_name += "通";
  std::string from = FormatFrom(long_name, "a@b.test");
  EXPECT_NE(from.find("?= =?utf-8?q?"), std::string::npos);
  for (const auto& word : str::Split(from.substr(0, from.find(" <")), " ")) {
    EXPECT_LE(word.size(), 75u);
    // The frame "=?utf-8?q?" and "?=" takes 12 characters and each Chinese character takes 9. A
    // remainder would mean a character was cut; the longest word is 12 + 7 * 9 = 75, exactly the
    // limit.
    EXPECT_EQ((word.size() - 12) % 9, 0u) << word;
  }
  // A space is not allowed in a bare local part, so that part is quoted on its own.
  EXPECT_EQ(FormatFrom("x", "odd local@b.test"), "\"x\" <\"odd local\"@b.test>");
}

// The least a send needs: no user name or password, so the session has no reason to authenticate.
MailSettings Plain(int port) {
  MailSettings s;
  s.enabled = true;
  s.host = "127.0.0.1";
  s.port = port;
  s.sender_email = "noreply@b.test";
  return s;
}

TEST(SmtpSending, StartTLSComesFirstWhenAsked) {
  fakes::SmtpServer server(/*reject_rcpt=*/false, /*offer_starttls=*/true);
  MailSettings s = Plain(server.port());
  s.use_tls = true;
  s.username = "bot";
  s.password = "secret";
  auto sent = SendVerificationEmail(s, "to@b.test", "subject", "h", "i", "123456");
  // The send is expected to fail here. The test is about what had reached the server by then.
  EXPECT_FALSE(sent);
  // The server records sessions on its own side, so wait before reading; Messages()[0] needs at
  // least one entry.
  ASSERT_TRUE(server.WaitFor(1));
  auto m = server.Messages()[0];
  EXPECT_EQ(m.auth_plain, "") << "no credentials before TLS";
  EXPECT_EQ(m.mail_from, "");
  bool asked = false;
  for (const auto& c : m.commands) asked |= c == "STARTTLS";
  EXPECT_TRUE(asked);
}

TEST(SmtpSending, PlainSessionWithoutQuit) {
  fakes::SmtpServer server;
  auto sent = SendVerificationEmail(Plain(server.port()), "to@b.test", "主题", "h", "i", "123456");
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(server.WaitFor(1));
  auto m = server.Messages()[0];
  EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"<to@b.test>"});
  // The line breaks on both sides make this match a whole header line. The Chinese subject must
  // arrive as a base64 encoded word.
  EXPECT_NE(m.data.find("\r\nSubject: =?UTF-8?B?5Li76aKY?=\r\n"), std::string::npos);
  EXPECT_EQ(m.auth_plain, "");
  EXPECT_FALSE(m.quit);
}

}  // namespace
}  // namespace orv::base::login
