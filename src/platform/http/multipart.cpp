/*
 * Turns a multipart request body into named values and uploaded files, and makes the temporary
 * files that large content goes to. ParseMultipart reads the boundary from the Content-Type, takes
 * the body from memory or maps its file, and lets the parser walk it part by part into a form.
 * File parts stay in memory while a budget shared by the whole form lasts; beyond it they go to
 * disk. The form owns those disk files and unlinks them when it is destroyed, so it must outlive
 * any use of their paths.
 */
#include "platform/http/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/core/strings.h"
#include "platform/http/internal.h"

namespace orv::http {

namespace {


// An unset filename and an empty one end alike: AddPart stores the part as a plain value.
struct PartHead {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

// "C:\\docs\\a.txt" or "docs/a.txt" -> "a.txt". A name with a NUL byte anywhere stays whole, so
// that whoever takes the name refuses it: cut, "sub\0/a.txt" would pass as a plain "a.txt".
std::string BaseName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::string(name);
  auto sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

// filename*=UTF-8''%E6%96%87.txt
std::optional<std::string> ExtendedValue(std::string_view v) {
  auto quote = v.find("''");
  if (quote == std::string_view::npos) return std::nullopt;
  // Only these two charsets are taken; for others the caller keeps the plain filename parameter,
  // if there is one.
  if (!internal::EqualFold(v.substr(0, quote), "utf-8") && !internal::EqualFold(v.substr(0, quote), "us-ascii"))
    return std::nullopt;
  return PathUnescape(v.substr(quote + 2));
}

PartHead ReadPartHead(std::string_view headers) {
  PartHead head;
  for (auto line : internal::SplitView(headers, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = internal::TrimSpace(line.substr(0, colon));
    auto value = internal::TrimSpace(line.substr(colon + 1));
    if (internal::EqualFold(name, "Content-Type")) {
      head.content_type = std::string(value);
    } else if (internal::EqualFold(name, "Content-Disposition")) {
      auto disposition = ParseMediaType(value);
      // The name then stays empty, and AddPart passes over the part without failing the form.
      if (!disposition) continue;
      auto& p = disposition->params;
      head.name = p.count("name") ? p["name"] : "";
      // The extended form wins over a plain filename, but only when it decodes; otherwise the
      // plain one stands.
      if (p.count("filename*"))
        if (auto decoded = ExtendedValue(p["filename*"])) p["filename"] = *decoded;
      if (p.count("filename")) head.filename = p["filename"];
    }
  }
  return head;
}

class Parser {
 public:
  Parser(std::string_view body, std::string boundary, size_t max_memory, std::string spill_dir)
      : body_(body), delimiter_("--" + boundary), memory_left_(max_memory), spill_dir_(std::move(spill_dir)) {}

  // Each round starts with pos at a delimiter and ends with pos at the next one. For boundary "b"
  // and the body "--b\r\nHEAD\r\n\r\nhi\r\n--b--", the first delimiter is at 0 and its line ends
  // at 5; the next is at 17, so the part is bytes 5 to 15, "HEAD\r\n\r\nhi". At 17 the "--" after
  // the delimiter ends the form. Text ahead of the first delimiter is skipped, and a body that
  // stops without the closing one fails.
  Result<> Run(MultipartForm& form) {
    auto pos = FindDelimiter(0);
    if (!pos) return Fail("multipart: NextPart: EOF");
    for (;;) {
      size_t after = *pos + delimiter_.size();
      if (body_.substr(after, 2) == "--") return Ok();
      auto start = SkipLineEnd(after);
      if (!start) return Fail("multipart: NextPart: bad delimiter line");
      auto next = FindDelimiter(*start);
      if (!next) return Fail("multipart: NextPart: EOF");
      size_t end = *next;
      // The line break ahead of a delimiter belongs to the delimiter, not to the content. One
      // break at most is taken off, so content that ends in a line feed of its own keeps it. The
      // bound on start keeps an empty part from reaching back into the delimiter line.
      if (end > *start && body_[end - 1] == '\n') --end;
      if (end > *start && body_[end - 1] == '\r') --end;
      if (auto r = AddPart(form, body_.substr(*start, end - *start)); !r) return r;
      pos = next;
    }
  }

 private:
  // The next delimiter line at or after from: at the very start or after a line feed, and
  // followed by "--", blanks or a line end (so that "--boundaryX" is content).
  std::optional<size_t> FindDelimiter(size_t from) {
    // A match that fails the test resumes one byte further on, not past the match. A delimiter
    // that ends the body exactly gets '\0' as its next byte and does not count.
    for (size_t p = body_.find(delimiter_, from); p != std::string_view::npos; p = body_.find(delimiter_, p + 1)) {
      bool line_start = p == 0 || body_[p - 1] == '\n';
      size_t after = p + delimiter_.size();
      char next = after < body_.size() ? body_[after] : '\0';
      if (line_start && (next == '-' || next == '\r' || next == '\n' || next == ' ' || next == '\t')) return p;
    }
    return std::nullopt;
  }

  std::optional<size_t> SkipLineEnd(size_t p) {
    while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
    if (body_.substr(p, 2) == "\r\n") return p + 2;
    if (body_.substr(p, 1) == "\n") return p + 1;
    return std::nullopt;
  }

  Result<> AddPart(MultipartForm& form, std::string_view part) {
    // split is where the header text ends and skip is the length of the separator after it. With
    // "A: b\r\n\r\nhi", split is 4 and skip is 4, so the content starts at 8. When the part opens
    // with a line break, split stays 0 and the header text is empty.
    size_t split = 0, skip = 0;
    if (part.starts_with("\r\n")) {
      skip = 2;  // no header lines
    } else if (part.starts_with("\n")) {
      skip = 1;
    } else if ((split = part.find("\r\n\r\n")) != std::string_view::npos) {
      skip = 4;
    } else if ((split = part.find("\n\n")) != std::string_view::npos) {
      skip = 2;
    } else {
      return Fail("multipart: malformed part header");
    }
    PartHead head = ReadPartHead(part.substr(0, split));
    std::string_view content = part.substr(split + skip);
    if (head.name.empty()) return Ok();
    std::string filename = head.filename ? BaseName(*head.filename) : "";
    // BaseName can empty a name as well: "docs/" leaves nothing after the separator, so such a
    // part becomes a value, not a file.
    if (filename.empty()) {
      form.values[head.name].emplace_back(content);
      return Ok();
    }
    UploadedFile file{head.name, filename, head.content_type, static_cast<int64_t>(content.size()), "", ""};
    // With a budget of 10, files of 6, 5 and 4 bytes go to memory (4 left), to disk, and to memory
    // (0 left): a spilled file takes nothing from the budget, so a later small one may still fit.
    if (content.size() <= memory_left_) {
      memory_left_ -= content.size();
      file.data.assign(content);
    } else {
      auto path = Spill(spill_dir_, content);
      if (!path) return Fail(path.error());
      file.temp_path = *path;
    }
    form.files[head.name].push_back(std::move(file));
    return Ok();
  }

  // Into the server's private folder, never a temporary folder that others share.
  static Result<std::string> Spill(const std::string& dir, std::string_view content) {
    if (dir.empty()) return Fail("multipart: no private folder for a part beyond memory");
    std::string path = dir + "/orvane-multipart-XXXXXX";
    // mkstemp writes the chosen name over the X's in path, so the path returned below is the real
    // one.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail("multipart: cannot create a temporary file");
    size_t done = 0;
    // write may take only part of the bytes, so done moves on by what it took. A failure removes
    // the file here, since no form knows its path yet.
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return Fail("multipart: cannot write a temporary file");
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
  }

  std::string_view body_;
  std::string delimiter_;
  size_t memory_left_;
  std::string spill_dir_;
};

}  // namespace

Result<std::string> UploadedFile::ReadAll() const {
  if (temp_path.empty()) return data;
  std::ifstream in(temp_path, std::ios::binary);
  if (!in) return Fail("open " + temp_path + ": cannot read the uploaded file");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For a spilled file only: one kept in memory has an empty temp_path, and the open fails.
Result<confined::Fd> UploadedFile::OpenSpill() const {
  confined::Fd fd(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + temp_path + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  return fd;
}

// A descriptor from OpenSpill stays readable after the unlink; a path copied from the form does
// not.
MultipartForm::~MultipartForm() {
  for (auto& [key, list] : files)
    for (auto& f : list)
      if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
}

std::string MultipartForm::Value(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// The pointer leads into the form, so it is good only while the form lives and its list is
// unchanged. Of several files under one key, the first is given.
const UploadedFile* MultipartForm::File(const std::string& key) const {
  auto it = files.find(key);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

namespace {

// A body file mapped for reading while its form is parsed: its pages are the file's, read as
// the parser reaches them, never a copy in memory.
class MappedBody {
 public:
  explicit MappedBody(const BodyFile& file) : size_(file.size()) {
    // mmap refuses a length of zero, so an empty file is left unmapped; ok() accepts it and view()
    // is empty.
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (at != MAP_FAILED) at_ = at;
  }
  ~MappedBody() {
    if (at_) ::munmap(at_, size_);
  }
  MappedBody(const MappedBody&) = delete;
  MappedBody& operator=(const MappedBody&) = delete;
  bool ok() const { return at_ || size_ == 0; }
  std::string_view view() const { return at_ ? std::string_view(static_cast<const char*>(at_), size_) : ""; }

 private:
  size_t size_;
  void* at_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<MultipartForm>> ParseMultipart(const Request& r, size_t max_memory_bytes) {
  auto type = ParseMediaType(r.Header("Content-Type"));
  if (!type || (type->type != "multipart/form-data" && type->type != "multipart/mixed"))
    return Fail("request Content-Type isn't multipart/form-data");
  std::string boundary = type->params.count("boundary") ? type->params["boundary"] : "";
  if (boundary.empty()) return Fail("no multipart boundary param in Content-Type");
  auto form = std::make_unique<MultipartForm>();
  // Declared out here so that the mapping outlasts the parser, which holds only a view of it.
  std::optional<MappedBody> mapped;
  std::string_view body = r.body;
  if (r.body_file) {
    mapped.emplace(*r.body_file);
    if (!mapped->ok()) return Fail("multipart: cannot read the spilled body");
    body = mapped->view();
  }
  // On failure the form is destroyed on return, which unlinks the files of parts already spilled.
  if (auto parsed = Parser(body, boundary, max_memory_bytes, r.spill_dir).Run(*form); !parsed) return Fail(parsed.error());
  return form;
}

namespace internal {

int OpenUnnamedSpill(const std::string& folder) {
  if (folder.empty()) return -1;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = folder + "/orvane-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  // The file's data stays reachable through the descriptor until that is closed; only the name
  // goes now.
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write has taken nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace internal

}  // namespace orv::http
