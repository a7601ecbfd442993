// The exporter: a work folder per export with the pictures, the Word HTML document, the office
// suite's .docx, the formulas and the layout patched into it, and for PDF the suite's export of
// that .docx. Any failure after the work folder exists removes it.
#include <re2/re2.h>

#include "common/response/response.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/confined.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"
#include "platform/core/strings.h"

namespace orv::agent::md2word {

namespace {

// render.html with its pictures inside: a long answer with a few dozen photographs.
constexpr size_t kMaxRenderedDocumentBytes = 256u << 20;

// The file `name` written beneath the export's work folder (its folders made first).
Result<> WriteFile(const std::string& work_dir, std::string_view name, std::string_view content) {
  return confined::WriteServerFile(work_dir, name, content, confined::Open::kReplace);
}

// A picture copied from its workspace, read from the folder the path rule found it in: a link
// put in its way since then is refused.
Result<> CopyAsset(const AssetFile& source, const std::string& work_dir, const std::string& name) {
  auto bytes = source.Read();
  if (!bytes) return Fail(bytes.error());
  return WriteFile(work_dir, name, *bytes);
}

// The office suite's HTML import links pictures instead of embedding them; as data: addresses
// they travel inside the document. A picture named again is embedded again, so the size is
// counted before anything is built: the document may not pass kMaxRenderedDocumentBytes.
Result<std::string> EmbedAssets(std::string_view html, const Assets& assets, const std::string& work_dir,
                                const GoesOn& goes_on) {
  if (assets.empty()) return std::string(html);
  static const re2::RE2 src(R"re(src="([^"]*)")re", re2::RE2::Quiet);
  std::map<std::string, std::string, std::less<>> embedded;  // asset name -> its data: address
  size_t total = html.size();
  Match m;
  for (size_t from = 0; total <= kMaxRenderedDocumentBytes && goes_on() && FindFirst(html, src, m, from);) {
    const std::string name(m.groups[1]);
    from = std::max(m.end(), from + 1);
    if (!assets.contains(name)) continue;
    auto [it, added] = embedded.try_emplace(name);
    if (added) {
      auto bytes = confined::ReadServerFile(work_dir, name);
      if (!bytes) continue;
      std::string type = http::TypeByExtension(name);
      if (type.empty()) type = "application/octet-stream";
      it->second = "data:" + type + ";base64," + crypto::Base64Std(*bytes);
    }
    total += it->second.size();
  }
  if (total > kMaxRenderedDocumentBytes) {
    return Fail(response::BadRequest("导出的文档嵌入图片后超过 " + std::to_string(kMaxRenderedDocumentBytes >> 20) +
                                     " MB 的上限，无法导出"));
  }
  return ReplaceAll(html, src, [&](const Match& m) {
    auto it = embedded.find(m.groups[1]);
    if (it == embedded.end() || it->second.empty()) return std::string(m.groups[0]);
    return "src=\"" + it->second + "\"";
  });
}

// The copied pictures that may go into the document: all but SVG pictures that refer to
// something outside themselves, which the office program would load while drawing them.
std::set<std::string> Pictures(const WordExportPayload& payload, const WordExportResult& result) {
  std::set<std::string> pictures;
  for (const auto& [name, source] : payload.assets) {
    if (str::EndsWith(str::ToLower(name), ".svg")) {
      auto bytes = confined::ReadServerFile(result.work_dir, name);
      if (!bytes || SvgNamesAddress(*bytes)) continue;
    }
    pictures.insert(name);
  }
  return pictures;
}

class OfficeExporter final : public WordExporter {
 public:
  OfficeExporter(std::string output_root, OfficeTools tools) : root_(std::move(output_root)), tools_(std::move(tools)) {}

  std::string Name() const override { return "wps"; }

  Result<WordExportResult> Export(const WordExportPayload& payload) override {
    auto root = confined::Folder::OpenServerFolder(root_, confined::kCreateRoot);
    if (!root) return Fail(root.error());
    auto made = root->MakeFolders("md2word-" + crypto::RandomUUID());
    if (!made) return Fail(made.error());
    const std::string work = made->path();
    WordExportResult result{work + "/" + SanitizeFilename(payload.title, "document") + ".docx",
                            SanitizeFilename(payload.title, "document") + ".docx", work};
    if (auto built = Build(payload, result); !built) {
      result.Cleanup();
      return Fail(built.error());
    }
    if (!NonEmptyFile(result.path)) {
      result.Cleanup();
      return Fail(ExporterError(ErrExporterFailed(), "WPS did not create a valid docx file"));
    }
    return result;
  }

  Result<WordExportResult> ExportPDF(const WordExportPayload& payload) override {
    auto docx = Export(payload);
    if (!docx) return Fail(docx.error());
    if (auto goes_on = ExportGoesOn(tools_); !goes_on) {
      docx->Cleanup();
      return Fail(goes_on.error());
    }
    WordExportResult pdf{WithoutExtension(docx->path) + ".pdf", SanitizeFilename(payload.title, "document") + ".pdf",
                         docx->work_dir};
    if (auto converted = ConvertDocxToPDF(tools_, docx->path, pdf.path); !converted) {
      pdf.Cleanup();
      return Fail(converted.error());
    }
    if (!NonEmptyFile(pdf.path)) {
      pdf.Cleanup();
      return Fail(ExporterError(ErrExporterFailed(), "WPS did not create a valid pdf file"));
    }
    return pdf;
  }

 private:
  // Each step begins only while the export goes on (its client is there, its deadline ahead).
  Result<> Build(const WordExportPayload& payload, const WordExportResult& result) {
    for (const auto& [name, source] : payload.assets) {
      if (auto copied = CopyAsset(source, result.work_dir, name); !copied) return copied;
    }
    if (auto goes_on = ExportGoesOn(tools_); !goes_on) return goes_on;
    const GoesOn goes_on(tools_);
    auto built = BuildWordCompatibleHTML(payload.html, payload.css, payload.title, payload.markdown,
                                         Pictures(payload, result), goes_on);
    if (!built) return Fail(built.error());
    const WordDocument& doc = *built;
    auto document = EmbedAssets(doc.html, payload.assets, result.work_dir, goes_on);
    if (!document) return Fail(document.error());
    if (auto going = ExportGoesOn(tools_); !going) return going;
    const std::string html_path = result.work_dir + "/render.html";
    if (auto written = WriteFile(result.work_dir, "render.html", *document); !written) return written;
    if (auto converted = ConvertHTMLToDocx(tools_, html_path, result.path); !converted) return converted;
    if (auto goes_on = ExportGoesOn(tools_); !goes_on) return goes_on;
    TablePatch patch;
    patch.borderless = doc.borderless;
    patch.line_value = ExtractWordLineSpacing(payload.css);
    patch.space_before = ExtractWordTableMarginBefore(payload.css);
    auto transforms = TableTransforms(result.path, patch);
    if (!transforms) return Fail(transforms.error());
    auto math = MathPlaceholderTransform(doc.math, result.work_dir, tools_);
    if (!math) return Fail(math.error());
    if (auto goes_on = ExportGoesOn(tools_); !goes_on) return goes_on;
    // One rewrite of the archive: the layout is patched while the formulas are still short
    // placeholders, then the formulas go in, so that no patch reads the equations' XML.
    AppendTransform(*transforms, "word/document.xml", std::move(*math));
    if (auto rewritten = RewriteDocx(result.path, *transforms); !rewritten) return rewritten;
    return ExportGoesOn(tools_);
  }

  std::string root_;
  OfficeTools tools_;
};

}  // namespace

Result<std::unique_ptr<WordExporter>> CreateWordExporter(std::string_view engine, const std::string& output_root,
                                                         const OfficeTools& tools) {
  if (engine.empty()) engine = "wps";
  if (engine != "wps") {
    return Fail(ExporterError(ErrExporterUnavailable(), "Unsupported export engine: " + std::string(engine)));
  }
  if (auto root = confined::Folder::OpenServerFolder(output_root, confined::kCreateRoot); !root) return Fail(root.error());
  return std::unique_ptr<WordExporter>(std::make_unique<OfficeExporter>(output_root, tools));
}

}  // namespace orv::agent::md2word
