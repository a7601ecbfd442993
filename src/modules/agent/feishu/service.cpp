/*
 * Turns bot operations into Feishu REST requests and their answers into values or errors. A JSON
 * operation goes through Call, which gets a tenant token, builds the request and decodes the
 * answer; the operation then judges the "code" inside. The message senders differ only in the
 * content they hand to SendMessage, while uploads and the resource download take a token
 * themselves because their bodies are not plain JSON. A streaming card is used in order: create
 * it, send it by its id, update it under caller-supplied sequence numbers, then close it. Look-ups
 * read LookupCache first where a record is kept and store what they fetch.
 */
#include "modules/agent/feishu/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "modules/agent/feishu/texts.h"
#include "modules/agent/feishuapi/messages.h"
#include "modules/agent/feishuauth/oauth.h"
#include "platform/core/confined.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::agent::feishu {

namespace {

using Clock = std::chrono::steady_clock;

// Success is logged as "<nil>", so the err field of a timing line is filled on both outcomes.
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "<nil>" : r.error().message;
}

// An HTTP success can still carry a refusal in "code", so callers test the Result first and then
// this; the answer may not be dereferenced before that.
bool CodeOK(const Json& answer) { return IntValue(answer, "code") == 0; }

std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find('?', start) - start);
}

// The answer's refusal as the card operations report it.
Error Refusal(std::string_view operation, const Json& answer) {
  return CardAPIError(operation, IntValue(answer, "code"), StringValue(answer, "msg"));
}

// Joins the two parts of a cache key, as "a1" and "oc_9" into "a1:oc_9". Bot records are keyed by
// app id and secret, so a changed secret does not find the old record; chat and member records are
// keyed by app id and chat id.
std::string Key(const std::string& a, const std::string& b) { return a + ":" + b; }

}  // namespace

// The record is copied out while the lock is held, so the caller never keeps a reference into a
// map that another thread may change.
std::optional<Json> LookupCache::Bot(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(key);
  return it == bots_.end() ? std::nullopt : std::optional<Json>(it->second);
}
// Overwrites a record already there. Two threads that both miss will both fetch, and the later
// store wins.
void LookupCache::PutBot(const std::string& key, Json record) {
  std::lock_guard lock(mu_);
  bots_[key] = std::move(record);
}
std::optional<Json> LookupCache::Chat(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = chats_.find(key);
  return it == chats_.end() ? std::nullopt : std::optional<Json>(it->second);
}
void LookupCache::PutChat(const std::string& key, Json record) {
  std::lock_guard lock(mu_);
  chats_[key] = std::move(record);
}
// An absent entry means that no names have been stored for this chat yet, which MemberNames takes
// as its cue to fetch.
std::optional<Json> LookupCache::Members(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(key);
  return it == members_.end() ? std::nullopt : std::optional<Json>(it->second);
}
// Replaces the whole list instead of merging, so members missing from the new list are dropped.
void LookupCache::PutMembers(const std::string& key, Json names) {
  std::lock_guard lock(mu_);
  members_[key] = std::move(names);
}

// Keeps a pointer to the look-up cache and hands the token cache to the client by reference; the
// Service owns neither, so the look-up cache must outlive it.
Service::Service(std::string base_url, feishuapi::TenantTokenCache& tokens, LookupCache& lookups,
                 std::chrono::milliseconds timeout)
    : client_(std::move(base_url), tokens, timeout), lookups_(&lookups) {}

// Builds a new Service on each call, with the constructor's default timeout of 60 seconds. The
// caches come from the context, so records fetched through one Service are found by the next.
std::shared_ptr<Service> Service::ForContext(const ::orv::contract::ModuleContext& ctx) {
  return std::make_shared<Service>(feishuauth::OpenBaseURL(ctx.settings), ctx.Service<feishuapi::TenantTokenCache>(),
                                   ctx.Service<LookupCache>());
}

// Wraps the client's token step with a timing line. The line names the app but carries neither the
// secret nor the token.
Result<std::string> Service::TenantAccessToken(const ContextPtr& ctx, const std::string& app_id,
                                               const std::string& app_secret) const {
  const auto start = Clock::now();
  auto token = client_.TenantAccessToken(ctx, app_id, app_secret);
  log::Debugf("[Feishu][Timing] tenant_token app_id={} total={} err={}", app_id, CompactSince(start), ErrText(token));
  return token;
}

