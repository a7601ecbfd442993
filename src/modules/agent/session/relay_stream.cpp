// One reader's inside: the event-stream reading, the relay event decoding, the wait between
// attempts and one attempt against the relay.
#include <algorithm>

#include <fmt/format.h>

#include "modules/agent/session/push_message.h"
#include "modules/agent/session/relay_reader.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/net/sse.h"

namespace orv::agent::session {

using namespace std::chrono_literals;

namespace {

// Bounds the refusal body twice: how much of it one attempt gathers, and how much of it the
// returned error quotes.
constexpr size_t kMaxErrorBody = 2048;
// Redirects one attempt follows before it gives up (a relay redirecting in a circle).
constexpr int kMaxRedirects = 10;

const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string TrimmedString(const Json& object, const char* key) {
  const Json* v = Member(object, key);
  return v && v->is_string() ? str::Trim(v->get<std::string>()) : std::string();
}

}  // namespace

std::string RelayRawString(const Json* value, std::string_view source) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return str::Trim(value->get<std::string>());
  return str::Trim(source);
}

Result<std::optional<Json>> DecodeRelayEvent(std::string_view event_name, std::string_view data) {
  auto payload = json::Parse(data);
  if (!payload || !payload->is_object()) return Fail("事件 JSON 格式错误");
  // The text is read a second time for its raw members because the parsed tree holds numbers by
  // value: a content of 12.50 would come back from it as 12.5.
  auto sources = json::RawMembers(data);
  if (!sources) return Fail("事件 JSON 格式错误");
  auto raw_text = [&](const char* key) {
    auto source = sources->find(key);
    return RelayRawString(Member(*payload, key), source == sources->end() ? "" : source->second);
  };
  std::string name = str::Trim(event_name);
  // The stream's own event name wins; the payload's "event" member counts only when that is blank.
  // Case is ignored below, so "Message.New" passes, and any other name gives an empty optional,
  // which is a success and not an error.
  if (name.empty()) name = TrimmedString(*payload, "event");
  if (str::ToLower(name) != "message.new") return std::optional<Json>();

  std::string sender = TrimmedString(*payload, "sourceName");
  std::string content = raw_text("content");
  // A sourceName that is not a string reads as "" and fails here, while a numeric content such as
  // 0 passes as the text "0".
  if (sender.empty() || content.empty()) return Fail("message.new 缺少 sourceName 或 content");
  std::string group_name = TrimmedString(*payload, "groupName");
  const Json* session_type = Member(*payload, "sessionType");
  // Either sign is enough: a non-blank groupName, or a sessionType string with "group" anywhere in
  // it, so "ChatGroup" makes a group without a name.
  bool group = !group_name.empty() ||
               (session_type && session_type->is_string() &&
                str::ToLower(session_type->get<std::string>()).find("group") != std::string::npos);

  Json item = Json::object();
  item["platform"] = "weixin";
  item["conversation_type"] = group ? "group" : "private";
  item["conversation_id"] = raw_text("sessionId");
  item["conversation_name"] = group_name;
  item["sender_id"] = sender;
  item["sender_name"] = sender;
  item["text"] = content;
  // Copied with whatever JSON type the relay sent, null included; without a timestamp the item has
  // no sent_at at all.
  if (const Json* ts = Member(*payload, "timestamp")) item["sent_at"] = *ts;
  item["external_message_id"] = raw_text("rawid");
  return std::optional<Json>(std::move(item));
}

// The callback given to sse_ captures this, so a reader must stay where it was built: a copied or
// moved one would still deliver to the old object.
RelayEventReader::RelayEventReader(Handler handler)
    : handler_(std::move(handler)),
      sse_([this](const net::sse::Event& event) { return Deliver(event); }, {.max_line = kMaxLine}) {}

Result<> RelayEventReader::Feed(std::string_view bytes, const ContextPtr& ctx) {
  auto fed = sse_.Feed(bytes, ctx);
  // Cancellation keeps its own error code, so a stop is not reported as an overlong line.
  if (!fed && !fed.error().Is(ErrorCode::kCancelled)) return Fail("SSE 行超过长度上限");
  return fed;
}

// While the stream runs a handler error is logged and the reading goes on; at its end the
// error of the last event is what the reading returns.
bool RelayEventReader::Deliver(const net::sse::Event& event) {
  auto handled = handler_(std::string(event.name), std::string(event.data));
  if (finishing_) last_error_ = handled ? std::nullopt : std::optional<Error>(handled.error());
  else if (!handled) log::Printf("[MessagePush][SSE] 忽略无效事件: {}", handled.error().message);
  return true;
}

