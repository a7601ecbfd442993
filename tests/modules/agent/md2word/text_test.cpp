// The export's pure text work: file names, Markdown, the style-sheet readers, tag edits, the
// Word HTML document and the normalisation for Word.
#include <gtest/gtest.h>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/templates.h"

namespace orv::agent::md2word {
namespace {

// Reads out the cleaning order: forbidden characters become underscores and a run collapses into
// one, so "a//\\b" gives "a_b". Underscores, dots and spaces at the ends are then trimmed, so the
// one left by the "?" in "a/b:c?" is gone as well.
TEST(SanitizeFilename, FoldsTrimsAndCutsAtWholeCharacters) {
  const std::string long_ascii(100, 'a');
  // 27 three-byte characters are 81 bytes: the cut keeps 26 of them (78 bytes), never a half.
  std::string long_cjk;
  for (int i = 0; i < 27; ++i) long_cjk += "报";
  // The fallback counts only when nothing survives the trimming: " .. . " is reduced to nothing
  // and yields "document", while "__x__" keeps its x and never needs its empty fallback.
  struct Case {
    std::string name, fallback, want;
  } cases[] = {
      {"a/b:c?", "document", "a_b_c"},
      {"a//\\b", "document", "a_b"},
      {" .. . ", "document", "document"},
      {"__x__", "", "x"},
      {"", "", "document"},
      {"周报 1", "document", "周报 1"},
      {long_ascii, "document", std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.name, c.fallback), c.want) << c.name;
  const std::string cut = SanitizeFilename(long_cjk, "document");
  EXPECT_EQ(cut.size(), 78u);
  // The size alone would accept 78 wrong bytes; this shows that the result is the untouched start
  // of the name.
  EXPECT_EQ(cut, long_cjk.substr(0, 78));
}

TEST(Escaping, EveryCharacterOnceAndPercentEncoding) {
  // Escaping does not look for existing references, so "&amp;" becomes "&amp;amp;". Calling it
  // twice on the same text would therefore change what the reader sees.
  EXPECT_EQ(HtmlEscape("<a href='x'>&amp;\"</a>"), "&lt;a href=&#x27;x&#x27;&gt;&amp;amp;&quot;&lt;/a&gt;");
  // Quotes pass through here, so this variant suits text between tags but not a quoted attribute
  // value.
  EXPECT_EQ(HtmlEscapeUnquote("<'\"&>"), "&lt;'\"&amp;&gt;");
  // Encoding works on UTF-8 bytes, three escapes for each of these Chinese characters. A space
  // becomes "%20" rather than "+", and a literal "+" must become "%2B".
  EXPECT_EQ(PercentEncode("周报 1.docx"), "%E5%91%A8%E6%8A%A5%201.docx");
  EXPECT_EQ(PercentEncode("a-b_c~d+e"), "a-b_c~d%2Be");
}

TEST(SimpleMarkdownToHTML, LineRules) {
  // The cases also pin what stays plain: numbered lines and bold markers are not converted, and a
  // table header with its separator but no data row falls back to a paragraph. An unclosed fence
  // runs to the end of the text, code keeps its indentation but loses the language name, and text
  // after an image on the same line is dropped.
  struct Case {
    std::string md, html;
  } cases[] = {
      {"# Title", "<h1>Title</h1>"},
      {"a\nb\n\nc", "<p>a b</p>\n<p>c</p>"},
      {"```go\n  x := 1\n\ty\n```", "<pre><code>  x := 1\n\ty</code></pre>"},
      {"text\n```\nopen fence", "<p>text</p>\n<pre><code>open fence</code></pre>"},
      {"1. one", "<p>1. one</p>"},
      {"+ plus\n* star\n- dash\nafter", "<ul><li>plus</li><li>star</li><li>dash</li></ul>\n<p>after</p>"},
      {"a **bold** word", "<p>a **bold** word</p>"},
      {"| a | b |\n| --- | :---: |\n| 1 | 2 |",
       "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"},
      {"| a |\n| --- |", "<p>| a | | --- |</p>"},
      {"x < y & &amp;", "<p>x &lt; y &amp; &amp;amp;</p>"},
      {"![alt \"q\"](img/a.png) trailing", "<p><img src=\"img/a.png\" alt=\"alt &quot;q&quot;\"></p>"},
      {"## Two\r\npara\r\n", "<h2>Two</h2>\n<p>para</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleMarkdownToHTML(c.md), c.html) << c.md;
}

TEST(CssReaders, FirstBlockLengthsAndNumbers) {
  // The search stops at the first block whose selector ends in the tag right before the brace, so
  // the later "p" block with its two margins is neither read nor merged.
  auto p = ParseFirstCSSBlock("td p, .x { text-indent: 0 }\nli p { color: red }\np { margin: 1pt; MARGIN: 2pt; x }", "p");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"color", "red"}})) << "\"li p {\" counts, \"td p,\" does not";
  // Tag names match without regard to case. Declarations lacking a colon, a name or a value are
  // skipped, and the good one before them survives.
  EXPECT_EQ(ParseFirstCSSBlock("P{margin:2pt;bad;:x;y:}", "p"), (std::map<std::string, std::string>{{"margin", "2pt"}}));
  EXPECT_TRUE(ParseFirstCSSBlock("body{}", "p").empty());

