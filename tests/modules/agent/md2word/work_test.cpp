// The export's text steps work in proportion to their input. Each case is a shape of input that
// would make a step go over the rest of the text once per match, timed against a plain input
// of the same size that the step reads once (the best of a few runs each). Work per byte keeps
// the two close; a rescan per match puts them hundreds of times apart at these sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {
namespace {

// n copies of s.
std::string Copies(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The best of three runs, in seconds.
double BestSeconds(const std::function<size_t()>& run) {
  static volatile size_t sink = 0;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sink = sink + run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// A part of relationships, each one to an outside target or to a part of the package, and a
// document that refers to every one of them.
std::vector<std::pair<std::string, std::string>> Package(size_t count, bool external) {
  std::string rels = "<Relationships>", doc = "<w:document><w:body>";
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "rId" + std::to_string(i);
    const std::string mode = external ? "External" : "Internal";
    rels += "<Relationship Id=\"" + id + "\" Target=\"x\" TargetMode=\"" + mode + "\"/>";
    doc += "<w:hyperlink r:id=\"" + id + "\"><w:r><w:t>a</w:t></w:r></w:hyperlink>";
  }
  return {{"word/document.xml", doc + "</w:body></w:document>"},
          {"word/_rels/document.xml.rels", rels + "</Relationships>"}};
}

TEST(WorkPerByte, NoRescanPerMatch) {
  std::string formulas, no_formulas;  // the same Markdown but for the dollar signs
  for (int i = 0; i < 8000; ++i) {
    formulas += "$a" + std::to_string(i) + "$ ";
    no_formulas += "xa" + std::to_string(i) + "x ";
  }
  struct Case {
    std::string name;
    std::function<size_t(bool bad)> run;
  } cases[] = {
      // Each span ended by its div (so the nesting stays flat), none by a span end tag.
      {"formula spans never closed",
       [](bool bad) {
         const std::string_view span = bad ? "<div><span class=\"katex\">x</div>" : "<div><span class=\"kappa\">x</div>";
         const std::string html = Copies(span, 4000);
         return PrepareHTMLWithMathPlaceholders(html, Copies("$x$ ", 4000)).first.size();
       }},
      {"formulas of the Markdown that the HTML does not hold",
       [&](bool bad) {
         return PrepareHTMLWithMathPlaceholders(Copies("<p>$b$</p>", 8000), bad ? formulas : no_formulas).first.size();
       }},
      {"formulas spliced into the document",
       [&](bool bad) {
         const auto items = ExtractMathItems(formulas);
         MathRenderings omml;
         std::string doc = "<w:document><w:body>";
         for (const auto& item : items) {
           omml.Append("<m:oMath/>");
           doc += "<w:p><w:r><w:t>" + (bad ? item.placeholder : std::string(item.placeholder.size(), 'w')) +
                  "</w:t></w:r></w:p>";
         }
         return ReplacePlaceholdersWithOMML(doc + "</w:body></w:document>", items, omml).size();
       }},
      {"comments", [](bool bad) { return HtmlNestingDepth(Copies(bad ? "<!--c-->" : "<b>c</b>", 20000), 512); }},
      {"a line height of many units",
       [](bool bad) {
         return size_t(ExtractWordLineSpacing("p { line-height: " + Copies(bad ? "倍" : "   ", 60000) + "1.5 }"));
       }},
      {"references to outside targets",
       [](bool bad) {
         auto entries = Package(3000, bad);
         DropExternalRelationships(entries);
         return entries[0].second.size();
       }},
  };
  for (const auto& c : cases) {
    const double plain = BestSeconds([&] { return c.run(false); });
    const double bad = BestSeconds([&] { return c.run(true); });
    EXPECT_LT(bad, 10 * plain) << c.name << ": " << bad << " s against " << plain << " s";
  }
}

}  // namespace
}  // namespace orv::agent::md2word
