/*
 * Answers the command line of a server program before it starts. AnswerArguments goes through the
 * arguments and returns an exit status, or nothing when there are none. Usage builds the text it
 * prints, both for help and for a refusal.
 */
#include "app/arguments.h"

#include <build_settings.h>
#include <fmt/format.h>

#include <cstdio>

#include "config/paths.h"
#include "config/settings.h"

namespace orv::app {

std::string Usage(std::string_view program, std::string_view what) {
  // Without a usable data folder the help still prints, with the error message in place of the
  // path.
  const auto usable = paths::CheckDataDir();
  const std::string data = usable ? paths::DataDir() : "none: " + usable.error().message;
  return fmt::format(
      "{5} {0}: {6}\n"
      "\n"
      "Usage: {5} [--help | --version]\n"
      "\n"
      "Data folder    {1}\n"
      "               An installed copy keeps its data in $LOCALAPPDATA/{2}, else in $XDG_CONFIG_HOME/{2}\n"
      "               (an absolute path) or ~/.config/{2}; any other copy in the executable's folder.\n"
      "               The first start makes it.\n"
      "Settings file  {3}\n"
      "               INI, section [sys]; built-in defaults apply while it is missing.\n"
      "Port           {4} while there is no settings file; with one, its [sys] port (8005 when it sets none).\n",
      build::kVersion, data, build::kDataFolderName, config::NewAppConfig().ResolvePath(""), build::kDefaultPort,
      program, what);
}

std::optional<int> AnswerArguments(std::string_view program, std::string_view what, int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Only noted, since a later unknown argument still refuses the whole line: "--help --x"
      // returns 2.
      help = true;
    } else if (arg != "--version") {
      // A string_view need not end in a null, so its size goes along as the precision.
      std::fprintf(stderr, "%.*s: unknown argument \"%s\"\n\n%s", static_cast<int>(program.size()), program.data(),
                   argv[i], Usage(program, what).c_str());
      return 2;
    }
  }
  // Help wins over --version in either order.
  if (help) std::fputs(Usage(program, what).c_str(), stdout);
  else std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), build::kVersion);
  return 0;
}

}  // namespace orv::app
