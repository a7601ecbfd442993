#pragma once
// The length limits of a body's text members, checked from the same description that reads the
// body (handler::Decode) and documents it (record::Schema, maxLength): each text member takes at
// most db::TextLimit(its Field) characters, counted as Unicode code points; the texts of a list
// each, and the members of a described member by its own Fields.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/record/schema.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::record {

// The characters (Unicode code points) of UTF-8 text: every byte that does not continue one.
inline size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A member over its limit: its JSON name ("models.name" inside a described member) and limit.
struct TextOverLimit {
  std::string member;
  size_t limit = 0;
};

template <db::DescribedRecord T>
std::optional<TextOverLimit> FindTextOverLimit(const Json& body, const std::vector<std::string>& only_keys = {},
                                               const std::string& prefix = "");

namespace detail {

// A value of the member's type, as the body holds it; values of other JSON types are the body
// reader's to refuse.
template <class F>
std::optional<TextOverLimit> ValueOverLimit(const Json& v, const db::Field& f, const std::string& name) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (!v.is_string()) return std::nullopt;
    const auto& text = v.get_ref<const std::string&>();
    const size_t limit = db::TextLimit(f);
    if (text.size() > limit && CharacterCount(text) > limit) return TextOverLimit{name, limit};
  } else if constexpr (db::kOptional<F>) {
    return ValueOverLimit<typename F::value_type>(v, f, name);
  } else if constexpr (kListOf<F>) {
    if (!v.is_array()) return std::nullopt;
    for (const auto& item : v)
      if (auto over = ValueOverLimit<typename F::value_type>(item, f, name)) return over;
  } else if constexpr (db::DescribedRecord<F>) {
    if (v.is_object()) return FindTextOverLimit<F>(v, {}, name + ".");
  }
  return std::nullopt;
}

}  // namespace detail

// The first text member of the body (a JSON object) longer than its limit; with keys given,
// only the members of those JSON names (the ones the route reads).
template <db::DescribedRecord T>
std::optional<TextOverLimit> FindTextOverLimit(const Json& body, const std::vector<std::string>& only_keys,
                                               const std::string& prefix) {
  if (!body.is_object()) return std::nullopt;
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  std::optional<TextOverLimit> over;
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (over || f.json != db::JsonAs::kValue) return;
    const std::string key = fields.JsonName(name);
    if (!only_keys.empty() && std::find(only_keys.begin(), only_keys.end(), key) == only_keys.end()) return;
    auto it = body.find(key);
    if (it == body.end()) return;
    using F = std::remove_cvref_t<decltype(std::declval<const T&>().*member)>;
    if constexpr (!db::kRelationOne<F>) over = detail::ValueOverLimit<F>(*it, f, prefix + key);
  });
  return over;
}

}  // namespace orv::record
