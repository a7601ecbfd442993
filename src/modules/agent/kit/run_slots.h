#pragma once
// The run slot of a session, shared by everything that starts a turn or empties a session, and
// the registry of the runs going on. A run holds its session's slot shared for as long as it
// runs; clearing messages holds it alone, and a session delete first ends the session's runs
// and waits for them. A run and a clear never interleave (without this, a run starting between
// the clear's generation check and its delete would write its messages into the cleared
// session).
//
// Every run gets its context from its hold: it descends from the server's lifetime and ends
// when its session is deleted, its owner is deleted or disabled, the sign-in it was started
// under signs out, or the server stops. So a turn that waits for an answer (a tool approval, a
// question) is never left waiting by an owner that went away. An owner that went away (all but
// the server's stop) ends the run with the cause kOwnerGone, and a run so ended stores nothing
// more (OwnerGone).
//
// One SessionRunSlots per server, a service of the module context:
//
//   stream route:   auto slot = ctx.Service<kit::SessionRunSlots>().TryRun(session_id, user_id, nullptr,
//                                                                         kit::SignInOf(caller));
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/identity/user.h"
#include "platform/core/context.h"

namespace orv::agent::kit {

// The error a run answers when it cannot get its session's slot.
inline constexpr std::string_view kSlotBusy = "当前会话仍有任务正在执行或停止中，请稍候再发送";

// The cause a run's context ends with when its owner went away: its session was deleted, its
// user deleted or disabled, or the sign-in it was started under signed out.
inline constexpr std::string_view kOwnerGone = "the run's owner went away";
// Whether ctx (a run's context or one below it) ended because the run's owner went away:
// such a run writes no row.
bool OwnerGone(const ContextPtr& ctx);

// The sign-in a run was started under: its user and the token generation of the request's
// token (a sign-out ends every token of the user up to the generation it ends).
struct SignIn {
  int64_t user_id = 0;
  int64_t generation = 0;
};
// The sign-in of a request's caller (CurrentUser checked the token's generation against the row).
inline SignIn SignInOf(const identity::User& caller) { return {caller.id, caller.token_generation}; }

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
  // being cleared, the session is being deleted, the user's account was ended (EndRunsOfUser),
  // `signin` signed out already (EndRunsOfSignIns) or the server stops. The run's context also
  // ends with `also` when one is given (a dispatcher's own stop). A run a request started names
  // the caller's sign-in, and ends when it signs out; work the server starts on its own (a
  // scheduled task) names none.
  std::optional<Hold> TryRun(const std::string& session_id, int64_t user_id, const ContextPtr& also = nullptr,
                             std::optional<SignIn> signin = std::nullopt);
  // A hold for work of the user's that no session holds (a document export): it ends like a
  // run (the user deleted or disabled, a sign-out of `signin`, the server's stop) and with
  // `also` (the request); nothing once the server stops, the user's account was ended or
  // `signin` signed out.
  std::optional<Hold> TryUserWork(int64_t user_id, const ContextPtr& also, std::optional<SignIn> signin);
  // A clear's hold; nothing while a run or another delete or clear holds the slot.
  std::optional<Hold> TryExclusive(const std::string& session_id);
  // A delete's hold: refuses new runs of the session, ends those going on, waits up to `wait`
  // for them to return and then holds the slot alone. Nothing when they did not return in time
  // or another delete or clear holds the slot.
  std::optional<Hold> EndRunsAndHold(const std::string& session_id, std::chrono::milliseconds wait);

  // Ends every run of the user's sessions (the account is deleted or disabled) and starts none
  // of the user's until ResumeUser; the number of runs ended.
  size_t EndRunsOfUser(int64_t user_id);
  // The same for a caller that must not run, where it stands, what the runs' ends set off (a
  // command's processes killed): the transaction that deletes or disables the account, which
  // holds the one writer. When this returns, the runs are ended (a store waiting for the writer
  // finds its run ended) while their end hooks go on, each on a thread of its own; the returned
  // function waits for those to finish, to be called once the transaction is over.
  std::function<void()> BeginEndingRunsOfUser(int64_t user_id);
  // Waits up to `wait` for the user's runs to return; true when none is left.
  bool WaitRunsOfUser(int64_t user_id, std::chrono::milliseconds wait);
  // The user's runs may start again (the account was enabled again).
  void ResumeUser(int64_t user_id);
  // Ends the runs started under the user's sign-ins whose tokens a sign-out ended: those of
  // token generation `generation` or older (a sign-in after the sign-out keeps its runs); the
  // number of runs ended.
  size_t EndRunsOfSignIns(int64_t user_id, int64_t generation);
  // The server stops: no run starts from now on; every run ends, and this waits up to `wait`
  // for them to return. True when none is left.
  bool EndAll(std::chrono::milliseconds wait);

  // The runs going on now.
  size_t Runs() const;
  // Whether the server's stop began (EndAll): from then on nothing starts.
  bool Stopping() const;

 private:
  // Starts none of the user's runs from now on; the contexts of those going on.
  std::vector<ContextPtr> HoldUser(int64_t user_id);
  struct Run {
    ContextPtr ctx;
    std::optional<SignIn> signin;
  };
  struct Slot {
    std::map<uint64_t, Run> runs;  // by run number
    int64_t user_id = 0;
    bool exclusive = false;
    bool ending = false;  // a delete waits for the runs to return
  };
  void Release(const std::string& session_id, uint64_t run);
  bool SignedOut(const std::optional<SignIn>& signin) const;  // with mu_ held
  void EraseIfIdle(std::map<std::string, Slot>::iterator it);  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Slot> slots_;  // only sessions held now
  std::set<int64_t> ended_users_;       // deleted or disabled since the server started
  std::map<int64_t, int64_t> ended_signins_;  // user -> the newest token generation a sign-out ended
  uint64_t next_run_ = 1;
  uint64_t next_work_ = 1;
  bool stopped_ = false;
  const ContextPtr lifetime_;  // the server's: the parent of every run
};

}  // namespace orv::agent::kit
