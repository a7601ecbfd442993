# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/model agent/role agent/workspace)
# Letter classes of hashtags (RE2) and their case folding (ICU).
set(MODULE_LIBS ICU::uc PkgConfig::RE2)
