# What this module builds on besides the layers below the modules: the session records, the
# workspace folders (the pictures of an export come from the caller's workspaces) and the run
# slots (an export ends with its owner).
set(MODULE_USES agent/kit agent/model agent/workspace)
# Archives of the produced documents, the patterns that patch them, the HTML5 parser.
set(MODULE_LIBS PkgConfig::LIBZIP PkgConfig::RE2 PkgConfig::GUMBO)
