// Allowed to open one of the server's own folders without the fence.
auto OpenDocs(const std::string& root) { return confined::Folder::OpenServerFolder(root); }
