#include "modules/agent/memory/core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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

namespace {

// A tag takes letters and digits of any script, "_" and "-": what RE2's [\p{L}\p{N}_-] takes.
bool IsTagCharacter(UChar32 c) {
  if (c == '_' || c == '-') return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The tag after the "#" at text[hash]: up to kMaxTagCharacters tag characters; its end is where
// the search for the next one goes on.
std::string_view TagAt(std::string_view text, size_t hash) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto end = static_cast<int32_t>(hash + 1);
  for (size_t taken = 0; taken < kMaxTagCharacters && end < length; ++taken) {
    int32_t next = end;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !IsTagCharacter(c)) break;
    end = next;
  }
  return text.substr(hash + 1, static_cast<size_t>(end) - hash - 1);
}

}  // namespace

// One pass over the text. A tag met again in the same form is known without lower-casing it, so
// a text of a million "#a" costs a million steps of a set lookup; the count of "#" looked at is
// bounded as well.
std::vector<std::string> ExtractTags(std::string_view text) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen_forms, seen_lower;
  size_t looked_at = 0;
  for (size_t hash = text.find('#'); hash != std::string_view::npos && tags.size() < kMaxTagsPerMemory &&
                                     looked_at < kMaxTagMarks;
       ++looked_at) {
    const std::string_view tag = TagAt(text, hash);
    const size_t after = hash + 1 + tag.size();
    if (!tag.empty() && seen_forms.emplace(tag).second && seen_lower.insert(LowerText(tag)).second) {
      tags.emplace_back(tag);
    }
    hash = text.find('#', after);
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