Result<> RelayEventReader::Finish() {
  // Must be set before sse_.Finish(), which can still deliver the open event: Deliver looks at
  // this flag to choose between logging an error and keeping it for the return below.
  finishing_ = true;
  sse_.Finish();
  if (last_error_) return Fail(*last_error_);
  return Fail("EOF");
}

net::BackoffTiming RelayBackoffTiming(const RelayTiming& timing) {
  return {.first_wait = timing.first_wait, .max_wait = timing.max_wait, .healthy = timing.healthy, .jitter = 0};
}

std::string WaitText(std::chrono::milliseconds wait) {
  // 2000 gives "2s", 1500 gives "1500ms".
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

void RunRelayLoop(const ContextPtr& ctx, const RelayTiming& timing, const RelayAttempt& attempt,
                  const std::function<void(std::chrono::milliseconds, const Error&)>& on_retry) {
  net::Backoff backoff(RelayBackoffTiming(timing));
  while (!ctx->Done()) {
    auto started = std::chrono::steady_clock::now();
    auto ended = attempt(ctx);
    // Checked before the retry is reported, so a stop during an attempt ends the loop without an
    // on_retry call.
    if (ctx->Done()) return;
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // With the default timing, attempts that fail quickly wait 2, 4, 8, 16 and then 30 seconds
    // each; one that lasted 10 seconds brings the next wait back to 2.
    auto wait = backoff.Next(lasted);
    if (!ended && on_retry) on_retry(wait, ended.error());
    if (ctx->WaitFor(wait)) return;
  }
}

namespace {

// The target of a Location header, resolved against the address that answered.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto scheme_end = base.find("://");
  std::string scheme = base.substr(0, scheme_end);
  if (location.starts_with("//")) return scheme + ":" + location;
  // The search starts behind "://", whose slashes would otherwise be taken for the start of the
  // path.
  size_t authority_end = base.find_first_of("/?#", scheme_end + 3);
  std::string origin = base.substr(0, authority_end);
  if (location.starts_with("/")) return origin + location;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

struct AttemptState {
  int status = 0;
  std::string error_body;
  bool body_capped = false;
  std::optional<Error> stream_error;
};

}  // namespace

Result<> ConsumeRelay(const ContextPtr& ctx, const std::string& url, const std::string& token,
                      const RelayTiming& timing, const RelayEventReader::Handler& on_event) {
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    // The reader and the state are new for each hop, so nothing from a redirect's answer reaches
    // the next one. The callbacks below hold references to both, which therefore have to outlive
    // the Do call.
    RelayEventReader reader(on_event);
    AttemptState state;
    httpclient::Request req;
    req.url = target;
    req.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = 0ms;
    req.connect_timeout = timing.connect_timeout;
    req.ctx = ctx;
    // Has to be known before the first piece of the body: on_body chooses by it between event
    // stream and error text, and a status still 0 would count as an error.
    req.on_headers = [&](const httpclient::Response& r) { state.status = r.status; };
    req.on_body = [&](std::string_view piece) {
      if (state.status >= 200 && state.status < 300) {
        auto fed = reader.Feed(piece, ctx);
        if (!fed) state.stream_error = fed.error();
        return fed.has_value();
      }
      // Takes only what still fits: with 2000 bytes held, a piece of 100 adds 48, and the false
      // returned below then stops the transfer.
      state.error_body.append(piece.substr(0, kMaxErrorBody - state.error_body.size()));
      state.body_capped = state.error_body.size() >= kMaxErrorBody;
      return !state.body_capped;
    };
    auto res = httpclient::Do(req);
    // Comes before the look at res, because a transfer stopped by on_body may fail with an error
    // that hides the real reason.
    if (state.stream_error) return Fail(*state.stream_error);
    // A failure after the cap was reached is this function's own stop, so it goes on to the HTTP
    // error below, with the status noted from the headers.
    if (!res && !state.body_capped) return Fail(res.error());
    int status = res ? res->status : state.status;
    if (status >= 200 && status < 300) return reader.Finish();
    if (status >= 300 && status < 400 && res) {
      std::string location = str::Trim(res->Header("Location"));
      if (!location.empty()) {
        // The count starts at 0, so ten redirects are followed and the eleventh fails.
        if (redirects >= kMaxRedirects) return Fail("重定向次数过多");
        // Each new target passes NormalizeRelayURL before it is requested, since the next request
        // carries the bearer token again.
        auto next = NormalizeRelayURL(ResolveLocation(target, location));
        if (!next) return Fail(next.error());
        target = *next;
        continue;
      }
    }
    std::string body = res && state.error_body.empty() ? res->body : state.error_body;
    return Fail(fmt::format("HTTP {}: {}", status, str::Trim(body.substr(0, kMaxErrorBody))));
  }
}

}  // namespace orv::agent::session
