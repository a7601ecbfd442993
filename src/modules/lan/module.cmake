# What this module builds on besides the layers below the modules.
set(MODULE_USES lan/model base/login)
