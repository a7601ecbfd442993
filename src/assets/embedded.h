#pragma once
// The front-end files embedded into the executable at build time, paths relative to the tree.
#include <string_view>
#include <vector>

namespace orv::assets {

struct EmbeddedFile {
  std::string_view path;  // "index.html", "assets/app.js", ...
  std::string_view data;
};

const std::vector<EmbeddedFile>& EmbeddedFrontend();

}  // namespace orv::assets
