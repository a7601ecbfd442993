# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/mcp agent/provider agent/role agent/runtime agent/runtime/zede agent/session agent/workspace)
