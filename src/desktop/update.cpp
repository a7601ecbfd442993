/*
 * Finds, downloads and installs a new version of the program in two processes. In the running one,
 * Check stores a newer release in found_, Download verifies its file and records it in staged_,
 * and Restart verifies the file again and starts it with the apply flag. The started copy parses
 * its arguments with ApplyRequestFrom, and ApplyUpdate then waits for the old process to end,
 * replaces the install and starts it. mu_ guards found_, staged_ and state_, and is not held
 * during network or file work, so State can be read meanwhile.
 */
#include "desktop/update.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "platform/core/confined.h"
#include "platform/core/confined_copy.h"
#include "platform/core/files.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "platform/httpclient/httpclient.h"

namespace orv::desktop {

namespace {

constexpr size_t kMaxFeedBytes = 1 << 20;
// 1 GiB: the download cap when the feed declares no size, and the read limit when Restart loads
// the staged file.
constexpr int64_t kMaxArtifactBytes = int64_t{1} << 30;
constexpr const char* kStagedName = "orvane-desktop";
// The install that staged the update, written at the restart: the only place it applies to.
constexpr const char* kInstallRecord = "install-path";

// The leading number of a version part ("10-beta" -> 10) and whether a suffix follows.
std::pair<int64_t, bool> PartNumber(std::string_view part) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // A part without a leading number, or with one too large for int64_t, counts as 0.
  if (ec != std::errc()) n = 0;
  return {n, end != part.data() + part.size()};
}

ReleaseArtifact ArtifactFrom(const Json& a) {
  ReleaseArtifact r;
  r.url = json::GetString(a, "url");
  r.filename = json::GetString(a, "filename");
  r.filetype = json::GetString(a, "filetype");
  r.size = json::GetInt(a, "size");
  r.platform = json::GetString(a, "platform");
  r.arch = json::GetString(a, "arch");
  r.digest_algo = json::GetString(a, "digestAlgo");
  r.digest = json::GetString(a, "digest");
  r.signature_algo = json::GetString(a, "signatureAlgo");
  r.signature = json::GetString(a, "signature");
  return r;
}

// Digests and signatures come as hex or as standard Base64.
std::optional<std::string> BytesOf(std::string_view text) {
  text = str::TrimView(text);
  // Hex is tried first. The Base64 of a 32-byte digest or a 64-byte signature ends in '=', so it
  // cannot be mistaken for hex.
  if (text.size() % 2 == 0 && !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
  }
  return crypto::DecodeBase64Std(text);
}

// The folder, made where missing, the owner's alone.
Result<confined::Folder> MakePrivateFolder(const std::string& dir) {
  auto folder = confined::Folder::OpenServerFolder(dir, confined::kCreateRoot, 0700);
  if (!folder) return folder;
  // The mode given on opening matters when the folder is created; setting it again also narrows a
  // folder that already existed.
  if (auto owned = folder->SetMode(0700); !owned) return Fail(owned.error());
  return folder;
}

}  // namespace

