/*
 * Runs turns of a session against an outside agent process, one at a time, and streams what
 * happens to the caller and to late joiners. Run marks the session active, gets an agent from
 * EnsureClient (reused, resumed or new), sends the prompt and blocks on it while PromptWatch may
 * close the agent, then stores the reply and ends the turn. Emit puts events into the session's
 * buffer, the caller's sink and the followers' queues, and Replay reads the buffer and then a
 * queue. Core::mu guards the shared maps; sinks and prompts run outside it, since handlers of the
 * agent need the same lock.
 */
#include "modules/agent/runtime/acp/turns/runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/record/json_text.h"
#include "modules/agent/kit/turn_messages.h"
#include "modules/agent/runtime/acp/config_options.h"
#include "modules/agent/runtime/acp/detect.h"
#include "modules/agent/runtime/acp/turns/context_prompt.h"
#include "modules/agent/runtime/acp/turns/core.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/confined.h"
#include "platform/core/context_wait.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::acp {

using contract::EmitFunc;

namespace {

Json ErrorEvent(const std::string& message) { return {{"type", "error"}, {"message", message}}; }
Json DoneEvent() { return {{"type", "done"}}; }

// Measured on the steady clock, so a change of the system time cannot distort a stored duration.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One message row of the run, counted in its session; nullopt when the insert failed (logged
// here), the session is gone or the run's owner went away.
std::optional<model::Message> StoreMessage(db::Database& db, const ContextPtr& run, const std::string& session_id,
                                           const std::string& role,
                                           const Json& blocks, const std::string& status, const std::string& model = {},
                                           std::optional<int64_t> duration_ms = std::nullopt) {
  model::Message m;
  m.message_id = crypto::RandomUUID();
  m.session_id = session_id;
  m.role = role;
  m.content_json = record::JsonText(blocks);
  m.status = status;
  m.model_name = model;
  m.duration_ms = duration_ms;
  // What a failure means is up to the caller: a user message or interrupted text that was not
  // stored lets the turn go on, while a missing final reply ends it with an error.
  if (auto stored = kit::StoreTurnMessage(db, run, m); !stored) {
    log::Errorf("[ACP] store {} message platform_session={}: {}", role, session_id, stored.error().Text());
    return std::nullopt;
  }
  return m;
}

// A failed query keeps its own error, and a missing row becomes kNotFound, so the user can be told
// which of the two happened.
Result<model::Session> LoadSession(db::Database& db, const std::string& session_id) {
  auto s = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!s) return Fail(s.error());
  if (!*s) return Fail("会话不存在", ErrorCode::kNotFound);
  return std::move(**s);
}

std::string JoinArgs(const std::vector<std::string>& args) { return str::Join(args, " "); }

// Tests for presence alone: {"resume": {}} and {"resume": null} both count as having the key.
bool HasKey(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

}  // namespace

// The detail is trimmed so that the instructions start on the very next line whatever line ends
// the detection left behind.
std::string RuntimeUnavailableText(const std::string& detail, const Profile& profile) {
  return profile.Name + " 不可用: " + str::Trim(detail) + "\n请点击会话顶部名称右侧的 Agent 图标，进入“切换会话 Agent”面板，点击“" +
         profile.Name + "”的“详情”完成配置，然后点击“检测 Agent”重新检测。";
}

// ---------------------------------------------------------------------------------------------
// PendingRequest

bool PendingRequest::Offer(Decision d) {
  {
    // The first decision wins. The user, an interrupt, the end of the turn and a newer request may
    // all offer one, and a caller learns from false that it was late.
    std::lock_guard lock(mu);
    if (decision) return false;
    decision = std::move(d);
  }
  cv.notify_all();
  return true;
}

// Returns a copy and leaves the decision in place, so a later Offer still fails. The result is
// read after the wait, so a decision that arrived together with the end of ctx is still returned.
std::optional<Decision> PendingRequest::Wait(const ContextPtr& ctx) {
  std::unique_lock lock(mu);
  WaitCondition(ctx, lock, cv, [&] { return decision.has_value(); });
  return decision;
}

// ---------------------------------------------------------------------------------------------
// The event path

