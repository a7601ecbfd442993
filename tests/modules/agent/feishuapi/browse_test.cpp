/*
 * Pins how the Feishu API catalogue is searched, paged and looked up, calling the functions
 * directly with no server or shared state. A search splits its keyword into terms and puts the
 * entries matching most of them first, so the term tests explain the search results. The totals
 * are those of the built-in catalogue, and adding or removing an entry there changes the numbers
 * here.
 */
#include "modules/agent/feishuapi/browse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace orv::agent::feishuapi {
namespace {

TEST(SearchTermsTest, Keywords) {
  // Order counts: each query word comes first and its synonyms follow, so "sheets" opens the first
  // ten places and "写入" the last five.
  EXPECT_EQ(SearchTerms("sheets 写入"),
            (std::vector<std::string>{"sheets", "电子表格", "表格", "工作表", "单元格", "sheet", "spreadsheet",
                                      "spreadsheets", "cell", "range", "写入", "write", "update", "append", "values"}));
  auto terms = SearchTerms("创建多维表格记录");
  // Text without spaces stays whole as the first term, and known words inside it add theirs. The
  // size check is needed beside the set below, which would hide a duplicate.
  ASSERT_EQ(terms.size(), 11u);
  EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()),
            (std::set<std::string>{"创建多维表格记录", "创建", "create", "add", "new", "新增", "bitable", "多维表格",
                                   "记录", "sheets", "表格"}));
  EXPECT_EQ(terms[0], "创建多维表格记录");
  EXPECT_TRUE(SearchTerms("  ").empty());
  EXPECT_TRUE(SearchTerms(",，").empty());
  // An alias names its module in any letter case.
  auto upper = SearchTerms("Base");
  EXPECT_NE(std::find(upper.begin(), upper.end(), "bitable"), upper.end());
}

TEST(SearchAPIsTest, EdgeCases) {
  Json all = SearchAPIs("", "", 100);
  EXPECT_TRUE(all["terms"].is_null());
  EXPECT_EQ(all["total"], 169);
  EXPECT_EQ(all["count"], 100);
  EXPECT_EQ(all["items"][0]["module"], "approval");
  EXPECT_FALSE(all["items"][0].contains("matched_terms"));

  // Separators alone are not an empty keyword: the terms are [] instead of null, and nothing
  // matches instead of all 169.
  Json separators = SearchAPIs(",，", "", 20);
  EXPECT_EQ(separators["terms"], Json::array());
  EXPECT_EQ(separators["total"], 0);
  EXPECT_EQ(separators["items"], Json::array());

  EXPECT_EQ(SearchAPIs("", "Sheets", 20)["total"], 0);  // module filters compare exactly
  EXPECT_EQ(SearchAPIs("", "sheets", 20)["total"], 16);

  // A limit out of range becomes 20, not the nearest bound, while total still counts the matches
  // beyond the cut.
  for (int limit : {0, 101, -3}) {
    Json r = SearchAPIs("create", "", limit);
    EXPECT_EQ(r["count"], 20) << limit;
    EXPECT_GT(r["total"].get<int>(), 20) << limit;
  }

  // Most matched terms first: a sheets write finds the value writers on top.
  Json writes = SearchAPIs("sheets 写入", "", 5);
  EXPECT_EQ(writes["items"][0]["module"], "sheets");
  const auto& first = writes["items"][0]["matched_terms"];
  EXPECT_GE(first.size(), writes["items"][4]["matched_terms"].size());
}

TEST(ListModuleAPIsTest, Paging) {
  Json fixed = ListModuleAPIs("sheets", 0, 500, "");
  EXPECT_EQ(fixed["page"], 1);
  EXPECT_EQ(fixed["page_size"], 20);
  EXPECT_EQ(fixed["total"], 16);
  EXPECT_EQ(fixed["items"].size(), 16u);
  // 36 entries at 20 a page leave 16 for the second. The module name is trimmed, though its letter
  // case must match.
  Json second = ListModuleAPIs(" bitable ", 2, 20, "");
  EXPECT_EQ(second["module"], "bitable");
  EXPECT_EQ(second["items"].size(), 16u);
  EXPECT_EQ(second["items"][0]["name"], "lark_bitable_record_batch_create");
  Json beyond = ListModuleAPIs("bitable", 9, 20, "");
  EXPECT_EQ(beyond["items"], Json::array());
  EXPECT_EQ(beyond["total"], 36);
  // Computing (page - 1) * 100 for this page would overflow 64 bits, yet the result must be an
  // empty page.
  EXPECT_EQ(ListModuleAPIs("bitable", INT64_MAX, 100, "")["items"], Json::array());
  EXPECT_EQ(ListModuleAPIs("Sheets", 1, 20, "")["total"], 0);
  // The filter is one substring, not split into terms.
  EXPECT_EQ(ListModuleAPIs("sheets", 1, 20, "values_batch")["total"], 2);
  EXPECT_EQ(ListModuleAPIs("sheets", 1, 20, "values batch")["total"], 0);
}

TEST(ListModulesTest, Filters) {
  Json all = ListModules("");
  EXPECT_EQ(all["total"], 12);
  EXPECT_EQ(all["count"], 12);
  EXPECT_EQ(all["modules"][0]["module"], "approval");
  EXPECT_EQ(all["modules"][11]["module"], "wiki");
  EXPECT_EQ(all["modules"][1]["api_count"], 36);
  Json approval = ListModules(" 审批 ");
  ASSERT_EQ(approval["modules"].size(), 1u);
  EXPECT_EQ(approval["modules"][0]["name"], "飞书审批");
  EXPECT_EQ(approval["modules"][0]["aliases"], Json({"审批", "approval"}));
  EXPECT_EQ(ListModules("nothing-like-this")["modules"], Json::array());
}

TEST(DocumentationTest, Lookup) {
  auto call = Documentation("lark_call_openapi");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], "");
  EXPECT_TRUE((*call)["token_types"].is_null());
  EXPECT_TRUE((*call)["input_schema"]["properties"].contains("api_name"));
  // Tool names are not trimmed, unlike module names and module filters.
  EXPECT_FALSE(Documentation(" lark_call_openapi"));
  auto values = Documentation("lark_sheets_values_get");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["token_types"], Json({"tenant", "user"}));
}

}  // namespace
}  // namespace orv::agent::feishuapi
