#pragma once
// The keys of the settings file's [sys] section that this server reads, and those of them whose
// values come from a closed set. A key added to what the server reads belongs here too: the start
// refuses it where it is not read (outside [sys]) and warns of a [sys] key it does not know.
#include <optional>
#include <string_view>

namespace orv::config {

// kPositive: a whole number from 1 (a size, a count); kPositive32: the same within 32 bits
// (a number the server keeps as an int, such as minutes).
enum class ClosedKind { kSwitch, kHost, kPort, kPositive, kPositive32 };

// Whether [sys] key (lower case) is one the server reads.
bool IsKnownSysKey(std::string_view key);

// The kind of values of a [sys] key with a closed set of them; none for any other key.
std::optional<ClosedKind> ClosedKindOf(std::string_view key);

// The known [sys] key that a key the server does not read was most likely meant to be (one or
// two letters apart); empty when none is that close.
std::string_view LikelyMeant(std::string_view key);

}  // namespace orv::config