void Runtime::Core::Emit(const std::string& session_id, const EmitFunc& sink, const Json& event) {
  // One immutable copy of the event is shared by the buffer, the sink and the followers.
  auto shared = std::make_shared<const Json>(event);
  std::vector<std::shared_ptr<kit::EventQueue>> followers;
  {
    // The event enters the buffer and the followers are listed under one lock. Replay copies the
    // buffer and joins under the same lock, so a follower gets an event either from its copy or
    // from its queue, not twice and with no gap between them.
    std::lock_guard lock(mu);
    SessionEvents& s = events[session_id];
    s.buffer.push_back(shared);
    // At the limit the oldest event goes, so someone joining a very long turn may miss its start.
    if (s.buffer.size() > kit::kEventBufferLimit) s.buffer.pop_front();
    followers.assign(s.followers.begin(), s.followers.end());
  }
  // Called without the lock, because the sink is the caller's code and may be slow or call back
  // into the runtime. A null sink is allowed.
  if (sink) sink(*shared);
  for (const auto& q : followers) q->Offer(shared);
}

// Null when no turn is registered. The caller shares ownership, so the state stays valid even if
// the turn ends meanwhile.
std::shared_ptr<RunState> Runtime::Core::RunOf(const std::string& session_id) {
  std::lock_guard lock(mu);
  auto it = runs.find(session_id);
  return it == runs.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// The "acp" record of the session's runtime state

void Runtime::Core::UpdateAcpRecord(const std::string& session_id, const std::function<void(Json& acp)>& change) {
  // Without a database or a session row this does nothing and reports nothing; the in-memory state
  // keeps working.
  if (!mc.db) return;
  auto id = db::Query(*mc.db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!id || !*id) return;
  (void)model::UpdateSessionRuntimeState(*mc.db, (*id)->id, [&](Json& state) -> Result<> {
    // The change is applied to the record as stored at that moment, so keys it does not touch
    // survive, as do the other parts of the runtime state.
    Json acp = Member(state, "acp");
    if (!acp.is_object()) acp = Json::object();
    change(acp);
    acp["updated_at"] = json::FromTime(Time::Now());
    state["acp"] = std::move(acp);
    return {};
  });
}

void Runtime::Core::PersistConfigOptions(const std::string& session_id, const Json& options) {
  UpdateAcpRecord(session_id, [&](Json& acp) { acp["config_options"] = CloneConfigOptions(options); });
}

// Replaces the whole set, so the digest of a block that no longer exists disappears too.
void Runtime::Core::SaveContextHashes(const std::string& session_id, const Digests& hashes) {
  UpdateAcpRecord(session_id, [&](Json& acp) {
    Json h = Json::object();
    for (const auto& [k, v] : hashes) h[k] = v;
    acp["runtime_context_hashes"] = std::move(h);
  });
}

// ---------------------------------------------------------------------------------------------
// Binding a session to an agent session

Result<Runtime::Core::Binding> Runtime::Core::EnsureClient(const ContextPtr& ctx, const std::string& session_id) {
  auto session = LoadSession(*mc.db, session_id);
  if (!session) return Fail(session.error());

  // Two bindings of one session take turns, so no agent is ever started without a binding
  // that uses it.
  std::shared_ptr<std::mutex> bind_lock;
  std::shared_ptr<SessionClient> stale;
  {
    std::lock_guard lock(mu);
    // The lock for binding is kept per session and held for the whole start, while mu is released.
    // A slow start thus holds up its own session and no other. The order is binding lock first,
    // then mu.
    auto& l = bind_locks[session_id];
    if (!l) l = std::make_shared<std::mutex>();
    bind_lock = l;
  }
  std::lock_guard bind_guard(*bind_lock);
  {
    std::lock_guard lock(mu);
    if (auto it = clients.find(session_id); it != clients.end()) {
      // A live agent is reused as it is, with no new detection or handshake; fresh is false
      // because its conversation continues.
      if (!it->second->client->Closed()) return Binding{it->second, false, std::move(*session)};
      stale = std::move(it->second);  // its agent went away: bind again and resume
      clients.erase(it);
    }
  }
  // If this was the last reference, the dead client is destroyed here, outside mu.
  stale.reset();

  // Detection runs before each start, so a command that was removed or moved since the last one
  // gives a readable error. The profile stays unchanged; the resolved command goes into a copy.
  Profile detected = Detect(ctx, profile);
  if (!detected.Available) return Fail(RuntimeUnavailableText(detected.Error, profile), ErrorCode::kIO);
  Profile start = profile;
  start.ResolvedCommand = detected.ResolvedCommand;
  log::Printf("[ACP] starting runtime={} agent={} command={} args={} platform_session={}", profile.ID, profile.Name,
              start.ResolvedCommand, JoinArgs(start.Args), session_id);

  // Core owns the client through its map and the client owns these handlers. A strong pointer in
  // them would form a cycle that keeps both alive.
  std::weak_ptr<Core> weak = weak_from_this();
  auto started = Client::Start(
      ctx,
      [weak, session_id](const std::string& method, const Json& params) {
        if (auto core = weak.lock()) core->HandleNotification(session_id, method, params);
      },
      start);
  if (!started) return Fail(started.error());
  std::shared_ptr<Client> client(std::move(*started));
  // Set before the handshake, so a request the agent sends early already finds its handler.
  client->SetRequestHandler([weak, session_id](const ContextPtr& rctx, const std::string& method, const Json& params) -> Result<Json> {
    auto core = weak.lock();
    if (!core) return Fail("ACP runtime closed", ErrorCode::kIO);
    return core->HandleRequest(rctx, session_id, method, params);
  });
  // From here on a process is running, and a failing return has to go through this helper or the
  // agent would not be closed explicitly.
  auto fail = [&](Error e) -> Result<Binding> {
    client->Close();
    return Fail(std::move(e));
  };

  auto init = client->Initialize(ctx);
  if (!init) return fail(init.error());
  log::Printf("[ACP] initialized runtime={} agent={} agent_info={} platform_session={}", profile.ID, profile.Name,
              json::Dump(Member(*init, "agentInfo")), session_id);
  Json capabilities = Member(*init, "agentCapabilities");
  if (!capabilities.is_object()) capabilities = Json::object();

  // Two places may name an agent session: the record of the last binding, and the project binding
  // in the session's configuration. The record comes first, as it is the session actually used
  // last.
  Json stored = Member(session->RuntimeState(), "acp");
  if (!stored.is_object()) stored = Json::object();
  Json binding = Member(session->Config(), "acp_binding");
  if (!binding.is_object()) binding = Json::object();
  std::string resume_id = StringMember(stored, "session_id");
  if (!Member(stored, "session_id").is_string()) resume_id = StringMember(binding, "session_id");

  Json mcp_servers = PlatformMCPServers(mc, *session, capabilities, profile.ID);
  auto cwd = ResolveSessionCWD(mc, *session);
  if (!cwd) return fail(cwd.error());
  // A bound project folder belongs to the user and is neither created nor changed. The platform's
  // own workspace is created when missing and made readable.
  if (!cwd->bound) {
    auto folder = confined::Folder::OpenServerFolder(cwd->folder, confined::kCreateRoot);
    if (!folder) return fail(folder.error());
    (void)folder->SetMode(0755);
  }

  std::string acp_session_id;
  bool fresh = false;
  Json session_result = Json::object();
  bool resumed = false;
  if (Member(stored, "session_id").is_string() || Member(binding, "session_id").is_string()) {
    std::string method;
    // "session/resume" is preferred and "session/load" is the second choice. An agent that offers
    // neither fails the binding; the known conversation is not silently replaced by an empty one.
    if (HasKey(Member(capabilities, "sessionCapabilities"), "resume")) method = "session/resume";
    else if (const Json& load = Member(capabilities, "loadSession"); load.is_boolean() && load.get<bool>())
      method = "session/load";
    else return fail(Error{0, "ACP Agent 不支持恢复已有会话", ErrorCode::kIO});
    Json result = Json::object();
    auto called = client->Call(ctx, method, {{"sessionId", resume_id}, {"cwd", cwd->folder}, {"mcpServers", mcp_servers}},
                               &result);
    if (called) {
      resumed = true;
      acp_session_id = resume_id;
      session_result = result;
    } else if (cwd->bound) {
      return fail(Wrap("恢复绑定的原生 Agent 会话失败", called.error()));
    }
  }
  // Reached without a known id, or after a failed resume of an unbound session. Setting fresh
  // makes the digests start empty, so the new agent session is told all context blocks again.
  if (!resumed) {
    Json result = Json::object();
    auto called = client->Call(ctx, "session/new", {{"cwd", cwd->folder}, {"mcpServers", mcp_servers}}, &result);
    if (!called) return fail(called.error());
    acp_session_id = StringMember(result, "sessionId");
    session_result = result;
    fresh = true;
  }
  if (acp_session_id.empty()) return fail(Error{0, "ACP Agent 未返回 sessionId", ErrorCode::kIO});
  log::Printf("[ACP] session ready runtime={} platform_session={} acp_session={} cwd={} fresh={}", profile.ID,
              session_id, acp_session_id, cwd->folder, fresh);

  ConfigOptions options = acp::SessionConfigOptions(session_result, *init);
  // An agent may leave its options out when resuming; the ones stored at the last binding are then
  // kept, with their source.
  if (options.options.empty()) {
    options.options = CloneConfigOptions(Member(stored, "config_options"));
    if (Member(stored, "config_source").is_string()) options.source = StringMember(stored, "config_source");
  }
  auto sc = std::make_shared<SessionClient>();
  sc->client = client;
  sc->acp_session_id = acp_session_id;
  sc->capabilities = capabilities;
  sc->config = options.options;
  sc->config_source = options.source;
  sc->cwd = cwd->folder;
  // A resumed agent still knows the blocks it was sent. If "role" was stored with digest d1 and
  // still has d1, the next prompt leaves it out; with d2 it is sent again.
  if (!fresh) {
    if (const Json& h = Member(stored, "runtime_context_hashes"); h.is_object())
      for (auto it = h.begin(); it != h.end(); ++it)
        if (it->is_string()) sc->context_hashes[it.key()] = it->get<std::string>();
  }
  {
    std::lock_guard lock(mu);
    // The check and the insert share one lock with CloseAll, which sets closed and empties the
    // map. Either CloseAll finds this client in the map, or this binding sees closed and shuts the
    // agent down itself.
    if (closed) return fail(Error{0, "ACP runtime closed", ErrorCode::kIO});
    // A run ended meanwhile (its owner went away) keeps no agent: whoever ended it closes the
    // session's agent after ending its runs, which may be before this binding is in the map.
    if (ctx->Done()) return fail(Error{0, ctx->Err(), ErrorCode::kCancelled});
    clients[session_id] = sc;
  }
  // Written as a whole, unlike in UpdateAcpRecord, so nothing of a previous agent session stays in
  // the record. The result is ignored: the binding works without it, but a later restart would
  // resume from the older record.
  Json hashes = Json::object();
  for (const auto& [k, v] : sc->context_hashes) hashes[k] = v;
  (void)model::UpdateSessionRuntimeState(*mc.db, session->id, [&](Json& state) -> Result<> {
    state["acp"] = Json{{"profile_id", profile.ID},
                        {"session_id", acp_session_id},
                        {"agent_info", Member(*init, "agentInfo")},
                        {"capabilities", capabilities},
                        {"config_options", sc->config},
                        {"config_source", sc->config_source},
                        {"runtime_context_hashes", hashes},
                        {"cwd", cwd->folder},
                        {"platform_mcp", !mcp_servers.empty()},
                        {"updated_at", json::FromTime(Time::Now())}};
    return {};
  });
  return Binding{sc, fresh, std::move(*session)};
}

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(const ::orv::contract::ModuleContext& mc, Profile profile, RuntimeOptions options)
    : core_(std::make_shared<Core>(mc, std::move(profile), options)) {}

// A handler in the middle of a call may keep Core alive a little longer than this object, so the
// agents are closed here and not left to Core's destruction.
Runtime::~Runtime() { CloseAll(); }

std::string Runtime::Name() const { return core_->profile.ID; }

namespace {

// Watches a running prompt: ends it when the agent stays silent too long while nobody is
// asked anything, or does not stop after "session/cancel".
class PromptWatch {
 public:
  // kNone means the prompt ended without the watch, kIdle that the agent was silent too long, and
  // kCancelIgnored that the grace after a cancel ran out.
  enum class Outcome { kNone, kIdle, kCancelIgnored };

  PromptWatch(Runtime::Core& core, const std::string& session_id, std::shared_ptr<RunState> run,
              std::shared_ptr<Client> client, std::chrono::seconds idle_limit)
      : thread_([this, &core, session_id, run = std::move(run), client = std::move(client), idle_limit] {
          Loop(core, session_id, *run, *client, idle_limit);
        }) {}
  // Joins the thread, so after this the watch can no longer close the client, and the references
  // it holds need to live no longer than the watch. Must not run with Core::mu held, because the
  // loop takes that lock.
  ~PromptWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Outcome outcome() const { return outcome_.load(); }

 private:
  void Loop(Runtime::Core& core, const std::string& session_id, RunState& run, Client& client,
            std::chrono::seconds idle_limit) {
    const int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_limit).count();
    const int64_t grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core.options.cancel_grace).count();
    std::unique_lock lock(mu_);
    // Looks about ten times a second and leaves at once when the destructor sets stop_. wait_for
    // releases mu_ while waiting, which lets the destructor in.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; })) {
      const int64_t now = NowNanos();
      bool asking = false;
      {
        std::lock_guard core_lock(core.mu);
        asking = core.pending.contains(session_id);
      }
      if (asking) run.last_line_ns = now;  // waiting for the user is no silence of the agent
      const int64_t cancel = run.cancel_sent_ns.load();
      // The grace counts from the cancel or the agent's last line, whichever is later. With a
      // grace of 10 s, a cancel at 100 s and a last line at 103 s, the agent is closed at about
      // 113 s.
      if (cancel != 0 && now - std::max(cancel, run.last_line_ns.load()) >= grace_ns) {
        outcome_ = Outcome::kCancelIgnored;
      } else if (now - run.last_line_ns.load() >= idle_ns) {
        outcome_ = Outcome::kIdle;
      } else {
        continue;
      }
      // The outcome is set before this, because closing the client can end the waiting prompt in
      // Run, which then reads the outcome to tell why.
      client.Close();
      return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<Outcome> outcome_{Outcome::kNone};
  // Declared last on purpose of order: members are initialized in declaration order, so the lock,
  // the flag and the outcome exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace

Result<> Runtime::Run(const ContextPtr& given, const contract::RunInput& input, const EmitFunc& emit) {
  Core& core = *core_;
  const ContextPtr ctx = given ? given : Context::Background();
  const std::string& id = input.session_id;
  {
    std::unique_lock lock(core.mu);
    SessionEvents& s = core.events[id];
    // A second call for a busy session starts no turn. It follows the running one and returns when
    // that ends. The lock is released first because Replay takes it again.
    if (s.active) {
      lock.unlock();
      Replay(ctx, id, emit);
      return {};
    }
    // Once active is set, each return below has to go through finish, or the session would stay
    // busy and later calls would only follow a turn that does not end.
    s.active = true;
    // The events of the last turn stay available to Replay until this point.
    s.buffer.clear();
  }
  auto sink = [&core, id, emit](const Json& event) { core.Emit(id, emit, event); };
  // A turn whose reply could not be stored ends with its error, without "done".
  auto finish = [&](bool with_done = true) {
    if (with_done) sink(DoneEvent());
    std::vector<std::shared_ptr<kit::EventQueue>> followers;
    {
      std::lock_guard lock(core.mu);
      core.runs.erase(id);
      SessionEvents& s = core.events[id];
      s.active = false;
      followers.assign(s.followers.begin(), s.followers.end());
      kit::SessionTurnEnded(core.events, id);
    }
    for (const auto& q : followers) q->MarkEnded();
  };
  db::Database& db = *core.mc.db;

  if (!input.skip_user_save)
    StoreMessage(db, ctx, id, "user", Json::array({Json{{"type", "text"}, {"text", input.message}}}), "completed");

  // Failures of a turn travel as events, so Run returns success even when no agent could be
  // started.
  auto bound = core.EnsureClient(ctx, id);
  if (!bound) {
    sink(ErrorEvent(bound.error().Text()));
    finish();
    return {};
  }
  // The binding shares ownership of this client, so the reference stays valid even if CloseSession
  // takes it out of the map during the turn.
  const SessionClient& sc = *bound->client;
  log::Printf("[ACP] prompt runtime={} agent={} platform_session={} acp_session={} fresh={}", core.profile.ID,
              core.profile.Name, id, sc.acp_session_id, bound->fresh);
  sink(Json{{"type", "runtime_started"},
            {"runtime", core.profile.ID},
            {"agent", core.profile.Name},
            {"command", core.profile.Command},
            {"args", core.profile.Args},
            {"acp_session_id", sc.acp_session_id}});

  auto run = std::make_shared<RunState>();
  // The caller's own sink, not the wrapper above: Core::Emit does the buffering itself, and the
  // wrapper would record the event twice.
  run->emit = emit;
  run->ctx = ctx;
  run->restricted_sender = input.RestrictedSender();
  // Starting from zero would look like an endless silence, and the watch would close the agent on
  // its first look.
  run->last_line_ns = NowNanos();
  run->cwd = sc.cwd;
  {
    std::lock_guard lock(core.mu);
    core.runs[id] = run;
  }

  std::string text = input.message;
  // The voice text replaces the message for the agent alone; the stored user message keeps the
  // original input.
  if (input.voice_context.is_string()) {
    if (std::string voice = str::Trim(input.voice_context.get<std::string>()); !voice.empty()) text = voice;
  }
  Digests previous;
  {
    std::lock_guard lock(core.mu);
    previous = sc.context_hashes;
  }
  RuntimePrompt prompt = BuildRuntimePrompt(text, previous, RuntimeContextBlocks(core.mc, bound->session, core.profile.ID));

  const auto idle = std::chrono::seconds(core.mc.settings.Sys.PositiveSetting("acp_turn_idle_seconds", kDefaultTurnIdleSeconds));
  Json result = Json::object();
  Result<> called;
  PromptWatch::Outcome watched;
  {
    // The watch lives exactly as long as the prompt. Leaving this block joins its thread, so it
    // cannot close the agent once the reply is being processed.
    PromptWatch watch(core, id, run, sc.client, idle);
    called = sc.client->Call(ctx, "session/prompt",
                             {{"sessionId", sc.acp_session_id},
                              {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt.text}}})}},
                             &result);
    watched = watch.outcome();
  }

  if (!called) {
    // The run ended under the prompt (its owner went away, the server stops): the agent stops
    // its work too, as on an interrupt.
    if (ctx->Done() && watched == PromptWatch::Outcome::kNone)
      (void)sc.client->Notify("session/cancel", {{"sessionId", sc.acp_session_id}});
    // An agent closed for ignoring a cancel returns some connection error, yet the user did ask to
    // stop, so it is reported as an interruption. Silence is tested first and wins over a stop.
    const bool interrupted = watched == PromptWatch::Outcome::kCancelIgnored || ctx->Done() ||
                             called.error().Is(ErrorCode::kCancelled);
    if (watched == PromptWatch::Outcome::kIdle) {
      sink(ErrorEvent(std::string(kAgentIdle)));
    } else if (interrupted) {
      Json message = nullptr;
      // Text produced before the stop is kept with the status "interrupted". The event's message
      // stays null when there was none or it could not be stored.
      if (!run->content.empty()) {
        if (auto m = StoreMessage(db, ctx, id, "assistant", run->content, "interrupted", "", MillisSince(run->prompt_started)))
          message = model::MessageResponse(*m);
      }
      sink(Json{{"type", "interrupted"}, {"reason", std::string(kUserStopped)}, {"message", message}});
    } else {
      sink(ErrorEvent(called.error().Text()));
    }
    // The digests are left as they were, so the next prompt sends the changed blocks again; it is
    // not known whether the agent took them in.
    finish();
    return {};
  }

  {
    // Recorded after the prompt succeeded, in memory for the next turn and in the session's record
    // for a resume after a restart.
    std::lock_guard lock(core.mu);
    bound->client->context_hashes = prompt.digests;
  }
  core.SaveContextHashes(id, prompt.digests);
  Json content = run->content;
  EnsureACPFinalContent(content);
  std::string model_name;
  {
    std::lock_guard lock(core.mu);
    model_name = ConfigOptionValue(sc.config, "model");
  }
  auto reply = StoreMessage(db, ctx, id, "assistant", content, "completed", model_name, MillisSince(run->prompt_started));
  // Followers of this turn get no "done"; their queues end through MarkEnded in finish.
  if (!reply) {
    sink(ErrorEvent("保存助手消息失败"));
    finish(false);
    return {};
  }
  sink(Json{{"type", "message_completed"},
            {"content", content},
            {"message", model::MessageResponse(*reply)},
            {"message_id", reply->message_id},
            {"stop_reason", Member(result, "stopReason")}});
  finish();
  return {};
}

