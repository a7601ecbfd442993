// The work card against a recording card service: when it appears, what it sends, renewal,
// replacement, the pause after failures and its removal.
#include "modules/agent/feishu/card.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orv::agent::feishu {
namespace {

using namespace std::chrono_literals;

// Records every call as "<op> <card or message> <sequence>"; refusals are queued per operation.
class RecordingService : public WorkCardService {
 public:
  // Queues the same code `times` over. Each later call of that operation uses up one code, and
  // once the queue is empty the calls succeed again.
  void Refuse(const std::string& op, int64_t code, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) refusals_[op].push_back(code);
  }
  // Creation waits until Release.
  void HoldCreation() {
    // Call this before the change that triggers creation, since a creation already past its wait
    // is not stopped.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, because the card makes its calls from another thread
  // while the test reads.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes no lock itself, since Calls() does and the mutex is not recursive. The added space makes
  // the whole operation name match, not just a prefix of it.
  std::vector<std::string> CallsOf(const std::string& op) const {
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.starts_with(op + " ")) out.push_back(c);
    return out;
  }
  // Polls without holding the mutex, so the predicate may call the locking getters. The last check
  // after the limit catches a change made during the final sleep.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  std::string last_content() const {
    std::lock_guard lock(mu_);
    return last_content_;
  }
  bool creating() const {
    std::lock_guard lock(mu_);
    return creating_;
  }

  Result<> CloseStreamingCard(const ContextPtr&, const std::string&, const std::string&, const std::string& card_id,
                              int64_t sequence) override {
    return Record("close", card_id + " " + std::to_string(sequence));
  }
  Result<std::string> CreateStreamingCard(const ContextPtr&, const std::string&, const std::string&,
                                          const std::string& content, const Json& stop) override {
    // A unique_lock because the wait must release the mutex. Otherwise creating() and Release()
    // would block while creation is held.
    std::unique_lock lock(mu_);
    creating_ = true;
    cv_.wait(lock, [this] { return !hold_; });
    creating_ = false;
    last_content_ = content;
    EXPECT_EQ(stop["action"], "stop_agent");
    // Record locks the same mutex, so keeping it here would deadlock.
    lock.unlock();
    // A refused creation uses no card number, so the first success is card_1 even after two
    // refusals.
    if (auto r = Record("create", ""); !r) return Fail(r.error());
    std::lock_guard again(mu_);
    return "card_" + std::to_string(++cards_);
  }
  Result<> DeleteMessage(const ContextPtr&, const std::string&, const std::string&, const std::string& id) override {
    return Record("delete", id);
  }
  Result<std::string> SendCard(const ContextPtr&, const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string& card_id) override {
    if (auto r = Record("send", card_id); !r) return Fail(r.error());
    // The message id is built from the card id, so "delete msg_card_1" shows which card was
    // removed.
    return "msg_" + card_id;
  }
  Result<> SetStreamingCardMode(const ContextPtr&, const std::string&, const std::string&, const std::string& card_id,
                                bool on, int64_t sequence) override {
    // Switching streaming off is recorded as "close", the same as CloseStreamingCard, so tests
    // need not care which call ended it.
    return Record(on ? "renew" : "close", card_id + " " + std::to_string(sequence));
  }
  Result<> UpdateStreamingCardContent(const ContextPtr&, const std::string&, const std::string&,
                                      const std::string& card_id, const std::string& content,
                                      int64_t sequence) override {
    {
      // The inner scope drops the lock before Record takes it again. The content is kept even when
      // the update is then refused.
      std::lock_guard lock(mu_);
      last_content_ = content;
    }
    return Record("update", card_id + " " + std::to_string(sequence));
  }

 private:
  Result<> Record(const std::string& op, const std::string& what) {
    std::lock_guard lock(mu_);
    // Logged before the refusal is looked up, so failed attempts count in Calls() as well.
    calls_.push_back(op + " " + what);
    auto& queue = refusals_[op];
    if (queue.empty()) return Ok();
    const int64_t code = queue.front();
    queue.pop_front();
    return Fail(CardAPIError(op, code, "refused"));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<int64_t>> refusals_;
  std::string last_content_;
  bool hold_ = false;
  bool creating_ = false;
  int cards_ = 0;
};

WorkCard::Target TargetOf() { return {"app", "secret", "ou_1", "open_id", "s-1"}; }

