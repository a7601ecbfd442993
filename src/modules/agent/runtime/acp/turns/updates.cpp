// The agent's "session/update" notifications: text, thoughts and tool calls as events and
// content blocks of the running turn, image results saved into the workspace.
#include "modules/agent/runtime/acp/config_options.h"
#include "modules/agent/runtime/acp/turns/core.h"
#include "modules/agent/runtime/acp/updates.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::agent::acp {

namespace {

// An image of a local file is copied only up to this size.
constexpr size_t kMaxLocalImage = size_t{32} << 20;

// Builds the four fields that every event of a call carries from what the run has stored for id. A
// map that has no entry yields an empty string, so an event for an unknown call still has the same
// shape.
Json ToolKeys(const std::string& id, const RunState& run) {
  auto get = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second;
  };
  return Json{{"tool_call_id", id},
              {"tool_name", get(run.tool_names)},
              {"tool_kind", get(run.tool_kinds)},
              {"tool_title", get(run.tool_titles)}};
}

// Gives the text of a chunk, or an empty string when its content is missing or not of type "text";
// both chunk handlers drop the update in that case.
std::string ChunkText(const Json& update) {
  const Json& content = Member(update, "content");
  if (StringMember(content, "type") != "text") return "";
  return StringMember(content, "text");
}

// A regular file of at most 32 MiB that the session may reach, read whole through the confined
// kit; nullopt otherwise (a FIFO or device is never waited on).
std::optional<std::string> ReadLocalImage(const ::orv::contract::ModuleContext& mc, const std::string& session_id,
                                          const std::string& uri, const std::string& cwd) {
  // The agent's working directory joins the roots passed to the path check, so an image the agent
  // wrote there can be resolved; an empty cwd adds no root.
  std::vector<std::string> roots;
  if (!cwd.empty()) roots.push_back(cwd);
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(mc, session_id, uri, roots, confined::kExistingRoot);
  if (!resolved) return std::nullopt;
  auto bytes = workspace::ReadFileAt(*resolved, kMaxLocalImage);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Tries the local file first and falls back to the inline base64 data, so an unreadable path is
// not an error while data is present. With neither source usable the result is a kInvalid failure,
// which PersistToolFiles logs before going on to the next item.
Result<> WriteACPImage(const ::orv::contract::ModuleContext& mc, const std::string& session_id, const std::string& cwd,
                       const Json& item, const confined::Folder& folder, const std::string& name) {
  const std::string uri = StringMember(item, "uri");
  if (!uri.empty() && uri.find("://") == std::string::npos) {
    if (auto bytes = ReadLocalImage(mc, session_id, uri, cwd)) return folder.ReplaceFile(name, *bytes, 0644, confined::Permissions::kKept);
  }
  const std::string data = StringMember(item, "data");
  if (!data.empty()) {
    auto bytes = crypto::DecodeBase64Std(data);
    if (!bytes) return Fail("解析图片数据失败: illegal base64 data", ErrorCode::kInvalid);
    return folder.ReplaceFile(name, *bytes, 0644, confined::Permissions::kKept);
  }
  return Fail("图片结果缺少本地路径和数据", ErrorCode::kInvalid);
}

}  // namespace

namespace {

// Applies one update to the running turn, changing run.content and emitting the matching events.
// It holds references alone, so it must not outlive the HandleNotification call that builds it and
// keeps the run alive through a shared_ptr.
struct UpdateContext {
  Runtime::Core& core;
  const std::string& session_id;
  RunState& run;

  void Emit(Json event) const { core.Emit(session_id, run.emit, event); }

  // Extends the last block when that is text, otherwise opens a new one, so "Hel" and "lo" become
  // one block "Hello" but text after a tool block starts afresh. Each chunk is still emitted as
  // its own delta.
  void TextChunk(const Json& update) {
    const std::string text = ChunkText(update);
    // Returning before thinking_active is cleared means an empty chunk does not split a thought in
    // two.
    if (text.empty()) return;
    run.thinking_active = false;
    if (!run.content.empty() && StringMember(run.content.back(), "type") == "text" && run.content.back()["text"].is_string()) {
      run.content.back()["text"].get_ref<std::string&>() += text;  // in place: a long reply stays linear
    } else {
      run.content.push_back(Json{{"type", "text"}, {"text", text}});
    }
    Emit(Json{{"type", "text_delta"}, {"delta", text}});
  }

