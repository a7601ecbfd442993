# What the agent kit builds on besides the layers below the modules. The runtimes and every
# module that offers tools or prompt text build on the kit; the kit names no runtime.
set(MODULE_USES agent/model agent/profiles)
