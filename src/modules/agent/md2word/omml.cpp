// Formulas rendered to Office Math by pandoc, one small .docx per formula, and spliced into
// the office suite's .docx in place of their placeholders.
#include <cstdio>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/tools.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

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
  auto math = confined::MakeFolders(work_dir, "math");
  if (!math) return Fail("创建公式临时目录失败: " + math.error().message, ErrorCode::kIO);
  for (const auto& item : items) {
    const std::string md_path = folder + "/" + item.placeholder + ".md";
    const std::string docx_path = folder + "/" + item.placeholder + ".docx";
    const std::string fence = item.display ? "$$" : "$";
    const std::string text = fence + item.tex + fence + "\n";
    if (auto written = math->WriteFile(item.placeholder + ".md", text, confined::Open::kReplace); !written)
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

}  // namespace orv::agent::md2word