// Times one JSON exchange. Only the path is logged, since the query can hold ids and page tokens.
Result<Json> Service::DoJSON(const httpclient::Request& request) const {
  const auto start = Clock::now();
  auto answer = client_.DoJSON(request);
  log::Debugf("[Feishu][Timing] http_json method={} path={} total={} err={}", request.method, PathOf(request.url),
              CompactSince(start), ErrText(answer));
  return answer;
}

// Runs token, request building and exchange in that order and returns the first failure. A refusal
// in "code" comes back as a success, so each caller has to test it. Null stands for absent path
// parameters, query or body.
Result<Json> Service::Call(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                           std::string_view method, std::string_view path, const Json& path_params,
                           const Json& query, const Json& body) const {
  auto token = TenantAccessToken(ctx, app_id, app_secret);
  if (!token) return Fail(token.error());
  auto request = client_.NewRequest(ctx, method, path, path_params, query, body, *token);
  if (!request) return Fail(request.error());
  return DoJSON(*request);
}

// The common end of the message senders. Unlike Call, it turns a non-zero "code" into an error, so
// its callers need only test the Result.
Result<Json> Service::SendMessage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                  const std::string& receive_id, const std::string& receive_id_type,
                                  const std::string& msg_type, const Json& content) const {
  const auto start = Clock::now();
  // An empty type means that receive_id is an open id; a chat id therefore needs its type stated.
  const std::string type = receive_id_type.empty() ? "open_id" : receive_id_type;
  // "content" travels as a string holding JSON, not as a nested object: {"text":"hi"} is sent as
  // "{\"text\":\"hi\"}". That is why the content is dumped here and then encoded again with the
  // body.
  const Json body = {{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", json::Dump(content)}};
  auto answer = Call(ctx, app_id, app_secret, "POST", "/open-apis/im/v1/messages", nullptr,
                     Json{{"receive_id_type", type}}, body);
  // Logged before the "code" is tested, so a refused message shows err=<nil> here; the refusal
  // appears in the caller's own timing line, where there is one.
  log::Debugf("[Feishu][Timing] send_message msg_type={} receive_id_type={} total={} err={}", msg_type, type,
              CompactSince(start), ErrText(answer));
  if (!answer) return Fail(answer.error());
  if (!CodeOK(*answer))
    return Fail(fmt::format("飞书发送消息失败: {}", json::PlainText(*answer)), ErrorCode::kIO);
  return answer;
}

// Sends the text as given, without trimming or splitting; SendSmartText trims first. The log holds
// the number of characters, not the text.
Result<Json> Service::SendText(const ContextPtr& ctx, const SendTextRequest& r) const {
  const auto start = Clock::now();
  auto sent = SendMessage(ctx, r.app_id, r.app_secret, r.receive_id, r.receive_id_type, "text", Json{{"text", r.text}});
  log::Debugf("[Feishu][Timing] send_text receive_id_type={} content_chars={} total={} err={}", r.receive_id_type,
              RuneCount(r.text), CompactSince(start), ErrText(sent));
  return sent;
}

// Sends one card whatever the length of the Markdown; splitting is left to AutoReplyText.
Result<Json> Service::SendMarkdown(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                   const std::string& receive_id, const std::string& receive_id_type,
                                   const std::string& markdown) const {
  const auto start = Clock::now();
  // The whole card is written into the message here, whereas SendCard refers to a card created
  // earlier by its id.
  const Json card = {{"schema", "2.0"},
                     {"body",
                      {{"elements", Json::array({{{"tag", "markdown"},
                                                  {"content", markdown},
                                                  {"text_align", "left"},
                                                  {"text_size", "normal"}}})}}}};
  auto sent = SendMessage(ctx, app_id, app_secret, receive_id, receive_id_type, "interactive", card);
  log::Debugf("[Feishu][Timing] send_markdown receive_id_type={} markdown_chars={} total={} err={}", receive_id_type,
              RuneCount(markdown), CompactSince(start), ErrText(sent));
  return sent;
}

// Here lines is an array of paragraphs, each itself an array of tagged elements.
Result<Json> Service::SendPost(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                               const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& title, Json lines) const {
  // Missing or malformed lines become one paragraph with one empty text element,
  // [[{"tag":"text","text":""}]], so a post that has only a title still has a content array of the
  // expected shape.
  if (!lines.is_array() || lines.empty()) lines = Json::array({Json::array({{{"tag", "text"}, {"text", ""}}})});
  const Json content = {{"zh_cn", {{"title", title}, {"content", lines}}}};
  return SendMessage(ctx, app_id, app_secret, receive_id, receive_id_type, "post", content);
}

// Chooses the form on the trimmed text and sends that trimmed text, so outer blanks are lost in
// both forms.
Result<> Service::SendSmartText(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                const std::string& receive_id, const std::string& receive_id_type,
                                const std::string& text) const {
  const std::string trimmed = str::Trim(text);
  if (trimmed.empty()) return Ok();
  // Only the card branch splits long text; the plain branch below sends a single message of any
  // length.
  if (ShouldSendAsMarkdownCard(trimmed))
    return AutoReplyText(ctx, app_id, app_secret, receive_id, receive_id_type, trimmed);
  auto sent = SendText(ctx, {app_id, app_secret, receive_id, receive_id_type, trimmed});
  if (!sent) return Fail(sent.error());
  return Ok();
}

// Cuts the text fully before sending, then sends one piece after another so that the cards arrive
// in reading order.
Result<> Service::AutoReplyText(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                const std::string& receive_id, const std::string& receive_id_type,
                                const std::string& text) const {
  const std::string trimmed = str::Trim(text);
  if (trimmed.empty()) return Ok();
  const auto start = Clock::now();
  std::vector<std::string> pieces;
  // Cuts by characters but erases by bytes: piece.size() is the byte length of what HeadRunes
  // took, so the rest starts on a character boundary. 8000 characters give pieces of 3500, 3500
  // and 1000. The loop ends because each round takes at least one character.
  for (std::string rest = trimmed; !rest.empty();) {
    std::string piece = HeadRunes(rest, kMarkdownChunkRunes);
    rest.erase(0, piece.size());
    pieces.push_back(std::move(piece));
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto piece_start = Clock::now();
    auto sent = SendMarkdown(ctx, app_id, app_secret, receive_id, receive_id_type, pieces[i]);
    // Pieces before this one have already been delivered, so a caller that repeats the whole text
    // after an error sends them twice.
    if (!sent) {
      // Here chunks counts the pieces tried, including the failed one; in the success line below
      // it is the total.
      log::Debugf(
          "[Feishu][Timing] auto_reply receive_id_type={} chunks={} failed_chunk={} chunk_cost={} total={} err={}",
          receive_id_type, i + 1, i + 1, CompactSince(piece_start), CompactSince(start), sent.error().message);
      return Fail(sent.error());
    }
    log::Debugf("[Feishu][Timing] auto_reply_chunk receive_id_type={} chunk={} chars={} cost={}", receive_id_type, i + 1,
                RuneCount(pieces[i]), CompactSince(piece_start));
  }
  log::Debugf("[Feishu][Timing] auto_reply receive_id_type={} chunks={} total={}", receive_id_type, pieces.size(),
              CompactSince(start));
  return Ok();
}

// Needs the key of an image already uploaded, as UploadImage returns it; a local path will not do.
Result<Json> Service::SendImage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                const std::string& receive_id, const std::string& receive_id_type,
                                const std::string& image_key) const {
  return SendMessage(ctx, app_id, app_secret, receive_id, receive_id_type, "image", Json{{"image_key", image_key}});
}

// Takes the file key that UploadFile returns, in the same two steps as an image.
Result<Json> Service::SendFile(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                               const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& file_key) const {
  return SendMessage(ctx, app_id, app_secret, receive_id, receive_id_type, "file", Json{{"file_key", file_key}});
}

// Multipart bodies bypass DoJSON, so this writes the same http_json timing line itself. The clock
// starts after the token is held, leaving the token's cost to its own line. The answer is returned
// as JSON text, with its "code" still untested.
Result<std::string> Service::Upload(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                    const feishuapi::Upload& upload) const {
  auto token = TenantAccessToken(ctx, app_id, app_secret);
  if (!token) return Fail(token.error());
  const auto start = Clock::now();
  auto answer = feishuapi::UploadMultipart(ctx, client_, *token, upload);
  log::Debugf("[Feishu][Timing] http_json method=POST path={} total={} err={}", upload.api_path, CompactSince(start),
              ErrText(answer));
  if (!answer) return Fail(answer.error());
  return json::Dump(*answer);
}

// Decodes Upload's text again to test the "code" and take out the image key.
Result<std::string> Service::UploadImage(const ContextPtr& ctx, const std::string& app_id,
                                         const std::string& app_secret, const confined::PlacedFile& file) const {
  auto answer = Upload(ctx, app_id, app_secret, feishuapi::ImageUpload(file));
  if (!answer) return Fail(answer.error());
  Json decoded = json::Parse(*answer).value_or(Json::object());
  if (!CodeOK(decoded)) return Fail(fmt::format("飞书上传图片失败: {}", json::PlainText(decoded)), ErrorCode::kIO);
  return StringValue(ObjectOf(decoded, "data"), "image_key");
}

// An empty file_type is sent as "stream".
Result<std::string> Service::UploadFile(const ContextPtr& ctx, const std::string& app_id,
                                        const std::string& app_secret, const confined::PlacedFile& file,
                                        const std::string& file_type) const {
  auto answer = Upload(ctx, app_id, app_secret, feishuapi::FileUpload(file, file_type.empty() ? "stream" : file_type));
  if (!answer) return Fail(answer.error());
  Json decoded = json::Parse(*answer).value_or(Json::object());
  if (!CodeOK(decoded)) return Fail(fmt::format("飞书上传文件失败: {}", json::PlainText(decoded)), ErrorCode::kIO);
  return StringValue(ObjectOf(decoded, "data"), "file_key");
}

// Avoids Call because the body is raw bytes that go to disk piece by piece instead of being
// decoded in memory. The order matters: token and request first, then the staged file, the
// transfer, the status check and finally the commit.
Result<Json> Service::DownloadMessageResource(const ContextPtr& ctx, const std::string& app_id,
                                              const std::string& app_secret, const std::string& message_id,
                                              const std::string& file_key, const std::string& resource_type,
                                              const confined::Folder& folder, const std::string& name) const {
  // Both ids become parts of the URL path, so an empty one is refused before a token is fetched.
  if (message_id.empty() || file_key.empty())
    return Fail("下载飞书消息资源失败: message_id/file_key 为空", ErrorCode::kInvalid);
  auto token = TenantAccessToken(ctx, app_id, app_secret);
  if (!token) return Fail(token.error());
  auto request = client_.NewRequest(ctx, "GET", "/open-apis/im/v1/messages/{message_id}/resources/{file_key}",
                                    Json{{"message_id", message_id}, {"file_key", file_key}},
                                    Json{{"type", resource_type}}, nullptr, *token);
  if (!request) return Fail(request.error());

  // Staged in the held folder; it takes its name, synced, only once it is whole, and is dropped
  // on every other way out.
  const std::string target = folder.path() + "/" + name;
  // Staged before the request is sent, so a folder that cannot be written costs no transfer. An
  // existing file of that name may be replaced, and mode 0600 limits the new one to its owner.
  auto file = folder.StageFile(name, confined::Replace::kYes, 0600);
  if (!file) return Fail(file.error());
  // Keeps the disk error from inside the body callback, which can only answer true or false.
  Result<> write_failed = Ok();

  int status = 0;
  size_t written = 0;
  std::string failed_body;
  request->max_body_bytes = 0;
  // The body callback decides by this status whether bytes belong to the resource or to an error
  // text. Both callbacks hold references to locals, so the request must not be used after this
  // method returns.
  request->on_headers = [&](const httpclient::Response& r) { status = r.status; };
  request->on_body = [&](std::string_view piece) {
    // An error body never reaches the file. Its first 4096 bytes are kept for the message and the
    // rest is read and discarded; returning true lets the transfer finish, so the HTTP status can
    // be reported.
    if (status < 200 || status > 299) {
      if (failed_body.size() < 4096) failed_body.append(piece.substr(0, 4096 - failed_body.size()));
      return true;
    }
    // Tested before writing, so the staged file never exceeds the limit of 104857600 bytes. With
    // 104857000 written, a piece of 600 still fits, while one of 601 is refused whole.
    if (written + piece.size() > kMaxResourceBytes) return false;
    write_failed = file->Write(piece);
    if (!write_failed) return false;
    written += piece.size();
    return true;
  };
  auto response = httpclient::Do(*request);
  if (!response) {
    // A failed write also ends the transfer, so the disk error is looked at first; otherwise the
    // caller would see only the transfer's error and not its cause.
    if (!write_failed) return Fail(write_failed.error());
    if (written + 1 > kMaxResourceBytes) return Fail("飞书消息资源过大", ErrorCode::kIO);
    return Fail(response.error());
  }
  if (status == 0) status = response->status;
  // Must come before the commit: an error answer can be a completed transfer, and committing then
  // would leave an empty file under the requested name.
  if (status < 200 || status > 299) {
    return Fail(fmt::format("飞书消息资源下载失败: status={} body={}", status, HeadRunes(failed_body, 1000)),
                ErrorCode::kIO);
  }
  if (auto saved = file->Commit(); !saved) {
    return Fail("save " + target + ": " + saved.error().message, ErrorCode::kIO);
  }
  return Json{{"path", target}, {"size", written}, {"content_type", response->Header("Content-Type")}};
}

// Closing is the settings call with streaming off, so its number comes from the same sequence as
// SetStreamingCardMode.
Result<> Service::CloseStreamingCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                     const std::string& card_id, int64_t sequence) {
  return SetStreamingCardMode(ctx, app_id, app_secret, card_id, false, sequence);
}

