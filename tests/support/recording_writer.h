#pragma once
// An in-memory ResponseWriter for handler tests: records the status, the headers and the body.
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace orv::test {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }

  int status = 0;  // 0 until a status is written
  http::Headers headers;
  std::string body;
  int flushes = 0;
};

}  // namespace orv::test
