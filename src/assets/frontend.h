#pragma once
// The embedded front-end tree: file name -> bytes.
#include <map>
#include <string>
#include <string_view>

namespace orv::assets {

struct FrontendTree {
  std::map<std::string, std::string_view, std::less<>> files;  // "index.html", "assets/x.js"
  bool ok = false;  // false when the tree holds no "index.html"
};

const FrontendTree& FrontendFS();

}  // namespace orv::assets