// Creates the card without showing it to anyone; the returned id is what SendCard and the update
// calls take. As with message content, the card goes into "data" as a JSON string.
Result<std::string> Service::CreateStreamingCard(const ContextPtr& ctx, const std::string& app_id,
                                                 const std::string& app_secret, const std::string& content,
                                                 const Json& stop_value) {
  auto answer = Call(ctx, app_id, app_secret, "POST", "/open-apis/cardkit/v1/cards", nullptr, nullptr,
                     Json{{"type", "card_json"}, {"data", json::Dump(StreamingCardJSON(content, stop_value))}});
  if (!answer) return Fail(answer.error());
  if (!CodeOK(*answer)) return Fail(Refusal("创建飞书流式卡片", *answer));
  return StringValue(ObjectOf(*answer, "data"), "card_id");
}

// Shows a created card in a chat. The returned message id is what DeleteMessage needs; the card id
// stays the handle for updates.
Result<std::string> Service::SendCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                      const std::string& receive_id, const std::string& receive_id_type,
                                      const std::string& card_id) {
  auto sent = SendMessage(ctx, app_id, app_secret, receive_id, receive_id_type, "interactive",
                          Json{{"type", "card"}, {"data", {{"card_id", card_id}}}});
  if (!sent) return Fail(sent.error());
  return StringValue(ObjectOf(*sent, "data"), "message_id");
}

