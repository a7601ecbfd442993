#pragma once
// Times as users and models type them, read in the machine's local time zone, and the local
// forms the memory views show.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/time.h"

namespace orv::agent::memory {

// The instant with the local zone's offset at that instant.
Time ToLocal(const Time& t);
// Local midnight of the given calendar day; nothing for a day that does not exist.
std::optional<Time> LocalMidnight(int year, int month, int day);
// Local midnight of the day t falls on (local calendar), and of the day after it.
Time LocalDayStart(const Time& t);
Time NextLocalDayStart(const Time& t);
// The local year of an instant.
int LocalYear(const Time& t);

// "YYYY-MM-DD HH:MM:SS" (fraction allowed), in local time.
std::optional<Time> ParseLocalDateTimeSeconds(std::string_view text);
// "YYYY-MM-DD HH:MM", in local time.
std::optional<Time> ParseLocalDateTimeMinutes(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.frac]" with "Z" or "+HH:MM".
std::optional<Time> ParseRFC3339(std::string_view text);
// "YYYY-MM-DD": local midnight.
std::optional<Time> ParseLocalDate(std::string_view text);

// "2025-03-14 09:30" in local time.
std::string LocalMinuteText(const Time& t);

}  // namespace orv::agent::memory
