# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/channel agent/kit agent/knowledge agent/mcp agent/meeting agent/memory agent/newapi agent/provider agent/qq agent/recharge agent/role agent/runtime agent/runtime/acp/turns agent/runtime/zede agent/runtime/zede/tools agent/session agent/share agent/skill agent/skillmarket agent/task agent/workspace)
