# What this module builds on besides the layers below the modules.
set(MODULE_USES lan/model base/login agent/model agent/session agent/workspace)
# File digests are streamed through OpenSSL.
set(MODULE_LIBS OpenSSL::Crypto)
