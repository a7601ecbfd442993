/*
 * Checks the conversion of Markdown and plain text into Feishu docx blocks, and the flattening of
 * nested blocks into a payload of descendants linked by id. Most conversion cases go through
 * Summary, which folds the block JSON into a short string with the help of Runs; BlockShape
 * compares the raw JSON for the details this shorthand drops. Repeat and Table build inputs of a
 * chosen size for the limits. The timing test compares difficult texts with ordinary ones of equal
 * length.
 */
#include "modules/agent/feishuapi/docx_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace orv::agent::feishuapi {
namespace {

// A block list in short form: blocks joined by " | ", each "<type>:" and its runs joined by
// "+"; a run's set flags follow in braces (b bold, i italic, s strike, c code, link=url);
// a code block is "14(<language>):<content>", a table "31(<rows>x<columns>)[cells]".
std::string Runs(const Json& elements) {
  std::string out;
  for (const auto& e : elements) {
    const Json& run = e.at("text_run");
    if (!out.empty()) out += "+";
    out += run.at("content").get<std::string>();
    std::string flags;
    const Json style = run.value("text_element_style", Json::object());
    // The flags come out in this fixed order whatever the order in the JSON, so bold italic is
    // always "{bi}". Nothing separates them from the link: "{blink=u}" reads as b followed by
    // link=u.
    for (auto [key, tag] : {std::pair{"bold", "b"}, {"italic", "i"}, {"strikethrough", "s"}, {"inline_code", "c"}})
      if (style.value(key, false)) flags += tag;
    if (style.contains("link")) flags += "link=" + style["link"]["url"].get<std::string>();
    if (!flags.empty()) out += "{" + flags + "}";
  }
  return out;
}

// Code, table and divider blocks have layouts of their own. For other types the content sits under
// a key that varies with the type, so the last branch takes whatever key is not block_type. The
// key's name is therefore not checked here, only in BlockShape.
std::string Summary(const Json& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    if (!out.empty()) out += " | ";
    const int type = block.at("block_type").get<int>();
    out += std::to_string(type);
    if (type == 14) {
      out += "(" + std::to_string(block["code"]["style"]["language"].get<int>()) + "):" +
             block["code"]["elements"][0]["text_run"]["content"].get<std::string>();
    } else if (type == 31) {
      const Json& property = block["table"]["property"];
      out += "(" + std::to_string(property["row_size"].get<int>()) + "x" +
             std::to_string(property["column_size"].get<int>()) + ")[";
      // Cells are listed row by row, and an empty cell leaves nothing between its commas:
      // "[a,b,1,]" is a 2x2 table whose last cell is empty.
      for (size_t i = 0; i < block["children"].size(); ++i)
        out += (i ? "," : "") + Runs(block["children"][i]["children"][0]["text"]["elements"]);
      out += "]";
    } else if (type == 22) {
      out += "-";
    } else {
      for (auto it = block.begin(); it != block.end(); ++it)
        if (it.key() != "block_type") out += ":" + Runs(it.value().at("elements"));
    }
  }
  return out;
}

// The blocks of a text that converts.
Json Converted(const Result<Json>& blocks) {
  // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and the
  // caller carries on with an empty list.
  EXPECT_TRUE(blocks) << blocks.error().message;
  return blocks ? *blocks : Json::array();
}

