#include "modules/agent/runtime/acp/client.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/paths.h"
#include "platform/core/logf.h"
#include "platform/core/quote.h"
#include "platform/net/jsonrpc.h"
#include "platform/process/process.h"

namespace orv::agent::acp {

namespace {

constexpr size_t kMaxOutputLine = 16 << 20;
constexpr size_t kMaxErrorLine = 4 << 20;
// The log keeps at most this much of one line of error output, and of one process's error
// output in all; the rest is read and dropped, so the agent never blocks on a full pipe.
constexpr size_t kLoggedErrorLine = 2 << 10;
constexpr size_t kLoggedErrorTotal = 1 << 20;
constexpr std::chrono::milliseconds kExitGrace{1000};

void LogErrorOutput(int fd, const std::string& profile_id) {
  process::LineReader reader(fd, kMaxErrorLine);
  size_t logged = 0;
  while (true) {
    auto line = reader.Next();
    if (!line) {
      log::Printf("[ACP][stderr][{}] read failed: {}", profile_id, line.error().message);
      break;
    }
    if (!*line) return;
    std::string_view text = **line;
    if (text.size() > kLoggedErrorLine) text = text.substr(0, kLoggedErrorLine);
    if (logged + text.size() > kLoggedErrorTotal) {
      log::Printf("[ACP][stderr][{}] more than {} bytes of error output; the rest is not logged", profile_id,
                  kLoggedErrorTotal);
      break;
    }
    logged += text.size();
    log::Printf("[ACP][stderr][{}] {}", profile_id, text);
  }
  char sink[64 * 1024];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

// How long a closed agent may take to read what was sent last (a "session/cancel") and end at
// the end of its input before it is killed.
constexpr std::chrono::milliseconds kCloseGrace{250};

struct Client::Core {
  std::shared_ptr<process::Process> process;
  std::string profile_id;
  std::unique_ptr<net::jsonrpc::Peer> peer;
  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool exited = false;

  void MarkExited() {
    {
      std::lock_guard lock(exit_mu);
      exited = true;
    }
    exit_cv.notify_all();
  }
  // The end of its input first, so that the agent reads what is pending and ends by itself;
  // killed past the grace.
  void EndProcess() {
    process->CloseStdin();
    std::unique_lock lock(exit_mu);
    exit_cv.wait_for(lock, kCloseGrace, [&] { return exited; });
    lock.unlock();
    process->Kill();
  }

  Error ExitedError() const {
    std::string reason = peer->CloseReason();
    if (reason.empty()) return Error{0, "ACP Agent 已退出", ErrorCode::kIO};
    return Error{0, "ACP Agent 已退出: " + reason, ErrorCode::kIO};
  }
};

Result<std::unique_ptr<Client>> Client::Start(const ContextPtr&, NotificationHandler notification,
                                              const Profile& profile) {
  std::string command = profile.ResolvedCommand;
  if (command.empty()) {
    auto found = process::LookPath(profile.Command);
    if (!found) return Fail("未找到 ACP Agent 命令 " + str::Quote(profile.Command), ErrorCode::kNotFound);
    command = *found;
  }
  auto temp = paths::PrivateTempDir();
  if (!temp) return Fail(Wrap("启动 ACP Agent 失败", temp.error()));
  // The profile's own variables over the base: a key the agent is meant to have comes with its
  // profile, never from the server's environment.
  auto started = process::Process::Start(
      {.program = command, .args = profile.Args, .env = profile.Env, .pass_env = process::ProxyVariables(),
       .temp_dir = *temp});
  if (!started) return Fail(Wrap("启动 ACP Agent 失败", started.error()));

  auto core = std::make_shared<Core>();
  core->process = std::shared_ptr<process::Process>(std::move(*started));
  core->profile_id = profile.ID;
  net::jsonrpc::Options options;
  options.on_notification = std::move(notification);
  options.object_params_only = true;  // the agent's requests and notifications carry an object
  options.accept_bare_answers = true;  // agents answer a call with nothing to return by its id alone
  options.on_close = [core = core.get()] { core->EndProcess(); };
  core->peer = net::jsonrpc::Peer::OverLines(
      core->process->StdoutFd(), [process = core->process.get()](std::string_view line) { return process->Write(line); },
      std::move(options), kMaxOutputLine, core->process);
  std::unique_ptr<Client> client(new Client(core));

  client->stderr_logger_ = std::thread([core] { LogErrorOutput(core->process->StderrFd(), core->profile_id); });
  client->exit_waiter_ = std::thread([core] {
    process::ExitStatus status = core->process->Wait();
    core->MarkExited();
    core->peer->Close(status.Success() ? "" : status.Text());
  });
  return client;
}

Client::~Client() {
  Close();
  for (std::thread* t : {&stderr_logger_, &exit_waiter_})
    if (t->joinable()) t->join();
}

void Client::SetRequestHandler(RequestHandler handler) { core_->peer->SetRequestHandler(std::move(handler)); }

void Client::Close() { core_->peer->Close(); }

bool Client::Closed() const { return core_->peer->Closed(); }

int Client::Pid() const { return core_->process->Pid(); }

Result<> Client::Notify(const std::string& method, const Json& params) { return core_->peer->Notify(method, params); }

Result<> Client::Call(const ContextPtr& ctx, const std::string& method, const Json& params, Json* result) {
  auto reply = core_->peer->Call(ctx, method, params);
  if (!reply) {
    // A write into an agent that is ending fails (a broken pipe) before its exit is seen; a
    // moment's wait lets the caller learn that the agent ended, and why.
    if (!reply.error().Is(ErrorCode::kCancelled) && core_->peer->WaitClosed(kExitGrace))
      return Fail(core_->ExitedError());
    return Fail(reply.error());
  }
  if (reply->error)
    return Fail(fmt::format("ACP {}: {}", json::GetInt(*reply->error, "code"), json::GetString(*reply->error, "message")),
                ErrorCode::kIO);
  if (result && reply->result && !reply->result->is_null()) *result = std::move(*reply->result);
  return Ok();
}

Json InitializeParams() {
  return Json{{"protocolVersion", 1},
              {"clientCapabilities",
               {{"session", {{"configOptions", {{"boolean", Json::object()}}}}}, {"elicitation", {{"form", Json::object()}}}}},
              {"clientInfo", {{"name", "vantrel"}, {"title", "OrvaneAI"}, {"version", "1.0.0"}}}};
}

Result<Json> Client::Initialize(const ContextPtr& ctx) {
  Json result = Json::object();
  if (auto called = Call(ctx, "initialize", InitializeParams(), &result); !called) return Fail(called.error());
  if (!result.is_object()) return Fail("ACP initialize: the result is not an object", ErrorCode::kInvalid);
  return result;
}

}  // namespace orv::agent::acp