// The uuid is built from card, kind of call and sequence, such as "c1-settings-7". Repeating a
// call with the same number gives the same uuid, so each new change needs a new number from the
// caller.
Result<> Service::SetStreamingCardMode(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                       const std::string& card_id, bool on, int64_t sequence) {
  // No card means nothing to switch, so a caller whose card was never created gets success without
  // a request.
  if (card_id.empty()) return Ok();
  const Json body = {{"settings", json::Dump(Json{{"config", {{"streaming_mode", on}}}})},
                     {"uuid", card_id + "-settings-" + std::to_string(sequence)},
                     {"sequence", sequence}};
  auto answer = Call(ctx, app_id, app_secret, "PATCH", "/open-apis/cardkit/v1/cards/{card_id}/settings",
                     Json{{"card_id", card_id}}, nullptr, body);
  if (!answer) return Fail(answer.error());
  if (!CodeOK(*answer)) return Fail(Refusal(on ? "开启飞书流式卡片" : "关闭飞书流式卡片", *answer));
  return Ok();
}

// Writes to the element named status_md, which is fixed in the path, so the card's layout has to
// keep an element with that id. Its uuid has "content" where the settings call has "settings", so
// the two kinds do not collide on equal numbers.
Result<> Service::UpdateStreamingCardContent(const ContextPtr& ctx, const std::string& app_id,
                                             const std::string& app_secret, const std::string& card_id,
                                             const std::string& content, int64_t sequence) {
  if (card_id.empty()) return Ok();
  const Json body = {
      {"uuid", card_id + "-content-" + std::to_string(sequence)}, {"content", content}, {"sequence", sequence}};
  auto answer = Call(ctx, app_id, app_secret, "PUT", "/open-apis/cardkit/v1/cards/{card_id}/elements/status_md/content",
                     Json{{"card_id", card_id}}, nullptr, body);
  if (!answer) return Fail(answer.error());
  if (!CodeOK(*answer)) return Fail(Refusal("更新飞书流式卡片", *answer));
  return Ok();
}