// A heading of n hashes becomes type n+2 for n up to 9, so nine give 11, while ten stay text. A
// "---" on the first line opens front matter, which is dropped if a second one closes it;
// otherwise it is a divider. A table's separator needs three dashes per column, and its widest row
// sets the column count: the pipe inside backticks still splits, so that row has three cells and
// the header is padded to match.
TEST(MarkdownDocxBlocks, Dialect) {
  // Nested marks add up, as in "both{bi}". A link needs both a label and an address, or its text
  // stays as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# Title\n\nHello **world**", "3:Title | 2:Hello +world{b}"},
      {"#Title", "2:#Title"},
      {"########## x", "2:########## x"},
      {"## Plan ##", "4:Plan ##"},
      {"########### nine\n######### deep", "2:########### nine | 11:deep"},
      {"- - -\n***\n___", "22- | 22- | 22-"},
      {"---\nafter", "22- | 2:after"},
      {"---\ntitle: x\n---\n# A", "3:A"},
      {"\xEF\xBB\xBF---\r\na: 1\r\n---  \r\n\r\ntext", "2:text"},
      {"1) first\n12. twelfth\n+ item\n>", "13:first | 13:twelfth | 12:item | 2:>"},
      {"> said *so*", "15:said +so{i}"},
      {"  - indented\n- [ ] x", "12:indented | 12:[ ] x"},
      {"```Python\nprint(1)\n```", "14(49):print(1)"},
      {"~~~\n  keep  indent\n```ignored", "14(1):  keep  indent"},
      {"```go\nfunc()", "14(22):func()"},
      {"```\n```", "14(1):"},
      {"para\n```sh\nx\n```\nafter", "2:para | 14(60):x | 2:after"},
      {"| a | b |\n|---|:---:|\n| 1 |", "31(2x2)[a,b,1,]"},
      {"|a|b|\n|--|--|\n|1|2|", "2:|a|b|\n|--|--|\n|1|2|"},
      {"x | y\n:---|---:\n**1**|`a|b`\n\nafter", "31(2x3)[x,y,,1{b},`a,b`] | 2:after"},
      {"snake_case_name", "2:snake+case{i}+name"},
      {"\\*not italic\\*", "2:*not italic*"},
      {"a * b", "2:a * b"},
      {"[docs](a b/c?d=1)", "2:docs{link=a+b%2Fc%3Fd%3D1}"},
      {"[x](http://h/a%20b)", "2:x{link=http://h/a%20b}"},
      {"[](x) and [x]()", "2:[](x) and [x]()"},
      {"**bold _both_**", "2:bold {b}+both{bi}"},
      {"~~gone~~ `co*de*` __b__", "2:gone{s}+ +co*de*{c}+ +b{b}"},
      {"**[link](u)** tail", "2:link{blink=u}+ tail"},
      {"line one\nline two\n\nnext", "2:line one\nline two | 2:next"},
      {"\n\n   \n", ""},
  };
  for (const auto& [markdown, expected] : cases)
    EXPECT_EQ(Summary(Converted(MarkdownDocxBlocks(markdown))), expected) << markdown;
}

TEST(MarkdownDocxBlocks, BlockShape) {
  const Json blocks = Converted(MarkdownDocxBlocks("# T\n\n`x`"));
  // Compared as dumped text to fix what Summary leaves out: the key names, the flags written out
  // even when false, underline, and the empty style object.
  EXPECT_EQ(json::Dump(blocks),
            R"([{"block_type":3,"heading1":{"elements":[{"text_run":{"content":"T","text_element_style":)"
            R"({"bold":false,"inline_code":false,"italic":false,"strikethrough":false,"underline":false}}}],"style":{}}},)"
            R"({"block_type":2,"text":{"elements":[{"text_run":{"content":"x","text_element_style":)"
            R"({"bold":false,"inline_code":true,"italic":false,"strikethrough":false,"underline":false}}}],"style":{}}}])");
  EXPECT_EQ(json::Dump(DocxCodeBlock("a", " YAML ")),
            R"({"block_type":14,"code":{"elements":[{"text_run":{"content":"a"}}],"style":{"language":67}}})");
  // Heading level 12 is held at 9, giving type 11, and the level wins over the kind. Level 0 lets
  // the kind decide, here 13 for "ordered".
  EXPECT_EQ(Summary(Json::array({DocxTextBlock("h", 12, "text"), DocxTextBlock("", 0, "ordered")})), "11:h | 13:");
}

