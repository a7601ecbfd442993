#pragma once
// The run slot of a session, shared by everything that starts a turn or empties a session, and
// the registry of the runs going on. A run holds its session's slot shared for as long as it
// runs; clearing messages holds it alone, and a session delete first ends the session's runs
// and waits for them. A run and a clear never interleave (without this, a run starting between
// the clear's generation check and its delete would write its messages into the cleared
// session).
//
// Every run gets its context from its hold: it descends from the server's lifetime and ends
// when its session is deleted, its owner is deleted or disabled, or the server stops. So a
// turn that waits for an answer (a tool approval, a question) is never left waiting by an
// owner that went away.
//
// One SessionRunSlots per server, a service of the module context:
//
//   stream route:   auto slot = ctx.Service<kit::SessionRunSlots>().TryRun(session_id, user_id);
//                   if (!slot) -> answer the runtime's busy error, start nothing;
//                   run with slot->RunContext(), keep `slot` alive until the runtime's Run
//                   returns.
//   clear:          auto slot = ctx.Service<kit::SessionRunSlots>().TryExclusive(session_id);
//                   if (!slot) -> 409
//   session delete: auto slot = ctx.Service<kit::SessionRunSlots>().EndRunsAndHold(session_id, wait);
//                   if (!slot) -> 409
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"

namespace orv::agent::kit {

// The error a run answers when it cannot get its session's slot.
inline constexpr std::string_view kSlotBusy = "当前会话仍有任务正在执行或停止中，请稍候再发送";

class SessionRunSlots {
 public:
  SessionRunSlots();
  ~SessionRunSlots();
  SessionRunSlots(const SessionRunSlots&) = delete;
  SessionRunSlots& operator=(const SessionRunSlots&) = delete;

  // Releases its hold on destruction (and ends its run's context). Movable, not copyable.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

    // A run's context (see above); null for a hold alone.
    const ContextPtr& RunContext() const { return ctx_; }

   private:
    friend class SessionRunSlots;
    Hold(SessionRunSlots* owner, std::string session_id, uint64_t run, ContextPtr ctx, ContextPtr also);
    SessionRunSlots* owner_;
    std::string session_id_;
    uint64_t run_;  // 0: the hold alone
    ContextPtr ctx_;
    ContextPtr also_;  // a caller's context the run also ends with
    uint64_t also_hook_ = 0;
  };

  // A run's hold of the session owned by user_id; nothing while the session's messages are
  // being cleared, the session is being deleted or the server stops. The run's context also
  // ends with `also` when one is given (a dispatcher's own stop).
  std::optional<Hold> TryRun(const std::string& session_id, int64_t user_id, const ContextPtr& also = nullptr);
  // A clear's hold; nothing while a run or another delete or clear holds the slot.
  std::optional<Hold> TryExclusive(const std::string& session_id);
  // A delete's hold: refuses new runs of the session, ends those going on, waits up to `wait`
  // for them to return and then holds the slot alone. Nothing when they did not return in time
  // or another delete or clear holds the slot.
  std::optional<Hold> EndRunsAndHold(const std::string& session_id, std::chrono::milliseconds wait);

  // Ends every run of the user's sessions (the account was deleted or disabled); the number of
  // runs ended.
  size_t EndRunsOfUser(int64_t user_id);
  // The server stops: no run starts from now on; every run ends, and this waits up to `wait`
  // for them to return. True when none is left.
  bool EndAll(std::chrono::milliseconds wait);

  // The runs going on now.
  size_t Runs() const;

 private:
  struct Slot {
    std::map<uint64_t, ContextPtr> runs;  // run number -> its context
    int64_t user_id = 0;
    bool exclusive = false;
    bool ending = false;  // a delete waits for the runs to return
  };
  void Release(const std::string& session_id, uint64_t run);
  void EraseIfIdle(std::map<std::string, Slot>::iterator it);  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Slot> slots_;  // only sessions held now
  uint64_t next_run_ = 1;
  bool stopped_ = false;
  const ContextPtr lifetime_;  // the server's: the parent of every run
};

}  // namespace orv::agent::kit
