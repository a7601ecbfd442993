// The office suite behind the export: LibreOffice, run headless once per conversion with a user
// profile of its own under the data folder (so a LibreOffice the user has open does not take
// the job), one conversion at a time, each run bounded by the time limit. soffice exits 0 even
// when a conversion fails, so success is an output file that exists and is not empty.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/core/files.h"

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

// Settings the profile holds whatever was saved in it before: links in a document are never
// updated, linked content of documents from untrusted places is not loaded, macros never run,
// and every proxy leads nowhere (the second fence, where no network namespace can be made).
struct ProfileSetting {
  std::string_view path, name, value;
};
constexpr ProfileSetting kProfileSettings[] = {
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "2"},
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3"},
    {"/org.openoffice.Inet/Settings", "ooInetProxyType", "1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPProxyName", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPProxyPort", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPSProxyName", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetHTTPSProxyPort", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetFTPProxyName", "127.0.0.1"},
    {"/org.openoffice.Inet/Settings", "ooInetFTPProxyPort", "9"},
    {"/org.openoffice.Inet/Settings", "ooInetNoProxy", ""},
};

std::string SettingItem(const ProfileSetting& s) {
  return "<item oor:path=\"" + std::string(s.path) + "\"><prop oor:name=\"" + std::string(s.name) +
         "\" oor:op=\"fuse\"><value>" + std::string(s.value) + "</value></prop></item>";
}

// The profile's saved settings with ours in force: the suite's own entries for the same
// settings are taken out, ours written before the end.
Result<> ConfineProfile(const std::string& profile_dir) {
  const std::string file = profile_dir + "/user/registrymodifications.xcu";
  auto saved = files::ReadFile(file);
  std::string xml = saved ? *saved : "";
  const size_t end = xml.rfind("</oor:items>");
  if (end == std::string::npos) {
    xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
          "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
          "</oor:items>\n";
  }
  std::string ours;
  for (const auto& s : kProfileSettings) {
    const re2::RE2 theirs("(?s)<item oor:path=\"" + re2::RE2::QuoteMeta(std::string(s.path)) + "\"><prop oor:name=\"" +
                          re2::RE2::QuoteMeta(std::string(s.name)) + "\".*?</item>\n?");
    re2::RE2::GlobalReplace(&xml, theirs, "");
    ours += SettingItem(s) + "\n";
  }
  xml.insert(xml.rfind("</oor:items>"), ours);
  std::error_code ec;
  fs::create_directories(profile_dir + "/user", ec);
  if (ec) return Fail("mkdir " + profile_dir + "/user: " + ec.message(), ErrorCode::kIO);
  const std::string temp = file + ".orv";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return Fail("open " + temp + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  const bool written = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
  if (std::fclose(f) != 0 || !written) return Fail("write " + temp + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  fs::rename(temp, file, ec);
  if (ec) return Fail("rename " + temp + ": " + ec.message(), ErrorCode::kIO);
  return Ok();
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

  auto failed = [&](const std::string& why) {
    return Fail(ExporterError(ErrExporterFailed(), std::string(failure) + why));
  };
  std::unique_lock<std::mutex> job;
  if (tools.job_lock) job = std::unique_lock<std::mutex>(*tools.job_lock);
  if (auto confined = ConfineProfile(Absolute(tools.profile_dir)); !confined) return failed(confined.error().message);
  auto ran = RunConverter(tools, *program, args, "", true);
  if (job.owns_lock()) job.unlock();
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
