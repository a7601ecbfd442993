#pragma once
// Compact JSON text written piece by piece, for long answers made straight from database rows
// without building a value first. Strings, numbers and values come out exactly as Encode writes
// them (HTML characters escaped), so a text written here equals the encoding of the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.h"

namespace orv::json {

// Text that already is one encoded JSON value, as an answer hands it on (response::WriteResult
// writes it as it is).
struct EncodedText {
  std::string text;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The member name; the next call writes its value.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(int64_t value);
  // NaN and infinities, which JSON cannot hold, come out as null.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A whole value; one that cannot be encoded comes out as null.
  void Value(const Json& value);
  // Text that already is one encoded JSON value.
  void Encoded(std::string_view json_text);

 private:
  void Separate();

  std::string& out_;
  bool comma_ = false;  // a value or member came before in the open array or object
};

}  // namespace orv::json
