/*
 * Gives the agent its access to skills. Register mounts the HTTP routes, adds a tool that hands
 * the model one skill's text, and adds a prompt source that builds the line naming the enabled
 * skills. Both callbacks receive the session when they run and keep nothing between calls.
 */
#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/skill/routes.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/logf.h"

namespace orv::agent::skill {

namespace {

// The Skill tool: the SKILL.md of a skill the session enabled, or why it cannot be read, as the
// text the model reads.
kit::ToolDefinition SkillTool() {
  return {.name = "Skill",
          .description = "读取并使用当前会话已启用 Skill 的说明。",
          .parameters = {{"type", "object"},
                         {"properties",
                          {{"skill", {{"type", "string"}, {"description", "当前会话启用的 Skill 文件夹名称。"}}}}},
                         {"required", Json::array({"skill"})},
                         {"additionalProperties", false}},
          .offered = nullptr,
          .execute = [](const ContextPtr&, const Json& args, const model::Session& session) {
            auto text = ReadEnabled(kit::ArgString(args, "skill"), session);
            // A failed read also reports success: the error's message becomes the content, so the
            // model can read the reason and go on.
            return kit::ToolExecutionResult{
                .tool_name = "Skill", .success = true, .content = text ? std::move(*text) : text.error().message};
          }};
}

}  // namespace

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  MountRoutes(group, ctx);
  // A refused tool is only logged; the routes stay mounted and the prompt source is still added.
  if (auto added = ctx.Service<kit::ToolRegistry>().Add(SkillTool()); !added)
    log::Printf("[Skill] {}", added.error().message);
  ctx.Service<kit::PromptSources>().Add({"enabled_skill_names", kit::prompt_order::kSkills,
                                         [](const model::Session& session) {
                                           return EnabledSkillsLine(EnabledNames(session));
                                         }});
}

}  // namespace orv::agent::skill
