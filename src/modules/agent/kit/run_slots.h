#pragma once
// The run slot of a session, shared by everything that starts a turn or empties a session. A
// run holds its session's slot shared for as long as it runs; deleting or clearing messages
// holds it alone. Neither waits:
// a caller that cannot get the slot answers busy, so a clear and a run of one session never
// interleave (without this, a run starting between the clear's generation check and its
// delete would write its messages into the cleared session).
//
// One SessionRunSlots per server, a service of the module context:
//
//   stream route:   auto slot = ctx.Service<kit::SessionRunSlots>().TryRun(session_id);
//                   if (!slot) -> answer the runtime's busy error, start nothing;
//                   keep `slot` alive until the runtime's Run returns.
//   clear / delete: auto slot = ctx.Service<kit::SessionRunSlots>().TryExclusive(session_id);
//                   if (!slot) -> 409
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv::agent::kit {

// The error a run answers when it cannot get its session's slot.
inline constexpr std::string_view kSlotBusy = "当前会话仍有任务正在执行或停止中，请稍候再发送";

class SessionRunSlots {
 public:
  // Releases its hold on destruction. Movable, not copyable.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class SessionRunSlots;
    Hold(SessionRunSlots* owner, std::string session_id, bool exclusive);
    SessionRunSlots* owner_;
    std::string session_id_;
    bool exclusive_;
  };

  // A run's hold; nothing while the session's messages are being deleted or cleared.
  std::optional<Hold> TryRun(const std::string& session_id);
  // A delete's or clear's hold; nothing while a run or another delete or clear holds the slot.
  std::optional<Hold> TryExclusive(const std::string& session_id);

 private:
  struct Slot {
    int runs = 0;
    bool exclusive = false;
  };
  void Release(const std::string& session_id, bool exclusive);

  std::mutex mu_;
  std::map<std::string, Slot> slots_;  // only sessions held now
};

}  // namespace orv::agent::kit
