// A .docx is a ZIP archive: reading one entry, and writing the archive anew with some entries
// transformed, every entry keeping its name, order, compression, time, comment and attributes.
// A rewritten archive keeps no relationship to an outside target (a file or an address that
// Word would open with the document).
#include <re2/re2.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"

namespace orv::agent::md2word {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<Archive> OpenArchive(const std::string& path, int flags) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), flags, &code);
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(std::move(message), ErrorCode::kIO);
  }
  return Archive(za);
}

Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Fail(std::string(zip_strerror(za)), ErrorCode::kIO);
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) return Fail(std::string(zip_strerror(za)), ErrorCode::kIO);
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) return Fail(std::string(zip_file_strerror(file.get())), ErrorCode::kIO);
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

// One entry of the new archive under the header of the source entry, with the given content.
Result<> WriteEntry(zip_t* src, zip_uint64_t index, zip_t* dst, const std::string& content) {
  const char* name = zip_get_name(src, index, ZIP_FL_ENC_RAW);
  if (!name) return Fail(std::string(zip_strerror(src)), ErrorCode::kIO);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(src, index, 0, &st) != 0) return Fail(std::string(zip_strerror(src)), ErrorCode::kIO);

  void* copy = std::malloc(content.empty() ? 1 : content.size());
  if (!copy) return Fail("out of memory", ErrorCode::kIO);
  if (!content.empty()) std::memcpy(copy, content.data(), content.size());
  zip_source_t* source = zip_source_buffer(dst, copy, content.size(), 1);
  if (!source) {
    std::free(copy);
    return Fail(std::string(zip_strerror(dst)), ErrorCode::kIO);
  }
  const zip_int64_t added = zip_file_add(dst, name, source, ZIP_FL_ENC_RAW);
  if (added < 0) {
    zip_source_free(source);
    return Fail(std::string(zip_strerror(dst)), ErrorCode::kIO);
  }
  const auto at = static_cast<zip_uint64_t>(added);
  if (st.valid & ZIP_STAT_COMP_METHOD) zip_set_file_compression(dst, at, static_cast<zip_int32_t>(st.comp_method), 0);
  if (st.valid & ZIP_STAT_MTIME) zip_file_set_mtime(dst, at, st.mtime, 0);
  zip_uint32_t comment_len = 0;
  if (const char* comment = zip_file_get_comment(src, index, &comment_len, ZIP_FL_ENC_RAW); comment && comment_len > 0)
    zip_file_set_comment(dst, at, comment, static_cast<zip_uint16_t>(comment_len), 0);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(src, index, 0, &system, &attributes) == 0)
    zip_file_set_external_attributes(dst, at, 0, system, attributes);
  return Ok();
}

// The part a relationship part belongs to: "word/_rels/document.xml.rels" to
// "word/document.xml"; "" for the package's own "_rels/.rels".
std::string PartOfRelationships(std::string_view rels) {
  const size_t folder = rels.rfind("_rels/");
  if (folder == std::string_view::npos || !rels.ends_with(".rels")) return "";
  const std::string_view base = rels.substr(folder + 6, rels.size() - folder - 6 - 5);
  return std::string(rels.substr(0, folder)) + std::string(base);
}

}  // namespace

void DropExternalRelationships(std::vector<std::pair<std::string, std::string>>& entries) {
  static const re2::RE2 relationship(R"((?s)<Relationship\b[^>]*?/>|<Relationship\b[^>]*>.*?</Relationship>)");
  static const re2::RE2 external(R"re(\bTargetMode\s*=\s*["']External["'])re");
  static const re2::RE2 id_attr(R"re(\bId\s*=\s*["']([^"']*)["'])re");
  std::map<std::string, std::set<std::string, std::less<>>> dropped;  // part -> ids of its dropped relationships
  for (auto& [name, content] : entries) {
    if (!name.ends_with(".rels")) continue;
    content = ReplaceAll(content, relationship, [&](const Match& m) {
      const std::string_view rel = m.groups[0];
      if (!re2::RE2::PartialMatch(rel, external)) return std::string(rel);
      std::string id;
      if (re2::RE2::PartialMatch(rel, id_attr, &id)) dropped[PartOfRelationships(name)].insert(id);
      return std::string();
    });
  }
  // The references go with them (r:id of a link, r:link of a linked picture, ...).
  static const re2::RE2 reference(R"re(\sr:[A-Za-z]+="([^"]*)")re");
  for (auto& [name, content] : entries) {
    auto ids = dropped.find(name);
    if (ids == dropped.end()) continue;
    content = ReplaceAll(content, reference, [&](const Match& m) {
      return ids->second.contains(m.groups[1]) ? std::string() : std::string(m.groups[0]);
    });
  }
}

std::string WithoutExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

bool NonEmptyFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

Result<std::optional<std::string>> ReadZipEntry(const std::string& zip_path, std::string_view name) {
  auto archive = OpenArchive(zip_path, ZIP_RDONLY);
  if (!archive) return Fail(archive.error());
  const zip_int64_t index = zip_name_locate(archive->get(), std::string(name).c_str(), 0);
  if (index < 0) return std::optional<std::string>();
  auto content = ReadEntry(archive->get(), static_cast<zip_uint64_t>(index));
  if (!content) return Fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

Result<> RewriteDocx(const std::string& docx, std::string_view suffix, const EntryTransforms& transforms) {
  const std::string temp = WithoutExtension(docx) + std::string(suffix);
  auto src = OpenArchive(docx, ZIP_RDONLY);
  if (!src) return Fail(Wrap("打开 docx 失败", src.error()));
  auto dst = OpenArchive(temp, ZIP_CREATE | ZIP_TRUNCATE);
  if (!dst) return Fail(Wrap("创建临时 docx 失败", dst.error()));
  const zip_int64_t count = zip_get_num_entries(src->get(), 0);
  std::vector<std::pair<std::string, std::string>> entries;  // name, content; in archive order
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto content = ReadEntry(src->get(), index);
    if (!content) return Fail(content.error());
    const char* name = zip_get_name(src->get(), index, 0);
    std::string entry_name = name ? name : "";
    if (auto t = transforms.find(entry_name); t != transforms.end()) *content = t->second(std::move(*content));
    entries.emplace_back(std::move(entry_name), std::move(*content));
  }
  DropExternalRelationships(entries);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (auto written = WriteEntry(src->get(), index, dst->get(), entries[index].second); !written) return Fail(written.error());
  }
  if (zip_close(dst->get()) != 0) {
    std::string message = temp + ": " + zip_strerror(dst->get());
    return Fail(Wrap("创建临时 docx 失败", Error{0, message, ErrorCode::kIO, nullptr}));
  }
  (void)dst->release();
  src->reset();
  std::error_code ec;
  std::filesystem::rename(temp, docx, ec);
  if (ec) return Fail("替换 docx 失败: " + ec.message(), ErrorCode::kIO);
  return Ok();
}

}  // namespace orv::agent::md2word
