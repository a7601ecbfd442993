// One file of 256 MiB (--mib=N for another size) fetched by the LAN download between two
// servers on 127.0.0.1, next to a plain pinned download of the same route written to a file in
// the same run. The download also checks the digest and reports its progress; the ratio
// printed at the end (plain time over download time) has the goal of staying at 0.8 or more.
//
//   lan_transfer_bench [--mib=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "modules/agent/model/session.h"
#include "modules/agent/workspace/workspace.h"
#include "modules/lan/contacts.h"
#include "modules/lan/lan.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "size_options.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int64_t g_mib = 256;

struct Desk : orv::bench::BenchApp {
  int64_t owner = 0;
  orv::lan::Manager& M() { return *orv::lan::ManagerOf(server->Context()); }
  void Open() {
    StartOrAbort();
    auto admin = server->Database()->Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    owner = (*admin)[0].Int("id");
    M().ActivateUser(owner, "owner", "");
  }
  void Trust(Desk& other) {
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(other.M().Port());
    if (!orv::lan::UpsertContact(*server->Database(), owner, other.M().NodeID(),
                                 {.display_name = "peer", .endpoint = endpoint,
                                  .cert_fingerprint = other.M().NodeID(), .trust_state = "trusted"}))
      std::abort();
    M().ObserveNode({.node_id = other.M().NodeID(), .display_name = "peer", .endpoint = endpoint,
                     .cert_fingerprint = other.M().NodeID()});
  }
};

struct Pair {
  Desk a, b;
  std::string conversation, message_id = "bench-message", url, target;
  orv::lan::model::FileTransfer record;

  Pair() {
    a.Open();
    b.Open();
    a.Trust(b);
    b.Trust(a);
    using namespace orv::lan;
    Snapshot s{PrivateConversationID(a.M().NodeID(), b.M().NodeID()), "private", "b", "", a.M().NodeID(), 1,
               {{"node:" + a.M().NodeID(), "human", a.M().NodeID(), "", "a", "", "", true},
                {"node:" + b.M().NodeID(), "human", b.M().NodeID(), "", "b", "", "", false}}};
    conversation = s.conversation_id;
    if (!a.M().UpsertConversation(a.owner, s)) std::abort();
    const std::string root = orv::agent::workspace::WorkspaceRoot(a.server->Context(), conversation);
    fs::create_directories(root);
    {
      std::ofstream out(root + "/big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int64_t i = 0; i < g_mib; ++i) {
        for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    orv::agent::model::Message m;
    m.message_id = message_id;
    m.session_id = conversation;
    m.role = "user";
    m.status = "completed";
    m.content_json = R"([{"type":"file","path":"big.bin","name":"big.bin"}])";
    orv::db::WriteOptions own;
    own.settings = {"lan:skip-message-replication"};
    if (!orv::db::Insert(*a.server->Database(), orv::agent::model::MessageModel(), m, own)) std::abort();
    auto conv = orv::db::Query(*a.server->Database(), model::ConversationModel()).First();
    auto files = a.M().BuildFileManifests(conversation, m.content_json);
    if (!conv || !files || !a.M().RecordLocalMessageWithFiles(*files, *conv, m)) std::abort();
    url = "https://127.0.0.1:" + std::to_string(a.M().Port()) + "/v1/files/" + conversation + "/" + message_id +
          "?path=big.bin";
    record = {0, b.owner, conversation, conversation, message_id, "big.bin", "uploaded/lan/" + message_id + "/big.bin",
              "big.bin", (*files)[0].size, (*files)[0].sha256, a.M().NodeID(), "incoming", 0, "pending", "",
              orv::Time(), orv::Time()};
    target = orv::agent::workspace::WorkspaceRoot(b.server->Context(), conversation) + "/" + record.local_path;
    // B received the message's event and fetches its file in the background; the runs start
    // once that download is over, so that none shares the line with it.
    for (int i = 0; i < 1200; ++i) {
      auto done = b.server->Database()->Query(
          "SELECT 1 FROM lan_file_transfers WHERE message_id = ? AND status IN ('completed', 'failed')",
          {orv::db::V(message_id)});
      if (done && !done->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

Pair& Shared() {
  static Pair pair;  // made once, for every benchmark of the run
  return pair;
}

// The time of each run, seconds.
std::vector<double> g_plain_seconds, g_transfer_seconds;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The plain pinned download of the route, written to a new file; its time in seconds, or a
// negative number when it failed.
double PlainDownload(Pair& p) {
  fs::create_directories(fs::path(p.target).parent_path());
  fs::remove(p.target + ".plain");  // both downloads write a new file
  const auto start = Clock::now();
  int fd = ::open((p.target + ".plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  auto req = p.b.M().PeerRequest("GET", p.url, p.a.M().NodeID());
  req.timeout = std::chrono::milliseconds(0);
  req.max_body_bytes = 0;
  req.on_body = [fd](std::string_view piece) { return ::write(fd, piece.data(), piece.size()) == ssize_t(piece.size()); };
  auto resp = orv::httpclient::Do(req);
  ::close(fd);
  if (!resp || resp->status != 200) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The LAN download of the same file; its time in seconds, or a negative number when it failed.
double LanDownload(Pair& p) {
  fs::remove(p.target);
  const auto start = Clock::now();
  p.b.M().RunFileTransfer(p.record);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!fs::exists(p.target) || static_cast<int64_t>(fs::file_size(p.target)) != p.record.size) return -1;
  return seconds;
}

// Each iteration runs both, one after the other, so that both see the same machine load.
void BM_PlainThenLanDownload(benchmark::State& state) {
  Pair& p = Shared();
  for (auto _ : state) {
    const double plain = PlainDownload(p);
    const double lan = LanDownload(p);
    if (plain < 0 || lan < 0) {
      state.SkipWithError(plain < 0 ? "plain download failed" : "lan download failed");
      break;
    }
    g_plain_seconds.push_back(plain);
    g_transfer_seconds.push_back(lan);
  }
  if (!g_plain_seconds.empty()) {
    state.counters["plain_ms"] = Median(g_plain_seconds) * 1000;
    state.counters["lan_ms"] = Median(g_transfer_seconds) * 1000;
  }
}

BENCHMARK(BM_PlainThenLanDownload)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"mib", &g_mib}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_plain_seconds.empty() && !g_transfer_seconds.empty())
    std::printf("lan download vs plain pinned download, median of %zu runs each: %.2f (goal >= 0.8)\n",
                g_transfer_seconds.size(), Median(g_plain_seconds) / Median(g_transfer_seconds));
  return 0;
}
