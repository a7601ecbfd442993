#pragma once
// Stored messages back to chat-completions messages, at the start of every run and for the
// compaction's transcripts.
//
// User and system messages become their text (framed when pushed in from an outside channel).
// An assistant message with tool calls unfolds into one assistant message per call, each
// followed by its tool message; calls without a stored result are left out, and the stored
// reasoning is never sent again.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

// The model messages of one stored message (at least one).
std::vector<Json> HistoryMessages(const model::Message& message);

// The "text" values of the content's text blocks, joined without separator; empty when the
// content is not a JSON array.
std::string ContentText(std::string_view content_json);

// The message's text for the model; a message from an outside source that carries a
// "sender_meta" block is framed with its source and sender.
std::string HistoryContentText(const model::Message& message);

// Ids of "tool_use" blocks that a later "tool_result" block with the same id answers.
std::set<std::string> CompleteToolCallIDs(const Json& blocks);

// What the model receives for a stored "tool_result" block: the result text alone when the
// block names no tool, else {"content", "ok", "tool"} indented by two spaces.
std::string HistoryToolResultContent(const Json& block);

// The message that hands a tool call's result back to the model.
Json ToolMessage(const std::string& call_id, std::string content);

}  // namespace orv::agent::zede
