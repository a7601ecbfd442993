/*
 * Builds the WeCom frames that carry answers and files to a chat, and cuts text to the frame limit
 * at character boundaries. A WeComSink owns one streamed reply: Start opens it, OnEvent adds tool
 * notes from spawned tasks, and SendText closes it and sends what is left as markdown. Its frames
 * go out under send_mu_, with mu_ taken inside for the finished_ flag, so a late note sees the
 * flag and drops out. SendMedia reads a file, passes it through UploadMedia and sends the media id
 * it gets back. RegisterSenders ties these functions to the outbound registry.
 */
#include "modules/agent/wecom/replies.h"

#include <fmt/format.h>

#include <algorithm>

#include "modules/agent/channeloutbound/outbound.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"

namespace orv::agent::wecom {
namespace {

// The length of the UTF-8 character that starts at text[at], 0 when none starts there.
size_t CharLength(std::string_view text, size_t at) {
  // Unsigned, because a plain char above 0x7F may be negative and would pass the < 0x80 test as
  // ASCII.
  const auto lead = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 0xE, so three bytes. A
  // continuation byte such as 0x8D fits no pattern and gives 0.
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  // The lead byte alone proves nothing: 0xE4 followed by "AA" has the right length and is still
  // refused here.
  return str::IsValidUTF8(text.substr(at, n)) ? n : 0;
}

std::string BaseName(std::string_view path) {
  // Both separators count, so "a\b/c.png" gives "c.png"; a path that ends in one gives an empty
  // name.
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Extension(std::string_view path) {
  const std::string name = BaseName(path);
  // Looked for in the base name only, so the dot of a folder in "v1.2/readme" is not taken for an
  // extension.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : str::ToLower(name.substr(dot));
}

}  // namespace

std::string TruncateUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t n = CharLength(text, end);
    // Stops at a broken byte as well as at the limit. With limit 4 and two three-byte characters,
    // the first ends at 3 and the second would end at 6, so 3 bytes are returned.
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> SplitUTF8(std::string_view text, size_t limit) {
  std::vector<std::string> pieces;
  if (limit == 0) return pieces;
  std::string_view rest = str::TrimView(text);
  while (!rest.empty()) {
    std::string piece = TruncateUTF8(rest, limit);
    // Nothing was cut off, so rest would stay the same and the loop would not end without this
    // break.
    if (piece.empty()) break;
    // Must come before the move below, which leaves piece.size() unusable.
    rest = str::TrimView(rest.substr(piece.size()));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string DetectMediaType(std::string_view kind, std::string_view path) {
  // A known kind wins over the extension; any other kind, blank included, falls through to it.
  const std::string k = str::ToLower(str::Trim(kind));
  if (k == "file" || k == "image" || k == "video" || k == "voice") return k;
  if (k == "audio") return "voice";
  const std::string ext = Extension(path);
  if (ext.empty()) return "file";
  // The look-up gets a made-up name such as "x.png", so nothing but the extension can sway it.
  const std::string type = http::TypeByExtension("x" + ext);
  if (type.starts_with("image/")) return "image";
  if (type.starts_with("audio/")) return "voice";
  if (type.starts_with("video/")) return "video";
  return "file";
}

Json SendResult(const Json& reply) {
  // Both callers come here after Call has succeeded, which is why success is fixed at true. A
  // reply without "errcode" counts as 0.
  auto headers = reply.find("headers");
  Json result = {{"success", true},
                 {"req_id", headers == reply.end() ? "" : StringValue(*headers, "req_id")},
                 {"errcode", reply.contains("errcode") ? reply["errcode"] : Json(0)},
                 {"errmsg", StringValue(reply, "errmsg")}};
  if (auto body = reply.find("body"); body != reply.end() && !body->is_null()) result["body"] = *body;
  return result;
}

Result<> ReplyStream(const ContextPtr& ctx, Client& client, const std::string& req_id, const std::string& stream_id,
                     std::string_view content, bool finish) {
  Json body = {{"msgtype", "stream"},
               {"stream", {{"id", stream_id}, {"finish", finish}, {"content", TruncateUTF8(content, kMaxContentBytes)}}}};
  auto reply = client.Call(ctx, "aibot_respond_msg", &body, req_id);
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<Json> SendMarkdown(const ContextPtr& ctx, Client& client, const std::string& chat_id, std::string_view text) {
  if (str::Trim(chat_id).empty()) return Fail("企业微信接收会话不存在", ErrorCode::kInvalid);
  Json body = {{"chatid", chat_id},
               {"msgtype", "markdown"},
               {"markdown", {{"content", TruncateUTF8(text, kMaxContentBytes)}}}};
  auto reply = client.Call(ctx, "aibot_send_msg", &body);
  if (!reply) return Fail(reply.error());
  return SendResult(*reply);
}

Result<Json> SendMedia(const ContextPtr& ctx, Client& client, const std::string& chat_id,
                       const confined::PlacedFile& file, const std::string& kind, const std::string& caption) {
  // Tested before the file is read, so a missing chat costs neither a read nor an upload.
  if (str::Trim(chat_id).empty()) return Fail("企业微信接收会话不存在", ErrorCode::kInvalid);
  auto data = file.Read(kMaxFileBytes, "企业微信单文件发送上限为 50MB");
  if (!data) return Fail(data.error());
  const std::string type = DetectMediaType(kind, file.Name());
  auto media_id = UploadMedia(ctx, client, *data, type, file.Name());
  if (!media_id) return Fail(media_id.error());
  // The type serves twice, as the value of "msgtype" and as the key of the object with the media
  // id: "image" gives an "image" member.
  Json body = {{"chatid", chat_id}, {"msgtype", type}, {type, {{"media_id", *media_id}}}};
  auto reply = client.Call(ctx, "aibot_send_msg", &body);
  if (!reply) return Fail(reply.error());
  // The file is already in the chat, so the outcome of the caption is dropped and the answer tells
  // of the file alone.
  if (!str::Trim(caption).empty()) (void)SendMarkdown(ctx, client, chat_id, caption);
  return SendResult(*reply);
}

Result<std::string> UploadMedia(const ContextPtr& ctx, Client& client, std::string_view bytes, const std::string& type,
                                const std::string& filename) {
  // Rounds up: 524288 bytes make 1 chunk and 524289 make 2. An empty file still counts as one
  // chunk, an empty one.
  const size_t chunks = std::max<size_t>(1, (bytes.size() + kChunkBytes - 1) / kChunkBytes);
  Json init = {{"type", type},
               {"filename", filename},
               {"total_size", bytes.size()},
               {"total_chunks", chunks},
               {"md5", crypto::Md5Hex(bytes)}};
  auto started = client.Call(ctx, "aibot_upload_media_init", &init);
  if (!started) return Fail(started.error());
  // Every later frame of the upload names this id, so there is no going on without it.
  const std::string upload_id = StringValue(started->value("body", Json::object()), "upload_id");
  if (upload_id.empty()) return Fail("企业微信文件上传初始化未返回 upload_id", ErrorCode::kIO);

  const auto& waits = client.manager().options().chunk_retry_waits;
  for (size_t j = 0; j < chunks; ++j) {
    // The last piece is shorter: 600000 bytes give 524288 and then 75712. The min keeps the start
    // inside bytes, as substr throws beyond the end.
    const std::string_view piece = bytes.substr(std::min(bytes.size(), j * kChunkBytes), kChunkBytes);
    Json chunk = {{"upload_id", upload_id}, {"chunk_index", j}, {"base64_data", crypto::Base64Std(piece)}};
    constexpr int kTries = 3;
    Result<Json> sent = Fail("");
    for (int attempt = 0; attempt < kTries; ++attempt) {
      sent = client.Call(ctx, "aibot_upload_media_chunk", &chunk);
      if (sent) break;
      // After the last try this continue ends the loop. When there are fewer waits than retries,
      // the retries left over go out at once.
      if (attempt + 1 == kTries || static_cast<size_t>(attempt) >= waits.size()) continue;
      if (const auto& observe = client.manager().options().on_wait) observe("chunk", waits[attempt]);
      // A true result means the context ended during the wait, so the upload is given up instead
      // of tried again.
      if (ctx->WaitFor(waits[attempt])) return Fail(ctx->Err(), ErrorCode::kCancelled);
    }
    // Reached with a failure once all tries are spent. The message counts chunks from 1, while
    // chunk_index counts from 0.
    if (!sent)
      return Fail(Wrap(fmt::format("企业微信文件第 {} 个分片上传失败", j + 1), sent.error()));
  }

  Json finish = {{"upload_id", upload_id}};
  // Comes after the last chunk has been accepted; its reply holds the media id that SendMedia puts
  // into the message.
  auto finished = client.Call(ctx, "aibot_upload_media_finish", &finish);
  if (!finished) return Fail(finished.error());
  const std::string media_id = StringValue(finished->value("body", Json::object()), "media_id");
  if (media_id.empty()) return Fail("企业微信文件上传完成后未返回 media_id", ErrorCode::kIO);
  return media_id;
}

// ---- the reply sink ----------------------------------------------------------

WeComSink::WeComSink(std::shared_ptr<Client> client, std::string req_id, std::string chat_id, std::string stream_id)
    : client_(std::move(client)),
      req_id_(std::move(req_id)),
      chat_id_(std::move(chat_id)),
      stream_id_(std::move(stream_id)) {}

ContextPtr WeComSink::FrameContext() const {
  // Made anew for each frame, so each has the full stream_timeout, and built on the manager's base
  // context, not on that of the run.
  return Context::WithTimeout(client_->manager().base(), client_->manager().options().stream_timeout);
}

Result<> WeComSink::Start() {
  // Held until the placeholder is answered, so a note that is spawned meanwhile goes out after it.
  std::lock_guard send(send_mu_);
  return ReplyStream(FrameContext(), *client_, req_id_, stream_id_, kPlaceholder, false);
}

void WeComSink::OnEvent(const contract::Event& event) {
  const std::string type = StringValue(event, "type");
  if (type != "tool_call_started" && type != "tool_use_done") return;
  const std::string name = FirstNonEmpty({StringValue(event, "tool_name"), StringValue(event, "name"), "工具"});
  {
    std::lock_guard lock(mu_);
    // Only the note before is compared: calls of A, A, B, A give three notes. Test and update
    // share one lock, so two equal events at once give one note.
    if (name == last_tool_) return;
    last_tool_ = name;
  }
  // The run never waits for the network: the note goes out on a task of its own.
  client_->manager().Spawn([self = shared_from_this(), name] {
    // The captured self keeps the sink alive until this task is done, even if the run has let go
    // of it.
    std::lock_guard send(self->send_mu_);
    {
      std::lock_guard lock(self->mu_);
      // Looked at after send_mu_ is won: a note that waited behind the final answer finds the flag
      // set and is not written to a closed stream.
      if (self->finished_) return;
    }
    (void)ReplyStream(self->FrameContext(), *self->client_, self->req_id_, self->stream_id_,
                      "正在处理\n\n当前正在调用：`" + name + "`", false);
  });
}

Result<> WeComSink::SendText(const ContextPtr& ctx, const std::string& text) {
  std::lock_guard send(send_mu_);
  {
    std::lock_guard lock(mu_);
    // Set before anything is sent and not taken back on failure, so EnsureFinished will not send a
    // second answer after a failed one.
    finished_ = true;
  }
  std::vector<std::string> pieces = SplitUTF8(text, kMaxContentBytes);
  // A blank text still needs a frame with finish set, or the stream would stay open on the
  // placeholder.
  if (pieces.empty()) pieces.emplace_back(kTurnEnded);
  size_t first_plain = 1;
  // With three pieces, an accepted frame leaves pieces 1 and 2 for markdown; a refused one makes
  // the loop start at 0 and send all three.
  if (!ReplyStream(ctx, *client_, req_id_, stream_id_, pieces[0], true)) first_plain = 0;
  for (size_t i = first_plain; i < pieces.size(); ++i)
    if (auto sent = SendMarkdown(ctx, *client_, chat_id_, pieces[i]); !sent) return Fail(sent.error());
  return Ok();
}

Result<> WeComSink::EnsureFinished(const std::string& text) {
  {
    // Released before SendText, which takes send_mu_ and then mu_. Keeping it would lock mu_ twice
    // on one thread and turn the lock order round.
    std::lock_guard lock(mu_);
    if (finished_) return Ok();
  }
  return SendText(client_->manager().base(), text);
}

Result<Json> Manager::SendText(const ContextPtr& ctx, const model::Channel& channel, const std::string& chat_id,
                               const std::string& content) {
  auto client = ClientFor(channel);
  if (!client) return Fail(client.error());
  return SendMarkdown(ctx, **client, chat_id, content);
}

// ---- the outbound senders ----------------------------------------------------

void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager) {
  // The sender holds ctx and manager by reference, so both must outlive the registration.
  channeloutbound::Register(ctx, "wecom", [&ctx, &manager](const ContextPtr& run, const channeloutbound::Request& r) -> Result<Json> {
    // Only a channel of the session's owner, of this kind.
    auto channel = channeloutbound::BoundChannel(*ctx.db, r.session);
    if (!channel || channel->channel_type != "wecom")
      return Fail("当前会话没有可用的企业微信渠道", ErrorCode::kNotFound);
    auto client = manager.ClientFor(*channel);
    if (!client) return Fail(client.error());
    const Json config = r.session.Config();
    // The first key that is set names the chat. When all are blank, SendMedia refuses the target
    // before it reads the file.
    const std::string target = FirstNonEmpty(
        {StringValue(config, "wecom_chat_id"), StringValue(config, "peer_id"), StringValue(config, "receive_id")});
    return SendMedia(run, **client, target, r.file, r.kind, r.caption);
  });
  // Here, as for the media sender below, the request brings channel and target itself, so the
  // session is not consulted.
  channeloutbound::RegisterText(ctx, "wecom", [&manager](const ContextPtr& run, const channeloutbound::TextRequest& r) {
    return manager.SendText(run, r.channel, r.target_id, r.content);
  });
  channeloutbound::RegisterMedia(ctx, "wecom", [&manager](const ContextPtr& run, const channeloutbound::MediaRequest& r) -> Result<Json> {
    auto client = manager.ClientFor(r.channel);
    if (!client) return Fail(client.error());
    return SendMedia(run, **client, r.target_id, r.file, r.kind, r.caption);
  });
}

}  // namespace orv::agent::wecom