void Runtime::Replay(const ContextPtr& given, const std::string& session_id, const EmitFunc& emit) {
  Core& core = *core_;
  const ContextPtr ctx = given ? given : Context::Background();
  std::vector<kit::StampedEvent> copied;
  bool active = false;
  std::shared_ptr<kit::EventQueue> queue;
  {
    // Copying the buffer and joining as a follower must stay under one lock, or an event emitted
    // in between would be lost. The queue is created for an active turn alone and is null
    // otherwise.
    std::lock_guard lock(core.mu);
    if (auto it = core.events.find(session_id); it != core.events.end()) {
      SessionEvents& s = it->second;
      copied.assign(s.buffer.begin(), s.buffer.end());
      active = s.active;
      if (active) {
        queue = std::make_shared<kit::EventQueue>(core.options.follower_queue_limit);
        s.followers.insert(queue);
      }
    }
  }
  bool saw_done = false;
  for (const auto& e : copied) {
    emit(*e);
    saw_done = saw_done || kit::IsDone(*e);
  }
  // The closing "done" with status "idle" is sent even when the buffer held one, so a caller gets
  // an end also for a session without events.
  if (!active) {
    emit(Json{{"type", "done"}, {"status", "idle"}});
    return;
  }
  // finish emits "done" before it clears active, so the copy can hold the end of a turn that still
  // counts as active. There is nothing left to wait for then.
  if (!saw_done) {
    while (auto next = queue->Next(ctx)) {
      emit(*next);
      if (kit::IsDone(*next)) break;
    }
  }
  {
    std::lock_guard lock(core.mu);
    // Looked up anew, since the session's entry may have been removed while this follower was
    // waiting.
    if (auto it = core.events.find(session_id); it != core.events.end()) it->second.followers.erase(queue);
  }
  queue->Close();
}

