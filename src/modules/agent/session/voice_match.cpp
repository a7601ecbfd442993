/*
 * Decides a wake match in two passes over UTF-8 text. VoiceWakeMatch first compares compacted
 * characters, then falls back to the sound, where ToPinyin turns each Han character into letters
 * through one shared ICU transliterator. Both passes are plain substring searches, so the name may
 * stand anywhere in the utterance.
 */
#include "modules/agent/session/voice_match.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <string>


namespace orv::agent::session {

namespace {

template <class F>
void ForEachCodePoint(std::string_view s, F fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // U8_NEXT moves i past an ill-formed sequence and gives a negative c, so bad bytes are skipped
    // and the loop still ends.
    if (c >= 0) fn(c);
  }
}

bool IsHan(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

void AppendUTF8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

// Han to Latin with the tone marks taken off, built once. ICU's transliterators are not
// meant for concurrent use of one instance, hence the lock.
class PinyinConverter {
 public:
  PinyinConverter() {
    UErrorCode status = U_ZERO_ERROR;
    translit_.reset(icu::Transliterator::createInstance("Han-Latin; NFD; [:Nonspacing Mark:] Remove; Lower",
                                                        UTRANS_FORWARD, status));
    // A null translit_ makes Syllable answer empty, which leaves VoiceWakeMatch with the character
    // pass alone.
    if (U_FAILURE(status)) translit_.reset();
  }

  // The ASCII letters of one character's reading; empty when it has none.
  std::string Syllable(UChar32 c) {
    if (!translit_) return {};
    icu::UnicodeString text(c);
    {
      std::lock_guard lock(mu_);
      translit_->transliterate(text);
    }
    std::string out;
    for (int32_t i = 0; i < text.length(); ++i) {
      // NFD has split the accents off and the mark removal dropped them: 绿 reads "lǜ" and ends as
      // "lu".
      char16_t u = text.charAt(i);
      if (u >= 'a' && u <= 'z') out += static_cast<char>(u);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<icu::Transliterator> translit_;
};

PinyinConverter& Converter() {
  // Built at the first Han character converted; the language makes this initialisation happen once
  // even when threads race to it.
  static PinyinConverter converter;
  return converter;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  ForEachCodePoint(s, [&](UChar32) { ++n; });
  return n;
}

}  // namespace

std::string CompactWakeText(std::string_view text) {
  std::string out;
  ForEachCodePoint(text, [&](UChar32 c) {
    c = u_tolower(c);
    if (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER || IsHan(c)) AppendUTF8(out, c);
  });
  return out;
}

std::string ToPinyin(std::string_view text) {
  std::string out;
  ForEachCodePoint(text, [&](UChar32 c) {
    if (IsHan(c)) out += Converter().Syllable(c);
  });
  return out;
}

bool VoiceWakeMatch(std::string_view utterance, std::string_view name) {
  std::string compact_name = CompactWakeText(name);
  std::string compact_utterance = CompactWakeText(utterance);
  // Counts characters, not bytes, since a single Han character already takes three bytes.
  if (CodePoints(compact_name) >= 2 && compact_utterance.find(compact_name) != std::string::npos) return true;
  std::string name_pinyin = CompactWakeText(ToPinyin(name));
  // A name without Han characters has no pinyin and stops here. 小明 gives "xiaoming", 8 letters,
  // which is found in the "xiaomingnihao" of 晓明你好.
  if (name_pinyin.size() < 4) return false;
  return CompactWakeText(ToPinyin(utterance)).find(name_pinyin) != std::string::npos;
}

}  // namespace orv::agent::session
