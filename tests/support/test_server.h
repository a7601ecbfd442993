#pragma once
// A real server on a free loopback port over a temporary data folder. Header-only: include it
// from test executables that link orv_app.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/server.h"
#include "support/test_support.h"

namespace orv::test {

class TestServer {
 public:
  // extra_ini: further lines of the [sys] section of the settings file. cache_home: the
  // XDG_CACHE_HOME of the server (the LAN's same-machine registry); empty: a folder of its own.
  explicit TestServer(const std::string& extra_ini = "", const std::string& cache_home = "")
      : env_("LOCALAPPDATA", dir_.path().c_str()),
        cache_env_("XDG_CACHE_HOME", cache_home.empty() ? (dir_.path() + "/cache").c_str() : cache_home.c_str()) {
    // A free port can be taken by another test's socket before the server listens on it: then
    // the server is made again on another one.
    for (int attempt = 1;; ++attempt) {
      port_ = FreePort();
      dir_.Write("TobrinAI/static/conf/default.ini",
                 "[sys]\nhost = 127.0.0.1\nport = " + std::to_string(port_) + "\n" + extra_ini +
                     "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
      auto server = app::NewServer("127.0.0.1", 0, true);
      if (!server) {
        ADD_FAILURE() << "NewServer: " << server.error().message;
        return;
      }
      server_ = std::move(*server);
      auto started = server_->Start();
      if (started) return;
      if (attempt < 5 && started.error().message.find("Address already in use") != std::string::npos) {
        Stop();
        continue;
      }
      ADD_FAILURE() << "Start: " << started.error().message;
      return;
    }
  }
  ~TestServer() { Stop(); }

  void Stop() {
    if (!server_) return;
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    server_.reset();
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string DataDir() const { return dir_.path() + "/TobrinAI"; }
  std::string StaticDir() const { return DataDir() + "/static"; }
  app::Server& server() { return *server_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv cache_env_;
  int port_ = 0;
  std::unique_ptr<app::Server> server_;
};

}  // namespace orv::test
