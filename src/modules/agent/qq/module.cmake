# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/model agent/channel agent/kit agent/channelcore agent/channeloutbound)
