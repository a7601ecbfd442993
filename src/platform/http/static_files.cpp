/*
 * Answers HTTP requests with files or in-memory bytes, covering content types, conditional
 * requests and byte ranges. ServeFile resolves a path below its root, opens it and hands the
 * descriptor to ServeOpenFile; that and ServeContent each wrap their source in a ReadAt and meet
 * in ServeFrom, which settles preconditions, then type, then ranges, then body. The response
 * headers are shared state: an ETag, Content-Type or Content-Encoding must be on the writer before
 * ServeFrom runs, since it reads them to decide its answer. The descriptor or bytes must stay
 * valid until the serving call returns.
 */
#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>

#include "platform/core/confined.h"
#include "platform/core/fault.h"
#include "platform/core/files.h"
#include "platform/core/logf.h"
#include "platform/http/internal.h"

namespace orv::http {

namespace {

using internal::TrimSpace;
using Seconds = std::chrono::sys_seconds;

// --- Content types -------------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& ExtensionTypes() {
  // Keys are lower case and include the dot, because TypeByExtension lowers its input before the
  // lookup. The table is built on first use and then only read, and its sorted order is what
  // ExtensionsByType returns.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return table;
}

// One leading byte pattern and the content type it stands for; both views point at string
// literals, so nothing is owned.
struct Signature {
  // A pattern that contains a NUL must be given with an explicit length, as a view built from a
  // plain literal ends at the first NUL and would match far too much.
  std::string_view prefix;
  std::string_view type;
};

// Magic numbers, checked in order against the first bytes.
constexpr std::array<Signature, 16> kSignatures{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
}};

