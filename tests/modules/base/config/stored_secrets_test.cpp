#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/server.h"
#include "common/auth/auth_fixture.h"
#include "common/auth/codec.h"
#include "common/secret/secret.h"
#include "fakes/smtp_server.h"
#include "common/settings_group/store.h"
#include "modules/base/login/codes.h"
#include "common/settings_group/system_config.h"

namespace orv::test {
namespace {


// Encrypted fields of the settings groups, sealed in their rows and opened for their readers.
class StoredSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { admin_ = Bearer(TokenOf(server_, "admin", AdminPassword(server_))); }

  HttpResponse Put(const std::string& key, const Json& value) {
    return Send("PUT", server_.URL("/api/config/" + key), admin_, json::Dump({{"value", value}}));
  }
  Json GetValue(const std::string& key) { return Body(Send("GET", server_.URL("/api/config/values/" + key), admin_, "")); }

  db::Database& DB() { return *server_.server().Database(); }
  std::string RowText(const std::string& key) {
    auto rows = DB().Query("SELECT value_json FROM system_configs WHERE \"key\" = ?", {db::V(key)});
    EXPECT_TRUE(rows && rows->size() == 1) << key;
    if (!rows || rows->empty()) return "";
    return std::get<std::string>(*(*rows)[0].Find("value_json"));
  }
  void SetRowText(const std::string& key, const std::string& text) {
    ASSERT_TRUE(DB().Exec("DELETE FROM system_configs WHERE \"key\" = ?", {db::V(key)}));
    settings_group::SystemConfig row;
    row.key = key;
    row.value_json = text;
    ASSERT_TRUE(db::Insert(DB(), settings_group::SystemConfigModel(), row));
  }

  Json MailConfig() const {
    return {{"enabled", true},        {"smtp_host", "127.0.0.1"},      {"smtp_port", smtp_.port()},
            {"smtp_username", "bot"}, {"smtp_password", "bot-secret"}, {"sender_email", "noreply@orvane.test"},
            {"use_tls", false}};
  }
  // Asks for a registration code for address; answers the AUTH PLAIN credentials the fake SMTP
  // server received with the n-th mail.
  std::string AuthOfMail(const std::string& address, size_t n) {
    auto sent = PostJSON(server_.URL("/api/auth/send-code"), json::Dump({{"email", address}}));
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_TRUE(smtp_.WaitFor(n + 1));
    auto messages = smtp_.Messages();
    return messages.size() > n ? messages[n].auth_plain : "<no mail>";
  }
  static std::string Plain(const std::string& user, const std::string& password) {
    return auth::Base64Std(std::string(1, '\0') + user + std::string(1, '\0') + password);
  }

