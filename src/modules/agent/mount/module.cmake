# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/provider agent/role agent/runtime agent/runtime/zede agent/runtime/zede/tools agent/session agent/workspace)
