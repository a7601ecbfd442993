// The orvane-server executable run with arguments, as a user runs it: it answers and ends
// without making a data folder, keys or a listener.
#include <build_settings.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/http/http_fixture.h"
#include "platform/process/process.h"
#include "support/programs.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Every file under the folder, relative to it.
std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
  return out;
}

TEST(ServerArguments, AreAnsweredBeforeAnythingIsMade) {
  TempDir home;
  const std::string local = home.Join("local");
  const std::string data = local + "/" + build::kDataFolderName;
  // Settings that keep a server that did start on loopback and off the network.
  const std::string settings = "static/conf/default.ini";
  home.Write("local/" + std::string(build::kDataFolderName) + "/" + settings,
             "[sys]\nport = " + std::to_string(FreePort()) + "\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;  // texts the output holds
  } cases[] = {
      {{"--help"}, 0, {"Usage: orvane-server [--help | --version]", data, data + "/" + settings, "Port"}},
      {{"--version"}, 0, {std::string("orvane-server ") + build::kVersion + "\n"}},
      {{"--port", "9000"}, 2, {"unknown argument \"--port\"", "Usage: orvane-server"}},
      {{"--help", "serve"}, 2, {"unknown argument \"serve\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    process::Options options = Opts({ORV_SERVER_BINARY, c.args});
    options.env = {"HOME=" + home.path(), "LOCALAPPDATA=" + local, "XDG_CONFIG_HOME=" + home.Join("config")};
    options.merge_stderr = true;
    auto ran = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, c.status) << ran->output;
    for (const auto& text : c.said) EXPECT_NE(ran->output.find(text), std::string::npos) << text << "\n" << ran->output;
    EXPECT_EQ(FilesUnder(home.path()), std::vector<std::string>{"local/" + std::string(build::kDataFolderName) + "/" + settings})
        << "nothing was made beside the settings";
  }
}

// The desktop answers the same arguments the same way, without a server, a window or a file.
TEST(ServerArguments, TheDesktopAnswersThemTooWithoutStarting) {
#ifndef ORV_DESKTOP_BINARY
  GTEST_SKIP() << "orvane-desktop is not built here";
#else
  TempDir home;
  const std::string local = home.Join("local");
  const std::string data = local + "/" + build::kDataFolderName;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {{"--help"}, 0, {"Usage: orvane-desktop [--help | --version]", data, "Port"}},
      {{"-h"}, 0, {"Usage: orvane-desktop"}},
      {{"--version"}, 0, {std::string("orvane-desktop ") + build::kVersion + "\n"}},
      {{"--fullscreen"}, 2, {"unknown argument \"--fullscreen\"", "Usage: orvane-desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    process::Options options = Opts({ORV_DESKTOP_BINARY, c.args});
    // No display: a desktop that started anyway would fail to open its window.
    options.env = {"HOME=" + home.path(), "LOCALAPPDATA=" + local, "XDG_CONFIG_HOME=" + home.Join("config"),
                   "XDG_CACHE_HOME=" + home.Join("cache")};
    options.merge_stderr = true;
    auto ran = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, c.status) << ran->output;
    for (const auto& text : c.said) EXPECT_NE(ran->output.find(text), std::string::npos) << text << "\n" << ran->output;
    EXPECT_TRUE(FilesUnder(home.path()).empty()) << "nothing was made";
  }
#endif
}

// Under an address-space limit too low to start, the program ends saying what the system
// refused, never with a bare abort.
TEST(ServerArguments, AStartTheSystemRefusesMemorySaysWhatFailed) {
  TempDir home;
  const std::string local = home.Join("local");
  home.Write("local/" + std::string(build::kDataFolderName) + "/static/conf/default.ini",
             "[sys]\nport = " + std::to_string(FreePort()) + "\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  process::Options options{ORV_SERVER_BINARY, {}};
  options.env = {"HOME=" + home.path(), "LOCALAPPDATA=" + local, "XDG_CONFIG_HOME=" + home.Join("config")};
  options.merge_stderr = true;
  options.max_address_space = size_t{128} << 20;
  auto ran = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), options);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.signal, 0) << ran->output;
  EXPECT_EQ(ran->status.code, 1) << ran->output;
  EXPECT_NE(ran->output.find("orvane-server: stopped: "), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("address-space limit"), std::string::npos) << ran->output;
}

// SIGTERM keeps its grace for the requests under way; a client that trickles its body holds
// it to the end, and then the stop says whose connection it cut and exits non-zero.
TEST(ServerArguments, AStopThatCutsATricklingClientSaysWhoseAndFails) {
  TempDir home;
  const std::string local = home.Join("local");
  const int port = FreePort();
  home.Write("local/" + std::string(build::kDataFolderName) + "/static/conf/default.ini",
             "[sys]\nport = " + std::to_string(port) + "\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  process::Options options = Opts({ORV_SERVER_BINARY, {}});
  options.env = {"HOME=" + home.path(), "LOCALAPPDATA=" + local, "XDG_CONFIG_HOME=" + home.Join("config")};
  options.merge_stderr = true;
  auto server = process::Process::Start(options);
  ASSERT_TRUE(server) << server.error().message;
  process::LineReader lines((*server)->StdoutFd(), 1 << 16);
  std::string output;
  auto read_until = [&](const std::string& text) {
    while (output.find(text) == std::string::npos) {
      auto line = lines.Next();
      if (!line || !*line) return false;
      output += **line + "\n";
    }
    return true;
  };
  ASSERT_TRUE(read_until("listening on")) << output;
  http::test::RawClient client(static_cast<uint16_t>(port));
  ASSERT_TRUE(client.Send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"us"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its first bytes read
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill((*server)->Pid(), SIGTERM), 0);
  read_until("\x04");  // everything it says, to its end
  const auto status = (*server)->Wait(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - stop, std::chrono::seconds(4)) << "the grace is kept";
  EXPECT_EQ(status.code, 1) << output;
  EXPECT_NE(output.find("reading the body of POST /api/auth/login (4 of 100 bytes)"), std::string::npos) << output;
  EXPECT_EQ(output.find("context deadline exceeded"), std::string::npos) << output;
}

}  // namespace
}  // namespace orv::test
