#pragma once
// The built-in runtime's own tools: the workspace file and search tools, the command tool and
// the question tool (the skill module adds the Skill tool). RegisterTools adds them to the
// ToolRegistry service.
//
// Paths the model names go through the workspace path rule with the session's knowledge
// folders as further roots; the file actually touched is checked again once every link is
// followed. Each tool reports its failures in its text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/kit.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace orv::agent::zede::tools {

// Adds list_dir, read_file, write_file, grep_search, glob_search, bash and AskUserQuestion to
// ctx.Service<ToolRegistry>(); a tool already there is left alone. The tools borrow ctx: it must outlive the registry (the server's context does).
void RegisterTools(const ::orv::contract::ModuleContext& ctx);

// Adds the Feishu browsing tools and lark_call_openapi (offered in Feishu sessions) and the
// registry's fallback that runs a catalogue API tool by its own name. RegisterTools calls it.
void RegisterFeishuTools(const ::orv::contract::ModuleContext& ctx);

// A path the model names for the session: relative to its workspace, or absolute inside its
// added folders or knowledge folders (the user's root, the user's folders, the role's root).
// The error's message is the rule's refusal text. A tool that only reads passes kExistingRoot:
// a folder that is not there stays so.
Result<workspace::ResolvedPath> ResolveWorkspacePath(const ::orv::contract::ModuleContext& ctx,
                                                     const model::Session& session, std::string_view path,
                                                     confined::RootMode how);

// Files larger than this are not read by read_file.
inline constexpr int64_t kReadFileLimit = 8 * 1024 * 1024;
// Files larger than this are not searched by grep_search.
inline constexpr int64_t kGrepFileLimit = 2 * 1024 * 1024;
// Hits kept by glob_search and grep_search.
inline constexpr size_t kSearchHitLimit = 200;
// Entries list_dir shows (the first in its order); a line after them says how many were left out.
inline constexpr size_t kListDirEntryLimit = 500;

// The tools' texts (the registry wraps each in a successful result).
std::string ListDir(const ::orv::contract::ModuleContext& ctx, const model::Session& session, std::string_view path);
std::string ReadFile(const ::orv::contract::ModuleContext& ctx, const model::Session& session, std::string_view path,
                     int64_t offset, int64_t limit);
std::string WriteFile(const ::orv::contract::ModuleContext& ctx, const model::Session& session, std::string_view path,
                      const std::string& content);
std::string GlobSearch(const ::orv::contract::ModuleContext& ctx, const model::Session& session,
                       const std::string& pattern, std::string_view path);
std::string GrepSearch(const ::orv::contract::ModuleContext& ctx, const model::Session& session,
                       const std::string& pattern, std::string_view path, bool case_sensitive);

// Whether a workspace-relative path matches a glob: "*" any run of characters ("/" too), "?"
// one character, "[a-z]" / "[^...]" a class; "**/x" also matches x as the last element; with
// "**" the pattern is also read with "**" as any run and "*" as any run without "/".
bool GlobMatch(std::string_view pattern, std::string_view path);

// A glob made ready once for matching many paths by the rules of GlobMatch: its characters
// decoded and its "**" expression compiled when it is made, not for each path.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  ~GlobMatcher();
  GlobMatcher(const GlobMatcher&) = delete;
  GlobMatcher& operator=(const GlobMatcher&) = delete;
  bool Matches(std::string_view path) const;

 private:
  std::u32string pattern_;
  bool closed_ = true;           // no class left open (one that is matches nothing simply)
  bool base_too_ = false;        // a leading "**/": the rest is also matched against the last element
  std::u32string base_pattern_;  // the rest after "**/"
  std::unique_ptr<re2::RE2> double_star_;  // with "**": "**" any run, "*" any run without "/"
};

// The command tool. Runs /bin/bash --noprofile --norc -c <command> in its own process group,
// with nothing on standard input, in the folder "cwd" names (the workspace by default). The
// group is killed at the time limit or when ctx ends, and output that children left running
// still hold open is not waited for.
struct CommandOptions {
  std::string shell = "/bin/bash";
  // How long output is still read once the shell itself has ended.
  std::chrono::milliseconds drain = std::chrono::milliseconds(200);
};
ToolExecutionResult RunCommand(const ContextPtr& ctx, const ::orv::contract::ModuleContext& mc,
                               const model::Session& session, const std::string& command, std::string_view cwd,
                               int64_t timeout_seconds, const CommandOptions& options = {});

// The time limit applied: 30 s for 0 or less, at most 120 s.
int64_t CommandTimeoutSeconds(int64_t requested);
// "exit_code=%d\n[stdout]\n%s\n[stderr]\n%s", cut after 12,000 bytes with "\n...[输出已截断]".
std::string CommandOutput(int exit_code, std::string_view stdout_text, std::string_view stderr_text);
// The rewrite a command gets before a PowerShell runs it: web requests without
// "-UseBasicParsing" get it. Kept for a machine with a PowerShell; bash commands are run as sent.
std::string NormalizePowerShellCommand(std::string_view command);

// create_role, enter_flow and finish_flow.
std::vector<ToolDefinition> AgentTools(const ::orv::contract::ModuleContext& ctx);

// install_quellor: the user's model key into Quellor's key file, then the steps to install
// and configure it. The key never reaches the result.
ToolDefinition InstallQuellorTool(const ::orv::contract::ModuleContext& ctx);
// The version the install line pins unless [sys] "quellor_package_version" names another.
inline constexpr std::string_view kDefaultQuellorPackageVersion = "1.4.2";
std::string QuellorPackageVersion(const ::orv::contract::ModuleContext& ctx);
// Trimmed, trailing "/" and a final "/chat/completions" removed, "/v1" added unless it ends in
// "/v1" (any case) or is empty.
std::string NormalizeQuellorBaseURL(std::string_view text);
// Sets name="key" in the key file: the first line of the variable (an "export " prefix too)
// replaced, later ones and "# quellor-cleared <name>" markers dropped, LF line ends, one final
// line feed; the folder 0700, the file 0600 written through a temporary file.
Result<> UpsertQuellorCredential(const std::string& file, std::string_view name, std::string_view key);
std::string QuellorInstallInstructions(std::string_view base_url, std::string_view config_path,
                                       std::string_view key_path, std::string_view package_version);

}  // namespace orv::agent::zede::tools