bool Runtime::Interrupt(const std::string& session_id) {
  Core& core = *core_;
  std::shared_ptr<SessionClient> sc;
  std::shared_ptr<PendingRequest> pending;
  std::shared_ptr<RunState> run;
  bool active = false;
  {
    std::lock_guard lock(core.mu);
    if (auto it = core.clients.find(session_id); it != core.clients.end()) sc = it->second;
    if (auto it = core.pending.find(session_id); it != core.pending.end()) pending = it->second;
    if (auto it = core.runs.find(session_id); it != core.runs.end()) run = it->second;
    auto turn = core.events.find(session_id);
    active = turn != core.events.end() && turn->second.active;
  }
  // The waiting request is refused before the cancel is sent, so an agent blocked on its answer
  // can go on and notice the cancel. The entry is removed by the waiting handler itself when it
  // wakes.
  if (pending) pending->Offer(Decision{});
  if (active && sc) {
    (void)sc->client->Notify("session/cancel", {{"sessionId", sc->acp_session_id}});
    if (run) {
      // Sets the mark if it is still zero. After interrupts at 5 s and 8 s it stays at 5 s, so
      // pressing stop again does not lengthen the grace.
      int64_t none = 0;
      run->cancel_sent_ns.compare_exchange_strong(none, NowNanos());
    }
  }
  // Also true when just an open request was refused without an active turn.
  return active || pending;
}

