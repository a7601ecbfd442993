#pragma once
// The command line of the programs that run the server (orvane-server, orvane-desktop): their
// only arguments are --help (-h) and --version, answered before anything is made or opened.
#include <optional>
#include <string>
#include <string_view>

namespace orv::app {

// The help text: what the program is (one line after its name), its data folder, settings file
// and port on this machine.
std::string Usage(std::string_view program, std::string_view what);

// The exit status when there are arguments: --help and --version are answered on stdout (0),
// anything else is refused with the usage on stderr (2); the program then ends without
// starting. nullopt without arguments: the program starts.
std::optional<int> AnswerArguments(std::string_view program, std::string_view what, int argc, char** argv);

}  // namespace orv::app
