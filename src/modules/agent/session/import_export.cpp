#include "modules/agent/session/import_export.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

constexpr std::string_view kBadFile = "聊天记录 JSON 格式不正确";

constexpr std::array<std::string_view, 8> kColors = {"#3b82f6", "#8b5cf6", "#10b981", "#f59e0b",
                                                     "#ef4444", "#06b6d4", "#ec4899", "#64748b"};

// The file's value of key: nothing when absent or null; a value of another type spoils the file.
struct Reader {
  bool ok = true;

  std::string Text(const Json& object, const char* key) {
    auto v = object.find(key);
    if (v == object.end() || v->is_null()) return "";
    if (!v->is_string()) {
      ok = false;
      return "";
    }
    return v->get<std::string>();
  }

  int64_t Integer(const Json& object, const char* key) {
    auto v = object.find(key);
    if (v == object.end() || v->is_null()) return 0;
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      ok = false;
      return 0;
    }
    return v->get<int64_t>();
  }

  const Json* Object(const Json& object, const char* key) {
    auto v = object.find(key);
    if (v == object.end() || v->is_null()) return nullptr;
    if (!v->is_object()) ok = false;
    return v->is_object() ? &*v : nullptr;
  }
};

bool IsTextMessage(Reader& read, const Json& m) {
  int64_t local_type = read.Integer(m, "localType");
  return local_type == 1 || str::Trim(read.Text(m, "type")) == "文本消息";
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

}  // namespace

Result<ParsedImport> ParseChatExport(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return Fail(std::string(kBadFile));
  Reader read;
  ParsedImport out;
  std::string display, nickname;
  if (const Json* chat = read.Object(*doc, "session")) {
    display = read.Text(*chat, "displayName");
    nickname = read.Text(*chat, "nickname");
    out.chat_type = read.Text(*chat, "type");
    read.Text(*chat, "wxid");
    read.Text(*chat, "avatar");
    read.Integer(*chat, "messageCount");
  }
  out.chat_name = FirstNonBlankOf({display, nickname, "导入会话"});

  auto list = doc->find("messages");
  if (list != doc->end() && !list->is_null() && !list->is_array()) return Fail(std::string(kBadFile));
  std::map<std::string, size_t> member_index;
  if (list != doc->end() && list->is_array()) {
    for (const auto& m : *list) {
      if (!m.is_object()) return Fail(std::string(kBadFile));
      ++out.total;
      bool is_text = IsTextMessage(read, m);
      ImportMessage kept;
      kept.create_time = read.Integer(m, "createTime");
      kept.local_id = read.Integer(m, "localId");
      std::string display_name = read.Text(m, "senderDisplayName");
      kept.sender_id = FirstNonBlankOf({read.Text(m, "senderUsername"), display_name});
      kept.text = NormalizedText(read.Text(m, "content"));
      read.Text(m, "formattedTime");
      read.Text(m, "platformMessageId");
      if (!read.ok) return Fail(std::string(kBadFile));
      if (!is_text || kept.sender_id.empty() || kept.text.empty()) continue;
      auto [it, fresh] = member_index.emplace(kept.sender_id, out.members.size());
      if (fresh) {
        std::string name = str::Trim(display_name);
        out.members.push_back({kept.sender_id, name.empty() ? kept.sender_id : name, 0, ""});
      }
      ++out.members[it->second].message_count;
      out.messages.push_back(std::move(kept));
    }
  }
  if (!read.ok) return Fail(std::string(kBadFile));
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
