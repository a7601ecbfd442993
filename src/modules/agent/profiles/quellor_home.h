#pragma once
// Where the Quellor coding agent keeps its configuration on this machine, and the key file the
// install_quellor tool writes a user's model key into. The key file lies in the server
// account's home, outside the data folder: the fence of the server's places seals it by
// identity, as it seals the server's own keys.
#include <string>

#include "platform/core/result.h"

namespace orv::agent::acp {

// QUELLOR_HOME (cleaned), else $APPDATA/quellor, else ~/.quellor (HOME, else the password
// database).
Result<std::string> QuellorHomeDir();
// The key file in it: ".env".
Result<std::string> QuellorKeyFile();

}  // namespace orv::agent::acp
