/*
 * Pairs outgoing calls with the answers that come back, and hands incoming requests and
 * notifications to handlers, over whatever a Sender carries. Call registers its id in waiting,
 * sends the text and sleeps on cv; Receive, run by the line reader or by the HTTP sender itself,
 * parses a message, and HandleAnswer fills that entry and wakes the call. Core keeps this state
 * under mu and is shared by the peer, its reader and its request threads. Close happens once and
 * wakes the waiting calls. Answer handles one posted message without a Core.
 */
#include "platform/net/jsonrpc.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/core/context_wait.h"
#include "platform/core/strings.h"
#include "platform/process/process.h"

namespace orv::net::jsonrpc {

namespace {

// How long a closing peer waits for its line reader before leaving it to end on its own (a
// grandchild that left the child's group can hold the pipe open).
constexpr auto kReaderGrace = std::chrono::seconds(2);

Json ErrorObject(int code, std::string message) { return Json{{"code", code}, {"message", std::move(message)}}; }

std::string ReplyText(const Json& id, const Result<Json>& result) {
  if (result) return json::Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", *result}});
  return json::Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", ErrorObject(kServerError, result.error().message)}});
}

std::string ErrorText(const Json& id, int code, std::string message) {
  return json::Dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", ErrorObject(code, std::move(message))}});
}

// A member that is absent or null, or present with the given shape.
template <typename Check>
bool AbsentOr(const Json& m, const char* key, Check check) {
  auto it = m.find(key);
  return it == m.end() || it->is_null() || check(*it);
}

// The members keep the protocol's types; a message that does not is ignored whole.
bool WellFormed(const Json& m) {
  return AbsentOr(m, "jsonrpc", [](const Json& v) { return v.is_string(); }) &&
         AbsentOr(m, "method", [](const Json& v) { return v.is_string(); }) &&
         AbsentOr(m, "params", [](const Json& v) { return v.is_object() || v.is_array(); }) &&
         AbsentOr(m, "error", [](const Json& v) { return v.is_object(); });
}

// Absent and null params both become an empty object, so a handler need not check for null.
Json ParamsOf(const Json& m) {
  auto it = m.find("params");
  return it == m.end() || it->is_null() ? Json::object() : *it;
}

// A message's id as a whole number (a fractional one cut), nullopt for any other id.
std::optional<int64_t> NumericId(const Json& m) {
  auto it = m.find("id");
  if (it == m.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  // Checked before the cast, which is undefined for a double outside int64_t's range. The negated
  // form refuses NaN as well, since any comparison with it is false. An id of 7.9 becomes 7.
  if (!(std::fabs(d) < 9.0e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string RequestReply(const RequestHandler& handler, const ContextPtr& ctx, const Json& id,
                         const std::string& method, const Json& params) {
  if (!handler) return ErrorText(id, kMethodNotFound, "method not supported");
  return ReplyText(id, handler(ctx, method, params));
}

}  // namespace

// Lives until its last holder lets go: a detached request thread or a reader left behind can still
// use it after the Peer is gone.
struct Peer::Core : std::enable_shared_from_this<Core> {
  Sender send;
  Options options;
  ContextPtr life = Context::WithCancel(Context::Background());  // ends with the peer

  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t next_id = 0;
  std::map<int64_t, std::optional<Reply>> waiting;  // a call's id and, once in, its answer
  bool closed = false;
  std::string reason;
  bool reader_running = false;

  // Copies the handler under the lock, so that SetRequestHandler may replace it meanwhile and the
  // handler itself runs without mu held.
  RequestHandler RequestHandlerNow() {
    std::lock_guard lock(mu);
    return options.on_request;
  }

  Result<> Write(const Json& message, const ContextPtr& ctx) { return send(ctx, json::Dump(message)); }

  void HandleAnswer(const Json& m) {
    auto id = NumericId(m);
    if (!id) return;
    Reply reply;
    // An "error" wins over a "result" beside it. A null "error" counts as none, while a null
    // "result" is still an answer.
    if (auto e = m.find("error"); e != m.end() && !e->is_null()) reply.error = *e;
    else if (auto r = m.find("result"); r != m.end()) reply.result = *r;
    else if (!options.accept_bare_answers) return;
    std::lock_guard lock(mu);
    auto it = waiting.find(*id);
    // An answer that comes after its call gave up, or a second one for the same id, changes
    // nothing.
    if (it == waiting.end() || it->second) return;
    it->second = std::move(reply);
    // Every call waits on this one cv, so all are woken and each looks at its own entry.
    cv.notify_all();
  }

  void HandleRequest(Json id, std::string method, Json params) {
    std::string reply = RequestReply(RequestHandlerNow(), life, id, method, params);
    (void)send(life, reply);
  }

  void Receive(std::string_view text) {
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->is_object() || !WellFormed(*parsed)) return;
    const Json& m = *parsed;
    std::string method = json::GetString(m, "method");
    // The method decides the kind of message: without one it is an answer, with one and an "id" a
    // request, with one alone a notification.
    if (method.empty()) return HandleAnswer(m);
    if (options.object_params_only && !ParamsOf(m).is_object()) return;
    if (m.contains("id")) {
      // A request may wait on the other side (a question to the user): it gets a thread of its
      // own, so answers and notifications keep flowing meanwhile.
      try {
        // The thread gets copies because m lies in parsed, which ends with Receive. Nothing joins
        // the thread, so self keeps the core alive for it.
        std::thread([self = shared_from_this(), id = m["id"], method, params = ParamsOf(m)] {
          self->HandleRequest(id, method, params);
        }).detach();
      } catch (const std::system_error& e) {
        // The system made no thread: the other side hears so, and the connection goes on.
        (void)send(life, ErrorText(m["id"], kServerError, std::string("no thread for the request: ") + e.what()));
      }
      return;
    }
    // Runs on the thread that called Receive, so a slow handler holds back the messages behind it.
    if (options.on_notification) options.on_notification(method, ParamsOf(m));
  }

  void Close(const std::string& why) {
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu);
      // Stands before the closed check, so that a later Close can still supply the reason; an
      // empty one never erases what is there.
      if (!why.empty()) reason = why;
      if (closed) return;
      closed = true;
      // Copied here and run after the lock is released, since on_close may call back into the peer
      // and mu cannot be locked twice by one thread.
      on_close = options.on_close;
      cv.notify_all();
    }
    life->Cancel();
    if (on_close) on_close();
  }

  void ReadLines(int fd, size_t max_line) {
    process::LineReader reader(fd, max_line);
    std::string reason_read;
    while (true) {
      auto line = reader.Next();
      if (!line) {
        reason_read = line.error().message;
        break;
      }
      if (!*line) break;
      std::string_view text = str::TrimView(**line);
      if (!text.empty()) Receive(text);
    }
    Close(reason_read);
    // Cleared only after Close and its on_close have returned, so once the destructor sees it
    // false the thread has nothing left to do and the join is short.
    std::lock_guard lock(mu);
    reader_running = false;
    cv.notify_all();
  }
};

Peer::Peer(Sender send, Options options) : core_(std::make_shared<Core>()) {
  core_->send = std::move(send);
  core_->options = std::move(options);
}

Peer::~Peer() {
  Close();
  // Only a peer made by OverLines has a reader thread.
  if (!reader_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(core_->mu);
    ended = core_->cv.wait_for(lock, kReaderGrace, [&] { return !core_->reader_running; });
  }
  if (ended) reader_.join();
  else reader_.detach();  // it holds the core and ends with its stream
}

std::unique_ptr<Peer> Peer::OverLines(int read_fd, std::function<Result<>(std::string_view)> write, Options options,
                                      size_t max_line, std::shared_ptr<const void> owner) {
  // Calls, notifications and replies are sent from different threads; the shared lock keeps their
  // lines from mixing.
  auto write_mu = std::make_shared<std::mutex>();
  Sender send = [write = std::move(write), write_mu](const ContextPtr&, std::string_view message) -> Result<> {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line += '\n';
    std::lock_guard lock(*write_mu);
    return write(line);
  };
  auto peer = std::make_unique<Peer>(std::move(send), std::move(options));
  // Set before the thread starts: set afterwards, it could overwrite the false of a reader that
  // had already ended, and the destructor would wait out its whole grace.
  peer->core_->reader_running = true;
  peer->reader_ = std::thread([core = peer->core_, read_fd, max_line, owner = std::move(owner)] {
    core->ReadLines(read_fd, max_line);
  });
  return peer;
}

std::unique_ptr<Peer> Peer::OverHttp(std::string url, httpclient::HeaderList headers, Options options) {
  auto peer = std::make_unique<Peer>(nullptr, std::move(options));
  // The core owns its sender, so a shared pointer here would be a cycle that keeps both alive for
  // good. The sender is set after the peer is made because it needs this core.
  std::weak_ptr<Core> weak = peer->core_;
  peer->core_->send = [weak, url = std::move(url), headers = std::move(headers)](const ContextPtr& ctx,
                                                                                  std::string_view message) -> Result<> {
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json");
    req.body = std::string(message);
    req.ctx = ctx;
    req.timeout = std::chrono::milliseconds(0);  // bounded by ctx, as a call over pipes is
    req.max_body_bytes = kMaxHttpAnswerBytes + 1;  // one byte more tells a longer answer
    auto resp = httpclient::Do(req);
    if (!resp) return Fail(resp.error());
    // A body of 33554432 bytes passes, one of 33554433 fails.
    if (resp->body.size() > kMaxHttpAnswerBytes)
      return Fail(fmt::format("jsonrpc: the server's answer is larger than {} MiB", kMaxHttpAnswerBytes >> 20),
                  ErrorCode::kIO);
    if (!resp->OK())
      return Fail(fmt::format("HTTP {}: {}", resp->status, str::Trim(resp->body.substr(0, 512))), ErrorCode::kIO);
    // The answer is delivered before the send returns, so Call finds its entry already filled when
    // it comes to wait.
    if (auto core = weak.lock(); core && !str::TrimView(resp->body).empty()) core->Receive(resp->body);
    return Ok();
  };
  return peer;
}

Result<Reply> Peer::Call(const ContextPtr& ctx_in, const std::string& method, const Json& params) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  int64_t id;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return Fail("jsonrpc: the connection is closed", ErrorCode::kIO);
    id = ++core_->next_id;
    // Registered before sending, because the answer can arrive before Write returns and one with
    // an unknown id is dropped.
    core_->waiting.emplace(id, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lock(core_->mu);
    core_->waiting.erase(id);
  };
  // Sent without holding mu: over HTTP the answer is handled inside this call, and HandleAnswer
  // takes that lock.
  if (auto sent = core_->Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, ctx);
      !sent) {
    forget();
    if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    return Fail(sent.error());
  }
  std::optional<Reply> reply;
  {
    std::unique_lock lock(core_->mu);
    // The iterator stays valid while the wait releases the lock: other calls add and erase only
    // their own ids, which leaves a map's other entries in place.
    auto it = core_->waiting.find(id);
    WaitCondition(ctx, lock, core_->cv, [&] { return it->second || core_->closed; });
    reply = std::move(it->second);
    core_->waiting.erase(it);
  }
  // An answer that is in counts even when the peer closed or the context ended at the same moment.
  if (reply) return std::move(*reply);
  // The end of the context often ends the other side too (a child killed with the run): the
  // cause told is the context's.
  if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
  return Fail("jsonrpc: the connection is closed", ErrorCode::kIO);
}

