/*
 * Turns a stored message into plain text for speech synthesis and finds the voice that belongs to
 * its author. FinalText picks one text block out of the content JSON, and SpeechText then strips
 * its Markdown, first across the whole text and then line by line. MessageVoiceID reads the same
 * JSON for the author and looks up the role in the database. Content that does not parse counts as
 * a message without blocks, so callers get empty strings instead of errors.
 */
#include "modules/agent/voice/speech_text.h"

#include <re2/re2.h>

#include "modules/agent/model/role.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

namespace {

// A JSON value as text: a string as it is, anything else as JSON, null as nothing.
std::string Rendered(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

Json ContentBlocks(std::string_view content_json) {
  auto parsed = json::Parse(content_json);
  return parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
}

struct Patterns {
  // Non-greedy, so two code blocks in one message do not swallow the prose between them; (?s) lets
  // the dot cross line ends.
  RE2 fence{"(?s)```.*?```", RE2::Quiet};
  RE2 image{R"(!\[([^\]]*)\]\([^)]*\))", RE2::Quiet};
  RE2 link{R"(\[([^\]]+)\]\([^)]*\))", RE2::Quiet};
  RE2 rule{"^[-*_]{3,}$", RE2::Quiet};
  RE2 heading{R"(^#{1,6}\s+)", RE2::Quiet};
  RE2 quote{R"(^>\s?)", RE2::Quiet};
  RE2 list{R"(^(?:[-*+]\s+|\d+[.)]\s+))", RE2::Quiet};
  RE2 emphasis{"\\*\\*|__|~~|`|\\*", RE2::Quiet};
  RE2 blanks{R"(\s+)", RE2::Quiet};
};

// Compiled once, on first use. Initialisation of a local static is thread-safe, and const RE2
// objects may be shared between threads.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

}  // namespace

std::string FinalText(std::string_view content_json) {
  const Json blocks = ContentBlocks(content_json);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!it->is_object()) continue;
    auto type = it->find("type");
    if (type == it->end() || !type->is_string() || type->get<std::string>() != "text") continue;
    auto text = it->find("text");
    if (text == it->end()) continue;
    std::string trimmed = str::Trim(Rendered(*text));
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::string SpeechText(std::string_view markdown) {
  const Patterns& p = P();
  std::string text(markdown);
  // Fences span lines, so they go before the split below. Images go before links: the link pattern
  // would also match inside "![cat](u)" and leave "!cat".
  RE2::GlobalReplace(&text, p.fence, "代码内容");
  RE2::GlobalReplace(&text, p.image, "\\1");
  RE2::GlobalReplace(&text, p.link, "\\1");

  std::string joined;
  for (const std::string& raw : str::Split(text, "\n")) {
    std::string line = str::Trim(raw);
    if (line.empty() || RE2::FullMatch(line, p.rule)) continue;
    RE2::Replace(&line, p.heading, "");
    RE2::Replace(&line, p.quote, "");
    // Needs white space after the mark: "1. Milk" becomes "Milk", while "3.5 litres" keeps its
    // number.
    RE2::Replace(&line, p.list, "");
    // The comma takes several bytes, so the search resumes behind the whole inserted character,
    // not one byte after the bar.
    for (size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', bar + std::string_view("，").size()))
      line.replace(bar, 1, "，");
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  RE2::GlobalReplace(&joined, p.emphasis, "");
  RE2::GlobalReplace(&joined, p.blanks, " ");
  return str::Trim(joined);
}

std::string MessageVoiceID(db::Executor& ex, const model::Message& message, const model::Session& session) {
  std::string role_id;
  bool person = false;
  for (const auto& block : ContentBlocks(message.content_json)) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || str::Trim(Rendered(*type)) != "sender_meta") continue;
    auto role = block.find("role_id");
    // Only a missing or null role_id marks a person. A blank one leaves role_id empty, and the
    // session's role is used below.
    if (role == block.end() || role->is_null()) person = true;
    else role_id = str::Trim(Rendered(*role));
    break;
  }
  if (person) return "";
  if (role_id.empty()) role_id = str::Trim(session.role_id);
  if (role_id.empty()) return "";
  auto found = db::Query(ex, model::RoleModel()).Where("role_id = ?", {db::V(role_id)}).Take();
  // A failed query and an unknown role both give "", which leaves the choice to ConfiguredVoice.
  if (!found || !*found) return "";
  return (*found)->voice_id;
}

}  // namespace orv::agent::voice
