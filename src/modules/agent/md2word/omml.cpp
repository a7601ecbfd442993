// Formulas rendered to Office Math by pandoc, all formulas of an export in one run (each distinct
// one once: an answer repeats its symbols), and spliced into the office suite's .docx in place of
// their placeholders.
//
// pandoc gets a document of its own abstract syntax ("native"): for each formula a paragraph
// holding its placeholder word and a paragraph holding the formula as one math element. No
// reader of Markdown or LaTeX sees the text, so nothing in a formula can become a picture, a
// link or an included file: the TeX reaches only the math converter. The placeholder words
// cut pandoc's document.xml into one stretch per formula, read back in order.
#include <cstdio>
#include <unordered_map>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/tools.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// text as a string literal of the native syntax: quotes and backslashes escaped, control
// characters as decimal escapes ("\&" ends the number, so a digit may follow).
std::string NativeString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\" + std::to_string(byte) + "\\&";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The items' distinct formulas: the TeX with its kind, each once, in order of first use.
struct DistinctFormulas {
  std::vector<size_t> first_item;  // of each distinct formula
  std::vector<size_t> of_item;     // each item's distinct formula
};
DistinctFormulas Distinct(const std::vector<MathItem>& items) {
  DistinctFormulas distinct;
  distinct.of_item.reserve(items.size());
  std::unordered_map<std::string_view, size_t> seen[2];  // inline, display: TeX -> distinct formula
  for (size_t i = 0; i < items.size(); ++i) {
    auto [at, added] = seen[items[i].display].try_emplace(items[i].tex, distinct.first_item.size());
    if (added) distinct.first_item.push_back(i);
    distinct.of_item.push_back(at->second);
  }
  return distinct;
}

std::string FormulaDocument(const std::vector<MathItem>& items, const std::vector<size_t>& formulas,
                            const GoesOn& goes_on) {
  std::string doc = "[";
  for (const size_t i : formulas) {
    if (!goes_on()) break;
    const MathItem& item = items[i];
    if (doc.size() > 1) doc += "\n,";
    doc += "Para [Str " + NativeString(item.placeholder) + "]\n,Para [Math ";
    doc += item.display ? "DisplayMath " : "InlineMath ";
    doc += NativeString(item.tex) + "]";
  }
  return doc + "]\n";
}

// Where each formula's stretch of pandoc's document.xml begins: at its placeholder word, found
// in order; npos for a placeholder that is not found.
std::vector<size_t> FormulaStretches(std::string_view xml, const std::vector<MathItem>& items,
                                     const std::vector<size_t>& formulas, const GoesOn& goes_on) {
  std::vector<size_t> starts;
  starts.reserve(formulas.size());
  size_t from = 0;
  std::string word;
  for (const size_t i : formulas) {
    if (!goes_on()) break;
    // The whole content of a text element: "...0001" is also the start of "...00010".
    word.assign(">").append(items[i].placeholder).append("</w:t>");
    const size_t at = xml.find(word, from);
    starts.push_back(at);
    if (at != std::string_view::npos) from = at + word.size();
  }
  return starts;
}

// What pandoc said when it failed; when it said nothing, how it ended (a signal, a status, no
// start at all), and the bound its memory ran under.
std::string PandocFailure(const Result<ConverterRun>& ran, const OfficeTools& tools) {
  if (!ran) return "Pandoc could not be started to render the formulas: " + ran.error().message;
  if (ran->timed_out) return "Pandoc timed out after " + std::to_string(tools.timeout.count()) + "s rendering the formulas";
  std::string said = str::Trim(ran->output);
  if (!said.empty()) return said;
  return "Pandoc failed to render the formulas (" + ran->status.Text() + ", nothing said; it runs with at most " +
         std::to_string(kConverterAddressSpace >> 20) + " MiB of address space, and within the server's own limit)";
}

Error NoOMML(const MathItem& item) {
  return ExporterError(ErrExporterFailed(), "Pandoc did not produce OMML for formula: " + item.tex);
}

}  // namespace

Result<MathRenderings> RenderMathItemsToOMML(const std::vector<MathItem>& items, const std::string& work_dir,
                                             const OfficeTools& tools) {
  MathRenderings omml;
  if (items.empty()) return omml;
  auto pandoc = PandocPath(tools);
  if (!pandoc) {
    return Fail(ExporterError(ErrExporterUnavailable(),
                              "当前文档包含公式，需要安装 pandoc 并确保 pandoc 在 PATH 中，才能将公式嵌入为 Word 原生公式。"));
  }
  auto math = confined::MakeServerFolders(work_dir, "math");
  if (!math) return Fail("创建公式临时目录失败: " + math.error().message, ErrorCode::kIO);
  const GoesOn goes_on(tools);
  DistinctFormulas distinct = Distinct(items);
  const std::vector<size_t>& formulas = distinct.first_item;
  const std::string document_text = FormulaDocument(items, formulas, goes_on);
  if (auto going = ExportGoesOn(tools); !going) return Fail(going.error());
  const std::string docx_path = work_dir + "/math/formulas.docx";
  // It writes the document to a file; what it says is only messages, and its memory is bounded.
  auto ran = RunConverter(tools, *pandoc, {"-f", "native", "-t", "docx", "-o", docx_path}, document_text, true,
                          {kConverterMessageBytes, kConverterAddressSpace});
  if (ran && ran->export_ended) return Fail(ExportGoesOn(tools).error());
  if (!ran || !ran->status.Success()) return Fail(ExporterError(ErrExporterFailed(), PandocFailure(ran, tools)));
  auto document = ReadZipEntry(docx_path, "word/document.xml");
  if (!document) return Fail(Wrap("读取 pandoc 产物 docx 失败", document.error()));
  const std::string xml = document->has_value() ? std::move(**document) : std::string();
  const std::vector<size_t> starts = FormulaStretches(xml, items, formulas, goes_on);
  omml.equations.reserve(starts.size());
  for (size_t f = 0; f < starts.size() && goes_on(); ++f) {
    const MathItem& item = items[formulas[f]];
    if (starts[f] == std::string::npos) return Fail(NoOMML(item));
    const size_t end = f + 1 < starts.size() && starts[f + 1] != std::string::npos ? starts[f + 1] : xml.size();
    std::string found = ExtractOMML(std::string_view(xml).substr(starts[f], end - starts[f]), item.display);
    if (found.empty()) return Fail(NoOMML(item));
    omml.equations.push_back(std::move(found));
  }
  if (auto going = ExportGoesOn(tools); !going) return Fail(going.error());
  omml.of_item = std::move(distinct.of_item);
  return omml;
}

Result<EntryTransform> MathPlaceholderTransform(const std::vector<MathItem>& items, const std::string& work_dir,
                                                const OfficeTools& tools) {
  if (items.empty()) return EntryTransform();
  auto rendered = RenderMathItemsToOMML(items, work_dir, tools);
  if (!rendered) return Fail(rendered.error());
  if (rendered->equations.empty()) return EntryTransform();
  return EntryTransform([&items, &tools, omml = std::move(*rendered)](std::string xml) {
    return ReplacePlaceholdersWithOMML(EnsureMathNamespace(std::move(xml)), items, omml, GoesOn(tools));
  });
}

}  // namespace orv::agent::md2word
