#include "modules/agent/md2word/tools.h"

#include "platform/core/context.h"

namespace orv::agent::md2word {

std::optional<std::string> PandocPath(const OfficeTools& tools) {
  auto found = process::LookPath(tools.pandoc);
  if (!found) return std::nullopt;
  return *found;
}

Result<ConverterRun> RunConverter(const OfficeTools& tools, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view input, bool merge_stderr) {
  process::Options options;
  options.program = program;
  options.args = args;
  options.merge_stderr = merge_stderr;
  auto ctx = Context::WithTimeout(Context::Background(), tools.timeout);
  auto out = process::Run(ctx, options, input);
  if (!out) return Fail(out.error());
  ConverterRun run;
  run.output = std::move(out->output);
  run.status = out->status;
  run.timed_out = ctx->Done() && run.status.signal != 0;
  return run;
}

}  // namespace orv::agent::md2word
