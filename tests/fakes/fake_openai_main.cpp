// fake-openai: an OpenAI-compatible chat-completions endpoint on a loopback port, to try the
// server by hand (the README's first chat) and for the test that runs that walk-through.
//
//   fake-openai [--port N]      prints "fake OpenAI-compatible endpoint: http://127.0.0.1:N/v1"
//
// It answers by the conversation it is sent, not from a script:
// - the last message is a tool result: "The command printed: " and the result;
// - the last user message begins with "run ": a call of the tool "bash" with the rest as the
//   command;
// - the last user message is "call NAME FILE": a call of the tool NAME whose arguments are the
//   text of FILE (a JSON object), as a script drives each tool;
// - anything else: "Hello world".
// Streamed when the request asks for "stream", one JSON answer otherwise. GET /v1/last-tools
// answers the "tools" of the last completion request, GET /v1/last-messages its "messages" (the
// history the model was given). Runs until killed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv {
namespace {

std::string TextOf(const Json& message) {
  const Json& content = message.contains("content") ? message["content"] : Json();
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) text += json::GetString(part, "text");
  }
  return text;
}

struct Reply {
  std::string text;       // the answer's text, when it is not a tool call
  std::string tool;       // the tool called, when it is
  std::string arguments;  // the call's arguments, JSON text
};

Reply BashCall(const std::string& command) { return {"", "bash", json::Dump(Json{{"command", command}})}; }

// "call NAME FILE": NAME with the arguments in FILE.
Reply ScriptedCall(std::string_view rest) {
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return {"usage: call NAME FILE", "", ""};
  std::ifstream file{std::string(rest.substr(space + 1))};
  if (!file) return {"cannot read " + std::string(rest.substr(space + 1)), "", ""};
  std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return {"", std::string(rest.substr(0, space)), std::move(arguments)};
}

Reply ReplyTo(const Json& body) {
  const Json& messages = body.contains("messages") ? body["messages"] : Json();
  if (!messages.is_array() || messages.empty()) return {"Hello world", "", ""};
  const Json& last = messages.back();
  const std::string role = json::GetString(last, "role");
  if (role == "tool") {
    // The runtime hands the result over as a JSON object whose "content" is what the tool said.
    std::string result = TextOf(last);
    if (auto parsed = json::Parse(result); parsed && json::HasString(*parsed, "content"))
      result = json::GetString(*parsed, "content");
    return {"The command printed: " + result, "", ""};
  }
  const std::string text = TextOf(last);
  if (role == "user" && text.starts_with("run ")) return BashCall(text.substr(4));
  if (role == "user" && text.starts_with("call ")) return ScriptedCall(std::string_view(text).substr(5));
  return {"Hello world", "", ""};
}

Json Chunk(const Json& delta, const Json& finish = nullptr) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", "fake-model"},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

Json ToolCall(const Reply& reply) {
  return {{"index", 0},
          {"id", "call_fake_1"},
          {"type", "function"},
          {"function", {{"name", reply.tool}, {"arguments", reply.arguments}}}};
}

void Stream(http::ResponseWriter& w, const Reply& reply) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  auto send = [&](const Json& chunk) { return w.Write("data: " + json::Dump(chunk) + "\n\n") && w.Flush(); };
  if (!reply.tool.empty()) {
    send(Chunk({{"role", "assistant"}, {"tool_calls", Json::array({ToolCall(reply)})}}));
    send(Chunk(Json::object(), "tool_calls"));
  } else {
    send(Chunk({{"role", "assistant"}, {"content", reply.text}}));
    send(Chunk(Json::object(), "stop"));
  }
  w.Write("data: [DONE]\n\n");
  w.Flush();
}

void Answer(http::ResponseWriter& w, const Reply& reply) {
  Json message = {{"role", "assistant"}, {"content", reply.text}};
  if (!reply.tool.empty()) message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({ToolCall(reply)})}};
  Json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"model", "fake-model"},
               {"choices", Json::array({{{"index", 0},
                                         {"message", message},
                                         {"finish_reason", reply.tool.empty() ? "stop" : "tool_calls"}}})}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(json::Dump(body));
}

// The "tools" and the "messages" of the last completion request.
struct LastTools {
  std::mutex mu;
  Json tools = Json::array();
  Json messages = Json::array();
};

void Serve(LastTools& last, http::ResponseWriter& w, http::Request& r) {
  for (const auto& [suffix, member] : {std::pair{"/last-tools", &LastTools::tools}, std::pair{"/last-messages", &LastTools::messages}}) {
    if (r.method != "GET" || !r.path.ends_with(suffix)) continue;
    std::lock_guard lock(last.mu);
    w.Header().Set("Content-Type", "application/json");
    w.Write(json::Dump(last.*member));
    return;
  }
  if (r.method == "GET" && r.path.ends_with("/models")) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})");
    return;
  }
  if (r.method != "POST" || !r.path.ends_with("/chat/completions")) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    w.Write(R"({"error":{"message":"not found"}})");
    return;
  }
  auto body = json::Parse(r.body);
  if (!body || !body->is_object()) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write(R"({"error":{"message":"the body is not a JSON object"}})");
    return;
  }
  {
    std::lock_guard lock(last.mu);
    if (body->contains("tools")) last.tools = (*body)["tools"];
    if (body->contains("messages")) last.messages = (*body)["messages"];
  }
  const Reply reply = ReplyTo(*body);
  if (json::GetBool(*body, "stream")) Stream(w, reply);
  else Answer(w, reply);
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  using namespace orv;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake-openai [--port N]\n");
      return 2;
    }
  }
  // SIGINT and SIGTERM end the wait below instead of the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.base = Context::Background();
  LastTools last;
  http::Server server(options, [&last](http::ResponseWriter& w, http::Request& r) { Serve(last, w, r); });
  if (auto ok = server.Listen(); !ok) {
    std::fprintf(stderr, "fake-openai: %s\n", ok.error().message.c_str());
    return 1;
  }
  server.ServeInBackground();
  std::printf("fake OpenAI-compatible endpoint: http://%s/v1\n", server.BoundAddress().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(2)));
  return 0;
}