// An empty id counts as already deleted and sends no request.
Result<> Service::DeleteMessage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                const std::string& message_id) {
  if (message_id.empty()) return Ok();
  auto answer = Call(ctx, app_id, app_secret, "DELETE", "/open-apis/im/v1/messages/{message_id}",
                     Json{{"message_id", message_id}}, nullptr, nullptr);
  if (!answer) return Fail(answer.error());
  if (!CodeOK(*answer)) return Fail(Refusal("删除飞书消息", *answer));
  return Ok();
}

// Only an accepted answer is cached. After a failure the empty object is returned but not stored,
// so the next call asks again.
Json Service::BotInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret) const {
  const std::string key = Key(app_id, app_secret);
  if (auto cached = lookups_->Bot(key)) return *cached;
  auto answer = Call(ctx, app_id, app_secret, "GET", "/open-apis/bot/v3/info/", nullptr, nullptr, nullptr);
  if (!answer || !CodeOK(*answer)) return Json::object();
  Json record = ObjectOf(*answer, "bot");
  // The record is looked for in three places, in this order: "bot" at the top level, "bot" inside
  // "data", then "data" itself.
  if (record.empty()) record = ObjectOf(ObjectOf(*answer, "data"), "bot");
  if (record.empty()) record = ObjectOf(*answer, "data");
  lookups_->PutBot(key, record);
  return record;
}

