/*
 * Sends one streaming chat-completions request to a model provider and gathers the answer,
 * emitting each fragment as it arrives. ModelTurn encodes the request and starts the transfer; the
 * headers callback records the status, and the body callback either collects an error text or
 * feeds StreamReader. The reader splits the bytes into data lines, DeltaOf checks each decoded
 * chunk, and Apply adds it to the running totals and emits events. Once the transfer ends, the
 * totals move into the result, and tool calls are handed over only if nothing failed. Clock
 * readings taken along the way go to the debug log.
 */
#include "modules/agent/runtime/zede/turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/http/http.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/sse.h"

namespace orv::agent::zede {
namespace {

using Clock = std::chrono::steady_clock;

// The longest line the event-stream reader accepts; a longer one ends the reading with an error.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// How much of a provider's error answer is kept for the message.
constexpr size_t kMaxErrorBodyBytes = 4096;

// A string member: absent and null leave out untouched; any other type makes the chunk invalid.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the same rules as ReadString for an object. out points into obj rather than at a copy,
// so it is usable only while obj lives.
bool ReadObject(const Json& obj, const char* key, const Json*& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

// The array counterpart of ReadObject, with the same borrowed pointer.
bool ReadArray(const Json& obj, const char* key, const Json*& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out = &*it;
  return true;
}

// One fragment of a tool call. Each member may be absent, but one of the wrong type, such as an
// index sent as "1", yields nullopt, and DeltaOf then rejects the whole chunk.
std::optional<ToolCallDelta> ReadToolCallDelta(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  ToolCallDelta d;
  if (auto it = item.find("index"); it != item.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    d.index = it->get<int64_t>();
  }
  const Json* function = nullptr;
  if (!ReadString(item, "id", d.id) || !ReadObject(item, "function", function)) return std::nullopt;
  if (function && (!ReadString(*function, "name", d.name) || !ReadString(*function, "arguments", d.arguments)))
    return std::nullopt;
  return d;
}

// The delta of a decoded chunk and the first choice's finish reason; nullopt when the chunk
// does not have the chunk shape.
std::optional<OpenAIDelta> DeltaOf(const Json& chunk, std::string* finish_reason) {
  if (!chunk.is_object()) return std::nullopt;
  const Json* choices = nullptr;
  if (!ReadArray(chunk, "choices", choices)) return std::nullopt;
  // A chunk without choices is valid and adds nothing. With include_usage set, the chunk that
  // carries the usage has an empty choices array.
  if (!choices || choices->empty()) return OpenAIDelta{};
  const Json& choice = choices->front();
  if (!choice.is_object()) return std::nullopt;
  std::string finish;
  const Json* delta = nullptr;
  if (!ReadString(choice, "finish_reason", finish) || !ReadObject(choice, "delta", delta)) return std::nullopt;
  OpenAIDelta out;
  if (delta) {
    std::string reasoning_content, reasoning;
    const Json* details = nullptr;
    const Json* calls = nullptr;
    if (!ReadString(*delta, "content", out.content) || !ReadString(*delta, "reasoning_content", reasoning_content) ||
        !ReadString(*delta, "reasoning", reasoning) || !ReadArray(*delta, "reasoning_details", details) ||
        !ReadArray(*delta, "tool_calls", calls))
      return std::nullopt;
    // The pieces are joined in array order; an item without text adds nothing, and an item that is
    // not an object rejects the chunk.
    std::string from_details;
    if (details) {
      for (const auto& item : *details) {
        std::string piece;
        if (!item.is_object() || !ReadString(item, "text", piece)) return std::nullopt;
        from_details += piece;
      }
    }
    // Takes just one source, in the order reasoning_content, reasoning, reasoning_details. A chunk
    // that repeats the same thought in two of these members therefore counts once.
    out.reasoning = !reasoning_content.empty() ? reasoning_content : !reasoning.empty() ? reasoning : from_details;
    if (calls) {
      for (const auto& item : *calls) {
        auto d = ReadToolCallDelta(item);
        if (!d) return std::nullopt;
        out.tool_calls.push_back(std::move(*d));
      }
    }
  }
  // Written only after the whole chunk has passed, so a rejected chunk leaves the caller's value
  // alone.
  if (finish_reason) *finish_reason = std::move(finish);
  return out;
}

// The text a provider puts in an error object: its "message", else the object itself.
std::string ProviderErrorText(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    std::string message;
    if (ReadString(error, "message", message) && !message.empty()) return message;
  }
  // Reached by an object without a usable message and by other JSON types, so the reader of the
  // error still sees what was sent.
  return json::Dump(error);
}

// Cuts what a provider that repeats the whole text so far already sent.
std::string_view NewPart(std::string_view fragment, const std::string& so_far) {
  // With "Hel" so far, the fragment "Hello" is cut to "lo", and a repeated "Hel" becomes empty. A
  // fragment that does not start with the earlier text is kept whole.
  if (!so_far.empty() && fragment.starts_with(so_far)) fragment.remove_prefix(so_far.size());
  return fragment;
}

std::chrono::nanoseconds Since(std::optional<Clock::time_point> from, std::optional<Clock::time_point> to) {
  // A moment that never came, such as the first tool call in a plain text answer, is logged as 0s.
  if (!from || !to) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*to - *from);
}

// Reads the event stream piece by piece, forwarding each fragment as its line completes.
class StreamReader {
 public:
  // Keeps references to ctx and emit, which must outlive the reader. The callback given to sse_
  // captures this, so the object has to stay at its address.
  StreamReader(const ContextPtr& ctx, const contract::EmitFunc& emit, bool cumulative)
      : ctx_(ctx),
        emit_(emit),
        cumulative_(cumulative),
        sse_([this](const net::sse::Event& event) { return Chunk(event.data); },
             {.framing = net::sse::Framing::kDataLines, .max_line = kMaxLineBytes}) {}

