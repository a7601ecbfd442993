#pragma once
// Whether a spoken utterance names a role: by the name's characters, or by their toneless
// pinyin reading, so that speech recognised with other characters of the same sound matches.
#include <string>
#include <string_view>

namespace orv::agent::session {

// Lower case (Unicode rules), keeping only letters, decimal digits and Han characters.
std::string CompactWakeText(std::string_view text);
// Each Han character's toneless pinyin (its first reading), joined; other characters give nothing.
std::string ToPinyin(std::string_view text);
// The compact name (2 characters or more) inside the compact utterance, or its pinyin
// (4 letters or more) inside the utterance's pinyin.
bool VoiceWakeMatch(std::string_view utterance, std::string_view name);

}  // namespace orv::agent::session
