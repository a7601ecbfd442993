#pragma once
// Running the export's outside programs (pandoc, the office suite) through the process layer,
// each run bounded by the tools' time limit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/md2word/internal.h"
#include "platform/process/process.h"

namespace orv::agent::md2word {

struct ConverterRun {
  process::ExitStatus status;
  std::string output;  // standard output, with standard error when merged
  bool timed_out = false;     // ended by the run's own time limit
  bool export_ended = false;  // ended because the export's context is done
  bool output_limited = false;  // ended because its output passed ConverterLimits::max_output
};

// What a converter of outside input may take (0: no limit of its own).
struct ConverterLimits {
  size_t max_output = 0;         // bytes of output; past it the group is killed
  size_t max_address_space = 0;  // the program's address space
};

// pandoc builds the whole document in memory before it writes a byte: its own address space
// is bounded, far above what an answer of several MB takes (a few hundred MB).
constexpr size_t kConverterAddressSpace = size_t{1} << 30;
// What a converter that writes to a file may say on its output: messages.
constexpr size_t kConverterMessageBytes = size_t{1} << 20;

// Whether the converters get a network namespace of their own on this machine.
bool ConvertersHaveOwnNetwork();

// pandoc's full path when it is found, else nullopt.
std::optional<std::string> PandocPath(const OfficeTools& tools);

// Runs program with args, input on its standard input, until it ends or the time limit or the
// end of the export (tools.ctx) kills its process group. Fails only when it cannot start. The program has no network: a network
// namespace of its own where one can be made, and proxy settings that lead nowhere.
Result<ConverterRun> RunConverter(const OfficeTools& tools, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view input, bool merge_stderr,
                                  const ConverterLimits& limits = {});

}  // namespace orv::agent::md2word