  // A twip is a twentieth of a point, 1440 to the inch: 0.5cm is 0.5 / 2.54 * 1440 = 283.46,
  // giving 283, and 10px at 96 per inch is 7.5pt, giving 150. A bare number counts as points.
  // Zero, negative and relative lengths give no value, which lets a caller try another property.
  struct Length {
    std::string text;
    std::optional<int> twips;
  } lengths[] = {{"0.5cm", 283}, {"0.5in", 720}, {"10px", 150}, {"12", 240}, {" 10PT ", 200}, {"5mm", 283},
                 {"0pt", std::nullopt}, {"-5pt", std::nullopt}, {"1em", std::nullopt}, {"", std::nullopt}};
  for (const auto& l : lengths) EXPECT_EQ(ParseCSSLengthToTwips(l.text), l.twips) << l.text;

  // Unlike the C function of similar name, the whole text has to be a plain decimal: "1.5x" and
  // "1e3" give 0 instead of the number they start with. Zero thus stands for both a real zero and
  // unreadable text.
  struct Number {
    std::string text;
    double value;
  } numbers[] = {{"1.", 1}, {".5", 0.5}, {"", 0}, {"-", 0}, {"+2.25", 2.25}, {"-3", -3}, {"1e3", 0}, {"1.5x", 0}};
  for (const auto& n : numbers) EXPECT_DOUBLE_EQ(Atof(n.text), n.value) << n.text;
}

TEST(CssReaders, LineSpacingAndTableMargin) {
  // The unit is 240 to a single line: 1.15 gives 276 and 150% gives 360. A "p" rule wins over
  // "body". A fixed length such as 24pt is no multiple and gives 0, meaning no spacing was found,
  // so the tiny 0.001 (0.24 units) is raised to 1 to stay distinct from that.
  struct Case {
    std::string css;
    int line;
  } lines[] = {{"p { line-height: 150% }", 360},  {"p { line-height: 1.5倍 }", 360}, {"body { line-height: 1.15 }", 276},
               {"p { line-height: 24pt }", 0},    {"p { line-height: 0.001 }", 1},   {"h1 { color: red }", 0},
               {"body { line-height: 2 } p { line-height: 1 }", 240},
               // Beyond what Word holds (132 lines) the value counts as unreadable.
               {"p { line-height: 132 }", 31680}, {"p { line-height: 13201% }", 0},
               {"p { line-height: 1" + std::string(40, '5') + "0% }", 0}, {"p { line-height: 1" + std::string(400, '0') + " }", 0}};
  for (const auto& c : lines) EXPECT_EQ(ExtractWordLineSpacing(c.css), c.line) << c.css;
  EXPECT_EQ(ExtractWordLineSpacing(BuiltinTemplateCSS()), 360);

  // "margin-top" is tried first, then the first value of "margin". A zero "margin-top" counts as
  // not found, so "margin-top: 0pt; margin: 12pt" gives 12 * 20 = 240. The 400-digit value exceeds
  // the range of a double, so the limit has to hold before any conversion to int.
  struct Margin {
    std::string css;
    int twips;
  } margins[] = {{"table { margin-top: 0.5cm }", 283}, {"table { margin: 10pt 0 }", 200},
                 {"table { margin-top: 0pt; margin: 12pt }", 240}, {"table { margin: -5pt }", 0}, {"p{}", 0},
                 // Beyond 22 inches a length is unreadable: the next candidate, else none.
                 {"table { margin-top: 22in }", 31680}, {"table { margin-top: 23in; margin: 10pt }", 200},
                 {"table { margin: 1" + std::string(30, '0') + "in }", 0}, {"table { margin: 1" + std::string(400, '0') + "pt }", 0}};
  for (const auto& m : margins) EXPECT_EQ(ExtractWordTableMarginBefore(m.css), m.twips) << m.css;
  EXPECT_EQ(ExtractWordTableMarginBefore(BuiltinTemplateCSS()), 200);
}

