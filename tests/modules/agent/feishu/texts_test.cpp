/*
 * Checks the text rules that a Feishu message meets on its way in and an answer on its way out,
 * with no platform or database behind them. On the way in, raw content becomes plain text, mention
 * keys become names, and attachments and control commands are recognised; group lines, batches and
 * history are then worded for the prompt. On the way out, the final answer is taken from the
 * blocks, and its form, file names and file types are chosen. The tests share no state, and most
 * are tables whose failures print the input.
 */
#include "modules/agent/feishu/texts.h"

#include <gtest/gtest.h>

#include "platform/core/strings.h"

namespace orv::agent::feishu {
namespace {

TEST(FeishuTexts, MessageContentOfEachType) {
  struct Case {
    std::string type, content, text;
  };
  // Text content that is not JSON is kept as it stands, while an image has no text of its own. In
  // a post the title takes the first line and a link without text shows its address, so "a" and
  // the link "u" give "au". A zh_cn block holding only a picture counts as empty, and en_us is
  // used. Cards yield their values without the keys, joined by spaces, with angle brackets and
  // ampersands escaped as in JSON.
  const Case cases[] = {
      {"text", "not json", "not json"},
      {"text", "", ""},
      {"post", "", ""},
      {"text", R"({"text":"  hi  "})", "hi"},
      {"image", R"({"image_key":"img"})", ""},
      // A post without a language block yields nothing; zh_cn wins unless it is empty.
      {"post", R"({"title":"T","content":[[{"tag":"text","text":"x"}]]})", ""},
      {"post", R"({"zh_cn":{"title":"标题","content":[[{"tag":"text","text":"a"},{"tag":"a","href":"u"}]]},
                   "en_us":{"title":"Title"}})",
       "标题\nau"},
      {"post", R"({"zh_cn":{"content":[[{"tag":"img"}]]},"en_us":{"content":[[{"tag":"at","name":"Ann"}]]}})", "Ann"},
      {"interactive", R"({"elements":[{"tag":"div","text":{"content":"hi"}}]})", "div hi"},
      {"interactive", R"({"header":{"title":"<b>&"}, "n": 3, "ok": true})", "\\u003cb\\u003e\\u0026 3 true"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMessageContent(c.type, c.content).text, c.text) << c.type << " " << c.content;
  EXPECT_EQ(ParseMessageContent("text", "[1]").object, (Json{{"text", "[1]"}})) << "JSON that is no object is text";
}

TEST(FeishuTexts, Mentions) {
  const Json mentions = Json::array({{{"key", "@_user_1"}, {"name", "小助手"}, {"id", {{"open_id", "ou_bot"}}}},
                                     {{"key", "@_user_2"}, {"name", ""}, {"id", {{"open_id", "ou_x"}}}},
                                     {{"key", "@_all"}, {"name", "所有人"}, {"id", {{"user_id", "all"}}}}});
  // The full key has to be replaced before the short one, or "@_user_1" would end up with two @
  // signs. The second mention has an empty name, so its key stays in the text.
  EXPECT_EQ(NormalizeMentions("@_user_1 你好 @_user_2", mentions), "@小助手 你好 @_user_2");
  EXPECT_EQ(NormalizeMentions("_user_1 x", mentions), "@小助手 x") << "the key without its @ too";
  const Json bot = {{"open_id", "ou_bot"}, {"nested", {{"app_bot_id", "b1"}}}, {"name", "x"}};
  // The mention's open id is compared with the ids in the bot's data, including nested ones such
  // as app_bot_id.
  EXPECT_TRUE(IsBotMentioned(mentions, bot));
  EXPECT_FALSE(IsBotMentioned(Json::array({mentions[1]}), bot));
  EXPECT_TRUE(ContainsBotID(bot, "b1"));
  // An empty id matches nothing, so a mention without an open_id, like the one for everyone, does
  // not pass for the bot.
  EXPECT_FALSE(ContainsBotID(bot, ""));
  // Either sign is enough: the words in the text without any mention data, or a mention entry for
  // everyone whatever the text says.
  EXPECT_TRUE(IsAllMentioned(Json::array(), "大家 @所有人 看一下"));
  EXPECT_TRUE(IsAllMentioned(Json::array({mentions[2]}), "x"));
  EXPECT_FALSE(IsAllMentioned(Json::array({mentions[0]}), "@_user_1 x"));
}

TEST(FeishuTexts, Resources) {
  // The type is matched without regard to case.
  auto image = ExtractResourceMessage("IMAGE", Json{{"image_key", "img_1"}});
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["label"], "图片");
  EXPECT_EQ((*image)["resource_type"], "image");
  auto audio = ExtractResourceMessage("audio", Json{{"file_key", "f"}, {"name", "v.opus"}, {"size", 12}});
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)["label"], "语音");
  EXPECT_EQ((*audio)["file_name"], "v.opus");
  EXPECT_EQ((*audio)["size"], 12);
  // Without a file_key there is nothing to download, so a name alone gives no resource. The media
  // type gives none even with a key.
  EXPECT_FALSE(ExtractResourceMessage("file", Json{{"file_name", "x"}}));
  EXPECT_FALSE(ExtractResourceMessage("media", Json{{"file_key", "f"}}));
}

