// Formulas (found in the Markdown, placed in the HTML, spliced into the .docx) and the layout
// pass over small WordprocessingML fixtures and a real archive.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "modules/agent/md2word/internal.h"
#include "platform/process/process.h"
#include "support/test_support.h"
#include "support/xml_check.h"

namespace orv::agent::md2word {
namespace {

// Joins each placeholder with its TeX, so one comparison covers number, kind and content, and a
// failure prints them together.
std::vector<std::string> Placeholders(const std::vector<MathItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.placeholder + "=" + i.tex);
  return out;
}

// Inline and display formulas share one sequence of numbers, padded to four digits: $x$ takes 0001
// and the $$y$$ after it 0002. An escaped dollar sign opens nothing, and a formula of blanks takes
// no number, so $z$ in the second case is still 0001.
TEST(ExtractMathItems, Rules) {
  using V = std::vector<std::string>;
  // The TeX is trimmed, which is why the prices in "costs $5 and $6 today" give "5 and". An inline
  // formula must end on its own line, while a display one may span several. Dollar signs inside a
  // code fence do not count, and ~~~ in the middle of a line also hides the $b$ after it.
  struct Case {
    std::string md;
    V want;
  } cases[] = {
      {"$x$ and $$y$$", V{"MD2WORDMATHINLINE0001=x", "MD2WORDMATHBLOCK0002=y"}},
      {"\\$5 and $ $ and $$  $$ then $z$", V{"MD2WORDMATHINLINE0001=z"}},
      {"costs $5 and $6 today", V{"MD2WORDMATHINLINE0001=5 and"}},
      {"lone $ here\nnext $line", V{}},
      {"$$\na+b\n$$", V{"MD2WORDMATHBLOCK0001=a+b"}},
      {"$a\nb$", V{}},
      {"```\n$x$\n``` $y$", V{"MD2WORDMATHINLINE0001=y"}},
      {"$a$ ~~~ $b$", V{"MD2WORDMATHINLINE0001=a"}},
      {"$x$ $x$", V{"MD2WORDMATHINLINE0001=x", "MD2WORDMATHINLINE0002=x"}},
      // TeX holds no blank line: such text between dollar signs is prose and takes no number.
      {"$$a\n\n![x](http://127.0.0.1:9/p.png)\n\nb$$\n\n$c$", V{"MD2WORDMATHINLINE0001=c"}},
      {"$$a\r\n \t\r\nb$$", V{}},
      {"$$a\n \nb$$\n\n$$\nc\n d\n$$", V{"MD2WORDMATHBLOCK0001=c\n d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Placeholders(ExtractMathItems(c.md)), c.want) << c.md;
  // The last field keeps the source as written, spaces and dollar signs included, while the TeX is
  // trimmed. Placement in raw HTML needs that source to find the formula again.
  EXPECT_EQ(ExtractMathItems("$$ y $$")[0], (MathItem{"MD2WORDMATHBLOCK0001", "y", true, "$$ y $$"}));
}

// A word of the answer's own text that looks like a placeholder keeps its place: the formulas'
// placeholders are numbered above every such word of the Markdown and the HTML (whose longest
// digits a splice may read a placeholder from), so no formula is put where the word stands.
TEST(MathPlacement, PlaceholderWordsOfTheTextAreNeverAFormulasPlace) {
  // One highest number counts for both kinds: 0009 inline and 0003 block in the HTML make the
  // first formula 0010. In BLOCK00420 all five digits are read, so 421 follows. MD2WORDMATHX7 is
  // of neither kind, and a word without digits has no number to avoid.
  struct Case {
    std::string md, html, first;
  } cases[] = {
      {"A MD2WORDMATHINLINE0001 B $x$", "", "MD2WORDMATHINLINE0002"},
      {"$$x$$ MD2WORDMATHBLOCK00420", "", "MD2WORDMATHBLOCK0421"},
      {"$x$", "<p>MD2WORDMATHINLINE0009 MD2WORDMATHBLOCK0003 MD2WORDMATHX7</p>", "MD2WORDMATHINLINE0010"},
      {"$x$ MD2WORDMATHINLINE", "", "MD2WORDMATHINLINE0001"},
  };
  for (const auto& c : cases) {
    // A case without HTML of its own uses its Markdown wrapped in a paragraph.
    auto [prepared, items] = PrepareHTMLWithMathPlaceholders(c.html.empty() ? "<p>" + c.md + "</p>" : c.html, c.md);
    ASSERT_FALSE(items.empty()) << c.md;
    EXPECT_EQ(items[0].placeholder, c.first) << c.md;
  }
  // The same rule followed through the splice: the word in the text is 0001, so the formula
  // becomes 0002, and only that one is replaced.
  const std::string word = "MD2WORDMATHINLINE0001";
  const std::string md = "A " + word + " B $x$";
  auto [prepared, items] = PrepareHTMLWithMathPlaceholders("<p>" + md + "</p>", md);
  ASSERT_EQ(items.size(), 1u);
  // Renderings are matched to items by position, so the single one appended here belongs to
  // items[0].
  MathRenderings omml;
  omml.Append("<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>");
  const std::string doc = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t xml:space=\"preserve\">A " + word +
                          " B " + items[0].placeholder + "</w:t></w:r></w:p></w:body></w:document>";
  const std::string out = ReplacePlaceholdersWithOMML(EnsureMathNamespace(doc), items, omml);
  EXPECT_NE(out.find(">A " + word + " B </w:t></w:r><m:oMath>"), std::string::npos) << out;
}

TEST(MathPlacement, KatexNodesThenRawSource) {
  // Numbered 0001 inline, 0002 block and 0003 inline; the checks below name them by these numbers.
  const auto items = ExtractMathItems("$a<b$ then $$c$$ then $d$");
  const std::string html =
      "<p><span class=\"katex-display\"><span class=\"katex\"><span>a</span></span></span> then "
      "<span class='md-editor-katex-block'>c</span> and <span class=\"katex\">unclosed";
  // Nodes are paired with items by their order alone: the first node has a display class, yet it
  // gets the inline placeholder of item 1. The katex span inside katex-display belongs to the
  // outer node and uses up no item. The count covers the nodes replaced, so the unclosed one is
  // left out of it.
  auto [placed, count] = ReplaceKatexNodesWithPlaceholders(html, items);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(placed, "<p>MD2WORDMATHINLINE0001 then MD2WORDMATHBLOCK0002 and <span class=\"katex\">unclosed");

  // Item 2, $$c$$, does not occur in this HTML; that neither yields a placeholder nor keeps item 3
  // from being placed.
  EXPECT_EQ(ReplaceRawMathWithPlaceholders("<p>$a&lt;b$ $d$ $d$</p>", items, 0),
            "<p>MD2WORDMATHINLINE0001 MD2WORDMATHINLINE0003 $d$</p>")
      << "escaped source first, one occurrence per item, an item not found is not placed";
  // A display formula that fills its paragraph also gives that paragraph a margin of its own.
  auto [prepared, all] = PrepareHTMLWithMathPlaceholders("<p>$$c$$</p>", "$$c$$");
  EXPECT_EQ(prepared, "<p style=\"margin:8pt 0;\">MD2WORDMATHBLOCK0001</p>");
  EXPECT_EQ(all.size(), 1u);
}

// A display formula takes over its paragraph and keeps only the paragraph properties. An inline
// one cuts its run in two, and both halves repeat the run properties, so the bold text stays bold
// on either side. The string is passed from one splice to the next, so each check sees the results
// of those before it.
TEST(MathSplice, DisplayInlineAndLeftAlone) {
  const std::string omml = "<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>";
  const std::string doc =
      "<w:document xmlns:w=\"w\"><w:body>"
      "<w:p w:rsid=\"1\"><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>before MD2WORDMATHBLOCK0001</w:t></w:r></w:p>"
      "<w:p><w:r w:rsid=\"2\"><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">a MD2WORDMATHINLINE0002 b</w:t><w:tab/></w:r></w:p>"
      "<w:p><w:r><w:t>MD2WORD</w:t></w:r><w:r><w:t>MATHINLINE0003</w:t></w:r></w:p>"
      "</w:body></w:document>";
  // The inserted equations use the m prefix, which must be declared on the root or the document
  // would no longer be well formed.
  std::string xml = EnsureMathNamespace(doc);
  EXPECT_NE(xml.find("<w:document xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" xmlns:w"),
            std::string::npos);
  EXPECT_EQ(EnsureMathNamespace(xml), xml) << "declared once";
  xml = ReplacePlaceholderWithOMML(xml, "MD2WORDMATHBLOCK0001", omml, true);
  EXPECT_NE(xml.find("<w:p w:rsid=\"1\"><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + omml + "</w:p>"), std::string::npos);
  EXPECT_EQ(xml.find("before"), std::string::npos) << "the display paragraph keeps nothing else";
  xml = ReplacePlaceholderWithOMML(xml, "MD2WORDMATHINLINE0002", omml, false);
  EXPECT_NE(xml.find("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">a </w:t></w:r>" + omml +
                     "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> b</w:t></w:r></w:p>"),
            std::string::npos)
      << xml;
  const std::string split = ReplacePlaceholderWithOMML(xml, "MD2WORDMATHINLINE0003", omml, false);
  EXPECT_EQ(split, xml) << "a placeholder split over runs stays as text";

  // The flag chooses between the equation paragraph and the bare equation inside it. For display
  // the paragraph is preferred, with the bare equation as fallback; for inline the paragraph
  // wrapper is always taken off. No equation at all gives an empty string.
  EXPECT_EQ(ExtractOMML("<m:oMathPara><m:oMath>a</m:oMath></m:oMathPara>", true),
            "<m:oMathPara><m:oMath>a</m:oMath></m:oMathPara>");
  EXPECT_EQ(ExtractOMML("<m:oMathPara><m:oMath>a</m:oMath></m:oMathPara>", false), "<m:oMath>a</m:oMath>");
  EXPECT_EQ(ExtractOMML("<w:p/>", true), "");
  EXPECT_EQ(ExtractOMML("<m:oMathX>a</m:oMath><m:oMath m:x=\"1\">b</m:oMath><m:oMath>c</m:oMath>", true),
            "<m:oMath m:x=\"1\">b</m:oMath>")
      << "the first equation of its own name, through its end tag";
  EXPECT_EQ(ExtractOMML("<m:oMathPara><m:oMath>a</m:oMath>", true), "<m:oMath>a</m:oMath>") << "an unclosed paragraph";
}

// A node ends where its own span closes, found by counting the spans opened and closed after it.
// Tag names and classes match in either case, but a class only as a whole word, so "mathematics"
// is not "math".
TEST(MathPlacement, FormulaNodesByTheirSpanNesting) {
  const auto items = ExtractMathItems("$a$ $b$");
  const std::string one = "MD2WORDMATHINLINE0001", two = "MD2WORDMATHINLINE0002";
  struct Case {
    std::string html, placed;
  } cases[] = {
      {"<span class=\"katex\"><br/><span/>x</span>y</span>z", one + "y</span>z"},  // self-closing spans do not nest
      {"<span class=\"katex\">x", "<span class=\"katex\">x"},
      // Never closed: no node, but the nodes inside it are.
      {"<span class=\"katex\">a<span class=\"katex\">b</span>c", "<span class=\"katex\">a" + one + "c"},
      {"<span class=\"katex-display\"><span class=\"katex\">a</span></span><i>", one + "<i>"},
      {"</span><span>a<SPAN CLASS=\"KATEX\">x</SPAN></span>", "</span><span>a" + one + "</span>"},
      {"<span class=\"math inline\">\\(a\\)</span> <span class='math display'>\\[b\\]</span> "
       "<span class=\"katex\">c</span>",
       one + " " + two + " <span class=\"katex\">c</span>"},  // as many nodes as formulas
      {"<span class=\"katex\"/>x</span>", one + "x</span>"},
      {"<span class=\"kappa\">a</span><span class=\"mathematics\">b</span>",
       "<span class=\"kappa\">a</span><span class=\"mathematics\">b</span>"},
  };
  // Two items are on offer, so a third node in the same HTML stays as it was.
  for (const auto& c : cases) EXPECT_EQ(ReplaceKatexNodesWithPlaceholders(c.html, items).first, c.placed) << c.html;
}

// Items are handled in their own order, and each searches for its source anywhere in the text that
// is still free. With $b$ before $a$ in the Markdown and after it in the HTML, the placeholders
// come out as 0002 then 0001. Two items for $a$ take the first two places and leave the third
// alone.
TEST(MathPlacement, RawSourcesEachInAPlaceOfItsOwn) {
  struct Case {
    std::string md, html, placed;
  } cases[] = {
      {"$a$ $a$", "<p>$a$, $a$ and $a$</p>", "<p>MD2WORDMATHINLINE0001, MD2WORDMATHINLINE0002 and $a$</p>"},
      {"$b$ $a$", "<p>$a$ $b$</p>", "<p>MD2WORDMATHINLINE0002 MD2WORDMATHINLINE0001</p>"},
      {"$$x$y$$ $a\\$b$", "<p>$$x$y$$ $a\\$b$</p>", "<p>MD2WORDMATHBLOCK0001 MD2WORDMATHINLINE0002</p>"},
      // The first item took part of the second one's place.
      {"$a$ $$a$$", "<p>$$a$$</p>", "<p>$MD2WORDMATHINLINE0001$</p>"},
      // A dollar sign after a backslash begins no formula, as in the Markdown.
      {"$a$", "<p>\\$a$</p>", "<p>\\$a$</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceRawMathWithPlaceholders(c.html, ExtractMathItems(c.md), 0), c.placed) << c.md;
  }
}

// An empty paragraph, run or text element before the placeholder: the splice takes the element
// that holds it, and the document stays well formed.
TEST(MathSplice, EmptyElementsBeforeThePlaceholder) {
  const std::string omml = "<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>";
  // The word PLACEHOLDER is 11 letters long, the length replaced below; the text on both sides of
  // it shows whether an inline splice keeps it.
  const std::string para = "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                           "<w:t xml:space=\"preserve\">a PLACEHOLDER b</w:t></w:r></w:p>";
  struct Case {
    std::string name, before;
  } shapes[] = {
      {"paragraph", "<w:p/><w:p w:rsidR=\"1\" />"},
      {"run", "<w:p><w:r/><w:r w:rsidR=\"1\"/><w:r><w:t>keep</w:t></w:r></w:p>"},
      {"text", "<w:p><w:r><w:t/><w:t xml:space=\"preserve\"/><w:tab/></w:r></w:p>"},
  };
  // Three shapes, each spliced as display and as inline, make six documents.
  for (const auto& shape : shapes) {
    for (bool display : {true, false}) {
      const std::string placeholder = display ? "MD2WORDMATHBLOCK0001" : "MD2WORDMATHINLINE0001";
      std::string body = para;
      body.replace(body.find("PLACEHOLDER"), 11, placeholder);
      const std::string doc = "<w:document xmlns:w=\"w\"><w:body>" + shape.before + body + "<w:p><w:r><w:t>end</w:t>"
                              "</w:r></w:p></w:body></w:document>";
      const std::string out = ReplacePlaceholderWithOMML(EnsureMathNamespace(doc), placeholder, omml, display);
      const std::string where = shape.name + (display ? " display" : " inline");
      // XmlFault gives an empty string for well-formed XML, so a fault is printed by the
      // comparison itself.
      EXPECT_EQ(test::XmlFault(out), "") << where << ": " << out;
      EXPECT_EQ(out.find(placeholder), std::string::npos) << where;
      // An empty <w:p/> has no closing tag. Taking it for the start of the paragraph that holds
      // the placeholder would swallow it and leave tags unpaired.
      EXPECT_NE(out.find(shape.before), std::string::npos) << where << ": the empty elements stay as they were";
      EXPECT_NE(out.find("<w:t>end</w:t>"), std::string::npos) << where;
      // Display keeps the centring and nothing of the text; inline keeps "a " before the equation
      // and opens a second bold run after it.
      const std::string want = display ? "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + omml + "</w:p>"
                                       : "<w:t xml:space=\"preserve\">a </w:t></w:r>" + omml + "<w:r><w:rPr><w:b/></w:rPr>";
      EXPECT_NE(out.find(want), std::string::npos) << where << ": " << out;
    }
  }
}

// The OMML pandoc would give formula i: its number in a math text.
std::string NumberedOmml(const MathItem& item, size_t i) {
  const std::string eq = "<m:oMath><m:r><m:t>" + std::to_string(i) + "</m:t></m:r></m:oMath>";
  return item.display ? "<m:oMathPara>" + eq + "</m:oMathPara>" : eq;
}

// Thousands of formulas spliced in one pass, each into its own place: paragraphs of display
// formulas, runs with several inline ones, one followed by digits, one whose number has five.
TEST(MathSplice, ManyFormulasEachInItsPlace) {
  std::string md;
  // Each seventh formula is a display one, 1714 of the 12000. The inline ones all have the same
  // TeX, so only their numbers tell them apart.
  for (int i = 1; i <= 12000; ++i) md += i % 7 == 0 ? "$$d_{" + std::to_string(i) + "}$$\n" : "$x$ ";
  const auto items = ExtractMathItems(md);
  ASSERT_EQ(items.size(), 12000u);
  MathRenderings omml;
  // One rendering is appended per item, in order; the splice finds the equation of item i at
  // position i.
  for (size_t i = 0; i < items.size(); ++i) omml.Append(NumberedOmml(items[i], i + 1));

  std::string body;
  std::string run;  // the inline placeholders since the last display one, in one text
  for (const auto& item : items) {
    if (!item.display) {
      // The third placeholder is followed by a 5 and reads as 00035. Formula 35 is a display one
      // (5 times 7), so no inline placeholder has that number: the splice has to go back to 0003
      // and leave the 5 as text.
      run += (item.placeholder == "MD2WORDMATHINLINE0003" ? item.placeholder + "5" : item.placeholder) + " ";
      continue;
    }
    body += "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">" + run + "</w:t></w:r></w:p>"
            "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>" + item.placeholder + "</w:t></w:r></w:p>";
    run.clear();
  }
  // The last display formula is 11998, so the final two inline ones are still waiting in the run.
  body += "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">" + run + "</w:t></w:r></w:p>";
  const std::string doc = "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
  const std::string out = ReplacePlaceholdersWithOMML(EnsureMathNamespace(doc), items, omml);

  EXPECT_EQ(test::XmlFault(out), "");
  EXPECT_EQ(out.find("MD2WORDMATH"), std::string::npos);
  // The search starts at the previous find and only moves forward, which proves the order as well
  // as the presence. Each equation holds its own number, so none can be found in place of another.
  size_t at = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t found = out.find(NumberedOmml(items[i], i + 1), at);
    ASSERT_NE(found, std::string::npos) << "formula " << i + 1 << " in its place";
    at = found;
  }
  EXPECT_NE(out.find("<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + NumberedOmml(items[6], 7) + "</w:p>"),
            std::string::npos);
  EXPECT_NE(out.find(NumberedOmml(items[2], 3) + "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">5 </w:t></w:r>" +
                     NumberedOmml(items[3], 4)),
            std::string::npos)
      << "the digit after a placeholder stays text between its formula and the next";
}

TEST(DocxPatch, Tables) {
  // The cell's first width is 1, so a width that was not rewritten stands out; the argument adds
  // further cell properties behind it.
  auto cell = [](const std::string& inner) { return "<w:tc><w:tcPr><w:tcW w:w=\"1\" w:type=\"dxa\"/>" + inner + "</w:tcPr><w:p/></w:tc>"; };
  const std::string three = "<w:tbl><w:tblPr><w:tblW w:w=\"5\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"1\"/></w:tblGrid>"
                            "<w:tr>" + cell("") + cell("") + cell("") + "</w:tr></w:tbl>";
  // This table has neither properties nor a grid, so both have to be created, where the first
  // table only has them rewritten.
  const std::string spanned = "<w:tbl><w:tr>" + cell("<w:gridSpan w:val=\"2\"/>") + cell("") + cell("") + "</w:tr></w:tbl>";
  const std::string bordered = "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\"/></w:tblBorders></w:tblPr>"
                               "<w:tr>" + cell("<w:tcBorders><w:left w:val=\"single\"/></w:tcBorders><w:tcMar><w:top w:w=\"28\"/></w:tcMar>") +
                               "</w:tr></w:tbl>";
  // Arguments are the total width, the indent, and the numbers of the borderless tables, counted
  // from 1. Column widths are rounded down: 9011 over three columns gives 3003. The second table
  // has four columns because of its span, so each is 2252 and the spanning cell gets 4504.
  const std::string out = PatchDocumentTables(three + spanned + bordered, 9011, 180, {3});

  EXPECT_NE(out.find("<w:tblPr><w:tblW w:w=\"9011\" w:type=\"dxa\"/><w:tblLayout w:type=\"fixed\"/>"
                     "<w:tblInd w:w=\"180\" w:type=\"dxa\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"3003\"/>"
                     "<w:gridCol w:w=\"3003\"/><w:gridCol w:w=\"3003\"/></w:tblGrid>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<w:tcW w:w=\"3003\" w:type=\"dxa\"/>"), std::string::npos);
  EXPECT_NE(out.find("<w:tbl><w:tblPr><w:tblW w:w=\"9011\" w:type=\"dxa\"/><w:tblLayout w:type=\"fixed\"/><w:tblInd "
                     "w:w=\"180\" w:type=\"dxa\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"2252\"/>"),
            std::string::npos)
      << "four columns with a span of two";
  EXPECT_NE(out.find("<w:tcW w:w=\"4504\" w:type=\"dxa\"/><w:gridSpan w:val=\"2\"/>"), std::string::npos) << out;
  // The borderless table is the last one, so everything from the last opening tag is compared
  // exactly.
  const std::string third = out.substr(out.rfind("<w:tbl>"));
  EXPECT_EQ(third, "<w:tbl><w:tblPr></w:tblPr><w:tr><w:tc><w:tcPr><w:tcW w:w=\"1\" w:type=\"dxa\"/><w:tcMar></w:tcMar>"
                   "</w:tcPr><w:p/></w:tc></w:tr></w:tbl>")
      << "borderless: widths kept, every border element gone";
}

TEST(DocxPatch, ParagraphsStylesMarginsSpacers) {
  // Four ids are in the result whatever the styles say; a1 and a2 join them by their English and
  // Chinese names. The same name on a character style, as in a3, does not count.
  const std::set<std::string> ids = FindNormalWebStyleIDs(
      "<w:style w:type=\"paragraph\" w:styleId=\"a1\"><w:name w:val=\"Normal (Web)\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"a2\"><w:name w:val=\"普通（网站）\"/></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"a3\"><w:name w:val=\"Normal (Web)\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"a4\"><w:name w:val=\"Heading 1\"/></w:style>");
  EXPECT_EQ(ids, (std::set<std::string>{"HTMLPreformatted", "NormalWeb", "PreformattedText", "TextBody", "a1", "a2"}));

  // The style id is matched without regard to case, as "normalweb" shows. The inner call turns the
  // paragraph into a Normal one, which the outer call then gives its line spacing, keeping the
  // space before and after. With the rule "auto" a line is 240, so 360 means one and a half lines.
  // The second paragraph names no style and stays untouched.
  const std::string para = "<w:p><w:pPr><w:pStyle w:val=\"normalweb\"/><w:spacing w:before=\"100\" w:line=\"200\" "
                           "w:after=\"100\"/></w:pPr><w:r/></w:p><w:p><w:r><w:t>plain</w:t></w:r></w:p>";
  std::string xml = PatchNormalParagraphLineSpacing(PatchNormalWebParagraphStyles(para, ids), 360);
  EXPECT_EQ(xml, "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing w:before=\"100\" w:after=\"100\" w:line=\"360\" "
                 "w:lineRule=\"auto\"/></w:pPr><w:r/></w:p><w:p><w:r><w:t>plain</w:t></w:r></w:p>");

  // Margins go in as the first child of each section, whether or not it has others. Word measures
  // them in twentieths of a point, so 1417 is about 70.9 points, or 2.5 cm.
  EXPECT_EQ(PatchDocumentPageMargins("<w:sectPr><w:pgSz/></w:sectPr><w:sectPr w:x=\"1\"></w:sectPr>", 1417),
            "<w:sectPr><w:pgMar w:top=\"1417\" w:right=\"1417\" w:bottom=\"1417\" w:left=\"1417\" w:header=\"720\" "
            "w:footer=\"720\" w:gutter=\"0\"/><w:pgSz/></w:sectPr><w:sectPr w:x=\"1\"><w:pgMar w:top=\"1417\" "
            "w:right=\"1417\" w:bottom=\"1417\" w:left=\"1417\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>");
  // The gap before a table is a paragraph of its own, with line height and font size pressed to 1
  // so that hardly more than the 240 of spacing is seen. A gap of 0 inserts no paragraph.
  EXPECT_EQ(PatchDocumentTableBeforeSpacing("<w:tbl><w:tblPr/></w:tbl>", 240),
            "<w:p><w:pPr><w:spacing w:before=\"240\" w:after=\"0\" w:line=\"1\" w:lineRule=\"exact\"/><w:rPr>"
            "<w:sz w:val=\"1\"/><w:szCs w:val=\"1\"/></w:rPr></w:pPr></w:p><w:tbl><w:tblPr/></w:tbl>");
  EXPECT_EQ(PatchDocumentTableBeforeSpacing("<w:tbl/>", 0), "<w:tbl/>");

  const std::string code = "<w:p><w:pPr><w:pBdr><w:top/></w:pBdr><w:shd w:fill=\"F8FAFC\"/><w:ind w:left=\"5\"/></w:pPr></w:p>"
                           "<w:p><w:pPr><w:pBdr><w:top/></w:pBdr></w:pPr></w:p>";
  // A code paragraph is recognised by its border and its shading together. The second one has only
  // the border, so it keeps its layout; in the first, the old indent is replaced instead of a
  // second one being added.
  EXPECT_EQ(PatchBorderedCodeParagraphs(code, 180, 120),
            "<w:p><w:pPr><w:pBdr><w:top/></w:pBdr><w:shd w:fill=\"F8FAFC\"/><w:ind w:left=\"180\" w:right=\"120\"/></w:pPr></w:p>"
            "<w:p><w:pPr><w:pBdr><w:top/></w:pBdr></w:pPr></w:p>");

  const std::string styles =
      "<w:style w:type=\"paragraph\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:rPr><w:sz w:val=\"20\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"TextBody\"><w:name w:val=\"Body Text\"/><w:pPr><w:spacing w:after=\"140\"/>"
      "</w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>";
  // Normal takes over the paragraph spacing and font size of the web style, here TextBody, and
  // gets the line spacing on top: 20 becomes 24, in half points. The web style itself is left as
  // it was.
  EXPECT_EQ(PatchNormalStyleFromWebStyle(styles, ids, 360),
            "<w:style w:type=\"paragraph\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"140\" "
            "w:line=\"360\" w:lineRule=\"auto\"/></w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>"
            "<w:style w:type=\"paragraph\" w:styleId=\"TextBody\"><w:name w:val=\"Body Text\"/><w:pPr><w:spacing "
            "w:after=\"140\"/></w:pPr><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>");
  const std::string no_web = "<w:style w:type=\"paragraph\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>";
  EXPECT_EQ(PatchNormalStyleFromWebStyle(no_web, ids, 360), no_web) << "no web style: no line spacing either";
}

// The relationship file is tied to its document by name: word/_rels/document.xml.rels serves
// word/document.xml. Only rId1 points outside, and rId10 and rId1x begin with the same letters, so
// a search for a bare prefix would strip their references too.
TEST(DocxPatch, ReferencesGoByTheExactIdOfAnOutsideTarget) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"word/document.xml", "<w:hyperlink r:id=\"rId1\"/><w:hyperlink r:id=\"rId10\"/><a:blip r:embed=\"rId1x\"/>"},
      {"word/_rels/document.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"http://127.0.0.1:9/\" TargetMode=\"External\"/>"
       "<Relationship Id=\"rId10\" Target=\"media/a.png\"/><Relationship Id=\"rId1x\" Target=\"media/b.png\"/>"
       "</Relationships>"}};
  DropExternalRelationships(entries);
  EXPECT_EQ(entries[0].second, "<w:hyperlink/><w:hyperlink r:id=\"rId10\"/><a:blip r:embed=\"rId1x\"/>");
}

// A .docx of the given entries, stored or deflated.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. The entries must therefore live until zip_close below.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    const zip_int64_t at = zip_file_add(za, name.c_str(), src, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(at), name.ends_with(".png") ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The archive is written at this point, so errors in storing the entries surface here.
  ASSERT_EQ(zip_close(za), 0);
}

TEST(DocxPatch, RewritesTheArchiveInPlace) {
  test::TempDir dir;
  const std::string docx = dir.path() + "/out.docx";
  WriteZip(docx, {{"[Content_Types].xml", "<Types/>"},
                  {"word/document.xml", "<w:document ><w:body><w:tbl><w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr>"
                                        "</w:tbl><w:sectPr></w:sectPr></w:body></w:document>"},
                  {"word/media/image1.png", "PNGDATA"}});
  // All but the space before tables stays at its default; the widths and margins checked below
  // come from there.
  TablePatch patch;
  patch.space_before = 200;
  ASSERT_TRUE(PatchDocxTables(docx, patch));
  // Two layers: the outer one fails if the archive cannot be read, the inner one is empty if it
  // has no such entry. That is why both are tested here and the text needs two dereferences.
  auto xml = ReadZipEntry(docx, "word/document.xml");
  ASSERT_TRUE(xml && *xml);
  // The default width of 9011 over two columns, rounded down, gives 4505 each.
  EXPECT_NE((*xml)->find("<w:gridCol w:w=\"4505\"/><w:gridCol w:w=\"4505\"/>"), std::string::npos) << **xml;
  EXPECT_NE((*xml)->find("w:top=\"1417\""), std::string::npos);
  EXPECT_NE((*xml)->find("w:before=\"200\""), std::string::npos);
  EXPECT_EQ(ReadZipEntry(docx, "word/media/image1.png")->value_or(""), "PNGDATA");
  EXPECT_EQ(ReadZipEntry(docx, "word/styles.xml")->has_value(), false) << "a .docx without styles still gets patched";
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out.tables.docx")) << "the temporary archive is renamed away";

  // A rewritten archive keeps no relationship to an outside target, nor references to one.
  WriteZip(docx, {{"word/document.xml", "<w:document><w:body><w:hyperlink r:id=\"rId5\"><w:r><w:t>a</w:t></w:r>"
                                        "</w:hyperlink><a:blip r:embed=\"rId2\" r:link=\"rId6\"/></w:body></w:document>"},
                  {"word/_rels/document.xml.rels",
                   "<Relationships><Relationship Id=\"rId2\" Type=\"image\" Target=\"media/image1.png\"/>"
                   "<Relationship Id=\"rId5\" Type=\"hyperlink\" Target=\"http://127.0.0.1:9/x\" TargetMode=\"External\"/>"
                   "<Relationship Id=\"rId6\" Type=\"image\" Target=\"file:///srv/other/secret.png\" "
                   "TargetMode = 'External'></Relationship></Relationships>"},
                  {"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"word/document.xml\"/></Relationships>"}});
  // Patching the second archive drops rId5 and rId6 from the relationships and from the document,
  // although rId6 writes its mode with spaces and single quotes and has an end tag of its own. On
  // the picture only r:link goes; r:embed points to rId2 inside the archive and stays.
  ASSERT_TRUE(PatchDocxTables(docx, patch));
  EXPECT_EQ(ReadZipEntry(docx, "word/_rels/document.xml.rels")->value_or(""),
            "<Relationships><Relationship Id=\"rId2\" Type=\"image\" Target=\"media/image1.png\"/></Relationships>");
  EXPECT_EQ(ReadZipEntry(docx, "word/document.xml")->value_or(""),
            "<w:document><w:body><w:hyperlink><w:r><w:t>a</w:t></w:r></w:hyperlink><a:blip r:embed=\"rId2\"/>"
            "</w:body></w:document>");
  // A relationship file without outside targets comes through unchanged.
  EXPECT_EQ(ReadZipEntry(docx, "_rels/.rels")->value_or(""),
            "<Relationships><Relationship Id=\"rId1\" Target=\"word/document.xml\"/></Relationships>");

  // An archive that cannot be opened is reported as an error and not taken for one with nothing to
  // patch.
  auto broken = PatchDocxTables(dir.path() + "/missing.docx", patch);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("打开 docx 失败: ")) << broken.error().message;
}

// pandoc behind a script that notes each run in <folder>/runs.
std::string CountingPandoc(const test::TempDir& dir, const std::string& real) {
  const std::string script = dir.path() + "/pandoc";
  // The stream is a temporary, closed at the end of the statement, so the script is complete on
  // disk before anything runs it. exec hands input, output and exit status over to the real
  // pandoc, and only the note in the runs file is added.
  std::ofstream(script) << "#!/bin/sh\necho run >> '" << dir.path() << "/runs'\nexec '" << real << "' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(RenderMathItemsToOMML, EveryFormulaOfAnExportInOneRunInOrder) {
  auto real = process::LookPath("pandoc");
  if (!real) GTEST_SKIP() << "pandoc is not installed";
  test::TempDir dir;
  OfficeTools tools;
  tools.pandoc = CountingPandoc(dir, *real);
  std::string md;
  for (int i = 1; i <= 40; ++i) {
    // The exponent is the formula's own number, so its rendering can be recognised; each fourth
    // formula is a display one.
    const std::string power = "x^{" + std::to_string(i) + "}";
    md += i % 4 == 0 ? "$$" + power + "$$\n" : "a $" + power + "$ b\n";
  }
  // Quotes, backslashes, a line end and letters beyond ASCII travel as they are.
  md += "$$\\text{\"q\"} +\n\\alpha + 中$$ $\\sqrt{2}$\n";
  const auto items = ExtractMathItems(md);
  // The 40 powers and the two of the last line: index 40 is the text formula, index 41 the root.
  ASSERT_EQ(items.size(), 42u);
  std::filesystem::create_directories(dir.path() + "/work");

  auto omml = RenderMathItemsToOMML(items, dir.path() + "/work", tools);
  ASSERT_TRUE(omml) << omml.error().message;
  // Each run appends one line, so a second pandoc process would show as a second line.
  EXPECT_EQ(test::ReadFile(dir.path() + "/runs"), "run\n") << "one pandoc for all formulas";
  ASSERT_EQ(omml->of_item.size(), items.size());
  for (int i = 1; i <= 40; ++i) {
    const MathItem& item = items[i - 1];
    // Formula i sits at index i - 1. The opening tag shows its kind and the number inside shows
    // that the renderings did not change places.
    const std::string eq(omml->Of(i - 1));
    EXPECT_TRUE(eq.starts_with(item.display ? "<m:oMathPara>" : "<m:oMath>")) << item.placeholder << ": " << eq;
    EXPECT_NE(eq.find("<m:t>" + std::to_string(i) + "</m:t>"), std::string::npos) << item.placeholder << ": " << eq;
  }
  const std::string text(omml->Of(40));
  EXPECT_NE(text.find("q"), std::string::npos) << text;
  EXPECT_NE(text.find("α"), std::string::npos) << text;
  EXPECT_NE(text.find("中"), std::string::npos) << text;
  // m:rad is the element Office uses for a root.
  EXPECT_NE(omml->Of(41).find("<m:rad>"), std::string::npos);

  // A formula pandoc cannot convert fails the rendering with its own text, after the ones before it.
  auto failed = RenderMathItemsToOMML(ExtractMathItems("$x$ $\\begin{nosuch} y$ $z$"), dir.path() + "/work", tools);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Pandoc did not produce OMML for formula: \\begin{nosuch} y");
  EXPECT_TRUE(Unwraps(failed.error(), ErrExporterFailed()));
}

// A pandoc that fails says why: its own words, else how it ended.
TEST(RenderMathItemsToOMML, AFailedPandocSaysWhatHappened) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/work");
  struct Case {
    // The first script writes to its error output, and those words are expected in the message.
    // The other two are silent: one is ended by a signal and one by an exit status, which then
    // have to serve as the reason.
    std::string script;  // the body of the fake pandoc
    std::string says;
  } cases[] = {
      {"echo 'pandoc: out of memory (requested 1048576 bytes)' >&2; exit 251", "pandoc: out of memory"},
      {"kill -9 $$", "signal: killed"},
      {"exit 3", "exit status 3"},
  };
  for (const auto& c : cases) {
    const std::string script = dir.path() + "/pandoc";
    // The script first reads its input to the end, so the sender is not cut off by a closed pipe
    // and the failure seen is the script's own.
    std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\n" << c.script << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    OfficeTools tools;
    tools.pandoc = script;
    auto failed = RenderMathItemsToOMML(ExtractMathItems("$x$"), dir.path() + "/work", tools);
    ASSERT_FALSE(failed) << c.script;
    EXPECT_NE(failed.error().message.find(c.says), std::string::npos) << failed.error().message;
    EXPECT_TRUE(Unwraps(failed.error(), ErrExporterFailed()));
  }
}

// An answer repeats its symbols: pandoc renders each distinct formula (its TeX, inline or
// display) once, and every place of it gets that rendering, spliced where it stands.
TEST(RenderMathItemsToOMML, RepeatedFormulasRenderedOnceEachPlacedEverywhere) {
  auto real = process::LookPath("pandoc");
  if (!real) GTEST_SKIP() << "pandoc is not installed";
  test::TempDir dir;
  OfficeTools tools;
  tools.pandoc = *real;
  std::filesystem::create_directories(dir.path() + "/work");
  // By index: x, y, x with spaces, display x, alpha, x, display x, y, alpha. Trimming makes index
  // 2 the same formula as index 0.
  const auto items = ExtractMathItems("$x$ $y$ $ x $ $$x$$ $\\alpha$ $x$ $$x$$ $y$ $\\alpha$");
  ASSERT_EQ(items.size(), 9u);
  auto omml = RenderMathItemsToOMML(items, dir.path() + "/work", tools);
  ASSERT_TRUE(omml) << omml.error().message;
  // Nine items share four equations; of_item maps each item to its equation, and Of follows that
  // map.
  ASSERT_EQ(omml->equations.size(), 4u) << "x, y, display x, alpha";
  struct Case {
    size_t item, same_as;  // items of one distinct formula
  } same[] = {{2, 0}, {5, 0}, {6, 3}, {7, 1}, {8, 4}};
  for (const auto& c : same) EXPECT_EQ(omml->of_item[c.item], omml->of_item[c.same_as]) << c.item;
  EXPECT_NE(omml->of_item[3], omml->of_item[0]) << "display and inline are rendered apart";
  EXPECT_TRUE(omml->Of(3).starts_with("<m:oMathPara>"));
  EXPECT_NE(omml->Of(4).find("α"), std::string::npos);

  std::string body;
  for (const auto& item : items) body += "<w:p><w:r><w:t>" + item.placeholder + "</w:t></w:r></w:p>";
  const std::string out = ReplacePlaceholdersWithOMML(
      EnsureMathNamespace("<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"), items, *omml);
  EXPECT_EQ(test::XmlFault(out), "");
  EXPECT_EQ(out.find("MD2WORDMATH"), std::string::npos);
  size_t at = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t found = out.find(omml->Of(i), at);
    ASSERT_NE(found, std::string::npos) << "formula " << i + 1 << " in its place";
    // Moves past the whole equation, since equal renderings repeat here and a search from its
    // start would find the same place again.
    at = found + omml->Of(i).size();
  }
}

// Each loop of an export ends at its next turn once the export's context is done; what it
// gives then is cut short, and the export's next step reports why.
TEST(GoesOn, ALoopStopsOnceItsExportIsDone) {
  // The context is cancelled before any loop begins, so the results below show what a loop stopped
  // at its first turn hands back.
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  const GoesOn stopped(done);
  std::string html, md, doc = "<w:document><w:body>";
  for (int i = 1; i <= 2000; ++i) {
    html += "<ul><li><b>item</b> $x$</li></ul>";
    md += "$x$ ";
    char placeholder[32];
    // 17 letters, four digits and the closing zero need 22 bytes of the 32.
    std::snprintf(placeholder, sizeof placeholder, "MD2WORDMATHINLINE%04d", i);
    doc += std::string("<w:p><w:r><w:t>") + placeholder + "</w:t></w:r></w:p>";
  }
  doc += "</w:body></w:document>";
  const auto items = ExtractMathItems(md);
  MathRenderings omml;
  for (size_t i = 0; i < items.size(); ++i) omml.Append(NumberedOmml(items[i], i + 1));

  EXPECT_TRUE(ExtractMathItems(md, stopped).empty());
  // Unlike the other loops, a stopped splice returns the document as it came in, placeholders
  // included, not an empty text.
  EXPECT_EQ(ReplacePlaceholdersWithOMML(doc, items, omml, stopped), doc);
  EXPECT_TRUE(NormalizeWordHTML(html, stopped).empty());
  EXPECT_EQ(PrepareHTMLWithMathPlaceholders(html, md, stopped).first, "");
  EXPECT_EQ(EstimateHtmlParse(html, SIZE_MAX, SIZE_MAX, stopped).depth, 0u);
  auto inlined = InlineParagraphStyles(html, "c: 1", stopped);
  // Being stopped is no error at this point: the result is valid and holds an empty text.
  ASSERT_TRUE(inlined);
  EXPECT_EQ(*inlined, "");
  // Not yet done: the same loops go to their end.
  EXPECT_EQ(ExtractMathItems(md, GoesOn(Context::Background())).size(), 2000u);
  // The same input spliced in full leaves no placeholder, so the unchanged document above was the
  // work of the cancelled context alone.
  EXPECT_EQ(ReplacePlaceholdersWithOMML(doc, items, omml, GoesOn(Context::Background())).find("MD2WORDMATH"),
            std::string::npos);

  // Rendering the formulas: the export's own reason, before pandoc runs.
  auto real = process::LookPath("pandoc");
  // Without pandoc the test ends here and the checks above still count, where a skip would hide
  // them.
  if (!real) return;
  test::TempDir dir;
  OfficeTools tools;
  tools.pandoc = CountingPandoc(dir, *real);
  // The tools carry the context themselves, so the rendering can see the cancellation without a
  // further argument.
  tools.ctx = done;
  std::filesystem::create_directories(dir.path() + "/work");
  auto rendered = RenderMathItemsToOMML(items, dir.path() + "/work", tools);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().message, "导出已取消");
  // The counting script creates this file on its first run, so its absence shows that no process
  // was started.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/runs")) << "pandoc never ran";
}

}  // namespace
}  // namespace orv::agent::md2word
