#pragma once
// What every runtime offers: the built-in tool-calling runtime and each external coding agent.
// Callers (session streaming, scheduled tasks, channel turns) find a session's runtime through
// the registry and talk to it only through this interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::contract {

// One event of a run: a JSON object whose "type" names it.
using Event = Json;
// The sink a caller hands to Run, Replay and Compact; called synchronously, in event order,
// from the task that runs the operation.
using EmitFunc = std::function<void(const Event&)>;

// The sender of a turn that a message from outside started (a chat channel's user): the run
// input's "_channel_sender" {"platform", "channel_id", "sender_id", "allowed"}. A sender the
// owner has not allowed gets no tool that runs commands, writes files, calls MCP servers or
// installs programs without the owner's approval, whatever the session's permission mode.
struct OutsideSender {
  std::string platform;
  uint64_t channel_id = 0;
  std::string sender_id;
  bool allowed = false;  // true only for the JSON boolean true
};

// The input of one turn. The payload keys that runtimes read are read once, into members; the
// payload itself is kept as the caller gave it (the request body plus the keys callers add), so
// what a runtime passes on or stores is what was sent.
struct RunInput {
  RunInput() = default;
  RunInput(std::string session_id, Json payload);

  std::string session_id;
  Json payload = Json::object();

  // "message" when it holds text, else "content" when that does; "" otherwise.
  std::string message;
  // Whether "message" or "content" held text (an empty text included).
  bool has_message = false;
  // True only for the JSON boolean true: the caller stored the user's message already.
  bool skip_user_save = false;
  // The model id for this run ("model" when text), overriding the session's.
  std::string model;
  // The remote platform's bearer token of the request ("_hybrid_remote_authorization").
  std::string remote_authorization;
  // "voice_context" as sent; null when absent.
  Json voice_context;
  // The scheduled task that started the run ("scheduled_task_id", a whole number).
  std::optional<uint64_t> scheduled_task_id;
  // "_channel_sender" when it is an object.
  std::optional<OutsideSender> outside_sender;

  // Whether the turn comes from an outside sender the owner has not allowed: its risky tools
  // wait for the owner.
  bool RestrictedSender() const { return outside_sender && !outside_sender->allowed; }
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Hands the user's answer ({"approved", "answers", "reason"}) to the approval the session's
  // run waits for.
  virtual Result<> ApproveTool(const std::string& session_id, const Json& answer) = 0;
  // {"status", "is_generating", "generating"} at least.
  virtual Json GenerationStatus(const std::string& session_id) = 0;
  // Asks the session's run to stop; true when a run or a pending approval was stopped.
  virtual bool Interrupt(const std::string& session_id) = 0;
  virtual std::string Name() const = 0;
  // {"pending": bool, "approval": object or null}.
  virtual Json PendingApproval(const std::string& session_id) = 0;
  // Emits the session's recent events again and follows an active run to its end; returns
  // then, or earlier when ctx ends.
  virtual void Replay(const ContextPtr& ctx, const std::string& session_id, const EmitFunc& emit) = 0;
  // One agent turn. Failures of the turn are events, and the turn ends with "done". An error
  // means the turn did not start (nothing was emitted; the caller reports it).
  virtual Result<> Run(const ContextPtr& ctx, const RunInput& input, const EmitFunc& emit) = 0;
};

// Offered by runtimes that can summarise a session on "/compact".
class SessionCompactor {
 public:
  virtual ~SessionCompactor() = default;
  virtual Result<> Compact(const ContextPtr& ctx, const RunInput& input, const EmitFunc& emit) = 0;
};

// Offered by runtimes whose sessions have options of their own (external agents).
class SessionConfigurator {
 public:
  virtual ~SessionConfigurator() = default;
  virtual Result<std::vector<Json>> SessionConfigOptions(const ContextPtr& ctx, const std::string& session_id) = 0;
  virtual Result<std::vector<Json>> SetSessionConfigOption(const ContextPtr& ctx, const std::string& session_id,
                                                           const std::string& option_id, const Json& value) = 0;
};

// Offered by runtimes that keep a session's latest turn in memory for a reconnecting client:
// deleting the session drops it.
class RecentTurns {
 public:
  virtual ~RecentTurns() = default;
  virtual void ForgetSession(const std::string& session_id) = 0;
};

// Offered by runtimes that keep a process per session (external agents): deleting a session
// ends its process, and the server's stop ends them all.
class AgentProcesses {
 public:
  virtual ~AgentProcesses() = default;
  virtual void CloseSession(const std::string& session_id) = 0;
  virtual void CloseAll() = 0;
};

}  // namespace orv::agent::contract
