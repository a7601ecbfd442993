// Formulas to Office Math with the splice: the input's first part (up to a zero byte) is the
// Markdown the formulas come from, the rest builds a well-formed document.xml of paragraphs,
// runs and texts, with empty elements, properties, text boxes and the formulas' placeholders
// where the bytes say. Spliced, every formula's equation in its place, the document must still
// be well-formed XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/md2word/internal.h"
#include "support/xml_check.h"

namespace {

using namespace orv::agent::md2word;

// A document.xml made by the bytes; only elements that are open at the right level are
// written, so it is well-formed whatever the bytes.
std::string Document(std::string_view ops, const std::vector<MathItem>& items) {
  std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
  std::vector<std::string> open = {"body"};
  auto close = [&] {
    const std::string top = open.back();
    open.pop_back();
    xml += top == "txbx" ? "</w:txbxContent></w:drawing>" : "</w:" + top + ">";
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto b = static_cast<unsigned char>(ops[i]);
    const std::string& top = open.back();
    const bool block = top == "body" || top == "txbx";
    switch (b % 9) {
      case 0: if (block) { xml += "<w:p>"; open.push_back("p"); } break;
      case 1: if (top == "p") { xml += "<w:r>"; open.push_back("r"); } break;
      case 2: if (top == "r") { xml += "<w:t xml:space=\"preserve\">"; open.push_back("t"); } break;
      case 3: if (top == "t") xml += "a "; break;
      case 4:
        if (top == "t" && !items.empty() && i + 1 < ops.size()) {
          xml += items[static_cast<unsigned char>(ops[++i]) % items.size()].placeholder;
        }
        break;
      case 5: {
        const unsigned variant = (b / 9) % 3;
        if (block) xml += variant == 0 ? "<w:p/>" : variant == 1 ? "<w:p w:rsidR=\"1\" />" : "<w:sectPr/>";
        else if (top == "p") xml += variant == 0 ? "<w:r/>" : variant == 1 ? "<w:pPr/>" : "<w:pPr><w:jc w:val=\"center\"/></w:pPr>";
        else if (top == "r") xml += variant == 0 ? "<w:t/>" : variant == 1 ? "<w:rPr><w:b/></w:rPr>" : "<w:tab/>";
        break;
      }
      case 6: if (open.size() > 1) close(); break;
      case 7: if (top == "r") { xml += "<w:drawing><w:txbxContent>"; open.push_back("txbx"); } break;
      case 8:
        if (block) {
          xml += "<w:p w:rsidR=\"2\"><w:pPr><w:pStyle w:val=\"a\"/></w:pPr>";
          open.push_back("p");
        }
        break;
    }
  }
  while (open.size() > 1) close();
  return xml + "</w:body></w:document>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string_view markdown = input.substr(0, zero);
  const std::string_view ops = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  const std::vector<MathItem> items = ExtractMathItems(markdown);
  std::string xml = Document(ops, items);
  if (!orv::test::XmlFault(xml).empty()) std::abort();  // the builder above is wrong
  MathRenderings omml;
  for (const auto& item : items) {
    omml.Append(item.display ? "<m:oMathPara><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></m:oMathPara>"
                             : "<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>");
  }
  xml = ReplacePlaceholdersWithOMML(EnsureMathNamespace(xml), items, omml);
  if (!orv::test::XmlFault(xml).empty()) std::abort();
  return 0;
}
