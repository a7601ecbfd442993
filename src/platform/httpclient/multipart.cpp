/*
 * Builds the body by appending to one string. Each part starts with Open, which writes the
 * delimiter and disposition, and Finish closes the body. ContentType must go with the request,
 * since the receiver splits the body by its boundary.
 */
#include "platform/httpclient/multipart.h"

#include <random>
#include <utility>

namespace orv::httpclient {

namespace {

// A name or file name inside a quoted header parameter: quotes and line breaks would end it.
std::string QuotedParameter(std::string_view text) {
  // Replaced rather than escaped: a"b becomes a_b.
  std::string out(text);
  for (char& c : out)
    if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
  return out;
}

}  // namespace

MultipartBody::MultipartBody() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  boundary_ = "----orvane";
  // Contents are not searched for the boundary; 24 random hex digits make a clash very unlikely.
  for (int i = 0; i < 24; ++i) boundary_.push_back(kHex[random() & 15]);
}

// Leaves the part's headers open: the caller adds the blank line before the content.
void MultipartBody::Open(std::string_view disposition) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; ";
  body_ += disposition;
  body_ += "\r\n";
}

void MultipartBody::AddField(std::string_view name, std::string_view value) {
  Open("name=\"" + QuotedParameter(name) + "\"");
  body_ += "\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartBody::AddFile(std::string_view field, std::string_view filename, std::string_view bytes,
                            std::string_view content_type) {
  Open("name=\"" + QuotedParameter(field) + "\"; filename=\"" + QuotedParameter(filename) + "\"");
  body_ += "Content-Type: ";
  body_ += content_type;
  body_ += "\r\n\r\n";
  body_ += bytes;
  body_ += "\r\n";
}

std::string MultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartBody::Finish() {
  body_ += "--" + boundary_ + "--\r\n";
  // The boundary stays the same afterwards.
  return std::exchange(body_, {});
}

}  // namespace orv::httpclient
