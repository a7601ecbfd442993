#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/openai_server.h"
#include "modules/agent/runtime/zede/turn.h"
#include "platform/httpclient/httpclient.h"
#include "support/test_support.h"

namespace orv::agent::zede {
namespace {

using std::chrono::milliseconds;

TEST(TurnParse, ReadsTheFirstChoiceDeltaOrNothing) {
  struct Case {
    const char* name;
    std::string chunk;
    std::string content;
    std::string reasoning;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"answer", R"({"choices":[{"delta":{"content":"hi"}}]})", "hi", "", 0},
      {"reasoning_content first", R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})", "", "a", 0},
      {"reasoning when reasoning_content is empty", R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"b"}}]})",
       "", "b", 0},
      {"reasoning_details joined",
       R"({"choices":[{"delta":{"reasoning_details":[{"text":"x"},{"type":"summary"},{"text":"y"}]}}]})", "", "xy", 0},
      {"only the first choice", R"({"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})", "1", "", 0},
      {"null members", R"({"choices":[{"delta":{"content":null,"tool_calls":null},"finish_reason":null}]})", "", "", 0},
      {"tool call", R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"n","arguments":"{"}}]}}]})", "",
       "", 1},
      {"not JSON", "{oops", "", "", 0},
      {"content as a list", R"({"choices":[{"delta":{"content":["hi"],"reasoning_content":"r"}}]})", "", "", 0},
      {"index as text", R"({"choices":[{"delta":{"content":"c","tool_calls":[{"index":"0"}]}}]})", "", "", 0},
      {"no choices (usage)", R"({"choices":[],"usage":{"total_tokens":3}})", "", "", 0},
      {"error object", R"({"error":{"message":"overloaded"}})", "", "", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseOpenAIDelta(c.chunk);
    EXPECT_EQ(d.content, c.content) << c.name;
    EXPECT_EQ(d.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(d.tool_calls.size(), c.calls) << c.name;
  }
  auto call = ParseOpenAIDelta(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})");
  ASSERT_EQ(call.tool_calls.size(), 1u);
  EXPECT_EQ(call.tool_calls[0].index, 0) << "a missing index is 0";
  EXPECT_EQ(call.tool_calls[0].arguments, "{}");
}

