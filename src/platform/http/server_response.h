#pragma once
// The response writer the server hands to handlers, and what it needs from its connection.
// Included only by the server sources.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/http/http.h"
#include "platform/http/socket_handoff.h"

namespace orv::http::internal {

// Whether the client of a request in progress is still there.
struct Liveness {
  std::atomic<bool> gone{false};
  ContextPtr ctx;
  void MarkGone() {
    gone = true;
    ctx->Cancel();
  }
};

// The connection side of one exchange, called from the handler's thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Hands bytes of the answer to the connection, which writes them in order without the
  // caller's thread; it waits only while much of what it handed over is still unsent. False
  // when the connection failed. stream: the handler streams (it flushed), and may wait for its
  // events from now on.
  virtual bool Send(std::string bytes, bool stream) = 0;
  // The handler returned: sends the last bytes, then serves the next request when reuse is
  // true or closes. Does not block.
  virtual void Complete(std::string bytes, bool reuse) = 0;
  // Takes the connection away from the server (nothing pending on it); empty when it cannot.
  virtual std::optional<HandedConnection> Release() = 0;
  virtual bool ShuttingDown() const = 0;
  // Goes on with the answer after the handler: head (already framed) leaves first, then what
  // the stream sends, chunk-framed when chunked. Null when the connection cannot.
  virtual std::shared_ptr<DetachedStream> Detach(std::string head, bool chunked, DetachOptions options) {
    (void)head, (void)chunked, (void)options;
    return nullptr;
  }
};

// The answer is held until the handler returns (then sent with Content-Length) unless the
// handler flushes, or holds more than kBufferedLimit: from then on it streams, chunked unless
// the handler declared a Content-Length. A streamed answer's head leaves with its first bytes.
class ServerResponse final : public ResponseWriter, public SocketHandOff {
 public:
  struct Setup {
    bool head = false;
    bool http11 = true;
    bool keep_alive = true;
  };
  ServerResponse(Exchange& exchange, std::shared_ptr<Liveness> live, Setup setup)
      : exchange_(exchange), live_(std::move(live)), setup_(setup) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool HeaderWritten() const override;
  int Status() const override;
  std::optional<HandedConnection> TakeConnection() override;
  // See http::Detach.
  std::shared_ptr<DetachedStream> Detach(DetachOptions options);

  // After the handler returned: hands what is left to the connection.
  void Finish();
  // The handler failed: whatever was started stays unfinished and the connection closes.
  void Abort();
  bool Hijacked() const;

 private:
  enum class Framing { kUndecided, kNone, kLength, kChunked, kUntilClose };

  bool AliveLocked() const { return !broken_ && !live_->gone; }
  template <class Fn>
  bool Guarded(Fn fn);
  std::optional<uint64_t> DeclaredLength() const;
  void DecideFraming(bool final);
  void DecideConnection(bool shutting_down);
  // The status line and the header fields, room made for what is pending.
  void AppendHead(std::string& out) const;
  // Puts the status line and headers into out_, followed by what is pending.
  void CommitLocked(bool final);
  void AppendPendingLocked();
  void SendOutLocked(bool stream);

  Exchange& exchange_;
  std::shared_ptr<Liveness> live_;
  Setup setup_;

  mutable std::mutex mu_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;  // body bytes written, not yet framed
  std::string out_;      // framed bytes not yet sent
  size_t head_bytes_ = 0;
  Framing framing_ = Framing::kUndecided;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
  bool close_after_ = false;
  bool broken_ = false;
  bool send_failed_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  bool detached_ = false;
};

}  // namespace orv::http::internal
