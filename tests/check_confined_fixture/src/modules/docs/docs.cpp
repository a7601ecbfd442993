// Allowed to open one of the server's own folders without the fence, in the functions named; an
// open added in another function of the file is listed.
auto PlaceInDocs(const std::string& root) { return confined::Folder::OpenServerFolder(root); }

class Docs {
 public:
  auto OpenDocsFolder(const std::string& root) { return confined::Folder::OpenServerFolder(root); }
};

auto OpenDocsFolder(const std::string& root) {
  auto folder = confined::Folder::OpenServerFolder(root);
  return [root] { return confined::ReadServerFile(root, "index.md"); };
}

auto OpenElsewhere(const std::string& path) {
  if (path.empty()) {
    return confined::Folder::OpenServerFolder("/");
  }
  return confined::Folder::OpenServerFolder(path);
}
