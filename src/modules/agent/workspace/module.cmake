# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/model agent/profiles agent/role agent/session agent/kit)
