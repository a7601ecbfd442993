// The receive side of a connected Weixin channel: the long-poll loop, its cursor, and each
// received message as a turn of the orchestrator with a Weixin reply path.
#include <fmt/format.h>

#include "modules/agent/weixin/manager.h"
#include "modules/agent/weixin/sink.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::weixin {
namespace {

// The errcode on which Run ends the loop for good; other failures are retried after a wait.
constexpr int64_t kLoginGone = -14;

// Null when the parent is no object, the key is absent or its value is no object. The pointer
// reaches into the parent and is good only while the parent lives unchanged.
const Json* Object(const Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// Gives the text of one item, or "" for an unknown type or an item with nothing to say;
// MessageText drops the empty ones. A missing "type" reads as 0 and so lands in the default case.
std::string ItemLine(const Json& item) {
  const Json empty = Json::object();
  switch (IntValue(item, "type")) {
    case 1: {
      const Json* text = Object(item, "text_item");
      return text ? StringValue(*text, "text") : "";
    }
    case 2: {
      // An image without its image_item still makes a line: the suffix of the empty object is "",
      // so only the fixed words remain.
      const Json* image = Object(item, "image_item");
      return "发送了一张微信图片" + MediaURLSuffix(image ? *image : empty);
    }
    case 3: {
      const Json* voice = Object(item, "voice_item");
      std::string text = voice ? StringValue(*voice, "text") : "";
      // The service's transcript is used when there is one; without it the turn still learns that
      // a voice message came.
      return text.empty() ? "发送了一条微信语音" : "发送了微信语音：" + text;
    }
    case 4: {
      const Json* file = Object(item, "file_item");
      if (!file) return "";
      std::string name = StringValue(*file, "file_name");
      if (name.empty()) name = "未命名文件";
      const Json* media = Object(*file, "media");
      return "发送了微信文件：" + name + MediaURLSuffix(media ? *media : empty);
    }
    case 5: {
      const Json* video = Object(item, "video_item");
      return "发送了一个微信视频" + MediaURLSuffix(video ? *video : empty);
    }
    default: return "";
  }
}

}  // namespace

// The nested media.full_url wins over the object's own "url". The full-width colon is part of the
// suffix, so a caller can append the result unchecked even when there is no address.
std::string MediaURLSuffix(const Json& object) {
  if (const Json* media = Object(object, "media"))
    if (std::string url = StringValue(*media, "full_url"); !url.empty()) return "：" + url;
  if (std::string url = StringValue(object, "url"); !url.empty()) return "：" + url;
  return "";
}

std::string MessageText(const Json& items) {
  std::vector<std::string> lines;
  if (items.is_array())
    for (const auto& item : items)
      if (std::string line = ItemLine(item); !line.empty()) lines.push_back(std::move(line));
  return str::Join(lines, "\n");
}

// The id as its digits: a whole number is kept as an integer by the JSON reader (never a
// floating-point value); a text is taken when it holds a number.
std::string MessageIdText(const Json& message) {
  if (!message.is_object()) return "";
  auto it = message.find("message_id");
  if (it == message.end()) return "";
  // Unsigned is tested first because an unsigned value also passes is_number_integer, and an id
  // above the int64_t maximum would come out negative from the branch below.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return json::Dump(*it);
  if (it->is_string()) {
    const std::string text = str::Trim(it->get<std::string>());
    auto parsed = json::Parse(text);
    // The trimmed text itself is returned, not the parsed number, so no digit is lost to a
    // conversion. "123" passes; "abc" does not parse and gives "".
    if (parsed && parsed->is_number()) return text;
  }
  return "";
}

// ---- Client --------------------------------------------------------------------

Client::Client(Manager& manager, model::Channel channel, Json config, ContextPtr ctx)
    : manager_(manager), channel_(std::move(channel)), ctx_(std::move(ctx)), config_(std::move(config)) {}

// Returns a copy, so callers can read several keys and make a request without holding the lock
// that the Persist methods write under.
Json Client::Config() const {
  std::shared_lock lock(mu_);
  return config_;
}

bool Client::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

void Client::SetRunning(bool running) {
  std::unique_lock lock(mu_);
  running_ = running;
}

// Runs under the manager's base context, not the client's own: Disconnect cancels the client's
// context before it sends the stop notice. The outcome is ignored, so a failed notice stops
// nothing.
void Client::Notify(std::string_view path) {
  const Json config = Config();
  (void)manager_.Request(Context::WithTimeout(manager_.base(), manager_.options().notice_timeout),
                         {.base_url = StringValue(config, "base_url"),
                          .path = std::string(path),
                          .bot_token = StringValue(config, "bot_token"),
                          .body = Json::object(),
                          .base_info = true});
}

void Client::Run() {
  // Clears the running flag on every way out of Run, so the early returns below need no cleanup of
  // their own.
  struct Stopped {
    Client& c;
    ~Stopped() { c.SetRunning(false); }
  } stopped{*this};
  SetRunning(true);
  Notify("ilink/bot/msg/notifystart");
  // Polling resumes at the stored cursor; after a fresh link Confirm has set it to "", so the
  // first poll then sends an empty one.
  std::string cursor = StringValue(Config(), "get_updates_buf");
  int failures = 0;
  while (!ctx_->Done()) {
    const Json config = Config();
    // With map_answer off, an answer with a nonzero ret comes back whole and its errcode can be
    // read here; otherwise Request would reduce it to an error text.
    auto answer = manager_.Request(ctx_, {.base_url = StringValue(config, "base_url"),
                                          .path = "ilink/bot/getupdates",
                                          .bot_token = StringValue(config, "bot_token"),
                                          .body = Json{{"get_updates_buf", cursor}},
                                          .base_info = true,
                                          .map_answer = false});
    // Must come before the ret check, which would count this answer as an ordinary failure and
    // poll on with the same token. The client stays registered, but Running turns false.
    if (answer && IntValue(*answer, "errcode") == kLoginGone) {
      log::Printf("[Weixin] 登录状态已失效 channel_id={} err={}", channel_.id, StringValue(*answer, "errmsg"));
      return;
    }
    // Brings both kinds of failure, no answer at all and an answer with a nonzero ret, into one
    // retry path.
    std::optional<Error> failed;
    if (!answer) failed = answer.error();
    else if (int64_t ret = IntValue(*answer, "ret"); ret != 0)
      failed = Error{0, fmt::format("ret={} errcode={} {}", ret, IntValue(*answer, "errcode"),
                                    StringValue(*answer, "errmsg")), ErrorCode::kIO};
    if (failed) {
      // A cancelled context makes the pending request fail too; that is a normal end and is
      // neither counted nor logged.
      if (ctx_->Done()) return;
      ++failures;
      log::Printf("[Weixin] 长轮询失败 channel_id={} failures={} err={}", channel_.id, failures, failed->message);
      const auto& o = manager_.options();
      // The first and second failure in a row wait poll_retry, the third and later ones
      // poll_retry_long. A true result from Wait ends the loop.
      if (manager_.Wait(ctx_, failures < 3 ? o.poll_retry : o.poll_retry_long)) return;
      continue;
    }
    // An answer without a cursor keeps the current one, and an unchanged cursor costs no database
    // write.
    if (std::string next = StringValue(*answer, "get_updates_buf"); !next.empty() && next != cursor) {
      cursor = next;
      PersistCursor(cursor);
    }
    if (auto msgs = answer->find("msgs"); msgs != answer->end() && msgs->is_array())
      for (const auto& message : *msgs)
        manager_.Spawn([self = shared_from_this(), message] { self->HandleMessage(message); });
    failures = 0;
  }
}

void Client::HandleMessage(const Json& message) {
  const std::string from = StringValue(message, "from_user_id");
  // A message that is not a JSON object reads as type 0 and leaves here, so the find below always
  // works on an object.
  if (IntValue(message, "message_type") != 1 || from.empty()) return;
  auto items = message.find("item_list");
  const std::string text = items != message.end() ? MessageText(*items) : "";
  // Without readable text no turn starts and the context token is not stored either.
  if (text.empty()) return;
  const std::string context_token = StringValue(message, "context_token");
  PersistContextToken(from, context_token);

  // The sink is a local handed to Handle by address, so it is valid only until this method
  // returns.
  WeixinSink sink(manager_, shared_from_this(), from, context_token, crypto::RandomUUID());
  channelcore::InboundMessage m;
  m.channel_id = static_cast<uint64_t>(channel_.id);
  m.platform = "weixin";
  m.peer_type = "direct";
  m.peer_id = from;
  m.sender_id = from;
  m.sender_name = "微信用户";
  m.message_id = MessageIdText(message);
  m.text = text;
  m.mentioned = true;
  m.metadata = {{"weixin_user_id", from}, {"weixin_context_token", context_token}};
  // A disconnect does not end the turn; only the module's stop does.
  auto handled = manager_.orchestrator().Handle(manager_.base(), &sink, m);
  if (handled.error)
    log::Printf("[Weixin] 处理消息失败 channel_id={} message_id={} err={}", channel_.id, m.message_id,
                handled.error->message);
}

// Each write changes its own key on the stored row in one immediate transaction, so the
// channel's other keys (a route's edit, the sealed token) stay as stored. The client's copy
// follows under its lock, held through the write so an older value never lands after a newer.
void Client::PersistCursor(const std::string& cursor) {
  std::unique_lock lock(mu_);
  // The client's copy holds the opened bot token, so it must not be written back whole; only the
  // cursor goes to the row.
  config_["get_updates_buf"] = cursor;
  (void)db::UpdateJSONColumn(*manager_.module().db, "agent_channels", "config_json", channel_.id,
                             [&](Json& stored) -> Result<> {
                               stored["get_updates_buf"] = cursor;
                               return Ok();
                             });
}

void Client::PersistContextToken(const std::string& user_id, const std::string& token) {
  // A message without a token leaves the user's earlier one in place.
  if (token.empty()) return;
  std::unique_lock lock(mu_);
  auto set = [&](Json& config) {
    // A value of another kind is replaced first, since setting a key on a text or number would
    // throw. The same lambda serves both copies, which keeps their shape alike.
    if (!config.contains("context_tokens") || !config["context_tokens"].is_object())
      config["context_tokens"] = Json::object();
    // One token per user, the newest winning: with {"u1":"a"} stored, a message from u2 with token
    // b gives {"u1":"a","u2":"b"}.
    config["context_tokens"][user_id] = token;
  };
  set(config_);
  (void)db::UpdateJSONColumn(*manager_.module().db, "agent_channels", "config_json", channel_.id,
                             [&](Json& stored) -> Result<> {
                               set(stored);
                               return Ok();
                             });
}

}  // namespace orv::agent::weixin