TEST(PlainTextDocxBlocks, Paragraphs) {
  EXPECT_EQ(Summary(Converted(PlainTextDocxBlocks("a\nb\n\n\nc"))), "2:a\nb | 2:c");
  // A line of only blanks separates paragraphs like an empty one, paragraphs are trimmed, and
  // Markdown marks stay as text.
  EXPECT_EQ(Summary(Converted(PlainTextDocxBlocks("a\r\n \t\r\n **b**  \n\n"))), "2:a | 2:**b**");
  EXPECT_EQ(Converted(PlainTextDocxBlocks(" \n\n ")).size(), 0u);
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A pipe table of `rows` rows: a header of `columns` cells, then rows of one cell.
std::string Table(size_t rows, size_t columns) {
  // The header counts as a row and the separator does not. The short rows are padded to the
  // header's width, so Table(40, 100) is 4000 cells from little text.
  std::string table = "|" + Repeat(" h |", columns) + "\n|---|\n";
  for (size_t r = 1; r < rows; ++r) table += "| x |\n";
  return table;
}

TEST(MarkdownDocxBlocks, WhatOneWriteMayHoldIsCapped) {
  const std::string too_much = "写入内容过多：单次写入最多 10000 个文档块、16 MiB 文字，请分多次写入";
  const std::string long_address = "](" + std::string(10000, 'u') + ")";
  struct Case {
    std::string name;
    std::string markdown;
    std::string error;  // "" when it converts
  };
  // Two tables pass the cell cap one by one but make 8001 blocks each, 16002 in all, over 10000. A
  // link's address is repeated on each run of its label: 100 runs of 10000 bytes are 1 million,
  // while 2000 runs are 20 million, over 16 MiB, from about 16 KB of Markdown.
  const std::vector<Case> cases = {
      {"a table at the cell cap", Table(40, 100), ""},
      {"a header one cell too wide", Table(1, 4001),
       "Markdown 表格过大：1 行 × 4001 列，单个表格最多 4000 个单元格，请拆分后再写入"},
      {"one wide row among short ones", Table(101, 100),
       "Markdown 表格过大：101 行 × 100 列，单个表格最多 4000 个单元格，请拆分后再写入"},
      {"two tables at the cell cap", Table(40, 100) + "\n" + Table(40, 100), too_much},
      {"items at the block cap", Repeat("- x\n", 10000), ""},
      {"one item more", Repeat("- x\n", 10001), too_much},
      {"a long address on a few runs", "[" + Repeat("*a*", 100) + long_address, ""},
      {"a long address on many runs", "[" + Repeat("*a*", 2000) + long_address, too_much},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = MarkdownDocxBlocks(c.markdown);
    if (!c.error.empty()) {
      ASSERT_FALSE(blocks);
      EXPECT_EQ(blocks.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(blocks) << blocks.error().message;
    // The block cap has to hold for the flattened list too, where table cells and their texts
    // count as well as the top-level blocks.
    EXPECT_LE(BuildDocxDescendantPayload(*blocks).descendants.size(), kMaxDocxBlocks);
  }
  // 4000 cells, a text block in each, and the table itself.
  EXPECT_EQ(BuildDocxDescendantPayload(Converted(MarkdownDocxBlocks(Table(40, 100)))).descendants.size(), 8001u);

  EXPECT_EQ(Converted(PlainTextDocxBlocks(Repeat("p\n\n", 10000))).size(), 10000u);
  const auto plain = PlainTextDocxBlocks(Repeat("p\n\n", 10001));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, too_much);
}

// The fastest of three runs, in seconds.
double Fastest(const std::function<void()>& run) {
  // Other load on the machine can only slow a run down, so the minimum is the steadiest figure to
  // compare.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Texts written against the scan take about as long as ordinary text of their size; before,
// each step looked for the next link or line end from scratch.
TEST(MarkdownDocxBlocks, WorkStaysInProportionToTheText) {
  // The sample is 64 bytes long; one repeat more than the division gives always covers the size,
  // and substr cuts it to the exact length.
  auto ordinary = [](size_t size) {
    std::string text = Repeat("Some **bold** words, a [link](http://example.com/a) and `code`. ", size / 64 + 1);
    return text.substr(0, size);
  };
  struct Case {
    std::string name;
    std::string text;
    bool plain = false;  // through the plain-text conversion
  };
  // The fourth text must also convert without an error, so its empty code spans may not split the
  // label into separate runs: 9000 runs with a 48000-byte address would come to 432 million bytes,
  // far over the text cap.
  const std::vector<Case> cases = {
      {"bold markers, then brackets closed once", Repeat("**", 8000) + Repeat("[", 8000) + "]"},
      {"emphasis around links that never close", Repeat("_[a](_", 3000)},
      {"emphasis around brackets closed after escaped ones", Repeat("*[*", 6000) + Repeat("\\]", 6000) + "](u)"},
      {"empty code spans in a label with a long address", "[" + Repeat("a``", 9000) + "](" + std::string(48000, 'u') + ")"},
      {"line ends of two bytes", Repeat("some words\r\n", 20000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = ordinary(c.text.size());
    // The returned function keeps a reference to the text, so pass only strings that outlive the
    // timing, as c.text and plain do.
    auto convert = [&c](const std::string& text) {
      return [&c, &text] {
        if (c.plain) ASSERT_TRUE(PlainTextDocxBlocks(text));
        else ASSERT_TRUE(MarkdownDocxBlocks(text));
      };
    };
    const double crafted = Fastest(convert(c.text));
    const double usual = Fastest(convert(plain));
    // A ratio cancels out the speed of the machine and the build. The factor of 10 leaves room for
    // noise, while work that grows with the square of the length would exceed it at these sizes.
    EXPECT_LT(crafted, 10 * usual) << crafted << " s against " << usual << " s for " << c.text.size() << " bytes";
  }
}

TEST(DescendantPayload, TableCellsGetTheirOwnIds) {
  const Json blocks = Converted(MarkdownDocxBlocks("| a | b |\n|---|---|\n| 1 | 2 |"));
  const DescendantPayload payload = BuildDocxDescendantPayload(blocks);
  ASSERT_EQ(payload.children_id.size(), 1u);
  ASSERT_EQ(payload.descendants.size(), 9u);  // 4 cells, their 4 text blocks, the table
  std::set<std::string> seen;
  for (size_t i = 0; i < payload.descendants.size(); ++i) {
    const Json& d = payload.descendants[i];
    const std::string id = d.at("block_id");
    EXPECT_TRUE(id.starts_with("tmp_")) << id;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    // Only ids of earlier entries are in seen, so this also proves that children come before their
    // parent.
    for (const auto& child : d.value("children", Json::array()))
      EXPECT_TRUE(seen.count(child.get<std::string>())) << "child after its parent: " << child;
    // Entries 0 to 7 alternate between a cell's text (2) and the cell (32); entry 8 is the table
    // (31).
    EXPECT_EQ(d.at("block_type"), i % 2 == 0 && i < 8 ? 2 : i < 8 ? 32 : 31) << i;
  }
  EXPECT_EQ(payload.descendants.back()["block_id"], payload.children_id[0]);
  EXPECT_EQ(payload.descendants.back()["children"].size(), 4u);
  // A block without children has no "children" key at all, not an empty list.
  EXPECT_FALSE(payload.descendants[0].contains("children"));
}

TEST(DescendantPayload, KeepsGivenIdsAndTopLevelOrder) {
  Json blocks = Json::array({DocxTextBlock("a", 0, "text"), DocxTextBlock("b", 0, "text")});
  // Only the second block brings an id; the first must get a generated one, and the same one in
  // both lists.
  blocks[1]["block_id"] = "mine";
  blocks[0]["children"] = Json::array({Json::object(), 5});  // nothing usable
  const DescendantPayload payload = BuildDocxDescendantPayload(blocks);
  ASSERT_EQ(payload.children_id.size(), 2u);
  EXPECT_EQ(payload.children_id[1], "mine");
  // Neither the empty object nor the number is a block, so both are dropped, and the key goes with
  // them.
  EXPECT_FALSE(payload.descendants[0].contains("children"));
  EXPECT_EQ(payload.descendants[0]["block_id"], payload.children_id[0]);
}

}  // namespace
}  // namespace orv::agent::feishuapi
