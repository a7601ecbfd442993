# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/bootstrap agent/model agent/modelcatalog agent/modelsource agent/runtime agent/runtime/contract)
set(MODULE_LIBS PkgConfig::RE2)
