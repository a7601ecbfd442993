#pragma once
// What of a stored message is read aloud, and with whose voice.
#include <string>
#include <string_view>

#include "modules/agent/model/session.h"
#include "platform/db/db.h"

namespace orv::agent::voice {

// The last non-blank "text" block of a message's content JSON, or "".
std::string FinalText(std::string_view content_json);
// Markdown made speakable: code blocks named, images and links as their text, headings, quote
// and list marks, rules and emphasis removed, table bars as commas, white space collapsed.
std::string SpeechText(std::string_view markdown);
// The voice of the role that wrote the message: its first sender_meta block's "role_id", else
// the session's role; "" when a person wrote it or the role names no voice.
std::string MessageVoiceID(db::Executor& ex, const model::Message& message, const model::Session& session);

}  // namespace orv::agent::voice
