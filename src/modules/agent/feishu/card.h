#pragma once
// The live work card of a Feishu agent turn: a card entity in streaming mode that shows the
// tail of the agent's thinking, the tool being called, the time spent, the last error and a
// stop button. It appears with the turn's first tool call, refreshes at most every update
// interval while it changes and on every heartbeat, renews streaming mode before the platform
// ends it, replaces itself when the platform reports it expired, pauses after failures (2 s
// doubling to 32 s) and is deleted when the turn's answer has gone out.
//
// Each card runs one background thread that makes every platform call; the turn feeds it
// through the change operations and ends it with Remove. No failure of the card reaches the
// turn: they are logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishu {

// An answer of the platform that refused a call: "<operation>失败: code=<code> msg=<msg>".
// The code travels in the error's chain, so a wrapped refusal still tells it.
Error CardAPIError(std::string_view operation, int64_t code, std::string_view message);
// The refusal's code found anywhere in the error's chain.
std::optional<int64_t> CardAPICode(const Error& error);

// The six card operations of the open platform (the messaging Service implements them).
class WorkCardService {
 public:
  virtual ~WorkCardService() = default;
  virtual Result<> CloseStreamingCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                      const std::string& card_id, int64_t sequence) = 0;
  virtual Result<std::string> CreateStreamingCard(const ContextPtr& ctx, const std::string& app_id,
                                                  const std::string& app_secret, const std::string& content,
                                                  const Json& stop_value) = 0;
  virtual Result<> DeleteMessage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                 const std::string& message_id) = 0;
  virtual Result<std::string> SendCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                       const std::string& receive_id, const std::string& receive_id_type,
                                       const std::string& card_id) = 0;
  virtual Result<> SetStreamingCardMode(const ContextPtr& ctx, const std::string& app_id,
                                        const std::string& app_secret, const std::string& card_id, bool on,
                                        int64_t sequence) = 0;
  virtual Result<> UpdateStreamingCardContent(const ContextPtr& ctx, const std::string& app_id,
                                              const std::string& app_secret, const std::string& card_id,
                                              const std::string& content, int64_t sequence) = 0;
};

struct WorkCardTiming {
  std::chrono::milliseconds update_interval{300};
  std::chrono::milliseconds heartbeat_interval{30'000};
  std::chrono::milliseconds renew_interval{8 * 60'000};
  std::chrono::milliseconds request_timeout{8'000};
  // The unit of the pause after failures (unit × 2^failures, at most 32 units). Tests shorten it.
  std::chrono::milliseconds backoff_unit{1'000};
};

// The card entity's JSON: a streaming card whose status element ("status_md") holds content,
// with the stop button when the stop value has entries.
Json StreamingCardJSON(const std::string& content, const Json& stop_value);
// "%d 秒", "%d 分钟" or "%d 小时 %d 分钟".
std::string FormatWorkCardElapsed(std::chrono::nanoseconds elapsed);
// Every line trimmed and quoted ("\n> " between lines).
std::string NormalizeStatusText(std::string_view text);
// The pause after the n-th failure in a row, in backoff units: 2, 4, 8, 16, 32, 32, ...
int64_t BackoffUnits(int64_t failures);

class WorkCard : public std::enable_shared_from_this<WorkCard> {
 public:
  struct Target {
    std::string app_id;
    std::string app_secret;
    std::string receive_id;
    std::string receive_id_type;
    std::string session_id;
  };

  // Makes the card and starts its background thread; periods that are zero or negative take
  // their defaults. The service must outlive the card's thread (it is shared).
  static std::shared_ptr<WorkCard> Start(std::shared_ptr<WorkCardService> service, Target target,
                                         WorkCardTiming timing = {});
  ~WorkCard();
  WorkCard(const WorkCard&) = delete;
  WorkCard& operator=(const WorkCard&) = delete;

  void StartThinking();
  void AddThinking(std::string_view delta);
  void SetTool(std::string_view name);
  void FinishTool(std::string_view name);
  void SetError(std::string_view message);
  // Takes the card out of the chat and ends its thread; only the first call does anything.
  void Remove(const ContextPtr& ctx);

  // The content the card shows now.
  std::string Render() const;
  // {"action": "stop_agent", "session_id", "receive_id", "receive_id_type"}.
  Json StopValue() const;

  struct State;

 private:
  WorkCard(std::shared_ptr<WorkCardService> service, Target target, WorkCardTiming timing);
  void Change(bool start, bool force, const std::function<void()>& mutate);
  void Signal();
  void Run();
  void Flush(bool heartbeat);
  Result<> EnsureStarted();
  Result<> RenewStreamingMode(const std::string& card_id);
  void ReplaceExpiredCard(const std::string& card_id);
  void RecordFailure(const Error& error, std::string_view operation);
  std::string RenderLocked(std::chrono::steady_clock::time_point now) const;
  int64_t NextSequenceLocked() { return ++sequence_; }
  ContextPtr RequestContext(const ContextPtr& parent) const;

  const std::shared_ptr<WorkCardService> service_;
  const Target target_;
  const WorkCardTiming timing_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string card_id_;
  std::string message_id_;
  int64_t sequence_ = 0;
  std::string thinking_;
  std::string current_tool_;
  std::string latest_tool_;
  std::string error_text_;
  std::chrono::steady_clock::time_point started_at_;
  std::chrono::steady_clock::time_point stream_opened_at_{};
  std::string last_render_;
  std::chrono::steady_clock::time_point last_update_{};
  std::optional<std::chrono::steady_clock::time_point> retry_after_;
  int64_t failure_count_ = 0;
  uint64_t revision_ = 0;
  bool start_requested_ = false;
  bool dirty_ = false;
  bool force_update_ = false;
  bool closed_ = false;
  bool wake_ = false;
  bool stop_ = false;
  bool done_ = false;
  bool removed_ = false;
};

}  // namespace orv::agent::feishu
