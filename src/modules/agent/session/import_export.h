#pragma once
// Reading an exported chat history (one JSON object: the chat and its messages) into what the
// import needs: the chat's name and type, its members in display order and its text messages
// in time order. Only text messages with a sender and a text are kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The text of one imported message is cut to this many characters, the most a pushed message
// may hold.
inline constexpr size_t kMaxImportTextChars = 50'000;
// The text messages one import takes; a file of more is refused.
inline constexpr size_t kMaxImportMessages = 100'000;

struct ImportMember {
  std::string sender_id;
  std::string name;
  int64_t message_count = 0;
  std::string role_id;  // filled by the importer for the importing user
};

struct ImportMessage {
  std::string sender_id;
  std::string text;
  int64_t create_time = 0;  // seconds since 1970; 0 or less: unknown
  int64_t local_id = 0;
};

struct ParsedImport {
  std::string chat_name;
  std::string chat_type;
  std::vector<ImportMember> members;   // most messages first, then by name
  std::vector<ImportMessage> messages; // by time, then local id, then file order
  int64_t total = 0;                   // every message of the file
};

// The error text is the answer's message (400).
Result<ParsedImport> ParseChatExport(std::string_view text);

// The role that stands for a sender in one user's imports: "chat_import_" and 16 hex digits of
// a digest over the user's id and the sender id, so no two users ever share or change a role.
std::string ImportRoleID(int64_t user_id, std::string_view sender_id);
// One of eight colours, picked by the sender id alone.
std::string ImportRoleColor(std::string_view sender_id);

}  // namespace orv::agent::session
