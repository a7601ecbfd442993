/*
 * Builds a lookup tree of the embedded front-end files on first use and resolves page names
 * against it, falling back to the index page for application routes.
 */
#include "assets/frontend.h"

#include "assets/embedded.h"

namespace orv::assets {

const FrontendTree& FrontendFS() {
  static const FrontendTree tree = [] {
    FrontendTree t;
    // Keys are copied, values only view the embedded bytes; of two files with one path, emplace
    // keeps the first.
    for (const auto& f : EmbeddedFrontend()) t.files.emplace(std::string(f.path), f.data);
    t.ok = t.files.contains("index.html");
    return t;
  }();
  return tree;
}

std::optional<FrontendFile> FindFrontendFile(const FrontendTree& tree, std::string_view name) {
  if (name.empty() || name == ".") name = "index.html";
  if (auto it = tree.files.find(name); it != tree.files.end()) return FrontendFile{it->first, it->second};
  if (name.starts_with("assets/") || name == "favicon.ico") return std::nullopt;
  auto index = tree.files.find("index.html");
  if (index == tree.files.end()) return std::nullopt;
  return FrontendFile{index->first, index->second};
}

}  // namespace orv::assets
