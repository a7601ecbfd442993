# What this module builds on besides the layers below the modules.
set(MODULE_USES base/config)
set(MODULE_LIBS CURL::libcurl)
