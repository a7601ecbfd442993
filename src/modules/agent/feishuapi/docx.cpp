/*
 * Edits a Feishu cloud document from loosely typed JSON arguments. ExecuteDocxHelper picks a
 * helper by tool name; the helper checks its arguments, has any new text converted to blocks and
 * sends its calls through the Client it is given. The two rewriting helpers convert first, then
 * empty the document with DocxClear, then write at index 0, so content that fails to convert
 * changes nothing. The four writing helpers end in DocxAppendBlocks, which shapes their answer,
 * while the section delete works on positions in the list DocxChildren returns. No state is kept
 * between calls.
 */
#include "modules/agent/feishuapi/docx.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "modules/agent/feishuapi/docx_blocks.h"
#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

constexpr std::string_view kChildrenPath = "/open-apis/docx/v1/documents/:document_id/blocks/:block_id/children";
constexpr std::string_view kBatchDeletePath =
    "/open-apis/docx/v1/documents/:document_id/blocks/:block_id/children/batch_delete";
constexpr std::string_view kDescendantPath = "/open-apis/docx/v1/documents/:document_id/blocks/:block_id/descendant";
constexpr std::string_view kRawContentPath = "/open-apis/docx/v1/documents/:document_id/raw_content";
// A listing stops here even when the platform keeps saying "has_more".
constexpr int kMaxChildrenPages = 200;

Result<Json> Invalid(std::string text) { return Fail(std::move(text), ErrorCode::kInvalid); }

// A missing key reads as empty text, so the helpers' checks for empty arguments cover absent ones
// as well.
std::string ArgText(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : StringValue(*it);
}

// A JSON number truncated toward zero; def for anything else, texts included.
int64_t ArgNumber(const Json& args, std::string_view key, int64_t def) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return def;
  return IntValue(*it);
}

Json Revision() { return {{"document_revision_id", -1}}; }

// The keys match the placeholders in the path templates above. To address the document's top
// level, callers pass the document id as the block id too.
Json BlockParams(std::string_view document_id, std::string_view block_id) {
  return {{"document_id", std::string(document_id)}, {"block_id", std::string(block_id)}};
}

// A refusal of a call whose outcome the next step relies on.
Result<Json> Refused(const Json& answer) {
  return Fail(fmt::format("飞书文档接口失败: code={} msg={}", IntValue(answer, "code"), StringValue(answer, "msg")),
              ErrorCode::kIO);
}

// Looks at the platform's own code inside an answer that did arrive; a call that failed outright
// is caught earlier through its Result.
bool Accepted(const Json& answer) { return IntValue(answer, "code") == 0; }

int HeadingLevel(const Json& block) {
  const int64_t type = IntValue(block, "block_type");
  // Types 3 to 11 are headings 1 to 9, the reverse of the level + 2 that DocxTextBlockWithElements
  // writes: type 5 gives level 3. Zero means the block is no heading, which DeleteSection relies
  // on.
  return type >= 3 && type <= 11 ? static_cast<int>(type - 2) : 0;
}

// The "content" of the text runs of every body of the block, joined and trimmed.
std::string BlockPlainText(const Json& block) {
  std::string text;
  // The body sits under a key that varies with the block type, such as "text" or "heading2", so
  // the object members are searched instead of one fixed name.
  for (auto it = block.begin(); it != block.end(); ++it) {
    if (it.key() == "block_type" || !it->is_object()) continue;
    auto elements = it->find("elements");
    if (elements == it->end() || !elements->is_array()) continue;
    for (const auto& element : *elements) {
      const Json* run = ObjectMember(element, "text_run");
      if (run) text += StringValue(*run, "content");
    }
  }
  return str::Trim(text);
}

