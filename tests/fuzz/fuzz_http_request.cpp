// HTTP request parser: the bytes of one connection, parsed as the server parses them; a request
// it accepts is moved into a Request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/request_parser.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Small limits, so the size refusals are reached too.
  orv::http::internal::RequestParser parser({.whole = 4096, .json = 1024});
  parser.eager(true);
  boost::beast::error_code ec;
  while (!rest.empty() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;  // the rest of the message never came
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.is_header_done()) return 0;
  (void)parser.MissingHost();
  (void)parser.ExpectsContinue();
  if (!parser.is_done()) return 0;
  orv::http::Request request;
  if (parser.TakeRequest(request)) {
    (void)request.Query("a");
    (void)request.QueryValues("a");
  }
  return 0;
}
