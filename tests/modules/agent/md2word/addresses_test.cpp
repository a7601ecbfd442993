// What the office program gets names nothing to fetch: the HTML and CSS readers that drop every
// address but the export's own pictures, one case per way a document can name something.
#include <gtest/gtest.h>

#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {
namespace {

// An address stays only if it is in this set: images/image_2.png goes although it lies in the same
// folder.
const std::set<std::string> kPictures = {"images/image_1.png"};

// Three outcomes are told apart. A dropped img leaves its alt text, or nothing without one;
// script, iframe and object go with all they hold; other elements stay and lose only the attribute
// or the url() that names an address. The nested object shows why depth counts: ending at the
// first closing tag would leave the fallback paragraph behind.
TEST(DropAddresses, OnlyTheExportsOwnPicturesStay) {
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<p>a <img src=\"http://127.0.0.1:9/x.png\" alt=\"remote\"> b</p>", "<p>a remote b</p>"},
      {"<img src=\"images/image_1.png\" srcset=\"http://h/x.png 2x\" alt=\"mine\">",
       "<img src=\"images/image_1.png\" alt=\"mine\">"},
      {"<img src=\"images/image_2.png\" alt=\"not resolved\">", "not resolved"},
      {"<img src=\"data:image/svg+xml,&lt;svg/&gt;\" alt=\"inline\">", "inline"},
      {"<img src='file:///srv/other/secret.png'><img src=/srv/other/secret.png>", ""},
      {"<base href=\"file:///srv/other/\"><img src=\"images/image_1.png\">", "<img src=\"images/image_1.png\">"},
      {"<link rel=\"stylesheet\" href=\"http://h/s.css\"><meta http-equiv=\"refresh\" content=\"0;url=http://h/\">"
       "<embed src=\"http://h/e.png\"><frame src=\"http://h/\">x",
       "x"},
      {"<script src=\"http://h/s.js\">var a = \"<img src=http://h/>\";</script>y", "y"},
      {"<iframe src=\"http://h/f\"><p>in</p></iframe>z", "z"},
      {"<object data=\"http://h/o.png\"><object data=\"x\"></object><p>fallback</p></object>after", "after"},
      {"<a href=\"http://h/\" title=\"t\">link</a>", "<a title=\"t\">link</a>"},
      {"<table background=\"http://h/b.png\"><tr><td style=\"background: url(http://h/c.png) no-repeat; color: red\">"
       "c</td></tr></table>",
       "<table><tr><td style=\"background: none no-repeat; color: red\">c</td></tr></table>"},
      {"<svg><image xlink:href=\"http://h/i.png\" href=\"http://h/j.png\"/><rect fill=\"url(http://h/#g)\"/></svg>",
       "<svg><image /><rect fill=\"none\" /></svg>"},
      {"<style>@import \"http://h/a.css\"; p { color: red; background: url( \"http://h/b.png\" ) }</style>",
       "<style> p { color: red; background: none }</style>"},
      {"<!--[if gte mso 9]><img src=\"http://h/\"><![endif]-->x", "x"},
      {"<form action=\"http://h/\"><input type=\"image\" src=\"http://h/i.png\"></form>",
       "<form><input type=\"image\"></form>"},
      // What carries no address comes through as it was written.
      {"<p class=\"c\" title=\"C:\\dir\">a &lt; b &amp; c</p>", "<p class=\"c\" title=\"C:\\dir\">a &lt; b &amp; c</p>"},
  };
  // The whole output is compared, so a change to markup that names no address fails as well.
  for (const auto& c : cases) EXPECT_EQ(DropAddresses(c.html, kPictures), c.want) << c.html;
}

