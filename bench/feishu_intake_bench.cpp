// What the Feishu bot's intake costs: 2,000 chat events pushed over one long connection of the
// fake open platform, timed from the first push to the last acknowledgement, against a bare
// WebSocket client that echoes the same frames back (the floor of the transport), in turns in
// the same run. A second line repeats the intake while every event starts a task that sleeps
// 1 s, as an agent turn would: the acknowledgements must not wait for it.
// Printed: the median of each, the ratio to the echo (goal under 2) and the change that the
// sleeping turns make (goal under 10 %).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishu/longconn.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/io_threads.h"
#include "platform/net/websocket.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;
using fakes::FeishuOpenPlatform;

constexpr int kEvents = 2'000;
constexpr int kRounds = 5;

// Pushes the events and waits for as many acknowledgements; the time it took, in seconds.
double Intake(FeishuOpenPlatform& platform, size_t acks_before) {
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i)
    platform.PushEvent(FeishuOpenPlatform::MessageEvent("ev-" + std::to_string(i), "ou_1", "你好"));
  platform.WaitUntil([&] { return platform.Acks().size() >= acks_before + kEvents; }, std::chrono::seconds(120));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double EchoRound(net::IoThreads& io) {
  FeishuOpenPlatform platform;
  auto endpoint = httpclient::PostJSON(platform.URL() + "/callback/ws/endpoint",
                                       json::Dump(Json{{"AppID", FeishuOpenPlatform::kAppID},
                                                       {"AppSecret", FeishuOpenPlatform::kAppSecret}}));
  if (!endpoint) return 0;
  const std::string url = json::Parse(endpoint->body).value_or(Json())["data"].value("URL", "");
  auto self = std::make_shared<std::shared_ptr<net::ws::Connection>>();
  net::ws::Handlers handlers;
  handlers.on_message = [self](net::ws::Message m) {
    if (*self) (void)(*self)->Send(std::move(m.data), net::ws::Kind::kBinary);
  };
  auto conn = net::ws::Connection::Dial(io, Context::Background(), url, {}, std::move(handlers));
  if (!conn) return 0;
  *self = *conn;
  platform.WaitUntil([&] { return platform.Connected(); });
  const double seconds = Intake(platform, 0);
  (void)(*conn)->Close();
  self->reset();
  return seconds;
}

double ClientRound(net::IoThreads& io, bool sleeping_turns) {
  FeishuOpenPlatform platform;
  std::atomic<int> running{0};
  agent::feishu::LongConnOptions o;
  o.base_url = platform.URL();
  o.app_id = FeishuOpenPlatform::kAppID;
  o.app_secret = FeishuOpenPlatform::kAppSecret;
  o.on_message = [&](const Json&) -> Result<> {
    if (sleeping_turns) {
      ++running;
      std::thread([&running] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        --running;
      }).detach();
    }
    return Ok();
  };
  auto client = std::make_shared<agent::feishu::LongConnClient>(io, std::move(o));
  client->Start(Context::Background());
  platform.WaitUntil([&] { return platform.Connected(); });
  const double seconds = Intake(platform, 0);
  client->Close();
  while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  net::IoThreads io;
  std::vector<double> echo, intake, sleeping;
  for (int r = 0; r < kRounds; ++r) {
    echo.push_back(EchoRound(io));
    intake.push_back(ClientRound(io, false));
    sleeping.push_back(ClientRound(io, true));
  }
  const double e = Median(echo), i = Median(intake), s = Median(sleeping);
  std::printf("feishu_intake events=%d echo=%.3fs intake=%.3fs ratio=%.2f (goal < 2)\n", kEvents, e, i, e > 0 ? i / e : 0);
  std::printf("feishu_intake with 1 s turns=%.3fs change=%.1f%% (goal < 10%%)\n", s, i > 0 ? (s - i) / i * 100 : 0);
  return 0;
}
