#pragma once
// The state behind a Runtime, shared with the handlers of its agents' notifications and
// requests (which hold it weakly). Internal to the runtime's files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "modules/agent/model/session.h"
#include "modules/agent/runtime/acp/client.h"
#include "modules/agent/runtime/acp/turns/runtime.h"

namespace orv::agent::acp {

using Clock = std::chrono::steady_clock;

// A session's running agent process and the agent session it is bound to.
struct SessionClient {
  std::shared_ptr<Client> client;
  std::string acp_session_id;
  Json capabilities = Json::object();
  Json config = Json::array();  // the agent's configuration options
  std::string config_source;
  std::string cwd;  // the agent session's working folder
  std::map<std::string, std::string> context_hashes;  // block key -> digest the agent has seen
};

// The state of the turn that is running.
struct RunState {
  contract::EmitFunc emit;
  // The turn's context: when it ends (the session deleted, its owner gone, the server
  // stopping), a request of the agent waiting for the user is refused.
  ContextPtr ctx;
  Json content = Json::array();
  bool thinking_active = false;
  std::map<std::string, std::string> tool_names, tool_kinds, tool_titles;
  std::map<std::string, Json> tool_inputs;
  std::map<std::string, size_t> tool_indexes;
  std::set<std::string> tool_finished;
  Clock::time_point prompt_started = Clock::now();
  std::string cwd;  // the agent's working folder, where its image results may lie
  // A turn of an outside sender the owner has not allowed: every permission request waits.
  bool restricted_sender = false;
  // When the agent last wrote a line, and when the turn asked it to stop (0: not asked).
  std::atomic<int64_t> last_line_ns{0};
  std::atomic<int64_t> cancel_sent_ns{0};
};

// The user's answer to a permission request or form.
struct Decision {
  bool approved = false;
  Json answers = Json::object();
  std::string reason;
  bool displaced = false;  // a newer request of the session took this one's place
};

// A request of the agent that waits for the user, with room for one decision.
struct PendingRequest {
  std::string approval_id;  // what an answer names to answer this one
  std::string method;
  Json tool_call = Json::object();
  Json options = Json::array();
  Json input_data = Json::object();
  Json schema = Json::object();
  bool is_question = false;
  std::string question_id;

  // Takes the decision unless one is already waiting.
  bool Offer(Decision d);
  // The decision, or nothing when ctx ends first.
  std::optional<Decision> Wait(const ContextPtr& ctx);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Decision> decision;
};

struct SessionEvents {
  std::deque<kit::StampedEvent> buffer;
  bool active = false;
  std::set<std::shared_ptr<kit::EventQueue>> followers;
  int64_t ended = 0;  // steady clock of the end of its latest turn
  bool forgotten = false;
};

struct Runtime::Core : std::enable_shared_from_this<Runtime::Core> {
  Core(const ::orv::contract::ModuleContext& mc, Profile profile, RuntimeOptions options)
      : mc(mc), profile(std::move(profile)), options(options) {}

  const ::orv::contract::ModuleContext& mc;
  const Profile profile;
  const RuntimeOptions options;

  std::mutex mu;  // guards everything below
  bool closed = false;
  std::map<std::string, std::shared_ptr<SessionClient>> clients;
  std::map<std::string, SessionEvents> events;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;
  std::map<std::string, std::shared_ptr<RunState>> runs;
  std::map<std::string, std::shared_ptr<std::mutex>> bind_locks;

  // --- turns (runtime.cpp) ---
  struct Binding {
    std::shared_ptr<SessionClient> client;
    bool fresh = false;
    model::Session session;
  };
  Result<Binding> EnsureClient(const ContextPtr& ctx, const std::string& session_id);
  void Emit(const std::string& session_id, const contract::EmitFunc& sink, const Json& event);
  std::shared_ptr<RunState> RunOf(const std::string& session_id);
  void PersistConfigOptions(const std::string& session_id, const Json& options);
  Json PersistedConfigOptions(const std::string& session_id);
  void SaveContextHashes(const std::string& session_id, const std::map<std::string, std::string>& hashes);
  void UpdateAcpRecord(const std::string& session_id, const std::function<void(Json& acp)>& change);

  // --- agent updates (updates.cpp) ---
  void HandleNotification(const std::string& session_id, const std::string& method, const Json& params);

  // --- agent requests (requests.cpp) ---
  Result<Json> HandleRequest(const ContextPtr& ctx, const std::string& session_id, const std::string& method,
                             const Json& params);
  Json PendingApproval(const std::string& session_id);
  // Answers the open request once; 409 when none is open or the answer names another.
  Result<> ApproveTool(const std::string& session_id, const Json& answer);
};

// Nanoseconds of the steady clock, for the activity marks.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace orv::agent::acp
