# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/hybrid agent/model)
# The Markdown patterns of the speakable text.
set(MODULE_LIBS PkgConfig::RE2)
# The built-in voice list, compiled in.
set(MODULE_EMBED voices.json orv::agent::voice::EmbeddedVoicesText)
