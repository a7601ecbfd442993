#pragma once
// Name-based UUIDs: the same name in the same namespace always gives the same id.
#include <array>
#include <string>
#include <string_view>

namespace orv::crypto {

// A version-5 (SHA-1) UUID of name within the namespace UUID's 16 bytes, in its 36-character
// text form.
std::string NameUUID(const std::array<unsigned char, 16>& name_space, std::string_view name);

// The standard namespace of ISO object identifiers, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
inline constexpr std::array<unsigned char, 16> kOIDNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace orv::crypto
