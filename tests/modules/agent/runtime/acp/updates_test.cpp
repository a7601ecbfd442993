/*
 * Feeds hand-written JSON to the functions that translate between an external agent's messages and
 * the shapes used here, and compares what comes back. No agent, server or session is started, so
 * each case depends only on its own input. The cases cover tool calls and their results, the
 * closing text of a reply, questions with the way their answers travel back, and model selectors.
 */
#include <gtest/gtest.h>

#include "modules/agent/runtime/acp/config_options.h"
#include "modules/agent/runtime/acp/questions.h"
#include "modules/agent/runtime/acp/updates.h"

namespace orv::agent::acp {
namespace {

// Sorts the keys before dumping, so that two values differing only in key order compare equal.
std::string Sorted(const Json& v) { return json::Dump(json::SortedKeys(v)); }

TEST(AcpUpdates, ToolNamesFromKindAndInput) {
  struct Case {
    std::string kind;
    Json input;
    std::string name, normalised;
  } cases[] = {
      {"execute", Json::object(), "Bash", "execute"},
      {" FETCH ", Json::object(), "WebFetch", "fetch"},
      {"teleport", Json::object(), "Other", "other"},
      {"", Json{{"command", "ls"}}, "Bash", "execute"},
      {"", Json::object(), "Other", "other"},
      {"edit", Json{{"path", " XD://MCP__srv/res"}}, "Read", "read"},
      {"read", Json{{"path", "xd://mcp__srv/res"}, {"content", "x"}}, "Other", "other"},
  };
  for (const auto& c : cases) {
    ToolName t = NormalizeACPTool(c.kind, "title", c.input);
    EXPECT_EQ(t.name, c.name) << c.kind << json::Dump(c.input);
    EXPECT_EQ(t.kind, c.normalised) << c.kind;
  }
}

TEST(AcpUpdates, ToolResultTextAndImageExtensions) {
  auto item = [](const std::string& text) { return Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", text}}}}; };
  // Text items are joined with a newline and the diff is skipped. With no items, rawOutput is
  // dumped as JSON; a null that is present gives "null", while an absent one gives an empty
  // string.
  EXPECT_EQ(ToolResultText(Json{{"content", Json::array({item("a"), Json{{"type", "diff"}}, item("b")})}}), "a\nb");
  EXPECT_EQ(ToolResultText(Json{{"content", Json::array()}, {"rawOutput", Json{{"k", 1}}}}), R"({"k":1})");
  EXPECT_EQ(ToolResultText(Json{{"rawOutput", nullptr}}), "null");
  EXPECT_EQ(ToolResultText(Json::object()), "");

  // The MIME type wins over the path, and a path's extension is lower-cased. The dot may sit
  // outside the last path component: /tmp/a.png/b still gives .png.
  EXPECT_EQ(ImageExtension("image/jpeg", ""), ".jpg");
  EXPECT_EQ(ImageExtension("", "/tmp/a.JPEG"), ".jpeg");
  EXPECT_EQ(ImageExtension("image/png", "/tmp/a.bmp"), ".png");
  EXPECT_EQ(ImageExtension("", "/tmp/a.png/b"), ".png");
  EXPECT_EQ(SafeFileName("call:1/2"), "call_1_2");
}

TEST(AcpUpdates, FinalMarkerOnlyWhenNoTextFollowsTheLastTool) {
  auto text = [](const std::string& t) { return Json{{"type", "text"}, {"text", t}}; };
  const Json tool = Json{{"type", "tool_result"}, {"tool_call_id", "t"}, {"tool_result", ""}};
  // Blank text after the last tool counts as no text, but its block is reused: the marker is
  // appended to the two spaces instead of becoming a new block.
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {Json::array(), Json::array({text("已结束本轮回复")})},
      {Json::array({text("a"), tool}), Json::array({text("a"), tool, text("已结束本轮回复")})},
      {Json::array({tool, text("  ")}), Json::array({tool, text("  已结束本轮回复")})},
      {Json::array({tool, text("done")}), Json::array({tool, text("done")})},
  };
  for (auto& c : cases) {
    Json blocks = c.in;
    EnsureACPFinalContent(blocks);
    EXPECT_EQ(Sorted(blocks), Sorted(c.out));
  }
}

Json PermissionOptions() {
  return Json::array({Json{{"optionId", "o1"}, {"kind", "allow_once"}, {"name", "Yes - once"}},
                      Json{{"optionId", "r1"}, {"kind", "reject_once"}, {"name", "No"}},
                      Json{{"optionId", "o2"}, {"kind", "allow_always"}, {"name", "Always"}}});
}

TEST(AcpQuestions, PermissionQuestionsAndTheirAnswers) {
  Json call = {{"toolCallId", "x"},
               {"rawInput", Json{{"questions", Json::array({Json{{"question", "Pick?"}, {"options", Json::array({"A", "B", "C"})},
                                                                 {"multiSelect", true}},
                                                            Json{{"text", " "}}})}}}};
  auto list = NormalizePermissionQuestion(call, PermissionOptions());
  ASSERT_TRUE(list);
  const Json& q = (*list)["questions"];
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["id"], "question_1");
  EXPECT_EQ(q[0]["header"], "问题 1");
  EXPECT_EQ(q[0]["multiSelect"], false);
  EXPECT_EQ(q[0]["options"][1]["value"], "B");

