/*
 * Holds the fixed table of coding agents that can be started over ACP and the texts telling a user
 * how to install them. Small helpers build each install guide as Markdown: Section and the two
 * script helpers make one block each, and Guide joins them. Profiles assembles the whole table
 * anew on each call, and FindProfile searches such a fresh table by id. ToJson turns an entry into
 * its JSON form, whether or not detection has filled it in. Nothing is shared between calls, so a
 * caller may change its copy freely.
 */
#include "modules/agent/profiles/profiles.h"

namespace orv::agent::acp {

namespace {

// The result is the heading, an empty line and a fenced block labelled with lang. It ends at the
// closing fence without a newline, since Guide adds the gap between sections. The command goes in
// unescaped, so it must not contain a fence of its own.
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

// A vendor's PowerShell install script, downloaded and run.
std::string WindowsInstall(std::string_view script_url) {
  // The command is PowerShell, so the fence label must replace Section's default of "bash".
  return Section("Windows 安装：", "irm " + std::string(script_url) + " | iex", "powershell");
}

// A vendor's shell install script, downloaded and piped into the shell.
std::string UnixInstall(std::string_view script_url, std::string_view shell,
                        std::string_view heading = "macOS / Linux 安装：") {
  // The shell differs by vendor ("sh" for some, "bash" for others), so each entry names its own.
  return Section(heading, "curl -fsSL " + std::string(script_url) + " | " + std::string(shell));
}

// Sections (and closing paragraphs) apart by one blank line.
std::string Guide(std::initializer_list<std::string> sections) {
  // The gap goes in front of a section once some text exists, so neither the start nor the end of
  // the guide gets blank lines. Three sections A, B and C become A, gap, B, gap, C.
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

// The vendors publish their install scripts on their own pages and move them at will, so a guide
// names the script for the user to take from there rather than an address we would have to keep
// in step (a stale address piped into a shell is worse than none).
std::string VendorScript(std::string_view agent, std::string_view kind) {
  // The angle brackets mark the text as a placeholder to be replaced. The caller puts the spaces
  // into kind: ("X", " shell ") gives "<X 官方 shell 安装脚本地址>".
  return "<" + std::string(agent) + " 官方" + std::string(kind) + "安装脚本地址>";
}

// The package name is appended unescaped, so a scoped name such as "@scope/name" keeps its slash
// in the path.
std::string NpmPage(std::string_view package) { return "https://www.npmjs.com/package/" + std::string(package); }

}  // namespace

// Keys for empty optional texts are left out, while id, name, description, command, args and
// available are written in any case. An entry straight from Profiles therefore gives nine keys:
// those six plus logo, install_guide and homepage.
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
  // These three are tested for presence, not content: a detected value that is JSON null or an
  // empty object is still written.
  if (ProtocolVersion) j["protocol_version"] = *ProtocolVersion;
  if (AgentInfo) j["agent_info"] = *AgentInfo;
  if (AgentCapabilities) j["agent_capabilities"] = *AgentCapabilities;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// Entries appear in the order they are pushed here. Each id must be unique, because FindProfile
// stops at the first match.
std::vector<Profile> Profiles() {
  std::vector<Profile> out;
  out.push_back({.ID = "acp:oh-my-pi",
                 .Name = "Oh My Pi",
                 .Description = "本机 Oh My Pi Agent",
                 .Logo = "/agent/omp.svg",
                 .InstallGuide = Guide({WindowsInstall(VendorScript("Oh My Pi", " PowerShell ")),
                                        UnixInstall(VendorScript("Oh My Pi", " shell "), "sh")}),
                 .Homepage = NpmPage("@agentclientprotocol/sdk"),
                 .Command = "omp",
                 .Args = {"acp"}});
  // Two installs are needed: the agent itself and the separate adapter, which is the command
  // started here. The adapter takes no arguments, so Args stays empty.
  out.push_back({.ID = "acp:pi",
                 .Name = "Pi Agent",
                 .Description = "本机 Pi Agent",
                 .Logo = "/agent/pi.svg",
                 .InstallGuide = Guide({Section("Pi 安装：", "npm install -g <作者的 npm 作用域>/pi-coding-agent"),
                                        Section("pi-acp 安装：", "npm install -g pi-acp")}),
                 .Homepage = NpmPage("pi-acp"),
                 .Command = "pi-acp"});
  // The started command is again the adapter from the second section. This is the one entry with
  // Env set, and ToJson does not report it.
  out.push_back({.ID = "acp:codex",
                 .Name = "Codex",
                 .Description = "本机 Codex Agent",
                 .Logo = "/agent/codex.webp",
                 .InstallGuide =
                     Guide({Section("Codex 安装：", "npm install -g @openai/codex"),
                            Section("codex-acp 安装：", "npm install -g @agentclientprotocol/codex-acp")}),
                 .Homepage = NpmPage("@openai/codex"),
                 .Command = "codex-acp",
                 .Env = {"INITIAL_AGENT_MODE=agent-full-access", "DISABLE_MCP_CONFIG_FILTERING=true"}});
  out.push_back({.ID = "acp:kimi-code",
                 .Name = "Kimi Code",
                 .Description = "本机 Kimi Code Agent",
                 .Logo = "/agent/kimi.png",
                 .InstallGuide = Guide({WindowsInstall(VendorScript("Kimi Code", " PowerShell ")),
                                        UnixInstall(VendorScript("Kimi Code", " shell "), "bash"),
                                        Section("npm 安装：", "npm install -g @moonshot-ai/kimi-code"),
                                        Section("登录：", "kimi login")}),
                 .Homepage = NpmPage("@moonshot-ai/kimi-code"),
                 .Command = "kimi",
                 .Args = {"acp"}});
  out.push_back({.ID = "acp:opencode",
                 .Name = "OpenCode",
                 .Description = "本机 OpenCode Agent",
                 .Logo = "/agent/opencode.png",
                 .InstallGuide = Guide({Section("OpenCode 安装：", "npm install -g opencode-ai")}),
                 .Homepage = NpmPage("opencode-ai"),
                 .Command = "opencode",
                 .Args = {"acp"}});
  out.push_back({.ID = "acp:quellor",
                 .Name = "Quellor",
                 .Description = "本机 Quellor Agent",
                 .Logo = "/agent/quellor.png",
                 .InstallGuide = Guide({Section("使用 npm 安装：", "npm install -g quellor"),
                                        Section("首次使用前配置模型供应商：", "quellor setup"),
                                        Section("ACP 启动命令：", "quellor acp")}),
                 .Homepage = NpmPage("quellor"),
                 .Command = "quellor",
                 .Args = {"acp"}});
  // The third argument of UnixInstall replaces its default heading, and the last item is a plain
  // paragraph that Guide joins like a section.
  out.push_back({.ID = "acp:hermes",
                 .Name = "Hermes Agent",
                 .Description = "本机 Hermes Agent",
                 .Logo = "/agent/hermes.png",
                 .InstallGuide = Guide({UnixInstall(VendorScript("Hermes Agent", " shell "), "sh", "Hermes Agent 安装："),
                                        Section("配置模型：", "hermes model"),
                                        Section("验证 ACP：", "uvx --from 'hermes-agent[acp]' hermes-acp --check"),
                                        "Windows 推荐在 WSL2 中安装 Hermes，并确保当前运行环境可以访问 hermes 命令。"}),
                 .Homepage = "https://pypi.org/project/hermes-agent/",
                 .Command = "hermes",
                 .Args = {"acp"}});
  out.push_back({.ID = "acp:claude-code",
                 .Name = "Claude Code",
                 .Description = "本机 Claude Code Agent",
                 .Logo = "/agent/claudecode.png",
                 .InstallGuide =
                     Guide({Section("Claude Code 安装：", "npm install -g @anthropic-ai/claude-code"),
                            Section("claude-code-acp 安装：", "npm install -g @zed-industries/claude-code-acp")}),
                 .Homepage = NpmPage("@anthropic-ai/claude-code"),
                 // "--no": an installed package only; starting an agent never downloads one.
                 .Command = "npx",
                 .Args = {"--no", "@zed-industries/claude-code-acp"}});
  out.push_back({.ID = "acp:grok-build",
                 .Name = "Grok Build",
                 .Description = "本机 Grok Build Agent",
                 .Logo = "/agent/grok.svg",
                 .InstallGuide = Guide({WindowsInstall(VendorScript("Grok Build", " PowerShell ")),
                                        UnixInstall(VendorScript("Grok Build", " shell "), "bash")}),
                 .Homepage = NpmPage("@agentclientprotocol/sdk"),
                 .Command = "grok",
                 .Args = {"--no-auto-update", "agent", "stdio"}});
  return out;
}

// The match is exact and includes the prefix: "acp:pi" is found, "pi" gives nullopt. The entry is
// returned as a copy, so it outlives the temporary table searched here.
std::optional<Profile> FindProfile(std::string_view id) {
  for (auto& p : Profiles()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

}  // namespace orv::agent::acp
