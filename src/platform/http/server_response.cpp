/*
 * Turns what a handler writes into the framed bytes of one HTTP answer. Body bytes gather in
 * pending_; the first commit fixes status, headers, framing and connection reuse and moves them,
 * framed, into out_, which goes to the exchange. A large write or a flush commits early and
 * streams; otherwise Finish commits with the whole body and its length known. The methods named
 * Locked expect mu_ to be held, and a commit happens once, while the framing is still undecided.
 */
#include "platform/http/server_response.h"

#include <algorithm>
#include <cstdio>

#include "platform/http/internal.h"
#include "platform/http/static_files.h"

namespace orv::http::internal {

namespace {

constexpr size_t kBufferedLimit = 1 << 20;  // unflushed bytes held before an answer starts streaming
constexpr size_t kChunkLimit = 32 << 10;    // unflushed bytes held by a streaming answer

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A line break in a name or value would start a header of the client's making.
void AppendHeaderText(std::string& out, std::string_view s) {
  // Only the text added here is scanned, so the line ends that AppendHead has already put into out
  // stay intact.
  const size_t from = out.size();
  out += s;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

}  // namespace

// Runs fn under the lock. A failed send cancels the request context only after the lock is
// released: context callbacks may take locks of their own and write to this response.
template <class Fn>
bool ServerResponse::Guarded(Fn fn) {
  bool result, failed;
  {
    std::lock_guard lock(mu_);
    result = fn();
    // Taken and reset in one step, so one failed send cancels the context once.
    failed = std::exchange(send_failed_, false);
  }
  if (failed) live_->MarkGone();
  return result;
}

void ServerResponse::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // The first status wins, including the 200 that Write and Flush set on their own.
  if (status_ == 0 && !hijacked_) status_ = status;
}

bool ServerResponse::Write(std::string_view data) {
  return Guarded([&] {
    if (hijacked_ || aborted_ || detached_) return false;
    if (status_ == 0) status_ = 200;
    if (!BodyAllowedForStatus(status_)) return false;
    // A HEAD answer only counts its bytes; DecideFraming may turn the sum into Content-Length.
    if (setup_.head) {
      head_bytes_ += data.size();
      return AliveLocked();
    }
    pending_.append(data);
    if (framing_ == Framing::kUndecided && pending_.size() >= kBufferedLimit) {
      CommitLocked(false);
      // After the commit the smaller limit applies: of two 20 KiB writes the first waits, and the
      // second sends both as one chunk of 40 KiB (size line "a000").
      SendOutLocked(false);
    } else if (framing_ != Framing::kUndecided && pending_.size() >= kChunkLimit) {
      AppendPendingLocked();
      SendOutLocked(false);
    }
    return AliveLocked();
  });
}

bool ServerResponse::Flush() {
  return Guarded([&] {
    if (hijacked_ || aborted_ || detached_) return false;
    if (status_ == 0) status_ = 200;
    // CommitLocked frames the pending bytes itself, hence the else.
    if (framing_ == Framing::kUndecided) CommitLocked(false);
    else AppendPendingLocked();
    SendOutLocked(true);
    return AliveLocked();
  });
}

bool ServerResponse::HeaderWritten() const {
  std::lock_guard lock(mu_);
  return status_ != 0;
}

int ServerResponse::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<HandedConnection> ServerResponse::TakeConnection() {
  std::lock_guard lock(mu_);
  if (framing_ != Framing::kUndecided || hijacked_ || aborted_ || detached_) return std::nullopt;
  auto connection = exchange_.Release();
  if (connection) hijacked_ = true;
  return connection;
}

std::shared_ptr<DetachedStream> ServerResponse::Detach(DetachOptions options) {
  std::lock_guard lock(mu_);
  if (setup_.head || hijacked_ || aborted_ || detached_ || framing_ != Framing::kUndecided || !AliveLocked())
    return nullptr;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowedForStatus(status_)) return nullptr;
  headers_.Del("Content-Length");  // a stream has no length known in advance
  CommitLocked(false);
  auto stream = exchange_.Detach(std::exchange(out_, {}), framing_ == Framing::kChunked, std::move(options));
  if (!stream) {
    // The head left out_ with the failed call, so nothing valid can follow: broken_ makes Finish
    // send no bytes and refuse reuse.
    broken_ = true;
    return nullptr;
  }
  detached_ = true;
  return stream;
}

void ServerResponse::Finish() {
  bool reuse = false, hijacked = false;
  std::string last;
  Guarded([&] {
    hijacked = hijacked_;
    if (hijacked_ || detached_) return false;
    if (!aborted_) {
      if (framing_ == Framing::kUndecided) {
        if (status_ == 0) status_ = 200;
        CommitLocked(true);
      } else {
        AppendPendingLocked();
        if (framing_ == Framing::kChunked) out_ += "0\r\n\r\n";
        // With 100 bytes declared and 60 sent, the client would take the next answer's first 40 as
        // this body, so the connection must close.
        if (framing_ == Framing::kLength && sent_ != declared_) close_after_ = true;
      }
      reuse = !close_after_ && AliveLocked();
      if (!broken_) last = std::move(out_);
    }
    out_.clear();
    return true;
  });
  // Called after Guarded has released mu_. An aborted or detached answer gets here with no bytes
  // and no reuse; a hijacked connection is no longer the exchange's to complete.
  if (!hijacked) exchange_.Complete(std::move(last), reuse);
}

