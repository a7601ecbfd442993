#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "platform/http/internal.h"

namespace orv::http::internal {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(BodyLimits limits) : limits_(limits) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // ours below: it depends on the kind of body
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (is_header_done()) {  // a trailer after a chunked body: kept with the header fields
    headers_.Add(name_string, value);
    return;
  }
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
  body_limit_ = LimitForThisBody();
  if (auto length = content_length(); length && body_limit_ > 0 && *length > body_limit_)
    ec = bhttp::error::body_limit;
}

uint64_t RequestParser::LimitForThisBody() const {
  auto media = ParseMediaType(headers_.Get("Content-Type"));
  bool form = media && media->type == "multipart/form-data";
  if (form || limits_.json == 0) return limits_.whole;
  if (limits_.whole == 0) return limits_.json;
  return std::min(limits_.whole, limits_.json);
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body_limit_ > 0 && body_.size() + body.size() > body_limit_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  body_.append(body.data(), body.size());
  return body.size();
}

// A chunk that cannot fit is refused on its size line: waiting for its bytes would let one
// client hold the connection for as long as it likes.
void RequestParser::on_chunk_header_impl(uint64_t size, string_view, error_code& ec) {
  if (body_limit_ > 0 && size > body_limit_ - body_.size()) ec = bhttp::error::body_limit;
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

bool RequestParser::ExpectsContinue() const {
  return version_ >= 11 && HasToken(headers_.Get("Expect"), "100-continue");
}

bool RequestParser::TakeRequest(Request& out) {
  out.method = std::move(method_);
  out.target = std::move(target_);
  std::string_view target = OriginForm(out.target);
  auto q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  out.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto path = PathUnescape(out.raw_path);
  if (!path) return false;
  out.path = std::move(*path);
  out.host = headers_.Get("Host");
  out.headers = std::move(headers_);
  out.body = std::move(body_);
  return true;
}

}  // namespace orv::http::internal
