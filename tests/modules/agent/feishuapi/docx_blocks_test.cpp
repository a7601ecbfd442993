#include "modules/agent/feishuapi/docx_blocks.h"

#include <gtest/gtest.h>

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
    for (auto [key, tag] : {std::pair{"bold", "b"}, {"italic", "i"}, {"strikethrough", "s"}, {"inline_code", "c"}})
      if (style.value(key, false)) flags += tag;
    if (style.contains("link")) flags += "link=" + style["link"]["url"].get<std::string>();
    if (!flags.empty()) out += "{" + flags + "}";
  }
  return out;
}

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

TEST(MarkdownDocxBlocks, Dialect) {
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
    EXPECT_EQ(Summary(MarkdownDocxBlocks(markdown)), expected) << markdown;
}

TEST(MarkdownDocxBlocks, BlockShape) {
  const Json blocks = MarkdownDocxBlocks("# T\n\n`x`");
  EXPECT_EQ(json::Dump(blocks),
            R"([{"block_type":3,"heading1":{"elements":[{"text_run":{"content":"T","text_element_style":)"
            R"({"bold":false,"inline_code":false,"italic":false,"strikethrough":false,"underline":false}}}],"style":{}}},)"
            R"({"block_type":2,"text":{"elements":[{"text_run":{"content":"x","text_element_style":)"
            R"({"bold":false,"inline_code":true,"italic":false,"strikethrough":false,"underline":false}}}],"style":{}}}])");
  EXPECT_EQ(json::Dump(DocxCodeBlock("a", " YAML ")),
            R"({"block_type":14,"code":{"elements":[{"text_run":{"content":"a"}}],"style":{"language":67}}})");
  EXPECT_EQ(Summary(Json::array({DocxTextBlock("h", 12, "text"), DocxTextBlock("", 0, "ordered")})), "11:h | 13:");
}

TEST(PlainTextDocxBlocks, Paragraphs) {
  EXPECT_EQ(Summary(PlainTextDocxBlocks("a\nb\n\n\nc")), "2:a\nb | 2:c");
  EXPECT_EQ(Summary(PlainTextDocxBlocks("a\r\n \t\r\n **b**  \n\n")), "2:a | 2:**b**");
  EXPECT_EQ(PlainTextDocxBlocks(" \n\n ").size(), 0u);
}

TEST(DescendantPayload, TableCellsGetTheirOwnIds) {
  const Json blocks = MarkdownDocxBlocks("| a | b |\n|---|---|\n| 1 | 2 |");
  const DescendantPayload payload = BuildDocxDescendantPayload(blocks);
  ASSERT_EQ(payload.children_id.size(), 1u);
  ASSERT_EQ(payload.descendants.size(), 9u);  // 4 cells, their 4 text blocks, the table
  std::set<std::string> seen;
  for (size_t i = 0; i < payload.descendants.size(); ++i) {
    const Json& d = payload.descendants[i];
    const std::string id = d.at("block_id");
    EXPECT_TRUE(id.starts_with("tmp_")) << id;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    for (const auto& child : d.value("children", Json::array()))
      EXPECT_TRUE(seen.count(child.get<std::string>())) << "child after its parent: " << child;
    EXPECT_EQ(d.at("block_type"), i % 2 == 0 && i < 8 ? 2 : i < 8 ? 32 : 31) << i;
  }
  EXPECT_EQ(payload.descendants.back()["block_id"], payload.children_id[0]);
  EXPECT_EQ(payload.descendants.back()["children"].size(), 4u);
  EXPECT_FALSE(payload.descendants[0].contains("children"));
}

TEST(DescendantPayload, KeepsGivenIdsAndTopLevelOrder) {
  Json blocks = Json::array({DocxTextBlock("a", 0, "text"), DocxTextBlock("b", 0, "text")});
  blocks[1]["block_id"] = "mine";
  blocks[0]["children"] = Json::array({Json::object(), 5});  // nothing usable
  const DescendantPayload payload = BuildDocxDescendantPayload(blocks);
  ASSERT_EQ(payload.children_id.size(), 2u);
  EXPECT_EQ(payload.children_id[1], "mine");
  EXPECT_FALSE(payload.descendants[0].contains("children"));
  EXPECT_EQ(payload.descendants[0]["block_id"], payload.children_id[0]);
}

}  // namespace
}  // namespace orv::agent::feishuapi
