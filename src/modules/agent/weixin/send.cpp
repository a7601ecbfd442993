// What goes to a Weixin user: the reply path of a turn, texts, and files enciphered with
// AES-128-ECB under a key made for that one send and uploaded to the media CDN; and the three
// "weixin" senders of the outbound registry.
#include <fmt/format.h>

#include "common/secret/secret.h"
#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/weixin/sink.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::weixin {
namespace {

// The upload's result arrives in a response header, so the body is of no use here and is capped at
// 64 * 1024 = 65536 bytes.
constexpr size_t kMaxCDNAnswerBytes = 64 << 10;

// Two lower-case digits per byte, high half first: the byte 0xAF gives "af", so 16 random bytes
// become 32 characters.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The extension from the last "." after the last "/" or "\", dot included; "" without one.
std::string Extension(std::string_view path) {
  // Both separators count: "dir.d/file" has its slash at 5 and its last dot at 3, so it has no
  // extension, while "a.tar.GZ" gives ".gz".
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return str::ToLower(path.substr(dot));
}

// {"msg": …} of one message with one item to a user; its "client_id" beside it.
std::pair<Json, std::string> Message(const std::string& user_id, const std::string& context_token, Json item,
                                     const std::string& run_id = "") {
  // The id is made here, not taken from the service's answer; SendTextWith and SendMedia hand it
  // back as "message_id".
  std::string client_id = "orvane-" + crypto::RandomUUID();
  // A blank context token goes out as JSON null rather than as an empty text; any other token is
  // sent untrimmed.
  Json msg = {{"from_user_id", ""},
              {"to_user_id", user_id},
              {"client_id", client_id},
              {"message_type", 2},
              {"message_state", 2},
              {"item_list", Json::array({std::move(item)})},
              {"context_token", str::TrimView(context_token).empty() ? Json(nullptr) : Json(context_token)}};
  // Only the tool-progress items of WeixinSink pass a run id; for texts and files the key is left
  // out altogether.
  if (!run_id.empty()) msg["run_id"] = run_id;
  return {Json{{"msg", std::move(msg)}}, std::move(client_id)};
}

// Addresses a body from Message with the config's base and token. "map_answer" keeps its default
// of true, so Request itself fails on a non-zero "ret" and callers need to look only at the
// Result.
ILinkCall SendCall(const Json& config, Json body) {
  return {.base_url = StringValue(config, "base_url"),
          .path = "ilink/bot/sendmessage",
          .bot_token = StringValue(config, "bot_token"),
          .body = std::move(body),
          .base_info = true};
}

}  // namespace

// A recognised kind wins over the file name. Any other kind, blank included, is decided by the
// extension, and what is neither image nor video goes as a file. The two numbers of a pair belong
// together: the first goes into the upload request, the second into the message.
MediaType WeixinMediaType(std::string_view kind, std::string_view path) {
  const std::string k = str::ToLower(str::Trim(kind));
  if (k == "image") return {1, 2};
  if (k == "video") return {2, 5};
  if (k == "file") return {3, 4};
  const std::string ext = Extension(path);
  // The extension is hung on a dummy stem for the lookup: "photo.PNG" is looked up as "x.png".
  const std::string type = ext.empty() ? "" : http::TypeByExtension("x" + ext);
  if (type.starts_with("image/")) return {1, 2};
  if (type.starts_with("video/")) return {2, 5};
  return {3, 4};
}

Result<std::string> EncryptAESECB(std::string_view plain, std::string_view key) {
  if (key.size() != 16) return Fail("微信文件加密密钥长度无效", ErrorCode::kInvalid);
  // Padding adds 1 to 16 bytes, a full block when the length is already a multiple of 16: 100
  // bytes become 112, 16 become 32, and an empty text becomes 16.
  return crypto::AesEcb(crypto::Cipher::kEncrypt, key, crypto::PadPkcs7(plain, 16));
}