// Upper or lower case does not matter, as IsHTMLStart compares without case. Short tags may
// precede longer ones that share their start, because the byte after the tag is tested too.
constexpr std::array<std::string_view, 17> kHTMLTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// Expects leading white space to be gone already. The tag must be followed by a space or '>', so
// "<B" does not claim "<BODY>": the next byte is 'O', and the search goes on until "<BODY"
// matches.
bool IsHTMLStart(std::string_view data) {
  for (auto tag : kHTMLTags) {
    // The size must exceed the tag's, not just equal it, since the byte after the tag is read
    // below; data that ends right at the tag does not count as HTML.
    if (data.size() <= tag.size() || !internal::EqualFold(data.substr(0, tag.size()), tag)) continue;
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and escape
// (0x1B) are left out, and so are bytes from 0x80 up, so UTF-8 text is not taken for binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Formats that a plain prefix table cannot express, mostly because the telling bytes sit at an
// offset: RIFF names its content at byte 8, after a four-byte size. Each size test comes first, so
// a short input falls through to nullopt.
std::optional<std::string> SniffRiffOrMedia(std::string_view d) {
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "image/webp";
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WAVE") return "audio/wave";
  if (d.size() >= 3 && d.substr(0, 3) == "ID3") return "audio/mpeg";
  if (d.size() >= 5 && d.substr(0, 5) == std::string_view("OggS\x00", 5)) return "application/ogg";
  if (d.size() >= 4 && d.substr(0, 4) == "\x1A\x45\xDF\xA3") return "video/webm";
  // An MP4 file begins with a box size, so "ftyp" stands at byte 4 and the brand at byte 8. Other
  // brands are left unrecognised here.
  if (d.size() >= 12 && d.substr(4, 4) == "ftyp") {
    auto brand = d.substr(8, 4);
    if (brand.substr(0, 3) == "mp4" || brand == "isom" || brand == "iso2" || brand == "avc1" || brand == "M4V ")
      return "video/mp4";
  }
  return std::nullopt;
}

// --- Dates and validators --------------------------------------------------------

Seconds ToSeconds(const Time& t) { return std::chrono::floor<std::chrono::seconds>(t.instant); }

// A zero time means that the modification time is unknown; the date checks are then skipped and no
// Last-Modified is sent.
bool IsUsableTime(const Time& t) { return !t.IsZero(); }

// The entity tags of an If-Match / If-None-Match list match the answer's ETag.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Weak comparison ignores the W/ mark on either side, so W/"a" and "a" are equal; in strong mode
  // the mark is kept.
  auto strip = [&](std::string_view t) {
    t = TrimSpace(t);
    if (weak && t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  for (auto item : internal::SplitView(list, ',')) {
    auto tag = TrimSpace(item);
    if (tag == "*") return true;
    // Without an ETag on the answer only "*" can match, so the loop goes on looking for one
    // instead of returning.
    if (etag.empty()) continue;
    // Strong comparison needs both tags to be strong: W/"a" does not even match W/"a".
    if (!weak && (tag.starts_with("W/") || etag.starts_with("W/"))) continue;
    if (strip(tag) == strip(etag)) return true;
  }
  return false;
}

// Outcome of one conditional header. kNone means it is absent or cannot be used, which lets
// AnswerPreconditions fall back to the matching date header; kPass and kFail settle the question.
enum class Check { kNone, kPass, kFail };

Check IfMatch(const Request& r, std::string_view etag) {
  std::string v = r.Header("If-Match");
  if (v.empty()) return Check::kNone;
  return ETagListMatches(v, etag, false) ? Check::kPass : Check::kFail;
}

// Used only when If-Match gave kNone. An unparsable date counts as no header at all.
Check IfUnmodifiedSince(const Request& r, const Time& modified) {
  std::string v = r.Header("If-Unmodified-Since");
  if (v.empty() || !IsUsableTime(modified)) return Check::kNone;
  auto t = internal::ParseHTTPDate(v);
  if (!t) return Check::kNone;
  // HTTP dates hold whole seconds, so the file time is cut down first. A file changed at
  // 12:00:00.7 is announced as 12:00:00, and without the cut it would look newer than its own
  // Last-Modified.
  return ToSeconds(modified) <= *t ? Check::kPass : Check::kFail;
}

// The sense is reversed from IfMatch: a matching tag is kFail, because the client already holds
// this content. Comparison is weak, which is enough for reusing a cached copy.
Check IfNoneMatch(const Request& r, std::string_view etag) {
  std::string v = r.Header("If-None-Match");
  if (v.empty()) return Check::kNone;
  return ETagListMatches(v, etag, true) ? Check::kFail : Check::kPass;
}

// kFail means not modified since the given date, which leads to a 304. Other methods than GET and
// HEAD ignore the header.
Check IfModifiedSince(const Request& r, const Time& modified) {
  if (r.method != "GET" && r.method != "HEAD") return Check::kNone;
  std::string v = r.Header("If-Modified-Since");
  if (v.empty() || !IsUsableTime(modified)) return Check::kNone;
  auto t = internal::ParseHTTPDate(v);
  if (!t) return Check::kNone;
  return ToSeconds(modified) <= *t ? Check::kFail : Check::kPass;
}

// Whether a Range header may be honoured: If-Range holds the current ETag or Last-Modified.
bool IfRangeAllows(const Request& r, std::string_view etag, const Time& modified) {
  if (r.method != "GET" && r.method != "HEAD") return true;
  std::string v = r.Header("If-Range");
  if (v.empty()) return true;
  // A quoted or W/ value is a tag, anything else is tried as a date. The comparison is strong, so
  // a weak tag refuses the range and the whole content is sent: joining pieces needs byte-for-byte
  // equality.
  if (v.front() == '"' || v.starts_with("W/")) return ETagListMatches(v, etag, false);
  if (!IsUsableTime(modified)) return false;
  auto t = internal::ParseHTTPDate(v);
  // Equality, not "no later than": any other date means the client's part may belong to different
  // content. A date that does not parse refuses the range as well.
  return t && *t == ToSeconds(modified);
}

// --- Ranges ------------------------------------------------------------------------

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string ContentRange(uint64_t size) const {
    // The end in the header is inclusive: start 500 and length 500 of 1000 give "bytes
    // 500-999/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// kInvalid is a malformed header; kNoOverlap is a well-formed one whose ranges all miss the
// content. Both end in a 416, but only the latter reports the size in Content-Range.
enum class RangeError { kNone, kInvalid, kNoOverlap };

std::optional<uint64_t> ParseUint(std::string_view s) {
  // Nineteen digits at most, as the largest such number still fits in 64 bits; no overflow test is
  // needed in the loop. Signs and spaces are refused.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Turns the header into ranges clipped to size, appended to out in the order asked. With size
// 1000, "bytes=-200" gives start 800 and length 200, "bytes=500-2000" gives start 500 and length
// 500, and "bytes=1000-" misses. A header without any range, such as "bytes=", returns kNone with
// out empty, so the whole content is served.
RangeError ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  if (!header.starts_with("bytes=")) return RangeError::kInvalid;
  bool no_overlap = false;
  for (auto spec : internal::SplitView(header.substr(6), ',')) {
    spec = TrimSpace(spec);
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    auto first = TrimSpace(spec.substr(0, dash));
    auto last = TrimSpace(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {  // the final N bytes
      auto n = ParseUint(last);
      if (!n) return RangeError::kInvalid;
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      // Asking for more final bytes than there are gives the whole content; the clip also keeps
      // the subtraction from wrapping below zero.
      uint64_t count = std::min(*n, size);
      r.start = size - count;
      r.length = count;
    } else {
      auto start = ParseUint(first);
      if (!start) return RangeError::kInvalid;
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = ParseUint(last);
        // A range that runs backwards, such as "5-2", makes the whole header invalid rather than
        // being skipped.
        if (!end || *end < r.start) return RangeError::kInvalid;
        // Both ends are inclusive, hence the + 1. Since start is below size here, the clipped end
        // is never below start.
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // Ranges that miss are dropped silently as long as at least one other hits.
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// A 304 has no body, so the headers that describe one are removed before the status is written.
// Last-Modified goes too when an ETag is there to identify the content.
void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the conditional headers; true when an answer (304 or 412) was written.
bool AnswerPreconditions(ResponseWriter& w, const Request& r, const Time& modified) {
  std::string etag = w.Header().Get("ETag");
  Check match = IfMatch(r, etag);
  // The date is consulted only when If-Match is absent; a matching If-Match overrules it. The same
  // holds below for If-None-Match and If-Modified-Since.
  if (match == Check::kNone) match = IfUnmodifiedSince(r, modified);
  if (match == Check::kFail) {
    w.WriteHeader(412);
    return true;
  }
  Check none_match = IfNoneMatch(r, etag);
  if (none_match == Check::kFail) {
    // For a reading method a matching tag means the cached copy is still good; for any other it
    // means the condition for acting has failed.
    if (r.method == "GET" || r.method == "HEAD") WriteNotModified(w);
    else w.WriteHeader(412);
    return true;
  }
  if (none_match == Check::kNone && IfModifiedSince(r, modified) == Check::kFail) {
    WriteNotModified(w);
    return true;
  }
  return false;
}

// Reads length bytes at offset into out; false on failure.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// Bounds the memory held per answer to 262144 bytes, whatever the file size. A body of 600000
// bytes goes out as 262144, 262144 and 75712.
constexpr size_t kCopyChunk = 256 << 10;

// Writes length bytes starting at offset, a chunk at a time; false when reading or writing fails.
bool CopyRange(ResponseWriter& w, const ReadAt& read, uint64_t offset, uint64_t length) {
  std::string chunk;
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk));
    if (!read(offset, n, chunk) || !w.Write(chunk)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// The part heads of a multipart/byteranges answer; the closing delimiter is the last entry.
std::vector<std::string> ByteRangeHeads(const std::vector<ByteRange>& ranges, uint64_t size, std::string_view ctype,
                                        const std::string& boundary) {
  // Later heads begin with a line break because the bytes of the part before them do not end in
  // one. There is one more entry than there are ranges.
  std::vector<std::string> heads;
  for (size_t i = 0; i < ranges.size(); ++i)
    heads.push_back((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                    "\r\nContent-Type: " + std::string(ctype) + "\r\n\r\n");
  heads.push_back("\r\n--" + boundary + "--\r\n");
  return heads;
}

// ServeContent over a source read piece by piece.
void ServeFrom(ResponseWriter& w, const Request& r, std::string_view name, const Time& modified, uint64_t size,
               const ReadAt& read) {
  auto& h = w.Header();
  if (IsUsableTime(modified)) h.Set("Last-Modified", internal::FormatHTTPDate(modified.instant));
  // Must come after Last-Modified is set and before any type or range work, so that a 304 or 412
  // ends the request without reading the content.
  if (AnswerPreconditions(w, r, modified)) return;

  std::string ctype = h.Get("Content-Type");
  if (ctype.empty()) {
    ctype = TypeByExtension(name);
    std::string head;
    // A failed read may leave partly filled bytes in head, so it is replaced by an empty string,
    // which sniffs as plain text.
    if (ctype.empty()) ctype = SniffContentType(read(0, static_cast<size_t>(std::min<uint64_t>(size, 512)), head) ? head : "");
    h.Set("Content-Type", ctype);
  }

  std::string range = r.Header("Range");
  // A stale If-Range is not an error: the Range header is dropped and the current content is sent
  // whole with a 200.
  if (!range.empty() && !IfRangeAllows(r, h.Get("ETag"), modified)) range.clear();
  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    RangeError err = ParseRanges(range, size, ranges);
    if (err == RangeError::kNoOverlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
    if (err != RangeError::kNone) {
      PlainError(w, 416, err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    uint64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // Overlapping ranges can add up to more than the content: with size 100, "bytes=0-99,0-9"
    // totals 110, so the ranges are cleared and a plain 200 follows.
    if (total > size) ranges.clear();  // asking for more than the whole: send the whole
  }

  h.Set("Accept-Ranges", "bytes");
  std::vector<std::string> heads;
  uint64_t length = size;
  int status = 200;
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].ContentRange(size));
    length = ranges[0].length;
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = internal::RandomHex(16);
    // The heads are built before the status is written because their sizes count towards
    // Content-Length. They carry the content's own type, while the response's Content-Type is
    // replaced by the multipart one below.
    heads = ByteRangeHeads(ranges, size, ctype, boundary);
    length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) length += heads[i].size() + ranges[i].length;
    length += heads.back().size();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, Content-Length included, and stops before the
  // body.
  if (r.method == "HEAD") return;
  if (ranges.size() <= 1) {
    // The status is already written, so a failed copy can only cut the body short; the result is
    // not looked at.
    CopyRange(w, read, ranges.empty() ? 0 : ranges[0].start, length);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i)
    if (!w.Write(heads[i]) || !CopyRange(w, read, ranges[i].start, ranges[i].length)) return;
  w.Write(heads.back());
}

// --- Files -------------------------------------------------------------------------

// Reads an open file with pread, so that the offset of the descriptor does not matter and a
// file changing meanwhile cannot hurt us.
bool ReadOpenFileAt(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end early counts as failure, which happens when the file shrank after its size
    // was taken. On failure out keeps its full length with only the front filled, so callers must
    // not use it.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Makes the path absolute with links and dots resolved. It fails for a path that does not exist,
// so a missing file shows up here as nullopt.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  // With a null buffer realpath allocates the result, which the caller has to free.
  std::free(resolved);
  return out;
}

// The part of path below root, without a leading slash; path is within root.
std::string_view RelativeTo(std::string_view path, std::string_view root) {
  // The root "/" already ends in the separator, so one character is dropped; otherwise the
  // separator after root goes too: "/srv/www/a.css" below "/srv/www" gives "a.css".
  if (root == "/") return path.substr(1);
  return path.size() == root.size() ? std::string_view() : path.substr(root.size() + 1);
}

Time ModifiedTime(const struct stat& st) {
  Time t;
  t.instant = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return t;
}

}  // namespace

// Only the last extension counts, in any case: "a.tar.GZ" is looked up as ".gz". Returns "" when
// it is unknown.
std::string TypeByExtension(std::string_view filename) {
  auto slash = filename.find_last_of('/');
  auto dot = filename.rfind('.');
  // A dot in a folder name is not an extension: "v1.2/readme" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const auto& table = ExtensionTypes();
  auto it = table.find(internal::Lower(filename.substr(dot)));
  return it == table.end() ? "" : it->second;
}

// Compares the parsed type alone, so the charset in the table does not matter: "text/html" gives
// ".htm" and ".html". An unparsable type gives an empty list.
std::vector<std::string> ExtensionsByType(std::string_view content_type) {
  std::vector<std::string> out;
  auto wanted = ParseMediaType(content_type);
  if (!wanted) return out;
  for (const auto& [extension, type] : ExtensionTypes()) {  // the map keeps them in order
    auto media = ParseMediaType(type);
    if (media && media->type == wanted->type) out.push_back(extension);
  }
  return out;
}

// Guesses from at most the first 512 bytes, most specific test first. Markup may follow white
// space, but signatures must stand at the very start, so they are tested on the untrimmed data.
// What nothing recognises is text unless it holds a binary byte; empty data is therefore plain
// text.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
                              trimmed.front() == '\r' || trimmed.front() == '\f'))
    trimmed.remove_prefix(1);
  if (IsHTMLStart(trimmed)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const auto& sig : kSignatures)
    if (data.starts_with(sig.prefix)) return std::string(sig.type);
  if (auto media = SniffRiffOrMedia(data)) return *media;
  for (unsigned char c : data)
    if (IsBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modified,
                  std::string_view content) {
  // Captures the view, not a copy of the bytes, which is enough because ServeFrom is finished with
  // the reader when it returns.
  ServeFrom(w, r, name, modified, content.size(), [content](uint64_t offset, size_t length, std::string& out) {
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > content.size() || length > content.size() - offset) return false;
    out.assign(content.substr(offset, length));
    return true;
  });
}

// Works on the text alone, without touching the file system. The result starts with a slash and
// has none at the end, save for "/" itself: "a/./b/../c/" becomes "/a/c", and ".." at the top is
// dropped, so "../../x" becomes "/x".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto seg : internal::SplitView(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out += seg;
  }
  return out.empty() ? "/" : out;
}

namespace {

// The file rel_path names below root, its links followed as far as they stay within the root:
// the root's real path and the real path below it ("" when there is none).
struct WithinRoot {
  // Absolute and free of links; OpenWithinRoot opens this folder and goes down from it.
  std::string real_root;
  std::string real_rel;
};

std::optional<WithinRoot> ResolveWithinRoot(const std::string& root, std::string_view rel_path) {
  // A backslash would be a separator on Windows; a NUL cuts the name short.
  if (rel_path.find('\\') != std::string_view::npos || rel_path.find('\0') != std::string_view::npos) return std::nullopt;
  // An empty root means the current folder. Left empty, joining it with the leading slash from
  // CleanPath would name a path from the file system's top.
  const std::string base = root.empty() ? std::string(".") : root;
  auto real_root = RealPath(base);
  auto real = RealPath(base + CleanPath(rel_path));
  // CleanPath only removes dots from the text; a link below the root can still lead out of it, so
  // the test compares the real paths.
  if (!real_root || !real || !files::IsWithin(*real, *real_root)) return std::nullopt;
  return WithinRoot{*real_root, std::string(RelativeTo(*real, *real_root))};
}

// The file that the real path names, opened through the confined kit from the root's real
// path: a link that appears below the root after the check is refused, not followed.
Result<confined::Fd> OpenWithinRoot(const WithinRoot& at) {
  auto folder = confined::Folder::OpenServerFolder(at.real_root);
  if (!folder) return Fail(folder.error());
  return folder->OpenForReading(at.real_rel);
}

}  // namespace

// Gives up to max_bytes from the start of the file, or all of a shorter one. Any failure returns
// an empty string, which looks the same as an empty file.
std::string ReadServedHead(const std::string& root, std::string_view rel_path, size_t max_bytes) {
  auto at = ResolveWithinRoot(root, rel_path);
  if (!at) return {};
  auto file = OpenWithinRoot(*at);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0) return {};
  std::string head;
  const size_t length = static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(max_bytes)));
  if (!ReadOpenFileAt(file->get(), 0, length, head)) return {};
  return head;
}

