// Text to Feishu document blocks: the first input byte picks plain text or Markdown. Whatever
// converts stays within the caps of one write, carries no more run text than the input held,
// and flattens into a payload that names every block once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "modules/agent/feishuapi/docx_blocks.h"

namespace {

using orv::Json;
namespace feishuapi = orv::agent::feishuapi;

// The bytes of every run's content in a block's bodies.
size_t ContentBytes(const Json& block) {
  size_t bytes = 0;
  for (auto it = block.begin(); it != block.end(); ++it) {
    if (!it->is_object() || !it->contains("elements")) continue;
    for (const auto& element : (*it)["elements"])
      if (element.contains("text_run")) bytes += element["text_run"]["content"].get_ref<const std::string&>().size();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto blocks = data[0] & 1 ? feishuapi::PlainTextDocxBlocks(text) : feishuapi::MarkdownDocxBlocks(text);
  if (!blocks) return 0;
  const feishuapi::DescendantPayload payload = feishuapi::BuildDocxDescendantPayload(*blocks);
  if (payload.descendants.size() > feishuapi::kMaxDocxBlocks) std::abort();
  if (payload.children_id.size() != blocks->size()) std::abort();
  size_t content = 0;
  std::set<std::string> ids;
  for (const auto& block : payload.descendants) {
    content += ContentBytes(block);
    if (!ids.insert(block["block_id"].get<std::string>()).second) std::abort();
    if (block.contains("children"))
      for (const auto& child : block["children"])
        if (!ids.count(child.get<std::string>())) std::abort();  // children come before their parent
  }
  if (content > text.size()) std::abort();
  (void)orv::json::Dump(payload.descendants);
  return 0;
}