Json Runtime::GenerationStatus(const std::string& session_id) {
  bool active = false;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->events.find(session_id);
    active = it != core_->events.end() && it->second.active;
  }
  return {{"status", active ? "streaming" : "idle"}, {"is_generating", active}, {"generating", active}};
}

Json Runtime::PendingApproval(const std::string& session_id) { return core_->PendingApproval(session_id); }

Result<> Runtime::ApproveTool(const std::string& session_id, const Json& answer) {
  return core_->ApproveTool(session_id, answer);
}

// Taken out of the map first, so the next turn binds anew. Closing happens outside the lock,
// because the agent's handlers may be waiting for it.
void Runtime::CloseSession(const std::string& session_id) {
  std::shared_ptr<SessionClient> sc;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->clients.find(session_id);
    if (it == core_->clients.end()) return;
    sc = std::move(it->second);
    core_->clients.erase(it);
  }
  sc->client->Close();
}

// Touches the event history alone; the agent process is the matter of CloseSession.
void Runtime::ForgetSession(const std::string& session_id) {
  std::lock_guard lock(core_->mu);
  kit::ForgetSessionEntry(core_->events, session_id);
}

void Runtime::CloseAll() {
  std::map<std::string, std::shared_ptr<SessionClient>> all;
  {
    std::lock_guard lock(core_->mu);
    // Set together with emptying the map, so a binding still under way finds it and gives up. A
    // second call, such as the destructor's, finds an empty map and closes nothing more.
    core_->closed = true;
    all.swap(core_->clients);
  }
  for (auto& [id, sc] : all) sc->client->Close();
}

std::shared_ptr<contract::Runtime> NewRuntime(const ::orv::contract::ModuleContext& mc, const Profile& profile,
                                              RuntimeOptions options) {
  return std::make_shared<Runtime>(mc, profile, options);
}

}  // namespace orv::agent::acp
