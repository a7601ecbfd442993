#include "modules/agent/md2word/tools.h"

#include "config/paths.h"

#include "common/response/response.h"
#include "platform/core/context.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// A proxy that leads nowhere: the discard port of this machine.
constexpr std::string_view kNowhere = "http://127.0.0.1:9";

// The converters run cut off from the network: in a network namespace of their own (only a
// loopback that is down) where this machine lets one be made, which is tried once; "-r"
// makes one in a user namespace for any account, "-n" alone serves root where user
// namespaces are closed. Empty when neither works; the proxy settings are all there is then.
const std::vector<std::string>& OwnNetworkPrefix() {
  static const std::vector<std::string> prefix = [] {
    auto unshare = process::LookPath("unshare");
    auto temp = paths::PrivateTempDir();
    if (!unshare || !temp) return std::vector<std::string>{};
    for (const char* flags : {"-rn", "-n"}) {
      process::Options probe;
      probe.program = *unshare;
      probe.args = {flags, "true"};
      probe.temp_dir = *temp;
      auto ran = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), probe);
      if (ran && ran->status.Success()) return std::vector<std::string>{*unshare, flags};
    }
    log::Printf("[md2word] unshare could not make a network namespace: the office program and pandoc run "
                "without one of their own, kept off the network by proxy settings alone");
    return std::vector<std::string>{};
  }();
  return prefix;
}

}  // namespace

bool ConvertersHaveOwnNetwork() { return !OwnNetworkPrefix().empty(); }

std::optional<std::string> PandocPath(const OfficeTools& tools) {
  auto found = process::LookPath(tools.pandoc);
  if (!found) return std::nullopt;
  return *found;
}

Result<ConverterRun> RunConverter(const OfficeTools& tools, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view input, bool merge_stderr,
                                  const ConverterLimits& limits) {
  process::Options options;
  const auto& isolated = OwnNetworkPrefix();
  if (isolated.empty()) {
    options.program = program;
    options.args = args;
  } else {
    options.program = isolated[0];
    options.args = {isolated[1], "--", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "FTP_PROXY", "ALL_PROXY"}) {
    options.env.push_back(std::string(name) + "=" + std::string(kNowhere));
  }
  options.env.insert(options.env.end(), {"no_proxy=", "NO_PROXY="});
  // What the office program and pandoc keep in their temporaries (the document's text) stays
  // in the server's private folder.
  options.temp_dir = tools.temp_dir;
  options.merge_stderr = merge_stderr;
  options.max_address_space = limits.max_address_space;
  auto ctx = Context::WithTimeout(tools.ctx, tools.timeout);
  auto out = process::Run(ctx, options, input, limits.max_output);
  if (!out) return Fail(out.error());
  ConverterRun run;
  run.output = std::move(out->output);
  run.status = out->status;
  run.output_limited = out->output_limited;
  const bool killed = ctx->Done() && run.status.signal != 0;
  run.export_ended = killed && tools.ctx->Done();
  run.timed_out = killed && !run.export_ended;
  return run;
}

Result<> ExportGoesOn(const OfficeTools& tools) {
  if (!tools.ctx->Done()) return Ok();
  const bool deadline = tools.ctx->Err() == "context deadline exceeded";
  return Fail(ExporterError(ErrExporterFailed(), deadline ? "导出超时：超过 " + std::to_string(tools.deadline.count()) + " 秒"
                                                          : std::string("导出已取消")));
}

size_t ConverterOutputBudget(size_t input_bytes) {
  const size_t ceiling = kMaxWordHtmlBytes;
  if (input_bytes >= ceiling / kConverterOutputPerInputByte) return ceiling;
  return std::min(ceiling, kConverterOutputFloor + input_bytes * kConverterOutputPerInputByte);
}

Result<std::string> RenderMarkdownToHTML(std::string_view markdown, const OfficeTools& tools) {
  if (PandocPath(tools)) {
    const size_t budget = ConverterOutputBudget(markdown.size());
    auto ran = RunConverter(tools, tools.pandoc, {"-f", "gfm+tex_math_dollars", "-t", "html"}, markdown, false,
                            {budget, kConverterAddressSpace});
    if (ran && ran->output_limited) {
      return Fail(response::BadRequest("Markdown 转换出的 HTML 超过 " + std::to_string(budget >> 10) +
                                       " KB 的上限（按 Markdown 长度计，最多 " +
                                       std::to_string(kMaxWordHtmlBytes >> 20) + " MB），无法导出"));
    }
    if (ran && ran->status.Success() && !str::TrimView(ran->output).empty()) return std::move(ran->output);
  }
  return SimpleMarkdownToHTML(markdown);
}

}  // namespace orv::agent::md2word
