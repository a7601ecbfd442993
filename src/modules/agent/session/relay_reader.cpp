// The manager of the relay stream readers: one reader per session, restored at mount,
// restarted on every change of the session's push settings, stopped with the session or the
// server.
#include "modules/agent/session/relay_reader.h"

#include "common/secret/secret.h"
#include "modules/agent/session/hub.h"
#include "modules/agent/session/push_message.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::session {

// The threads use this object through a raw pointer, so they must be joined before its members go.
PushReaders::~PushReaders() { StopAll(); }

// Has to run before Restore, which uses db_ unchecked; Start launches nothing while db_ is null.
// The hub is held weakly, so readers do not keep it alive.
void PushReaders::Attach(const ::orv::contract::ModuleContext& ctx, std::weak_ptr<EventHub> hub) {
  std::lock_guard lock(mu_);
  db_ = ctx.db;
  hub_ = std::move(hub);
  keys_ = &ctx.Service<secret::KeyCache>();
}

void PushReaders::Restore() {
  {
    // Clearing closed_ lets Start work again after StopAll. The lock ends with this block because
    // Stop and Start take it themselves.
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  auto rows = db::Query(*db_, model::SessionMessagePushConfigModel())
                  .Where("sse_enabled = ? AND sse_url IS NOT NULL AND sse_url <> ''", {db::V(true)})
                  .Order("id")
                  .All();
  if (!rows) {
    log::Printf("[MessagePush][SSE] 恢复配置失败: {}", rows.error().message);
    return;
  }
  for (const auto& row : *rows) {
    auto s = db::Query(*db_, model::SessionModel())
                 .Where("session_id = ? AND user_id = ?", {db::V(row.session_id), db::V(row.user_id)})
                 .Take();
    if (!s || !*s) continue;
    Configure(**s, row);
  }
}

void PushReaders::Configure(const model::Session& session, const model::SessionMessagePushConfig& config) {
  // Stopping first means that a disabled stream, an invalid address or an undecryptable token
  // leaves the session with no reader rather than the old one.
  Stop(session.session_id);
  if (!config.sse_enabled || str::Trim(config.sse_url).empty()) return;
  auto url = NormalizeRelayURL(config.sse_url);
  if (!url) {
    log::Printf("[MessagePush][SSE] 会话 {} 地址无效: {}", session.session_id, url.error().message);
    return;
  }
  std::string token;
  if (!config.sse_token.empty() && keys_) {
    auto opened = secret::Open(*keys_, config.sse_token);
    if (!opened) {
      log::Printf("[MessagePush][SSE] 会话 {} 的 Token 无法解密", session.session_id);
      return;
    }
    token = str::Trim(*opened);
  }
  Start(session, *url, token);
}

void PushReaders::Start(const model::Session& session, const std::string& url, const std::string& token) {
  auto reader = std::make_shared<Reader>();
  reader->ctx = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<Reader>> finished;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock in which StopAll sets closed_, so no reader slips in after StopAll
    // has collected them.
    if (closed_ || !db_) return;
    finished = TakeFinished();
    // Two calls for one session can both get past Stop; the later one then replaces the reader the
    // earlier one started.
    if (auto old = readers_.find(session.session_id); old != readers_.end()) {
      old->second->ctx->Cancel();
      Retire(std::move(old->second));
    }
    readers_[session.session_id] = reader;
    // Assigned under the lock, so a thread that StopAll collects is already set. The lambda keeps
    // its own copies of the session, address and token, and a share of the Reader.
    reader->thread = std::thread([this, reader, session, url, token, timing = timing_] {
      Run(reader->ctx, session, url, token, timing);
      reader->finished = true;
    });
  }
  for (auto& r : finished) r->thread.join();
}

void PushReaders::Run(const ContextPtr& ctx, const model::Session& session, const std::string& url,
                      const std::string& token, const RelayTiming& timing) {
  auto on_event = [this, &session](const std::string& event, const std::string& data) {
    return StoreEvent(session, event, data);
  };
  RunRelayLoop(
      ctx, timing, [&](const ContextPtr& c) { return ConsumeRelay(c, url, token, timing, on_event); },
      [&](std::chrono::milliseconds wait, const Error& err) {
        log::Printf("[MessagePush][SSE] 会话 {} 连接中断，{} 后重试: {}", session.session_id, WaitText(wait),
                    err.message);
      });
}

Result<> PushReaders::StoreEvent(const model::Session& session, const std::string& event, const std::string& data) {
  auto item = DecodeRelayEvent(event, data);
  if (!item) return Fail(item.error());
  if (!*item) return {};
  auto stored = StorePushedMessages(*db_, session, {**item});
  if (!stored) return Fail(stored.error());
  if (auto hub = hub_.lock()) AnnouncePushedMessages(hub.get(), session, *stored);
  return {};
}

// Cancels the reader without waiting for its thread, which may still be finishing an event on
// return; joining is left to a later Start or StopAll.
void PushReaders::Stop(const std::string& session_id) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(session_id);
    if (it == readers_.end()) return;
    reader = it->second;
    readers_.erase(it);
    Retire(reader);
  }
  reader->ctx->Cancel();
}

void PushReaders::StopAll() {
  std::vector<std::shared_ptr<Reader>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, r] : readers_) all.push_back(r);
    readers_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  // All are cancelled before the first join, so the readers wind down together instead of one
  // after another.
  for (auto& r : all) r->ctx->Cancel();
  for (auto& r : all)
    if (r->thread.joinable()) r->thread.join();
}

bool PushReaders::Running(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = readers_.find(session_id);
  return it != readers_.end() && !it->second->finished;
}

// Applies to readers started later; running ones keep the copy taken in Start.
void PushReaders::SetTiming(const RelayTiming& timing) {
  std::lock_guard lock(mu_);
  timing_ = timing;
}

// Needs mu_ held. The Reader is kept until it is joined because destroying a joinable std::thread
// terminates the process.
void PushReaders::Retire(std::shared_ptr<Reader> reader) { retired_.push_back(std::move(reader)); }

// Also needs mu_ held. Unfinished readers stay in retired_, so the joins in Start, done after
// unlocking, wait only for threads on their last steps.
std::vector<std::shared_ptr<PushReaders::Reader>> PushReaders::TakeFinished() {
  std::vector<std::shared_ptr<Reader>> done;
  std::erase_if(retired_, [&](const std::shared_ptr<Reader>& r) {
    if (!r->finished) return false;
    done.push_back(r);
    return true;
  });
  return done;
}

std::shared_ptr<PushReaders> MakePushReaders(const ::orv::contract::ModuleContext& ctx, const std::shared_ptr<EventHub>& hub) {
  auto& readers = ctx.Service<PushReaders>();
  readers.Attach(ctx, hub);
  // The pointer shares ownership of ctx.services, not of the readers alone, so holding it keeps
  // the service container alive.
  return std::shared_ptr<PushReaders>(ctx.services, &readers);
}

}  // namespace orv::agent::session
