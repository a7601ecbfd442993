#pragma once
// The help pages: Markdown files in the folder "docs" under the static folder, offered open
// (no sign-in) under /api/docs as a tree, single pages, a search and their assets.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "common/contract/routes.h"

namespace orv::docs {

// Mounts GET tree, content, search and assets/* on the group (under /api/docs), open to all.
void Register(contract::Group group, const contract::ModuleContext& ctx);

// A chapter or page name without its leading number: "01-Intro" and "2.3 Intro" give "Intro";
// a name of digits only stays as it is.
std::string DisplayTitle(std::string_view name);
// The text of the first "# " heading, else the display title of the file name without its
// extension.
std::string MarkdownTitle(std::string_view content, std::string_view filename);

struct Snippet {
  std::string text;
  int64_t index = 0;  // of the match, in UTF-16 code units
};
// Every non-overlapping case-insensitive match of query in page, each with up to 45
// characters before and 75 after, line feeds as blanks.
std::vector<Snippet> MatchSnippets(std::string_view page, std::string_view query);

// A requested path inside the docs folder: abs the full path, rel the path below the folder
// with "/". Paths that climb out of the folder, also through symbolic links, or that hold a
// NUL byte fail with 400.
struct Resolved {
  std::string abs;
  std::string rel;
};
Result<Resolved> ResolvePath(const std::string& root, std::string_view requested);

}  // namespace orv::docs