// ---- texts ---------------------------------------------------------------------------

Result<Json> Manager::SendTextWith(const ContextPtr& ctx, const Json& config, const std::string& user_id,
                                   const std::string& context_token, const std::string& text) {
  auto [body, client_id] = Message(user_id, context_token, {{"type", 1}, {"text_item", {{"text", text}}}});
  Json result = {{"message_id", client_id}};
  // The id was fixed before the call but reaches the caller only when Request succeeds; on failure
  // the caller gets the error alone.
  auto sent = Request(ctx, SendCall(config, std::move(body)));
  if (!sent) return Fail(sent.error());
  return result;
}

// ---- files ----------------------------------------------------------------------------

Result<Json> Manager::SendMedia(const ContextPtr& ctx, const Json& config, const std::string& user_id,
                                const std::string& context_token, const confined::PlacedFile& file,
                                const std::string& kind, const std::string& caption) {
  // Checked first, so that nothing is read, enciphered or uploaded for a message that has no
  // receiver.
  if (str::TrimView(user_id).empty()) return Fail("当前微信会话缺少接收用户", ErrorCode::kInvalid);
  // The whole file is held in memory, and then its ciphertext as well, so the size limit also
  // bounds what one send takes up.
  auto plain = file.Read(kMaxMediaBytes, "微信单文件发送上限为 100MB");
  if (!plain) return Fail(plain.error());

  // Two independent random values: this one enciphers the file, while the file key below only
  // identifies the upload and must be the same in the address request and in an upload address
  // built from its answer.
  auto key = crypto::RandomBytes(16);
  if (!key) return Fail(key.error());
  auto file_key_bytes = crypto::RandomBytes(16);
  if (!file_key_bytes) return Fail(file_key_bytes.error());
  const std::string file_key = Hex(*file_key_bytes);
  const std::string aes_key_hex = Hex(*key);
  const std::string md5 = crypto::Md5Hex(*plain);
  auto cipher = EncryptAESECB(*plain, *key);
  if (!cipher) return Fail(cipher.error());
  const MediaType type = WeixinMediaType(kind, file.Name());

  // "rawsize" and "rawfilemd5" describe the plaintext, "filesize" the ciphertext that UploadCDN
  // posts: 100 and 112 for a file of 100 bytes. The answer is taken as typed so that the check
  // below can report "ret" together with "errmsg".
  auto upload = Request(ctx, {.base_url = StringValue(config, "base_url"),
                              .path = "ilink/bot/getuploadurl",
                              .bot_token = StringValue(config, "bot_token"),
                              .body = Json{{"filekey", file_key},
                                           {"media_type", type.upload},
                                           {"to_user_id", user_id},
                                           {"rawsize", plain->size()},
                                           {"rawfilemd5", md5},
                                           {"filesize", cipher->size()},
                                           {"no_need_thumb", true},
                                           {"aeskey", aes_key_hex}},
                              .base_info = true,
                              .map_answer = false});
  if (!upload) return Fail(upload.error());
  // IntValue gives 0 for a missing "ret", so an answer without one passes here and is judged by
  // whether it holds an address.
  if (int64_t ret = IntValue(*upload, "ret"); ret != 0)
    return Fail(fmt::format("获取微信文件上传地址失败: ret={} {}", ret, StringValue(*upload, "errmsg")), ErrorCode::kIO);
  // A complete address from the service is used as it is; otherwise one is built from
  // "upload_param" and the CDN base, the channel's own before the default.
  std::string address = StringValue(*upload, "upload_full_url");
  if (address.empty()) {
    const std::string param = StringValue(*upload, "upload_param");
    if (param.empty()) return Fail("微信服务未返回文件上传地址", ErrorCode::kIO);
    std::string cdn = StringValue(config, "cdn_base_url");
    if (cdn.empty()) cdn = DefaultCDNBase(module_->settings);
    while (!cdn.empty() && cdn.back() == '/') cdn.pop_back();
    // Both values are escaped because a raw "&" or "+" in them would change the query. The base
    // has lost its trailing slashes, so the path starts with exactly one.
    address = cdn + "/upload?encrypted_query_param=" + FormEscape(param) + "&filekey=" + FormEscape(file_key);
  }
  auto download_param = UploadCDN(ctx, address, *cipher);
  if (!download_param) return Fail(download_param.error());

  // The message carries the key as Base64 of its 32 hexadecimal digits, 44 characters, and not as
  // Base64 of the 16 raw bytes; the "aeskey" of the upload request was the bare hexadecimal text.
  const Json media = {{"encrypt_query_param", *download_param},
                      {"aes_key", crypto::Base64Std(aes_key_hex)},
                      {"encrypt_type", 1}};
  Json item = {{"type", type.item}};
  // Images and videos state the ciphertext's size as a number; a file states the plaintext's size
  // as a text, beside its name.
  switch (type.item) {
    case 2: item["image_item"] = {{"media", media}, {"mid_size", cipher->size()}}; break;
    case 5: item["video_item"] = {{"media", media}, {"video_size", cipher->size()}}; break;
    default:
      item["file_item"] = {{"media", media}, {"file_name", file.Name()}, {"len", std::to_string(plain->size())}};
  }
  // The caption is a text message of its own, sent ahead of the file. If it fails the file message
  // is not sent, although the upload is done; if the file message fails afterwards, the caption
  // has already gone out.
  if (std::string text = str::Trim(caption); !text.empty()) {
    if (auto sent = SendTextWith(ctx, config, user_id, context_token, text); !sent) return Fail(sent.error());
  }
  auto [body, client_id] = Message(user_id, context_token, std::move(item));
  if (auto sent = Request(ctx, SendCall(config, std::move(body))); !sent) return Fail(sent.error());
  return Json{{"message_id", client_id}};
}

