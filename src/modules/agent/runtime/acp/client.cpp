#include "modules/agent/runtime/acp/client.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/core/logf.h"
#include "platform/core/quote.h"
#include "platform/process/process.h"

namespace orv::agent::acp {

namespace {

constexpr size_t kMaxOutputLine = 16 << 20;
constexpr size_t kMaxErrorLine = 4 << 20;

struct Reply {
  std::optional<Json> result;  // absent when the reply had no "result"
  std::optional<Error> error;
};

// Where one waiting call receives its reply; room for exactly one.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;
};

}  // namespace

struct Client::Core {
  std::unique_ptr<process::Process> process;
  std::string profile_id;
  std::atomic<int64_t> next_id{0};
  std::mutex write_mu;

  std::mutex pending_mu;
  std::map<int64_t, std::shared_ptr<Slot>> pending;

  NotificationHandler notification;
  std::mutex request_mu;
  RequestHandler request;

  std::mutex close_mu;
  std::atomic<bool> closed{false};
  std::string wait_error;  // the exit or read error once known

  Result<> Write(const Json& message) {
    std::string line = json::Dump(message);
    line += '\n';
    std::lock_guard lock(write_mu);
    return process->Write(line);
  }

  void WriteError(const Json& id, int code, const std::string& message) {
    (void)Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

  // Wakes every waiting call; with a notice, it is posted into every empty slot.
  void WakeCalls(const std::optional<Error>& notice) {
    std::lock_guard lock(pending_mu);
    for (auto& [id, slot] : pending) {
      std::lock_guard slot_lock(slot->mu);
      if (notice && !slot->reply) slot->reply = Reply{std::nullopt, notice};
      slot->cv.notify_all();
    }
  }

  // Marks the connection closed once; false when it already was.
  bool MarkClosed(const std::string& error) {
    std::lock_guard lock(close_mu);
    if (!error.empty()) wait_error = error;
    if (closed) return false;
    closed = true;
    return true;
  }

  void CloseWithError(const std::string& error) {
    if (!MarkClosed(error)) return;
    process->Kill();
    process->CloseStdin();
    WakeCalls(Error{0, "ACP Agent 连接已关闭", ErrorCode::kIO});
  }

  void Close() {
    if (!MarkClosed("")) return;
    process->Kill();
    process->CloseStdin();
    WakeCalls(std::nullopt);
  }

  Error ExitedError() {
    std::lock_guard lock(close_mu);
    if (wait_error.empty()) return Error{0, "ACP Agent 已退出", ErrorCode::kIO};
    return Error{0, "ACP Agent 已退出: " + wait_error, ErrorCode::kIO};
  }

  void HandleRequest(Json id, std::string method, Json params) {
    RequestHandler handler;
    {
      std::lock_guard lock(request_mu);
      handler = request;
    }
    if (!handler) return WriteError(id, -32601, "method not supported");
    auto result = handler(Context::Background(), method, params);
    if (!result) return WriteError(id, -32000, result.error().message);
    (void)Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", *result}});
  }

  void HandleReply(const Json& message) {
    const Json& id = message["id"];
    if (!id.is_number_integer()) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pending_mu);
      auto it = pending.find(id.get<int64_t>());
      if (it == pending.end()) return;
      slot = it->second;
    }
    Reply reply;
    if (auto e = message.find("error"); e != message.end() && !e->is_null()) {
      reply.error = Error{0, fmt::format("ACP {}: {}", json::GetInt(*e, "code"), json::GetString(*e, "message")),
                          ErrorCode::kIO};
    } else if (auto r = message.find("result"); r != message.end()) {
      reply.result = *r;
    }
    std::lock_guard lock(slot->mu);
    if (!slot->reply) slot->reply = std::move(reply);
    slot->cv.notify_all();
  }

  // A line that is no well-formed message is skipped without a word.
  void HandleLine(const std::string& line, const std::shared_ptr<Core>& self) {
    auto parsed = json::Parse(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& m = *parsed;
    auto field_is = [&](const char* key, auto check) {
      auto it = m.find(key);
      return it == m.end() || it->is_null() || check(*it);
    };
    if (!field_is("params", [](const Json& v) { return v.is_object(); }) ||
        !field_is("method", [](const Json& v) { return v.is_string(); }) ||
        !field_is("jsonrpc", [](const Json& v) { return v.is_string(); }) ||
        !field_is("error", [](const Json& v) { return v.is_object(); }))
      return;
    std::string method = json::GetString(m, "method");
    Json params = m.contains("params") && m["params"].is_object() ? m["params"] : Json::object();
    if (method.empty()) return HandleReply(m);
    if (m.contains("id")) {
      std::thread([self, id = m["id"], method, params] { self->HandleRequest(id, method, params); }).detach();
      return;
    }
    if (notification) notification(method, params);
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
  auto started = process::Process::Start({command, profile.Args, profile.Env});
  if (!started) return Fail(Wrap("启动 ACP Agent 失败", started.error()));

  auto core = std::make_shared<Core>();
  core->process = std::move(*started);
  core->profile_id = profile.ID;
  core->notification = std::move(notification);
  std::unique_ptr<Client> client(new Client(core));

  client->reader_ = std::thread([core] {
    process::LineReader reader(core->process->StdoutFd(), kMaxOutputLine);
    while (true) {
      auto line = reader.Next();
      if (!line) return core->CloseWithError(line.error().message);
      if (!*line) return core->CloseWithError("");
      core->HandleLine(**line, core);
    }
  });
  client->stderr_logger_ = std::thread([core] {
    int fd = core->process->StderrFd();
    process::LineReader reader(fd, kMaxErrorLine);
    while (true) {
      auto line = reader.Next();
      if (!line) {
        log::Printf("[ACP][stderr][{}] read failed: {}", core->profile_id, line.error().message);
        break;
      }
      if (!*line) return;
      log::Printf("[ACP][stderr][{}] {}", core->profile_id, **line);
    }
    // Keep draining so that the agent never blocks on a full error pipe.
    char sink[64 * 1024];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
  client->exit_waiter_ = std::thread([core] {
    process::ExitStatus status = core->process->Wait();
    core->CloseWithError(status.Success() ? "" : status.Text());
  });
  return client;
}

Client::~Client() {
  Close();
  for (std::thread* t : {&reader_, &stderr_logger_, &exit_waiter_})
    if (t->joinable()) t->join();
}

void Client::SetRequestHandler(RequestHandler handler) {
  std::lock_guard lock(core_->request_mu);
  core_->request = std::move(handler);
}

void Client::Close() { core_->Close(); }

Result<> Client::Notify(const std::string& method, const Json& params) {
  return core_->Write(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Result<> Client::Call(const ContextPtr& ctx, const std::string& method, const Json& params, Json* result) {
  int64_t id = ++core_->next_id;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(core_->pending_mu);
    core_->pending[id] = slot;
  }
  auto unregister = [&] {
    std::lock_guard lock(core_->pending_mu);
    core_->pending.erase(id);
  };
  if (auto written = core_->Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
      !written) {
    unregister();
    return written;
  }
  uint64_t hook = ctx->OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<Reply> reply;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->reply || core_->closed || ctx->Done(); });
    reply = std::move(slot->reply);
  }
  ctx->RemoveOnDone(hook);
  unregister();
  if (!reply) {
    if (core_->closed) return Fail(core_->ExitedError());
    return Fail(ctx->Err(), ErrorCode::kCancelled);
  }
  if (reply->error) return Fail(*reply->error);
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