  // While thinking_active is set, the last block of run.content is the open thinking block.
  // Handlers that append another kind of block must clear the flag first, or this method would
  // write thought text into that block.
  void ThoughtChunk(const Json& update) {
    const std::string text = ChunkText(update);
    if (text.empty()) return;
    if (!run.thinking_active) {
      run.content.push_back(Json{{"type", "thinking"}, {"thinking", ""}});
      run.thinking_active = true;
      Emit(Json{{"type", "thinking_start"}});
    }
    Json& thinking = run.content.back()["thinking"];
    // get_ref throws on a value of another type, so a field that is not a string is reset first.
    if (!thinking.is_string()) thinking = "";
    thinking.get_ref<std::string&>() += text;
    Emit(Json{{"type", "thinking_delta"}, {"delta", text}});
  }

  // Records a new call in the per-id maps, appends its tool_use block and emits the whole start
  // sequence at once, since the input arrives complete and not in pieces. The maps are filled
  // before ToolKeys reads them for the events.
  void ToolCall(const Json& update) {
    run.thinking_active = false;
    // A call without a string id still needs a unique key for the maps and its blocks.
    const std::string id = Member(update, "toolCallId").is_string() ? StringMember(update, "toolCallId") : crypto::RandomUUID();
    const std::string title = StringMember(update, "title");
    const Json input = Member(update, "rawInput");
    const ToolName tool = NormalizeACPTool(StringMember(update, "kind"), title, input);
    run.tool_names[id] = tool.name;
    run.tool_kinds[id] = tool.kind;
    run.tool_titles[id] = title;
    run.tool_inputs[id] = input;
    run.content.push_back(Json{{"type", "tool_use"},
                               {"tool_call_id", id},
                               {"tool_name", tool.name},
                               {"tool_kind", tool.kind},
                               {"tool_title", title},
                               {"tool_input", input}});
    // ToolCallUpdate rewrites the block through this index. It stays right because the handlers
    // here append to run.content and never insert or remove.
    run.tool_indexes[id] = run.content.size() - 1;
    Json keys = ToolKeys(id, run);
    Json started = keys;
    started["type"] = "tool_call_started";
    Emit(started);
    Json delta = keys;
    delta["type"] = "tool_call_delta";
    delta["partial_json"] = json::Dump(input);
    Emit(delta);
    Json completed = keys;
    completed["type"] = "tool_call_completed";
    completed["input"] = input;
    Emit(completed);
    // The first notification may already carry a final status, in which case the result follows
    // immediately.
    FinishIfDone(id, update);
  }

  // Merges a partial update into the stored call: an absent title, kind or input keeps its earlier
  // value. For a call stored as "edit", an update with just a new title stays "Edit" and changes
  // the title. The block is rewritten in place and no event is emitted unless the call finishes.
  void ToolCallUpdate(const Json& update) {
    const std::string id = StringMember(update, "toolCallId");
    if (id.empty()) return;
    if (std::string title = StringMember(update, "title"); !title.empty()) run.tool_titles[id] = title;
    if (update.contains("rawInput")) run.tool_inputs[id] = update.at("rawInput");
    std::string kind = Member(update, "kind").is_string() ? StringMember(update, "kind") : run.tool_kinds[id];
    const ToolName tool = NormalizeACPTool(kind, run.tool_titles[id], run.tool_inputs[id]);
    run.tool_names[id] = tool.name;
    run.tool_kinds[id] = tool.kind;
    // An id that no tool_call announced has no index, so there is no block to rewrite, yet its
    // result can still be stored below.
    if (auto it = run.tool_indexes.find(id); it != run.tool_indexes.end() && it->second < run.content.size()) {
      Json& block = run.content[it->second];
      block["tool_name"] = tool.name;
      block["tool_kind"] = tool.kind;
      block["tool_title"] = run.tool_titles[id];
      block["tool_input"] = run.tool_inputs[id];
    }
    FinishIfDone(id, update);
  }

