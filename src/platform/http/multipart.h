#pragma once
// multipart/form-data bodies. Parts up to the in-memory limit stay in memory; the rest spill to
// temporary files in the server's private folder (Request::spill_dir), removed when the form is
// destroyed.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/confined.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::http {

struct UploadedFile {
  std::string field;
  std::string filename;      // the client's file name without any folder part; whole when it holds a NUL byte
  std::string content_type;  // the part's Content-Type
  int64_t size = 0;
  std::string data;          // the bytes when kept in memory
  std::string temp_path;     // the spill file otherwise
  // The bytes, from memory or the spill file.
  Result<std::string> ReadAll() const;
  // The spill file opened for reading, to be streamed (only when temp_path is set).
  Result<confined::Fd> OpenSpill() const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<UploadedFile>> files;
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();
  std::string Value(const std::string& key) const;
  const UploadedFile* File(const std::string& key) const;
};

// Fails with a plain error when the body is no multipart form. File parts are kept in memory
// while their total stays within max_memory_bytes; the others spill.
Result<std::unique_ptr<MultipartForm>> ParseMultipart(const Request& r, size_t max_memory_bytes);

}  // namespace orv::http
