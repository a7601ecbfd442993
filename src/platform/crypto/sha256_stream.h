#pragma once
// SHA-256 of bytes that come a piece at a time, such as a file copied in chunks.
//
//   crypto::Sha256Stream digest;
//   digest.Update(chunk);  // as often as pieces come
//   std::string hex = digest.Hex();
#include <memory>
#include <string>
#include <string_view>

namespace orv::crypto {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given, in lower-case hex; nothing more is taken after it.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orv::crypto