  // False ends the reading: "[DONE]", an error object, an over-long line, or the context
  // ending (which the client then reports).
  bool Feed(std::string_view piece) {
    if (stopped_) return false;
    // Returns without setting stopped_, so ended_by_reader stays false and ModelTurn reports the
    // client's error for the ended context.
    if (ctx_ && ctx_->Done()) return false;
    auto fed = sse_.Feed(piece, ctx_);
    if (!fed) {
      // The context may also end during the call above; that is not recorded as an error of the
      // stream.
      if (ctx_ && ctx_->Done()) return false;
      error_ = fed.error();
      stopped_ = true;
      return false;
    }
    // Set when Chunk returned false, either for "[DONE]" or for an error object.
    if (sse_.stopped()) stopped_ = true;
    return !stopped_;
  }

  // The body ended: a last line without a line feed still counts.
  void EndOfBody() {
    // After a stop, text left in the buffer must no longer be processed.
    if (stopped_) return;
    sse_.Finish();
    if (sse_.stopped()) stopped_ = true;
  }

  // True when the reader itself ended the stream. ModelTurn uses it to tell a wanted stop from a
  // broken transfer.
  bool ended_by_reader() const { return stopped_; }
  const std::optional<Error>& error() const { return error_; }

  // The zero point for the first_ and stream_read times in the log.
  void MarkStart() { start = Clock::now(); }

  std::vector<ToolCall> Calls() const {
    std::vector<ToolCall> out;
    for (const auto& [index, call] : calls) {  // a map: already by index
      // A call that never received a name cannot be run, so it is left out.
      if (call.name.empty()) continue;
      out.push_back(call);
      // A result has to refer to its call by id, so a missing one is made from the index: index 2
      // gives "call_2".
      if (out.back().id.empty()) out.back().id = "call_" + std::to_string(index);
    }
    return out;
  }

  // These totals grow while the stream is read, and ModelTurn moves them out afterwards.
  std::string text;
  std::string reasoning;
  std::string finish_reason;
  Json usage;
  int chunks = 0;
  std::optional<Clock::time_point> start, first_sse, first_reasoning, first_text, first_tool;
  // Keyed by the provider's index, since fragments of several calls may arrive interleaved.
  std::map<int64_t, ToolCall> calls;