Result<std::string> Manager::UploadCDN(const ContextPtr& ctx, const std::string& address, const std::string& ciphertext) {
  // Covers both kinds of address, the one the service named and the one built from the CDN base,
  // before any byte of the file leaves.
  if (auto ok = CheckServiceAddress(address); !ok) return Fail(ok.error());
  const std::chrono::milliseconds waits[] = {options_.upload_retry_first, options_.upload_retry_second};
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first attempt starts at once, the second after waits[0] and the third after waits[1]: 1
    // and 2 seconds by default. With the 40-second request timeout, a failing upload can take
    // about 3 * 40 + 3 = 123 seconds. A context that ends during a wait stops the retries with
    // kCancelled.
    if (attempt > 0 && Wait(ctx, waits[attempt - 1])) return Fail(ctx->Err(), ErrorCode::kCancelled);
    httpclient::Request req;
    req.method = "POST";
    req.url = address;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body = ciphertext;
    req.timeout = options_.http_timeout;
    req.max_body_bytes = kMaxCDNAnswerBytes;
    req.ctx = ctx;
    auto res = httpclient::Do(req);
    if (!res) {
      last = res.error();
      continue;
    }
    // Success needs both status 200 and a non-empty header, since SendMedia puts this value into
    // the message as the reference to the file. Every other outcome is retried, whatever the
    // status.
    const std::string param = res->status == 200 ? res->Header("x-encrypted-param") : "";
    if (!param.empty()) return param;
    last = res->status == 200 ? Error{0, "微信 CDN 上传响应缺少 x-encrypted-param", ErrorCode::kIO}
                              : Error{0, fmt::format("微信 CDN 上传失败: HTTP {}", res->status), ErrorCode::kIO};
  }
  // Reached only after three failures; the error is that of the last attempt.
  return Fail(last);
}

// ---- the reply path -----------------------------------------------------------------