// The heartbeat and renewal are an hour away, so they do not fire during a test and the calls seen
// come from changes or failures. With a 20 ms unit, the first pause of two units lasts 40 ms.
WorkCardTiming Fast() {
  WorkCardTiming t;
  t.update_interval = 10ms;
  t.heartbeat_interval = 1h;
  t.renew_interval = 1h;
  t.request_timeout = 2s;
  t.backoff_unit = 20ms;
  return t;
}

TEST(FeishuWorkCard, ThinkingWithoutToolsMakesNoCall) {
  auto service = std::make_shared<RecordingService>();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  card->StartThinking();
  card->AddThinking("pondering");
  // Six update intervals, long enough for a wrongly scheduled call to show up.
  std::this_thread::sleep_for(60ms);
  card->Remove(Context::Background());
  EXPECT_TRUE(service->Calls().empty());
}

TEST(FeishuWorkCard, FirstToolCreatesAndSendsWithTheThinkingSoFarThenUpdatesAndIsDeleted) {
  auto service = std::make_shared<RecordingService>();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  card->AddThinking("先看看目录");
  card->SetTool("bash");
  // Sending follows creation, so one recorded send means card_1 has already been made.
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 1; }));
  EXPECT_NE(service->last_content().find("> 先看看目录"), std::string::npos);
  EXPECT_NE(service->last_content().find("正在调用：bash"), std::string::npos);
  card->FinishTool("bash");
  ASSERT_TRUE(service->WaitFor([&] { return !service->CallsOf("update").empty(); }));
  // Creating and sending take no sequence number, so the first update is number 1.
  EXPECT_EQ(service->CallsOf("update")[0], "update card_1 1");
  EXPECT_NE(service->last_content().find("最近调用：bash"), std::string::npos);
  card->Remove(Context::Background());
  // The second removal must be harmless: the message is deleted once, and no close is needed when
  // deletion succeeds.
  card->Remove(Context::Background());
  EXPECT_EQ(service->CallsOf("delete"), (std::vector<std::string>{"delete msg_card_1"}));
  EXPECT_TRUE(service->CallsOf("close").empty());
  const size_t calls = service->Calls().size();
  card->SetTool("after");
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(service->Calls().size(), calls) << "changes after remove do nothing";
}

TEST(FeishuWorkCard, RefusedUpdateRenewsStreamingAndSendsAgainWithRisingSequences) {
  auto service = std::make_shared<RecordingService>();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  card->SetTool("bash");
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 1; }));
  // Refused only after the card is up, so the code meets the first update. A refused call still
  // spends its number: update 1 fails, the renewal takes 2 and the repeated update takes 3.
  service->Refuse("update", 200510);
  card->SetError("boom");
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("update").size() == 2; }));
  EXPECT_EQ(service->CallsOf("update")[0], "update card_1 1");
  EXPECT_EQ(service->CallsOf("renew"), (std::vector<std::string>{"renew card_1 2"}));
  EXPECT_EQ(service->CallsOf("update")[1], "update card_1 3");
  card->Remove(Context::Background());
}

TEST(FeishuWorkCard, ExpiredCardIsReplacedAndCountsFromOne) {
  // Both codes mean replacing the card, unlike 200510 above, which only renews streaming.
  for (int64_t code : {200740, 200750}) {
    auto service = std::make_shared<RecordingService>();
    auto card = WorkCard::Start(service, TargetOf(), Fast());
    card->SetTool("bash");
    ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 1; }));
    service->Refuse("update", code);
    card->FinishTool("bash");
    // The pause after the failure passes, then the new card is made and sent.
    ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 2; })) << code;
    EXPECT_EQ(service->CallsOf("delete"), (std::vector<std::string>{"delete msg_card_1"}));
    card->SetError("x");
    // The first recorded update is the refused one on card_1. The new card was created with
    // current content, so the second update comes from SetError and starts again at 1.
    ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("update").size() == 2; }));
    EXPECT_EQ(service->CallsOf("update")[1], "update card_2 1");
    card->Remove(Context::Background());
  }
}

TEST(FeishuWorkCard, FailuresPauseDoublingToThirtyTwoUnits) {
  // The pause is two to the power of the failure count, capped at 32: four failures give 16 units,
  // five give 32 and nine still give 32.
  const std::pair<int64_t, int64_t> delays[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 32}, {9, 32}};
  for (auto [failures, units] : delays) EXPECT_EQ(BackoffUnits(failures), units) << failures;

  // A failed creation is tried again after the pause, and its success resets the count.
  auto service = std::make_shared<RecordingService>();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  // Two refusals cost pauses of two and four units, 40 ms and 80 ms here, before the third
  // creation succeeds.
  service->Refuse("create", 500, 2);
  card->SetTool("bash");
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 1; }));
  EXPECT_EQ(service->CallsOf("create").size(), 3u);
  card->Remove(Context::Background());
}

