#pragma once
// JSON-RPC 2.0 with another program: ids, requests both ways, notifications and errors. The
// peer is one whatever carries its messages: one message per line over a child's pipes, one
// request per HTTP POST with the answer in the reply's body, and, for a server side, the answer
// to one posted message (Answer).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::net::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kServerError = -32000;

// The most an answer over HTTP may hold; a longer one fails its call.
inline constexpr size_t kMaxHttpAnswerBytes = size_t{32} << 20;

// The answer to one call: its "result", or the "error" the other side sent.
struct Reply {
  std::optional<Json> result;  // absent when the answer carried none
  std::optional<Json> error;
};

// Runs on the receiving thread, one notification at a time in arrival order.
using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;
// Its value (null allowed) is the result; its error goes back as a kServerError with its text.
using RequestHandler = std::function<Result<Json>(const ContextPtr& ctx, const std::string& method, const Json& params)>;

struct Options {
  NotificationHandler on_notification;
  // Runs on a thread of its own per request, with a context that ends when the peer closes.
  // Without one the other side hears kMethodNotFound.
  RequestHandler on_request;
  // A message with the id of a waiting call and neither "result" nor "error" is its answer,
  // without a result. Off, such a message is ignored, as the protocol has it.
  bool accept_bare_answers = false;
  // The protocol's requests and notifications carry their params as an object: a line whose
  // params is anything else (an array) is no message of it and is skipped, a request unanswered.
  bool object_params_only = false;
  // Runs once when the peer closes, outside every lock: the transport's own end (a child
  // killed, its input closed).
  std::function<void()> on_close;
};

// Hands the text of one message to the transport, which frames it. ctx bounds the sending
// (an HTTP exchange); it may be ignored.
using Sender = std::function<Result<>(const ContextPtr& ctx, std::string_view message)>;

class Peer {
 public:
  // Messages go out through send; what comes in is given to Receive.
  Peer(Sender send, Options options);
  // Closes the peer. A line reader still running is waited for a short while (it ends once
  // the transport's end closed its descriptor) and otherwise left to end on its own.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One message per line over descriptors: a thread of its own reads the lines of read_fd up
  // to max_line bytes (blank lines and lines that are no JSON object skipped); the end or a
  // failure of the stream closes the peer with its reason. write gets each message with its
  // "\n", one at a time. owner (what holds read_fd open: the child process) is kept for as
  // long as the reader runs.
  static std::unique_ptr<Peer> OverLines(int read_fd, std::function<Result<>(std::string_view line)> write,
                                         Options options, size_t max_line, std::shared_ptr<const void> owner);
  // One request per HTTP POST to url: the reply's body is the answer (a notification expects
  // an empty one), at most kMaxHttpAnswerBytes. Requests from the server side cannot come
  // this way.
  static std::unique_ptr<Peer> OverHttp(std::string url, httpclient::HeaderList headers, Options options);

  // Sends a request (ids count from 1 per peer) and waits for its answer, the end of ctx
  // (kCancelled) or the peer's close (kIO; Closed() then tells).
  Result<Reply> Call(const ContextPtr& ctx, const std::string& method, const Json& params);
  Result<> Notify(const std::string& method, const Json& params);
  void SetRequestHandler(RequestHandler handler);

  // One message from the other side. Text that is no JSON object is ignored.
  void Receive(std::string_view text);
  // Ends the peer: waiting calls fail, later ones fail at once. A non-empty reason is kept
  // even when the peer was already closed (the exit status that follows the end of output).
  void Close(const std::string& reason = "");
  bool Closed() const;
  // Waits up to grace for the peer to be closed; whether it is.
  bool WaitClosed(std::chrono::milliseconds grace) const;
  std::string CloseReason() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::thread reader_;
};

// The answer to one message posted to a server side: the text of the reply to a request,
// nullopt for a notification (answered without a body). Text that is no JSON answers
// kParseError, a message that is no request kInvalidRequest.
std::optional<std::string> Answer(const ContextPtr& ctx, std::string_view body, const RequestHandler& on_request,
                                  const NotificationHandler& on_notification = nullptr);

}  // namespace orv::net::jsonrpc