// Lists the top-level children to learn how many there are, then deletes the half-open range from
// 0 to that count in one call. An empty document returns 0 and sends no delete.
Result<int64_t> DocxClear(const ContextPtr& ctx, const Client& client, std::string_view token,
                          std::string_view document_id) {
  auto children = DocxChildren(ctx, client, token, document_id, document_id);
  if (!children) return Fail(children.error());
  const auto count = static_cast<int64_t>(children->size());
  if (count == 0) return 0;
  auto answer = client.Call(ctx, "DELETE", kBatchDeletePath, BlockParams(document_id, document_id), Revision(),
                            {{"start_index", 0}, {"end_index", count}}, token);
  if (!answer) return Fail(answer.error());
  if (!Accepted(*answer)) return Fail(Refused(*answer).error());
  return count;
}

Result<Json> DocxAppendBlocks(const ContextPtr& ctx, const Client& client, std::string_view token,
                              std::string_view document_id_arg, const Json& blocks, int64_t index, const Json& extra) {
  const std::string document_id = str::Trim(document_id_arg);
  if (document_id.empty()) return Invalid("document_id 不能为空");
  if (!blocks.is_array() || blocks.empty()) return Invalid("写入内容为空");
  DescendantPayload payload = BuildDocxDescendantPayload(blocks);
  // Counted before the next line moves the list out of the payload. Nested blocks are included, so
  // a single table of two cells gives a block_count of 1 and a descendant_count of 5: the table,
  // two cells and their two texts.
  const size_t descendant_count = payload.descendants.size();
  Json body = {{"children_id", std::move(payload.children_id)}, {"descendants", std::move(payload.descendants)}};
  // A negative index means no position was asked for, and the field is then left out of the
  // request.
  if (index >= 0) body["index"] = index;
  auto answer = client.Call(ctx, "POST", kDescendantPath, BlockParams(document_id, document_id), Revision(), body, token);
  if (!answer) return Fail(answer.error());
  // Braced members are evaluated left to right, so "ok" is read from the answer before "result"
  // moves it away; keep them in this order.
  Json out = {{"ok", Accepted(*answer)},
              {"document_id", document_id},
              {"block_count", blocks.size()},
              {"descendant_count", descendant_count},
              {"result", std::move(*answer)}};
  // Extra members are copied last and replace a member of the same name; a null extra adds none.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

Result<Json> AppendText(const ContextPtr& ctx, const Client& client, std::string_view token, const Json& args) {
  const std::string text = str::Trim(ArgText(args, "text"));
  if (text.empty()) return Invalid("text 不能为空");
  const int64_t level = ArgNumber(args, "heading_level", 0);
  // With a heading level the whole text becomes one heading block, inner newlines included, and a
  // level above 9 is lowered to 9. Otherwise blank lines split it into text blocks, which can fail
  // on the block cap.
  auto blocks = level > 0 ? Result<Json>(Json::array({DocxTextBlock(text, level, "text")})) : PlainTextDocxBlocks(text);
  if (!blocks) return Fail(blocks.error());
  return DocxAppendBlocks(ctx, client, token, ArgText(args, "document_id"), *blocks, ArgNumber(args, "index", -1),
                          nullptr);
}

Result<Json> AppendMarkdown(const ContextPtr& ctx, const Client& client, std::string_view token, const Json& args) {
  const std::string markdown = str::Trim(ArgText(args, "markdown"));
  if (markdown.empty()) return Invalid("markdown 不能为空");
  auto blocks = MarkdownDocxBlocks(markdown);
  if (!blocks) return Fail(blocks.error());
  return DocxAppendBlocks(ctx, client, token, ArgText(args, "document_id"), *blocks, ArgNumber(args, "index", -1),
                          {{"converter", std::string(kMarkdownConverter)}});
}

Result<Json> ReplaceText(const ContextPtr& ctx, const Client& client, std::string_view token, const Json& args) {
  const std::string document_id = str::Trim(ArgText(args, "document_id"));
  // Neither text is trimmed, so white space counts in the match, and an empty new_text removes
  // what was matched.
  const std::string old_text = ArgText(args, "old_text");
  const std::string new_text = ArgText(args, "new_text");
  if (document_id.empty() || old_text.empty()) return Invalid("document_id/old_text 不能为空");
  auto raw = client.Call(ctx, "GET", kRawContentPath, {{"document_id", document_id}}, nullptr, nullptr, token);
  if (!raw) return Fail(raw.error());
  std::string content;
  // The first of the three keys that holds text wins. With none, content stays empty and the
  // helper stops before changing the document.
  if (const Json* data = ObjectMember(*raw, "data"))
    for (const char* key : {"content", "text", "raw_content"})
      if (content = StringValue(*data, key); !content.empty()) break;
  if (content.empty()) return Invalid("未读取到文档纯文本内容，无法执行替换");

  std::string replaced;
  // Matches are taken left to right without overlap, and inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba". The search moves on each time because old_text was
  // checked to be non-empty.
  for (size_t from = 0;;) {
    const size_t at = content.find(old_text, from);
    replaced.append(content, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    replaced += new_text;
    from = at + old_text.size();
  }
  // Comparing the results also catches a new_text equal to old_text, so no rewrite is sent when
  // nothing would change.
  if (replaced == content)
    return Json{{"ok", false}, {"replaced_count", 0}, {"message", "未找到 old_text，文档未修改。"}};

  // What is written is built before the document is cleared: a refused text leaves it as it was.
  auto blocks = PlainTextDocxBlocks(replaced);
  if (!blocks) return Fail(blocks.error());
  auto deleted = DocxClear(ctx, client, token, document_id);
  if (!deleted) return Fail(deleted.error());
  return DocxAppendBlocks(ctx, client, token, document_id, *blocks, 0,
                          {{"deleted_count", *deleted}, {"note", "该工具基于纯文本替换，会将文档重写为普通文本块。"}});
}

Result<Json> ClearAndWrite(const ContextPtr& ctx, const Client& client, std::string_view token, const Json& args) {
  const std::string document_id = str::Trim(ArgText(args, "document_id"));
  const std::string content = str::Trim(ArgText(args, "content"));
  if (document_id.empty() || content.empty()) return Invalid("document_id/content 不能为空");
  // Only the exact string "text" selects plain paragraphs; a missing, non-string or different
  // format is read as Markdown. The contains test has to come first, because indexing a const JSON
  // object by an absent key is not allowed.
  const bool plain = args.contains("format") && args["format"].is_string() && args["format"] == "text";
  auto blocks = plain ? PlainTextDocxBlocks(content) : MarkdownDocxBlocks(content);
  if (!blocks) return Fail(blocks.error());
  auto deleted = DocxClear(ctx, client, token, document_id);
  if (!deleted) return Fail(deleted.error());
  return DocxAppendBlocks(ctx, client, token, document_id, *blocks, 0, {{"deleted_count", *deleted}});
}

Result<Json> DeleteSection(const ContextPtr& ctx, const Client& client, std::string_view token, const Json& args) {
  const std::string document_id = str::Trim(ArgText(args, "document_id"));
  const std::string heading_text = str::Trim(ArgText(args, "heading_text"));
  std::string parent = str::Trim(ArgText(args, "parent_block_id"));
  if (document_id.empty() || heading_text.empty()) return Invalid("document_id/heading_text 不能为空");
  // Headings are looked for among the direct children of one parent, by default the document's top
  // level.
  if (parent.empty()) parent = document_id;
  auto children = DocxChildren(ctx, client, token, document_id, parent);
  if (!children) return Fail(children.error());
  const int64_t wanted_level = ArgNumber(args, "heading_level", 0);
  // Zero or a negative occurrence counts as the first match.
  const int64_t occurrence = std::max<int64_t>(1, ArgNumber(args, "occurrence", 1));

  const auto count = static_cast<int64_t>(children->size());
  int64_t start = -1, matches = 0;
  int level = 0;
  for (int64_t i = 0; i < count && start < 0; ++i) {
    const Json& child = (*children)[static_cast<size_t>(i)];
    const int l = HeadingLevel(child);
    // A wanted level below 1 accepts headings of any level. Matches are counted after this filter,
    // so "occurrence" refers to headings of the wanted level only.
    if (l == 0 || (wanted_level >= 1 && l != wanted_level)) continue;
    if (BlockPlainText(child).find(heading_text) == std::string::npos) continue;
    if (++matches == occurrence) start = i, level = l;
  }
  if (start < 0)
    return Json{{"ok", false}, {"message", "未找到匹配标题，未删除任何内容。"}, {"heading_text", heading_text}};
  // The section ends before the next heading of the same or a higher rank, or after the last
  // child. With block types 3, 2, 4, 5, 4 and a match at index 2 (level 2), the level 3 heading at
  // 3 is passed over and end is 4, so two children are deleted.
  int64_t end = count;
  for (int64_t i = start + 1; i < count; ++i) {
    const int l = HeadingLevel((*children)[static_cast<size_t>(i)]);
    if (l >= 1 && l <= level) {
      end = i;
      break;
    }
  }
  auto answer = client.Call(ctx, "DELETE", kBatchDeletePath, BlockParams(document_id, parent), Revision(),
                            {{"start_index", start}, {"end_index", end}}, token);
  if (!answer) return Fail(answer.error());
  return Json{{"ok", Accepted(*answer)},
              {"document_id", document_id},
              {"start_index", start},
              {"end_index", end},
              {"deleted_direct_child_count", end - start},
              {"result", std::move(*answer)}};
}

}  // namespace

Result<Json> DocxChildren(const ContextPtr& ctx, const Client& client, std::string_view token,
                          std::string_view document_id, std::string_view block_id) {
  Json items = Json::array();
  std::string page_token;
  for (int page = 0; page < kMaxChildrenPages; ++page) {
    Json query = {{"document_revision_id", -1}, {"page_size", kDocxChildrenPage}, {"with_descendants", false}};
    if (!page_token.empty()) query["page_token"] = page_token;
    auto answer = client.Call(ctx, "GET", kChildrenPath, BlockParams(document_id, block_id), query, nullptr, token);
    if (!answer) return Fail(answer.error());
    // A refused page fails the whole listing instead of returning the pages so far, since
    // DocxClear takes its range from the size and DeleteSection its positions from the order.
    if (!Accepted(*answer)) return Fail(Refused(*answer).error());
    const Json* data = ObjectMember(*answer, "data");
    if (data == nullptr) break;
    if (auto list = data->find("items"); list != data->end() && list->is_array())
      for (const auto& item : *list)
        if (item.is_object() && !item.empty()) items.push_back(item);
    const std::string next = StringValue(*data, "page_token");
    auto more = data->find("has_more");
    // A missing or repeated page token ends the listing even when "has_more" is true; asking again
    // with the same token would add the same children twice.
    if (more == data->end() || !more->is_boolean() || !more->get<bool>() || next.empty() || next == page_token) break;
    page_token = next;
  }
  return items;
}

Result<Json> ExecuteDocxHelper(const ContextPtr& ctx, const Client& client, std::string_view access_token,
                               std::string_view tool, const Json& arguments) {
  if (str::TrimView(access_token).empty()) return Invalid("飞书访问令牌为空");
  // Arguments that are no object become an empty one, so the chosen helper reports its missing
  // fields itself. The reference keeps the temporary alive until the function returns.
  const Json& args = arguments.is_object() ? arguments : Json::object();
  if (tool == "lark_docx_append_text") return AppendText(ctx, client, access_token, args);
  if (tool == "lark_docx_append_markdown") return AppendMarkdown(ctx, client, access_token, args);
  if (tool == "lark_docx_replace_text") return ReplaceText(ctx, client, access_token, args);
  if (tool == "lark_docx_clear_and_write") return ClearAndWrite(ctx, client, access_token, args);
  if (tool == "lark_docx_delete_section_by_heading") return DeleteSection(ctx, client, access_token, args);
  return Invalid(fmt::format("未知 docx helper: {}", tool));
}

}  // namespace orv::agent::feishuapi
