#pragma once
// Reading request bodies onto records. A body that is not one JSON object of the expected
// member types answers 400 "请求参数错误".
#include <cstdint>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::handler {

Error BadBody();

// An unsigned integer member (an id): absent or null gives nullopt; a negative, fractional or
// non-numeric value fails.
Result<std::optional<int64_t>> BodyUint(const Json& body, std::string_view key);
// A list of ids: absent or null gives nullopt (not the same as an empty list).
Result<std::optional<std::vector<int64_t>>> BodyIdList(const Json& body, std::string_view key);
// Text members, each into its target as auth::BodyString reads it (absent or null is empty);
// a member of another type fails with BadBody.
Result<> BodyStrings(const Json& body, std::initializer_list<std::pair<std::string_view, std::string*>> members);

// Member readers used by Binder; each fails with BadBody on a value of another type.
Result<> ReadString(const Json& v, std::string& out);
Result<> ReadInt(const Json& v, int64_t& out);
Result<> ReadUint(const Json& v, int64_t& out);
Result<> ReadBool(const Json& v, bool& out);
Result<> ReadTime(const Json& v, Time& out);

// Decodes a JSON object onto a described type the way Binder does, for every member its
// description writes (hidden members are never read): present members replace the value's,
// absent ones stay, null leaves a plain member unchanged and clears an optional one. Text,
// integers, switches, numbers, times, lists, described members and Json (taken as it is);
// a JSON text member (db::JsonAs::kObject, kArray, kAny) takes the value and keeps its text.
template <db::DescribedRecord T>
Result<> Decode(const Json& body, T& out);

// Decode for the routes that take what they can of a body: a body that is no JSON object reads
// as an empty one, and a member of another type keeps the value it had (a "true" text in a
// switch reads as absent), while the others still apply.
template <db::DescribedRecord T>
void DecodeLoose(const Json& body, T& out);

namespace detail {

Result<> ReadJsonText(const Json& v, db::JsonAs as, std::string& out);

template <class F>
inline constexpr bool kVector = false;
template <class X>
inline constexpr bool kVector<std::vector<X>> = true;

template <class F>
Result<> ReadMember(const Json& v, db::JsonAs as, F& out) {
  if constexpr (std::is_same_v<F, std::string>) {
    return as == db::JsonAs::kValue ? ReadString(v, out) : ReadJsonText(v, as, out);
  } else if constexpr (std::is_same_v<F, bool>) {
    return ReadBool(v, out);
  } else if constexpr (std::is_integral_v<F>) {
    int64_t n = 0;
    if (auto ok = ReadInt(v, n); !ok) return ok;
    if (n < static_cast<int64_t>(std::numeric_limits<F>::min()) ||
        static_cast<uint64_t>(std::max<int64_t>(n, 0)) > static_cast<uint64_t>(std::numeric_limits<F>::max()))
      return Fail(BadBody());
    out = static_cast<F>(n);
    return Ok();
  } else if constexpr (std::is_floating_point_v<F>) {
    if (!v.is_number()) return Fail(BadBody());
    out = v.get<F>();
    return Ok();
  } else if constexpr (std::is_same_v<F, Time>) {
    return ReadTime(v, out);
  } else if constexpr (std::is_same_v<F, Json>) {
    out = v;
    return Ok();
  } else if constexpr (db::kOptional<F>) {
    typename F::value_type x{};
    if (auto ok = ReadMember(v, as, x); !ok) return ok;
    out = std::move(x);
    return Ok();
  } else if constexpr (kVector<F>) {
    if (!v.is_array()) return Fail(BadBody());
    F list;
    for (const auto& item : v) {
      typename F::value_type x{};
      if (auto ok = ReadMember(item, db::JsonAs::kValue, x); !ok) return ok;
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (db::DescribedRecord<F>) {
    return Decode(v, out);
  } else {
    static_assert(sizeof(F) == 0, "no body reader for this member type");
  }
}

}  // namespace detail

template <db::DescribedRecord T>
Result<> Decode(const Json& body, T& out) {
  if (!body.is_object()) return Fail(BadBody());
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  Result<> result = Ok();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (!result || f.json == db::JsonAs::kHidden) return;
    using F = std::remove_cvref_t<decltype(out.*member)>;
    if constexpr (!db::kRelationOne<F>) {
      auto it = body.find(fields.JsonName(name));
      if (it == body.end()) return;
      if (it->is_null()) {
        if constexpr (db::kOptional<F>) (out.*member).reset();
        else if constexpr (std::is_same_v<F, Json>) out.*member = nullptr;
        return;
      }
      result = detail::ReadMember(*it, f.json, out.*member);
    }
  });
  return result;
}

