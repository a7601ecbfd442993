# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/kit agent/model agent/session agent/feishuapi agent/workspace agent/channeloutbound)
