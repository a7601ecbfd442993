// One exchange with a stdio MCP server process.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/agent/mcp/mcp.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/process/process.h"

namespace orv::agent::mcp {

namespace {

constexpr size_t kQueueRoom = 8;
constexpr size_t kMaxLine = 2 * 1024 * 1024;
// Standard error is kept for the failure texts; a chatty server does not fill the memory.
constexpr size_t kMaxStderr = 64 * 1024;
// After the group is killed its pipes close at once; only a process that left the group can
// keep them open, and then the output threads are left to finish on their own.
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr auto kStderrGrace = std::chrono::milliseconds(500);

constexpr int64_t kInitializeId = 1;
constexpr int64_t kRequestId = 2;

// What the output threads share with the waiting request. The threads hold it (and with it
// the process and its descriptors) for as long as they run.
struct Exchange {
  std::shared_ptr<process::Process> process;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> queue;   // decoded messages, at most kQueueRoom
  bool output_closed = false;
  bool over = false;        // the exchange returned: nobody takes messages any more
  bool stderr_done = false;
  std::string stderr_text;

  // Waits for room, unless the exchange is over, when the message is of no use.
  void Push(Json message) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() < kQueueRoom || over; });
    if (over) return;
    queue.push_back(std::move(message));
    cv.notify_all();
  }

  void CloseOutput() {
    std::lock_guard lock(mu);
    output_closed = true;
    cv.notify_all();
  }

  void AppendStderr(std::string_view chunk) {
    std::lock_guard lock(mu);
    size_t room = kMaxStderr - std::min(kMaxStderr, stderr_text.size());
    stderr_text.append(chunk.substr(0, room));
  }

  void EndStderr() {
    std::lock_guard lock(mu);
    stderr_done = true;
    cv.notify_all();
  }

  // Once the output has closed the process is ending: its last words are let in first.
  std::string Stderr() {
    std::unique_lock lock(mu);
    if (output_closed) cv.wait_for(lock, kStderrGrace, [&] { return stderr_done; });
    return stderr_text;
  }

  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

bool Skipped(std::string_view line) { return line.empty() || line.starts_with("Content-Length:") || line == "{"; }

void ReadMessages(const std::shared_ptr<Exchange>& ex) {
  process::LineReader reader(ex->process->StdoutFd(), kMaxLine);
  while (true) {
    auto line = reader.Next();
    if (!line || !*line) break;
    std::string_view text = str::TrimView(**line);
    if (Skipped(text)) continue;
    auto message = json::Parse(text);
    if (message && message->is_object()) ex->Push(std::move(*message));
  }
  ex->CloseOutput();
}

void GatherStderr(const std::shared_ptr<Exchange>& ex) {
  const int fd = ex->process->StderrFd();
  char chunk[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ex->AppendStderr(std::string_view(chunk, static_cast<size_t>(n)));
  }
  ex->EndStderr();
}

// A message's id as a whole number; absent, text or anything else reads as 0, which no
// request of ours uses.
int64_t MessageId(const Json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  if (!(std::fabs(d) < 9.0e18)) return 0;
  return static_cast<int64_t>(d);
}

// Only an answer ends a wait: a server's own request or notification never does, whatever
// its id.
bool IsAnswerTo(const Json& message, int64_t id) {
  if (message.contains("method")) return false;
  if (!message.contains("result") && !message.contains("error")) return false;
  return MessageId(message) == id;
}

Result<Json> WaitResponse(const ContextPtr& ctx, Exchange& ex, int64_t id) {
  std::unique_lock lock(ex.mu);
  while (true) {
    ex.cv.wait(lock, [&] { return ctx->Done() || !ex.queue.empty() || ex.output_closed; });
    if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    if (ex.queue.empty()) return Fail("MCP 进程已退出", ErrorCode::kIO);
    Json message = std::move(ex.queue.front());
    ex.queue.pop_front();
    ex.cv.notify_all();
    if (!IsAnswerTo(message, id)) continue;
    if (auto error = message.find("error"); error != message.end()) return Fail(json::Dump(*error));
    auto result = message.find("result");
    return result != message.end() ? *result : Json();
  }
}

Result<> Send(process::Process& p, const Json& message) { return p.Write(json::Dump(message) + "\n"); }

Json Request(int64_t id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json InitializeParams() {
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "vantrel-go"}, {"version", "0.1.0"}};
  return params;
}

// "<what> 失败: <error> <standard error so far>".
Error Failed(const std::string& what, const Error& cause, Exchange& ex) {
  Error e = Wrap(what + " 失败", cause);
  e.message += " " + ex.Stderr();
  return e;
}

// A started process and its two output threads; the destructor ends the exchange on every
// path: the group is killed and reaped, and the threads are released.
class Running {
 public:
  Running(const ContextPtr& ctx, std::shared_ptr<process::Process> p) : ctx_(ctx), ex_(std::make_shared<Exchange>()) {
    ex_->process = std::move(p);
    reader_ = std::thread([ex = ex_] { ReadMessages(ex); });
    stderr_ = std::thread([ex = ex_] { GatherStderr(ex); });
    hook_ = ctx_->OnDone([ex = ex_] {
      ex->process->Kill();
      ex->Wake();
    });
  }

  ~Running() {
    ctx_->RemoveOnDone(hook_);
    {
      std::lock_guard lock(ex_->mu);
      ex_->over = true;
      ex_->cv.notify_all();
    }
    ex_->process->Kill();
    ex_->process->Wait();
    bool released;
    {
      std::unique_lock lock(ex_->mu);
      released = ex_->cv.wait_for(lock, kOutputGrace, [&] { return ex_->output_closed && ex_->stderr_done; });
    }
    for (std::thread* t : {&reader_, &stderr_}) {
      if (released) t->join();
      else t->detach();
    }
  }

  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Exchange& exchange() { return *ex_; }
  process::Process& process() { return *ex_->process; }

 private:
  ContextPtr ctx_;
  std::shared_ptr<Exchange> ex_;
  std::thread reader_;
  std::thread stderr_;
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
  process::Options options;
  options.program = server.command;
  options.args = kit::JsonStringSlice(server.args_json);
  options.env = JsonEnv(server.env_json);
  auto started = process::Process::Start(options);
  if (!started) return Fail(started.error());

  Running running(ctx, std::shared_ptr<process::Process>(std::move(*started)));
  Exchange& ex = running.exchange();
  if (auto sent = Send(running.process(), Request(kInitializeId, "initialize", InitializeParams())); !sent)
    return Fail(sent.error());
  if (auto init = WaitResponse(ctx, ex, kInitializeId); !init) return Fail(Failed("MCP initialize", init.error(), ex));
  (void)Send(running.process(),
             Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}});
  if (auto sent = Send(running.process(), Request(kRequestId, method, params)); !sent) return Fail(sent.error());
  auto answer = WaitResponse(ctx, ex, kRequestId);
  if (!answer) return Fail(Failed("MCP " + method, answer.error(), ex));
  return answer;
}

}  // namespace orv::agent::mcp
