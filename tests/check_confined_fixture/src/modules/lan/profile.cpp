// Allowed to open without the fence, but no longer does: its allowance is stale.
auto OpenAvatars(const std::string& root, const FencePtr& fence) { return confined::Folder::OpenRoot(root, fence); }
