// The office suite behind the export: LibreOffice, run headless once per conversion with a user
// profile of its own under the data folder (so a LibreOffice the user has open does not take
// the job), a few conversions at a time in profiles of their own and one at a time per user,
// each run bounded by the time limit. soffice exits 0 even
// when a conversion fails, so success is an output file that exists and is not empty.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/tools.h"
#include "platform/core/confined.h"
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
// The suite runs its drawing self-tests at the first start after an upgrade, that is whenever
// the last version it recorded is older than its own; a headless conversion never records it,
// so every conversion paid about 3 s of CPU for them. A version past any release says it is no
// upgrade.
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
    {"/org.openoffice.Setup/Product", "ooSetupLastVersion", "999.0"},
};

// Where the profile keeps its saved settings.
constexpr std::string_view kProfileSettingsFile = "user/registrymodifications.xcu";

std::string SettingItem(const ProfileSetting& s) {
  return "<item oor:path=\"" + std::string(s.path) + "\"><prop oor:name=\"" + std::string(s.name) +
         "\" oor:op=\"fuse\"><value>" + std::string(s.value) + "</value></prop></item>";
}

// The profile's saved settings with ours in force: the suite's own entries for the same
// settings are taken out, ours written before the end.
Result<> ConfineProfile(const std::string& profile_dir) {
  auto saved = confined::ReadServerFile(profile_dir, kProfileSettingsFile);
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
                          re2::RE2::QuoteMeta(std::string(s.name)) + "\".*?</item>\n?", re2::RE2::Quiet);
    re2::RE2::GlobalReplace(&xml, theirs, "");
    ours += SettingItem(s) + "\n";
  }
  xml.insert(xml.rfind("</oor:items>"), ours);
  return confined::ReplaceServerFile(profile_dir, kProfileSettingsFile, xml);
}

// The office program's profile for a slot: the first slot's is the profile folder itself.
std::string ProfileOfSlot(const OfficeTools& tools, size_t slot) {
  const std::string base = Absolute(tools.profile_dir);
  return slot == 0 ? base : base + "-" + std::to_string(slot);
}

std::string LastLine(std::string_view output) {
  std::string last;
  for (const auto& line : str::Split(output, "\n")) {
    if (!str::TrimView(line).empty()) last = str::Trim(line);
  }
  return last;
}

// Runs soffice converting source into the folder "office" beside the target with the given
// filter; the produced file there is named after the source's stem with ext, and moved to the
// target. The target's folder (the export's work folder) is reached through the confined kit.
// failure: the message format for a failed run.
Result<> Convert(const OfficeTools& tools, const std::string& source_in, const std::string& target_in,
                 const std::vector<std::string>& filter_args, std::string_view ext, std::string_view failure) {
  auto failed = [&](const std::string& why) {
    return Fail(ExporterError(ErrExporterFailed(), std::string(failure) + why));
  };
  const std::string source = Absolute(source_in);
  const fs::path target = Absolute(target_in);
  auto work = confined::Folder::OpenServerFolder(target.parent_path().string());
  if (!work) return failed(work.error().message);
  (void)work->Remove(target.filename().string());

  auto program = process::LookPath(tools.soffice);
  if (!program) {
    return Fail(ExporterError(ErrExporterUnavailable(),
                              "未找到 LibreOffice（soffice），请确认本机已安装 LibreOffice：" + program.error().message));
  }
  auto office = work->MakeFolders("office");
  if (!office) return failed(office.error().message);
  const std::string produced_name = fs::path(source).stem().string() + std::string(ext);
  (void)office->Remove(produced_name);
  const std::string produced = office->path() + "/" + produced_name;

  // Waiting for a slot, this export still follows its own context.
  std::optional<OfficeSlots::Held> slot =
      tools.slots ? tools.slots->Take(tools.user_id, tools.ctx) : std::optional<OfficeSlots::Held>();
  if (tools.slots && !slot) return ExportGoesOn(tools);
  if (auto goes_on = ExportGoesOn(tools); !goes_on) return goes_on;
  const std::string profile = ProfileOfSlot(tools, slot ? slot->slot() : 0);
  if (auto confined = ConfineProfile(profile); !confined) return failed(confined.error().message);
  std::vector<std::string> args = {"-env:UserInstallation=" + FileURL(profile), "--headless", "--norestore"};
  args.insert(args.end(), filter_args.begin(), filter_args.end());
  args.insert(args.end(), {"--outdir", office->path(), source});
  auto ran = RunConverter(tools, *program, args, "", true);
  slot.reset();
  if (!ran) return failed(ran.error().message);
  if (ran->export_ended) return ExportGoesOn(tools);
  if (ran->timed_out) return failed("timed out after " + std::to_string(tools.timeout.count()) + "s");
  if (!NonEmptyFile(produced)) {
    std::string why = LastLine(ran->output);
    if (why.empty()) why = ran->status.Success() ? "no output file" : ran->status.Text();
    return failed(why);
  }
  if (auto moved = confined::Rename(*office, produced_name, *work, target.filename().string(), confined::Replace::kYes); !moved)
    return failed(moved.error().message);
  return Ok();
}

}  // namespace

std::optional<OfficeSlots::Held> OfficeSlots::Take(int64_t user, const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx->Done()) return std::nullopt;
    if (!users_.contains(user)) {
      for (size_t slot = 0; slot < kSlots; ++slot) {
        if (busy_[slot]) continue;
        busy_[slot] = true;
        users_.insert(user);
        return std::optional<Held>(std::in_place, this, slot, user);
      }
    }
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void OfficeSlots::GiveBack(size_t slot, int64_t user) {
  {
    std::lock_guard lock(mu_);
    busy_[slot] = false;
    users_.erase(user);
  }
  freed_.notify_all();
}

Result<> ConvertHTMLToDocx(const OfficeTools& tools, const std::string& html, const std::string& docx) {
  return Convert(tools, html, docx, {"--infilter=HTML (StarWriter)", "--convert-to", "docx:MS Word 2007 XML"}, ".docx",
                 "WPS 另存为 docx 失败：");
}

Result<> ConvertDocxToPDF(const OfficeTools& tools, const std::string& docx, const std::string& pdf) {
  return Convert(tools, docx, pdf, {"--convert-to", "pdf:writer_pdf_Export"}, ".pdf", "WPS 导出 PDF 失败：");
}

}  // namespace orv::agent::md2word
