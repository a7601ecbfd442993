#pragma once
// The text functions of the Feishu bot: what a received message says in plain text, mentions,
// resources, control commands, the prompt texts of groups, batches and history, the reply
// picked out of a finished turn, and whether an answer goes out as a Markdown card. All are
// pure: no state, no I/O, no errors.
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace orv::agent::feishu {

// Loose reads of decoded JSON. Text: null or absent "", a text trimmed, an integer its digits,
// anything else its plain printed form trimmed (2500000.0 prints 2.5e+06).
std::string StringValue(const Json& value);
std::string StringValue(const Json& object, std::string_view key);
// The same without trimming.
std::string RawStringValue(const Json& value);
// An integer as it is, a float truncated toward zero, 0 for anything else (texts included).
int64_t IntValue(const Json& value);
int64_t IntValue(const Json& object, std::string_view key);
// The member, or nullptr when the value is no object or has none.
const Json* FindMember(const Json& object, std::string_view key);
// The member when it is an object, else an empty object.
const Json& ObjectOf(const Json& object, std::string_view key);
// The member when it is a list, else an empty list.
const Json& ListOf(const Json& object, std::string_view key);
// The first text that is not blank, trimmed; "" when none is.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// Unicode code points of a text, and its first or last n of them.
size_t RuneCount(std::string_view text);
std::string HeadRunes(std::string_view text, size_t n);
std::string TailRunes(std::string_view text, size_t n);

// A duration in compact unit form: "320ms", "1.5s", "83.2µs", "2m3s", "0s".
std::string CompactDuration(std::chrono::nanoseconds d);
// The time since start in that form.
std::string CompactSince(std::chrono::steady_clock::time_point start);

// The file name of a downloaded resource: unsafe characters "_", dots and blanks stripped at
// the ends, 160 characters at most, the kind's extension added when the name has none; an
// empty name becomes "飞书<kind>_<last 8 id characters><extension>".
std::string SafeFilename(std::string_view name, std::string_view kind, std::string_view message_id);
// The upload type of a local file by its extension ("opus", "mp4", "pdf", "doc", "xls",
// "ppt", else "stream").
std::string DirectFileType(std::string_view path);

struct ParsedContent {
  Json object = Json::object();
  std::string text;
};
ParsedContent ParseMessageContent(std::string_view message_type, std::string_view content);
std::string ExtractPostText(const Json& post);
std::string ExtractInteractiveText(const Json& card);
std::string NormalizeMentions(std::string text, const Json& mentions);
// {"kind", "label", "file_key", "resource_type", "file_name"[, "size"]} of an image, file or
// audio message; nothing for any other.
std::optional<Json> ExtractResourceMessage(std::string_view message_type, const Json& content);
// Every id the value holds under a key naming an open, user, union or bot id, at any depth.
std::vector<std::string> IterBotIDs(const Json& value);
bool ContainsBotID(const Json& bot_info, std::string_view open_id);
bool IsBotMentioned(const Json& mentions, const Json& bot_info);
bool IsAllMentioned(const Json& mentions, std::string_view text);

struct ControlCommand {
  std::string command;  // "/feishu_auth", "/compact" or "/clear"
  std::string arguments;
  bool found = false;
};
ControlCommand ParseControlCommand(std::string_view text);

// "<group>群的<sender>: <text>" with the fallbacks "飞书群" and "群成员".
std::string FormatGroupMessage(std::string_view chat_name, std::string_view sender_name, std::string_view text);
// One message as it is, several numbered under a lead line, none "".
std::string MergeBatchMessages(const std::vector<std::string>& messages);
// The last non-empty text block after the last tool block, thinking stripped.
std::string ExtractCompletedText(const Json& content);
std::string StripThinkingMarkup(std::string_view text);

std::string HistoryText(const Json& item);
std::string HistorySenderID(const Json& item);
std::string HistorySender(const Json& item, const Json& member_names);
std::string HistoryTime(const Json& create_time);
// The chat's recent messages (newest first, as listed) as a prompt block, oldest first.
std::string FormatHistory(const Json& items, std::string_view skip_message_id, const Json& member_names);

bool ShouldSendAsMarkdownCard(std::string_view text);
std::string MarkdownHeadingText(std::string_view line);
bool IsMarkdownHeading(std::string_view line);
bool IsMarkdownList(std::string_view line);
bool IsMarkdownTableSeparator(std::string_view line);

}  // namespace orv::agent::feishu
