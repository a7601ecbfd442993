#pragma once
// Reads one request into our own Request fields, with the limits a hostile client meets:
// header size, field size, body size by kind, and framing that cannot hide a second request.
// Included only by the server sources (it brings in Beast).
#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "platform/http/http.h"

namespace orv::http::internal {

struct BodyLimits {
  uint64_t whole = 0;  // any body; 0: none
  uint64_t json = 0;   // bodies that are no multipart form; 0: none
  // A form's bytes held in memory; past them the body goes on in a file of spill_dir. 0: all.
  uint64_t in_memory = 0;
  std::string spill_dir;  // empty: no spill, the form stays in memory
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The header as a whole: the request line and every field line ("Name: value" and its line
  // end), a chunked body's trailer included, and how many fields it has. A browser sends a few
  // kilobytes in some twenty fields.
  static constexpr uint32_t kHeaderLimit = 64 << 10;
  static constexpr int kFieldCountLimit = 100;
  // The request target (path and query); a longer one is answered 414.
  static constexpr size_t kTargetLimit = 16 << 10;
  // A field is part of the header, so whatever passes also fits a Beast field container (a
  // name or value of at most 65,533 bytes), which the WebSocket handshake copies it into: the
  // shortest request line counts 14 bytes, a field line 4 beyond its name and value.
  static_assert(kHeaderLimit - 14 - 4 - 1 <= 65'533);

  explicit RequestParser(BodyLimits limits);
  ~RequestParser() override;

  // Valid once the header is read.
  int Version() const { return version_; }
  bool MissingHost() const { return version_ >= 11 && host_count_ == 0; }
  bool ExpectsContinue() const;
  // The size the body declared, or what has come of it when that is more (a chunked body).
  uint64_t BodyBytesExpected() const { return std::max<uint64_t>(content_length().value_or(0), body_read_); }
  uint64_t BodyBytesRead() const { return body_read_; }
  // Whether the body is framed (a length above zero, or chunked).
  bool HasBody() const { return chunked() || content_length().value_or(0) > 0; }
  // Lowers the body's limit to the route's (0: no change); false when the declared length is
  // already over it.
  bool LimitBody(uint64_t limit);
  // The body could not be written to its spill file.
  bool SpillFailed() const { return spill_failed_; }
  // The request line's method and target as read so far (until TakeRequest).
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  // Moves what was read into req (path decoding fails on a malformed escape: false).
  bool TakeRequest(Request& req);
  // The request as far as its header: method, target, paths and header fields, no body
  // (false on a malformed escape in the path).
  bool CopyHead(Request& req) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(uint64_t size, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  uint64_t LimitForThisBody() const;
  bool Keep(string_view piece);

  BodyLimits limits_;
  std::string method_, target_;
  int version_ = 0;
  Headers headers_;
  int host_count_ = 0;
  size_t header_bytes_ = 0;  // of the request line and the field lines so far
  int field_count_ = 0;
  std::string transfer_encoding_;  // all Transfer-Encoding values, comma-joined
  std::string body_;
  uint64_t body_read_ = 0;
  uint64_t body_limit_ = 0;  // 0: none
  bool form_ = false;        // a multipart form: it may spill
  int spill_fd_ = -1;        // the body's file once it spilled
  bool spill_failed_ = false;
};

}  // namespace orv::http::internal
