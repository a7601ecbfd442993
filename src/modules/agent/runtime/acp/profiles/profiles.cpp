/*
 * Holds the fixed table of agents that can be started on this machine, and the JSON form of an
 * entry. Profiles builds the table anew on each call and FindProfile picks one entry by id, so
 * callers get copies they can fill with lookup and handshake results. ToJson then writes those
 * results beside the fixed fields.
 */
#include "modules/agent/runtime/acp/profiles/profiles.h"

namespace orv::agent::acp {

namespace {

// Heading, blank line, then the command in a fenced Markdown block marked with lang.
std::string Section(std::string_view heading, std::string_view command, std::string_view lang = "bash") {
  std::string s;
  s += heading;
  s += "\n\n```";
  s += lang;
  s += "\n";
  s += command;
  s += "\n```";
  return s;
}

std::string Guide(std::initializer_list<std::string> sections) {
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

}  // namespace

// Empty texts are left out, while command, args and available are written in any case. The
// handshake fields depend on being set, not on their value, so a reported null is written as null.
// Env is not part of the output.
Json Profile::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["description"] = Description;
  if (!Logo.empty()) j["logo"] = Logo;
  if (!InstallGuide.empty()) j["install_guide"] = InstallGuide;
  if (!Homepage.empty()) j["homepage"] = Homepage;
  j["command"] = Command;
  j["args"] = Args;
  if (!ResolvedCommand.empty()) j["resolved_command"] = ResolvedCommand;
  j["available"] = Available;
  if (!Version.empty()) j["version"] = Version;
  if (ProtocolVersion) j["protocol_version"] = *ProtocolVersion;
  if (AgentInfo) j["agent_info"] = *AgentInfo;
  if (AgentCapabilities) j["agent_capabilities"] = *AgentCapabilities;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

std::vector<Profile> Profiles() {
  std::vector<Profile> out;
  // The first six parameters are all strings, so a swapped pair would still compile; keep the
  // order. Env entries have the form "NAME=value".
  auto add = [&](std::string id, std::string name, std::string desc, std::string logo, std::string guide,
                 std::string command, std::vector<std::string> args, std::vector<std::string> env = {}) {
    Profile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Description = std::move(desc);
    p.Logo = std::move(logo);
    p.InstallGuide = std::move(guide);
    p.Command = std::move(command);
    p.Args = std::move(args);
    p.Env = std::move(env);
    out.push_back(std::move(p));
  };
  add("acp:oh-my-pi", "Oh My Pi", "本机 Oh My Pi Agent", "/agent/omp.svg", "", "omp", {"acp"});
  add("acp:pi", "Pi Agent", "本机 Pi Agent", "/agent/pi.svg", "", "pi-acp", {});
  // The guide has two installs because the command started is the adapter "codex-acp", not "codex"
  // itself.
  add("acp:codex", "Codex", "本机 Codex Agent", "/agent/codex.webp",
      Guide({Section("Codex 安装：", "npm install -g @openai/codex"),
             Section("codex-acp 安装：", "npm install -g @agentclientprotocol/codex-acp")}),
      "codex-acp", {}, {"INITIAL_AGENT_MODE=agent-full-access", "DISABLE_MCP_CONFIG_FILTERING=true"});
  add("acp:kimi-code", "Kimi Code", "本机 Kimi Code Agent", "/agent/kimi.png", "", "kimi", {"acp"});
  add("acp:opencode", "OpenCode", "本机 OpenCode Agent", "/agent/opencode.png",
      Guide({Section("OpenCode 安装：", "npm install -g opencode-ai")}), "opencode", {"acp"});
  add("acp:quellor", "Quellor", "本机 Quellor Agent", "/agent/quellor.png",
      Guide({Section("使用 npm 安装：", "npm install -g quellor"),
             Section("首次使用前配置模型供应商：", "quellor setup"), Section("ACP 启动命令：", "quellor acp")}),
      "quellor", {"acp"});
  add("acp:hermes", "Hermes Agent", "本机 Hermes Agent", "/agent/hermes.png", "", "hermes", {"acp"});
  // The package must stay the first argument without a leading "-": detection takes that one as
  // the package name in its error, and puts "--offline" in front when the command is exactly
  // "npx".
  add("acp:claude-code", "Claude Code", "本机 Claude Code Agent", "/agent/claudecode.png",
      Guide({Section("Claude Code 安装：", "npm install -g @anthropic-ai/claude-code"),
             Section("claude-code-acp 安装：", "npm install -g @zed-industries/claude-code-acp")}),
      // "--no": an installed package only; starting an agent never downloads one.
      "npx", {"--no", "@zed-industries/claude-code-acp"});
  // ListNativeSessions compares against this id to allow the agent's own listing method, so the
  // two must change together.
  add("acp:grok-build", "Grok Build", "本机 Grok Build Agent", "/agent/grok.svg", "", "grok",
      {"--no-auto-update", "agent", "stdio"});
  return out;
}

// The id must match exactly, prefix "acp:" and case included.
std::optional<Profile> FindProfile(std::string_view id) {
  for (auto& p : Profiles()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

}  // namespace orv::agent::acp