template <db::DescribedRecord T>
void DecodeLoose(const Json& body, T& out) {
  if (!body.is_object()) return;
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (f.json == db::JsonAs::kHidden) return;
    using F = std::remove_cvref_t<decltype(out.*member)>;
    if constexpr (!db::kRelationOne<F>) {
      auto it = body.find(fields.JsonName(name));
      if (it == body.end() || it->is_null()) return;
      F value = out.*member;
      if (detail::ReadMember(*it, f.json, value)) out.*member = std::move(value);
    }
  });
}

// An integer member that holds an id, for Binder::Of: read as a non-negative integer.
template <class R>
struct IdMember {
  int64_t R::*member;
};
template <class R>
IdMember<R> AsId(int64_t R::*member) {
  return {member};
}

// Decodes a JSON object onto a record the way a record decoder does: members present in the
// body replace the record's, absent members stay, null leaves a plain member unchanged and
// clears an optional one. Unknown members are ignored.
template <class R>
class Binder {
 public:
  using Fn = std::function<Result<>(const Json&, R&)>;

  // The members of a described record (platform/db/record.h) that a client may set, each read
  // under its JSON name by its type: text, integer (an AsId member never negative), switch,
  // optional id, optional time.
  template <class... M>
  static Binder Of(M... members) {
    Binder b;
    (b.Member(members), ...);
    return b;
  }
  // The columns of the members given to Of, in that order.
  const std::vector<std::string>& Columns() const { return columns_; }
  // The JSON names the binder reads, in order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, fn] : fields_) keys.push_back(key);
    return keys;
  }

  Binder& Custom(std::string key, Fn fn) {
    fields_.emplace_back(std::move(key), std::move(fn));
    return *this;
  }
  Binder& Str(std::string key, std::string R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) { return v.is_null() ? Ok() : ReadString(v, r.*m); });
  }
  Binder& Int(std::string key, int64_t R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) { return v.is_null() ? Ok() : ReadInt(v, r.*m); });
  }
  Binder& Uint(std::string key, int64_t R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) { return v.is_null() ? Ok() : ReadUint(v, r.*m); });
  }
  Binder& Bool(std::string key, bool R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) { return v.is_null() ? Ok() : ReadBool(v, r.*m); });
  }
  Binder& OptUint(std::string key, std::optional<int64_t> R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) -> Result<> {
      if (v.is_null()) {
        (r.*m).reset();
        return Ok();
      }
      int64_t n = 0;
      if (auto ok = ReadUint(v, n); !ok) return ok;
      r.*m = n;
      return Ok();
    });
  }
  Binder& OptTime(std::string key, std::optional<Time> R::*m) {
    return Custom(std::move(key), [m](const Json& v, R& r) -> Result<> {
      if (v.is_null()) {
        (r.*m).reset();
        return Ok();
      }
      Time t;
      if (auto ok = ReadTime(v, t); !ok) return ok;
      r.*m = t;
      return Ok();
    });
  }

  Result<> Apply(const Json& body, R& rec) const {
    if (!body.is_object()) return Fail(BadBody());
    for (const auto& [key, fn] : fields_) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      if (auto ok = fn(*it, rec); !ok) return ok;
    }
    return Ok();
  }

 private:
  template <class F>
  void Member(F R::*m) {
    std::string_view name = db::MemberName(m);
    std::string key = db::FieldsOf<R>().JsonName(name);
    columns_.emplace_back(name);
    if constexpr (std::is_same_v<F, std::string>) {
      Str(std::move(key), m);
    } else if constexpr (std::is_same_v<F, int64_t>) {
      Int(std::move(key), m);
    } else if constexpr (std::is_same_v<F, bool>) {
      Bool(std::move(key), m);
    } else if constexpr (std::is_same_v<F, std::optional<int64_t>>) {
      OptUint(std::move(key), m);
    } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
      OptTime(std::move(key), m);
    } else {
      static_assert(sizeof(F) == 0, "no body reader for this member type");
    }
  }
  void Member(IdMember<R> id) {
    std::string_view name = db::MemberName(id.member);
    columns_.emplace_back(name);
    Uint(db::FieldsOf<R>().JsonName(name), id.member);
  }

  std::vector<std::pair<std::string, Fn>> fields_;
  std::vector<std::string> columns_;
};

}  // namespace orv::handler
