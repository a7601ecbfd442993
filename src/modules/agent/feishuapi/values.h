#pragma once
// How the toolkit reads loosely typed JSON values of tool arguments and platform answers: a
// value of the wrong kind reads as absent, never as an error.
#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace orv::agent::feishuapi {

// A text as it is (not trimmed); "" for null; anything else in its plain printed form
// (json::PlainText: numbers shortest, "1e+06" from a million, objects "map[k:v]").
std::string StringValue(const Json& value);
std::string StringValue(const Json& object, std::string_view key);
// A number truncated toward zero and clamped to 64 bits; 0 for anything else (texts included).
int64_t IntValue(const Json& value);
int64_t IntValue(const Json& object, std::string_view key);

// ASCII letters upper-cased (HTTP methods).
std::string UpperASCII(std::string_view text);
// Characters of a ":name" placeholder: a letter or "_" first, then letters, digits, "_".
bool IsPlaceholderStart(char c);
bool IsPlaceholderChar(char c);

// The member when it is an object, else nullptr.
const Json* ObjectMember(const Json& object, std::string_view key);

}  // namespace orv::agent::feishuapi