  // Answers map to the allowing options by position, passing over the reject option: A is o1, B is
  // o2, and C has no partner and yields an empty id. An answer can also match an option's name:
  // Yes finds "Yes - once", but yes does not, as case counts.
  struct Case {
    Json answer;
    std::string option;
  } cases[] = {{"A", "o1"}, {"B", "o2"}, {"C", ""}, {"Yes", "o1"}, {"yes", ""}, {Json::array({"B"}), "o2"}};
  for (const auto& c : cases)
    EXPECT_EQ(ChooseQuestionOption(*list, "question_1", PermissionOptions(), Json{{"question_1", c.answer}}), c.option)
        << json::Dump(c.answer);

  EXPECT_FALSE(NormalizePermissionQuestion(Json{{"title", "Run"}, {"rawInput", Json{{"question", "?"}}}}, PermissionOptions()));
  Json clarify = {{"title", "Clarify scope"}, {"rawInput", Json{{"question", "Which?"}}},
                  {"content", Json::array({Json{{"content", Json{{"text", " 范围 "}}}}})}};
  EXPECT_EQ((*NormalizePermissionQuestion(clarify, PermissionOptions()))["questions"][0]["header"], "范围");
  EXPECT_EQ(ChoosePermissionOption(PermissionOptions(), true), "o1");
  EXPECT_EQ(ChoosePermissionOption(PermissionOptions(), false), "r1");
  // With no reject option on offer, a refusal yields an empty id rather than falling back to the
  // allowing one.
  EXPECT_EQ(ChoosePermissionOption(Json::array({Json{{"optionId", "o"}, {"kind", "allow_once"}}}), false), "");
}

TEST(AcpQuestions, FormsAndTheirTypedAnswers) {
  Json schema = {{"type", "object"},
                 {"required", Json::array({"b"})},
                 {"properties", Json{{"b", Json{{"type", "integer"}}}, {"a", Json{{"type", "boolean"}}}}}};
  auto list = NormalizeElicitationQuestions(Json{{"message", "补充"}}, schema);
  ASSERT_TRUE(list);
  const Json& q = (*list)["questions"];
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["id"], "a");
  EXPECT_EQ(q[0]["question"], "a");
  EXPECT_EQ(q[0]["options"][0]["label"], "是");
  EXPECT_EQ(q[1]["required"], true);
  // Answers arrive as strings and take the type their property declares: "42" becomes 42 and
  // "true" becomes true. A field the schema lacks passes through, and text that does not fit, such
  // as 4.5 for an integer, stays a string.
  Json content = CoerceElicitationAnswers(schema, Json{{"b", "42"}, {"a", "true"}, {"other", "x"}});
  EXPECT_EQ(Sorted(content), R"({"a":true,"b":42,"other":"x"})");
  EXPECT_EQ(CoerceElicitationAnswers(schema, Json{{"b", "4.5"}})["b"], "4.5");

  EXPECT_EQ(NormalizeElicitationQuestions(Json::object(), Json{{"type", "array"}}).error().message,
            "ACP elicitation 仅支持 object 表单");
  EXPECT_EQ(NormalizeElicitationQuestions(Json::object(), Json{{"type", "object"}}).error().message,
            "ACP elicitation 表单没有可填写字段");
  // Numbers are written with six significant digits: 123456 just fits, while 1e6 would need seven
  // and switches to an exponent.
  EXPECT_EQ(TextForm(Json(1e6)), "1e+06");
  EXPECT_EQ(TextForm(Json(123456.0)), "123456");
  EXPECT_EQ(TextForm(Json(0.00001)), "1e-05");
}

TEST(AcpConfigOptions, ModelStateBecomesSelectors) {
  // The two ids are one model with and without a suffix, so they fold into a single entry, m, plus
  // a thinking selector; the current id is read as m with thinking on.
  Json state = {{"currentModelId", "m,thinking"},
                {"availableModels", Json::array({Json{{"modelId", "m"}, {"name", "M"}},
                                                 Json{{"modelId", "m,thinking"}, {"name", "M (thinking)"}}})}};
  ConfigOptions o = SessionConfigOptions(Json{{"models", state}}, Json::object());
  EXPECT_EQ(o.source, "model_state");
  ASSERT_EQ(o.options.size(), 2u);
  EXPECT_EQ(o.options[0]["currentValue"], "m");
  EXPECT_EQ(o.options[0]["options"].size(), 1u);
  EXPECT_EQ(o.options[1]["id"], "thinking");
  EXPECT_EQ(o.options[1]["currentValue"], "on");
  EXPECT_EQ(ConfigOptionValue(o.options, "model"), "m");
  EXPECT_EQ(ConfigOptionValue(Json::array(), "model"), "");
  EXPECT_EQ(SessionConfigOptions(Json::object(), Json::object()).source, "");
}

}  // namespace
}  // namespace orv::agent::acp
