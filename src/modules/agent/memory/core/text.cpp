#include "modules/agent/memory/core/text.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unordered_set>

#include "modules/agent/memory/core/memory.h"
#include "platform/core/strings.h"

namespace orv::agent::memory {

std::string LowerText(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> ExtractTags(std::string_view text) {
  static const re2::RE2 pattern("#([\\p{L}\\p{N}_-]{1,32})");
  re2::StringPiece input(text.data(), text.size());
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  std::string tag;
  while (tags.size() < kMaxTagsPerMemory && re2::RE2::FindAndConsume(&input, pattern, &tag)) {
    if (seen.insert(LowerText(tag)).second) tags.push_back(tag);
  }
  return tags;
}

std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string_view v = t;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    std::string key = LowerText(str::TrimView(v));
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::string NormalizeEntryType(std::string_view type, bool has_reminder) {
  std::string t = str::ToLower(str::TrimView(type));
  if (t == "reminder" || t == "todo" || has_reminder) return "reminder";
  return "note";
}

std::optional<std::string> NormalizeStatus(std::string_view status) {
  std::string s = str::ToLower(str::TrimView(status));
  if (s == "pending" || s == "active") return "pending";
  if (s == "confirmed" || s == "completed") return "confirmed";
  return std::nullopt;
}

std::string NormalizeSource(std::string_view source) {
  return str::EqualFold(str::TrimView(source), "agent") ? "agent" : "manual";
}

}  // namespace orv::agent::memory
