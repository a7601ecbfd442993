#pragma once
// The embedded front-end tree: file name -> bytes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::assets {

struct FrontendTree {
  std::map<std::string, std::string_view, std::less<>> files;  // "index.html", "assets/x.js"
  bool ok = false;  // false when the tree holds no "index.html"
};

const FrontendTree& FrontendFS();

// The file that answers a page address (a cleaned path without its leading "/"): the file of
// that name, else the index for "" and for the routes of the single-page application; nothing
// for a missing file under "assets/" or "favicon.ico", or without an index.
struct FrontendFile {
  std::string name;
  std::string_view bytes;
};
std::optional<FrontendFile> FindFrontendFile(const FrontendTree& tree, std::string_view name);

}  // namespace orv::assets
