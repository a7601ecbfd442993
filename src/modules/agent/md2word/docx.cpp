// A .docx is a ZIP archive: reading one entry, and writing the archive anew with some entries
// transformed, every entry keeping its name, order, compression, time, comment and attributes.
// A rewritten archive keeps no relationship to an outside target (a file or an address that
// Word would open with the document).
#include <re2/re2.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "platform/core/confined.h"

namespace orv::agent::md2word {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// An archive read from bytes that the caller keeps alive while it is open.
Result<Archive> OpenArchiveIn(const std::string& bytes, const std::string& name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!za) {
    if (source) zip_source_free(source);
    std::string message = name + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(std::move(message), ErrorCode::kIO);
  }
  zip_error_fini(&error);
  return Archive(za);
}

// The file at path (a file of the export's work folder), read through the confined kit: its
// folder is followed as named, the file itself is no link.
Result<std::string> ReadWorkFile(const std::string& path) {
  const std::filesystem::path p(path);
  return confined::ReadServerFile(p.parent_path().string(), p.filename().string());
}

// A new archive in memory; Close writes it out and answers its bytes.
struct ArchiveWriter {
  zip_source_t* source = nullptr;  // kept past the archive's close
  Archive archive;

  ~ArchiveWriter() {
    archive.reset();
    if (source) zip_source_free(source);
  }
  Result<> Open() {
    zip_error_t error;
    zip_error_init(&error);
    source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = nullptr;
    if (source) {
      zip_source_keep(source);
      za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    }
    std::string message = za ? "" : zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!za) return Fail(std::move(message), ErrorCode::kIO);
    archive.reset(za);
    return Ok();
  }
  // Writes the archive out and answers its bytes.
  Result<std::string> Close() {
    if (zip_close(archive.get()) != 0) return Fail(std::string(zip_strerror(archive.get())), ErrorCode::kIO);
    (void)archive.release();
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) bytes.reserve(st.size);
    if (zip_source_open(source) != 0) return Fail(std::string(zip_error_strerror(zip_source_error(source))), ErrorCode::kIO);
    char chunk[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_source_read(source, chunk, sizeof chunk);
      if (n < 0) {
        zip_source_close(source);
        return Fail(std::string(zip_error_strerror(zip_source_error(source))), ErrorCode::kIO);
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    zip_source_close(source);
    return bytes;
  }
};

Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Fail(std::string(zip_strerror(za)), ErrorCode::kIO);
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) return Fail(std::string(zip_strerror(za)), ErrorCode::kIO);
  std::string content;
  // Room for the size the entry declares, up to a bound that a lying header cannot pass: a
  // large part grown piece by piece is copied again at each growth.
  constexpr zip_uint64_t kReservedAtMost = 64u << 20;
  if ((st.valid & ZIP_STAT_SIZE) != 0) content.reserve(static_cast<size_t>(std::min(st.size, kReservedAtMost)));
  char chunk[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) return Fail(std::string(zip_file_strerror(file.get())), ErrorCode::kIO);
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

// One entry of the new archive under the header of the source entry, with the given content,
// which is read where it stands: it must stay as it is until the new archive is closed.
Result<> WriteEntry(zip_t* src, zip_uint64_t index, zip_t* dst, const std::string& content) {
  const char* name = zip_get_name(src, index, ZIP_FL_ENC_RAW);
  if (!name) return Fail(std::string(zip_strerror(src)), ErrorCode::kIO);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(src, index, 0, &st) != 0) return Fail(std::string(zip_strerror(src)), ErrorCode::kIO);

  zip_source_t* source = zip_source_buffer(dst, content.data(), content.size(), 0);
  if (!source) return Fail(std::string(zip_strerror(dst)), ErrorCode::kIO);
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
  static const re2::RE2 relationship(R"((?s)<Relationship\b[^>]*?/>|<Relationship\b[^>]*>.*?</Relationship>)",
      re2::RE2::Quiet);
  static const re2::RE2 external(R"re(\bTargetMode\s*=\s*["']External["'])re", re2::RE2::Quiet);
  static const re2::RE2 id_attr(R"re(\bId\s*=\s*["']([^"']*)["'])re", re2::RE2::Quiet);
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
  static const re2::RE2 reference(R"re(\sr:[A-Za-z]+="([^"]*)")re", re2::RE2::Quiet);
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
  const std::filesystem::path p(path);
  auto folder = confined::Folder::OpenServerFolder(p.parent_path().string());
  if (!folder) return false;
  auto st = folder->Stat(p.filename().string());
  return st && S_ISREG(st->st_mode) && st->st_size > 0;
}

Result<std::optional<std::string>> ReadZipEntry(const std::string& zip_path, std::string_view name) {
  auto bytes = ReadWorkFile(zip_path);
  if (!bytes) return Fail(bytes.error());
  auto archive = OpenArchiveIn(*bytes, zip_path);
  if (!archive) return Fail(archive.error());
  const zip_int64_t index = zip_name_locate(archive->get(), std::string(name).c_str(), 0);
  if (index < 0) return std::optional<std::string>();
  auto content = ReadEntry(archive->get(), static_cast<zip_uint64_t>(index));
  if (!content) return Fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

void AppendTransform(EntryTransforms& transforms, const std::string& entry, EntryTransform then) {
  if (!then) return;
  auto& first = transforms[entry];
  if (!first) {
    first = std::move(then);
    return;
  }
  first = [first = std::move(first), then = std::move(then)](std::string content) {
    return then(first(std::move(content)));
  };
}

// The new archive is made in memory and written over the old one through the confined kit
// (to a new file beside it, renamed over it), so a reader never sees half of it.
Result<> RewriteDocx(const std::string& docx, const EntryTransforms& transforms) {
  auto bytes = ReadWorkFile(docx);
  if (!bytes) return Fail(Wrap("打开 docx 失败", bytes.error()));
  auto src = OpenArchiveIn(*bytes, docx);
  if (!src) return Fail(Wrap("打开 docx 失败", src.error()));
  ArchiveWriter dst;
  if (auto opened = dst.Open(); !opened) return Fail(Wrap("创建临时 docx 失败", opened.error()));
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
  // The entries are written from where they stand in `entries`, which outlives the close below.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (auto written = WriteEntry(src->get(), index, dst.archive.get(), entries[index].second); !written)
      return Fail(written.error());
  }
  auto rewritten = dst.Close();
  if (!rewritten) return Fail(Wrap("创建临时 docx 失败", rewritten.error()));
  src->reset();
  const std::filesystem::path p(docx);
  if (auto replaced = confined::ReplaceServerFile(p.parent_path().string(), p.filename().string(), *rewritten); !replaced)
    return Fail(Wrap("替换 docx 失败", replaced.error()));
  return Ok();
}

}  // namespace orv::agent::md2word
