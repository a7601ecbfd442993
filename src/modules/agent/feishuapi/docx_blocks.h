#pragma once
// Text turned into the block tree of a Feishu cloud document: plain text into one text block
// per paragraph, and a line-based Markdown dialect (headings, paragraphs, bullet and numbered
// items, quotes, fenced code, pipe tables, dividers, bold, italic, strike-through, inline code,
// links) into typed blocks with styled text runs. The dialect is our own and deliberately
// simple: nesting by indentation is flattened and emphasis needs no word boundary. Then the
// flattening of a block tree into the one-request "descendant" payload. Pure data; nothing
// here talks to the network.
//
// The conversion does a bounded amount of work per input byte, and what one text may become is
// capped: a table of more cells than kMaxDocxTableCells, or a text that makes more blocks than
// kMaxDocxBlocks (a table counts itself and each cell with its text block) or whose runs carry
// more than kMaxDocxTextBytes (a link's address counts again for every run of its label), is
// refused with an error the tool caller reads, before anything further is built.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

inline constexpr size_t kMaxDocxTableCells = 4000;
inline constexpr size_t kMaxDocxBlocks = 10000;
inline constexpr size_t kMaxDocxTextBytes = size_t{16} << 20;

// One text block (type 2) per paragraph (paragraphs are separated by blank lines), each
// holding its paragraph verbatim as one unstyled run.
Result<Json> PlainTextDocxBlocks(std::string_view text);
// The Markdown's blocks in order; a table carries its cells, a cell its text block, under
// "children".
Result<Json> MarkdownDocxBlocks(std::string_view markdown);

// A block of the text as one unstyled run: a heading when level > 0 (10 and more count as 9),
// else a "bullet", "ordered" or (any other kind) a text block.
Json DocxTextBlock(std::string_view text, int64_t level, std::string_view kind);
Json DocxTextBlockWithElements(Json elements, int64_t level, std::string_view kind);
// A code block (type 14) with the fence word's language.
Json DocxCodeBlock(std::string_view code, std::string_view language_word);
// The open platform's code-language number of a fence word (trimmed, any case); 1 (plain
// text) for an unknown word or none.
int DocxCodeLanguage(std::string_view word);

// A link address as the platform wants it: trimmed, then percent-encoded as a query
// component unless it already holds an escape ("%" and two hex digits).
std::string EncodeLarkLinkURL(std::string_view address);

struct DescendantPayload {
  Json children_id = Json::array();  // ids of the top-level blocks, in order
  Json descendants = Json::array();  // every block once, children before their parent
};
// Every block gets a temporary id unique within the payload ("tmp_<clock ns>_<n>"), unless it
// already carries a "block_id"; "children" become lists of ids.
DescendantPayload BuildDocxDescendantPayload(const Json& blocks);

}  // namespace orv::agent::feishuapi
