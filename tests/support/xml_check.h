#pragma once
// Whether a text is well-formed XML as a real XML reader (expat) sees it: one root, every
// element closed in order, attributes quoted and unique, entities known. Prefixes are not
// resolved, so a fragment of a Word part can be checked without its namespace declarations.
#include <expat.h>

#include <string>
#include <string_view>

namespace orv::test {

// Empty when well-formed, else the reader's complaint with its line and column.
inline std::string XmlFault(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::string fault;
  if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
    fault = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return fault;
}

}  // namespace orv::test