TEST(FeishuWorkCard, RemoveDuringCreationLeavesNoMessage) {
  auto service = std::make_shared<RecordingService>();
  service->HoldCreation();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  card->SetTool("bash");
  ASSERT_TRUE(service->WaitFor([&] { return service->creating(); }));
  // Removal runs on its own thread because it may wait for the creation in progress, which this
  // thread has yet to release.
  std::thread remover([&] { card->Remove(Context::Background()); });
  std::this_thread::sleep_for(30ms);
  service->Release();
  remover.join();
  // The card finishes being made after removal was asked for, so its message must still be
  // deleted, exactly once.
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("delete").size() == 1; }));
  EXPECT_EQ(service->CallsOf("delete")[0], "delete msg_card_1");
}

TEST(FeishuWorkCard, FailedDeletionClosesStreamingWithTheNextSequence) {
  auto service = std::make_shared<RecordingService>();
  auto card = WorkCard::Start(service, TargetOf(), Fast());
  card->SetTool("bash");
  ASSERT_TRUE(service->WaitFor([&] { return service->CallsOf("send").size() == 1; }));
  // Closing is the fallback that stops the card from streaming when its message cannot be deleted.
  // No update was sent, so the close takes sequence 1.
  service->Refuse("delete", 230002);
  card->Remove(Context::Background());
  EXPECT_EQ(service->CallsOf("close"), (std::vector<std::string>{"close card_1 1"}));
}

TEST(FeishuWorkCard, Rendering) {
  // Durations round down and drop the smaller unit: 3725 s is one hour, two minutes and five
  // seconds, shown without the seconds. Negative time shows as zero.
  EXPECT_EQ(FormatWorkCardElapsed(std::chrono::milliseconds(59900)), "59 秒");
  EXPECT_EQ(FormatWorkCardElapsed(60s), "1 分钟");
  EXPECT_EQ(FormatWorkCardElapsed(3599s), "59 分钟");
  EXPECT_EQ(FormatWorkCardElapsed(3600s), "1 小时 0 分钟");
  EXPECT_EQ(FormatWorkCardElapsed(3725s), "1 小时 2 分钟");
  EXPECT_EQ(FormatWorkCardElapsed(-5s), "0 秒");
  // "\r\n" and a lone "\r" both count as line breaks, and each line is trimmed. Lines after the
  // first get "> " so that they stay inside the quote.
  EXPECT_EQ(NormalizeStatusText(" a \r\n b\rc "), "a\n> b\n> c");

  // Render works from the card's own state, so no service is needed here.
  auto card = WorkCard::Start(nullptr, TargetOf(), Fast());
  // Long text is shortened behind leading dots: 1000 characters of thinking become 700, and the
  // 600 of the error below become 500.
  card->AddThinking(std::string(1000, 't'));
  card->SetTool("read_file");
  card->FinishTool("other");
  card->SetError(std::string(600, 'e'));
  const std::string content = card->Render();
  EXPECT_NE(content.find("> ..." + std::string(700, 't') + "\n"), std::string::npos);
  EXPECT_NE(content.find("正在调用：read_file"), std::string::npos) << "another tool's end keeps the running one";
  EXPECT_NE(content.find("**错误**\n..." + std::string(500, 'e')), std::string::npos);
  card->Remove(Context::Background());

  const Json json = StreamingCardJSON("c", Json{{"action", "stop_agent"}});
  EXPECT_EQ(json["body"]["elements"][0]["element_id"], "status_md");
  EXPECT_EQ(json["body"]["elements"][1]["behaviors"][0]["value"]["action"], "stop_agent");
  // An empty stop value leaves out the button, so only the status text remains.
  EXPECT_EQ(StreamingCardJSON("c", Json::object())["body"]["elements"].size(), 1u);
}

TEST(FeishuWorkCard, CardAPICodeIsFoundThroughWrapping) {
  const Error refused = CardAPIError("更新飞书流式卡片", 200510, "stream closed");
  EXPECT_EQ(refused.message, "更新飞书流式卡片失败: code=200510 msg=stream closed");
  // The code must survive both layers of wrapping, since the choice between renewing and replacing
  // a card depends on it. An error not made by CardAPIError yields no code.
  EXPECT_EQ(CardAPICode(Wrap("outer", Wrap("inner", refused))), 200510);
  EXPECT_FALSE(CardAPICode(Error{0, "plain"}));
}

}  // namespace
}  // namespace orv::agent::feishu
