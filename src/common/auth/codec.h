#pragma once
// Base64 forms and digests used by the token code.
#include <optional>
#include <string>
#include <string_view>

namespace orv::auth {

std::string Base64Std(std::string_view bytes);     // standard alphabet, padded
std::string Base64URLRaw(std::string_view bytes);  // URL alphabet, no padding
// Strict decoders: characters outside the alphabet, misplaced or wrong padding fail.
std::optional<std::string> DecodeBase64URLRaw(std::string_view text);
std::optional<std::string> DecodeBase64URLPadded(std::string_view text);
std::string Sha256Hex(std::string_view bytes);      // lower-case

}  // namespace orv::auth
