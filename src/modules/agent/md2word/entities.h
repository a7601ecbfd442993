#pragma once
// The named character references of HTML ("amp;" -> "&").
#include <span>
#include <string_view>

namespace orv::agent::md2word {

struct NamedReference {
  std::string_view name;   // without the leading "&"; with the ";" where the name has one
  std::string_view value;  // UTF-8
};

// Every reference, sorted by name in byte order.
std::span<const NamedReference> NamedReferences();

}  // namespace orv::agent::md2word
