#pragma once
// A stand-in for the Crestory skill market on a loopback port, speaking its HTTP API: the
// skill list (GET /api/skills), the expert-pack list (GET /api/v1/skillsets), one pack
// (GET /api/v1/skillsets/<slug>) and a skill's archive (GET /api/v1/download?slug=<slug>).
// Tests put in the answers (any status, body and headers: a 404, an HTML page, an empty body,
// "code" 1) and the archives, built with Zip below; a path without an answer gets 404.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

// A ZIP archive of the given entries in order, built in memory. A name ending in "/" is a
// folder entry.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    ADD_FAILURE() << "zip: " << zip_error_strerror(&error);
    return "";
  }
  zip_source_keep(buffer);
  for (const auto& [name, data] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* file = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!file || zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0) ADD_FAILURE() << "zip entry " << name;
  }
  std::string out;
  if (zip_close(archive) == 0 && zip_source_open(buffer) == 0) {
    char chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    zip_source_close(buffer);
  } else {
    ADD_FAILURE() << "zip close";
  }
  zip_source_free(buffer);
  return out;
}

// An archive of one skill: "<folder>/SKILL.md" with a front matter naming it.
inline std::string SkillZip(const std::string& folder, const std::string& description = "a skill") {
  return Zip({{folder + "/SKILL.md", "---\nname: " + folder + "\ndescription: " + description + "\n---\nUse it.\n"}});
}

class SkillMarket {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  };

  SkillMarket() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake skill market: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~SkillMarket() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // What a path (decoded, without the query) answers from now on.
  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  void SetJSON(const std::string& path, const Json& body, int status = 200) {
    Set(path, Answer{.status = status, .body = json::Dump(body)});
  }
  // The skill list of successful answers holding these records.
  void SetSkills(const Json& skills, int64_t total) {
    SetJSON("/api/skills", Json{{"code", 0}, {"message", "ok"}, {"data", {{"skills", skills}, {"total", total}}}});
  }
  void SetExperts(const Json& packs, int64_t total) {
    SetJSON("/api/v1/skillsets", Json{{"skillSets", packs}, {"total", total}});
  }
  // A pack answered under its "slug".
  void AddPack(const Json& pack) { SetJSON("/api/v1/skillsets/" + json::GetString(pack, "slug"), pack); }

  enum class Digest { kNone, kRepr, kLegacy, kWrong };
  // The archive a download of slug answers, with the digest header asked for (kWrong: a
  // "Repr-Digest" of other bytes).
  void AddArchive(const std::string& slug, std::string archive, Digest digest = Digest::kNone) {
    Answer a{.status = 200, .body = std::move(archive), .headers = {{"Content-Type", "application/zip"}}};
    const std::string b64 = crypto::Base64Std(crypto::Sha256(digest == Digest::kWrong ? "other" : a.body));
    if (digest == Digest::kRepr || digest == Digest::kWrong) a.headers.emplace_back("Repr-Digest", "sha-256=:" + b64 + ":");
    if (digest == Digest::kLegacy) a.headers.emplace_back("Digest", "SHA-256=" + b64);
    std::lock_guard lock(mu_);
    downloads_[slug] = std::move(a);
  }
  void SetDownload(const std::string& slug, Answer answer) {
    std::lock_guard lock(mu_);
    downloads_[slug] = std::move(answer);
  }

  // The request targets received (path and query as sent), in order.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> Accepts() const {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  void ClearTargets() {
    std::lock_guard lock(mu_);
    targets_.clear();
    accepts_.clear();
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Answer answer{.status = 404, .body = R"({"code":404,"message":"not found"})"};
    {
      std::lock_guard lock(mu_);
      targets_.push_back(r.target);
      accepts_.push_back(r.Header("Accept"));
      const auto& table = r.path == "/api/v1/download" ? downloads_ : answers_;
      const std::string key = r.path == "/api/v1/download" ? r.Query("slug") : r.path;
      if (r.method != "GET") answer.status = 405;
      else if (auto it = table.find(key); it != table.end()) answer = it->second;
    }
    for (const auto& [name, value] : answer.headers) w.Header().Set(name, value);
    w.WriteHeader(answer.status);
    if (!answer.body.empty()) w.Write(answer.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Answer> downloads_;
  std::vector<std::string> targets_;
  std::vector<std::string> accepts_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
