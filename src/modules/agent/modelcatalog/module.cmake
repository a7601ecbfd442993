# The catalogue document, compiled in.
set(MODULE_EMBED catalog.json orv::agent::modelcatalog::EmbeddedCatalogText)
