/*
 * Turns QQ chat events into inbound messages for an orchestrator and carries text, streams and
 * files back. MakeEventHandler picks the direct or group path by event type; each path builds a
 * QQSink for one received message and hands it to Orchestrator::Handle. In a private chat the sink
 * gathers answer pieces in text_ and sends the growing text as chunks of one stream message, while
 * a group gets a single plain message. RegisterSenders serves sends that don't come from a
 * received event, and its file sends go through SendMedia.
 */
#include "modules/agent/qq/messages.h"

#include "modules/agent/channeloutbound/outbound.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::agent::qq {
namespace {

// A missing key, a null value and a parent that isn't an object all give "", so callers chain
// lookups and test only the final text. The value is trimmed, which makes this unfit for streamed
// pieces.
std::string Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : str::Trim(TextForm(*it));
}

// The reference points into object or to the shared null, so object must outlive it; never pass a
// temporary and keep the result.
const Json& Child(const Json& object, std::string_view key) {
  static const Json kNull;  // immutable
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

void RemoveAll(std::string& text, const std::string& tag) {
  // An empty tag is found at every position and erasing it removes nothing, so the loop below
  // would never end.
  if (tag.empty()) return;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) text.erase(at, tag.size());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "<@", an optional "!", one or more characters other than ">", ">", and the blanks after it.
std::string RemoveMentionTags(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // With "<@!abc>  hi", j is 3 and close is 6; copying resumes at 9, after the two blanks, and
    // leaves "hi". "<@>" has close equal to j and no '>' gives npos; both stay in the text as
    // ordinary characters.
    if (text.compare(i, 2, "<@") == 0) {
      size_t j = i + 2;
      if (j < text.size() && text[j] == '!') ++j;
      size_t close = text.find('>', j);
      if (close != std::string::npos && close > j) {
        i = close + 1;
        while (i < text.size() && IsSpace(text[i])) ++i;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The extension comes lower-cased with its dot: "a/B.PNG" gives ".png". A dot before the last
// slash belongs to a directory, so "v1.2/readme" gives "".
std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return str::ToLower(path.substr(dot));
}

ContextPtr Background() { return Context::Background(); }

}  // namespace

std::string MessageText(const Json& d, const std::string& app_id) {
  std::string content = Member(d, "content");
  RemoveAll(content, "<@!" + app_id + ">");
  RemoveAll(content, "<@" + app_id + ">");
  // The bot's own tags were cut without the blank that follows them, as in "<@!7> hi", so the trim
  // has to come after all removals.
  content = str::Trim(RemoveMentionTags(content));
  std::string out = content;
  const Json& attachments = Child(d, "attachments");
  if (attachments.is_array())
    for (const auto& a : attachments) {
      std::string url = Member(a, "url");
      // An attachment without a link is skipped. A message with only attachments starts with the
      // first attachment line, since the newline is added only when out already has text.
      if (url.empty()) continue;
      std::string name = Member(a, "filename");
      if (name.empty()) name = Member(a, "content_type");
      if (name.empty()) name = "附件";
      if (!out.empty()) out += "\n";
      out += "收到附件 " + name + "：" + url;
    }
  return out;
}

int FileType(const std::string& kind, const std::string& path) {
  // A known kind wins over the name, so "file" with photo.png gives 4. An unknown or blank kind
  // falls through to the extension.
  const std::string k = str::ToLower(str::Trim(kind));
  if (k == "image") return 1;
  if (k == "video") return 2;
  if (k == "voice" || k == "audio") return 3;
  if (k == "file") return 4;
  const std::string ext = Extension(path);
  if (ext.empty()) return 4;
  const std::string type = http::TypeByExtension("x" + ext);
  if (type.starts_with("image/")) return 1;
  if (type.starts_with("video/")) return 2;
  if (type.starts_with("audio/")) return 3;
  return 4;
}

// Sending takes two POSTs under the same base path: the upload answers with a file_info, and the
// message then refers to it. An error at any step is returned at once, and nothing is retried
// here.
Result<Json> SendMedia(const ContextPtr& ctx, Client& client, const std::string& scope, const std::string& target,
                       const std::string& message_id, const confined::PlacedFile& file, const std::string& kind,
                       const std::string& caption) {
  if (str::Trim(target).empty()) return Fail("当前 QQ 会话缺少接收目标", ErrorCode::kInvalid);
  // The cap applies before encoding. Base64 adds a third, so a full 20 MiB file becomes about 28
  // million characters in the upload body, all held in memory.
  auto data = file.Read(kMaxFileBytes, "QQ 单文件发送上限为 20MB");
  if (!data) return Fail(data.error());

  const int file_type = FileType(kind, file.Name());
  Json upload = {{"file_type", file_type}, {"srv_send_msg", false}, {"file_data", crypto::Base64Std(*data)}};
  if (file_type == 4) upload["file_name"] = file.Name();
  auto token = client.Token(ctx);
  if (!token) return Fail(token.error());
  // Only the exact scope "group" selects the group path; any other value is treated as a user.
  const std::string base = (scope == "group" ? "/v2/groups/" : "/v2/users/") + target;
  auto uploaded = client.Call(ctx, "POST", base + "/files", *token, &upload);
  if (!uploaded) return Fail(uploaded.error());
  const std::string file_info = Member(*uploaded, "file_info");
  // Without file_info the message would have nothing to refer to, so a successful call lacking it
  // still counts as a failure.
  if (file_info.empty()) return Fail("QQ 文件上传成功但未返回 file_info", ErrorCode::kIO);

  Json message = {{"msg_type", 7}, {"media", {{"file_info", file_info}}}, {"msg_seq", RandomSeq()}};
  if (auto text = str::Trim(caption); !text.empty()) message["content"] = text;
  if (!message_id.empty()) message["msg_id"] = message_id;
  return client.Call(ctx, "POST", base + "/messages", *token, &message);
}

// ---- the reply sink ----------------------------------------------------------

QQSink::QQSink(Manager& manager, std::shared_ptr<Client> client, std::string scope, std::string target,
               std::string message_id)
    : manager_(manager),
      client_(std::move(client)),
      scope_(std::move(scope)),
      target_(std::move(target)),
      message_id_(std::move(message_id)),
      seq_(RandomSeq()) {}

// Collects the pieces of a private chat's answer and starts a live flush when none is pending and
// the interval has passed. With 500 ms, a first piece at 0 flushes at once; if that ends at 100, a
// piece at 200 is only stored and one at 600 sends both.
void QQSink::OnEvent(const contract::Event& event) {
  if (scope_ != "c2c") return;
  const std::string type = Member(event, "type");
  std::string piece;
  // TextForm keeps the blanks and newlines at a piece's edges, which Member would trim, running
  // words together.
  if (type == "text_token") piece = TextForm(Child(event, "token"));
  else if (type == "message_delta") piece = TextForm(Child(event, "delta"));
  if (piece.empty()) return;
  std::lock_guard lock(mu_);
  text_ += piece;
  const auto now = std::chrono::steady_clock::now();
  if (flushing_ || (last_flush_ && now - *last_flush_ < manager_.options().stream_interval)) return;
  flushing_ = true;
  // The task holds its own reference, so the sink outlives the handler that made it; this needs a
  // sink owned by a shared_ptr. When Spawn refuses, the flag is cleared, or no later piece could
  // start a flush.
  if (!manager_.Spawn([self = shared_from_this()] { (void)self->Flush(false); })) flushing_ = false;
}

// A private reply to a known message ends its stream with the complete text. Everything else goes
// out as one ordinary message.
Result<> QQSink::SendText(const ContextPtr& ctx, const std::string& text) {
  if (scope_ == "c2c" && !message_id_.empty()) {
    {
      // The finished text replaces the collected pieces rather than adding to them. The lock must
      // end with this block because Flush takes mu_ again.
      std::lock_guard lock(mu_);
      text_ = text;
    }
    return Flush(true);
  }
  auto sent = client_->SendTextMessage(ctx, scope_, target_, message_id_, text);
  if (!sent) return Fail(sent.error());
  return Ok();
}

// Each chunk carries the whole text so far, so a lost one needs no repair.
Result<> QQSink::Flush(bool final) {
  // Held through the network call, so chunks go out in index order and each sees the stream id an
  // earlier one stored. mu_ is taken only for short copies, which lets OnEvent go on collecting
  // meanwhile.
  std::lock_guard flush(flush_mu_);
  std::string text, stream_id;
  int index = 0;
  {
    std::lock_guard lock(mu_);
    text = text_;
    // The index is used up even when the call fails, so no two chunks share one.
    index = next_index_++;
    stream_id = stream_id_;
  }
  Result<Json> sent = Fail("");
  auto token = client_->Token(Background());
  if (!token) {
    sent = Fail(token.error());
  } else {
    // Across a sink's chunks msg_seq stays the same while index rises; input_state is 10 on the
    // final chunk and 1 on the others.
    Json chunk = {{"input_mode", "replace"},
                  {"input_state", final ? 10 : 1},
                  {"content_type", "markdown"},
                  {"content_raw", text},
                  {"event_id", message_id_},
                  {"msg_id", message_id_},
                  {"msg_seq", seq_},
                  {"index", index}};
    // Until a chunk has succeeded there is no id to send; the first answer's "id" then ties all
    // later chunks to the same stream message.
    if (!stream_id.empty()) chunk["stream_msg_id"] = stream_id;
    sent = client_->Call(Background(), "POST", "/v2/users/" + target_ + "/stream_messages", *token, &chunk);
  }
  {
    std::lock_guard lock(mu_);
    if (sent && stream_id_.empty()) stream_id_ = Member(*sent, "id");
    // Set after failures too, so the interval counts from the end of an attempt and a failing
    // service isn't called for each piece.
    last_flush_ = std::chrono::steady_clock::now();
    flushing_ = false;
  }
  // If the final chunk or its token fails, the whole text is sent as an ordinary message. A failed
  // live chunk only returns its error, which OnEvent's task drops, as the next chunk repeats the
  // text.
  if (!sent && final) {
    auto fallback = client_->SendTextMessage(Background(), scope_, target_, message_id_, text);
    if (!fallback) return Fail(fallback.error());
    return Ok();
  }
  if (!sent) return Fail(sent.error());
  return Ok();
}

// ---- chat events -------------------------------------------------------------

namespace {

// The same three keys are read from the session's config by the first sender in RegisterSenders;
// rename them in both places.
Json Metadata(const std::string& scope, const std::string& target, const std::string& id) {
  return {{"qq_scope", scope}, {"qq_target_id", target}, {"qq_message_id", id}};
}

void HandleDirect(channelcore::Orchestrator& orchestrator, Manager& manager, const std::shared_ptr<Client>& client,
                  const Json& d) {
  const std::string id = Member(d, "id");
  const std::string user = Member(Child(d, "author"), "user_openid");
  // Without an id or a sender there is nothing to reply to, so the event is dropped silently.
  if (id.empty() || user.empty()) return;
  auto sink = std::make_shared<QQSink>(manager, client, "c2c", user, id);
  channelcore::InboundMessage m;
  m.channel_id = static_cast<uint64_t>(client->channel_id());
  m.platform = "qq";
  m.peer_type = "direct";
  m.peer_id = user;
  m.sender_id = user;
  m.sender_name = "QQ用户";
  m.message_id = id;
  m.text = MessageText(d, client->app_id());
  m.mentioned = true;
  m.received_at = Time::Now();
  m.metadata = Metadata("c2c", user, id);
  auto handled = orchestrator.Handle(manager.base(), sink.get(), m);
  if (handled.error)
    log::Printf("[QQ] 处理私聊消息失败 channel_id={} message_id={} err={}", client->channel_id(), id,
                handled.error->message);
}

void HandleGroup(channelcore::Orchestrator& orchestrator, Manager& manager, const std::shared_ptr<Client>& client,
                 const std::string& type, const Json& d) {
  const std::string id = Member(d, "id");
  const std::string group = Member(d, "group_openid");
  const Json& author = Child(d, "author");
  if (id.empty() || group.empty()) return;
  // Messages from authors marked as bots are ignored, which keeps bots from answering one another
  // without end. Only a JSON true counts, not the text "true".
  if (const Json& bot = Child(author, "bot"); bot.is_boolean() && bot.get<bool>()) return;
  // The bot counts as addressed by the event type alone, or by a mention that has is_you true or
  // carries its app id.
  bool addressed = type == "GROUP_AT_MESSAGE_CREATE";
  if (const Json& mentions = Child(d, "mentions"); mentions.is_array())
    for (const auto& mention : mentions) {
      const Json& is_you = Child(mention, "is_you");
      if ((is_you.is_boolean() && is_you.get<bool>()) || Member(mention, "id") == client->app_id()) addressed = true;
    }
  std::string sender = Member(author, "username");
  if (sender.empty()) sender = "群成员";
  auto sink = std::make_shared<QQSink>(manager, client, "group", group, id);
  channelcore::InboundMessage m;
  m.channel_id = static_cast<uint64_t>(client->channel_id());
  m.platform = "qq";
  m.peer_type = "group";
  m.peer_id = group;
  m.sender_id = Member(author, "member_openid");
  m.sender_name = sender;
  m.conversation_name = "QQ群聊";
  m.message_id = id;
  m.text = MessageText(d, client->app_id());
  // With "require_mention" unset or true, the flag tells whether the bot was addressed; with
  // false, every group message passes as a mention.
  m.mentioned = ConfigBool(client->config(), "require_mention", true) ? addressed : true;
  m.received_at = Time::Now();
  m.metadata = Metadata("group", group, id);
  auto handled = orchestrator.Handle(manager.base(), sink.get(), m);
  if (handled.error)
    log::Printf("[QQ] 处理群消息失败 channel_id={} message_id={} err={}", client->channel_id(), id,
                handled.error->message);
}

// A blank target type means a private chat; other values pass through trimmed and unchecked.
std::string Scope(const std::string& target_type) {
  std::string scope = str::Trim(target_type);
  return scope.empty() ? "c2c" : scope;
}

}  // namespace

EventHandler MakeEventHandler(const ::orv::contract::ModuleContext& ctx, Manager& manager) {
  // The handler is a copyable std::function, so its copies share this one orchestrator. The
  // manager is held by reference and must outlive them.
  auto orchestrator = std::make_shared<channelcore::Orchestrator>(ctx);
  return [orchestrator, &manager](const std::shared_ptr<Client>& client, const std::string& type, const Json& d) {
    if (!d.is_object()) return;
    if (type == "C2C_MESSAGE_CREATE") HandleDirect(*orchestrator, manager, client, d);
    else if (type == "GROUP_MESSAGE_CREATE" || type == "GROUP_AT_MESSAGE_CREATE")
      HandleGroup(*orchestrator, manager, client, type, d);
  };
}

// The lambdas keep references to ctx and manager, so both must outlive the registry entries. The
// first sender finds channel and target through the session, while the other two get them in the
// request.
void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager) {
  channeloutbound::Register(ctx, "qq", [&ctx, &manager](const ContextPtr& run, const channeloutbound::Request& r) -> Result<Json> {
    auto channel = channeloutbound::BoundChannel(*ctx.db, r.session);
    if (!channel || channel->channel_type != "qq") return Fail("当前会话没有可用的 QQ 渠道", ErrorCode::kNotFound);
    // No gateway connection is needed: ClientFor falls back to a REST-only client.
    auto client = manager.ClientFor(*channel);
    if (!client) return Fail(client.error());
    const Json config = r.session.Config();
    return SendMedia(run, **client, Member(config, "qq_scope"), Member(config, "qq_target_id"),
                     Member(config, "qq_message_id"), r.file, r.kind, r.caption);
  });
  channeloutbound::RegisterText(ctx, "qq", [&manager](const ContextPtr& run, const channeloutbound::TextRequest& r) {
    return manager.SendText(run, r.channel, Scope(r.target_type), r.target_id, r.message_id, r.content);
  });
  channeloutbound::RegisterMedia(ctx, "qq", [&manager](const ContextPtr& run, const channeloutbound::MediaRequest& r) -> Result<Json> {
    auto client = manager.ClientFor(r.channel);
    if (!client) return Fail(client.error());
    return SendMedia(run, **client, Scope(r.target_type), r.target_id, r.message_id, r.file, r.kind, r.caption);
  });
}

}  // namespace orv::agent::qq