TEST(FeishuTexts, ControlCommands) {
  struct Case {
    std::string text, command, arguments;
    bool found;
  };
  // One leading mention word is skipped, so "@Bot" may stand before a command, but after "@My" the
  // next word is "Bot" and nothing is found. The command comes back in lower case. /compact hands
  // on the whole text in its original case as arguments, while /feishu_auth hands on only what
  // follows it.
  const Case cases[] = {
      {"@Bot /Compact now", "/compact", "/Compact now", true},
      {"@My Bot /clear", "", "", false},
      {"  /clear  ", "/clear", "", true},
      {"/feishu_auth please", "/feishu_auth", "please", true},
      {"/help", "", "", false},
      {"hello /clear", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseControlCommand(c.text);
    EXPECT_EQ(got.found, c.found) << c.text;
    EXPECT_EQ(got.command, c.command) << c.text;
    EXPECT_EQ(got.arguments, c.arguments) << c.text;
  }
}

TEST(FeishuTexts, PromptTexts) {
  // The word for group is added unless the name already ends in it. A blank group name and an
  // empty sender each get a general word.
  EXPECT_EQ(FormatGroupMessage("产品讨论", "客服", "你好"), "产品讨论群的客服: 你好");
  EXPECT_EQ(FormatGroupMessage("研发群", "", "x"), "研发群的群成员: x");
  EXPECT_EQ(FormatGroupMessage(" ", "a", "x"), "飞书群的a: x");
  // Blank messages are dropped before numbering, so "b" is number 2. If only one message is given
  // it is returned trimmed, without the heading.
  EXPECT_EQ(MergeBatchMessages({"a", "  ", "b"}), "用户在飞书中连续发送了多条消息，请合并理解后一次性回复：\n1. a\n2. b");
  EXPECT_EQ(MergeBatchMessages({" one "}), "one");
  EXPECT_EQ(MergeBatchMessages({}), "");

  auto block = [](const char* type, const char* text = "") { return Json{{"type", type}, {"text", text}}; };
  // Only text after the last tool block counts as the answer. Here a tool_result comes last, so
  // "x" and "y" are both passed over.
  EXPECT_EQ(ExtractCompletedText(Json::array({block("text", "x"), block("tool_use"), block("text", "y"), block("tool_result")})),
            "");
  EXPECT_EQ(ExtractCompletedText(Json::array({block("text", "x"), block("tool_result"), block("text", "<think>t</think> y")})),
            "y");
  // Tags match in any case and across line breaks, but one that is never closed stays, so a
  // cut-off answer does not lose its end.
  EXPECT_EQ(StripThinkingMarkup("<THINK>a\nb</think>ok<think>open"), "ok<think>open");
}

TEST(FeishuTexts, HistoryLines) {
  // Compared with each other and not with a fixed text, so the check does not depend on the
  // machine's time zone.
  EXPECT_EQ(HistoryTime(Json("1700000000000")), HistoryTime(Json("1700000000"))) << "milliseconds and seconds agree";
  EXPECT_EQ(HistoryTime(Json("2025-03-07")), "03-07");
  EXPECT_EQ(HistoryTime(Json("2025-03-07T09:05:00+08:00")), "2025-03-07 09:05");
  EXPECT_EQ(HistoryTime(Json("soon")), "soon");
  EXPECT_EQ(HistoryTime(Json()), "");

  // The items run from newest to oldest and the result is turned round. The type and the sender's
  // id each appear under two different keys, and both forms are read. m3 is the message being
  // answered and is left out; ou_2 has no known name, and its picture is shown by a label.
  const Json items = Json::array(
      {{{"message_id", "m3"}, {"msg_type", "text"}, {"body", {{"content", R"({"text":"current"})"}}}},
       {{"message_id", "m2"}, {"msg_type", "image"}, {"body", {{"content", R"({"image_key":"k"})"}}},
        {"sender", {{"id", "ou_2"}}}},
       {{"message_id", "m1"}, {"message_type", "text"}, {"body", {{"content", R"({"text":"早"})"}}},
        {"sender", {{"sender_id", {{"open_id", "ou_1"}}}}}}});
  const std::string text = FormatHistory(items, "m3", Json{{"ou_1", "小王"}});
  EXPECT_EQ(text,
            "以下是该飞书群聊最近的历史消息，仅用于理解上下文，不代表当前用户刚刚发送：\n- 小王: 早\n- 群成员: [图片]");

  Json long_items = Json::array({{{"message_id", "x"}, {"msg_type", "text"},
                                  {"body", {{"content", json::Dump(Json{{"text", std::string(10000, 'a')}})}}}}});
  const std::string cut = FormatHistory(long_items, "", Json::object());
  // The limit of 8000 characters covers the lines after the heading, which is why the heading is
  // cut off before counting.
  EXPECT_EQ(RuneCount(cut.substr(cut.find('\n') + 1)), 8000u);
}

TEST(FeishuTexts, MarkdownRule) {
  struct Case {
    std::string text;
    bool markdown;
  };
  // Markers need a space and some content after them: "- ", "1.x" and "#tag" are plain. Seven #
  // signs are too many for a heading. A table is recognised by a separator row of dashes, so "---
  // | ---" is enough by itself, while a lone "-" beside a bar is not.
  const Case cases[] = {
      {"Hello", false},         {"Title\n===", false}, {"| a | b |\n|---|---|", true}, {"__init__", true},
      {"1. step", true},        {"- ", false},         {"1.x", false},                 {"## 标题", true},
      {"####### x", false},     {"> quote", true},     {"```\ncode\n```", true},       {"see [a](b)", true},
      {"a | -", false},         {"--- | ---", true},   {"- [ ] todo", true},           {"#tag", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldSendAsMarkdownCard(c.text), c.markdown) << c.text;
}

TEST(FeishuTexts, FileNames) {
  struct Case {
    std::string name, kind, id, want;
  };
  // A name that is empty or only dots and spaces is replaced by the kind and the end of the
  // message id, or by "file" when the id has no usable characters. Path separators and colons
  // become underscores, a leading dot is dropped, and a missing extension is added by kind.
  const Case cases[] = {
      {"", "image", "om_x-c2d8e4b1", "飞书image_c2d8e4b1.png"},
      {"a/b:c.txt", "file", "m", "a_b_c.txt"},
      {".env", "file", "m", "env.txt"},
      {"voice", "audio", "m", "voice.opus"},
      {" .. ", "media", "!!", "飞书media_file.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFilename(c.name, c.kind, c.id), c.want) << c.name;
  // The part before the extension is cut to 160 characters and ".pdf" adds 4, so a long name keeps
  // its type.
  EXPECT_EQ(RuneCount(SafeFilename(std::string(200, 'x') + ".pdf", "file", "m")), 164u);

  // Only the last extension counts, in any case: "a.tar.gz" is judged by gz, which has no type of
  // its own and becomes "stream". A dot in a folder name is not taken for an extension.
  const std::pair<std::string, std::string> types[] = {
      {"/a/b.OGG", "opus"}, {"x.DOCX", "doc"}, {"t.csv", "xls"},   {"a.tar.gz", "stream"},
      {"dir.v2/file", "stream"}, {"s.pptx", "ppt"}, {"m.mp4", "mp4"}, {"r.pdf", "pdf"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(DirectFileType(path), type) << path;
}

TEST(FeishuTexts, CompactDurations) {
  using namespace std::chrono;
  // The unit follows the size of the value, and a fraction appears only where there is one: 1500
  // ms is 1.5s, while 123 s splits into 2 minutes and 3 seconds.
  EXPECT_EQ(CompactDuration(milliseconds(320)), "320ms");
  EXPECT_EQ(CompactDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(CompactDuration(nanoseconds(83200)), "83.2µs");
  EXPECT_EQ(CompactDuration(seconds(32)), "32s");
  EXPECT_EQ(CompactDuration(seconds(123)), "2m3s");
}

}  // namespace
}  // namespace orv::agent::feishu
