#pragma once
// A real server on an ephemeral loopback port, and a raw socket client for what curl hides
// (keep-alive, streaming, hanging up mid-request).
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "platform/http/server.h"

namespace orv::http::test {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    if (!server_->Listen()) throw std::runtime_error("listen failed");
    server_->ServeInBackground();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  uint16_t Port() const { return server_->Port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
};

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// Blocking reads give up after the receive time-out, so a broken server fails a test instead
// of hanging it.
class RawClient {
 public:
  // receive_buffer: the socket's receive buffer in bytes, for a client that reads slowly (0:
  // the system's).
  explicit RawClient(uint16_t port, int timeout_seconds = 20, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending side only (a FIN); the answers can still be read.
  void FinishSending() { ::shutdown(fd_, SHUT_WR); }

  // Everything up to and including marker; empty when the connection ends first.
  std::string ReadUntil(std::string_view marker) {
    size_t pos;
    while ((pos = buffered_.find(marker)) == std::string::npos)
      if (!Fill()) return "";
    std::string out = buffered_.substr(0, pos + marker.size());
    buffered_.erase(0, pos + marker.size());
    return out;
  }

  std::string ReadExactly(size_t n) {
    while (buffered_.size() < n)
      if (!Fill()) return "";
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  // One response: by Content-Length, chunked, or (head) no body at all.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    std::string head_text = ReadUntil("\r\n\r\n");
    if (head_text.empty()) return std::nullopt;
    RawResponse resp;
    resp.status = std::stoi(head_text.substr(9, 3));
    size_t line_start = head_text.find("\r\n") + 2;
    while (line_start < head_text.size() - 2) {
      size_t end = head_text.find("\r\n", line_start);
      std::string line = head_text.substr(line_start, end - line_start);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      resp.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      line_start = end + 2;
    }
    if (head || resp.status == 204 || resp.status == 304) return resp;
    if (resp.Header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t size = std::stoul(ReadUntil("\r\n"), nullptr, 16);
        resp.body += ReadExactly(size);
        ReadExactly(2);
        if (size == 0) return resp;
      }
    }
    resp.body = ReadExactly(std::stoul(resp.Header("content-length").empty() ? "0" : resp.Header("content-length")));
    return resp;
  }

  // One final response, past any interim (1xx) ones.
  std::optional<RawResponse> ReadFinalResponse() {
    for (;;) {
      auto resp = ReadResponse();
      if (!resp || resp->status >= 200) return resp;
    }
  }

  // True when the server closed the connection (no more bytes).
  bool ReadsEOF() {
    if (!buffered_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n;
    // A signal (a child of the server in this process ending) breaks a wait with a time-out.
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

inline std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace orv::http::test
