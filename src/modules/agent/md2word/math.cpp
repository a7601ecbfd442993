// Formulas of an answer travel through the office suite as placeholder words: before the
// conversion each formula of the HTML becomes its placeholder, after it each placeholder of the
// .docx becomes the formula as Office Math, rendered by pandoc one formula at a time.
#include <re2/re2.h>

#include <cstdio>
#include <filesystem>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "modules/agent/md2word/tools.h"
#include "platform/core/confined.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace fs = std::filesystem;

namespace {

std::string Placeholder(bool display, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", number);
  return std::string(display ? "MD2WORDMATHBLOCK" : "MD2WORDMATHINLINE") + digits;
}

bool EscapedAt(std::string_view s, size_t i) { return i > 0 && s[i - 1] == '\\'; }

const re2::RE2& KatexOpening() {
  static const re2::RE2 re(
      R"re((?is)<span\b[^>]*class=(?:"[^"]*(?:md-editor-katex-inline|md-editor-katex-block|katex-display|\bkatex\b)[^"]*"|'[^']*(?:md-editor-katex-inline|md-editor-katex-block|katex-display|\bkatex\b)[^']*')[^>]*>)re");
  return re;
}

}  // namespace

std::vector<MathItem> ExtractMathItems(std::string_view md) {
  std::vector<MathItem> items;
  int number = 0;
  auto add = [&](bool display, std::string_view tex, std::string_view source) {
    const std::string stripped = str::Trim(tex);
    if (stripped.empty()) return;
    items.push_back({Placeholder(display, ++number), stripped, display, std::string(source)});
  };
  for (size_t i = 0; i < md.size();) {
    const std::string_view here = md.substr(i);
    if (str::StartsWith(here, "```") || str::StartsWith(here, "~~~")) {
      const size_t close = md.find(here.substr(0, 3), i + 3);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (str::StartsWith(here, "$$") && !EscapedAt(md, i)) {
      const size_t close = md.find("$$", i + 2);
      if (close != std::string_view::npos) {
        add(true, md.substr(i + 2, close - i - 2), md.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (md[i] == '$' && !EscapedAt(md, i)) {
      if (i + 1 < md.size() && md[i + 1] == '$') {
        ++i;
        continue;
      }
      size_t close = std::string_view::npos;
      for (size_t j = i + 1; j < md.size() && md[j] != '\n'; ++j) {
        if (md[j] == '$' && !EscapedAt(md, j)) {
          close = j;
          break;
        }
      }
      if (close != std::string_view::npos) {
        add(false, md.substr(i + 1, close - i - 1), md.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return items;
}

long FindMatchingSpanEnd(std::string_view html, size_t pos) {
  static const re2::RE2 span_tag(R"((?is)</?span\b[^>]*>)");
  int depth = 1;
  Match m;
  for (size_t from = pos; FindFirst(html, span_tag, m, from); from = m.end()) {
    const std::string tag = str::ToLower(m.groups[0]);
    if (str::StartsWith(tag, "</")) {
      if (depth == 1) return static_cast<long>(m.end());
      --depth;
    } else if (!str::EndsWith(tag, "/>")) {
      ++depth;
    }
  }
  return -1;
}

std::pair<std::string, size_t> ReplaceKatexNodesWithPlaceholders(std::string_view html,
                                                                 const std::vector<MathItem>& items) {
  if (items.empty()) return {std::string(html), 0};
  std::string out;
  size_t pos = 0, placed = 0;
  Match m;
  while (placed < items.size() && FindFirst(html, KatexOpening(), m, pos)) {
    const long end = FindMatchingSpanEnd(html, m.end());
    if (end < 0) {
      out.append(html.substr(pos, m.end() - pos));
      pos = m.end();
      continue;
    }
    out.append(html.substr(pos, m.begin - pos));
    out += items[placed++].placeholder;
    pos = static_cast<size_t>(end);
  }
  out.append(html.substr(pos));
  return {std::move(out), placed};
}

std::string ReplaceRawMathWithPlaceholders(std::string_view html, const std::vector<MathItem>& items, size_t first) {
  std::string out(html);
  for (size_t i = first; i < items.size(); ++i) {
    const std::string escaped = HtmlEscapeUnquote(items[i].source);
    size_t at = out.find(escaped);
    size_t len = escaped.size();
    if (at == std::string::npos) {
      at = out.find(items[i].source);
      len = items[i].source.size();
    }
    if (at != std::string::npos) out.replace(at, len, items[i].placeholder);
  }
  return out;
}

std::pair<std::string, std::vector<MathItem>> PrepareHTMLWithMathPlaceholders(std::string_view html,
                                                                              std::string_view markdown) {
  std::vector<MathItem> items = ExtractMathItems(markdown);
  auto [placed_html, placed] = ReplaceKatexNodesWithPlaceholders(html, items);
  std::string raw = ReplaceRawMathWithPlaceholders(placed_html, items, placed);
  return {NormalizeWordHTML(raw), std::move(items)};
}

Result<std::map<std::string, std::string>> RenderMathItemsToOMML(const std::vector<MathItem>& items,
                                                                  const std::string& work_dir,
                                                                  const OfficeTools& tools) {
  std::map<std::string, std::string> omml;
  if (items.empty()) return omml;
  auto pandoc = PandocPath(tools);
  if (!pandoc) {
    return Fail(ExporterError(ErrExporterUnavailable(),
                              "当前文档包含公式，需要安装 pandoc 并确保 pandoc 在 PATH 中，才能将公式嵌入为 Word 原生公式。"));
  }
  const std::string folder = work_dir + "/math";
  if (auto made = confined::MakeFolders(work_dir, "math"); !made)
    return Fail("创建公式临时目录失败: " + made.error().message, ErrorCode::kIO);
  for (const auto& item : items) {
    const std::string md_path = folder + "/" + item.placeholder + ".md";
    const std::string docx_path = folder + "/" + item.placeholder + ".docx";
    const std::string fence = item.display ? "$$" : "$";
    const std::string text = fence + item.tex + fence + "\n";
    if (auto written = confined::WriteFile(work_dir, "math/" + item.placeholder + ".md", text, confined::Open::kReplace);
        !written)
      return Fail("写入公式临时 md 失败: " + written.error().message, ErrorCode::kIO);
    auto ran = RunConverter(tools, *pandoc, {md_path, "-f", "markdown+tex_math_dollars", "-t", "docx", "-o", docx_path},
                            "", true);
    if (!ran || !ran->status.Success()) {
      std::string message = ran ? str::Trim(ran->output) : "";
      if (message.empty()) message = "Pandoc failed to render formula: " + item.tex;
      return Fail(ExporterError(ErrExporterFailed(), message));
    }
    auto document = ReadZipEntry(docx_path, "word/document.xml");
    if (!document) return Fail(Wrap("读取 pandoc 产物 docx 失败", document.error()));
    const std::string found = ExtractOMML(document->value_or(""), item.display);
    if (found.empty()) {
      return Fail(ExporterError(ErrExporterFailed(), "Pandoc did not produce OMML for formula: " + item.tex));
    }
    omml[item.placeholder] = found;
  }
  return omml;
}

Result<> PatchDocxMathPlaceholders(const std::string& docx, const std::vector<MathItem>& items,
                                   const std::string& work_dir, const OfficeTools& tools) {
  if (items.empty()) return Ok();
  auto rendered = RenderMathItemsToOMML(items, work_dir, tools);
  if (!rendered) return Fail(rendered.error());
  if (rendered->empty()) return Ok();
  EntryTransforms transforms;
  transforms["word/document.xml"] = [&](std::string xml) {
    xml = EnsureMathNamespace(xml);
    for (const auto& item : items) {
      auto it = rendered->find(item.placeholder);
      if (it != rendered->end()) xml = ReplacePlaceholderWithOMML(xml, item.placeholder, it->second, item.display);
    }
    return xml;
  };
  return RewriteDocx(docx, ".patched.docx", transforms);
}

std::string ExtractOMML(std::string_view document_xml, bool display) {
  static const re2::RE2 display_eq(R"((?s)<m:oMathPara\b.*?</m:oMathPara>)");
  static const re2::RE2 eq(R"((?s)<m:oMath\b.*?</m:oMath>)");
  Match m;
  if (display && FindFirst(document_xml, display_eq, m)) return std::string(m.groups[0]);
  if (FindFirst(document_xml, eq, m)) return std::string(m.groups[0]);
  return "";
}

std::string EnsureMathNamespace(std::string_view xml) {
  if (xml.find("xmlns:m=") != std::string_view::npos) return std::string(xml);
  const size_t at = xml.find("<w:document ");
  if (at == std::string_view::npos) return std::string(xml);
  std::string out(xml);
  out.insert(at + std::string_view("<w:document ").size(),
             "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" ");
  return out;
}

namespace {

const re2::RE2& MathParagraphRe() {
  static const re2::RE2 re(R"((?s)<w:p\b[^>]*>.*?</w:p>)");
  return re;
}

const re2::RE2& MathRunRe() {
  static const re2::RE2 re(R"((?s)<w:r\b[^>]*>.*?</w:r>)");
  return re;
}

std::string TextRun(std::string_view rpr, std::string_view text) {
  return "<w:r>" + std::string(rpr) + "<w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
}

}  // namespace

std::string ReplaceRunXML(std::string_view run, std::string_view placeholder, std::string_view omml) {
  static const re2::RE2 text_el(R"((?s)<w:t\b([^>]*)>(.*?)</w:t>)");
  static const re2::RE2 rpr_re(R"((?s)<w:rPr\b.*?</w:rPr>)");
  for (const Match& t : FindAll(run, text_el)) {
    const std::string_view content = t.groups[2];
    const size_t at = content.find(placeholder);
    if (at == std::string_view::npos) continue;
    const std::string_view before = content.substr(0, at);
    const std::string_view after = content.substr(at + placeholder.size());
    Match r;
    const std::string rpr = FindFirst(run, rpr_re, r) ? std::string(r.groups[0]) : "";
    std::string out;
    if (!before.empty()) out += TextRun(rpr, before);
    out += omml;
    if (!after.empty()) out += TextRun(rpr, after);
    return out;
  }
  return std::string(run);
}

std::string ReplacePlaceholderWithOMML(std::string_view xml, std::string_view placeholder, std::string_view omml,
                                       bool display) {
  if (display) {
    static const re2::RE2 opening(R"((?s)<w:p\b[^>]*>)");
    static const re2::RE2 ppr(R"((?s)<w:pPr\b.*?</w:pPr>)");
    for (const Match& p : FindAll(xml, MathParagraphRe())) {
      const std::string_view para = p.groups[0];
      if (para.find(placeholder) == std::string_view::npos) continue;
      Match open, props;
      FindFirst(para, opening, open);
      std::string replaced(open.groups[0]);
      if (FindFirst(para, ppr, props)) replaced += props.groups[0];
      replaced += omml;
      replaced += "</w:p>";
      std::string out(xml.substr(0, p.begin));
      out += replaced;
      out.append(xml.substr(p.end()));
      return out;
    }
  }
  for (const Match& r : FindAll(xml, MathRunRe())) {
    const std::string_view run = r.groups[0];
    if (run.find(placeholder) == std::string_view::npos) continue;
    const std::string replaced = ReplaceRunXML(run, placeholder, omml);
    if (replaced == run) return std::string(xml);
    std::string out(xml.substr(0, r.begin));
    out += replaced;
    out.append(xml.substr(r.end()));
    return out;
  }
  return std::string(xml);
}

}  // namespace orv::agent::md2word
