# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/channeloutbound agent/feishuapi agent/hybrid agent/kit agent/newapi agent/model agent/profiles agent/role agent/runtime/zede agent/workspace)
# The search patterns of grep_search and glob_search.
set(MODULE_LIBS PkgConfig::RE2)
