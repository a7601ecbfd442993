#pragma once
// Self-update: a release feed names the newest version and its artifact (this executable for
// one platform and architecture); the artifact is downloaded, checked against its SHA-256
// digest (and an Ed25519 signature when the build carries a public key), staged, and applied by
// a copy of the staged program that replaces this one once it has ended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/json/json.h"

namespace orv::desktop {

// The version build setting without a leading "v", trimmed; "0.0.0" for "" and "dev".
std::string NormalizedDesktopVersion(std::string_view version);
// Compares dotted versions by their numbers ("1.0.10" > "1.0.9"); a missing part counts as 0
// and a pre-release suffix ("-beta") is below the plain version.
int CompareVersions(std::string_view a, std::string_view b);
// The architecture name feeds use for this build ("amd64", "arm64", ...).
std::string BuildArch();

struct ReleaseArtifact {
  std::string url;
  std::string filename;
  std::string filetype;
  int64_t size = 0;
  std::string platform;
  std::string arch;
  std::string digest_algo;
  std::string digest;
  std::string signature_algo;
  std::string signature;
};

struct Release {
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::optional<Time> published_at;
  ReleaseArtifact artifact;
};

struct UpdateProgress {
  int64_t written = 0;
  int64_t total = 0;
  double rate = 0;  // bytes per second
  std::string source;
};

struct UpdaterOptions {
  std::string feed_url;
  std::string channel;
  std::string current_version;
  std::string platform = "linux";
  std::string arch = BuildArch();
  std::string public_key_pem;  // Ed25519; empty: digests only
  std::string stage_dir;       // "<DataDir>/cache/update"
  std::string executable;      // the program the update replaces
  // Starts the staged program detached; the argument list begins with the program.
  std::function<Result<>(const std::vector<std::string>&)> start_detached;
};

// The check an artifact must pass before it is downloaded: a sha256 digest, a signature when a
// key is set, an https address (plain http only to this machine).
Result<> CheckArtifactTerms(const ReleaseArtifact& artifact, bool key_set);
// The downloaded bytes against the artifact's digest and, with a key, its signature.
Result<> VerifyArtifact(const ReleaseArtifact& artifact, std::string_view bytes, const std::string& public_key_pem);

class Updater {
 public:
  static Result<std::unique_ptr<Updater>> Create(UpdaterOptions options);

  // "idle", "checking", "downloading", "ready", "error".
  std::string State() const;
  // The newest release when it is newer than this version; nullopt when none is.
  Result<std::optional<Release>> Check(const ContextPtr& ctx);
  // Downloads, checks and stages the release of the last check.
  Result<> Download(const ContextPtr& ctx, const std::function<void(const UpdateProgress&)>& progress);
  // Checks the staged file again and starts it in its apply mode for this process.
  Result<> Restart();

  std::string StagedPath() const;

 private:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  void SetState(const char* state);

  UpdaterOptions options_;
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::optional<Release> found_;
  std::optional<Release> staged_;
};

// The apply mode of a staged program: `--apply-update <executable> <pid>` waits for the
// process to end, puts the staged program in the install's place and starts it.
inline constexpr const char* kApplyUpdateFlag = "--apply-update";

struct ApplyRequest {
  std::string executable;
  int pid = 0;
};

// The request when the arguments ask for the apply mode; nullopt otherwise.
std::optional<ApplyRequest> ApplyRequestFrom(int argc, char** argv);

// What the apply mode may touch: the updater's stage and this program.
struct ApplyPlaces {
  std::string stage_dir;  // "<data folder>/cache/update"
  std::string self;       // this program, as the system names it (/proc/self/exe)
  std::string proc_dir = "/proc";
};

// Applies only the staged update, onto the install's own path: this program must be the staged
// file (a regular file of this account's in the stage, not a link, that nobody else may write),
// and the executable named must be the install that staged it and a regular file: the one
// recorded at the restart, or (an update staged by a version that kept no record) the program
// pid still runs. Then it waits for pid to end (up to wait_limit), copies the staged file beside
// the install a piece at a time and renames it over it (mode 0755), removes the staged file and
// its record, and starts the install through start. Anything else is refused and changes nothing.
Result<> ApplyUpdate(const ApplyPlaces& places, const ApplyRequest& request, std::chrono::milliseconds wait_limit,
                     const std::function<Result<>(const std::vector<std::string>&)>& start);

}  // namespace orv::desktop
