/*
 * Serves the open account routes: mailing a code, registering an account and resetting a forgotten
 * password. A code is issued into the CodeStore service under a purpose and an address, goes out
 * by mail, and is handed back in a second request that verifies it before the database is written.
 * Both requests must therefore reduce the address to the same lower-case form, or the code is not
 * found. The password helpers at the end are also called by the password change in login.cpp, and
 * SetPassword ends the user's tokens together with the password write.
 */
#include "modules/base/login/account.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/text_limits.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "common/settings_group/store.h"
#include "modules/base/login/codes.h"
#include "modules/base/login/mail.h"
#include "common/identity/user.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::base::login {
namespace {

using contract::Access;
using contract::ModuleContext;

constexpr std::string_view kBadCode = "验证码错误或已过期";
constexpr std::string_view kMailDisabled = "邮件服务未启用，请联系管理员在系统设置中开启";
constexpr std::string_view kCodeSent = "验证码已发送";

Error BadRequest(std::string_view m) { return response::BadRequest(std::string(m)); }

// The address of a request: trimmed, lower-cased and reduced to its address part.
Result<std::string> CheckedAddress(const std::string& raw) {
  auto addr = ParseMailbox(str::ToLower(str::Trim(raw)));
  if (!addr) return Fail(BadRequest("邮箱格式不正确"));
  return *addr;
}

// Shared by the two send-code routes; a body that cannot be decoded, a bad "email" field and an
// unparsable address each end the request before the database or the code store is touched.
Result<std::string> DecodeEmailRequest(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto email = auth::BodyString(*body, "email");
  if (!email) return Fail(email.error());
  return CheckedAddress(*email);
}

// The stored object of a settings group; {} without a row or with unreadable text.
Json ConfigValue(const ModuleContext& m, std::string_view key) {
  // The key cache is handed to the loader along with the database and the group's key. A load
  // error is treated like a missing row, so mail then counts as switched off instead of failing
  // with an internal error.
  auto stored = settings_group::LoadStoredGroup(m.Service<secret::KeyCache>(), *m.db, key);
  if (!stored || !*stored || !(*stored)->is_object()) return Json::object();
  return std::move(**stored);
}

// The column is lower-cased by the query but the parameter is not, so the caller must pass a
// lower-case address. The order by id makes the answer stable if several rows differ in letter
// case alone.
Result<std::optional<identity::User>> UserByEmail(db::Executor& ex, const std::string& email) {
  return db::Query(ex, identity::UserModel()).Where("LOWER(\"email\") = ?", {db::V(email)}).Order("\"id\"").Take();
}

// Wording of one kind of code mail. Heading and intro are put into the HTML body as they stand, so
// they must be text that needs no escaping.
struct Mail {
  const char* subject;
  const char* heading;
  const char* intro;
};
constexpr Mail kRegisterMail{"注册验证码", "注册验证码", "您正在注册OrvaneAI账号，验证码为："};
constexpr Mail kResetMail{"重置密码验证码", "重置密码", "您正在重置OrvaneAI账号密码，验证码为："};

// Issues a code and mails it; the code is forgotten again when it cannot be sent.
Result<> IssueAndSend(const ModuleContext& m, const std::string& email, std::string_view purpose, const Mail& mail) {
  auto& store = m.Service<CodeStore>();
  // Issuing comes first, so a repeated request is stopped with 429 before the settings are loaded
  // or a mail server is contacted.
  auto code = store.Issue(email, purpose);
  if (!code) return Fail(code.error());
  MailSettings settings = MailSettings::FromJson(ConfigValue(m, "email_notification"));
  if (!settings.enabled) {
    // Deleting the entry also drops its sending time; otherwise the user would have to wait out
    // the 60 seconds although no mail was sent.
    store.Delete(email, purpose);
    // Not the server's fault nor the client's: the service is switched off.
    return Fail(response::HTTPError(503, std::string(kMailDisabled)));
  }
  auto sent = SendVerificationEmail(settings, email, mail.subject, mail.heading, mail.intro, *code);
  if (!sent) {
    store.Delete(email, purpose);
    return Fail(response::HTTPError(500, "邮件发送失败: " + sent.error().message));
  }
  return Ok();
}

// Describes the body to the route table through Takes; the handlers read the JSON by key instead
// of filling this struct, so a renamed field must be changed in both places.
struct EmailBody {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(EmailBody, (), (email))
struct RegisterBody {
  std::string username, email, password, code, invite_code;
};
BOOST_DESCRIBE_STRUCT(RegisterBody, (), (username, email, password, code, invite_code))
const db::RecordFields<RegisterBody>& Fields(const RegisterBody*) {
  // The unnamed pointer parameter serves to pick the overload by type. The table is built on the
  // first call and shared by reference afterwards.
  static const db::RecordFields<RegisterBody> f = {
      {&RegisterBody::code, {.doc = "the code sent by /api/auth/send-code"}},
  };
  return f;
}
struct ResetBody {
  std::string email, code, new_password;
};
BOOST_DESCRIBE_STRUCT(ResetBody, (), (email, code, new_password))

Result<Json> HandleSendCode(const ModuleContext& m, http::Request& r) {
  auto email = DecodeEmailRequest(r);
  if (!email) return Fail(email.error());
  auto taken = UserByEmail(*m.db, *email);
  if (!taken) return Fail(taken.error());
  // Refusing a registered address here saves a mail for a registration that HandleRegister would
  // turn down anyway.
  if (*taken) return Fail(BadRequest("该邮箱已被注册"));
  if (auto sent = IssueAndSend(m, *email, kPurposeRegister, kRegisterMail); !sent)
    return Fail(sent.error());
  return response::ApiResponse(true, kCodeSent);
}

Result<Json> HandleSendResetCode(const ModuleContext& m, http::Request& r) {
  auto email = DecodeEmailRequest(r);
  if (!email) return Fail(email.error());
  auto user = UserByEmail(*m.db, *email);
  if (!user) return Fail(user.error());
  // Without an account no code is issued and no mail is sent, yet the request is answered as a
  // success.
  if (!*user) return response::ApiResponse(true, "如果该邮箱已注册，验证码将发送至您的邮箱");
  if (auto sent = IssueAndSend(m, *email, kPurposePasswordReset, kResetMail); !sent)
    return Fail(sent.error());
  return response::ApiResponse(true, kCodeSent);
}

Result<Json> HandleRegister(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto username = auth::BodyString(*body, "username");
  auto email = auth::BodyString(*body, "email");
  auto password = auth::BodyString(*body, "password");
  auto code = auth::BodyString(*body, "code");
  auto invite = auth::BodyString(*body, "invite_code");
  if (!username || !email || !password || !code || !invite) return Fail(BadRequest(auth::kBadBody));

  // Name and address are trimmed, the password is not: spaces at its ends belong to it and are
  // hashed with it.
  const std::string name = str::Trim(*username);
  std::string address = str::ToLower(str::Trim(*email));
  // Codes are issued to the address part; a text that does not parse can match no code.
  if (auto parsed = ParseMailbox(address)) address = *parsed;
  // The name's bounds of 3 and 50 count bytes, while the password's minimum counts characters.
  // These checks stand before Verify so that a mistyped form does not use up the code.
  if (name.size() < 3 || name.size() > 50 || !LongEnoughPassword(*password) || auth::IsReservedUsername(name))
    return Fail(BadRequest("用户名或密码格式不正确"));

  // A right code is erased by this call, so a request that fails further down needs a new code.
  if (!m.Service<CodeStore>().Verify(address, kPurposeRegister, *code)) return Fail(BadRequest(kBadCode));

  // The address is compared in lower case because rows may hold other spellings; one query covers
  // a clash of either the name or the address.
  auto taken = db::Query(*m.db, identity::UserModel())
                   .Where("\"username\" = ? OR LOWER(\"email\") = ?", {db::V(name), db::V(address)})
                   .Count();
  if (taken && *taken > 0) return Fail(BadRequest("用户名或邮箱已存在"));

  // A password over 72 bytes fails here, as a hashing error.
  auto hash = auth::HashPassword(*password);
  if (!hash) return Fail(hash.error());

  // Account and role link are written in one transaction, so a failure while linking the role does
  // not leave a half-made account. The hash is computed before it, which keeps that slow work out
  // of the transaction.
  auto created = m.db->Transaction([&](db::Tx& tx) -> Result<> {
    identity::User user;
    user.username = name;
    user.email = address;
    user.password_hash = *hash;
    user.is_active = true;
    if (auto ok = db::Insert(tx, identity::UserModel(), user); !ok) return ok;
    auto role = db::Query(tx, identity::RoleModel()).Where("\"code\" = ?", {db::V("user")}).Take();
    if (!role) return Fail(role.error());
    // The link needs the id of the row inserted above. If no role has the code "user", the account
    // is created without a role.
    if (*role) return identity::AddUserRole(tx, user.id, (*role)->id);
    return Ok();
  });
  if (!created) return Fail(created.error());
  return response::ApiResponse(true, "注册成功");
}

Result<Json> HandleResetPassword(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto email = auth::BodyString(*body, "email");
  auto code = auth::BodyString(*body, "code");
  auto password = auth::BodyString(*body, "new_password");
  if (!email || !code || !password) return Fail(BadRequest(auth::kBadBody));
  auto address = CheckedAddress(*email);
  if (!address) return Fail(address.error());
  // Checked before Verify, so a password that is too short or too long leaves the code usable for
  // another try.
  if (auto bad = CheckNewPasswordLength(*password); !bad) return Fail(bad.error());

  auto user = UserByEmail(*m.db, *address);
  if (!user) return Fail(user.error());
  // An address without an account gets the same answer as a wrong code.
  if (!*user) return Fail(BadRequest(kBadCode));
  if (!m.Service<CodeStore>().Verify(*address, kPurposePasswordReset, *code))
    return Fail(BadRequest(kBadCode));
  if (auto saved = SetPassword(*m.db, (*user)->id, *password); !saved) return Fail(saved.error());
  return response::ApiResponse(true, "密码重置成功");
}

}  // namespace

namespace {

// A body's invalid UTF-8 bytes reach a handler as U+FFFD, one each: a password holding one is
// not the text its user typed, and two such passwords would hash alike.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Both tests are needed: U+FFFD is itself valid UTF-8, so the validity check alone would let a
// replaced byte through.
bool ValidPasswordText(std::string_view password) {
  return str::IsValidUTF8(password) && password.find(kReplacementCharacter) == std::string_view::npos;
}

}  // namespace

// Counts characters: six Chinese characters pass with their 18 bytes, five fail with 15. The upper
// limit is not tested here.
bool LongEnoughPassword(std::string_view password) {
  return ValidPasswordText(password) && record::CharacterCount(password) >= 6;
}

// The text check runs first to give broken text its own message; after it, LongEnoughPassword can
// fail on length alone. The upper limit counts bytes: 24 three-byte characters make 72 and fit, 25
// make 75 and do not.
Result<> CheckNewPasswordLength(std::string_view password) {
  if (!ValidPasswordText(password)) return Fail(BadRequest("密码必须是有效的 UTF-8 文本"));
  if (!LongEnoughPassword(password)) return Fail(BadRequest("密码长度不能少于6位"));
  return auth::CheckPasswordFits(password);
}

// Callers must have checked the user's right to do this, by a mailed code or the old password;
// nothing here asks for it. Hashing runs before the transaction opens, so other writers do not
// wait for it.
Result<> SetPassword(db::Database& db, int64_t user_id, std::string_view password) {
  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(hash.error());
  // The new hash and the end of the old tokens belong to one transaction: a token from before the
  // change must not outlive it, nor should tokens end when the password was not saved.
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto n = db::UpdateById(tx, identity::UserModel(), user_id, {{"password_hash", db::V(*hash)}});
    if (!n) return Fail(n.error());
    return auth::EndTokens(tx, user_id);
  });
}

// The routes are open because their callers have no token yet; the mailed code takes the place of
// a sign-in.
void RegisterAccountRoutes(contract::Group& group, const ModuleContext&) {
  group.Post("/send-code", Access::kOpen, HandleSendCode)
      .Does("SendCode", "Mails a registration code to an address")
      .Takes<EmailBody>().Answers<record::Message>()
      .Fails(503, "The mail service is switched off");
  group.Post("/register", Access::kOpen, HandleRegister)
      .Does("Register", "Creates an account with a mailed code")
      .Takes<RegisterBody>().Answers<record::Message>();
  group.Post("/password-reset/send-code", Access::kOpen, HandleSendResetCode)
      .Does("SendResetCode", "Mails a password-reset code to an account's address")
      .Takes<EmailBody>().Answers<record::Message>()
      .Fails(503, "The mail service is switched off");
  group.Post("/password-reset", Access::kOpen, HandleResetPassword)
      .Does("ResetPassword", "Sets a new password with a mailed code")
      .Takes<ResetBody>().Answers<record::Message>();
}

}  // namespace orv::base::login
