#pragma once
// Long work on the database (the upkeep's steps) goes in transactions that each
// hold the writer about kStepAim, so a request that comes meanwhile waits at most that long. A
// transaction repeats a small unit of work until that time has passed: what a unit costs differs
// with the rows, the file and the machine.
#include <chrono>
#include <functional>

#include "platform/core/result.h"

namespace orv::database {

inline constexpr std::chrono::milliseconds kStepAim{40};

// Runs `unit` again and again while it answers that more is left and less than `aim` has passed
// since the first began; answers whether more is left. At least one unit runs, and the whole
// takes at most one unit longer than `aim`.
Result<bool> RepeatForAbout(std::chrono::milliseconds aim, const std::function<Result<bool>()>& unit);

}  // namespace orv::database
