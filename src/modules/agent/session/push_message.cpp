/*
 * Turns JSON items pushed by chat relays into stored session messages. DecodePushedMessages splits
 * a body into objects, and StorePushedMessages runs them through NormalizePushedMessage and writes
 * the accepted ones in one transaction, together with the session's counters. Its result then goes
 * to AnnouncePushedMessages, which has to come after the store because it reports the inserted
 * count and last message id. Sent times travel as PushTime, which holds both the numbers and the
 * finished database text, since some instants do not fit Time. NormalizeRelayURL stands apart from
 * this path and checks a relay address by its host.
 */
#include "modules/agent/session/push_message.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/identity/user.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/session/hub.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

// The cut-off between units has a price: a millisecond value at or below it, meaning an instant
// before early March 1973, is read as seconds.
constexpr int64_t kSecondsLimit = 100'000'000'000;

// The text is made first, and failing to make it refuses the time, so a PushTime built here has a
// form the database can take.
std::optional<PushTime> PushTimeAt(int64_t seconds, int64_t nanos, int offset_seconds) {
  auto text = UnixDBText(seconds, nanos, offset_seconds);
  if (!text) return std::nullopt;
  return PushTime{seconds, nanos, offset_seconds, std::move(*text)};
}

// The instant at the machine's offset then; empty where the calendar gives out.
std::optional<PushTime> LocalPushTime(int64_t seconds, int64_t nanos = 0) {
  // The offset is looked up for this instant and not for today, so a summer message read in winter
  // keeps its summer offset.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return PushTimeAt(seconds, nanos, static_cast<int>(tm.tm_gmtoff));
}