TEST(TagEdits, EnsureAttrAndAppendStyle) {
  // The calls run while the array is built and the loop only compares. An attribute already
  // present is kept whatever its case or spacing, an unterminated tag comes back unchanged, and a
  // self-closing slash stays last. An added style goes inside the existing quotes, of either kind,
  // after one trailing semicolon is taken off, which is why "color:red; ;" keeps its inner one.
  struct Case {
    std::string got, want;
  } cases[] = {
      {EnsureAttr("<img src=\"a\">", "width", "605"), "<img src=\"a\" width=\"605\">"},
      {EnsureAttr("<img WIDTH = \"300\">", "width", "605"), "<img WIDTH = \"300\">"},
      {EnsureAttr("<br/>", "class", "x"), "<br class=\"x\"/>"},
      {EnsureAttr("<img //>", "a", "1"), "<img  a=\"1\"/>"},
      {EnsureAttr("<img", "a", "1"), "<img"},
      {AppendOrCreateStyleAttr("<p style=\"color:red; ;\">", "x: 1"), "<p style=\"color:red; ; x: 1\">"},
      {AppendOrCreateStyleAttr("<p style='a:1;'>", "b: 2"), "<p style='a:1; b: 2'>"},
      {AppendOrCreateStyleAttr("<p style=\"\">", "b: 2"), "<p style=\"b: 2\">"},
      {AppendOrCreateStyleAttr("<img src=\"a\" />", "b: 2"), "<img src=\"a\"  style=\"b: 2\"/>"},
      {AppendOrCreateStyleAttr("<p>", ""), "<p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WordHtml, ImagesAndTables) {
  // The width attribute survives, while the appended style limits the picture to the 16.0cm that
  // tables are given too.
  EXPECT_EQ(AddWordImageAttrs("<img width=\"300\" src=\"a.png\">"),
            "<br><img width=\"300\" src=\"a.png\" style=\"display: block; max-width: 16.0cm; width: auto; height: auto; "
            "margin-top: 8pt; margin-bottom: 8pt\"><br>");

  auto [html, borderless] = AddWordTableAttrs(
      "<table><tr><td>1</td></tr></table><table class=\"no-border\"></table><table style=\"width:100%\" border=\"2\">"
      "</table><table class=\"signature-block\"></table><table style=\"table-layout:auto\"></table>");
  // Tables are numbered from 1 in document order. The second and fourth are borderless through
  // their class, the fifth through "table-layout:auto"; the numbers let later steps find them
  // again.
  EXPECT_EQ(borderless, (std::set<int>{2, 4, 5}));
  EXPECT_NE(html.find("<table cellspacing=\"0\" border=\"1\" cellpadding=\"0\" width=\"16.0cm\" style=\"width: 16.0cm; "
                      "border-collapse: collapse; table-layout: fixed\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<table class=\"no-border\" cellspacing=\"0\" data-md2word-borderless=\"true\" border=\"0\" "
                      "cellpadding=\"0\" style=\"border: none; border-collapse: collapse\">"),
            std::string::npos)
      << html;
  // The new declarations go after the author's, and in CSS the later one wins, so 16.0cm overrides
  // the 100%.
  EXPECT_NE(html.find("style=\"width:100%; width: 16.0cm; border-collapse: collapse; table-layout: fixed\" "
                      "border=\"2\" cellspacing=\"0\" cellpadding=\"0\" width=\"16.0cm\""),
            std::string::npos)
      << "an existing border stays: " << html;
}

TEST(WordHtml, BodyParagraphStyles) {
  const std::string s =
      "font-family: \"宋体\"; font-size: 12pt; line-height: 1.5; text-indent: 2em; margin: 8pt 0";
  EXPECT_EQ(BuildBodyParagraphInlineStyle(BuiltinTemplateCSS()), s);
  // The "p" rule is laid over "body": its 11pt replaces 10pt, while the colour is inherited from
  // "body". The output order is fixed and does not follow the style sheet.
  EXPECT_EQ(BuildBodyParagraphInlineStyle("body{color:#111;font-size:10pt} p{font-size:11pt}"),
            "font-size: 11pt; color: #111");

  // Paragraphs inside a table cell keep their own style, since a body indent or margin would
  // distort the cell. The text goes through an HTML parser and is written anew, hence the added
  // html, head, body and tbody elements and the quotes as "&#34;".
  const std::string styled = *InlineBodyParagraphStyles(
      "<p>top</p><table><tr><td><p style=\"x:1\">cell</p></td></tr></table><p style=\"color:red; \">own</p>",
      BuiltinTemplateCSS());
  EXPECT_EQ(styled,
            "<html><head></head><body><p style=\"font-family: &#34;宋体&#34;; font-size: 12pt; line-height: 1.5; "
            "text-indent: 2em; margin: 8pt 0\">top</p><table><tbody><tr><td><p style=\"x:1\">cell</p></td></tr>"
            "</tbody></table><p style=\"color:red; " + std::string("font-family: &#34;宋体&#34;; font-size: 12pt; ") +
                "line-height: 1.5; text-indent: 2em; margin: 8pt 0\">own</p></body></html>");
  EXPECT_EQ(*InlineParagraphStyles("<p>a<br>b<img src=x></p>", "c: 1"),
            "<html><head></head><body><p style=\"c: 1\">a<br/>b<img src=\"x\"/></p></body></html>");

  const std::string untouched = "<p>a &amp; b</p><h1>x</h1>";
  EXPECT_EQ(*InlineBodyParagraphStyles(untouched, "h1 { color: red }"), untouched) << "no body or p rule: not re-rendered";
}

TEST(WordHtml, Document) {
  const WordDocument doc = *BuildWordCompatibleHTML("<html><body><p>only</p></body></html><p>outside</p>",
                                                     "h1{color:red}", "a<b", "", {});
  EXPECT_NE(doc.html.find("<title>a&lt;b</title>"), std::string::npos);
  // The style sheet has no "body" or "p" rule, so this margin is the default that
  // NormalizeWordHTML gives a paragraph without one.
  EXPECT_NE(doc.html.find("<p style=\"margin:8pt 0;\">only</p>"), std::string::npos) << doc.html;
  // Only the content of the body element is taken over; whatever follows its end tag is dropped.
  EXPECT_EQ(doc.html.find("outside"), std::string::npos);
  EXPECT_TRUE(doc.html.starts_with("<!DOCTYPE html>\n<html xmlns:o=\"urn:schemas-microsoft-com:office:office\""));
  EXPECT_NE(doc.html.find("width: 16.0cm;"), std::string::npos);
  EXPECT_NE(doc.html.find("<style>\nh1{color:red}\n    </style>"), std::string::npos);
  EXPECT_NE(doc.html.find("<w:View>Print</w:View>"), std::string::npos);
  EXPECT_TRUE(doc.html.ends_with("</html>\n"));
  // A bare fragment without a body element is accepted, and an empty title becomes "document".
  EXPECT_NE(BuildWordCompatibleHTML("x", "", "", "", {})->html.find("<title>document</title>"), std::string::npos);
}

// Text is written with "&", "<" and ">" escaped only: a no-break space of the content (as the
// character or as a reference) comes out as the character, with the paragraph-style pass and
// without it, and only the fixed markup (list markers, check boxes, rules, page breaks) writes
// "&nbsp;".
TEST(WordHtml, OnlyTheFixedMarkupWritesNbsp) {
  // The empty sheet skips the paragraph-style pass and the "p" rule triggers it, so both routes
  // must give the same text.
  for (const char* css : {"", "p { color: red }"}) {
    const WordDocument doc = *BuildWordCompatibleHTML(
        "<ul><li>a</li></ul><ul class=\"contains-task-list\"><li><input type=\"checkbox\" checked>t</li></ul><hr>"
        "<div class=\"page-break\"></div><p>b&nbsp;c\u00a0d <span>e\u00a0f</span> \U0010FFFDg</p>",
        css, "t", "", {});
    size_t entities = 0;
    for (size_t at = doc.html.find("&nbsp;"); at != std::string::npos; at = doc.html.find("&nbsp;", at + 1)) ++entities;
    // One each for the bullet, the check box, the rule and the page break. A no-break space of the
    // content written as a reference would raise the count.
    EXPECT_EQ(entities, 4u) << css << ": " << doc.html;
    EXPECT_NE(doc.html.find("•&nbsp;</span>a"), std::string::npos) << css << ": " << doc.html;
    EXPECT_NE(doc.html.find("☑&nbsp;</span>"), std::string::npos) << css << ": " << doc.html;
    // U+10FFFD, a private-use character placed before the "g" in the input, does not reach the
    // output.
    EXPECT_NE(doc.html.find("b\u00a0c\u00a0d <span>e\u00a0f</span> g"), std::string::npos) << css << ": " << doc.html;
  }
}

TEST(NormalizeWordHTML, Rewrites) {
  // Each nesting level adds 18pt of left margin, so an item in a list within a list gets 36pt.
  // Lists become plain paragraphs whose marker is ordinary text.
  const std::string item18 = "<p style=\"margin:4pt 0 4pt 18pt;text-indent:0;\">";
  const std::string item36 = "<p style=\"margin:4pt 0 4pt 36pt;text-indent:0;\">";
  auto marker = [](const std::string& m) { return "<span style=\"font-family:宋体;\">" + m + "&nbsp;</span>"; };
  const std::string box_on = "<span style=\"font-family:宋体;\">☑&nbsp;</span>";
  const std::string box_off = "<span style=\"font-family:宋体;\">☐&nbsp;</span>";
  const std::string code_block =
      "<pre style=\"margin:10pt 0;padding:10pt;border:1px solid #d1d5db;background-color:#f8fafc;font-family:Consolas, "
      "Courier New, monospace;font-size:10.5pt;white-space:pre-wrap;word-wrap:break-word;\">";
  const std::string inline_code =
      "<code style=\"background-color:#f3f4f6;color:#111827;font-family:Consolas, Courier New, "
      "monospace;font-size:10.5pt;padding:1pt 3pt;\">";
  const std::string page_break = "<p style=\"page-break-before:always;margin:0;text-indent:0;\">&nbsp;</p>";
  // Numbering ignores "start" and is kept per list: the nested list begins at 1 and the outer one
  // resumes at 2. A check box replaces the bullet, an item outside a list gets no marker, and
  // unclosed items get no invented end tag. A page-break div loses its own end tag, found by
  // counting nested divs, so inner divs and surplus end tags remain. Only a code element directly
  // after "pre" goes without the inline style.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<ul><li>a</li><li>b</li></ul>", item18 + marker("•") + "a</p>" + item18 + marker("•") + "b</p>"},
      {"<ol start=\"5\"><li>a<ol><li>b</li></ol></li><li>c</li></ol>",
       item18 + marker("1.") + "a</p>" + item36 + marker("1.") + "b</p>" + item18 + marker("2.") + "c</p>"},
      {"<ul class=\"contains-task-list\"><li><input type=\"CheckBox\" checked> x</li><li><input type=\"checkbox\"/> y</li></ul>",
       item18 + box_on + " x</p>" + item18 + box_off + " y</p>"},
      {"<li>loose</li>", item18 + "loose</p>"},
      {"<ul><li>a<li>b</ul>", item18 + marker("•") + "a" + item18 + marker("•") + "b"},
      {"<div class=\"x page-break\"></div>after</div>", page_break + "after</div>"},
      {"<div class=\"page-break\"><div>in</div></div></div>", page_break + "<div>in</div></div>"},
      {"<pre><code>x</code></pre>", code_block + "<code>x</code></pre>"},
      {"<pre><b>x</b><code>y</code></pre>", code_block + "<b>x</b>" + inline_code + "y</code></pre>"},
      {"<p style=\"color:red;;\">t</p>", "<p style=\"color:red;margin:8pt 0;\">t</p>"},
      {"<p class=\"a\">t</p>", "<p class=\"a\" style=\"margin:8pt 0;\">t</p>"},
      {"<h1>x</h1><br/><hr></hr>", "<h1>x</h1><br />" +
                                       std::string("<p style=\"margin:8pt 0 8pt 0;border-top:0.5pt solid #d1d5db;"
                                                   "font-size:1pt;line-height:1pt;\">&nbsp;</p>")},
      {"a &lt;b&gt; &amp;amp; &nbsp;&copy;&#x41;&#128;", "a &lt;b&gt; &amp;amp; \u00a0\u00a9A\u20ac"},
      {"<mark>m</mark><blockquote>q</blockquote>",
       "<span style=\"background-color:#fff3a3;padding:0 2pt;\">m</span><div style=\"margin:10pt 0;padding:6pt 10pt;"
       "border-left:3pt solid #d1d5db;background-color:#f9fafb;color:#374151;\">q</div>"},
      {"<a href=\"?a=1&amp;b='2'\" title=x>l</a><!-- c -->", "<a href=\"?a=1&amp;b=&#x27;2&#x27;\" title=\"x\">l</a><!-- c -->"},
      {"<!--a--!>b-->c<!--d-->e--!>", "<!--a-->b--&gt;c<!--d-->e--!&gt;"},
  };
  // Comparing whole strings also pins the re-escaping: references are decoded first, with "&#128;"
  // read as the euro sign as HTML prescribes, and attribute values always come out in double
  // quotes. A comment may end in "--!>" and is written back with "-->", while the same marks
  // outside a comment are text and get escaped.
  for (const auto& c : cases) EXPECT_EQ(NormalizeWordHTML(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orv::agent::md2word
