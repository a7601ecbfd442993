#include "platform/http/request_parser.h"

#include <unistd.h>

#include <boost/beast/http/error.hpp>

#include "platform/http/internal.h"

namespace orv::http::internal {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(BodyLimits limits) : limits_(std::move(limits)) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // ours below: it depends on the kind of body
}

RequestParser::~RequestParser() {
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

// Beast's own header limit bounds one line at a time (it consumes the header line by line), so
// the header as a whole is counted here: the request line, then each field line as it is read.
void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  header_bytes_ = method.size() + 1 + target.size() + 1 + 8 + 2;  // "GET /x HTTP/1.1\r\n"
  // Refused as a header over its limit; the refusal tells a long target by the request line.
  if (target.size() > kTargetLimit) ec = bhttp::error::header_limit;
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  header_bytes_ += name_string.size() + 2 + value.size() + 2;  // "Name: value\r\n"
  if (header_bytes_ > kHeaderLimit || ++field_count_ > kFieldCountLimit) {
    ec = bhttp::error::header_limit;
    return;
  }
  // A trailer after a chunked body: dropped. The server acts on the header alone, which a
  // field sent after the body must neither add to nor replace (an Authorization, a length).
  if (is_header_done()) return;
  if (name == field::host) ++host_count_;
  if (name == field::transfer_encoding) {
    if (!transfer_encoding_.empty()) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
  }
  headers_.Add(name_string, value);
}

// A body framed by anything but chunked as its last coding has no length the server can
// trust: reading it as no body would run its bytes as a further request.
void RequestParser::on_header_impl(error_code& ec) {
  if (host_count_ > 1) {
    ec = bhttp::error::bad_value;
    return;
  }
  if (!transfer_encoding_.empty()) {
    auto codings = SplitView(transfer_encoding_, ',');
    std::string_view last;
    for (auto c : codings)
      if (!TrimSpace(c).empty()) last = TrimSpace(c);
    if (!EqualFold(last, "chunked")) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
  }
  auto media = ParseMediaType(headers_.Get("Content-Type"));
  form_ = media && media->type == "multipart/form-data";
  body_limit_ = LimitForThisBody();
  if (auto length = content_length(); length && body_limit_ > 0 && *length > body_limit_)
    ec = bhttp::error::body_limit;
}

uint64_t RequestParser::LimitForThisBody() const {
  if (form_ || limits_.json == 0) return limits_.whole;
  if (limits_.whole == 0) return limits_.json;
  return std::min(limits_.whole, limits_.json);
}

bool RequestParser::LimitBody(uint64_t limit) {
  if (limit == 0) return true;
  if (body_limit_ == 0 || limit < body_limit_) body_limit_ = limit;
  return content_length().value_or(0) <= body_limit_;
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body_limit_ > 0 && body_read_ + body.size() > body_limit_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  if (!Keep(body)) {
    spill_failed_ = true;
    ec = bhttp::error::body_limit;
    return 0;
  }
  body_read_ += body.size();
  return body.size();
}

// A form past the bytes kept in memory goes on in its spill file, what came before included.
bool RequestParser::Keep(string_view piece) {
  const bool spill = form_ && limits_.in_memory > 0 && !limits_.spill_dir.empty() && body_read_ + piece.size() > limits_.in_memory;
  if (spill && spill_fd_ < 0) {
    spill_fd_ = OpenUnnamedSpill(limits_.spill_dir);
    if (spill_fd_ < 0 || !WriteWhole(spill_fd_, body_)) return false;
    std::string().swap(body_);
  }
  if (spill_fd_ >= 0) return WriteWhole(spill_fd_, std::string_view(piece.data(), piece.size()));
  body_.append(piece.data(), piece.size());
  return true;
}

// A chunk that cannot fit is refused on its size line: waiting for its bytes would let one
// client hold the connection for as long as it likes.
void RequestParser::on_chunk_header_impl(uint64_t size, string_view, error_code& ec) {
  if (body_limit_ > 0 && size > body_limit_ - body_read_) ec = bhttp::error::body_limit;
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

bool RequestParser::ExpectsContinue() const {
  return version_ >= 11 && HasToken(headers_.Get("Expect"), "100-continue");
}

namespace {

// The paths and query of a request whose target is set.
bool SplitTarget(Request& out) {
  std::string_view target = OriginForm(out.target);
  auto q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  out.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto path = PathUnescape(out.raw_path);
  if (!path) return false;
  out.path = std::move(*path);
  return true;
}

}  // namespace

bool RequestParser::TakeRequest(Request& out) {
  out.method = std::move(method_);
  out.target = std::move(target_);
  if (!SplitTarget(out)) return false;
  out.host = headers_.Get("Host");
  out.headers = std::move(headers_);
  if (spill_fd_ >= 0) out.body_file = std::make_shared<BodyFile>(std::exchange(spill_fd_, -1), body_read_);
  else out.body = std::move(body_);
  return true;
}

bool RequestParser::CopyHead(Request& out) const {
  out.method = method_;
  out.target = target_;
  if (!SplitTarget(out)) return false;
  out.host = headers_.Get("Host");
  out.headers = headers_;
  return true;
}

}  // namespace orv::http::internal
