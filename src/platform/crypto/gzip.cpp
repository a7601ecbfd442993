/*
 * Compresses and expands whole buffers in the gzip format through zlib. Compression runs in a
 * single call into a buffer sized in advance, while expansion goes chunk by chunk, so that the
 * size limit is applied as the output grows.
 */
#include "platform/crypto/gzip.h"

#include <zlib.h>

#include <climits>

namespace orv::crypto {

namespace {

// windowBits 15 plus 16 selects the gzip wrapper in zlib.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

std::string GzipBytes(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The bound covers the worst case, which lets one deflate call with Z_FINISH complete the
  // stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Even empty input yields a gzip header and trailer, so an empty result can only mean failure.
  return rc == Z_STREAM_END ? out : std::string();
}

Result<std::string> GunzipBytes(std::string_view gz, size_t max_bytes) {
  if (gz.size() > UINT_MAX) return Fail("gzip: input too large", ErrorCode::kInvalid);
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return Fail("gzip: inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so out exceeds the limit by at most 16384 bytes before being
    // refused; exactly max_bytes is allowed.
    if (out.size() > max_bytes) {
      inflateEnd(&zs);
      return Fail("gzip: content larger than allowed", ErrorCode::kInvalid);
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // A full output buffer may mean more output is pending, so the loop goes on even with no input
    // left.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // the input ended inside a member
  }
  const bool ended = rc == Z_STREAM_END;
  const std::string reason = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (ended) return out;
  if (rc == Z_DATA_ERROR && reason == "incorrect header check") return Fail("gzip: invalid header", ErrorCode::kInvalid);
  // Empty input ends here too, as inflate reports Z_BUF_ERROR when it can make no progress.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return Fail("unexpected EOF", ErrorCode::kInvalid);
  return Fail("gzip: " + (reason.empty() ? std::string("invalid data") : reason), ErrorCode::kInvalid);
}

}  // namespace orv::crypto
