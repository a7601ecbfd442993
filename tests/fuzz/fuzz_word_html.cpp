// HTML to the Word HTML document. Any bytes become a document or a refusal without a crash.
// What the HTML5 parser gets in an export is the normalised text; where the estimate takes that
// text, the parser builds no deeper than the bound allows (the estimate holds from above: at
// most the implied table section and row per table level on top of it, and the document's html
// and body), opens no more formatting again than estimated, and builds no more elements beside
// those than a few per byte of input (implied sections and rows, the clones of misnested
// formatting).
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/agent/md2word/internal.h"

namespace {

using namespace orv::agent::md2word;

struct TreeSize {
  size_t depth = 0;
  size_t elements = 0;
  size_t reopened = 0;  // elements made by opening formatting again
};

// gumbo's tree measured, walked with a stack of our own.
TreeSize Measure(const GumboNode* root) {
  TreeSize size;
  std::vector<std::pair<const GumboNode*, size_t>> stack = {{root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    size.depth = std::max(size.depth, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    ++size.elements;
    if (node->parse_flags & GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT) ++size.reopened;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) stack.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  return size;
}

// Elements a byte of input may make besides the reopened ones: a 4-byte "<td>" makes the table
// section and the row too, and an end tag of misnested formatting clones up to 32 elements.
constexpr size_t kElementsPerByte = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string normalised = NormalizeWordHTML(html);
  if (CheckHtmlParseCost(normalised)) {
    const HtmlParseEstimate estimate = EstimateHtmlParse(normalised, kMaxHtmlDepth, kMaxReopenedBytes);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, normalised.data(), normalised.size());
    const TreeSize tree = Measure(parsed->root);
    gumbo_destroy_output(&options, parsed);
    if (tree.depth > 2 * kMaxHtmlDepth + 4) std::abort();
    if (tree.reopened > estimate.reopened) std::abort();
    if (tree.elements - tree.reopened > kElementsPerByte * normalised.size() + 8) std::abort();
  }

  // Paragraphs cut with small bounds to reach the cuts; with no bounds the text is copied whole.
  (void)CutLongParagraphs(html, 16, 4);
  if (CutLongParagraphs(html, SIZE_MAX, SIZE_MAX) != html) std::abort();

  const auto doc = BuildWordCompatibleHTML(html, "body { font-size: 12pt } p { text-indent: 2em }", "t", html,
                                           {"images/image_1.png"});
  if (doc && doc->html.empty()) std::abort();
  return 0;
}