 private:
  // One data line's payload; false ends the reading.
  bool Chunk(std::string_view payload) {
    // Counts each data line, including "[DONE]" and lines that do not decode.
    ++chunks;
    if (!first_sse) first_sse = Clock::now();
    if (payload == "[DONE]") return false;
    auto chunk = json::Parse(payload);
    // A line that is not JSON is skipped and the stream goes on.
    if (!chunk) return true;
    if (chunk->is_object()) {
      // Looked for before the delta, because an answer that began with status 200 can still report
      // an error midway. A null error counts as none.
      if (auto it = chunk->find("error"); it != chunk->end() && !it->is_null()) {
        error_ = Error{0, "模型请求失败: " + ProviderErrorText(*it), ErrorCode::kIO};
        return false;
      }
      // The latest usage object wins; a null usage in another chunk does not erase it.
      if (auto it = chunk->find("usage"); it != chunk->end() && it->is_object()) usage = *it;
    }
    std::string finish;
    auto delta = DeltaOf(*chunk, &finish);
    // A chunk of the wrong shape adds no text or calls, but its usage has already been taken.
    if (!delta) return true;
    // Chunks without a finish reason leave the one already seen in place.
    if (!finish.empty()) finish_reason = std::move(finish);
    Apply(*delta);
    return true;
  }

  // Adds one delta to the totals in the order reasoning, answer, tool calls, and emits an event
  // for each part that is not empty. In cumulative mode, reasoning and answer first lose the part
  // already held.
  void Apply(const OpenAIDelta& delta) {
    std::string_view thought = cumulative_ ? NewPart(delta.reasoning, reasoning) : std::string_view(delta.reasoning);
    if (!thought.empty()) {
      // thinking_start goes out once, ahead of the first thinking_delta.
      if (!first_reasoning) {
        first_reasoning = Clock::now();
        emit_(Json{{"type", "thinking_start"}});
      }
      reasoning.append(thought);
      emit_(Json{{"type", "thinking_delta"}, {"delta", std::string(thought)}});
    }
    std::string_view answer = cumulative_ ? NewPart(delta.content, text) : std::string_view(delta.content);
    if (!answer.empty()) {
      if (!first_text) first_text = Clock::now();
      text.append(answer);
      emit_(Json{{"type", "message_delta"}, {"delta", std::string(answer)}});
    }
    for (const auto& d : delta.tool_calls) {
      if (!first_tool) first_tool = Clock::now();
      // The first fragment of an index creates the call and later ones extend it. Argument pieces
      // {"x" and :1} under index 0 join to {"x":1}.
      auto [it, added] = calls.try_emplace(d.index);
      ToolCall& call = it->second;
      if (added) call.index = d.index;
      // Stored before the events below, so they carry an id that arrives in the same fragment.
      if (!d.id.empty()) call.id = d.id;
      if (!d.name.empty()) {
        call.name = d.name;
        emit_(Json{{"type", "tool_call_started"},
                   {"tool_call_id", call.id},
                   {"tool_name", call.name},
                   {"index", call.index}});
      }
      if (!d.arguments.empty()) {
        call.arguments += d.arguments;
        emit_(Json{{"type", "tool_call_delta"},
                   {"tool_call_id", call.id},
                   {"tool_name", call.name},
                   {"delta", d.arguments},
                   {"index", call.index}});
      }
    }
  }

