/*
 * Tests self-registration and password reset end to end: a code is requested over HTTP, read from
 * the mail that a fake SMTP server received, and sent back with the new account or password. The
 * mail settings live in a database row that the tests rewrite while the server runs. Codes are
 * tied to an address and to a time, so many tests depend on the order of their requests: a refused
 * attempt usually leaves the code usable, while a successful one ends it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/auth/auth_fixture.h"
#include "common/auth/codec.h"
#include "fakes/smtp_server.h"
#include "modules/base/login/codes.h"
#include "common/settings_group/system_config.h"

namespace orv::test {
namespace {

using base::login::CodeStore;
using identity::UserModel;

class AccountTest : public ::testing::Test {
 protected:
  // The settings need the port of the fake server, known once smtp_ exists, and a running server_
  // to write to; both are built before SetUp runs.
  void SetUp() override { UseMailSettings(MailConfig(smtp_.port())); }

  // Carries a password with TLS off, which works here because the host is the local machine.
  static Json MailConfig(int port) {
    return {{"enabled", true},        {"smtp_host", "127.0.0.1"},     {"smtp_port", port},
            {"smtp_username", "bot"}, {"smtp_password", "bot-secret"}, {"sender_email", "noreply@orvane.test"},
            {"sender_name", "Orvane 通知"}, {"use_tls", false}};
  }

  void UseMailSettings(const Json& value) {
    auto& db = *server_.server().Database();
    // The old row goes first, so the key is left with one row. A failed ASSERT leaves this helper
    // only; the test that called it runs on.
    ASSERT_TRUE(db::DeleteWhere(db, settings_group::SystemConfigModel(), "key = ?", {db::V("email_notification")}));
    settings_group::SystemConfig row;
    row.key = "email_notification";
    row.value_json = json::Dump(value);
    ASSERT_TRUE(db::Insert(db, settings_group::SystemConfigModel(), row));
  }

  HttpResponse Post(const std::string& path, const Json& body) {
    return PostJSON(server_.URL(path), json::Dump(body));
  }

  // The six-digit code of the n-th mail the fake server received.
  std::string CodeFromMail(size_t n) {
    // n counts from zero, so mail n has come once n + 1 have arrived. EXPECT does not leave the
    // function on a timeout, hence the size check before the index. A missing mail or one without
    // a code gives "".
    EXPECT_TRUE(smtp_.WaitFor(n + 1));
    auto messages = smtp_.Messages();
    if (messages.size() <= n) return "";
    std::smatch m;
    // Tied to the end of the code box's style so that no other digits in the mail are taken for
    // the code. A change to that markup has to be made here too.
    std::regex re("letter-spacing:8px;color:#409eff\">(\\d{6})</div>");
    if (!std::regex_search(messages[n].data, m, re)) return "";
    // m holds positions inside messages[n].data, so the code is copied out while messages still
    // lives.
    return m[1];
  }

  db::Database& DB() { return *server_.server().Database(); }

  // Declared before server_, so it is built first and destroyed last: the server under test never
  // outlives the mail server it talks to.
  fakes::SmtpServer smtp_;
  TestServer server_;
};

TEST_F(AccountTest, RegistrationMailAndAccount) {
  // The role must exist before the registration, which gives it to the new account; its id is
  // compared further down.
  const int64_t user_role = CreateRole(DB(), "user");
  // The spaces and capitals are deliberate: the mail must go to the trimmed address in lower case.
  auto sent = Post("/api/auth/send-code", {{"email", "  New.User@Example.COM "}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Body(sent), J(R"({"success":true,"message":"验证码已发送"})"));

  const std::string code = CodeFromMail(0);
  ASSERT_EQ(code.size(), 6u);
  auto mail = smtp_.Messages()[0];
  EXPECT_EQ(mail.mail_from, "<noreply@orvane.test>");
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<new.user@example.com>"});
  // The length is explicit because the text starts with a NUL, at which a plain literal would end.
  // NUL, "bot", NUL and "bot-secret" make 1 + 3 + 1 + 10 = 15 bytes.
  EXPECT_EQ(mail.auth_plain, auth::Base64Std(std::string("\0bot\0bot-secret", 15)));
  EXPECT_FALSE(mail.quit);
  // The mail is compared byte for byte, so a change of header order, line ends or markup shows
  // here. In the sender's name "_" stands for the space and =E9=80=9A for 通, while the subject is
  // Base64.
  const std::string expected =
      "From: =?utf-8?q?Orvane_=E9=80=9A=E7=9F=A5?= <noreply@orvane.test>\r\n"
      "To: new.user@example.com\r\n"
      "Subject: =?UTF-8?B?" + auth::Base64Std("注册验证码") + "?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "\r\n"
      "<div style=\"max-width:420px;margin:0 auto;padding:32px;font-family:Arial,sans-serif\">"
      "<h2>注册验证码</h2><p>您正在注册OrvaneAI账号，验证码为：</p>"
      "<div style=\"background:#f5f5f5;border-radius:8px;padding:20px;text-align:center;margin:20px 0;"
      "font-size:32px;font-weight:bold;letter-spacing:8px;color:#409eff\">" + code + "</div>"
      "<p style=\"color:#999;font-size:12px\">验证码5分钟内有效，请勿泄露给他人。</p></div>";
  EXPECT_EQ(mail.data, expected);

  // A second request within the minute is refused, whatever the letter case.
  auto again = Post("/api/auth/send-code", {{"email", "new.user@example.com"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(Detail(again), "发送过于频繁，请60秒后再试");

  // Name and address are written differently from what is stored: the name is trimmed, and the
  // capitals still find the code sent to the lower-case address.
  Json reg = {{"username", " newbie "}, {"email", "NEW.USER@example.com"}, {"password", "pw1234"}, {"code", code}};
  auto done = Post("/api/auth/register", reg);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::GetString(Body(done), "message"), "注册成功");
  auto user = db::Query(DB(), UserModel()).Where("username = 'newbie'").First();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "new.user@example.com");
  auto roles = identity::LoadUserRoles(DB(), user->id);
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].id, user_role);
  EXPECT_EQ(Login(server_, "newbie", "pw1234").status, 200);

  // The code was used up; the address is now taken.
  EXPECT_EQ(Detail(Post("/api/auth/register", reg)), "验证码错误或已过期");
  // The answer is about the address and not about the sixty-second wait, although the first mail
  // went out moments ago.
  EXPECT_EQ(Detail(Post("/api/auth/send-code", {{"email", "new.user@example.com"}})), "该邮箱已被注册");
}

TEST_F(AccountTest, RegistrationChecks) {
  CreateUser(DB(), {.username = "taken"});
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "a@b.test"}}).status, 200);
  const std::string code = CodeFromMail(0);
  auto reg = [&](const std::string& name, const std::string& password, const std::string& email, const std::string& c) {
    return Post("/api/auth/register", {{"username", name}, {"email", email}, {"password", password}, {"code", c}});
  };
  // The cases hold responses, so the requests are sent in list order while the array is being
  // built, before the loop checks the first one. Lengths sit just outside the limits: 2 and 51
  // bytes for a name. "密码" has 6 bytes but is refused, so a password is counted in characters.
  struct Case {
    const char* name;
    HttpResponse r;
    const char* detail;
  } cases[] = {
      {"name of 2 bytes", reg("ab", "pw1234", "a@b.test", code), "用户名或密码格式不正确"},
      {"name of 51 bytes", reg(std::string(51, 'n'), "pw1234", "a@b.test", code), "用户名或密码格式不正确"},
      {"password of 5 bytes", reg("fine", "12345", "a@b.test", code), "用户名或密码格式不正确"},
      {"password of 6 bytes, 2 characters", reg("fine", "密码", "a@b.test", code), "用户名或密码格式不正确"},
      {"reserved prefix", reg("hybrid_abc", "pw1234", "a@b.test", code), "用户名或密码格式不正确"},
      {"code of another address", reg("fine", "pw1234", "other@b.test", code), "验证码错误或已过期"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, 400) << c.name;
    EXPECT_EQ(Detail(c.r), c.detail) << c.name;
  }
  // None of the refusals above used the code; a taken name does.
  EXPECT_EQ(Detail(reg("taken", "pw1234", "a@b.test", code)), "用户名或邮箱已存在");
  // A name of 50 bytes passes the format rule, so this answer comes from the code check. It shows
  // that the attempt with the taken name spent the code.
  EXPECT_EQ(Detail(reg(std::string(50, 'n'), "pw1234", "a@b.test", code)), "验证码错误或已过期");
}

// A password bcrypt would read short (over 72 bytes, or up to a NUL byte) is the client's
// mistake wherever it is hashed: 400 in plain words, and nothing is stored.
TEST_F(AccountTest, RegistrationWithAPasswordBcryptCannotHoldStoresNothing) {
  // 73 is one byte over the limit. The second password is 7 bytes: "pw", a NUL and "1234". Its
  // literal is split because "\01234" would be read as the octal escape \012 followed by "34".
  struct Case {
    std::string password;
    std::string detail;
  } cases[] = {
      {std::string(73, 'p'), "密码长度不能超过72字节"},
      {std::string("pw\0" "1234", 7), "密码不能包含 NUL 字符"},
  };
  size_t mail = 0;
  for (const auto& c : cases) {
    // A fresh address for each case, long0 and then long1, since a second code for one address
    // within a minute is refused. The same counter picks the mail to read, so it must grow once
    // per mail sent.
    const std::string email = "long" + std::to_string(mail) + "@b.test";
    ASSERT_EQ(Post("/api/auth/send-code", {{"email", email}}).status, 200);
    auto r = Post("/api/auth/register",
                  {{"username", "longpw"}, {"email", email}, {"password", c.password}, {"code", CodeFromMail(mail++)}});
    EXPECT_EQ(r.status, 400) << c.detail;
    EXPECT_EQ(Detail(r), c.detail);
    EXPECT_EQ(*db::Query(DB(), UserModel()).Where("username = 'longpw'").Count(), 0);
  }
}

TEST_F(AccountTest, WrongCodesVoidTheCodeAfterFiveTries) {
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "t@b.test"}}).status, 200);
  const std::string code = CodeFromMail(0);
  // The real code is random and could be 000000 itself, so the wrong one is chosen to differ from
  // it.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  auto reg = [&](const std::string& c) {
    return Post("/api/auth/register", {{"username", "tries"}, {"email", "t@b.test"}, {"password", "pw1234"}, {"code", c}});
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reg(wrong).status, 400);
  // Also shows that spaces around a code are ignored.
  EXPECT_EQ(reg(" " + code + " ").status, 200) << "four wrong tries leave the code valid";

  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "u@b.test"}}).status, 200);
  const std::string second = CodeFromMail(1);
  auto reg2 = [&](const std::string& c) {
    return Post("/api/auth/register", {{"username", "tries2"}, {"email", "u@b.test"}, {"password", "pw1234"}, {"code", c}});
  };
  for (int i = 0; i < 5; ++i) reg2(second == "000000" ? "111111" : "000000");
  // The right code comes as the sixth try and is refused, so the fifth wrong one has voided it.
  EXPECT_EQ(Detail(reg2(second)), "验证码错误或已过期");
}

TEST_F(AccountTest, CodesExpireAndResendReplaces) {
  // Elapsed time, not the wall clock: a correction of the clock moves neither (see the clock sweep).
  auto now = ElapsedClock().Now();
  // Done before the first code is requested, since codes live in the store. The clock reads now by
  // reference, so adding to the variable moves the store's time without waiting.
  server_.server().Services().Emplace<CodeStore>(ElapsedClock([&] { return now; }));
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "c@b.test"}}).status, 200);
  const std::string first = CodeFromMail(0);

  // One second past the sixty-second wait, so a second code may be sent while the first is still
  // within its five minutes.
  now += std::chrono::seconds(61);
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "c@b.test"}}).status, 200);
  const std::string second = CodeFromMail(1);
  auto reg = [&](const std::string& c) {
    return Post("/api/auth/register", {{"username", "clock"}, {"email", "c@b.test"}, {"password", "pw1234"}, {"code", c}});
  };
  // Two random codes may be equal by chance, and then the first would rightly be accepted. The
  // refused try costs the second code little, as it takes five to void it.
  if (first != second) { EXPECT_EQ(reg(first).status, 400) << "the earlier code is void"; }

  // One second past the five minutes, counted from the second mail. The code itself is right, so
  // age alone causes the refusal.
  now += std::chrono::minutes(5) + std::chrono::seconds(1);
  EXPECT_EQ(Detail(reg(second)), "验证码错误或已过期");
}

TEST_F(AccountTest, PasswordReset) {
  // The address is stored with capitals and requested without them, so the lookup has to ignore
  // case.
  CreateUser(DB(), {.username = "forgetful", .password = "old-pass", .email = "Forget@B.test"});
  // Taken before the reset, to show at the end that a token already handed out stops working.
  const std::string before = TokenOf(server_, "forgetful", "old-pass");
  auto unknown = Post("/api/auth/password-reset/send-code", {{"email", "nobody@b.test"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::GetString(Body(unknown), "message"), "如果该邮箱已注册，验证码将发送至您的邮箱");

  ASSERT_EQ(Post("/api/auth/password-reset/send-code", {{"email", "forget@b.test"}}).status, 200);
  const std::string code = CodeFromMail(0);
  EXPECT_EQ(smtp_.Messages().size(), 1u) << "nothing is sent for an unknown address";
  EXPECT_NE(smtp_.Messages()[0].data.find("<h2>重置密码</h2><p>您正在重置OrvaneAI账号密码，验证码为：</p>"), std::string::npos);

  // A registration code and a reset code for one address are independent.
  auto reset = [&](const Json& body) { return Post("/api/auth/password-reset", body); };
  // None of these may use up the code, as the reset after the loop needs it. A bad address or
  // length is reported even with the right code. An unknown address gets the same answer as a
  // wrong code, so the two cannot be told apart.
  struct Case {
    const char* name;
    Json body;
    const char* detail;
  } cases[] = {
      {"bad address", {{"email", "not an address"}, {"code", code}, {"new_password", "new-pass"}}, "邮箱格式不正确"},
      {"short", {{"email", "forget@b.test"}, {"code", code}, {"new_password", "12345"}}, "密码长度不能少于6位"},
      {"long", {{"email", "forget@b.test"}, {"code", code}, {"new_password", std::string(73, 'x')}}, "密码长度不能超过72字节"},
      {"unknown address", {{"email", "nobody@b.test"}, {"code", code}, {"new_password", "new-pass"}}, "验证码错误或已过期"},
      {"wrong code", {{"email", "forget@b.test"}, {"code", "abc"}, {"new_password", "new-pass"}}, "验证码错误或已过期"},
  };
  for (const auto& c : cases) {
    auto r = reset(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
  }
  auto ok = reset({{"email", "FORGET@b.test "}, {"code", code}, {"new_password", "new-pass"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::GetString(Body(ok), "message"), "密码重置成功");
  EXPECT_EQ(Login(server_, "forgetful", "old-pass").status, 401);
  EXPECT_EQ(Login(server_, "forgetful", "new-pass").status, 200);
  EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(before)).status, 401) << "the reset ended the old token";
}

// A new password's length counts characters, and its text is the one its user typed: bytes that
// are no UTF-8 are refused, not stored as replacement characters.
TEST_F(AccountTest, NewPasswordIsSixCharactersOfValidUtf8) {
  CreateUser(DB(), {.username = "wide", .password = "old-pass", .email = "wide@b.test"});
  ASSERT_EQ(Post("/api/auth/password-reset/send-code", {{"email", "wide@b.test"}}).status, 200);
  const std::string code = CodeFromMail(0);
  auto reset = [&](const std::string& password_literal) {
    return PostJSON(server_.URL("/api/auth/password-reset"),
                    R"({"email": "wide@b.test", "code": ")" + code + R"(", "new_password": ")" + password_literal + "\"}");
  };
  // Bytes that are no UTF-8 are refused as the body is read, before the password rule.
  const char* kNotUtf8 = "请求参数错误：字段 \"new_password\" 含有不是 UTF-8 的字节";
  // The first two fail although they have 6 and 15 bytes, because 2 and 5 characters are counted.
  // "abc\x80" is split from "def" since d, e and f are hex digits and would join the escape. The
  // last entry ends after two bytes of a three-byte character.
  struct Case {
    const char* name;
    std::string literal;
    const char* detail;
  } cases[] = {
      {"6 bytes, 2 characters", "密码", "密码长度不能少于6位"},
      {"15 bytes, 5 characters", "密码密码密", "密码长度不能少于6位"},
      {"5 characters with an escape", "ab\\u00e9c", "密码长度不能少于6位"},
      {"6 bytes that are no UTF-8", "\xff\xfe\xfd\xfc\xfb\xfa", kNotUtf8},
      {"a stray continuation byte", "abc\x80" "def", kNotUtf8},
      {"a cut character", "abcdef\xe5\xaf", kNotUtf8},
  };
  for (const auto& c : cases) {
    auto r = reset(c.literal);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
  }
  // None of the refusals used the code; six characters of any script are enough.
  auto ok = reset("密码密码密码");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Login(server_, "wide", "密码密码密码").status, 200);
}

TEST_F(AccountTest, AddressChecks) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    const char* detail;
  } cases[] = {
      {"not JSON", "email=a@b.test", 400, "请求参数错误"},
      {"no at sign", R"({"email":"abc"})", 400, "邮箱格式不正确"},
      {"two addresses", R"({"email":"a@b.test, c@d.test"})", 400, "邮箱格式不正确"},
      {"line break inside", R"({"email":"a@b.test\r\nBcc: x@y.test"})", 400, "邮箱格式不正确"},
      {"line feed inside a name", R"({"email":"Eve\n <e@b.test>"})", 400, "邮箱格式不正确"},
  };
  for (const auto& c : cases) {
    auto r = PostJSON(server_.URL("/api/auth/send-code"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
  }
  // A display name is accepted; only the address part is used.
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "Some Name <named@b.test>"}}).status, 200);
  // Called for its wait alone: the mail must have arrived before Messages()[0] is read.
  CodeFromMail(0);
  EXPECT_EQ(smtp_.Messages()[0].rcpt_to, std::vector<std::string>{"<named@b.test>"});
  // The line ends on both sides make sure that the whole To line is the bare address, without the
  // display name.
  EXPECT_NE(smtp_.Messages()[0].data.find("\r\nTo: named@b.test\r\n"), std::string::npos);
  // The bare address meets the wait started by the named form, so both count as one address.
  EXPECT_EQ(Post("/api/auth/send-code", {{"email", "named@b.test"}}).status, 429);
}

TEST_F(AccountTest, MailDisabledOrFailingForgetsTheCode) {
  // No row at all: the group's defaults are not used by the sender.
  ASSERT_TRUE(db::DeleteWhere(DB(), settings_group::SystemConfigModel(), "key = ?", {db::V("email_notification")}));
  // The second round matters: had the first left its code behind, the answer would be 429 instead
  // of 503.
  for (int i = 0; i < 2; ++i) {
    auto r = Post("/api/auth/send-code", {{"email", "d@b.test"}});
    EXPECT_EQ(r.status, 503) << "the mail service is switched off: neither the server's fault nor the client's";
    EXPECT_EQ(Detail(r), "邮件服务未启用，请联系管理员在系统设置中开启");
  }
  Json disabled = MailConfig(smtp_.port());
  disabled["enabled"] = "true";  // text is not a boolean
  UseMailSettings(disabled);
  EXPECT_EQ(Post("/api/auth/password-reset/send-code", {{"email", "d@b.test"}}).status, 200);  // unknown: no mail
  EXPECT_EQ(Post("/api/auth/send-code", {{"email", "d@b.test"}}).status, 503);

  fakes::SmtpServer refusing(/*reject_rcpt=*/true);
  UseMailSettings(MailConfig(refusing.port()));
  auto failed = Post("/api/auth/send-code", {{"email", "d@b.test"}});
  EXPECT_EQ(failed.status, 500);
  // Only the beginning is fixed; what follows depends on how the sending failed.
  EXPECT_TRUE(Detail(failed).starts_with("邮件发送失败: ")) << Detail(failed);
  EXPECT_TRUE(refusing.WaitFor(1));

  Json incomplete = MailConfig(smtp_.port());
  incomplete.erase("smtp_host");
  UseMailSettings(incomplete);
  EXPECT_EQ(Detail(Post("/api/auth/send-code", {{"email", "d@b.test"}})), "邮件发送失败: 邮件服务配置不完整");

  // Credentials never travel unencrypted to another machine.
  Json remote_host = MailConfig(smtp_.port());
  remote_host["smtp_host"] = "127.0.0.2";
  UseMailSettings(remote_host);
  EXPECT_EQ(Post("/api/auth/send-code", {{"email", "d@b.test"}}).status, 500);

  // After each failure the code was forgotten, so this one goes out at once.
  Json text_port = MailConfig(smtp_.port());
  // The port may be given as text, unlike "enabled" above. Without sender_name the address doubles
  // as the display name, which gives the From line checked at the end.
  text_port["smtp_port"] = std::to_string(smtp_.port());
  text_port.erase("sender_name");
  text_port.erase("smtp_password");  // no login without a password
  UseMailSettings(text_port);
  ASSERT_EQ(Post("/api/auth/send-code", {{"email", "d@b.test"}}).status, 200);
  // Index 0 is right because none of the earlier attempts left a mail in smtp_.
  CodeFromMail(0);
  auto mail = smtp_.Messages()[0];
  EXPECT_EQ(mail.auth_plain, "");
  EXPECT_TRUE(mail.data.starts_with("From: \"noreply@orvane.test\" <noreply@orvane.test>\r\n")) << mail.data;
}

TEST(RandomDigits, AreDigitsOfTheAskedLength) {
  // 40 digits are more than a 64-bit integer can hold, so the text cannot come from printing one
  // number. The exact size also means that leading zeros are kept.
  for (int n : {1, 6, 40}) {
    auto d = base::login::RandomDigits(n);
    // The result may be empty, so it is checked before d is read.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), static_cast<size_t>(n));
    EXPECT_EQ(d->find_first_not_of("0123456789"), std::string::npos);
  }
}

}  // namespace
}  // namespace orv::test
