# What this module builds on besides the layers below the modules: the agent client and
# profiles, the agent kit, and the session resources its context prompt names (workspace,
# knowledge, skills, roles).
set(MODULE_USES agent/model agent/kit agent/runtime/acp agent/profiles agent/workspace agent/knowledge agent/skill agent/role)
