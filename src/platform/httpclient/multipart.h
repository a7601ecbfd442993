#pragma once
// An outbound multipart/form-data body, built whole in memory: text fields and files in the
// order added, under a random boundary.
#include <string>
#include <string_view>

namespace orv::httpclient {

class MultipartBody {
 public:
  MultipartBody();

  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view field, std::string_view filename, std::string_view bytes,
               std::string_view content_type = "application/octet-stream");

  // "multipart/form-data; boundary=..." for the request's Content-Type.
  std::string ContentType() const;
  // The body with its closing delimiter; the writer is empty afterwards.
  std::string Finish();

  const std::string& Boundary() const { return boundary_; }

 private:
  void Open(std::string_view disposition);

  std::string boundary_;
  std::string body_;
};

}  // namespace orv::httpclient
