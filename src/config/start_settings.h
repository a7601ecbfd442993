#pragma once
// The settings as a start reads them: every check that can refuse a start runs before anything
// is written, so the settings are read first and the signing key is made once nothing can
// refuse the start any more. AppConfig::Load is the two in one.
#include <string_view>

#include "config/settings.h"
#include "platform/core/result.h"

namespace orv::config {

// Load without the signing key: nothing is written, and SecretKey is empty unless the file
// sets "secret_key". Besides Load's checks, a file that is not text, one whose last line has no
// line end and cannot be read (cut short), or one that holds lines (comments too) but none a
// section header or "key = value", fails naming it. A missing or empty default file gives the
// built-in settings, with a warning when the database they name exists.
Result<Settings> ReadSettings(const AppConfig& conf, std::string_view name);

// Sets SecretKey from the key file (AppConfig::TokenKeyPath) unless the settings hold one; a
// missing file is made, or, without create, leaves SecretKey empty.
Result<> AddTokenKey(const AppConfig& conf, Settings& settings, bool create = true);

// When the settings take the signing key from its file and that file is missing, whether it can
// be made there, before the start changes anything: a link in its place that leads nowhere, or a
// configuration folder this process cannot write to, fails naming it and what to do. A key file
// that exists, or a "secret_key" in the settings, passes.
Result<> CheckTokenKeyCanBeMade(const AppConfig& conf, const Settings& settings);

}  // namespace orv::config
