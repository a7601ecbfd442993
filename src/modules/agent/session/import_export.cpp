#include "modules/agent/session/import_export.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/core/chars.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/json/events.h"

namespace orv::agent::session {

namespace {

constexpr std::string_view kBadFile = "聊天记录 JSON 格式不正确";

constexpr std::array<std::string_view, 8> kColors = {"#3b82f6", "#8b5cf6", "#10b981", "#f59e0b",
                                                     "#ef4444", "#06b6d4", "#ec4899", "#64748b"};

// A member's value as the file holds it: absent or null, text, a whole number that fits 64
// bits, or anything else (which spoils the file where the member is read).
struct FieldValue {
  enum Kind { kNone, kText, kInteger, kOther } kind = kNone;
  std::string text;
  int64_t integer = 0;
};

bool IsTextMessage(int64_t local_type, std::string_view type) {
  return local_type == 1 || str::Trim(type) == "文本消息";
}

std::string NormalizedText(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return str::Trim(out);
}

std::string FirstNonBlankOf(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    std::string t = str::Trim(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Reads the export from the parser's events, keeping only the members the import uses: the
// cost is the file and what is kept, never a tree of the whole file (a 40 MiB list of empty
// objects would take a gigabyte as one). Every other member is passed over unread, however
// deep. A used member of the wrong type spoils the file, even when a later one of the same key
// is right; otherwise, of repeated keys the last one wins.
class ExportEvents final : public nlohmann::json_sax<Json> {
 public:
  explicit ExportEvents(ParsedImport& out) : out_(out) {}

  bool null() override { return Scalar({}); }
  bool boolean(bool) override { return Scalar({FieldValue::kOther}); }
  bool number_integer(number_integer_t v) override { return Scalar({FieldValue::kInteger, "", v}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Scalar({FieldValue::kOther});
    return Scalar({FieldValue::kInteger, "", static_cast<int64_t>(v)});
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar({FieldValue::kOther}); }
  bool string(string_t& v) override { return Scalar({FieldValue::kText, std::move(v)}); }
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    if (skipping_ > 0) return true;
    target_ = nullptr;
    if (at_ == kRoot) {
      member_ = k == "session" ? kSessionMember : k == "messages" ? kMessagesMember : kOtherMember;
      if (member_ == kSessionMember) chat_ = {};
      if (member_ == kMessagesMember) StartMessages();
    } else if (at_ == kSession) {
      target_ = ChatField(k);
    } else if (at_ == kMessage) {
      target_ = MessageField(k);
    }
    return true;
  }

  // The reading stopped at a text message beyond kMaxImportMessages.
  bool TooMany() const { return too_many_; }

  // The chat's members, once the whole file has been read; false when one had the wrong type.
  bool FinishChat() {
    if (!TextOk(chat_.display) || !TextOk(chat_.nickname) || !TextOk(chat_.type) || !TextOk(chat_.wxid) ||
        !TextOk(chat_.avatar) || !IntegerOk(chat_.message_count)) {
      return false;
    }
    out_.chat_type = chat_.type.text;
    out_.chat_name = FirstNonBlankOf({chat_.display.text, chat_.nickname.text, "导入会话"});
    return true;
  }

 private:
  enum Where { kOutside, kRoot, kSession, kMessages, kMessage, kEnded };
  enum RootMember { kOtherMember, kSessionMember, kMessagesMember };

  struct Chat {
    FieldValue display, nickname, type, wxid, avatar, message_count;
  };
  struct Message {
    FieldValue local_id, create_time, type, local_type, content, sender_username, sender_display_name,
        formatted_time, platform_message_id;
  };

  static bool TextOk(const FieldValue& v) { return v.kind == FieldValue::kNone || v.kind == FieldValue::kText; }
  static bool IntegerOk(const FieldValue& v) {
    return v.kind == FieldValue::kNone || v.kind == FieldValue::kInteger;
  }

  FieldValue* ChatField(const std::string& k) {
    if (k == "displayName") return &chat_.display;
    if (k == "nickname") return &chat_.nickname;
    if (k == "type") return &chat_.type;
    if (k == "wxid") return &chat_.wxid;
    if (k == "avatar") return &chat_.avatar;
    if (k == "messageCount") return &chat_.message_count;
    return nullptr;
  }

  FieldValue* MessageField(const std::string& k) {
    if (k == "localId") return &message_.local_id;
    if (k == "createTime") return &message_.create_time;
    if (k == "type") return &message_.type;
    if (k == "localType") return &message_.local_type;
    if (k == "content") return &message_.content;
    if (k == "senderUsername") return &message_.sender_username;
    if (k == "senderDisplayName") return &message_.sender_display_name;
    if (k == "formattedTime") return &message_.formatted_time;
    if (k == "platformMessageId") return &message_.platform_message_id;
    return nullptr;
  }

  // A later "messages" member replaces what an earlier one gave.
  void StartMessages() {
    out_.members.clear();
    out_.messages.clear();
    out_.total = 0;
    member_index_.clear();
  }

  bool Scalar(FieldValue v) {
    if (skipping_ > 0) return true;
    switch (at_) {
      case kRoot:
        // "session" and "messages" may be null; any other scalar there spoils the file.
        return member_ == kOtherMember || v.kind == FieldValue::kNone;
      case kSession:
      case kMessage:
        if (target_) *target_ = std::move(v);
        return true;
      default:
        return false;  // a scalar file, or a message that is not an object
    }
  }

  bool Open(bool is_object) {
    if (++depth_ > json::kMaxDepth) return false;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (at_) {
      case kOutside:
        at_ = kRoot;
        return is_object;
      case kRoot:
        if (member_ == kSessionMember) return is_object && Enter(kSession);
        if (member_ == kMessagesMember) return !is_object && Enter(kMessages);
        return Skip();
      case kMessages:
        message_ = {};
        return is_object && Enter(kMessage);
      default:  // a used member of a chat or message holds text or a number, never more
        if (target_) return false;
        return Skip();
    }
  }

  bool Close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    switch (at_) {
      case kSession:
      case kMessages:
        at_ = kRoot;
        return true;
      case kMessage:
        at_ = kMessages;
        return KeepMessage();
      default:
        at_ = kEnded;
        return true;
    }
  }

  bool Enter(Where where) {
    at_ = where;
    return true;
  }
  bool Skip() {
    skipping_ = 1;
    return true;
  }

  bool KeepMessage() {
    const Message& m = message_;
    if (!IntegerOk(m.local_id) || !IntegerOk(m.create_time) || !IntegerOk(m.local_type) || !TextOk(m.type) ||
        !TextOk(m.content) || !TextOk(m.sender_username) || !TextOk(m.sender_display_name) ||
        !TextOk(m.formatted_time) || !TextOk(m.platform_message_id)) {
      return false;
    }
    ++out_.total;
    if (!IsTextMessage(m.local_type.integer, m.type.text)) return true;
    ImportMessage kept;
    kept.create_time = m.create_time.integer;
    kept.local_id = m.local_id.integer;
    kept.sender_id = FirstNonBlankOf({m.sender_username.text, m.sender_display_name.text});
    kept.text = str::Trim(str::FirstChars(NormalizedText(m.content.text), kMaxImportTextChars));
    if (kept.sender_id.empty() || kept.text.empty()) return true;
    if (out_.messages.size() == kMaxImportMessages) {
      too_many_ = true;
      return false;
    }
    auto [it, fresh] = member_index_.emplace(kept.sender_id, out_.members.size());
    if (fresh) {
      std::string name = str::Trim(m.sender_display_name.text);
      out_.members.push_back({kept.sender_id, name.empty() ? kept.sender_id : name, 0, ""});
    }
    ++out_.members[it->second].message_count;
    out_.messages.push_back(std::move(kept));
    return true;
  }

  ParsedImport& out_;
  Where at_ = kOutside;
  RootMember member_ = kOtherMember;
  FieldValue* target_ = nullptr;  // where the value of the current key goes, if it is used
  int depth_ = 0;
  int skipping_ = 0;  // open arrays and objects of a value passed over
  Chat chat_;
  Message message_;
  std::map<std::string, size_t> member_index_;
  bool too_many_ = false;
};

}  // namespace

Result<ParsedImport> ParseChatExport(std::string_view text) {
  ParsedImport out;
  ExportEvents events(out);
  const bool read = json::ReadEvents(text, events);
  if (events.TooMany()) {
    return Fail(fmt::format("聊天记录中的文本消息超过 {} 条，请分段导出后再导入", kMaxImportMessages));
  }
  if (!read || !events.FinishChat()) return Fail(std::string(kBadFile));
  if (out.members.empty() || out.messages.empty()) return Fail("没有解析到可导入的文本消息");
  std::stable_sort(out.members.begin(), out.members.end(), [](const ImportMember& a, const ImportMember& b) {
    if (a.message_count != b.message_count) return a.message_count > b.message_count;
    return a.name < b.name;
  });
  std::stable_sort(out.messages.begin(), out.messages.end(), [](const ImportMessage& a, const ImportMessage& b) {
    if (a.create_time != b.create_time) return a.create_time < b.create_time;
    return a.local_id < b.local_id;
  });
  return out;
}

std::string ImportRoleID(int64_t user_id, std::string_view sender_id) {
  std::string material = std::to_string(user_id);
  material.push_back('\0');
  material.append(str::Trim(sender_id));
  return "chat_import_" + crypto::Sha256Hex(material).substr(0, 16);
}

std::string ImportRoleColor(std::string_view sender_id) {
  std::string digest = crypto::Sha256(str::Trim(sender_id));
  return std::string(kColors[static_cast<unsigned char>(digest[0]) % kColors.size()]);
}

}  // namespace orv::agent::session
