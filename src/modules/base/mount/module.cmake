# What this module builds on besides the layers below the modules.
set(MODULE_USES base/config base/department base/dictionary base/file base/login base/permission base/role base/scheduled_task base/user)
