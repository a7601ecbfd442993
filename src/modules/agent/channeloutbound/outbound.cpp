/*
 * Picks the sender for an outgoing chat message by channel type and runs it once the request has
 * passed its checks. Bots put their handlers into the Senders service through the Register
 * functions; Send, SendText and SendMedia look one up, refuse bad input, and return the handler's
 * result as it is. File sends also go through SendableFile, which fills in full_path and the
 * opened file that the handler reads. Registrations have to come before the first send of their
 * type, since a lookup that finds nothing ends the send with an error.
 */
#include "modules/agent/channeloutbound/outbound.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::channeloutbound {

namespace {

// Both Put and Find trim the type, so a handler registered as " qq " is found under "qq".
template <class H, class Table>
void Put(Table& table, std::string_view channel_type, H handler) {
  std::string key = str::Trim(channel_type);
  // Empty handlers are kept out of the table, so an empty result from Find can only mean that the
  // type has no sender.
  if (key.empty() || !handler) return;
  std::unique_lock lock(table.mu);
  table.senders[std::move(key)] = std::move(handler);
}

// H appears only in the return type, so callers have to name it. The handler is returned as a
// copy, which stays usable after the lock is gone and after a later registration replaces the
// entry.
template <class H, class Table>
H Find(const Table& table, std::string_view channel_type) {
  const std::string key = str::Trim(channel_type);
  std::shared_lock lock(table.mu);
  auto it = table.senders.find(key);
  return it == table.senders.end() ? H{} : it->second;
}

Error Plain(std::string_view text) { return Error{0, std::string(text)}; }

// The session's "source", trimmed; "" when the config holds no text there.
std::string SessionSource(const model::Session& session) {
  return str::Trim(json::GetString(session.Config(), "source"));
}

// A file the session may send: the path rule's answer read from the folder the check held
// (links followed as the rule followed them), and there a regular file.
Result<confined::PlacedFile> SendableFile(const ::orv::contract::ModuleContext& ctx, const model::Session& session,
                                          std::string_view path, std::string& full_path) {
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(ctx, session, path, {}, confined::kExistingRoot);
  if (!resolved) return Fail(resolved.error());
  auto file = workspace::PlacedAt(*resolved);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  // Named as the caller named it: where the file lies on the machine is not the chat's business.
  if (!st) return Fail(Error{0, "stat " + std::string(path) + ": " + confined::CauseOf(st.error())});
  // Directories, devices, sockets and pipes stop here, before a handler tries to read them.
  if (!S_ISREG(st->st_mode)) return Fail(Plain(kNotRegularFile));
  // Written last, so a refused request keeps the full_path it came with.
  full_path = std::move(resolved->abs);
  return std::move(*file);
}

}  // namespace

void Senders::Register(std::string_view channel_type, Handler handler) {
  Put(files_, channel_type, std::move(handler));
}
void Senders::RegisterText(std::string_view channel_type, TextHandler handler) {
  Put(texts_, channel_type, std::move(handler));
}
void Senders::RegisterMedia(std::string_view channel_type, MediaHandler handler) {
  Put(media_, channel_type, std::move(handler));
}

Handler Senders::FileSender(std::string_view channel_type) const { return Find<Handler>(files_, channel_type); }
TextHandler Senders::TextSender(std::string_view channel_type) const { return Find<TextHandler>(texts_, channel_type); }
MediaHandler Senders::MediaSender(std::string_view channel_type) const {
  return Find<MediaHandler>(media_, channel_type);
}

void Register(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, Handler handler) {
  ctx.Service<Senders>().Register(channel_type, std::move(handler));
}
void RegisterText(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, TextHandler handler) {
  ctx.Service<Senders>().RegisterText(channel_type, std::move(handler));
}
void RegisterMedia(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, MediaHandler handler) {
  ctx.Service<Senders>().RegisterMedia(channel_type, std::move(handler));
}

// The request is taken by value because full_path and file are filled in on this copy before the
// handler sees it.
Result<Json> Send(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, Request request) {
  Handler sender = ctx.Service<Senders>().FileSender(SessionSource(request.session));
  if (!sender) return Fail(Plain(kNoFileSender));
  auto file = SendableFile(ctx, request.session, request.path, request.full_path);
  if (!file) return Fail(file.error());
  request.file = std::move(*file);
  return sender(run, request);
}

Result<Json> SendText(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, const TextRequest& request) {
  TextHandler sender = ctx.Service<Senders>().TextSender(request.channel.channel_type);
  if (!sender) return Fail(Plain(kNoTextSender));
  if (str::Trim(request.target_id).empty()) return Fail(Plain(kNoTarget));
  if (str::Trim(request.content).empty()) return Fail(Plain(kEmptyContent));
  return sender(run, request);
}

// The ownership check comes before SendableFile, so a foreign channel is refused without the path
// being resolved.
Result<Json> SendMedia(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, MediaRequest request) {
  MediaHandler sender = ctx.Service<Senders>().MediaSender(request.channel.channel_type);
  if (!sender) return Fail(Plain(kNoMediaSender));
  if (str::Trim(request.target_id).empty()) return Fail(Plain(kNoTarget));
  // The file comes from the session's workspace: only its owner's channel may carry it away.
  if (request.channel.user_id != request.session.user_id) return Fail(Plain(kForeignChannel));
  auto file = SendableFile(ctx, request.session, request.path, request.full_path);
  if (!file) return Fail(file.error());
  request.file = std::move(*file);
  return sender(run, request);
}

Result<model::Channel> BoundChannel(db::Executor& ex, const model::Session& session) {
  const Json config = session.Config();
  const std::string source = str::Trim(json::GetString(config, "source"));
  // Stays 0 when the config has no "channel_id" or holds something other than an integer or text
  // there.
  int64_t channel_id = 0;
  if (auto it = config.find("channel_id"); it != config.end()) {
    // The id may be stored as a number or as text: 12 and "12" both give 12, and text without
    // leading digits gives 0.
    if (it->is_number_integer() || it->is_number_unsigned()) channel_id = it->get<int64_t>();
    else if (it->is_string()) channel_id = std::strtoll(str::Trim(it->get<std::string>()).c_str(), nullptr, 10);
  }
  // Id, type and owner are matched in one query, so a mismatch in one of them gives no row.
  return db::Query(ex, model::ChannelModel())
      .Where("id = ? AND channel_type = ? AND user_id = ?", {db::V(channel_id), db::V(source), db::V(session.user_id)})
      .First();
}

}  // namespace orv::agent::channeloutbound
