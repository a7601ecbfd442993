// The office suite behind the export: LibreOffice, run headless once per conversion with a user
// profile of its own under the data folder (so a LibreOffice the user has open does not take
// the job), one conversion at a time, each run bounded by the time limit. soffice exits 0 even
// when a conversion fails, so success is an output file that exists and is not empty.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/tools.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace fs = std::filesystem;

namespace {

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// A file: address of an absolute path, each byte outside the unreserved set and "/" escaped.
std::string FileURL(const std::string& path) {
  std::string url = "file://";
  const auto parts = str::Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) url += '/';
    url += PercentEncode(parts[i]);
  }
  return url;
}

std::string LastLine(std::string_view output) {
  std::string last;
  for (const auto& line : str::Split(output, "\n")) {
    if (!str::TrimView(line).empty()) last = str::Trim(line);
  }
  return last;
}

// Runs soffice converting source into outdir with the given filter; the produced file is
// outdir/<stem of source>.<ext>, moved to target. failure: the message format for a failed run.
Result<> Convert(const OfficeTools& tools, const std::string& source_in, const std::string& target_in,
                 const std::vector<std::string>& filter_args, std::string_view ext, std::string_view failure) {
  const std::string source = Absolute(source_in);
  const std::string target = Absolute(target_in);
  std::error_code ec;
  fs::remove(target, ec);

  auto program = process::LookPath(tools.soffice);
  if (!program) {
    return Fail(ExporterError(ErrExporterUnavailable(),
                              "未找到 LibreOffice（soffice），请确认本机已安装 LibreOffice：" + program.error().message));
  }
  const std::string outdir = fs::path(target).parent_path().string() + "/office";
  fs::create_directories(outdir, ec);
  const std::string produced = outdir + "/" + fs::path(source).stem().string() + std::string(ext);
  fs::remove(produced, ec);

  std::vector<std::string> args = {"-env:UserInstallation=" + FileURL(Absolute(tools.profile_dir)), "--headless",
                                   "--norestore"};
  args.insert(args.end(), filter_args.begin(), filter_args.end());
  args.insert(args.end(), {"--outdir", outdir, source});

  std::unique_lock<std::mutex> job;
  if (tools.job_lock) job = std::unique_lock<std::mutex>(*tools.job_lock);
  auto ran = RunConverter(tools, *program, args, "", true);
  if (job.owns_lock()) job.unlock();

  auto failed = [&](const std::string& why) {
    return Fail(ExporterError(ErrExporterFailed(), std::string(failure) + why));
  };
  if (!ran) return failed(ran.error().message);
  if (ran->timed_out) return failed("timed out after " + std::to_string(tools.timeout.count()) + "s");
  if (!NonEmptyFile(produced)) {
    std::string why = LastLine(ran->output);
    if (why.empty()) why = ran->status.Success() ? "no output file" : ran->status.Text();
    return failed(why);
  }
  fs::rename(produced, target, ec);
  if (ec) return failed(ec.message());
  return Ok();
}

}  // namespace

Result<> ConvertHTMLToDocx(const OfficeTools& tools, const std::string& html, const std::string& docx) {
  return Convert(tools, html, docx, {"--infilter=HTML (StarWriter)", "--convert-to", "docx:MS Word 2007 XML"}, ".docx",
                 "WPS 另存为 docx 失败：");
}

Result<> ConvertDocxToPDF(const OfficeTools& tools, const std::string& docx, const std::string& pdf) {
  return Convert(tools, docx, pdf, {"--convert-to", "pdf:writer_pdf_Export"}, ".pdf", "WPS 导出 PDF 失败：");
}

}  // namespace orv::agent::md2word