WeixinSink::WeixinSink(Manager& manager, std::shared_ptr<Client> client, std::string user_id,
                       std::string context_token, std::string run_id)
    : manager_(manager),
      client_(std::move(client)),
      user_id_(std::move(user_id)),
      context_token_(std::move(context_token)),
      run_id_(std::move(run_id)) {}

// Turns the start and the end of a tool call into one item each and drops every other event.
void WeixinSink::OnEvent(const contract::Event& event) {
  const std::string type = StringValue(event, "type");
  if (type != "tool_call_started" && type != "tool_call_finished") return;
  const std::string name = StringValue(event, "tool_name");
  std::string id = StringValue(event, "tool_call_id");
  if (id.empty()) id = crypto::RandomUUID();
  if (type == "tool_call_started")
    SendItem({{"type", 11}, {"tool_call_start_item", {{"tool_name", name}, {"tool_call_id", id}}}});
  else
    SendItem({{"type", 12},
              {"tool_call_result_item", {{"tool_name", name}, {"tool_call_id", id}, {"status", "completed"}}}});
}

// Best effort, from a task of its own: nobody waits for it and its outcome is dropped.
void WeixinSink::SendItem(Json item) {
  auto [body, client_id] = Message(user_id_, context_token_, std::move(item), run_id_);
  // The task owns the body and shares the client, so it may outlive this sink. It runs on the
  // manager's base context, which the end of the turn does not cancel, and reads the config when
  // it runs, not when the event came. Items are separate tasks, so their order of arrival is not
  // fixed.
  manager_.Spawn([&manager = manager_, client = client_, body = std::move(body)]() mutable {
    (void)manager.Request(manager.base(), SendCall(client->Config(), std::move(body)));
  });
}

// Unlike SendItem this runs in the caller's thread and returns the error, so the caller learns
// whether the answer went out.
Result<> WeixinSink::SendText(const ContextPtr& ctx, const std::string& text) {
  auto sent = manager_.SendTextWith(ctx, client_->Config(), user_id_, context_token_, text);
  if (!sent) return Fail(sent.error());
  return Ok();
}

// ---- the outbound senders -----------------------------------------------------------

void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager) {
  // A session's file goes only through the Weixin channel of the session's own owner.
  channeloutbound::Register(ctx, "weixin", [&ctx, &manager](const ContextPtr& run, const channeloutbound::Request& r) -> Result<Json> {
    // The channel comes from the session's binding, not from the request, and is refused when it
    // is of another type.
    auto channel = channeloutbound::BoundChannel(*ctx.db, r.session);
    if (!channel || channel->channel_type != "weixin") return Fail("当前会话没有可用的微信渠道", ErrorCode::kNotFound);
    auto config = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel->config_json);
    if (!config) return Fail(config.error());
    const Json session = r.session.Config();
    // "weixin_user_id" is preferred and "peer_id" stands in for it; when both are blank, SendMedia
    // refuses the send.
    std::string target = StringValue(session, "weixin_user_id");
    if (target.empty()) target = StringValue(session, "peer_id");
    return manager.SendMedia(run, *config, target, StringValue(session, "weixin_context_token"), r.file, r.kind,
                             r.caption);
  });
  channeloutbound::RegisterText(ctx, "weixin", [&manager](const ContextPtr& run, const channeloutbound::TextRequest& r) {
    return manager.SendText(run, r.channel, r.target_id, r.context_token, r.content);
  });
  channeloutbound::RegisterMedia(ctx, "weixin", [&ctx, &manager](const ContextPtr& run, const channeloutbound::MediaRequest& r) -> Result<Json> {
    // Here the caller has already chosen channel, user and context token, so no session is
    // consulted; only the stored config has to be opened before SendMedia can use it.
    auto config = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), r.channel.config_json);
    if (!config) return Fail(config.error());
    return manager.SendMedia(run, *config, r.target_id, r.context_token, r.file, r.kind, r.caption);
  });
}

}  // namespace orv::agent::weixin
