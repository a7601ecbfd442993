# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/feishuauth)
# The API catalogue, compiled in.
set(MODULE_EMBED lark_catalog.json orv::agent::feishuapi::EmbeddedCatalogText)
# The Markdown line patterns of the document writer.
set(MODULE_LIBS PkgConfig::RE2)