// Each url() becomes `none` and the rest of the declaration stays, while an @import goes through
// its semicolon or, lacking one, to the end of the text. CSS escapes are read as the letters they
// mean: \72 is r, and in "\75 rl" the space ends the escape for u. A closing bracket inside quotes
// does not end the url, and one never closed reaches to the end.
TEST(DropCssAddresses, ImportsAndUrlsGoHowEverWritten) {
  struct Case {
    std::string css, want;
  } cases[] = {
      {"p { color: red } /* note */", "p { color: red } /* note */"},
      {"body{background:URL(http://h/a.png)}", "body{background:none}"},
      {"@IMPORT url(http://h/a.css) screen; p{}", " p{}"},
      {"@import 'http://h/x.css'", ""},
      {"p { background: u\\72l(http://h/a.png) }", "p { background: none }"},
      {"p { background: \\75 rl(http://h/a.png) }", "p { background: none }"},
      {"p { background: url(\"a)b\") red }", "p { background: none red }"},
      {"p { background: url(http://h/", "p { background: none"},
      {"@font-face { src: url(http://h/f.woff) } p { c: d }", "@font-face { src: none } p { c: d }"},
      {"p { b: url(/* x */http://h/) }", "p { b: none }"},
      // A comment between the letters makes two tokens, not url(: nothing to drop.
      {"p { b: ur/**/l(x) }", "p { b: ur/**/l(x) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(DropCssAddresses(c.css), c.want) << c.css;
}

// A yes or no for a whole picture, with nothing rewritten. References such as #g stay inside the
// picture and do not count; an external entity, a stylesheet instruction or an escaped url( does,
// even where no element has an href.
TEST(SvgNamesAddress, FragmentsOnly) {
  struct Case {
    std::string svg;
    bool names;
  } cases[] = {
      {"<svg><rect fill=\"url(#g)\"/><use href=\"#a\"/></svg>", false},
      {"<svg><image href=\"file:///srv/other/secret.png\"/></svg>", true},
      {"<svg><image xlink:href = 'http://h/'/></svg>", true},
      {"<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg>&x;</svg>", true},
      {"<svg style=\"background: u\\72l(http://h/)\"/>", true},
      {"<?xml-stylesheet href=\"http://h/s.css\"?><svg/>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SvgNamesAddress(c.svg), c.names) << c.svg;
}

TEST(WordHtml, TheDocumentNamesNoAddress) {
  // Both sources of addresses are given at once, the answer's HTML and the template's CSS. The
  // result is dereferenced unchecked, so this input has to build.
  const WordDocument doc = *BuildWordCompatibleHTML(
      "<object><table class=\"no-border\"></table></object><table class=\"no-border\"><tr><td>"
      "<img src=\"images/image_1.png\"><img src=\"http://h/x.png\" alt=\"x\"></td></tr></table>",
      "@import url(http://h/t.css); body { background: url(http://h/b.png); line-height: 1.5 }", "t", "", kPictures);
  // Tables are numbered from 1 in the output. Counting the one inside the object would mark number
  // 2, a table the document does not have.
  EXPECT_EQ(doc.borderless, std::set<int>{1}) << "a table inside a dropped element is not counted";
  EXPECT_EQ(doc.html.find("http://h"), std::string::npos) << doc.html;
  // The search stops before the tag's end, so other attributes may follow the address.
  EXPECT_NE(doc.html.find("<img src=\"images/image_1.png\""), std::string::npos);
  EXPECT_NE(doc.html.find("body { background: none; line-height: 1.5 }"), std::string::npos) << "the template's";
}

// Each id and each a's name becomes a bookmark of the office program, which takes time with
// the square of their number: the first thousand stay, the rest go with nothing else.
TEST(DropAddresses, BookmarksBeyondAThousandGo) {
  // Paragraph i carries an id and an a's name, so paragraph 500 uses up bookmarks 999 and 1000.
  // From 501 on both attributes go, while class, title and text stay.
  std::string html, want;
  for (int i = 1; i <= 1500; ++i) {  // two bookmarks each: the first 500 keep theirs
    const std::string n = std::to_string(i);
    html += "<p id=\"p" + n + "\" class=\"c\"><a name=\"a" + n + "\" title=\"t\">x</a></p>";
    want += i <= 500 ? "<p id=\"p" + n + "\" class=\"c\"><a name=\"a" + n + "\" title=\"t\">x</a></p>"
                     : "<p class=\"c\"><a title=\"t\">x</a></p>";
  }
  EXPECT_EQ(DropAddresses(html, kPictures), want);
  EXPECT_EQ(DropAddresses("<div name=\"n\">x</div>", kPictures), "<div name=\"n\">x</div>") << "a name of no a stays";
}

}  // namespace
}  // namespace orv::agent::md2word