// Empty and "dev" versions count as 0.0.0, so a development build sees any release above that as
// newer.
std::string NormalizedDesktopVersion(std::string_view version) {
  std::string_view v = version;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::string out = str::Trim(v);
  return out.empty() || out == "dev" ? "0.0.0" : out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = str::Split(NormalizedDesktopVersion(a), "."), pb = str::Split(NormalizedDesktopVersion(b), ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto [na, sa] = i < pa.size() ? PartNumber(pa[i]) : std::pair<int64_t, bool>{0, false};
    auto [nb, sb] = i < pb.size() ? PartNumber(pb[i]) : std::pair<int64_t, bool>{0, false};
    if (na != nb) return na < nb ? -1 : 1;
    // With equal numbers, the part with a suffix is the older: "1.2.0-beta" is below "1.2.0". The
    // suffix texts themselves are not compared.
    if (sa != sb) return sa ? -1 : 1;
  }
  return 0;
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Looks at the feed's fields alone, not at the file. Check can therefore refuse a release before
// it is downloaded, and VerifyArtifact applies the same terms again. A signature is demanded when
// a key is configured.
Result<> CheckArtifactTerms(const ReleaseArtifact& artifact, bool key_set) {
  if (!IsSecureOrLoopbackURL(artifact.url)) return Fail("更新文件地址必须使用 https", ErrorCode::kInvalid);
  if (str::ToLower(str::Trim(artifact.digest_algo)) != "sha256" || str::Trim(artifact.digest).empty())
    return Fail("更新文件缺少 sha256 摘要", ErrorCode::kInvalid);
  if (key_set && (str::ToLower(str::Trim(artifact.signature_algo)) != "ed25519" || str::Trim(artifact.signature).empty()))
    return Fail("更新文件缺少 ed25519 签名", ErrorCode::kInvalid);
  return Ok();
}

Result<> VerifyArtifact(const ReleaseArtifact& artifact, std::string_view bytes, const std::string& public_key_pem) {
  const bool key_set = !str::Trim(public_key_pem).empty();
  if (auto terms = CheckArtifactTerms(artifact, key_set); !terms) return terms;
  auto digest = BytesOf(artifact.digest);
  if (!digest || !crypto::EqualConstantTime(*digest, crypto::Sha256(bytes)))
    return Fail("更新文件摘要不匹配", ErrorCode::kInvalid);
  // A size of 0 or less means the feed declared none, and the length is then not compared.
  if (artifact.size > 0 && static_cast<int64_t>(bytes.size()) != artifact.size)
    return Fail("更新文件大小不匹配", ErrorCode::kInvalid);
  if (key_set) {
    auto signature = BytesOf(artifact.signature);
    if (!signature) return Fail("更新文件签名无效", ErrorCode::kInvalid);
    // The signature covers the file's bytes themselves, not their digest.
    if (auto ok = crypto::VerifyEd25519(public_key_pem, bytes, *signature); !ok)
      return Fail("更新文件签名无效: " + ok.error().message, ErrorCode::kInvalid);
  }
  return Ok();
}

// The one way to make an Updater, so later methods can count on a trimmed feed address that passed
// the URL check and on non-empty stage and executable paths.
Result<std::unique_ptr<Updater>> Updater::Create(UpdaterOptions options) {
  options.feed_url = str::Trim(options.feed_url);
  options.channel = str::Trim(options.channel);
  if (!IsSecureOrLoopbackURL(options.feed_url)) return Fail("更新源地址必须使用 https", ErrorCode::kInvalid);
  if (options.stage_dir.empty() || options.executable.empty()) return Fail("更新目录未配置", ErrorCode::kInvalid);
  return std::unique_ptr<Updater>(new Updater(std::move(options)));
}

std::string Updater::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Updater::SetState(const char* state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

std::string Updater::StagedPath() const { return options_.stage_dir + "/" + kStagedName; }

Result<std::optional<Release>> Updater::Check(const ContextPtr& ctx) {
  SetState("checking");
  // Failures go through this helper so that the "error" state and the returned error stay
  // together.
  auto fail = [this](std::string text) {
    SetState("error");
    return Fail(std::move(text), ErrorCode::kIO);
  };
  httpclient::Request req;
  req.url = options_.feed_url;
  req.ctx = ctx;
  req.max_body_bytes = kMaxFeedBytes;
  auto res = httpclient::Do(req);
  if (!res) return fail("读取更新源失败: " + res.error().message);
  if (!res->OK()) return fail("读取更新源失败: HTTP " + std::to_string(res->status));
  auto feed = json::Parse(res->body);
  if (!feed || !feed->is_object()) return fail("更新源格式无效");

  Release release;
  release.version = json::GetString(*feed, "version");
  release.channel = json::GetString(*feed, "channel");
  release.name = json::GetString(*feed, "name");
  release.notes = json::GetString(*feed, "notes");
  if (auto at = json::GetString(*feed, "publishedAt"); !at.empty()) release.published_at = Time::Parse(at);
  // A channel left empty on either side matches any; otherwise the two must be equal.
  const bool newer = !release.version.empty() && CompareVersions(release.version, options_.current_version) > 0 &&
                     (options_.channel.empty() || release.channel.empty() || release.channel == options_.channel);
  if (!newer) {
    std::lock_guard lock(mu_);
    // Forgets an earlier find, so Download cannot fetch a release the feed no longer offers as
    // newer.
    found_.reset();
    state_ = "idle";
    return std::optional<Release>();
  }
  bool picked = false;
  if (auto it = feed->find("artifacts"); it != feed->end() && it->is_array()) {
    for (const auto& a : *it) {
      ReleaseArtifact artifact = ArtifactFrom(a);
      // The first entry for this platform and architecture wins; later ones are not looked at.
      if (artifact.platform == options_.platform && artifact.arch == options_.arch) {
        release.artifact = std::move(artifact);
        picked = true;
        break;
      }
    }
  }
  if (!picked) return fail("更新源没有 " + options_.platform + "/" + options_.arch + " 的更新文件");
  if (auto terms = CheckArtifactTerms(release.artifact, !str::Trim(options_.public_key_pem).empty()); !terms)
    return fail(terms.error().message);
  std::lock_guard lock(mu_);
  found_ = release;
  // The state is "idle" with or without a find; callers tell the two apart by the returned
  // optional.
  state_ = "idle";
  return std::optional<Release>(release);
}

Result<> Updater::Download(const ContextPtr& ctx, const std::function<void(const UpdateProgress&)>& progress) {
  std::optional<Release> release;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so a Check running at the same time cannot swap the artifact during the
    // download.
    release = found_;
    if (release) state_ = "downloading";
  }
  if (!release) return Fail("没有可下载的更新", ErrorCode::kInvalid);
  auto fail = [this](std::string text) {
    SetState("error");
    return Fail(std::move(text), ErrorCode::kIO);
  };
  const ReleaseArtifact& artifact = release->artifact;
  auto stage = MakePrivateFolder(options_.stage_dir);
  if (!stage) return fail(stage.error().message);
  const std::string part = "." + std::string(kStagedName) + ".part";
  (void)stage->Remove(part);
  // kNew wants the name to be free, which is why a leftover part file is removed first. The mode
  // includes execute permission because Restart runs this file.
  auto file = stage->OpenFile(part, confined::Open::kNew, 0700);
  if (!file) return fail("创建更新文件失败: " + file.error().message);

  UpdateProgress p{0, artifact.size, 0, artifact.url};
  const auto started = std::chrono::steady_clock::now();
  std::string bytes;
  bool too_large = false;
  httpclient::Request req;
  req.url = artifact.url;
  req.ctx = ctx;
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = std::chrono::seconds(60);
  req.on_body = [&](std::string_view piece) {
    const int64_t cap = artifact.size > 0 ? artifact.size : kMaxArtifactBytes;
    // Tested before appending, so memory never holds more than the cap: with a declared size of
    // 100 and 90 bytes read, a piece of 11 is refused and the transfer stopped.
    if (static_cast<int64_t>(bytes.size() + piece.size()) > cap) {
      too_large = true;
      return false;
    }
    bytes.append(piece);
    p.written = static_cast<int64_t>(bytes.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The average since the start in bytes per second, or 0 while no time has measurably passed.
    p.rate = seconds > 0 ? static_cast<double>(p.written) / seconds : 0;
    if (progress) progress(p);
    return true;
  };
  auto res = httpclient::Do(req);
  auto drop = [&] {
    (void)file->Close();
    (void)stage->Remove(part);
  };
  // Tested before the transfer's own result, since stopping it from on_body may also show up there
  // as a failure with a less exact message.
  if (too_large) {
    drop();
    return fail("更新文件大小不匹配");
  }
  if (!res) {
    drop();
    return fail("下载更新失败: " + res.error().message);
  }
  if (!res->OK()) {
    drop();
    return fail("下载更新失败: HTTP " + std::to_string(res->status));
  }
  // The bytes are verified in memory before any are written, so unverified content does not reach
  // the part file.
  if (auto verified = VerifyArtifact(artifact, bytes, options_.public_key_pem); !verified) {
    drop();
    return fail(verified.error().message);
  }
  // Each step runs only if the one before succeeded. The sync comes before the rename so that the
  // final name does not appear ahead of its data on disk.
  Result<> written = file->Write(bytes);
  if (written) written = file->Sync();
  if (written) written = file->Close();
  if (!written) {
    drop();
    return fail("写入更新文件失败: " + written.error().message);
  }
  if (auto saved = stage->Rename(part, kStagedName, confined::Replace::kYes); !saved) {
    (void)stage->Remove(part);
    return fail("保存更新文件失败: " + saved.error().message);
  }
  std::lock_guard lock(mu_);
  // Set after the rename, so staged_ does not name a release whose file is still incomplete.
  staged_ = release;
  state_ = "ready";
  return Ok();
}

Result<> Updater::Restart() {
  std::optional<Release> staged;
  {
    std::lock_guard lock(mu_);
    staged = staged_;
  }
  if (!staged) return Fail("没有已下载的更新", ErrorCode::kInvalid);
  // The staged file is checked again right before it runs: it may have changed since.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the staged path is refused, as is a file of
  // another user.
  if (::lstat(StagedPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Fail("更新文件不可用", ErrorCode::kInvalid);
  auto bytes = files::ReadFile(StagedPath(), static_cast<size_t>(kMaxArtifactBytes));
  if (!bytes) return Fail("读取更新文件失败: " + bytes.error().message, ErrorCode::kIO);
  if (auto verified = VerifyArtifact(staged->artifact, *bytes, options_.public_key_pem); !verified) {
    SetState("error");
    return verified;
  }
  if (!options_.start_detached) return Fail("更新程序无法启动");
  auto stage = confined::Folder::OpenServerFolder(options_.stage_dir);
  if (!stage) return Fail("保存更新位置失败: " + stage.error().message, ErrorCode::kIO);
  // Must be written before the start, because the new process compares its target with this
  // record.
  if (auto recorded = stage->ReplaceFile(kInstallRecord, options_.executable, 0600); !recorded)
    return Fail("保存更新位置失败: " + recorded.error().message, ErrorCode::kIO);
  // These four arguments are what ApplyRequestFrom expects. The new process waits for this pid to
  // end, so the caller has to exit after success; nothing here does that.
  return options_.start_detached({StagedPath(), kApplyUpdateFlag, options_.executable, std::to_string(::getpid())});
}

// Returns nothing unless the arguments have exactly the form Restart passes, so an ordinary start
// is not taken for an update.
std::optional<ApplyRequest> ApplyRequestFrom(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != kApplyUpdateFlag) return std::nullopt;
  ApplyRequest r;
  r.executable = argv[2];
  std::string_view pid = argv[3];
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), r.pid);
  // The pid must be all digits, so "12x" is refused, and positive, because kill treats 0 and
  // negative values as process groups.
  if (ec != std::errc() || end != pid.data() + pid.size() || r.pid <= 0 || r.executable.empty()) return std::nullopt;
  return r;
}

namespace {

// The program a process runs, as the system names it; empty when it is gone.
std::string RunningProgram(const std::string& proc_dir, int pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc_dir + "/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.string();
}

// This program is the file staged by the updater, and the install it names is the one recorded.
Result<> CheckApplyRequest(const confined::Folder& stage, const ApplyPlaces& places, const ApplyRequest& request) {
  struct stat staged {}, self {};
  auto described = stage.Stat(kStagedName);
  if (!described || ::stat(places.self.c_str(), &self) != 0) return Fail("只能应用已下载的更新", ErrorCode::kForbidden);
  staged = *described;
  // Equal device and inode numbers prove that the running program is the staged file itself,
  // whatever path it was started by. Write permission for group or others is refused, as they
  // could have changed it.
  if (!S_ISREG(staged.st_mode) || staged.st_uid != ::geteuid() || (staged.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      staged.st_dev != self.st_dev || staged.st_ino != self.st_ino)
    return Fail("只能应用已下载的更新", ErrorCode::kForbidden);
  auto recorded = stage.ReadFile(kInstallRecord, 4096);
  // Without a readable record, the target must be the program that the given pid is running; this
  // works only while that process is alive, so the check comes before the wait.
  const bool named = recorded ? *recorded == request.executable
                              : RunningProgram(places.proc_dir, request.pid) == request.executable;
  if (!named || !request.executable.starts_with("/")) return Fail("更新目标不是本程序的安装位置", ErrorCode::kForbidden);
  struct stat install {};
  // The target must be an existing regular file, not a link, and not the staged file itself.
  if (::lstat(request.executable.c_str(), &install) != 0 || !S_ISREG(install.st_mode) ||
      (install.st_dev == self.st_dev && install.st_ino == self.st_ino))
    return Fail("更新目标不是本程序的安装位置", ErrorCode::kForbidden);
  return Ok();
}

Result<> WaitForExit(int pid, std::chrono::milliseconds wait_limit) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // Signal 0 only tests for existence. EPERM means the process exists but may not be signalled, so
  // it counts as running; other errors end the wait.
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    // Tested before sleeping: a limit of 0 fails at once if the process is still there, and a
    // longer one can be overrun by about one 100 ms pause.
    if (std::chrono::steady_clock::now() >= deadline) return Fail("等待旧版本退出超时", ErrorCode::kIO);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Ok();
}

// The staged bytes written beside the install and renamed over it, so the replacement stays on
// one file system and a failure leaves the old program whole.
Result<> ReplaceInstall(const confined::Folder& stage, const std::string& executable) {
  auto source = stage.OpenForReading(kStagedName);
  if (!source) return Fail("读取更新文件失败: " + source.error().message, ErrorCode::kIO);
  const std::filesystem::path install(executable);
  auto folder = confined::Folder::OpenServerFolder(install.parent_path().string());
  if (!folder) return Fail("写入新版本失败: " + folder.error().message, ErrorCode::kIO);
  // The installed program gets 0755 so that other users can run it, unlike the staged copy.
  auto fresh = folder->StageFile(install.filename().string(), confined::Replace::kYes, 0755);
  if (!fresh) return Fail("写入新版本失败: " + fresh.error().message, ErrorCode::kIO);
  Result<> written = confined::CopyFd(source->get(), fresh->fd());
  // Committed only after a full copy, so a failed copy does not replace the install.
  if (written) written = fresh->Commit();
  if (!written) return Fail("替换程序失败: " + written.error().message, ErrorCode::kIO);
  return Ok();
}

}  // namespace

Result<> ApplyUpdate(const ApplyPlaces& places, const ApplyRequest& request, std::chrono::milliseconds wait_limit,
                     const std::function<Result<>(const std::vector<std::string>&)>& start) {
  auto stage = confined::Folder::OpenServerFolder(places.stage_dir);
  if (!stage) return Fail("只能应用已下载的更新", ErrorCode::kForbidden);
  // Checked before the wait, so a refused request returns at once and changes nothing.
  if (auto checked = CheckApplyRequest(*stage, places, request); !checked) return checked;
  if (auto ended = WaitForExit(request.pid, wait_limit); !ended) return ended;
  // A failure here returns before the staged file and the record are removed, so both remain for
  // another try.
  if (auto replaced = ReplaceInstall(*stage, request.executable); !replaced) return replaced;
  (void)stage->Remove(kStagedName);
  (void)stage->Remove(kInstallRecord);
  // Started without the apply flag, so the new version comes up as an ordinary run.
  return start({request.executable});
}

}  // namespace orv::desktop