  // Ends a call on "completed" or "failed"; other statuses leave it open. Saved images take the
  // place of the text result, while a call whose images all failed to save falls back to
  // ToolResultText.
  void FinishIfDone(const std::string& id, const Json& update) {
    const std::string status = StringMember(update, "status");
    if (status != "completed" && status != "failed") return;
    if (!run.tool_finished.insert(id).second) return;  // a call is finished once
    // The tool_result block appended below would otherwise sit behind a thought still marked open.
    run.thinking_active = false;
    const std::vector<std::string> files = PersistToolFiles(id, update);
    const std::string result = files.empty() ? ToolResultText(update) : "生成文件：@" + str::Join(files, "\n@");
    run.content.push_back(Json{{"type", "tool_result"}, {"tool_call_id", id}, {"tool_result", result}});
    Json finished = ToolKeys(id, run);
    finished["type"] = "tool_call_finished";
    finished["content"] = result;
    finished["status"] = status;
    Emit(finished);
    // The file references are repeated as reply text. This block comes after the tool_result,
    // which is the order EnsureACPFinalContent accepts as a finished reply.
    if (!files.empty()) {
      const std::string refs = "@" + str::Join(files, "\n@");
      run.content.push_back(Json{{"type", "text"}, {"text", refs}});
      Emit(Json{{"type", "text_delta"}, {"delta", refs}});
    }
  }

  // Saves each image item of the update under "generated" in the workspace and returns the
  // relative paths. A failed item is logged and skipped, so the others are still saved.
  std::vector<std::string> PersistToolFiles(const std::string& id, const Json& update) {
    std::vector<std::string> out;
    const Json& content = Member(update, "content");
    if (!content.is_array()) return out;
    for (size_t i = 0; i < content.size(); ++i) {
      const Json& item = Member(content[i], "content");
      if (StringMember(item, "type") != "image") continue;
      std::string name = SafeFileName(id);
      if (name.empty()) name = crypto::RandomUUID();
      // The number is the item's position in the content, text items included, which keeps names
      // within one call apart: for id "c1", PNG images at positions 0 and 2 become "c1.png" and
      // "c1-3.png".
      if (i > 0) name += "-" + std::to_string(i + 1);
      name += ImageExtension(StringMember(item, "mimeType"), StringMember(item, "uri"));
      // A "generated" that is a link to elsewhere is refused, never written through.
      auto folder = confined::MakeServerFolders(workspace::WorkspaceRoot(core.mc, session_id), "generated");
      if (!folder) {
        log::Printf("[ACP] create artifact directory failed session={} err={}", session_id, folder.error().message);
        continue;
      }
      if (auto written = WriteACPImage(core.mc, session_id, run.cwd, item, *folder, name); !written) {
        log::Printf("[ACP] persist image artifact failed session={} tool_call={} err={}", session_id, id,
                    written.error().message);
        continue;
      }
      out.push_back("generated/" + name);
    }
    return out;
  }
};

}  // namespace

void Runtime::Core::HandleNotification(const std::string& session_id, const std::string& method, const Json& params) {
  std::shared_ptr<RunState> run = RunOf(session_id);
  // Set before the method is checked, so any notification counts as a sign of life from the agent,
  // even one that is otherwise ignored.
  if (run) run->last_line_ns = NowNanos();
  if (method != "session/update") return;
  Json update = Member(params, "update");
  if (!update.is_object()) update = Json::object();
  const std::string kind = StringMember(update, "sessionUpdate");
  // Logged before the check for a run, since a server can fail to start while no turn is running.
  if (kind == "tool_call" && IsMCPStartupFailure(update)) {
    log::Printf("[ACP] MCP startup failed runtime={} platform_session={} tool={} error={}", profile.ID, session_id,
                StringMember(update, "title"), ToolResultText(update));
  }
  if (!run) return;
  UpdateContext u{*this, session_id, *run};
  if (kind == "agent_message_chunk") u.TextChunk(update);
  else if (kind == "agent_thought_chunk") u.ThoughtChunk(update);
  else if (kind == "tool_call") u.ToolCall(update);
  else if (kind == "tool_call_update") u.ToolCallUpdate(update);
  else if (kind == "config_option_update") {
    Json options = CloneConfigOptions(Member(update, "configOptions"));
    {
      // The lock covers just the lookup and the assignment; the block closes before
      // PersistConfigOptions so that storing happens without mu.
      std::lock_guard lock(mu);
      if (auto it = clients.find(session_id); it != clients.end()) it->second->config = options;
    }
    PersistConfigOptions(session_id, options);
  }
}

}  // namespace orv::agent::acp
