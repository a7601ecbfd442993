#pragma once
// A server with the Feishu bot module against the fake open platform and a fake model, and
// the bodies Feishu posts to a channel's event callback: plain, encrypted (AES-256-CBC under
// the SHA-256 of the encrypt key, a random IV in front, standard base64) and signed. The
// encryption and digests here use OpenSSL directly, apart from the server's own code.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "fakes/feishu_accounts.h"
#include "fakes/feishu_open_platform.h"
#include "fakes/openai_server.h"
#include "modules/agent/session/stream_fixture.h"
#include "support/test_support.h"

namespace orv::test {

// The user's Feishu session bound to the receive id ("" when there is none).
inline std::string FeishuSessionOf(db::Database& db, int64_t user_id, const std::string& receive_id) {
  auto rows = db.Query("SELECT session_id, config_json FROM agent_sessions WHERE user_id = ?", {db::V(user_id)});
  if (!rows) return "";
  for (auto& row : *rows) {
    Json config = json::Parse(row.Text("config_json")).value_or(Json::object());
    if (config.value("receive_id", "") == receive_id && config.value("source", "") == "feishu")
      return row.Text("session_id");
  }
  return "";
}

inline std::string OpenSSLDigest(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

inline std::string HexOf(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// {"encrypt": ...} of the plain text, as the platform sends it.
inline std::string EncryptedBody(const std::string& key, const std::string& plain) {
  unsigned char iv[16];
  RAND_bytes(iv, sizeof iv);
  const std::string digest = OpenSSLDigest(key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(digest.data()), iv);
  std::vector<unsigned char> out(plain.size() + 32);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(c);
  std::string raw(reinterpret_cast<char*>(iv), sizeof iv);
  raw.append(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n + tail));
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  b64.resize(static_cast<size_t>(written));
  return json::Dump(Json{{"encrypt", b64}});
}

// The fakes come up before the server, whose settings name them.
struct FeishuCallbackPlatform {
  fakes::FeishuOpenPlatform feishu_;
  fakes::FeishuAccounts accounts_;
  std::string Settings() const {
    return "feishu_open_base_url = " + feishu_.URL() + "\nlark_open_base_url = " + feishu_.URL() +
           "\nfeishu_accounts_base_url = " + accounts_.URL() + "\nlark_accounts_base_url = " + accounts_.LarkURL() +
           "\n";
  }
};

class FeishuWebhookTest : public FeishuCallbackPlatform, public agent::session::FakeProviderTest {
 protected:
  static constexpr const char* kToken = "verification";  // the token the fake's events carry
  static constexpr const char* kKey = "encrypt-key-9f2";

  FeishuWebhookTest() : FakeProviderTest(FeishuCallbackPlatform::Settings()) {}

  // A Feishu channel of the plain user with these callback secrets; its id.
  int64_t MakeChannel(const std::string& name, const std::string& token, const std::string& key,
                      const std::string& as = "") {
    Json config = {{"app_id", fakes::FeishuOpenPlatform::kAppID},
                   {"app_secret", fakes::FeishuOpenPlatform::kAppSecret},
                   {"domain", feishu_.URL()},
                   {"owner_open_id", "ou_owner"}};
    if (!token.empty()) config["verification_token"] = token;
    if (!key.empty()) config["encrypt_key"] = key;
    auto made = Call("POST", "/api/agent/channels", as.empty() ? user_ : as,
                     Json{{"name", name}, {"channel_type", "feishu"}, {"role_id", "default-assistant"}, {"config", config}});
    EXPECT_EQ(made.status, 200) << made.body;
    return Parse(made)["id"].get<int64_t>();
  }

  // POST /api/agent/feishu/events/<id>, signed with key when it is not empty.
  HttpResponse Deliver(const std::string& id, const std::string& body, const std::string& sign_with = "",
                       const std::string& signature = "") {
    HttpRequest req;
    req.method = "POST";
    req.url = server_.URL("/api/agent/feishu/events/" + id);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!sign_with.empty() || !signature.empty()) {
      const std::string ts = "1700000000", nonce = "n0nce";
      req.headers.emplace_back("X-Lark-Request-Timestamp", ts);
      req.headers.emplace_back("X-Lark-Request-Nonce", nonce);
      req.headers.emplace_back("X-Lark-Signature",
                               signature.empty() ? HexOf(OpenSSLDigest(ts + nonce + sign_with + body)) : signature);
    }
    req.body = body;
    return Fetch(req);
  }
  HttpResponse Deliver(int64_t id, const std::string& body, const std::string& sign_with = "") {
    return Deliver(std::to_string(id), body, sign_with);
  }

  bool WaitForText(const std::string& text) { return feishu_.WaitForSentText(text); }
  std::string SessionOf(const std::string& receive_id) { return FeishuSessionOf(DB(), user_id_, receive_id); }
  size_t StoredCount(const std::string& sid) {
    auto rows = DB().Query("SELECT id FROM agent_messages WHERE session_id = ? AND role = 'user'", {db::V(sid)});
    return rows ? rows->size() : 0;
  }
  static fakes::ChatScript Says(const std::string& text) {
    return std::move(fakes::ChatScript::Stream().Text(text).Done());
  }
};

}  // namespace orv::test