// Serves only the current time, from ParsePushTime. That is why it returns no optional and why
// seconds times a billion fits in 64 bits.
PushTime PushTimeOf(const Time& t) {
  const int64_t seconds = t.Unix();
  return {seconds, t.UnixNano() - seconds * 1'000'000'000, t.offset_seconds, t.DBText()};
}

// Seconds up to the limit, milliseconds above it.
std::optional<PushTime> UnixPushTime(int64_t value) {
  if (value <= kSecondsLimit) return LocalPushTime(value);
  // 1700000000123 becomes 1700000000 seconds and a remainder of 123, which is 123000000
  // nanoseconds. The value is above the limit here, so the remainder cannot be negative.
  return LocalPushTime(value / 1000, value % 1000 * 1'000'000);
}

// from_chars takes a minus but not a plus, hence the strip. Comparing the end pointer refuses
// trailing text such as "12abc", and a number too large for 64 bits comes back as an error code.
std::optional<int64_t> WholeNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Exactly n digits from pos, with no sign or space allowed. On failure out keeps its old value, so
// callers must test the result before using it. The callers ask for two or four digits, which an
// int holds easily.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" and "HH:MM" at the start of text and at pos; false when the shape is wrong.
bool ReadDate(std::string_view s, std::tm& tm) {
  int y, mo, d;
  // The length test has to stay ahead of s[4] and s[7]; Digits checks its own bounds, but the
  // direct indexing does not.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  // std::tm counts years from 1900 and months from 0, so 2024-03 is kept as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return true;
}

bool ReadClock(std::string_view s, size_t pos, bool with_seconds, std::tm& tm) {
  // sec starts at 0, so the form without seconds means the full minute.
  int h, mi, sec = 0;
  if (!Digits(s, pos, 2, h) || pos + 5 > s.size() || s[pos + 2] != ':' || !Digits(s, pos + 3, 2, mi)) return false;
  if (with_seconds && (pos + 8 > s.size() || s[pos + 5] != ':' || !Digits(s, pos + 6, 2, sec))) return false;
  // Second 60 is let through for leap seconds; the calendar call later carries it over, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (h > 23 || mi > 59 || sec > 60) return false;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return true;
}

// The two local forms "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD HH:MM".
std::optional<PushTime> LocalForm(std::string_view s) {
  // The exact length picks the form, 19 with seconds and 16 without, so text after the clock is
  // refused. Each pass starts with a fresh tm, and nothing read by the first attempt leaks into
  // the second.
  for (bool with_seconds : {true, false}) {
    std::tm tm{};
    if (s.size() != (with_seconds ? 19u : 16u) || !ReadDate(s, tm) || s[10] != ' ' ||
        !ReadClock(s, 11, with_seconds, tm))
      continue;
    // -1 makes mktime work out for itself whether daylight saving applies on that date; 0 would
    // move summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == -1) continue;
    return LocalPushTime(t);
  }
  return std::nullopt;
}

// Date, "T", clock with seconds, an optional fraction, then "Z" or an offset.
std::optional<PushTime> RFC3339Form(std::string_view s) {
  std::tm tm{};
  // The shortest form, such as 2024-01-02T03:04:05Z, has 20 characters. The test makes s[10]
  // readable and leaves at least one character for the zone after the clock.
  if (!ReadDate(s, tm) || s.size() < 20 || (s[10] != 'T' && s[10] != 't') || !ReadClock(s, 11, true, tm))
    return std::nullopt;
  // Ten characters of date, the "T" and eight of clock end at index 19.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    // The first digit weighs 100000000 nanoseconds, so ".25" adds 200000000 and 50000000. After
    // nine digits the scale is 0: further digits are consumed but add nothing, which cuts the
    // fraction without rounding.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om))
      return std::nullopt;
    // "-05:30" gives 18000 + 1800 seconds, turned to -19800.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // timegm reads the fields as if they were UTC, so the offset is taken off to get the instant:
  // 08:00:00+08:00 is 00:00:00 UTC. The sender's offset is passed on, so the time is stored as the
  // sender wrote it and not in the machine's zone.
  int64_t seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  return PushTimeAt(seconds, nanos, offset);
}

// No text fits two of these readers: index 10 is either a "T" or a space, and a whole number has
// no dash at index 4.
std::optional<PushTime> TimeFromText(std::string_view text) {
  if (auto t = RFC3339Form(text)) return t;
  if (auto t = LocalForm(text)) return t;
  if (auto n = WholeNumber(text)) return UnixPushTime(*n);
  return std::nullopt;
}

// The outcome goes through ok, because the returned "" alone would not say why. An absent, blank
// or non-string type counts as private, since FirstNonBlank gives "" for all of them and "" heads
// the list.
std::string ConversationType(const Json& item, bool& ok) {
  std::string given = str::ToLower(FirstNonBlank(item, {"conversation_type", "chat_type"}));
  ok = true;
  for (std::string_view p : {"", "private", "dm", "p2p", "direct", "single"})
    if (given == p) return "private";
  if (given == "group" || given == "chat_group") return "group";
  ok = false;
  return "";
}

// Characters (code points) of UTF-8 text.
size_t CharacterCount(std::string_view text) {
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped. "微信" is six bytes, of which two
  // are counted.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// For members without a second name. A missing value and one that is not a string both give "", so
// a numeric id is dropped and not turned into text.
std::string TrimmedText(const Json& item, const char* key) {
  auto v = item.find(key);
  return v != item.end() && v->is_string() ? str::Trim(v->get<std::string>()) : std::string();
}

// The pushed item as a stored message.
model::Message PushedRow(const model::Session& s, const PushedMessage& m) {
  model::Message row;
  // Has to be set before the external key, which borrows this id when the item brought none.
  row.message_id = crypto::RandomUUID();
  row.session_id = s.session_id;
  row.role = "user";
  row.status = "completed";
  // A time Time cannot carry goes in as its text right after the insert (StoreSentTimeText).
  row.created_at = m.sent_at.AsTime().value_or(Time::FromUnix(m.sent_at.unix_seconds));
  row.updated_at = row.created_at;
  row.content_json = record::JsonText(PushedMessageContent(m));
  // Every pushed message carries a key, so that the agents' history always frames it as an
  // outside message; one without an outside id gets a key of its own that nothing repeats.
  row.external_key = PushExternalKey(s.session_id, m.platform,
                                     m.external_id.empty() ? "local:" + row.message_id : m.external_id);
  return row;
}

// The sent time of a row just inserted, written as its text when Time could not carry it: past
// its span, or the first instant of 1970, which the mapper takes for "no time" and stamps now.
Result<> StoreSentTimeText(db::Tx& tx, int64_t id, const PushTime& sent_at) {
  // Runs in the transaction of the insert, so the provisional time is not committed without its
  // correction.
  if (auto t = sent_at.AsTime(); t && !t->IsZero()) return {};
  auto n = db::UpdateById(tx, model::MessageModel(), id,
                          {{"created_at", db::V(sent_at.db_text)}, {"updated_at", db::V(sent_at.db_text)}},
                          {.skip_hooks = true});
  if (!n) return Fail(n.error());
  return {};
}

// Whether a message of the session holds the key already; one that a delete left behind (of a
// session of the same id before it) gives it up.
Result<bool> AlreadyStored(db::Tx& tx, const std::string& key) {
  // Freeing comes before counting; the other way round, a leftover row would make a new message
  // look like a duplicate.
  if (auto freed = model::FreeKeyOfLeftover(tx, key); !freed) return Fail(freed.error());
  auto n = db::Query(tx, model::MessageModel()).Where("external_key = ?", {db::V(key)}).Count();
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace

Time LocalUnixTime(int64_t seconds, int64_t nanos) {
  Time at = Time::FromUnix(seconds, nanos);  // held within the span Time covers
  // Reads the seconds back from at, not from the argument, so that the offset belongs to the
  // instant actually returned when the input was held at an end of the span.
  std::time_t t = static_cast<std::time_t>(at.Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  at.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return at;
}

// The order of keys is their precedence. A blank or non-string value does not stop the search:
// {"text": " ", "content": "hi"} gives "hi" for text, then content. Anything that is not an object
// gives "".
std::string FirstNonBlank(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return "";
  for (auto key : keys) {
    auto v = object.find(std::string(key));
    if (v == object.end() || !v->is_string()) continue;
    std::string text = str::Trim(v->get<std::string>());
    if (!text.empty()) return text;
  }
  return "";
}

Result<std::vector<Json>> DecodePushedMessages(std::string_view body) {
  std::string_view trimmed = str::TrimView(body);
  if (trimmed.empty()) return Fail("请求内容不能为空");
  auto parsed = json::Parse(trimmed);
  // A list holds pushed messages, each an object; anything else in it makes the whole body
  // unreadable, not an item to reject.
  auto all_objects = [](const Json& list) {
    return std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_object(); });
  };
  // The first character chooses the branch before the parse result is looked at, so a list with
  // broken JSON still gets the list's own error text.
  if (trimmed.front() == '[') {
    if (!parsed || !parsed->is_array() || !all_objects(*parsed)) return Fail("消息列表格式错误");
    return std::vector<Json>(parsed->begin(), parsed->end());
  }
  if (!parsed || !parsed->is_object()) return Fail("消息格式错误");
  // A null "messages" counts as absent, and the object itself is then the one item. An empty list
  // is no error here and gives an empty vector, which Receive turns down.
  if (auto list = parsed->find("messages"); list != parsed->end() && !list->is_null()) {
    if (!list->is_array() || !all_objects(*list)) return Fail("消息格式错误");
    return std::vector<Json>(list->begin(), list->end());
  }
  return std::vector<Json>{std::move(*parsed)};
}

// The checks run in a fixed order and the first one that fails names the reason, so an item with
// several faults reports one. Optional members are read last and cannot cause a rejection.
Result<PushedMessage> NormalizePushedMessage(const Json& item) {
  if (!item.is_object()) return Fail("消息格式错误");
  PushedMessage m;
  m.platform = str::ToLower(FirstNonBlank(item, {"platform", "source"}));
  if (m.platform.empty()) return Fail("缺少 platform");
  // This limit counts bytes, while the text limit below counts characters.
  if (m.platform.size() > kMaxPushPlatformBytes) return Fail("platform 过长");
  bool known_type = false;
  m.conversation_type = ConversationType(item, known_type);
  if (!known_type) return Fail("conversation_type 只支持 group 或 private");
  m.sender_name = TrimmedText(item, "sender_name");
  if (m.sender_name.empty()) return Fail("缺少 sender_name");
  m.text = FirstNonBlank(item, {"text", "content"});
  if (m.text.empty()) return Fail("消息内容不能为空");
  if (CharacterCount(m.text) > kMaxPushTextRunes) return Fail("消息内容超过 50000 字");
  auto sent = item.find("sent_at");
  // A null pointer stands for an absent member, which ParsePushTime treats like a JSON null: the
  // message is dated now.
  auto at = ParsePushTime(sent == item.end() ? nullptr : &*sent);
  if (!at) return Fail("sent_at 时间格式错误");
  m.sent_at = *at;
  m.platform_name = PushPlatformName(m.platform);
  m.conversation_id = FirstNonBlank(item, {"conversation_id", "chat_id"});
  m.conversation_name = FirstNonBlank(item, {"conversation_name", "chat_name"});
  m.sender_id = TrimmedText(item, "sender_id");
  m.avatar_url = TrimmedText(item, "avatar_url");
  m.external_id = FirstNonBlank(item, {"external_message_id", "message_id"});
  return m;
}

std::optional<Time> PushTime::AsTime() const {
  return Time::FromUnixInRange(unix_seconds, nanos, offset_seconds);
}

std::optional<PushTime> ParsePushTime(const Json* raw) {
  if (!raw || raw->is_null()) return PushTimeOf(Time::Now());
  if (raw->is_string()) {
    std::string text = str::Trim(raw->get<std::string>());
    // A blank string counts as no time given and goes back through the null case.
    if (text.empty()) return ParsePushTime(nullptr);
    return TimeFromText(text);
  }
  if (raw->is_number_integer()) {
    // Checked while still unsigned, because a value such as 9223372036854775808 would turn
    // negative as int64_t and pass as a time long before 1970.
    if (raw->is_number_unsigned() && raw->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return UnixPushTime(raw->get<int64_t>());
  }
  // Fractions, booleans, lists and objects end here; 1700000000.5 is refused, not rounded.
  return std::nullopt;
}

// Expects the lower-case code that NormalizePushedMessage makes. An unknown code comes back
// unchanged, so new platforms work without an entry here.
std::string PushPlatformName(std::string_view code) {
  if (code == "qq") return "QQ";
  if (code == "feishu" || code == "lark") return "飞书";
  if (code == "wechat" || code == "weixin") return "微信";
  return std::string(code);
}

// For platform name QQ, sender Bot and text hi, a group named Team gives "QQ的Team的Bot：hi", a group
// without a name "QQ群聊的Bot：hi", and a private chat "QQ的Bot：hi".
std::string FormatPushedText(const PushedMessage& m) {
  if (m.conversation_type == "group") {
    if (!m.conversation_name.empty())
      return fmt::format("{}的{}的{}：{}", m.platform_name, m.conversation_name, m.sender_name, m.text);
    return fmt::format("{}群聊的{}：{}", m.platform_name, m.sender_name, m.text);
  }
  return fmt::format("{}的{}：{}", m.platform_name, m.sender_name, m.text);
}

// The zero bytes keep neighbouring parts apart: "ab" with "c" and "a" with "bc" would otherwise
// hash alike. Changing the order, the separators or the hash would stop stored keys from matching,
// and messages pushed again would be stored twice.
std::string PushExternalKey(std::string_view session_id, std::string_view platform, std::string_view external_id) {
  std::string material;
  material.append(session_id).push_back('\0');
  material.append(platform).push_back('\0');
  material.append(external_id);
  return crypto::Sha256Hex(material);
}

// The text block holds the formatted line with its origin in front; the sender's bare text is not
// kept separately in either block.
Json PushedMessageContent(const PushedMessage& m) {
  Json meta = Json::object();
  meta["type"] = "sender_meta";
  meta["external_message"] = true;
  meta["display_formatted"] = true;
  meta["platform"] = m.platform;
  meta["platform_name"] = m.platform_name;
  meta["conversation_type"] = m.conversation_type;
  meta["conversation_id"] = m.conversation_id;
  meta["conversation_name"] = m.conversation_name;
  meta["sender_id"] = m.sender_id;
  meta["sender_name"] = m.sender_name;
  meta["external_message_id"] = m.external_id;
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = FormatPushedText(m);
  return Json::array({std::move(meta), std::move(text)});
}

// Two levels of absence: a failed query is passed on as it is, while a query that finds no row
// becomes the 404. Taking an Executor lets it run on the plain database in PushTarget and inside
// the transaction in StorePushedMessages.
Result<> OwnerTakesPushes(db::Executor& ex, int64_t user_id) {
  auto owner = db::Query(ex, identity::UserModel()).Where("\"id\" = ?", {db::V(user_id)}).Take();
  if (!owner) return Fail(owner.error());
  if (!*owner) return Fail(response::NotFound("目标会话不存在"));
  if (!(*owner)->is_active) return Fail(response::Forbidden("目标会话的用户已禁用"));
  return Ok();
}

Result<PushStoreResult> StorePushedMessages(db::Database& db, const model::Session& session,
                                            const std::vector<Json>& items) {
  PushStoreResult out;
  std::vector<PushedMessage> valid;
  // Checking happens before the transaction opens, so it does not lengthen it. Rejections keep the
  // item's position in the given list, which the compacted valid list no longer shows.
  for (size_t i = 0; i < items.size(); ++i) {
    auto m = NormalizePushedMessage(items[i]);
    if (m) valid.push_back(std::move(*m));
    else out.rejected.push_back({i, m.error().message});
  }
  const Time now = Time::Now();
  PushStoreResult stored = out;
  auto done = db.Transaction([&](db::Tx& tx) -> Result<> {
    // Starting over from out drops the counts of an earlier run of this body, so they would not
    // add up if it ran more than once.
    stored = out;
    // Asked inside the transaction even though PushTarget asked before, since the account may have
    // been disabled in between.
    if (auto takes = OwnerTakesPushes(tx, session.user_id); !takes) return takes;
    // The session was read before this transaction: one deleted since takes nothing (a delete
    // removes only the messages there were at its start, and would leave these behind for good).
    auto there = db::Query(tx, model::SessionModel()).Where("\"id\" = ?", {db::V(session.id)}).Exists();
    if (!there) return Fail(there.error());
    if (!*there) return Fail(response::NotFound("目标会话不存在"));
    for (const auto& m : valid) {
      model::Message row = PushedRow(session, m);
      // Without an external id the key contains the fresh message id, so there is nothing to look
      // up.
      if (!m.external_id.empty()) {
        // The look-up also sees rows inserted earlier in this loop. A batch with the same platform
        // and external id twice gives one insert and one duplicate.
        auto seen = AlreadyStored(tx, *row.external_key);
        if (!seen) return Fail(seen.error());
        if (*seen) {
          ++stored.duplicated;
          continue;
        }
      }
      if (auto ok = db::Insert(tx, model::MessageModel(), row); !ok) return Fail(ok.error());
      // Needs the row id, so it can only follow the insert.
      if (auto ok = StoreSentTimeText(tx, row.id, m.sent_at); !ok) return Fail(ok.error());
      ++stored.inserted;
      stored.last_message_id = row.message_id;
    }
    // When nothing was inserted, the session's counters and last activity stay as they were.
    if (stored.inserted == 0) return {};
    // The counters are raised in SQL and not written from session, which was read before the
    // transaction and may be out of date. Last activity takes the time of arrival, so an old
    // message delivered late still moves it.
    auto n = tx.Exec(
        "UPDATE agent_sessions SET message_count = message_count + ?, unread_count = unread_count + ?, "
        "last_activity = ?, updated_at = ? WHERE session_id = ?",
        {db::V(stored.inserted), db::V(stored.inserted), db::V(now.DBText()), db::V(now.DBText()),
         db::V(session.session_id)});
    if (!n) return Fail(n.error());
    return {};
  });
  if (!done) return Fail(done.error());
  return stored;
}

void AnnouncePushedMessages(EventHub* hub, const model::Session& session, const PushStoreResult& stored) {
  // One event covers the whole batch and names only its last message. The hub may be null, in
  // which case the messages are stored without an announcement.
  if (!hub || stored.inserted == 0) return;
  hub->Emit(static_cast<uint64_t>(session.user_id),
            SessionEvent::MessagesChanged(session.session_id, stored.last_message_id, stored.inserted));
}

namespace {

// authority keeps user info, port and brackets as written, for putting the address together again;
// host is the bare part that the address rule tests.
struct UrlParts {
  std::string scheme;
  std::string authority;
  std::string host;  // without port and brackets
  std::string rest;  // path and query
};

bool HasControlOrSpace(std::string_view s) {
  // Unsigned, so that UTF-8 bytes above 0x7f do not compare as negative and count as control
  // characters.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<UrlParts> SplitUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || HasControlOrSpace(text)) return std::nullopt;
  UrlParts u;
  u.scheme = str::ToLower(text.substr(0, sep));
  std::string_view after = text.substr(sep + 3);
  // The fragment goes first; otherwise a slash inside it could be taken for the start of the path.
  if (auto hash = after.find('#'); hash != std::string_view::npos) after = after.substr(0, hash);
  size_t end = after.find_first_of("/?");
  u.authority = std::string(after.substr(0, end));
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  std::string_view host = u.authority;
  // The host begins after the last "@", so one within the user info does not shift it.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  std::string_view port;
  // Brackets are handled before looking for a port, because an IPv6 address is itself full of
  // colons.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // port still begins with its colon here. Only digits may follow, and a colon with nothing after
  // it is accepted.
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  u.host = str::Trim(host);
  return u;
}

}  // namespace

Result<std::string> NormalizeRelayURL(std::string_view text) {
  std::string_view trimmed = str::TrimView(text);
  if (trimmed.empty()) return std::string();
  auto u = SplitUrl(trimmed);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Fail("SSE 地址格式错误");
  }
  if (!str::EqualFold(u->host, "localhost") && !IsLoopbackAddress(u->host)) return Fail("SSE 地址仅支持本机地址");
  return u->scheme + "://" + u->authority + u->rest;
}

}  // namespace orv::agent::session
