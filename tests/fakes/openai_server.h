#pragma once
// A stand-in for an OpenAI-compatible chat-completions provider on a loopback port. Each POST
// plays the next scripted answer: a server-sent event stream ("data: {...}\n\n" lines, each
// flushed on its own, with pauses where the script stalls), an HTTP error with a JSON body, or a
// plain JSON answer. Once the queue is empty the last script played answers again. Every
// request is recorded with its path, headers and decoded body.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

// One scripted answer, built step by step.
class ChatScript {
 public:
  // An event stream (status 200).
  static ChatScript Stream() { return ChatScript(200, "text/event-stream"); }
  // A status other than 200 with a JSON body.
  static ChatScript HTTPError(int status, const Json& body) {
    ChatScript s(status, "application/json");
    s.pieces_.push_back({json::Dump(body), {}});
    return s;
  }
  // A whole answer in one JSON body, as a request without "stream" gets it.
  static ChatScript Answer(const Json& body) {
    ChatScript s(200, "application/json");
    s.pieces_.push_back({json::Dump(body), {}});
    return s;
  }
  // A non-streamed completion whose message content is text.
  static ChatScript AnswerText(const std::string& text) {
    return Answer({{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"choices", Json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", text}}},
                                             {"finish_reason", "stop"}}})}});
  }

  // One chunk whose first choice carries delta.
  ChatScript& Delta(const Json& delta) { return Chunk({{"choices", Json::array({{{"index", 0}, {"delta", delta}}})}}); }
  ChatScript& Reasoning(const std::string& s) { return Delta({{"reasoning_content", s}}); }
  ChatScript& Text(const std::string& s) { return Delta({{"content", s}}); }
  // One fragment of a tool call; empty parts are left out of the fragment.
  ChatScript& ToolCall(int index, const std::string& id, const std::string& name, const std::string& arguments) {
    Json call = {{"index", index}};
    if (!id.empty()) {
      call["id"] = id;
      call["type"] = "function";
    }
    Json function = Json::object();
    if (!name.empty()) function["name"] = name;
    if (!arguments.empty()) function["arguments"] = arguments;
    call["function"] = function;
    return Delta({{"tool_calls", Json::array({call})}});
  }
  ChatScript& Finish(const std::string& reason) {
    return Chunk({{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}});
  }
  // The usage chunk that "include_usage" asks for: no choices.
  ChatScript& Usage(int prompt_tokens, int completion_tokens) {
    return Chunk({{"choices", Json::array()},
                  {"usage",
                   {{"prompt_tokens", prompt_tokens},
                    {"completion_tokens", completion_tokens},
                    {"total_tokens", prompt_tokens + completion_tokens}}}});
  }
  // An error object in the middle of the stream, as providers send it after a 200.
  ChatScript& Error(const std::string& message, const std::string& type = "server_error") {
    return Chunk({{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}});
  }
  ChatScript& Chunk(const Json& chunk) { return Raw("data: " + json::Dump(chunk) + "\n\n"); }
  ChatScript& Done() { return Raw("data: [DONE]\n\n"); }
  // Bytes written as they are, then flushed.
  ChatScript& Raw(std::string bytes) {
    pieces_.push_back({std::move(bytes), {}});
    return *this;
  }
  // No byte for this long (ends early when the client hangs up).
  ChatScript& Stall(std::chrono::milliseconds pause) {
    pieces_.push_back({"", pause});
    return *this;
  }

  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }

 private:
  friend class OpenAIServer;
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  ChatScript(int status, std::string content_type) : status_(status), content_type_(std::move(content_type)) {}

  int status_;
  std::string content_type_;
  std::vector<Piece> pieces_;
};

class OpenAIServer {
 public:
  struct Received {
    std::string method;
    std::string path;
    http::Headers headers;
    Json body;  // null when the body did not decode
  };

  OpenAIServer() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake chat provider: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~OpenAIServer() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  // The base URL a provider record would hold ("/v1" included).
  std::string BaseURL() const { return "http://" + server_->BoundAddress() + "/v1"; }

  // Queues the answer to a later request.
  void Play(ChatScript script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  Received LastRequest() const {
    std::lock_guard lock(mu_);
    return received_.empty() ? Received{} : received_.back();
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // When the first body byte of the latest answer was flushed.
  std::chrono::steady_clock::time_point FirstByteSent() const {
    std::lock_guard lock(mu_);
    return first_byte_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::optional<ChatScript> script;
    {
      std::lock_guard lock(mu_);
      auto body = json::Parse(r.body);
      received_.push_back({r.method, r.path, r.headers, body ? *body : Json()});
      if (!scripts_.empty()) {
        last_ = std::move(scripts_.front());
        scripts_.pop_front();
      }
      script = last_;
    }
    w.Header().Set("Content-Type", "application/json");
    if (r.method != "POST" || !r.path.ends_with("/chat/completions")) {
      w.WriteHeader(404);
      w.Write(R"({"error":{"message":"not found"}})");
      return;
    }
    if (!script) {
      w.WriteHeader(500);
      w.Write(R"({"error":{"message":"no answer scripted"}})");
      return;
    }
    w.Header().Set("Content-Type", script->content_type());
    if (script->content_type() == "text/event-stream") w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(script->status());
    bool first = true;
    for (const auto& piece : script->pieces_) {
      if (piece.pause.count() > 0) {
        if (r.ctx->WaitFor(piece.pause)) return;  // the client went away
        continue;
      }
      if (first) {
        std::lock_guard lock(mu_);
        first_byte_ = std::chrono::steady_clock::now();
        first = false;
      }
      if (!w.Write(piece.bytes) || !w.Flush()) return;
    }
  }

  mutable std::mutex mu_;
  std::deque<ChatScript> scripts_;
  std::optional<ChatScript> last_;  // answers again once the queue is empty
  std::vector<Received> received_;
  std::chrono::steady_clock::time_point first_byte_{};
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