Result<> Peer::Notify(const std::string& method, const Json& params) {
  if (Closed()) return Fail("jsonrpc: the connection is closed", ErrorCode::kIO);
  // Without an "id" no answer is due, so nothing is registered in waiting. The sending runs under
  // life, as there is no caller's context.
  return core_->Write(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}, core_->life);
}

void Peer::SetRequestHandler(RequestHandler handler) {
  std::lock_guard lock(core_->mu);
  // Requests that already copied the old handler finish with it.
  core_->options.on_request = std::move(handler);
}

void Peer::Receive(std::string_view text) { core_->Receive(text); }
void Peer::Close(const std::string& reason) { core_->Close(reason); }

bool Peer::Closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

bool Peer::WaitClosed(std::chrono::milliseconds grace) const {
  std::unique_lock lock(core_->mu);
  // The condition is tested before any waiting, so a grace of zero just reports the present state.
  return core_->cv.wait_for(lock, grace, [&] { return core_->closed; });
}

std::string Peer::CloseReason() const {
  std::lock_guard lock(core_->mu);
  return core_->reason;
}

std::optional<std::string> Answer(const ContextPtr& ctx, std::string_view body, const RequestHandler& on_request,
                                  const NotificationHandler& on_notification) {
  auto parsed = json::Parse(body);
  // Text that did not parse has no id to echo, so the reply carries null.
  if (!parsed) return ErrorText(nullptr, kParseError, "parse error");
  const Json& m = *parsed;
  if (!m.is_object() || !WellFormed(m) || json::GetString(m, "method").empty())
    return ErrorText(m.is_object() && m.contains("id") ? m["id"] : Json(nullptr), kInvalidRequest, "invalid request");
  std::string method = json::GetString(m, "method");
  // Only a missing "id" makes a notification; one that is present but null still gets a reply.
  if (!m.contains("id")) {
    if (on_notification) on_notification(method, ParamsOf(m));
    return std::nullopt;
  }
  return RequestReply(on_request, ctx ? ctx : Context::Background(), m["id"], method, ParamsOf(m));
}

}  // namespace orv::net::jsonrpc
