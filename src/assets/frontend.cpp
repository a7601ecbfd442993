#include "assets/frontend.h"

#include "assets/embedded.h"

namespace orv::assets {

const FrontendTree& FrontendFS() {
  static const FrontendTree tree = [] {
    FrontendTree t;
    for (const auto& f : EmbeddedFrontend()) t.files.emplace(std::string(f.path), f.data);
    t.ok = t.files.contains("index.html");
    return t;
  }();
  return tree;
}

}  // namespace orv::assets
