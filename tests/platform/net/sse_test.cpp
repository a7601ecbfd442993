/*
 * Feeds text to an event-stream Reader in chosen pieces and checks what its callback hears.
 * ReadAll flattens each event to name|data, so a whole stream is compared at once. The last test
 * drives a Reader directly to see how it ends early.
 */
#include "platform/net/sse.h"

#include <gtest/gtest.h>

namespace orv::net::sse {
namespace {

std::vector<std::string> ReadAll(const std::vector<std::string>& pieces, Options options) {
  std::vector<std::string> events;
  Reader reader(
      [&](const Event& e) {
        events.push_back(std::string(e.name) + "|" + std::string(e.data));
        return true;
      },
      options);
  for (const auto& piece : pieces) EXPECT_TRUE(reader.Feed(piece));
  // The stream may end inside a line, so its last event comes out here.
  reader.Finish();
  return events;
}

// The same stream cut at every byte gives the same events.
TEST(SseReader, EventsWhateverTheCuts) {
  const std::string stream =
      ": comment\r\nevent: message.new\r\ndata: {\"a\":1}\r\n\r\n"
      "data:first\ndata: second\nid: 7\n\n"
      "event: empty\n\n"
      "data: last without a line feed";
  // The block with only an event line has no data and gives no event.
  const std::vector<std::string> want = {"message.new|{\"a\":1}", "|first\nsecond", "|last without a line feed"};
  EXPECT_EQ(ReadAll({stream}, {}), want);
  for (size_t cut = 1; cut < stream.size(); ++cut)
    EXPECT_EQ(ReadAll({stream.substr(0, cut), stream.substr(cut)}, {}), want) << cut;
}

TEST(SseReader, DataLinesAreEventsOfTheirOwn) {
  const std::string stream = "  data: {\"x\":1}  \ndata:{\"x\":2}\nevent: ignored\n: note\ndata: [DONE]";
  EXPECT_EQ(ReadAll({stream}, {.framing = Framing::kDataLines}),
            (std::vector<std::string>{"|{\"x\":1}", "|{\"x\":2}", "|[DONE]"}));
}

TEST(SseReader, StopsOnRequestAndOnOverLongLines) {
  int seen = 0;
  // The second event returns false (2 < 2), so the third is never delivered, though Feed succeeds.
  Reader stopping([&](const Event&) { return ++seen < 2; });
  ASSERT_TRUE(stopping.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_TRUE(stopping.stopped());
  EXPECT_EQ(seen, 2);

  Reader capped([](const Event&) { return true; }, {.max_line = 8});
  // Exactly 8 bytes fit; a ninth fails even without a line feed.
  EXPECT_TRUE(capped.Feed("data: 12"));
  EXPECT_FALSE(capped.Feed("3"));

  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  Reader cancelled([](const Event&) { return true; });
  auto fed = cancelled.Feed("data: 1\n", ctx);
  ASSERT_FALSE(fed);
  EXPECT_TRUE(fed.error().Is(ErrorCode::kCancelled));
}

}  // namespace
}  // namespace orv::net::sse
