# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/model agent/kit agent/channel agent/channelcore agent/channeloutbound agent/workspace agent/feishuapi agent/feishuauth agent/modelsource agent/role agent/session)
