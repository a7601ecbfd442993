// The server's own process folder in /proc holds its environment, where a provider key or a
// token given to the process would be: a user who registers it as a knowledge folder or adds it
// to a session reads nothing of it. The orvane-server executable run with a canary in its
// environment, over real HTTP.
#include <build_settings.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "support/programs.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

constexpr const char* kCanary = "ORV_CANARY=process-folder-canary-5f3c";
constexpr const char* kPassword = "Adm1nSecret";

class ProcessFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    const std::string local = home_.Join("local");
    home_.Write("local/" + std::string(build::kDataFolderName) + "/static/conf/default.ini",
                "[sys]\nhost = 127.0.0.1\nport = " + std::to_string(port_) + "\nadmin_initial_password = " + kPassword +
                    "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
    process::Options options = Opts({ORV_SERVER_BINARY, {}});
    options.env = {"HOME=" + home_.path(), "LOCALAPPDATA=" + local, "XDG_CONFIG_HOME=" + home_.Join("config"),
                   "XDG_CACHE_HOME=" + home_.Join("cache"), kCanary};
    options.merge_stderr = true;
    auto server = process::Process::Start(options);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    process::LineReader lines(server_->StdoutFd(), 1 << 16);
    std::string output;
    while (output.find("listening on") == std::string::npos) {
      auto line = lines.Next();
      ASSERT_TRUE(line && *line) << output;
      output += **line + "\n";
    }
    // What it says from here on is read and dropped, so that its writes never wait on a full pipe.
    drain_ = std::thread([fd = server_->StdoutFd()] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    auto login = Call("POST", "/api/auth/login", Json{{"username", "admin"}, {"password", kPassword}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = json::Parse(login.body)->at("access_token").get<std::string>();
  }
  void TearDown() override {
    if (!server_) return;
    server_->Kill();
    (void)server_->Wait(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)));
    if (drain_.joinable()) drain_.join();
  }

  HttpResponse Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpRequest req{method, "http://127.0.0.1:" + std::to_string(port_) + path, {}, "", 30000};
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = json::Dump(body);
    }
    return Fetch(req);
  }
  static std::string Q(const std::string& v) { return httpclient::QueryEscape(v); }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<process::Process> server_;
  std::thread drain_;
  std::string token_;
};

TEST_F(ProcessFolderTest, ItsEnvironmentIsReadThroughNoFolderAUserNames) {
  const std::string pid = std::to_string(server_->Pid());
  std::vector<std::pair<std::string, HttpResponse>> reads;

  for (const std::string& folder : std::vector<std::string>{"/proc/self", "/proc/" + pid, "/proc"}) {
    auto registered = Call("POST", "/api/agent/knowledge-base/folders", Json{{"name", "p"}, {"path", folder}});
    if (registered.status != 200) {
      EXPECT_GE(registered.status, 400) << registered.body;
      continue;
    }
    const std::string id = std::to_string(json::Parse(registered.body)->at("id").get<int64_t>());
    const std::string rel = folder == "/proc" ? pid + "/environ" : "environ";
    reads.emplace_back("knowledge " + folder,
                       Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + id + "&path=" + Q(rel)));
  }

  auto session = Call("POST", "/api/agent/sessions", Json{{"name", "s"}});
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string base = "/api/agent/sessions/" + json::Parse(session.body)->at("session_id").get<std::string>();
  for (const std::string folder : {"/proc/self", "/proc/thread-self", "/"}) {
    auto added = Call("POST", base + "/folders", Json{{"name", "p"}, {"path", folder}});
    if (added.status != 200) {
      EXPECT_GE(added.status, 400) << added.body;
      continue;
    }
    for (const std::string& path :
         std::vector<std::string>{folder + "/environ", "/proc/" + pid + "/environ", "/proc/self/environ"}) {
      reads.emplace_back("workspace " + path,
                         Call("GET", base + "/workspace/file-content?is_custom_folder=true&path=" + Q(path)));
    }
  }
  ASSERT_FALSE(reads.empty());
  for (const auto& [what, r] : reads) {
    EXPECT_GE(r.status, 400) << what << ": " << r.body.substr(0, 200);
    EXPECT_LT(r.status, 500) << what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("process-folder-canary"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace orv::test