  fakes::SmtpServer smtp_;
  TestServer server_;
  Headers admin_;
};

TEST_F(StoredSecretsTest, EncryptedFieldsAreSealedInTheRowAndMaskedInAnswers) {
  struct Case {
    const char* group;
    Json value;
    std::vector<std::string> secret_fields;
    const char* clear_field;
  } cases[] = {
      {"email_notification", MailConfig(), {"smtp_password"}, "smtp_username"},
      {"newapi_service",
       {{"base_url", "https://gw.test"}, {"admin_username", "root"}, {"admin_password", "gateway-pass-1"}},
       {"admin_password"},
       "admin_username"},
      {"wechat_pay",
       {{"appid", "wx-app"},
        {"api_v3_key", "apiv3-key-0123456789abcdef"},
        {"private_key_pem", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----\n"}},
       {"api_v3_key", "private_key_pem"},
       "appid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto put = Put(c.group, c.value);
    ASSERT_EQ(put.status, 200) << put.body;

    const std::string text = RowText(c.group);
    const Json row = J(text);
    EXPECT_EQ(row[c.clear_field], c.value[c.clear_field]) << "other fields stay readable";
    auto readers_get = settings_group::LoadStoredGroup(server_.server().Context().Service<secret::KeyCache>(), DB(), c.group);
    ASSERT_TRUE(readers_get && *readers_get);
    EXPECT_EQ(**readers_get, json::SortedKeys(c.value));
    for (const auto& field : c.secret_fields) {
      const std::string plain = c.value[field];
      EXPECT_EQ(text.find(plain), std::string::npos) << text;
      EXPECT_EQ(text.find(json::Dump(Json(plain)).substr(1, 12)), std::string::npos) << "not even JSON-escaped";
      EXPECT_TRUE(secret::IsSealed(row[field].get<std::string>())) << row[field];
      EXPECT_EQ(GetValue(c.group)[field], "********");
      EXPECT_EQ(Body(put)["data"][field], "********");
    }
  }

  // An empty secret has nothing to hide and is stored as it is.
  Json empty = MailConfig();
  empty["smtp_password"] = "";
  ASSERT_EQ(Send("DELETE", server_.URL("/api/config/email_notification"), admin_, "").status, 200);
  ASSERT_EQ(Put("email_notification", empty).status, 200);
  EXPECT_EQ(J(RowText("email_notification"))["smtp_password"], "");
}

TEST_F(StoredSecretsTest, TheMailSenderLogsInWithTheSealedPassword) {
  ASSERT_EQ(Put("email_notification", MailConfig()).status, 200);
  EXPECT_EQ(AuthOfMail("first@orvane.test", 0), Plain("bot", "bot-secret"));

  // The form sends the mask back: the password is kept, and sealed again.
  Json form = MailConfig();
  form["smtp_password"] = "********";
  form["smtp_username"] = "bot2";
  const std::string before = RowText("email_notification");
  ASSERT_EQ(Put("email_notification", form).status, 200);
  const std::string after = RowText("email_notification");
  EXPECT_EQ(after.find("bot-secret"), std::string::npos) << after;
  EXPECT_NE(J(after)["smtp_password"], J(before)["smtp_password"]) << "a fresh nonce for each save";
  EXPECT_EQ(AuthOfMail("second@orvane.test", 1), Plain("bot2", "bot-secret"));
}

TEST_F(StoredSecretsTest, ARowWrittenInTheClearKeepsWorkingAndIsSealedWhenNextSaved) {
  SetRowText("email_notification", json::Dump(MailConfig()));
  EXPECT_EQ(AuthOfMail("old@orvane.test", 0), Plain("bot", "bot-secret"));
  EXPECT_EQ(GetValue("email_notification")["smtp_password"], "********");

  Json form = MailConfig();
  form["smtp_password"] = "********";
  ASSERT_EQ(Put("email_notification", form).status, 200);
  const std::string text = RowText("email_notification");
  EXPECT_EQ(text.find("bot-secret"), std::string::npos) << text;
  EXPECT_EQ(AuthOfMail("later@orvane.test", 1), Plain("bot", "bot-secret"));
}

TEST_F(StoredSecretsTest, AnAlteredSecretIsTreatedAsNotSetAndLogged) {
  ASSERT_EQ(Put("email_notification", MailConfig()).status, 200);
  Json row = J(RowText("email_notification"));
  std::string sealed = row["smtp_password"];
  sealed[sealed.size() - 6] = sealed[sealed.size() - 6] == 'A' ? 'B' : 'A';
  row["smtp_password"] = sealed;
  SetRowText("email_notification", json::Dump(row));

  ::testing::internal::CaptureStderr();
  const std::string auth = AuthOfMail("someone@orvane.test", 0);
  const Json shown = GetValue("email_notification");
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(auth, "") << "no login at all, neither with the sealed text nor with anything else";
  const auto mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 1u);
  for (const auto& command : mails[0].commands) EXPECT_EQ(command.find("enc:v1:"), std::string::npos) << command;
  EXPECT_FALSE(shown.contains("smtp_password")) << "the form shows the password as missing";
  EXPECT_EQ(shown["smtp_username"], "bot");
  EXPECT_NE(log.find("[Config] email_notification.smtp_password: "), std::string::npos) << log;
  EXPECT_EQ(log.find(sealed), std::string::npos) << log;

  // Entering the password again repairs the group.
  ASSERT_EQ(Put("email_notification", MailConfig()).status, 200);
  EXPECT_EQ(AuthOfMail("again@orvane.test", 1), Plain("bot", "bot-secret"));
}

TEST_F(StoredSecretsTest, TheKeyFileIsPrivateAndServesTheNextStart) {
  ASSERT_EQ(Put("email_notification", MailConfig()).status, 200);
  const std::string key_path = server_.StaticDir() + "/conf/secret.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0) << key_path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Get(server_.URL("/static/conf/secret.key")).status, 404);

  // What the next process does: read the key file afresh and open the row with it.
  const std::string sealed = J(RowText("email_notification"))["smtp_password"];
  auto key = secret::Key::LoadOrCreate(key_path);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->Open(sealed).value(), "bot-secret");

  server_.Stop();
  auto restarted = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(restarted) << restarted.error().message;
  ASSERT_TRUE((*restarted)->Start());
  EXPECT_EQ(AuthOfMail("after-restart@orvane.test", 0), Plain("bot", "bot-secret"));
  (void)(*restarted)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orv::test
