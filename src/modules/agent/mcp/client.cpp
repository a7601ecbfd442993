// One exchange with a stdio MCP server process.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/paths.h"
#include "modules/agent/mcp/mcp.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/net/jsonrpc.h"
#include "platform/process/process.h"

namespace orv::agent::mcp {

namespace {

constexpr size_t kMaxLine = 2 * 1024 * 1024;
// Standard error is kept for the failure texts; a chatty server does not fill the memory.
constexpr size_t kMaxStderr = 64 * 1024;
// After the group is killed its pipes close at once; only a process that left the group can
// keep them open, and then the error output thread is left to finish on its own.
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr auto kStderrGrace = std::chrono::milliseconds(500);

// The server's standard error as far as it came, shared with the thread that gathers it.
struct ErrorOutput {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text;

  void Append(std::string_view chunk) {
    std::lock_guard lock(mu);
    size_t room = kMaxStderr - std::min(kMaxStderr, text.size());
    text.append(chunk.substr(0, room));
  }

  void End() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }

  bool WaitDone(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, grace, [&] { return done; });
  }

  // Once the output has closed the process is ending: its last words are let in first.
  std::string Text(bool output_closed) {
    if (output_closed) WaitDone(kStderrGrace);
    std::lock_guard lock(mu);
    return text;
  }
};

void GatherStderr(int fd, ErrorOutput& out) {
  char chunk[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Append(std::string_view(chunk, static_cast<size_t>(n)));
  }
  out.End();
}

Json InitializeParams() {
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "vantrel-go"}, {"version", "0.1.0"}};
  return params;
}

// A started server process, its JSON-RPC peer over its stdio and the thread gathering its
// error output; the destructor ends the exchange on every path: the group is killed and
// reaped, and the threads are released.
class Running {
 public:
  Running(const ContextPtr& ctx, std::shared_ptr<process::Process> p)
      : ctx_(ctx), process_(std::move(p)), stderr_(std::make_shared<ErrorOutput>()) {
    // Only an answer ends a wait: the server's own requests and notifications never do,
    // whatever their id.
    peer_ = net::jsonrpc::Peer::OverLines(
        process_->StdoutFd(), [p = process_.get()](std::string_view line) { return p->Write(line); }, {}, kMaxLine,
        process_);
    stderr_thread_ = std::thread([p = process_, out = stderr_] { GatherStderr(p->StderrFd(), *out); });
    hook_ = ctx_->OnDone([p = process_] { p->Kill(); });
  }

  ~Running() {
    ctx_->RemoveOnDone(hook_);
    process_->Kill();
    process_->Wait();
    peer_.reset();
    if (stderr_->WaitDone(kOutputGrace)) stderr_thread_.join();
    else stderr_thread_.detach();
  }

  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // One request and its answer: its result (null when absent), or "<what> 失败: <error>
  // <standard error so far>".
  Result<Json> Request(const std::string& what, const std::string& method, const Json& params) {
    auto reply = peer_->Call(ctx_, method, params);
    if (!reply) {
      // A cancel kills the server, so its closed output can be seen before the cancel itself.
      Error cause = reply.error().Is(ErrorCode::kCancelled) ? reply.error()
                    : ctx_->Done()                          ? Error{0, ctx_->Err(), ErrorCode::kCancelled}
                                                            : Error{0, ClosedText(), ErrorCode::kIO};
      return Fail(Failed(what, cause));
    }
    if (reply->error) return Fail(Failed(what, Error{0, json::Dump(*reply->error), ErrorCode::kIO}));
    return reply->result ? *reply->result : Json();
  }

  Result<> Notify(const std::string& method, const Json& params) { return peer_->Notify(method, params); }

 private:
  Error Failed(const std::string& what, const Error& cause) {
    Error e = Wrap(what + " 失败", cause);
    e.message += " " + stderr_->Text(peer_->Closed());
    return e;
  }

  // Why the exchange ended: a line past the cap ends it while the server still runs.
  std::string ClosedText() const {
    if (peer_->CloseReason().find("line too long") != std::string::npos)
      return "MCP 响应单行超过 " + std::to_string(kMaxLine / (1024 * 1024)) + " MiB 上限";
    return "MCP 进程已退出";
  }

  ContextPtr ctx_;
  std::shared_ptr<process::Process> process_;
  std::shared_ptr<ErrorOutput> stderr_;
  std::unique_ptr<net::jsonrpc::Peer> peer_;
  std::thread stderr_thread_;
  uint64_t hook_ = 0;
};

}  // namespace

std::vector<std::string> JsonEnv(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return {};
  std::vector<std::string> entries;
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    entries.push_back(it.key() + "=" + (it.value().is_string() ? it.value().get<std::string>() : std::string()));
  return entries;
}

Result<Json> RunMCPRequest(const ContextPtr& ctx, const std::string& method, const Json& params,
                           const model::McpServer& server) {
  if (str::TrimView(server.command).empty()) return Fail("MCP 服务缺少 command", ErrorCode::kInvalid);
  auto temp = paths::PrivateTempDir();
  if (!temp) return Fail(temp.error());
  process::Options options;
  options.program = server.command;
  options.args = kit::JsonStringSlice(server.args_json);
  // Its configured variables over the base, never the server's own environment.
  options.env = JsonEnv(server.env_json);
  options.pass_env = process::ProxyVariables();
  options.temp_dir = *temp;
  auto started = process::Process::Start(options);
  if (!started) return Fail(started.error());

  Running running(ctx, std::shared_ptr<process::Process>(std::move(*started)));
  if (auto init = running.Request("MCP initialize", "initialize", InitializeParams()); !init) return Fail(init.error());
  (void)running.Notify("notifications/initialized", Json::object());
  return running.Request("MCP " + method, method, params);
}

}  // namespace orv::agent::mcp
