# What this module builds on besides the layers below the modules: the session records and the
# session lookup, the agent kit (the Skill tool and the prompt source) and the knowledge
# module's desktop opener.
set(MODULE_USES agent/model agent/kit agent/knowledge agent/session)
# Skill archives and the SKILL.md front matter.
set(MODULE_LIBS PkgConfig::LIBZIP PkgConfig::YAMLCPP)
