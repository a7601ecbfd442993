# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/model agent/role agent/modelcatalog agent/modelsource agent/hybrid agent/provider agent/kit)
