#pragma once
#include <string>
#include <string_view>

namespace orv::str {

// Text in double quotes as error messages show a name: backslash, quote and control
// characters escaped (\n, \t, \x01, \u2028 ...), invalid UTF-8 bytes as \xNN, printable
// characters of any script kept as they are.
std::string Quote(std::string_view s);

// Text for an HTML page: &, <, >, " and ' as the entities &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

}  // namespace orv::str
