#pragma once
// A plain SMTP server on a loopback port that accepts one message per connection and records
// the commands and the message it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::fakes {

struct SmtpMessage {
  std::vector<std::string> commands;  // every command line, without CRLF
  std::string mail_from;              // the MAIL FROM argument
  std::vector<std::string> rcpt_to;   // RCPT TO arguments
  std::string auth_plain;             // the base64 AUTH PLAIN credentials, when sent
  std::string data;                   // the message, dot-unstuffed, without the final "."
  bool quit = false;                  // whether QUIT came before the connection closed
};

class SmtpServer {
 public:
  // reject_rcpt: answer 550 to every RCPT TO. offer_starttls: advertise STARTTLS, then refuse
  // it (454), as a server whose certificate is not set up would.
  explicit SmtpServer(bool reject_rcpt = false, bool offer_starttls = false)
      : reject_rcpt_(reject_rcpt), offer_starttls_(offer_starttls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~SmtpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  int port() const { return port_; }

  // Sessions that ended (the client closed or quit), oldest first.
  std::vector<SmtpMessage> Messages() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Waits until n sessions have ended; false after 10 seconds.
  bool WaitFor(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Session(fd);
      ::close(fd);
    }
  }

  static bool Send(int fd, const std::string& line) {
    std::string out = line + "\r\n";
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  // Reads one CRLF-terminated line into line (without CRLF); false at end of stream.
  static bool ReadLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      auto pos = buffer.find("\r\n");
      if (pos != std::string::npos) {
        line = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  static std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  void Session(int fd) {
    SmtpMessage msg;
    std::string buffer, line;
    Send(fd, "220 fake.smtp ESMTP ready");
    while (ReadLine(fd, buffer, line)) {
      msg.commands.push_back(line);
      const std::string cmd = Upper(line.substr(0, line.find(' ')));
      if (cmd == "EHLO") {
        Send(fd, "250-fake.smtp");
        if (offer_starttls_) Send(fd, "250-STARTTLS");
        Send(fd, "250-AUTH PLAIN LOGIN");
        Send(fd, "250 8BITMIME");
      } else if (cmd == "HELO") {
        Send(fd, "250 fake.smtp");
      } else if (cmd == "AUTH") {
        auto parts = line.substr(5);
        auto sp = parts.find(' ');
        if (sp != std::string::npos) {
          msg.auth_plain = parts.substr(sp + 1);
        } else {
          Send(fd, "334 ");
          if (!ReadLine(fd, buffer, msg.auth_plain)) break;
        }
        Send(fd, "235 2.7.0 Authentication successful");
      } else if (cmd == "MAIL") {
        msg.mail_from = line.substr(line.find(':') + 1);
        Send(fd, "250 OK");
      } else if (cmd == "RCPT") {
        msg.rcpt_to.push_back(line.substr(line.find(':') + 1));
        Send(fd, reject_rcpt_ ? "550 5.1.1 mailbox unavailable" : "250 OK");
      } else if (cmd == "DATA") {
        Send(fd, "354 End data with <CR><LF>.<CR><LF>");
        std::string data;
        bool first = true;
        while (ReadLine(fd, buffer, line)) {
          if (line == ".") break;
          if (!line.empty() && line[0] == '.') line.erase(0, 1);
          if (!first) data += "\r\n";
          data += line;
          first = false;
        }
        msg.data = data;
        Send(fd, "250 OK queued");
      } else if (cmd == "QUIT") {
        msg.quit = true;
        Send(fd, "221 Bye");
        break;
      } else if (cmd == "STARTTLS") {
        Send(fd, offer_starttls_ ? "454 4.7.0 TLS not available" : "502 Command not implemented");
      } else if (cmd == "RSET" || cmd == "NOOP") {
        Send(fd, "250 OK");
      } else {
        Send(fd, "502 Command not implemented");
      }
    }
    std::lock_guard lock(mu_);
    done_.push_back(std::move(msg));
    cv_.notify_all();
  }

  bool reject_rcpt_;
  bool offer_starttls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SmtpMessage> done_;
};

}  // namespace orv::fakes