  const ContextPtr& ctx_;
  const contract::EmitFunc& emit_;
  bool cumulative_;
  net::sse::Reader sse_;
  // Stays false when the context ends the reading.
  bool stopped_ = false;
  std::optional<Error> error_;
};

// Prints with a fixed number of decimals and drops the zeros at the end: 1.500 becomes 1.5 and
// 2.000 becomes 2. The test for a point protects the zeros of a whole number such as 100.
std::string FixedTrimmed(double value, int decimals) {
  std::string s = fmt::format("{:.{}f}", value, decimals);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

Json Body(const TurnRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  // History or tools that are not arrays are sent as empty arrays, so both members keep their
  // type.
  body["messages"] = request.messages.is_array() ? request.messages : Json::array();
  body["stream"] = true;
  body["tools"] = request.tools.is_array() ? request.tools : Json::array();
  body["tool_choice"] = "auto";
  body["stream_options"] = {{"include_usage", true}};
  // A budget of zero or less leaves the limit out of the request. The name of the member depends
  // on the catalog entry.
  if (request.output_budget > 0)
    body[request.catalog_id == "openai" ? "max_completion_tokens" : "max_tokens"] = request.output_budget;
  // Copied last, so an extra with the same key replaces a value set above, stream and messages
  // included.
  if (request.extras.is_object())
    for (const auto& [key, value] : request.extras.items()) body[key] = value;
  return body;
}

}  // namespace

// Decodes a single chunk without a stream. Text that is not JSON and a chunk of the wrong shape
// both give an empty delta, which a caller cannot tell from a chunk that adds nothing.
OpenAIDelta ParseOpenAIDelta(std::string_view chunk) {
  auto decoded = json::Parse(chunk);
  if (!decoded) return {};
  return DeltaOf(*decoded, nullptr).value_or(OpenAIDelta{});
}

std::string ChatCompletionsURL(std::string_view base_url) {
  std::string_view url = str::TrimView(base_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.ends_with("/chat/completions")) return std::string(url);
  return std::string(url) + "/chat/completions";
}

// Writes a duration in the largest fitting unit: 1500 ns is 1.5µs, and 90.5 seconds is 1m30.5s.
std::string TimingDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  if (ns < 0) return "-" + TimingDuration(-d);
  if (ns < 1'000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return FixedTrimmed(ns / 1e3, 3) + "µs";
  if (ns < 1'000'000'000) return FixedTrimmed(ns / 1e6, 6) + "ms";
  std::string out;
  int64_t rest = ns;
  if (rest >= 3'600'000'000'000) {
    out += fmt::format("{}h", rest / 3'600'000'000'000);
    rest %= 3'600'000'000'000;
  }
  // Once hours are printed the minutes follow even at zero, so exactly one hour reads 1h0m0s.
  if (!out.empty() || rest >= 60'000'000'000) {
    out += fmt::format("{}m", rest / 60'000'000'000);
    rest %= 60'000'000'000;
  }
  return out + FixedTrimmed(rest / 1e9, 9) + "s";
}

// Runs one model turn and blocks until the answer has ended. Failures are returned in
// result.error. If the stream breaks midway, the text, reasoning and usage received so far are
// returned beside the error, without tool calls.
TurnResult ModelTurn(const ContextPtr& ctx, const contract::EmitFunc& emit, const TurnRequest& request,
                     const TurnOptions& options) {
  TurnResult result;
  const auto turn_start = Clock::now();
  if (str::TrimView(request.base_url).empty()) {
    result.error = Error{0, "模型供应商 Base URL 为空，请在模型配置中填写 Base URL", ErrorCode::kInvalid};
    return result;
  }

  const auto tools_done = Clock::now();
  Json body = Body(request);
  const auto extra_done = Clock::now();
  // A provider reads JSON, not a page: markup in the history goes as it is, not as \u003c.
  auto payload = json::Encode(body, {.escape_html = false});
  if (!payload) {
    result.error = payload.error();
    return result;
  }
  const auto prepared = Clock::now();
  const std::string& sid = request.session_id;
  const std::string& model = request.model;
  // Logged before the payload is moved into the request, while its size can still be read.
  log::Debugf("[Zede][Timing] model_api_prepare session_id={} model={} messages={} tools={} payload_bytes={} tools={} "
              "extra={} marshal={} total={}",
              sid, model, body["messages"].size(), body["tools"].size(), payload->size(),
              TimingDuration(tools_done - turn_start), TimingDuration(extra_done - tools_done),
              TimingDuration(prepared - extra_done), TimingDuration(prepared - turn_start));

  const auto build_start = Clock::now();
  // For this one catalog entry the reader treats each fragment as possibly repeating the text so
  // far.
  StreamReader reader(ctx, emit, request.catalog_id == "minimax-cn");
  int status = 0;
  std::string error_body;
  bool error_body_cut = false;
  std::optional<Clock::time_point> headers_at;

  httpclient::Request req;
  req.method = "POST";
  req.url = ChatCompletionsURL(request.base_url);
  req.headers.emplace_back("Content-Type", "application/json");
  // Without a key the header is left out altogether instead of being sent with an empty token.
  if (!request.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + request.api_key);
  req.body = std::move(*payload);
  req.ctx = ctx;
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = options.idle_timeout;
  req.connect_timeout = options.connect_timeout;
  const auto send_start = Clock::now();
  // Runs once per turn, from the client's headers callback or from the call after Do; headers_at
  // guards against a second run. The status must be set before body bytes arrive, as on_body
  // chooses by it.
  auto on_headers = [&](int code) {
    if (headers_at) return;
    headers_at = Clock::now();
    status = code;
    reader.MarkStart();
    log::Debugf("[Zede][Timing] model_api_headers session_id={} model={} request_build={} http_do={} status={}", sid,
                model, TimingDuration(send_start - build_start), TimingDuration(*headers_at - send_start), status);
  };
  req.on_headers = [&](const httpclient::Response& r) { on_headers(r.status); };
  req.on_body = [&](std::string_view piece) {
    if (status > 299) {
      // The subtraction cannot go below zero, because reaching the limit ends the transfer. With
      // 4000 bytes held, a piece of 200 adds 96 and the callback returns false.
      error_body.append(piece.substr(0, kMaxErrorBodyBytes - error_body.size()));
      error_body_cut = error_body.size() >= kMaxErrorBodyBytes;
      return !error_body_cut;
    }
    return reader.Feed(piece);
  };

  auto resp = httpclient::Do(req);
  if (resp && !headers_at) on_headers(resp->status);  // an answer without a body

  // A successful response would have set headers_at just above, so resp holds an error here.
  if (!headers_at) {
    log::Debugf("[Zede][Timing] model_api_error session_id={} model={} request_build={} http_do={} err={}", sid, model,
                TimingDuration(send_start - build_start), TimingDuration(Clock::now() - send_start),
                resp.error().message);
    result.error = resp.error();
    return result;
  }

  // Tested before resp, since cutting off a long error body can make the client report a failure
  // of its own; the provider's status and text say more.
  if (status > 299) {
    log::Debugf("[Zede][Timing] model_api_status_error session_id={} model={} status={} total={}", sid, model, status,
                TimingDuration(Clock::now() - turn_start));
    result.error = Error{0, fmt::format("模型请求失败: {} {} {}", status, http::StatusText(status), error_body),
                         ErrorCode::kIO};
    return result;
  }

  // The reader stopping the transfer makes the client report a stop: the reader knows why.
  if (resp) reader.EndOfBody();
  std::optional<Error> failure = reader.error();
  // The client's error counts only if the reader did not end the stream. After "[DONE]" resp may
  // hold an error and the turn still succeeds; after a dropped connection that error is the
  // result.
  if (!failure && !resp && !reader.ended_by_reader()) failure = resp.error();

  const auto end = Clock::now();
  result.text = std::move(reader.text);
  result.reasoning = std::move(reader.reasoning);
  result.finish_reason = std::move(reader.finish_reason);
  result.usage = std::move(reader.usage);
  // Times are measured from the headers. Only the totals have been moved out of the reader, so its
  // time points are still valid.
  const auto first = [&](const std::optional<Clock::time_point>& at) {
    return TimingDuration(Since(reader.start, at));
  };
  if (failure) {
    log::Debugf("[Zede][Timing] model_api_stream_error session_id={} model={} first_sse={} first_reasoning={} "
                "first_text={} first_tool={} stream_read={} total={} chunks={} err={}",
                sid, model, first(reader.first_sse), first(reader.first_reasoning), first(reader.first_text),
                first(reader.first_tool), first(end), TimingDuration(end - turn_start), reader.chunks,
                failure->message);
    result.error = std::move(failure);
    return result;
  }
  // Collected only past the failure check, so a call whose arguments were cut off midway is not
  // handed over.
  result.tool_calls = reader.Calls();
  log::Debugf("[Zede][Timing] model_api_done session_id={} model={} first_sse={} first_reasoning={} first_text={} "
              "first_tool={} stream_read={} total={} chunks={} text_chars={} reasoning_chars={} tool_calls={}",
              sid, model, first(reader.first_sse), first(reader.first_reasoning), first(reader.first_text),
              first(reader.first_tool), first(end), TimingDuration(end - turn_start), reader.chunks,
              str::RuneLen(result.text), str::RuneLen(result.reasoning), result.tool_calls.size());
  return result;
}

}  // namespace orv::agent::zede