void ServerResponse::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
}

bool ServerResponse::Hijacked() const {
  std::lock_guard lock(mu_);
  return hijacked_;
}

std::optional<uint64_t> ServerResponse::DeclaredLength() const {
  std::string v = headers_.Get("Content-Length");
  if (v.empty()) return std::nullopt;
  try {
    size_t used = 0;
    uint64_t n = std::stoull(v, &used);
    // "12x" uses 2 of 3 characters and so counts as undeclared, like text on which stoull throws.
    if (used == v.size()) return n;
  } catch (...) {
  }
  return std::nullopt;
}

void ServerResponse::DecideFraming(bool final) {
  if (!BodyAllowedForStatus(status_)) {
    framing_ = Framing::kNone;
    if (status_ != 304) headers_.Del("Content-Length");
  } else if (final) {
    framing_ = Framing::kLength;
    // The whole body is at hand, so its real size replaces a length the handler declared.
    if (!setup_.head) headers_.Set("Content-Length", std::to_string(pending_.size()));
    else if (head_bytes_ > 0 || !headers_.Has("Content-Length")) headers_.Set("Content-Length", std::to_string(head_bytes_));
  } else if (auto declared = DeclaredLength()) {
    framing_ = Framing::kLength;
    declared_ = *declared;
  } else if (setup_.http11) {
    framing_ = Framing::kChunked;
    headers_.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
  }
  // Comes last so that the branches above still set their headers. It also keeps an HTTP/1.0 HEAD
  // answer from closing the connection as kUntilClose would.
  if (setup_.head) framing_ = Framing::kNone;  // a HEAD answer never has a body
}

void ServerResponse::DecideConnection(bool shutting_down) {
  const bool asked_to_close = HasToken(headers_.Get("Connection"), "close");
  // Overwrites the flag, so it must run after DecideFraming and before AppendPendingLocked, which
  // may raise it for surplus bytes.
  close_after_ = !setup_.keep_alive || framing_ == Framing::kUntilClose || asked_to_close || shutting_down;
  if (close_after_) {
    if (!asked_to_close) headers_.Set("Connection", "close");
  } else if (!setup_.http11) {
    headers_.Set("Connection", "keep-alive");
  }
}

void ServerResponse::AppendHead(std::string& out) const {
  // 32 is for the status line and the closing blank line; the 4 per field are ": " and the line
  // end.
  size_t size = 32;
  for (const auto& [name, value] : headers_.All()) size += name.size() + value.size() + 4;
  out.reserve(out.size() + size + pending_.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += StatusText(status_);
  out += "\r\n";
  for (const auto& [name, value] : headers_.All()) {
    if (name.empty()) continue;
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
}

void ServerResponse::CommitLocked(bool final) {
  bool body_allowed = BodyAllowedForStatus(status_);
  if (body_allowed && !headers_.Has("Content-Type") && !pending_.empty())
    headers_.Set("Content-Type", SniffContentType(pending_));
  headers_.Del("Transfer-Encoding");
  if (!headers_.Has("Date")) headers_.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
  DecideFraming(final);
  DecideConnection(exchange_.ShuttingDown());
  AppendHead(out_);
  // declared_ is still 0 on this path, so AppendPendingLocked would find no room and drop the
  // body.
  if (final && framing_ == Framing::kLength) {
    out_ += pending_;
    pending_.clear();
    return;
  }
  AppendPendingLocked();
}

void ServerResponse::AppendPendingLocked() {
  // An empty chunk would read as the end of a chunked body.
  if (pending_.empty()) return;
  switch (framing_) {
    case Framing::kChunked: {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", pending_.size());
      out_.append(size_line, n);
      out_ += pending_;
      out_ += "\r\n";
      break;
    }
    case Framing::kLength: {
      // With 10 declared, 8 sent and 5 pending, room is 2: two bytes go out and three are dropped.
      size_t room = declared_ > sent_ ? static_cast<size_t>(declared_ - sent_) : 0;
      size_t n = std::min(room, pending_.size());
      if (n < pending_.size()) close_after_ = true;  // more than declared: the rest is dropped
      out_.append(pending_, 0, n);
      sent_ += n;
      break;
    }
    case Framing::kUntilClose:
      out_ += pending_;
      break;
    default:
      break;
  }
  pending_.clear();
}

void ServerResponse::SendOutLocked(bool stream) {
  if (out_.empty()) return;
  if (broken_) {
    out_.clear();
    return;
  }
  if (!exchange_.Send(std::exchange(out_, {}), stream)) {
    // broken_ stays set and stops later sends; send_failed_ lasts only until Guarded picks it up.
    broken_ = true;
    send_failed_ = true;
  }
}

}  // namespace orv::http::internal

namespace orv::http {

std::shared_ptr<DetachedStream> Detach(ResponseWriter& w, DetachOptions options) {
  // A writer of another type cannot detach and yields null.
  auto* response = dynamic_cast<internal::ServerResponse*>(&w);
  return response ? response->Detach(std::move(options)) : nullptr;
}

}  // namespace orv::http
