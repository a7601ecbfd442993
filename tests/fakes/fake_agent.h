#pragma once
// Fake external agents: small shell scripts that speak the agent side of the line protocol
// (one JSON object per line on standard input and output). Tests write them into a temporary
// folder under a profile's command name and put that folder alone on PATH, so no installed
// agent is ever started.
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace orv::test::fake_agent {

// The script starts with a PATH of its own, so the tools it calls are found whatever PATH the
// test sets for the lookup.
inline std::string Write(const TempDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  std::string path = dir.Join(name);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Prints `version_output` (and exits with `version_status`) when run with "--version";
// otherwise answers the first request (id 1) with `reply_json` and then waits for its input
// to close. `marker`, when given, is a file the version probe creates.
inline std::string Answering(const std::string& reply_json, const std::string& version_output = "9.9.9",
                             int version_status = 0, const std::string& marker = "") {
  std::string touch = marker.empty() ? "" : "  touch '" + marker + "'\n";
  return "if [ \"$1\" = \"--version\" ]; then\n" + touch + "  echo '" + version_output + "'\n  exit " +
         std::to_string(version_status) + "\nfi\nread line\nprintf '%s\\n' '" + reply_json + "'\ncat >/dev/null\n";
}

// A reply to "initialize" with the given agentInfo (raw JSON).
inline std::string InitializeReply(const std::string& agent_info_json) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":)" + agent_info_json +
         R"(,"agentCapabilities":{"loadSession":true}}})";
}

// Reads its requests and never answers; records its pid in `pid_file`.
inline std::string Silent(const std::string& pid_file) {
  return "echo $$ > '" + pid_file + "'\nwhile read line; do :; done\nsleep 60\n";
}

}  // namespace orv::test::fake_agent
