// HTML to the Word HTML document. Any bytes are either refused for their nesting or become a
// document without a crash; what the export takes, the HTML5 parser builds no deeper than the
// bound allows (the nesting estimate holds from above: at most the implied table section and
// row per table level on top of it, and the document's html and body).
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/agent/md2word/internal.h"

namespace {

using namespace orv::agent::md2word;

// The depth of gumbo's tree, walked with a stack of our own.
size_t TreeDepth(const GumboNode* root) {
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack = {{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) stack.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  if (HtmlNestingDepth(html, kMaxHtmlDepth) > kMaxHtmlDepth) return 0;

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  const size_t depth = TreeDepth(parsed->root);
  gumbo_destroy_output(&options, parsed);
  if (depth > 2 * kMaxHtmlDepth + 4) std::abort();

  const WordDocument doc = BuildWordCompatibleHTML(html, "body { font-size: 12pt } p { text-indent: 2em }", "t", html,
                                                   {"images/image_1.png"});
  if (doc.html.empty()) std::abort();
  return 0;
}