// Does not close fd; the caller keeps it open until this returns. The name only serves to pick a
// type by extension, and anything but a regular file, a folder included, is a 404.
void ServeOpenFile(ResponseWriter& w, const Request& r, std::string_view name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFound(w);
    return;
  }
  ServeFrom(w, r, name, ModifiedTime(st), static_cast<uint64_t>(st.st_size),
            [fd](uint64_t offset, size_t length, std::string& out) { return ReadOpenFileAt(fd, offset, length, out); });
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& root, std::string_view rel_path,
               const StaticOptions& options) {
  // Runs before the file is looked up so that an ETag or Content-Type it sets is there for
  // ServeFrom. It receives the path as requested, and it runs for requests that end in a 404 too.
  if (options.set_headers) options.set_headers(w, root, rel_path);
  auto at = ResolveWithinRoot(root, rel_path);
  // The refuse callback sees the path after links are followed, so a link with a harmless name
  // does not hide the file it points to. An empty path is the root itself, which is not served.
  if (!at || at->real_rel.empty() || (options.refuse && options.refuse(at->real_rel))) {
    NotFound(w);
    return;
  }
  // Checked on the descriptor that is read, so the check and the bytes are of one file.
  auto file = OpenWithinRoot(*at);
  if (!file && IsUnavailable(file.error())) {
    // Descriptors, memory or the device ran out: the file is not missing, the server is short.
    log::Errorf("http: serve {}: {}", rel_path, file.error().message);
    w.Header().Set("Retry-After", "1");
    PlainError(w, 503, "503 service unavailable");
    return;
  }
  struct stat st {};
  // A hard link looks like an ordinary file to the path checks; with single_link set, a file that
  // has a second name anywhere is refused.
  if (!file || ::fstat(file->get(), &st) != 0 || (options.single_link && st.st_nlink != 1)) {
    NotFound(w);
    return;
  }
  // The real path is passed as the name, so the type follows the extension of the file a link
  // leads to, not that of the link.
  ServeOpenFile(w, r, at->real_root + "/" + at->real_rel, file->get());
}

}  // namespace orv::http