// Not cached: each call asks the server. A failure is logged with a hint about the permission and
// visibility that the app needs, since the caller sees only an empty object.
Json Service::UserInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                       const std::string& open_id) const {
  auto answer = Call(ctx, app_id, app_secret, "GET", "/open-apis/contact/v3/users/{open_id}",
                     Json{{"open_id", open_id}},
                     Json{{"user_id_type", "open_id"}, {"department_id_type", "open_department_id"}}, nullptr);
  if (!answer || !CodeOK(*answer)) {
    // A named object, so that the reference below has something lasting to bind to when there is
    // no answer. The log then shows either the server's code and message or the transport error.
    const Json empty = Json::object();
    const Json& a = answer ? *answer : empty;
    log::Printf(
        "[Feishu] 获取用户姓名失败 open_id={} code={} message={} err={}；请确认应用已开通 contact:user.base:readonly "
        "且用户位于应用通讯录可见范围",
        open_id, IntValue(a, "code"), FirstNonEmpty({StringValue(a, "msg"), StringValue(a, "message")}),
        answer ? "<nil>" : answer.error().message);
    return Json::object();
  }
  return ObjectOf(ObjectOf(*answer, "data"), "user");
}

// Cached after the first accepted answer, so later changes to the chat, such as a new name, are
// not seen through this method.
Json Service::ChatInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                       const std::string& chat_id) const {
  if (chat_id.empty()) return Json::object();
  const std::string key = Key(app_id, chat_id);
  if (auto cached = lookups_->Chat(key)) return *cached;
  auto answer = Call(ctx, app_id, app_secret, "GET", "/open-apis/im/v1/chats/{chat_id}", Json{{"chat_id", chat_id}},
                     Json{{"user_id_type", "open_id"}}, nullptr);
  if (!answer || !CodeOK(*answer)) return Json::object();
  Json record = ObjectOf(*answer, "data");
  lookups_->PutChat(key, record);
  return record;
}

