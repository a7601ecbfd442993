# What this module builds on besides the layers below the modules: the role records and the
# personal-role writer, and the skills library it installs into.
set(MODULE_USES agent/model agent/role agent/skill)