TEST(TurnParse, EndpointAndDurations) {
  EXPECT_EQ(ChatCompletionsURL("http://h/v1"), "http://h/v1/chat/completions");
  EXPECT_EQ(ChatCompletionsURL(" http://h/v1/// "), "http://h/v1/chat/completions");
  EXPECT_EQ(ChatCompletionsURL("http://h/v1/chat/completions/"), "http://h/v1/chat/completions");

  using namespace std::chrono;
  EXPECT_EQ(TimingDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(TimingDuration(nanoseconds(850)), "850ns");
  EXPECT_EQ(TimingDuration(nanoseconds(12'500)), "12.5µs");
  EXPECT_EQ(TimingDuration(milliseconds(230)), "230ms");
  EXPECT_EQ(TimingDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(TimingDuration(milliseconds(123'500)), "2m3.5s");
  EXPECT_EQ(TimingDuration(seconds(3600 + 62)), "1h1m2s");
}

// A fake provider, a sink that records every event, and a request aimed at the fake.
class TurnStream : public ::testing::Test {
 protected:
  TurnRequest Request() const {
    TurnRequest r;
    r.session_id = "s1";
    r.catalog_id = "deepseek";
    r.base_url = provider.BaseURL() + "/";
    r.api_key = "sk-test";
    r.model = "m1";
    r.messages = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}});
    return r;
  }
  TurnResult Turn(const TurnRequest& r, TurnOptions options = {}, ContextPtr ctx = Context::Background()) {
    return ModelTurn(ctx, [this](const contract::Event& e) { events.push_back(e); }, r, options);
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }

  fakes::OpenAIServer provider;
  std::vector<Json> events;
};

TEST_F(TurnStream, ReasoningTextAndSplitToolCallsReachTheSinkInOrder) {
  provider.Play(fakes::ChatScript::Stream()
                    .Raw(": keep-alive comment\n\nevent: message\n")
                    .Reasoning("想")
                    .Reasoning("一想")
                    .Text("好的")
                    .ToolCall(1, "call_b", "echo", "")
                    .ToolCall(0, "call_a", "echo", "{\"text\":")
                    .ToolCall(1, "", "", "{}")
                    .ToolCall(0, "", "", "\"x\"}")
                    .ToolCall(2, "", "", "{\"lost\":1}")  // never named: dropped
                    .ToolCall(3, "", "echo", "{}")         // never given an id
                    .Finish("tool_calls")
                    .Usage(12, 7)
                    .Done()
                    .Text("after the end"));
  auto result = Turn(Request());
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.reasoning, "想一想");
  EXPECT_EQ(result.text, "好的");
  EXPECT_EQ(result.finish_reason, "tool_calls");
  EXPECT_EQ(result.usage["total_tokens"], 19);
  ASSERT_EQ(result.tool_calls.size(), 3u);
  EXPECT_EQ(result.tool_calls[0].id, "call_a");
  EXPECT_EQ(result.tool_calls[0].arguments, "{\"text\":\"x\"}");
  EXPECT_EQ(result.tool_calls[1].id, "call_b");
  EXPECT_EQ(result.tool_calls[1].arguments, "{}");
  EXPECT_EQ(result.tool_calls[2].index, 3);
  EXPECT_EQ(result.tool_calls[2].id, "call_3");

  EXPECT_EQ(Types(), (std::vector<std::string>{"thinking_start", "thinking_delta", "thinking_delta", "message_delta",
                                               "tool_call_started", "tool_call_started", "tool_call_delta",
                                               "tool_call_delta", "tool_call_delta", "tool_call_delta",
                                               "tool_call_started", "tool_call_delta"}));
  EXPECT_EQ(json::Dump(events[1]), R"({"type":"thinking_delta","delta":"想"})");
  EXPECT_EQ(json::Dump(events[3]), R"({"type":"message_delta","delta":"好的"})");
  EXPECT_EQ(json::Dump(events[4]), R"({"type":"tool_call_started","tool_call_id":"call_b","tool_name":"echo","index":1})");
  EXPECT_EQ(json::Dump(events[6]),
            R"({"type":"tool_call_delta","tool_call_id":"call_a","tool_name":"echo","delta":"{\"text\":","index":0})");
  EXPECT_EQ(json::Dump(events[9]),
            R"({"type":"tool_call_delta","tool_call_id":"","tool_name":"","delta":"{\"lost\":1}","index":2})");
}

TEST_F(TurnStream, TheRequestCarriesTheBodyAndHeadersTheProviderExpects) {
  provider.Play(fakes::ChatScript::Stream().Text("ok").Done());
  auto r = Request();
  r.tools = Json::array({{{"type", "function"}, {"function", {{"name", "echo"}}}}});
  r.output_budget = 4096;
  r.extras = {{"thinking", {{"type", "enabled"}}}, {"tool_choice", "auto"}};
  ASSERT_TRUE(Turn(r).ok());

  auto got = provider.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.headers.Get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body["model"], "m1");
  EXPECT_EQ(got.body["messages"], json::SortedKeys(r.messages));
  EXPECT_EQ(got.body["stream"], true);
  EXPECT_EQ(got.body["tools"], json::SortedKeys(r.tools));
  EXPECT_EQ(got.body["tool_choice"], "auto");
  EXPECT_EQ(json::Dump(got.body["stream_options"]), R"({"include_usage":true})");
  EXPECT_EQ(got.body["max_tokens"], 4096);
  EXPECT_FALSE(got.body.contains("max_completion_tokens"));
  EXPECT_EQ(json::Dump(got.body["thinking"]), R"({"type":"enabled"})");

  // "openai" names its limit differently; no budget and no key: neither limit nor header.
  provider.Play(fakes::ChatScript::Stream().Done());
  r.catalog_id = "openai";
  ASSERT_TRUE(Turn(r).ok());
  EXPECT_EQ(provider.LastRequest().body["max_completion_tokens"], 4096);
  EXPECT_FALSE(provider.LastRequest().body.contains("max_tokens"));

  r.output_budget = 0;
  r.api_key = "";
  r.tools = Json::array();
  ASSERT_TRUE(Turn(r).ok());
  got = provider.LastRequest();
  EXPECT_FALSE(got.body.contains("max_completion_tokens") || got.body.contains("max_tokens"));
  EXPECT_FALSE(got.headers.Has("Authorization"));
  EXPECT_EQ(got.body["tools"], Json::array()) << "sent also when empty";
}

TEST_F(TurnStream, AnErrorInsideTheStreamEndsTheTurnWithThatError) {
  provider.Play(fakes::ChatScript::Stream()
                    .Reasoning("r")
                    .Text("partial")
                    .ToolCall(0, "c1", "echo", "{}")
                    .Error("upstream overloaded")
                    .Text("never read")
                    .Done());
  auto result = Turn(Request());
  ASSERT_FALSE(result.ok()) << "never an empty completed answer";
  EXPECT_EQ(result.error->message, "模型请求失败: upstream overloaded");
  EXPECT_EQ(result.text, "partial");
  EXPECT_EQ(result.reasoning, "r");
  EXPECT_TRUE(result.tool_calls.empty());
  EXPECT_EQ(Types(), (std::vector<std::string>{"thinking_start", "thinking_delta", "message_delta", "tool_call_started",
                                               "tool_call_delta"}))
      << "nothing after the error";

  // An error object without a message is reported whole.
  events.clear();
  provider.Play(fakes::ChatScript::Stream().Chunk({{"error", {{"code", 1302}}}}).Done());
  result = Turn(Request());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, R"(模型请求失败: {"code":1302})");
  EXPECT_TRUE(events.empty());
}

TEST_F(TurnStream, AnHTTPErrorStatusFailsWithItsStatusLineAndBody) {
  provider.Play(fakes::ChatScript::HTTPError(401, {{"error", {{"message", "bad key"}}}}));
  auto result = Turn(Request());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, R"(模型请求失败: 401 Unauthorized {"error":{"message":"bad key"}})");
  EXPECT_TRUE(events.empty());

  // At most 4096 bytes of the body make it into the text.
  provider.Play(fakes::ChatScript::HTTPError(503, {{"detail", std::string(10'000, 'x')}}));
  result = Turn(Request());
  ASSERT_FALSE(result.ok());
  const std::string prefix = "模型请求失败: 503 Service Unavailable ";
  ASSERT_TRUE(result.error->message.starts_with(prefix)) << result.error->message;
  EXPECT_EQ(result.error->message.size() - prefix.size(), 4096u);
}

TEST_F(TurnStream, OddButValidStreamsEndNormally) {
  // No "[DONE]", and a last line without its line feed.
  provider.Play(fakes::ChatScript::Stream().Text("a").Raw(R"(data: {"choices":[{"delta":{"content":"b"}}]})"));
  auto result = Turn(Request());
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.text, "ab");

  // Garbage chunks are skipped; CRLF lines and "data:" without a space still count.
  provider.Play(fakes::ChatScript::Stream()
                    .Raw("data: {not json}\r\n\r\n")
                    .Raw("data:{\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\r\n")
                    .Raw("data: [DONE]\r\n\r\n"));
  result = Turn(Request());
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.text, "c");

  // A provider that repeats the whole text so far: only what is new reaches the sink.
  events.clear();
  auto r = Request();
  r.catalog_id = "minimax-cn";
  provider.Play(fakes::ChatScript::Stream()
                    .Reasoning("想")
                    .Reasoning("想好")
                    .Text("你")
                    .Text("你好")
                    .Text("你好")
                    .Done());
  result = Turn(r);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.text, "你好");
  EXPECT_EQ(result.reasoning, "想好");
  std::vector<std::string> deltas;
  for (const auto& e : events)
    if (e.contains("delta")) deltas.push_back(e["delta"].get<std::string>());
  EXPECT_EQ(deltas, (std::vector<std::string>{"想", "好", "你", "好"}));
}

TEST_F(TurnStream, AnOverLongLineIsAReadError) {
  provider.Play(fakes::ChatScript::Stream().Text("kept").Raw("data: " + std::string(1024 * 1024 + 10, 'x')).Done());
  auto result = Turn(Request());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error->message.find("longer than"), std::string::npos) << result.error->message;
  EXPECT_EQ(result.text, "kept");
}

TEST_F(TurnStream, TheIdleLimitCutsASilentProviderButNotASlowOne) {
  TurnOptions options;
  options.idle_timeout = milliseconds(1000);

  // Longer than the limit in all, but never silent that long.
  auto slow = fakes::ChatScript::Stream();
  for (int i = 0; i < 5; ++i) slow.Text("x").Stall(milliseconds(400));
  provider.Play(slow.Done());
  auto result = Turn(Request(), options);
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.text, "xxxxx");

  provider.Play(fakes::ChatScript::Stream().Reasoning("r").Text("so far").Stall(milliseconds(20'000)).Text("late"));
  auto started = std::chrono::steady_clock::now();
  result = Turn(Request(), options);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error->message.find("no data received"), std::string::npos) << result.error->message;
  EXPECT_EQ(result.text, "so far");
  EXPECT_EQ(result.reasoning, "r");
  EXPECT_LT(took, milliseconds(5000));

  // Silence before the headers counts too.
  provider.Play(fakes::ChatScript::Stream().Stall(milliseconds(20'000)).Done());
  events.clear();
  result = Turn(Request(), options);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(events.empty());
}

TEST_F(TurnStream, CancellingTheContextEndsTheStreamAtOnce) {
  provider.Play(fakes::ChatScript::Stream().Text("first").Stall(milliseconds(20'000)).Text("late").Done());
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> seen;
  auto started = std::chrono::steady_clock::now();
  auto result = ModelTurn(ctx,
                          [&](const contract::Event& e) {
                            seen.push_back(e["type"].get<std::string>());
                            ctx->Cancel();  // the user stops the run while it streams
                          },
                          Request());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "context canceled");
  EXPECT_EQ(result.text, "first");
  EXPECT_EQ(seen, (std::vector<std::string>{"message_delta"}));
  EXPECT_LT(took, milliseconds(5000));

  auto again = ModelTurn(ctx, [&](const contract::Event&) {}, Request());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->message, "context canceled") << "a cancelled context sends nothing";
}

TEST_F(TurnStream, NothingIsSentWithoutABaseURLOrAReachableProvider) {
  auto r = Request();
  r.base_url = "  ";
  auto result = Turn(r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "模型供应商 Base URL 为空，请在模型配置中填写 Base URL");
  EXPECT_EQ(provider.RequestCount(), 0u);

  r.base_url = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/v1";
  result = Turn(r);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error->message.find("/v1/chat/completions"), std::string::npos) << result.error->message;
  EXPECT_TRUE(events.empty());
}

TEST_F(TurnStream, TheFakeAnswersPlainJSONForRequestsWithoutStreaming) {
  provider.Play(fakes::ChatScript::AnswerText("摘要"));
  auto resp = httpclient::PostJSON(provider.BaseURL() + "/chat/completions", R"({"model":"m1","stream":false})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  auto body = json::Parse(resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["choices"][0]["message"]["content"], "摘要");
  EXPECT_EQ(provider.LastRequest().body["stream"], false);
}

}  // namespace
}  // namespace orv::agent::zede
