#include "modules/agent/runtime/acp/detect.h"

#include <chrono>

#include "config/paths.h"
#include "modules/agent/runtime/acp/client.h"
#include "platform/core/strings.h"
#include "platform/process/process.h"

namespace orv::agent::acp {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 30s;
constexpr auto kVersionProbeTimeout = 8s;

// The trimmed output of "<command> --version"; empty when it fails in any way.
std::string ProbeVersion(const ContextPtr& ctx, const std::string& command) {
  auto temp = paths::PrivateTempDir();
  if (!temp) return "";
  process::Options options{command, {"--version"}};
  options.temp_dir = *temp;
  options.merge_stderr = true;
  auto out = process::Run(Context::WithTimeout(ctx, kVersionProbeTimeout), options);
  if (!out || !out->status.Success()) return "";
  return str::Trim(out->output);
}

// The package launcher of profiles that start through npx. Detection runs at every start
// and must not reach the package registry, so it asks the launcher for installed or cached
// packages only; a turn starts the agent with the profile's own arguments.
constexpr std::string_view kPackageLauncher = "npx";
constexpr std::string_view kLauncherOffline = "--offline";

bool StartsThroughLauncher(const Profile& profile) { return profile.Command == kPackageLauncher; }

// The package the launcher runs: its first argument that is no switch.
std::string LaunchedPackage(const Profile& profile) {
  for (const auto& arg : profile.Args)
    if (!arg.starts_with("-")) return arg;
  return profile.Command;
}

std::optional<Json> Reported(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return *it;
}

}  // namespace

Profile DetectCommand(const Profile& profile) {
  Profile out = profile;
  auto found = process::LookPath(profile.Command);
  if (!found) {
    out.Error = "未找到命令: " + profile.Command;
    return out;
  }
  out.ResolvedCommand = *found;
  out.Available = true;
  return out;
}

std::vector<Profile> DetectCommands() {
  std::vector<Profile> out;
  for (const auto& p : Profiles()) out.push_back(DetectCommand(p));
  return out;
}

Profile Detect(const ContextPtr& ctx, const Profile& profile) {
  Profile out = DetectCommand(profile);
  if (!out.Available) return out;
  auto unavailable = [&](const Error& e) {
    out.Available = false;
    out.Error = e.message;
    return out;
  };
  Profile probe = out;
  const bool launched = StartsThroughLauncher(out);
  if (launched) probe.Args.insert(probe.Args.begin(), std::string(kLauncherOffline));
  auto handshake_ctx = Context::WithTimeout(ctx, kHandshakeTimeout);
  auto client = Client::Start(handshake_ctx, nullptr, probe);
  if (!client) return unavailable(client.error());
  auto result = (*client)->Initialize(handshake_ctx);
  const bool exited = (*client)->Closed();
  client->reset();  // the agent is closed before anything else
  // An offline launcher that ends before answering found no installed package.
  if (!result && launched && exited)
    return unavailable(Error{0, "未找到命令: " + LaunchedPackage(out) + " (" + result.error().message + ")"});
  if (!result) return unavailable(result.error());

  out.ProtocolVersion = Reported(*result, "protocolVersion");
  out.AgentInfo = Reported(*result, "agentInfo");
  out.AgentCapabilities = Reported(*result, "agentCapabilities");
  if (out.AgentInfo && out.AgentInfo->is_object()) {
    if (auto v = out.AgentInfo->find("version"); v != out.AgentInfo->end() && v->is_string())
      out.Version = str::Trim(v->get<std::string>());
  }
  if (out.Version.empty()) out.Version = ProbeVersion(ctx, out.ResolvedCommand);
  return out;
}

}  // namespace orv::agent::acp
