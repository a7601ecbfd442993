// The layout pass over the saved .docx: web-styled paragraphs become Normal ones, Normal takes
// the web style's look and the template's line spacing, page margins of 2.5 cm, tables of a
// fixed width with equal columns (or without any border when the HTML marked them so), a
// spacer before each table and fixed indents for code boxes. Every edit is a text substitution;
// the XML is never parsed.
#include <re2/re2.h>

#include <algorithm>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// The word boundary after "style" keeps this off the enclosing <w:styles> element. Group 1 holds
// the opening tag's attributes, where callers check the style's type and id without looking at its
// body.
const re2::RE2& StyleRe() {
  static const re2::RE2 re(R"((?s)<w:style\b(?P<attrs>[^>]*)>.*?</w:style>)", re2::RE2::Quiet);
  return re;
}
const re2::RE2& StyleIdRe() {
  static const re2::RE2 re(R"re(w:styleId="([^"]+)")re", re2::RE2::Quiet);
  return re;
}
const re2::RE2& StyleOpeningRe() {
  static const re2::RE2 re(R"(<w:style\b[^>]*>)", re2::RE2::Quiet);
  return re;
}
const re2::RE2& SpacingRe() {
  static const re2::RE2 re(R"(<w:spacing\b[^>]*/>)", re2::RE2::Quiet);
  return re;
}
// "<w:p" must end at a word boundary, so <w:pPr> or <w:pStyle> is not taken for the start of a
// paragraph.
const re2::RE2& ParagraphRe() {
  static const re2::RE2 re(R"((?s)<w:p\b[^>]*>.*?</w:p>)", re2::RE2::Quiet);
  return re;
}
const re2::RE2& ParagraphPropsRe() {
  static const re2::RE2 re(R"((?s)<w:pPr\b[^>]*>.*?</w:pPr>)", re2::RE2::Quiet);
  return re;
}
const re2::RE2& GridSpanRe() {
  static const re2::RE2 re(R"re(<w:gridSpan\b[^>]*w:val="(\d+)"[^>]*/>)re", re2::RE2::Quiet);
  return re;
}

// With lineRule "auto" the value counts 240ths of a line: 240 is single spacing and 360 is one and
// a half lines.
std::string LineSpacing(int line) {
  return "<w:spacing w:line=\"" + std::to_string(line) + "\" w:lineRule=\"auto\"/>";
}

// Only "pPr" and "rPr" are supported; any other name falls through to the rPr pattern.
const re2::RE2& ChildRe(std::string_view child) {
  static const re2::RE2 ppr(R"((?s)<w:pPr\b[^>]*>.*?</w:pPr>)", re2::RE2::Quiet);
  static const re2::RE2 rpr(R"((?s)<w:rPr\b[^>]*>.*?</w:rPr>)", re2::RE2::Quiet);
  return child == "pPr" ? ppr : rpr;
}

// The whole element with its tags, or "" when the style has none. ReplaceStyleChild takes "" as
// "nothing to put in", so the result of one can be handed straight to the other.
std::string ExtractStyleChild(std::string_view style, std::string_view child) {
  Match m;
  return FindFirst(style, ChildRe(child), m) ? std::string(m.groups[0]) : "";
}

// Text inserted right after the first match of re; nullopt when re finds nothing.
std::optional<std::string> InsertAfterFirst(std::string_view text, const re2::RE2& re, std::string_view insert) {
  Match m;
  if (!FindFirst(text, re, m)) return std::nullopt;
  std::string out(text.substr(0, m.end()));
  out.append(insert).append(text.substr(m.end()));
  return out;
}

// An empty replacement leaves the style as it is, so a web style without one of the two children
// does not erase that child from Normal. A missing child is inserted after the style's name
// element, or after the opening tag when there is no name; failing both, the style comes back
// unchanged.
std::string ReplaceStyleChild(std::string_view style, std::string_view child, std::string_view replacement) {
  if (replacement.empty()) return std::string(style);
  Match m;
  if (FindFirst(style, ChildRe(child), m)) return ReplaceAllLiteral(style, ChildRe(child), replacement);
  static const re2::RE2 name_el(R"(<w:name\b[^>]*/>)", re2::RE2::Quiet);
  if (auto out = InsertAfterFirst(style, name_el, replacement)) return *out;
  if (auto out = InsertAfterFirst(style, StyleOpeningRe(), replacement)) return *out;
  return std::string(style);
}

std::string PatchSpacingTagLine(std::string_view tag, int line) {
  static const re2::RE2 line_attr(R"re(\s+w:line="[^"]*")re", re2::RE2::Quiet);
  static const re2::RE2 rule_attr(R"re(\s+w:lineRule="[^"]*")re", re2::RE2::Quiet);
  std::string rest = ReplaceAllLiteral(ReplaceAllLiteral(tag, line_attr, ""), rule_attr, "");
  if (str::EndsWith(rest, "/>")) {
    rest.resize(rest.size() - 2);
    rest += " w:line=\"" + std::to_string(line) + "\" w:lineRule=\"auto\"/>";
  }
  return rest;
}

// Spacing tags already there are edited in place, so that their before and after values survive; a
// new tag goes in only when there is none.
std::string PatchPPrLineSpacing(std::string_view ppr, int line) {
  Match m;
  if (FindFirst(ppr, SpacingRe(), m)) {
    return ReplaceAll(ppr, SpacingRe(), [&](const Match& s) { return PatchSpacingTagLine(s.groups[0], line); });
  }
  const size_t close = ppr.find("</w:pPr>");
  if (close == std::string_view::npos) return std::string(ppr);
  std::string out(ppr);
  out.insert(close, LineSpacing(line));
  return out;
}

// Unlike PatchPPrLineSpacing, this also handles a style with no paragraph properties at all, by
// giving it a pPr that holds just the line spacing.
std::string PatchStyleLineSpacing(std::string_view style, int line) {
  const std::string ppr = ExtractStyleChild(style, "pPr");
  if (!ppr.empty()) return ReplaceStyleChild(style, "pPr", PatchPPrLineSpacing(ppr, line));
  if (auto out = InsertAfterFirst(style, StyleOpeningRe(), "<w:pPr>" + LineSpacing(line) + "</w:pPr>")) return *out;
  return std::string(style);
}

// The matched style with the text on either side of it, as copies: before + group + after is the
// whole styles text again, so a caller can change group and join the three.
struct StyleMatch {
  std::string group, before, after;
};

// The first match is the first in document order, not in the order of ids. Character, table and
// numbering styles are passed over even when their id is in the set.
std::optional<StyleMatch> FindFirstParagraphStyleMatch(std::string_view styles, const std::set<std::string>& ids) {
  for (const Match& m : FindAll(styles, StyleRe())) {
    const std::string_view attrs = m.groups[1];
    if (attrs.find("w:type=\"paragraph\"") == std::string_view::npos) continue;
    std::string id;
    if (!re2::RE2::PartialMatch(attrs, StyleIdRe(), &id) || !ids.contains(id)) continue;
    return StyleMatch{std::string(m.groups[0]), std::string(styles.substr(0, m.begin)), std::string(styles.substr(m.end()))};
  }
  return std::nullopt;
}

// An existing indent element is replaced whole, so a first-line or hanging indent it carried goes
// too. A paragraph with neither an indent nor an opening pPr tag is returned unchanged.
std::string PatchParagraphIndent(std::string_view para, int left, int right) {
  static const re2::RE2 ind(R"(<w:ind\b[^>]*/>)", re2::RE2::Quiet);
  static const re2::RE2 ppr_open(R"(<w:pPr\b[^>]*>)", re2::RE2::Quiet);
  const std::string el = "<w:ind w:left=\"" + std::to_string(left) + "\" w:right=\"" + std::to_string(right) + "\"/>";
  Match m;
  if (FindFirst(para, ind, m)) return ReplaceAllLiteral(para, ind, el);
  if (auto out = InsertAfterFirst(para, ppr_open, el)) return *out;
  return std::string(para);
}

// The number of grid columns a cell covers; a cell without gridSpan covers one.
int SpanOf(std::string_view cell) {
  std::string digits;
  if (!re2::RE2::PartialMatch(cell, GridSpanRe(), &digits)) return 1;
  try {
    // The pattern lets through digits only, but a number too large for int makes stoi throw; such
    // a cell counts as one column.
    return std::stoi(digits);
  } catch (...) {
    return 1;
  }
}

// Only the first row is measured, with merged cells counted at their span: a cell spanning 2
// followed by two plain cells gives 2 + 1 + 1 = 4. A table without a complete row gives 0, which
// PatchTableXML takes as "leave alone".
int CountTableColumns(std::string_view table) {
  static const re2::RE2 row(R"((?s)<w:tr\b[^>]*>.*?</w:tr>)", re2::RE2::Quiet);
  static const re2::RE2 cell(R"((?s)<w:tc\b[^>]*>.*?</w:tc>)", re2::RE2::Quiet);
  Match first_row;
  if (!FindFirst(table, row, first_row)) return 0;
  int columns = 0;
  for (const Match& c : FindAll(first_row.groups[0], cell)) columns += SpanOf(c.groups[0]);
  return columns;
}

std::string RemoveTableBorders(std::string_view table) {
  static const re2::RE2 tbl_borders(R"((?s)<w:tblBorders\b[^>]*>.*?</w:tblBorders>)", re2::RE2::Quiet);
  static const re2::RE2 tc_borders(R"((?s)<w:tcBorders\b[^>]*>.*?</w:tcBorders>)", re2::RE2::Quiet);
  static const re2::RE2 single(
      R"(<w:top\b[^>]*/>|<w:left\b[^>]*/>|<w:bottom\b[^>]*/>|<w:right\b[^>]*/>|<w:insideH\b[^>]*/>|<w:insideV\b[^>]*/>)",
          re2::RE2::Quiet);
  std::string out = ReplaceAllLiteral(table, tbl_borders, "");
  out = ReplaceAllLiteral(out, tc_borders, "");
  return ReplaceAllLiteral(out, single, "");
}

// Width and indent are in twentieths of a point ("dxa"). The fixed layout makes Word keep the
// given widths instead of fitting columns to their content.
std::string PatchTableProperties(std::string_view table, int width, int indent) {
  static const re2::RE2 props(R"((?s)<w:tblPr\b[^>]*>.*?</w:tblPr>)", re2::RE2::Quiet);
  static const re2::RE2 tbl_w(R"(<w:tblW\b[^>]*/>)", re2::RE2::Quiet);
  static const re2::RE2 tbl_layout(R"(<w:tblLayout\b[^>]*/>)", re2::RE2::Quiet);
  static const re2::RE2 tbl_ind(R"(<w:tblInd\b[^>]*/>)", re2::RE2::Quiet);
  const std::string fixed = "<w:tblW w:w=\"" + std::to_string(width) + "\" w:type=\"dxa\"/><w:tblLayout w:type=\"fixed\"/>" +
                            "<w:tblInd w:w=\"" + std::to_string(indent) + "\" w:type=\"dxa\"/>";
  Match m;
  if (FindFirst(table, props, m)) {
    std::string p(m.groups[0]);
    // The old width, layout and indent are removed before the new ones go in, so that the
    // properties do not end up with two of each.
    p = ReplaceAllLiteral(ReplaceAllLiteral(ReplaceAllLiteral(p, tbl_w, ""), tbl_layout, ""), tbl_ind, "");
    p = ReplaceFirst(p, "<w:tblPr>", "<w:tblPr>" + fixed);
    std::string out(table.substr(0, m.begin));
    out += p;
    out.append(table.substr(m.end()));
    return out;
  }
  return ReplaceFirst(table, "<w:tbl>", "<w:tbl><w:tblPr>" + fixed + "</w:tblPr>");
}

// Writes one gridCol per column, all of the same width. Without an old grid the new one goes right
// after the table properties, which PatchTableXML has put in place by then.
std::string PatchTableGrid(std::string_view table, int columns, int column_width) {
  static const re2::RE2 grid_re(R"((?s)<w:tblGrid\b[^>]*>.*?</w:tblGrid>)", re2::RE2::Quiet);
  std::string grid = "<w:tblGrid>";
  for (int i = 0; i < columns; ++i) grid += "<w:gridCol w:w=\"" + std::to_string(column_width) + "\"/>";
  grid += "</w:tblGrid>";
  Match m;
  if (FindFirst(table, grid_re, m)) return ReplaceAllLiteral(table, grid_re, grid);
  if (table.find("</w:tblPr>") != std::string_view::npos) return ReplaceFirst(table, "</w:tblPr>", "</w:tblPr>" + grid);
  return ReplaceFirst(table, "<w:tbl>", "<w:tbl>" + grid);
}

// A merged cell gets the width of all the columns it covers: with columns of 1500, a cell spanning
// 3 is set to 4500, in step with the grid.
std::string PatchTableCellWidth(std::string_view cell, int column_width) {
  static const re2::RE2 tc_w(R"(<w:tcW\b[^>]*/>)", re2::RE2::Quiet);
  static const re2::RE2 tc_pr_open(R"(<w:tcPr\b[^>]*>)", re2::RE2::Quiet);
  const std::string el = "<w:tcW w:w=\"" + std::to_string(column_width * SpanOf(cell)) + "\" w:type=\"dxa\"/>";
  Match m;
  if (FindFirst(cell, tc_w, m)) return ReplaceAllLiteral(cell, tc_w, el);
  if (auto out = InsertAfterFirst(cell, tc_pr_open, el)) return *out;
  return ReplaceFirst(cell, "<w:tc>", "<w:tc><w:tcPr>" + el + "</w:tcPr>");
}

// A borderless table only loses its borders; its width, grid and cells keep what the office suite
// gave them.
std::string PatchTableXML(std::string_view table, int width, int indent, bool borderless) {
  if (borderless) return RemoveTableBorders(table);
  const int columns = CountTableColumns(table);
  if (columns <= 0) return std::string(table);
  std::string out = PatchTableProperties(table, width, indent);
  // Integer division drops the remainder: a width of 9000 over 7 columns gives 1285 each, 8995 in
  // all. The lower bound of 1 keeps a table with more columns than width units from getting
  // columns of zero.
  const int column_width = std::max(1, width / columns);
  out = PatchTableGrid(out, columns, column_width);
  static const re2::RE2 cell(R"((?s)<w:tc\b[^>]*>.*?</w:tc>)", re2::RE2::Quiet);
  return ReplaceAll(out, cell, [&](const Match& c) { return PatchTableCellWidth(c.groups[0], column_width); });
}

}  // namespace

// Starts from the fixed ids, so the set is never empty, even for an empty styles text. Paragraph
// styles are then added by display name, because the id of such a style need not resemble its
// name.
std::set<std::string> FindNormalWebStyleIDs(std::string_view styles) {
  static const re2::RE2 name_re(R"re(<w:name\b[^>]*w:val="([^"]+)")re", re2::RE2::Quiet);
  // LibreOffice's HTML import names body and code paragraphs TextBody and PreformattedText.
  std::set<std::string> ids = {"NormalWeb", "HTMLPreformatted", "TextBody", "PreformattedText"};
  for (const Match& m : FindAll(styles, StyleRe())) {
    if (m.groups[1].find("w:type=\"paragraph\"") == std::string_view::npos) continue;
    std::string id, name;
    if (!re2::RE2::PartialMatch(m.groups[1], StyleIdRe(), &id) || !re2::RE2::PartialMatch(m.groups[0], name_re, &name))
      continue;
    // With the spaces gone, "Normal (Web)" and "Normal(Web)" compare alike. The Chinese name is
    // accepted with ASCII or full-width brackets, or with its two words anywhere in the name.
    std::erase(name, ' ');
    const bool web = name.find("Normal(Web)") != std::string::npos || name.find("NormalWeb") != std::string::npos ||
                     name.find("普通(网站)") != std::string::npos || name.find("普通（网站）") != std::string::npos ||
                     (name.find("网站") != std::string::npos && name.find("普通") != std::string::npos);
    if (web) ids.insert(id);
  }
  return ids;
}

// Copies the paragraph and run properties of the first web style into Normal, replacing Normal's
// own. This goes with PatchNormalWebParagraphStyles: paragraphs moved to Normal keep their look
// because Normal has taken it over. If either style is missing, or the web style has no
// properties, the text is returned unchanged.
std::string PatchNormalStyleFromWebStyle(std::string_view styles, const std::set<std::string>& web_ids, int line) {
  if (styles.empty()) return "";
  auto web = FindFirstParagraphStyleMatch(styles, web_ids);
  if (!web) return std::string(styles);
  const std::string ppr = ExtractStyleChild(web->group, "pPr");
  const std::string rpr = ExtractStyleChild(web->group, "rPr");
  if (ppr.empty() && rpr.empty()) return std::string(styles);
  auto normal = FindFirstParagraphStyleMatch(styles, {"Normal"});
  if (!normal) return std::string(styles);
  std::string patched = ReplaceStyleChild(normal->group, "pPr", ppr);
  patched = ReplaceStyleChild(patched, "rPr", rpr);
  // The line spacing comes last, so that it overrides the one just copied from the web style. A
  // line of 0 means the template sets none.
  if (line != 0) patched = PatchStyleLineSpacing(patched, line);
  return normal->before + patched + normal->after;
}

// The margin is in twentieths of a point, so 2.5 cm is about 1417. If the document has any pgMar,
// each one is replaced; only when there is none does every opening sectPr tag get one.
std::string PatchDocumentPageMargins(std::string_view xml, int margin) {
  static const re2::RE2 pg_mar(R"(<w:pgMar\b[^>]*/>)", re2::RE2::Quiet);
  static const re2::RE2 sect_open(R"(<w:sectPr\b[^>]*>)", re2::RE2::Quiet);
  const std::string m = std::to_string(margin);
  const std::string el = "<w:pgMar w:top=\"" + m + "\" w:right=\"" + m + "\" w:bottom=\"" + m + "\" w:left=\"" + m +
                         "\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>";
  Match found;
  if (FindFirst(xml, pg_mar, found)) return ReplaceAllLiteral(xml, pg_mar, el);
  return ReplaceAll(xml, sect_open, [&](const Match& s) { return std::string(s.groups[0]) + el; });
}

std::string PatchNormalWebParagraphStyles(std::string_view xml, const std::set<std::string>& web_ids) {
  // An empty set would leave an empty alternative in the pattern below, which would match a pStyle
  // with an empty value.
  if (web_ids.empty()) return std::string(xml);
  std::vector<std::string> ids(web_ids.begin(), web_ids.end());
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(re2::RE2::QuoteMeta(id));
  // The ids are quoted because they come from the document and may hold regex characters. The
  // closing quote right after the group means an id must match in full, so "TextBody" does not
  // touch "TextBodyIndent". Letter case is ignored.
  const re2::RE2 p_style("(?i)<w:pStyle\\b([^>]*)w:val=\"(?:" + str::Join(quoted, "|") + ")\"([^>]*)/>",
      re2::RE2::Quiet);
  return ReplaceAll(xml, p_style, [](const Match& m) {
    return "<w:pStyle" + std::string(m.groups[1]) + "w:val=\"Normal\"" + std::string(m.groups[2]) + "/>";
  });
}

// Touches only paragraphs that name Normal explicitly, as those do that
// PatchNormalWebParagraphStyles has rewritten; a paragraph with no pStyle follows the style
// itself.
std::string PatchNormalParagraphLineSpacing(std::string_view xml, int line) {
  if (line == 0) return std::string(xml);
  static const re2::RE2 p_open(R"(<w:p\b[^>]*>)", re2::RE2::Quiet);
  return ReplaceAll(xml, ParagraphRe(), [&](const Match& m) {
    const std::string_view para = m.groups[0];
    if (para.find("<w:pStyle w:val=\"Normal\"") == std::string_view::npos) return std::string(para);
    if (para.find("<w:pPr") != std::string_view::npos) {
      return ReplaceAll(para, ParagraphPropsRe(), [&](const Match& p) { return PatchPPrLineSpacing(p.groups[0], line); });
    }
    return InsertAfterFirst(para, p_open, "<w:pPr>" + LineSpacing(line) + "</w:pPr>").value_or(std::string(para));
  });
}

// Tables are numbered from 1 in the order they are matched, and borderless holds those numbers.
// The count goes up for every match, including tables that PatchTableXML leaves alone.
std::string PatchDocumentTables(std::string_view xml, int width, int indent, const std::set<int>& borderless) {
  static const re2::RE2 table(R"((?s)<w:tbl\b[^>]*>.*?</w:tbl>)", re2::RE2::Quiet);
  int number = 0;
  return ReplaceAll(xml, table, [&](const Match& m) {
    ++number;
    return PatchTableXML(m.groups[0], width, indent, borderless.contains(number));
  });
}

// Puts an empty paragraph before each table to carry the gap. Its own line is exactly one
// twentieth of a point high, so practically all the visible distance comes from w:before. A space
// of 0 adds no paragraph.
std::string PatchDocumentTableBeforeSpacing(std::string_view xml, int space) {
  if (space == 0) return std::string(xml);
  static const re2::RE2 table_start(R"(<w:tbl\b)", re2::RE2::Quiet);
  const std::string spacer = "<w:p><w:pPr><w:spacing w:before=\"" + std::to_string(space) +
                             "\" w:after=\"0\" w:line=\"1\" w:lineRule=\"exact\"/>"
                             "<w:rPr><w:sz w:val=\"1\"/><w:szCs w:val=\"1\"/></w:rPr></w:pPr></w:p>";
  return ReplaceAll(xml, table_start, [&](const Match& m) { return spacer + std::string(m.groups[0]); });
}

// A code box is recognised by two marks together, a paragraph border and the value F8FAFC
// somewhere in the paragraph; with only one of them it is left as it is.
std::string PatchBorderedCodeParagraphs(std::string_view xml, int left, int right) {
  return ReplaceAll(xml, ParagraphRe(), [&](const Match& m) {
    const std::string_view para = m.groups[0];
    if (para.find("<w:pBdr>") == std::string_view::npos || para.find("F8FAFC") == std::string_view::npos)
      return std::string(para);
    return PatchParagraphIndent(para, left, right);
  });
}

// The styles are read here, ahead of the rewrite, because the document transform needs the web
// style ids as well. An archive without word/styles.xml is no error: the fixed ids still apply.
// The lambdas hold copies of the ids and the patch, so the transforms can be extended and run
// after this call returns.
Result<EntryTransforms> TableTransforms(const std::string& docx, const TablePatch& patch) {
  auto styles = ReadZipEntry(docx, "word/styles.xml");
  if (!styles) return Fail(Wrap("打开 docx 失败", styles.error()));
  const std::set<std::string> web_ids = FindNormalWebStyleIDs(styles->value_or(""));
  EntryTransforms transforms;
  transforms["word/styles.xml"] = [web_ids, patch](std::string xml) {
    return PatchNormalStyleFromWebStyle(xml, web_ids, patch.line_value);
  };
  transforms["word/document.xml"] = [web_ids, patch](std::string xml) {
    xml = PatchDocumentPageMargins(xml, patch.page_margin);
    // The styles are renamed before the line spacing is patched, since that step looks for Normal
    // only; in the other order the former web paragraphs would be missed.
    xml = PatchNormalWebParagraphStyles(xml, web_ids);
    xml = PatchNormalParagraphLineSpacing(xml, patch.line_value);
    xml = PatchDocumentTables(xml, patch.table_width, patch.table_indent, patch.borderless);
    xml = PatchDocumentTableBeforeSpacing(xml, patch.space_before);
    // The left indent is the tables' own indent, so code boxes and tables start at the same
    // setting.
    return PatchBorderedCodeParagraphs(xml, patch.table_indent, patch.code_right_indent);
  };
  return transforms;
}

// Builds the transforms and rewrites the archive at once. A caller with more changes to the same
// entries can take TableTransforms, append its own and rewrite just once.
Result<> PatchDocxTables(const std::string& docx, const TablePatch& patch) {
  auto transforms = TableTransforms(docx, patch);
  if (!transforms) return Fail(transforms.error());
  return RewriteDocx(docx, *transforms);
}

}  // namespace orv::agent::md2word
