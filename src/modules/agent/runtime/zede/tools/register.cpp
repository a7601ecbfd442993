// The entries of the built-in tools and how each call's arguments reach them.
#include <utility>

#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/runtime/zede/tools/history.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::zede::tools {

namespace {

using ::orv::contract::ModuleContext;

// One entry of a parameter schema: the JSON type and the text that explains the argument to the
// model.
Json Property(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

// A tool whose text is always a successful result, also when the text reports a refusal.
using TextTool = std::function<std::string(const Json& args, const model::Session& session)>;

// Wraps a plain text function as a tool. The run context is not passed on, so a tool that needs
// it, such as bash, is defined directly instead.
ToolDefinition TextToolDefinition(std::string name, std::string description, Json parameters, TextTool run) {
  return {.name = name,
          .description = std::move(description),
          .parameters = std::move(parameters),
          .offered = nullptr,
          .execute = [name, run = std::move(run)](const ContextPtr&, const Json& args, const model::Session& session) {
            // The name is captured by copy because each result carries it, long after this
            // function has returned.
            return ToolExecutionResult{.tool_name = name, .success = true, .content = run(args, session)};
          }};
}

// "send_channel_image" or "send_channel_file": a file of the session's workspace into the chat
// the session is bound to, through the channel's sender. Path and caption reach it untrimmed.
ToolDefinition ChannelFileTool(const ModuleContext& ctx, std::string name, std::string kind, const char* description,
                               const char* caption) {
  // The image and file tools differ only in name, kind and wording. name and kind are captured by
  // value and ctx by reference, so ctx has to outlive the tool.
  return {.name = name,
          .description = description,
          .parameters = kit::ObjectParameters({{"path", Property("string", "工作区相对路径或已授权目录绝对路径。")},
                                    {"caption", Property("string", caption)}},
                                   {"path"}),
          .offered = IsGenericChannelSession,
          .execute = [&ctx, name, kind](const ContextPtr& run, const Json& args, const model::Session& s) {
            const std::string path = ArgString(args, "path");
            // Trimming serves this test alone: a path of nothing but blanks stops here, before the
            // sender is called.
            if (str::Trim(path).empty()) return ToolExecutionResult{.tool_name = name, .content = "文件路径为空"};
            auto sent = channeloutbound::Send(
                ctx, run, {.session = s, .path = path, .kind = kind, .caption = ArgString(args, "caption")});
            // The sender's own message becomes the tool's text, so the model sees why nothing was
            // sent.
            if (!sent) return ToolExecutionResult{.tool_name = name, .content = sent.error().message};
            // The sender's answer is appended as JSON after the confirmation.
            return ToolExecutionResult{
                .tool_name = name, .success = true, .content = "已发送到当前渠道会话。" + json::Dump(*sent)};
          }};
}

// Builds the whole list in a fixed order: file and search tools, bash, the question and install
// tools, the agent and history families, and last the two channel senders. The lambdas keep a
// reference to ctx, not a copy.
std::vector<ToolDefinition> Definitions(const ModuleContext& ctx) {
  // Wording shared by several tools below; it is needed only while the schemas are built.
  const char* kPathInWorkspace = "工作区相对路径，或已授权目录中的绝对路径。";
  const char* kSearchFolder = "搜索子目录，默认工作区根目录。";
  std::vector<ToolDefinition> tools;
  tools.push_back(TextToolDefinition(
      "list_dir", "列出当前会话工作区或已授权附加目录的内容。",
      kit::ObjectParameters({{"path", Property("string", "工作区相对路径，或系统提示中列出的已授权目录绝对路径。")}}, {}),
      [&ctx](const Json& args, const model::Session& s) { return ListDir(ctx, s, ArgString(args, "path")); }));
  // Only path is required. A call without offset or limit passes 0 for it, and 0 is how ReadFile
  // learns that the argument was not given.
  tools.push_back(TextToolDefinition(
      "read_file", "读取工作区或已授权附加目录内的文本文件。",
      kit::ObjectParameters({{"path", Property("string", kPathInWorkspace)},
                  {"offset", Property("integer", "起始行，从 1 开始，可选。")},
                  {"limit", Property("integer", "最多读取行数，可选。")}},
                 {"path"}),
      [&ctx](const Json& args, const model::Session& s) {
        return ReadFile(ctx, s, ArgString(args, "path"), ArgInt(args, "offset", 0), ArgInt(args, "limit", 0));
      }));
  // Both arguments are listed as required in the schema, while the lambda itself hands on whatever
  // ArgString returns without a check of its own.
  tools.push_back(TextToolDefinition(
      "write_file", "写入工作区或已授权附加目录内的文件，会自动创建父目录。",
      kit::ObjectParameters({{"path", Property("string", kPathInWorkspace)}, {"content", Property("string", "文件内容。")}},
                 {"path", "content"}),
      [&ctx](const Json& args, const model::Session& s) {
        return WriteFile(ctx, s, ArgString(args, "path"), ArgString(args, "content"));
      }));
  // Only pattern is required. The schema shows the model the arguments in one order and GrepSearch
  // takes them in its own, so a new argument has to be added in both places under the same key.
  tools.push_back(TextToolDefinition(
      "grep_search", "在当前会话工作区内搜索文本内容。",
      kit::ObjectParameters({{"pattern", Property("string", "正则或普通文本搜索模式。")},
                  {"path", Property("string", kSearchFolder)},
                  {"case_sensitive", Property("boolean", "是否区分大小写。")}},
                 {"pattern"}),
      [&ctx](const Json& args, const model::Session& s) {
        return GrepSearch(ctx, s, ArgString(args, "pattern"), ArgString(args, "path"), ArgBool(args, "case_sensitive"));
      }));
  tools.push_back(TextToolDefinition(
      "glob_search", "按 glob 模式查找当前会话工作区内的文件。",
      kit::ObjectParameters({{"pattern", Property("string", "glob 模式，例如 **/*.ts 或 *.md。")},
                  {"path", Property("string", kSearchFolder)}},
                 {"pattern"}),
      [&ctx](const Json& args, const model::Session& s) {
        return GlobSearch(ctx, s, ArgString(args, "pattern"), ArgString(args, "path"));
      }));
  // Defined directly because RunCommand needs the run context and returns a complete result. That
  // result goes back unchanged, so a command can report failure, which TextToolDefinition does not
  // allow.
  tools.push_back(
      {.name = "bash",
       .description = "在当前会话工作区执行本机终端命令。Windows 环境使用 PowerShell，其他系统使用 bash。",
       .parameters = kit::ObjectParameters({{"command", Property("string", "要执行的命令。")},
                                 {"timeout_seconds", Property("integer", "超时时间，默认 30 秒，最大 120 秒。")},
                                 {"cwd", Property("string", "可选执行目录，仅允许工作区或已授权附加目录。")}},
                                {"command"}),
       .offered = nullptr,
       .execute = [&ctx](const ContextPtr& run_ctx, const Json& args, const model::Session& s) {
         // The 30 fills in for a missing timeout_seconds and matches the default named in the
         // description, so change both together.
         return RunCommand(run_ctx, ctx, s, ArgString(args, "command"), ArgString(args, "cwd"),
                           ArgInt(args, "timeout_seconds", 30));
       }});
  tools.push_back(AskUserQuestionTool());
  tools.push_back(InstallQuellorTool(ctx));
  // The returned list is a temporary that lives until the loop ends, so its entries can be moved
  // out.
  for (auto& tool : AgentTools(ctx)) tools.push_back(std::move(tool));
  // The three functions share one signature, which lets a single loop call them in turn; another
  // family of the same shape needs only its name added here.
  for (auto* family : {history::ChatTools, history::HistoryBrowsingTools, history::PlatformChatTools})
    for (auto& tool : family(ctx)) tools.push_back(std::move(tool));
  tools.push_back(ChannelFileTool(ctx, "send_channel_image", "image",
                                  "向当前 QQ、微信或企业微信会话发送工作区图片。仅在用户明确要求发送图片时调用。",
                                  "可选的图片说明。"));
  tools.push_back(ChannelFileTool(ctx, "send_channel_file", "file",
                                  "向当前 QQ、微信或企业微信会话发送工作区文件。仅在用户明确要求发送文件时调用。",
                                  "可选的文件说明。"));
  return tools;
}

}  // namespace

// Fills the tool registry from ctx. The tools hold references to ctx, so ctx must live as long as
// the registry can still run them.
void RegisterTools(const ModuleContext& ctx) {
  auto& registry = ctx.Service<ToolRegistry>();
  // The outcome of Add is dropped on purpose of the cast, so one entry that is not accepted does
  // not keep the following ones out.
  for (auto& tool : Definitions(ctx)) (void)registry.Add(std::move(tool));
  RegisterFeishuTools(ctx);
}

}  // namespace orv::agent::zede::tools
