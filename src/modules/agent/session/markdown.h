#pragma once
// Markdown to one line of plain text, for previews of messages.
#include <string>
#include <string_view>

namespace orv::agent::session {

// Drops the markup (images and links keep their text; fences, rules, table separators, heading,
// quote and list marks, HTML tags and emphasis go), drops control characters but line feeds,
// and folds white space runs into single spaces, trimmed.
std::string MarkdownPlainText(std::string_view text);

}  // namespace orv::agent::session
