#pragma once
// Shared test helpers: temporary folders, free ports, and a small real HTTP client.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/placed_file.h"

namespace orv::test {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const;  // creates parents

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

int FreePort();
std::string ReadFile(const std::string& path);
// Writes the file whole, making its folders; false (and a test failure) when it cannot.
bool WriteFile(const std::string& path, const std::string& content);
// Every entry below folder by its path there: a file with its bytes, a link as "-> target" (not
// followed), a folder as "/". Two snapshots compare what a request changed.
std::map<std::string, std::string> TreeOf(const std::string& folder);
// The file rel below folder as a sender takes it: folder held open now (none when it is missing,
// so the file reads as missing).
confined::PlacedFile PlacedIn(const std::string& folder, const std::string& rel);

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string error;  // transport failure
  std::string Header(const std::string& name) const;  // first value, name case-insensitive
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_ms = 30000;
};

HttpResponse Fetch(const HttpRequest& req);
inline HttpResponse Get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Fetch({"GET", url, std::move(headers), "", 30000});
}
HttpResponse PostJSON(const std::string& url, const std::string& json,
                      std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace orv::test
