#pragma once
// Messages that local chat-relay tools hand us: reading and checking one pushed item, its
// time, its stored text and content, the de-duplication key, storing a batch in one
// transaction and telling the owner's windows. Shared by the inbound push route and the relay
// stream readers.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

class EventHub;

inline constexpr size_t kMaxPushBatch = 500;
inline constexpr size_t kMaxPushBodyBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxPushTextRunes = 50000;
inline constexpr size_t kMaxPushPlatformBytes = 32;

// When a pushed message was sent, at the offset it is shown in. Relays may name times past
// what Time holds (seconds reach the year 5138), so the stored text is made from the seconds
// themselves; only what that text cannot write (beyond the years 0 to 9999) is refused.
struct PushTime {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;  // 0 to 999999999
  int offset_seconds = 0;
  std::string db_text;  // the stored form

  // The same instant as a Time, when Time holds it.
  std::optional<Time> AsTime() const;
};

// One pushed item after its checks.
struct PushedMessage {
  std::string platform;       // lower case
  std::string platform_name;  // "微信", "QQ", ... or the code itself
  std::string conversation_type;  // "private" or "group"
  std::string conversation_id;
  std::string conversation_name;
  std::string sender_id;
  std::string sender_name;
  std::string avatar_url;
  std::string text;
  PushTime sent_at;
  std::string external_id;  // may be empty: then the item is never a duplicate
};

// The first value of the keys whose trimmed text is not empty, trimmed; "" when none is.
std::string FirstNonBlank(const Json& object, std::initializer_list<std::string_view> keys);

// The items of a push body: a list, an object with "messages", or one object. The error text is
// the answer's message.
Result<std::vector<Json>> DecodePushedMessages(std::string_view body);

// Checks one item; the error text is the item's rejection reason.
Result<PushedMessage> NormalizePushedMessage(const Json& item);

// The time of "sent_at" (null or absent: now); nothing when it is unreadable or beyond what the
// stored text writes. Numbers up to 100000000000 count seconds since 1970, larger ones
// milliseconds.
std::optional<PushTime> ParsePushTime(const Json* raw);

// The instant in the machine's local zone (seconds outside what Time covers held at its ends).
Time LocalUnixTime(int64_t seconds, int64_t nanos = 0);

std::string PushPlatformName(std::string_view code);
// The text stored for an item, naming where it came from and who wrote it.
std::string FormatPushedText(const PushedMessage& m);
// SHA-256 hex of session id, platform and external id, each separated by a zero byte.
std::string PushExternalKey(std::string_view session_id, std::string_view platform, std::string_view external_id);
// The two stored blocks: the sender record and the formatted text.
Json PushedMessageContent(const PushedMessage& m);

struct PushRejection {
  size_t index = 0;
  std::string reason;
};

struct PushStoreResult {
  int64_t inserted = 0;
  int64_t duplicated = 0;
  std::vector<PushRejection> rejected;
  std::string last_message_id;
};

// Whether the session's owner takes pushed messages: 404 "目标会话不存在" when the account is
// gone, 403 "目标会话的用户已禁用" while it is disabled.
Result<> OwnerTakesPushes(db::Executor& ex, int64_t user_id);

// Checks every item, then stores the valid ones in order inside one transaction: items whose
// external key is already stored count as duplicates, the session's counters and last activity
// move with the inserts. A storage error leaves nothing of the batch behind, and nothing is
// stored for an owner that OwnerTakesPushes refuses.
Result<PushStoreResult> StorePushedMessages(db::Database& db, const model::Session& session,
                                            const std::vector<Json>& items);

// "messages_changed" to the owner's windows when something was stored; nothing otherwise.
void AnnouncePushedMessages(EventHub* hub, const model::Session& session, const PushStoreResult& stored);

// The relay address rule: empty stays empty; otherwise an absolute http(s) address of this
// machine (localhost or a loopback IP), written again without its fragment. The error text is
// the answer's message.
Result<std::string> NormalizeRelayURL(std::string_view text);

}  // namespace orv::agent::session