// Collects a map from member id to name, page by page. With refresh set it skips the cached list
// but still stores what it finds.
Json Service::MemberNames(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                          const std::string& chat_id, bool refresh) const {
  if (chat_id.empty()) return Json::object();
  const std::string key = Key(app_id, chat_id);
  if (!refresh)
    if (auto cached = lookups_->Members(key)) return *cached;
  Json names = Json::object();
  std::string page_token;
  // At most 20 pages of 100, so 2000 members; this also bounds the loop if the server keeps
  // announcing more pages.
  for (int page = 0; page < 20; ++page) {
    Json query = {{"member_id_type", "open_id"}, {"page_size", "100"}};
    if (!page_token.empty()) query["page_token"] = page_token;
    auto answer = Call(ctx, app_id, app_secret, "GET", "/open-apis/im/v1/chats/{chat_id}/members",
                       Json{{"chat_id", chat_id}}, query, nullptr);
    // A failed page ends the walk but keeps the names of earlier pages: if page 3 fails, up to 200
    // names are still stored and returned.
    if (!answer || !CodeOK(*answer)) {
      log::Printf("[Feishu] 获取群成员姓名失败 chat_id={} err={} response={}", chat_id,
                  answer ? "<nil>" : answer.error().message, answer ? json::PlainText(*answer) : "");
      break;
    }
    const Json& data = ObjectOf(*answer, "data");
    for (const auto& item : ListOf(data, "items")) {
      // The query asks for open ids, so member_id is preferred; the other fields are tried only
      // when it is empty. An entry lacking an id or a name is skipped, and a repeated id keeps its
      // last name.
      const std::string id = FirstNonEmpty({StringValue(item, "member_id"), StringValue(item, "open_id"),
                                            StringValue(item, "user_id"), StringValue(item, "union_id")});
      const std::string name = FirstNonEmpty({StringValue(item, "name"), StringValue(item, "display_name")});
      if (!id.empty() && !name.empty()) names[id] = name;
    }
    page_token = StringValue(data, "page_token");
    // Going on needs both has_more as a true boolean and a page token; without the token the next
    // request would fetch the first page again.
    const auto more = data.find("has_more");
    if (more == data.end() || !more->is_boolean() || !more->get<bool>() || page_token.empty()) break;
  }
  // An empty result is not stored, so a failed refresh leaves the earlier list in place.
  if (!names.empty()) lookups_->PutMembers(key, names);
  return names;
}

Json Service::ChatMemberNames(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                              const std::string& chat_id) const {
  return MemberNames(ctx, app_id, app_secret, chat_id, false);
}

// Tries the cached list first and refreshes only when the name is missing there, which finds
// someone who joined after the list was stored. An id that stays unknown costs a fresh walk
// through the pages on each call.
std::string Service::ResolveChatMemberName(const ContextPtr& ctx, const std::string& app_id,
                                           const std::string& app_secret, const std::string& chat_id,
                                           const std::string& open_id) const {
  if (chat_id.empty() || open_id.empty()) return {};
  if (std::string name = StringValue(MemberNames(ctx, app_id, app_secret, chat_id, false), open_id); !name.empty())
    return name;
  return StringValue(MemberNames(ctx, app_id, app_secret, chat_id, true), open_id);
}

// Asks for the newest messages first, one page only.
Json Service::ListChatMessages(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                               const std::string& chat_id, int page_size) const {
  // A size outside 1 to 50 becomes 30 instead of the nearest bound: 50 stays 50, but 51 and 0 both
  // give 30.
  const int n = page_size >= 1 && page_size <= 50 ? page_size : 30;
  auto answer = Call(ctx, app_id, app_secret, "GET", "/open-apis/im/v1/messages", nullptr,
                     Json{{"container_id_type", "chat"},
                          {"container_id", chat_id},
                          {"sort_type", "ByCreateTimeDesc"},
                          {"page_size", std::to_string(n)}},
                     nullptr);
  // A transport failure is given the shape of a server answer, and a server refusal passes through
  // unchanged, so callers test one "code" for both.
  if (!answer) return Json{{"code", -1}, {"msg", answer.error().message}};
  return *answer;
}

}  // namespace orv::agent::feishu
