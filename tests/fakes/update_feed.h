/*
 * Holds one serialized feed and a map of named files in memory and answers HTTP requests from
 * them. A test stores artifact bytes with SetFile, builds a document with Feed, which takes the
 * artifact size from those stored bytes, and publishes it with SetFeed. Feed itself publishes
 * nothing. The server handles requests in the background, so mu_ guards the feed and the files
 * against the test's own calls. SigningKey stands apart: its signatures reach a feed only as text
 * the test passes in.
 */
#pragma once
// A release feed and its artifacts on a loopback port, as the object store serves them: the
// feed document at "/updates/stable.json" and each artifact under "/files/<name>". Tests build
// the feed with Feed below and may sign artifacts with a key of their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

// An Ed25519 key pair: the public key in PEM form and a signer with the private key.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // key_ is an owning raw pointer that the destructor frees, so a copy would free the same key
  // twice.
  SigningKey(const SigningKey&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text must be copied out before BIO_free.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }
  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 does its own hashing; OpenSSL then accepts only the
    // one-shot EVP_DigestSign, not piecewise updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    // Goes in as the buffer's capacity and comes back as the length written; an Ed25519 signature
    // is 64 bytes. The result is raw binary, not Base64.
    size_t size = 64;
    std::string sig(size, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    sig.resize(size);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

class UpdateFeed {
 public:
  UpdateFeed() {
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, so URLs can be formed only once Listen has bound
    // it.
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake update feed: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~UpdateFeed() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL(const std::string& path) const { return "http://" + server_->BoundAddress() + path; }
  std::string FeedURL() const { return URL("/updates/stable.json"); }

  void SetFeed(const Json& feed) {
    std::lock_guard lock(mu_);
    // Stored as text, so later changes to the caller's Json have no effect. Until the first call
    // the feed path answers 404.
    feed_ = json::Dump(feed);
  }
  void SetFile(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(bytes);
  }

  // A feed of one release with one artifact served here; digest and signature as given
  // (empty: left out).
  Json Feed(const std::string& version, const std::string& name, const std::string& platform, const std::string& arch,
            const std::string& digest, const std::string& signature = "", int64_t size = -1) const {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      if (auto it = files_.find(name); it != files_.end()) bytes = it->second;
    }
    // A negative size means the stored file's length: 5 stored bytes give 5, a name not stored yet
    // gives 0. An explicit size is used as given, even when it disagrees with the file.
    Json artifact = {{"url", URL("/files/" + name)}, {"filename", name}, {"filetype", "executable"},
                     {"size", size >= 0 ? size : static_cast<int64_t>(bytes.size())}, {"platform", platform}, {"arch", arch}};
    if (!digest.empty()) artifact["digestAlgo"] = "sha256", artifact["digest"] = digest;
    if (!signature.empty()) artifact["signatureAlgo"] = "ed25519", artifact["signature"] = signature;
    return Json{{"schemaVersion", 1}, {"version", version}, {"channel", "stable"}, {"name", "Release " + version},
                {"notes", "notes"}, {"publishedAt", "2026-01-02T03:04:05Z"}, {"artifacts", Json::array({artifact})},
                {"metadata", Json::object()}};
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string body;
    int status = 404;
    {
      std::lock_guard lock(mu_);
      if (r.path == "/updates/stable.json" && !feed_.empty()) {
        status = 200;
        body = feed_;
      } else if (r.path.starts_with("/files/")) {
        // Drops the 7 characters of "/files/", so "/files/app.bin" looks up "app.bin". A stored
        // empty file still answers 200, with no body.
        if (auto it = files_.find(r.path.substr(7)); it != files_.end()) {
          status = 200;
          body = it->second;
        }
      }
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(status);
    if (!body.empty()) w.Write(body);
  }

  mutable std::mutex mu_;
  std::string feed_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
