# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/feishuapi agent/feishuauth agent/model agent/role)
