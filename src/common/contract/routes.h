#pragma once
// Routes as modules declare them: each route names who may call it, and its group carries the
// OpenAPI tag. The access check runs from that declaration, before the handler: the current
// user is resolved once and handed to the handlers that take it. The same declarations make
// the route table from which the OpenAPI document is written: each route names its handler
// and says in one line what a caller gets (the operation's id and summary).
//
//   void Register(contract::Group g, const contract::ModuleContext& ctx) {
//     g.Get("/", Access::kAdmin, List).Does("List", "All departments, as a tree");
//     g.Get("/{id}", Access::kSignedIn, Get).Does("Get", "One department");
//   }
//   // List: Result<Json>(const ModuleContext&, http::Request&)
//   // Get:  Result<Json>(const ModuleContext&, http::Request&, const User&)
//
// A handler is one of:
//   Result<Json>(const ModuleContext&, http::Request&[, const User&])    200 and the JSON, or the error
//   void(const ModuleContext&, http::ResponseWriter&, http::Request&[, const User&])
//   void(http::ResponseWriter&, http::Request&)
// The user is there only for kSignedIn and kAdmin routes.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/contract/context.h"
#include "common/contract/lifecycle.h"
#include "common/record/member_types.h"
#include "common/record/schema.h"
#include "common/record/text_limits.h"
#include "common/response/response.h"
#include "common/identity/user.h"
#include "platform/http/router.h"

namespace orv::contract {

enum class Access {
  kOpen,       // anyone, no token
  kSignedIn,   // an active signed-in user; 401/403 otherwise
  kAdmin,      // a signed-in administrator; 403 "仅管理员可操作" for other users
  kOwnCheck,   // a token is expected, but the handler resolves it at its own step (after
               // checking the body, or not at all when signing out)
};

// Whether the route's callers present a bearer token.
inline bool NeedsToken(Access a) { return a != Access::kOpen; }

// What a route reads as its body, or answers.
enum class Payload {
  kUndeclared,  // nothing said yet: the document gives an open object
  kSchema,      // JSON of a described type (the component named beside it)
  kFreeForm,    // JSON whose shape is not the server's (a map handed through, another program's object)
  kEvents,      // server-sent events, each "data:" line one object of the described event type
  kOther,       // not JSON: a file, plain text, a redirect (the media type beside it)
  kForm,        // a multipart form of the described fields
  kNone,        // no body
};

// The OpenAPI tag of a group: one per module, with what the module is for.
struct Tag {
  Tag(std::string tag_name, std::string tag_purpose = "") : name(std::move(tag_name)), purpose(std::move(tag_purpose)) {}
  Tag(const char* tag_name) : name(tag_name) {}

  std::string name;
  std::string purpose;  // one line
};

// An answer a route gives besides its success: an error with the {"detail"} body, or, with a
// media type, another body ("text/plain"); "" with no body for a status that is no error.
struct OtherAnswer {
  int status = 0;
  std::string when;
  std::string media_type;
};

// One part of a multipart form a route reads.
struct FormField {
  enum Kind { kText, kFile, kFiles };
  std::string name;
  Kind kind = kText;
  bool required = false;
  std::string description;
};

// A query parameter a route reads.
struct QueryParam {
  std::string name;
  std::string type = "string";  // JSON Schema type: string, integer, boolean
  bool required = false;
  std::string description;
};

// What a route's body or answer is, for the API document.
struct PayloadDoc {
  Payload kind = Payload::kUndeclared;
  Json schema;             // kForm: the form
  std::string media_type;  // kOther
  std::string note;        // kFreeForm, kOther: what it is
  // kOther: the other media types the answer may have instead (a PDF beside a .docx), each
  // with what it is.
  std::vector<std::pair<std::string, std::string>> other_media_types;
  int status = 200;        // the answer's status on success

  // kSchema, kEvents: how the schema is made (a reference to a component, or a list of it),
  // when the document is written: a start spends nothing on the schemas of every route.
  Json (*make)(record::Components& out, const PayloadDoc& doc) = nullptr;
  std::vector<std::string> keys;                            // Takes<T>: the members taken
  std::vector<std::string> required;                        // Requires: the members the route needs
  bool optional = false;                                    // TakesEmptyBody: no body reads as {}
  std::string component;                                    // *Component: its name ...
  std::function<Json(record::Components&)> compose;         // ... and how the module makes it
  bool list = false;                                        // a JSON array of it
  std::string opening_event;                                // kEvents: OpensWith's event

  // The schema, the components it refers to added to out.
  Json Schema(record::Components& out) const;
};

// What a route's declared body (Takes<T>) holds it to, checked before its handler runs: a body
// sent is one JSON object, each member of the given JSON names (all when none are given) has
// the type the document declares, and no text member is over its limit.
struct BodyLimits {
  std::optional<record::TextOverLimit> (*find)(const Json& body, const std::vector<std::string>& keys) = nullptr;
  std::optional<record::WrongType> (*find_wrong_type)(const Json& body, const std::vector<std::string>& keys) = nullptr;
  std::vector<std::string> keys;
  // Members the body must carry, each neither null nor the empty text (Requires).
  std::vector<std::string> required;
  // The route reads no body as an empty object (TakesEmptyBody); else no body is refused.
  bool empty_allowed = false;
  // The route's own words for a body it cannot read ("语音配置格式错误"); empty: "请求参数错误".
  std::string refusal;
  bool refusal_names_types = true;  // a member of another type is refused with those words too
  // Every refusal is the words, ": " and what is wrong ("请求体格式错误: 请求体为空"), not the
  // words alone with a member's fault after a full-width colon.
  bool refusal_says_why = false;
  // A rule of the caller that the handler checks itself (an administrator of one module, a
  // service that must be on), run before the body is read or decoded: a caller it refuses
  // learns nothing of the body, and a body is not read for nothing. user: the signed-in user
  // of a kSignedIn or kAdmin route, null on others.
  std::function<Result<>(const ModuleContext&, const http::Request&, const identity::User* user)> caller_rule;
  // The route takes a multipart form (TakesForm): its body may be as large as the server
  // allows; any other route's is refused beyond the JSON limit before it is read.
  bool takes_form = false;
  // The body is read as JSON of the declared type: under a JSON media type, as text/plain (a
  // fetch with a string body) or without a Content-Type; one sent as a form or another type is
  // refused 415. Another party's JSON (TakesFree: a platform's callback) is read under whatever
  // type it names.
  bool json_only = false;
};

// The 415 of a body that json_only refuses, from the request's head.
std::optional<Error> MediaTypeRefused(const BodyLimits& limits, const http::Request& head);

// The 400 answer's text for a member over its limit: names the member and the limit.
std::string TextTooLongMessage(const record::TextOverLimit& over);

// One registered (method, pattern), as the router holds it.
struct RouteInfo {
  std::string method;
  std::string pattern;
  std::string tag;
  Access access = Access::kOpen;
  PayloadDoc request;
  PayloadDoc answer;
  std::vector<QueryParam> query;
  http::Handler handler;  // the access check and the handler, as the router runs them
  // The group the route was declared in ("/api/agent"), and what the declaration says of it.
  std::string group_prefix;
  std::string handler_name;  // "Create": the operation's id is the tag's and this
  std::string summary;       // what a caller gets, one line
  std::vector<OtherAnswer> other_answers;
  std::vector<int> never_fails;  // implied errors the route never gives
  std::string token_scheme;  // a bearer scheme of its own, in place of the signed-in user's
  std::shared_ptr<BodyLimits> body_limits;  // shared with the handler the router holds
};

// A bearer token scheme other than the signed-in user's, with what its token is.
struct TokenScheme {
  std::string name;
  std::string description;
};

class RouteTable {
 public:
  void Add(RouteInfo route) { routes_.push_back(std::move(route)); }
  const std::vector<RouteInfo>& All() const { return routes_; }
  RouteInfo& At(size_t i) { return routes_[i]; }
  size_t Size() const { return routes_.size(); }

  // The groups' tags in the order their first route was declared; a tag given twice keeps the
  // first purpose stated.
  void AddTag(const Tag& tag);
  const std::vector<Tag>& Tags() const { return tags_; }

  void AddTokenScheme(TokenScheme scheme);
  const std::vector<TokenScheme>& TokenSchemes() const { return token_schemes_; }

 private:
  std::vector<RouteInfo> routes_;
  std::vector<Tag> tags_;
  std::vector<TokenScheme> token_schemes_;
};

// What one declared route tells the API document, chained after its registration:
//   g.Post("/departments", Access::kAdmin, Create).Takes<DepartmentBody>().Answers<Department>();
//   g.Get("/{id}/events", Access::kSignedIn, Events).Streams<RunEvent>().Query({"after", "integer"});
class RouteDoc {
 public:
  RouteDoc(RouteTable& table, size_t first, size_t count) : table_(table), first_(first), count_(count) {}

  // The handler's name and, in one line, what a caller gets: the operation's id (the tag's
  // name and the handler's, "agentSessionsCreate") and its summary.
  RouteDoc& Does(std::string handler_name, std::string summary);

  // The request body: the type's members of the given JSON names (all when none are given).
  template <db::DescribedRecord T>
  RouteDoc& Takes(const std::vector<std::string>& keys = {}) {
    PayloadDoc doc{.kind = Payload::kSchema, .make = BodySchema<T>};
    doc.keys = keys;
    for (size_t i = first_; i < first_ + count_; ++i)
      if (auto& limits = table_.At(i).body_limits) {
        *limits = {FindTextOverLimit<T>, FindWrongType<T>, keys};
        limits->json_only = true;
      }
    return Set(&RouteInfo::request, std::move(doc));
  }
  // The answer: the type as record::ToJson writes it.
  template <db::DescribedRecord T>
  RouteDoc& Answers() {
    return Set(&RouteInfo::answer, {.kind = Payload::kSchema, .make = AnswerSchema<T>});
  }
  // The answer: a JSON array of the type (a described type, or text, integers, ...).
  template <class T>
  RouteDoc& AnswersList() {
    return Set(&RouteInfo::answer, {.kind = Payload::kSchema, .make = ValueSchema<T>, .list = true});
  }
  // The answer, or a JSON array of it, by a component the module composed from descriptions
  // (a record shown through a record::View, with members drawn from elsewhere).
  RouteDoc& AnswersComponent(const std::string& name, const std::function<Json(record::Components&)>& schema) {
    return Set(&RouteInfo::answer, {.kind = Payload::kSchema, .component = name, .compose = schema});
  }
  // The body, by a component the module composed.
  RouteDoc& TakesComponent(const std::string& name, const std::function<Json(record::Components&)>& schema) {
    for (size_t i = first_; i < first_ + count_; ++i)
      if (auto& limits = table_.At(i).body_limits) limits->json_only = true;
    return Set(&RouteInfo::request, {.kind = Payload::kSchema, .component = name, .compose = schema});
  }
  RouteDoc& AnswersListOfComponent(const std::string& name, const std::function<Json(record::Components&)>& schema) {
    return Set(&RouteInfo::answer, {.kind = Payload::kSchema, .component = name, .compose = schema, .list = true});
  }
  // An answer of server-sent events, one object of the type on each "data:" line.
  template <db::DescribedRecord T>
  RouteDoc& Streams() {
    return Set(&RouteInfo::answer, {.kind = Payload::kEvents, .make = AnswerSchema<T>});
  }
  // The stream first sends an event of this name ("event: ready") with data {}, before any of
  // the type's (declared after the stream).
  RouteDoc& OpensWith(std::string event) {
    for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).answer.opening_event = event;
    return *this;
  }
  // JSON whose shape another party decides; the note says what it is.
  RouteDoc& TakesFree(std::string note) { return Set(&RouteInfo::request, {Payload::kFreeForm, {}, "", std::move(note)}); }
  RouteDoc& AnswersFree(std::string note) { return Set(&RouteInfo::answer, {Payload::kFreeForm, {}, "", std::move(note)}); }
  // A body or answer that is not JSON.
  RouteDoc& TakesOther(std::string media_type, std::string note = "") {
    return Set(&RouteInfo::request, {Payload::kOther, {}, std::move(media_type), std::move(note)});
  }
  RouteDoc& AnswersOther(std::string media_type, std::string note = "") {
    return Set(&RouteInfo::answer, {Payload::kOther, {}, std::move(media_type), std::move(note)});
  }
  // Another media type the answer that is not JSON may have (declared after AnswersOther).
  RouteDoc& OrAs(std::string media_type, std::string note = "") {
    for (size_t i = first_; i < first_ + count_; ++i)
      table_.At(i).answer.other_media_types.emplace_back(media_type, note);
    return *this;
  }
  // A form of these fields: multipart, or another form media type.
  RouteDoc& TakesForm(std::vector<FormField> fields, std::string note = "",
                      std::string media_type = "multipart/form-data");
  // Members the route needs in its body (declared after the body): one that is absent, null or
  // the empty text is refused naming it, and the document lists them as required.
  RouteDoc& Requires(std::vector<std::string> members) {
    for (size_t i = first_; i < first_ + count_; ++i) {
      table_.At(i).request.required = members;
      if (auto& limits = table_.At(i).body_limits) limits->required = members;
    }
    return *this;
  }
  // A request without a body is taken (declared after the body): a JSON body as {}, and the
  // document marks the body optional. Other routes that declare a JSON body refuse a request
  // without one.
  RouteDoc& TakesEmptyBody() {
    for (size_t i = first_; i < first_ + count_; ++i) {
      table_.At(i).request.optional = true;
      if (auto& limits = table_.At(i).body_limits) limits->empty_allowed = true;
    }
    return *this;
  }
  // The route's own words for a body that is no JSON object and, unless for_wrong_types is
  // false, for one with a member of another type, named after them (declared after the body).
  RouteDoc& RefusesBodyWith(std::string text, bool for_wrong_types = true) {
    for (size_t i = first_; i < first_ + count_; ++i) {
      if (auto& limits = table_.At(i).body_limits) {
        limits->refusal = text;
        limits->refusal_names_types = for_wrong_types;
      }
    }
    return *this;
  }
  // The route's own words for any body it cannot read, each time followed by ": " and what is
  // wrong: the reader's text, or the member of another type (declared after the body).
  RouteDoc& RefusesBodyWithReason(std::string text) {
    RefusesBodyWith(std::move(text));
    for (size_t i = first_; i < first_ + count_; ++i)
      if (auto& limits = table_.At(i).body_limits) limits->refusal_says_why = true;
    return *this;
  }
  // The rule of the caller that the handler checks (see BodyLimits::caller_rule), run before
  // the body is looked at: the handler's refusal of the caller comes first, as it would with
  // no declared body.
  RouteDoc& ChecksCallerFirst(decltype(BodyLimits::caller_rule) rule) {
    for (size_t i = first_; i < first_ + count_; ++i)
      if (auto& limits = table_.At(i).body_limits) limits->caller_rule = rule;
    return *this;
  }
  // A route that reads no body (a POST that only acts), or answers with none.
  RouteDoc& TakesNothing() { return Set(&RouteInfo::request, {Payload::kNone, {}, "", ""}); }
  RouteDoc& AnswersNothing() { return Set(&RouteInfo::answer, {Payload::kNone, {}, "", ""}); }

  // The answer's status on success, when it is not 200 (declared after the answer).
  RouteDoc& Status(int code) {
    for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).answer.status = code;
    return *this;
  }

  // An error the route gives beyond those its access, body and path parameters imply (401 and
  // 403 of a token route, 400 and 413 of a body, 404 of a named record), or one of those with
  // words of its own; with a media type, its body is that and not the error body.
  RouteDoc& Fails(int status, std::string when, std::string media_type = "");
  // An error the declaration implies that the route never gives (a JSON-RPC route answers a
  // body it cannot read in its reply: with 400, the body, and what it is sent as, are left to
  // the route whole).
  RouteDoc& NeverFails(int status);
  // Another successful answer, without a body (202 of a notification).
  RouteDoc& AlsoAnswers(int status, std::string when);
  // Callers present this bearer token, not the signed-in user's (the route checks it itself).
  RouteDoc& Token(TokenScheme scheme);

  // A query parameter the handler reads.
  RouteDoc& Query(QueryParam p) {
    for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).query.push_back(p);
    return *this;
  }
  // "page" and "page_size", as auth::PageParams reads them.
  RouteDoc& Paged();

 private:
  // The type's body component; one of its own for a route that takes some of its members or
  // requires members the type does not ("base.model.RoleBody_name_code").
  template <db::DescribedRecord T>
  static Json BodySchema(record::Components& out, const PayloadDoc& doc) {
    if (doc.keys.empty() && doc.required.empty()) return record::SchemaRef<T>(out, record::Purpose::kBody);
    std::string name = record::SchemaName<T>() + "Body";
    for (const auto& member : doc.required) name += "_" + member;
    Json schema = record::Schema<T>(out, record::Purpose::kBody, doc.keys);
    for (const auto& member : doc.required) {
      Json& required = schema["required"];
      if (!required.is_array()) required = Json::array();
      if (std::find(required.begin(), required.end(), member) == required.end()) required.push_back(member);
    }
    out[name] = std::move(schema);
    return {{"$ref", "#/components/schemas/" + name}};
  }
  template <db::DescribedRecord T>
  static std::optional<record::TextOverLimit> FindTextOverLimit(const Json& body, const std::vector<std::string>& keys) {
    return record::FindTextOverLimit<T>(body, keys);
  }
  template <db::DescribedRecord T>
  static std::optional<record::WrongType> FindWrongType(const Json& body, const std::vector<std::string>& keys) {
    return record::FindWrongType<T>(body, keys);
  }
  template <db::DescribedRecord T>
  static Json AnswerSchema(record::Components& out, const PayloadDoc&) {
    return record::SchemaRef<T>(out, record::Purpose::kAnswer);
  }
  template <class T>
  static Json ValueSchema(record::Components& out, const PayloadDoc&) {
    return record::detail::MemberSchema<T>(out, record::Purpose::kAnswer, db::JsonAs::kValue);
  }
  RouteDoc& Set(PayloadDoc RouteInfo::*slot, PayloadDoc doc) {
    for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).*slot = doc;
    return *this;
  }

  RouteTable& table_;
  size_t first_;
  size_t count_;
};

using User = identity::User;
// Every handler form, brought to one: user is null on kOpen and kOwnCheck routes.
using Bound = std::function<void(const ModuleContext&, http::ResponseWriter&, http::Request&, const User* user)>;

// The error of a handler that takes a user on a route declared without one (kOpen, kOwnCheck).
Error NoUser();

class Group {
 public:
  Group(http::Router& router, RouteTable& table, Lifecycles& lifecycles, std::shared_ptr<const ModuleContext> ctx,
        std::string prefix, Tag tag);

  // A group under this one's prefix with its own tag.
  Group Sub(std::string_view prefix, Tag tag) const;

  template <class F>
  RouteDoc Handle(std::string_view method, std::string_view pattern, Access access, F fn) {
    return Add(method, pattern, access, Bind(std::move(fn)));
  }
  template <class F>
  RouteDoc Get(std::string_view p, Access a, F fn) { return Handle("GET", p, a, std::move(fn)); }
  template <class F>
  RouteDoc Post(std::string_view p, Access a, F fn) { return Handle("POST", p, a, std::move(fn)); }
  template <class F>
  RouteDoc Put(std::string_view p, Access a, F fn) { return Handle("PUT", p, a, std::move(fn)); }
  template <class F>
  RouteDoc Patch(std::string_view p, Access a, F fn) { return Handle("PATCH", p, a, std::move(fn)); }
  template <class F>
  RouteDoc Delete(std::string_view p, Access a, F fn) { return Handle("DELETE", p, a, std::move(fn)); }

  // The module's long-lived work, started and stopped with the server (see lifecycle.h).
  void AddLifecycle(Lifecycle lifecycle) const { lifecycles_.Add(std::move(lifecycle)); }

  const ModuleContext& Context() const { return *ctx_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& TagName() const { return tag_.name; }

 private:
  template <class F>
  static Bound Bind(F fn);
  RouteDoc Add(std::string_view method, std::string_view pattern, Access access, Bound h);

  http::Router& router_;
  RouteTable& table_;
  Lifecycles& lifecycles_;
  std::shared_ptr<const ModuleContext> ctx_;
  std::string prefix_;
  Tag tag_;
};

template <class F>
Bound Group::Bind(F fn) {
  using Ctx = const ModuleContext&;
  using W = http::ResponseWriter&;
  using R = http::Request&;
  if constexpr (std::is_invocable_v<F&, Ctx, R, const User&>) {
    return [fn](Ctx c, W w, R r, const User* u) {
      if (!u) return response::WriteError(w, NoUser());
      response::WriteResult(w, fn(c, r, *u));
    };
  } else if constexpr (std::is_invocable_v<F&, Ctx, R>) {
    return [fn](Ctx c, W w, R r, const User*) { response::WriteResult(w, fn(c, r)); };
  } else if constexpr (std::is_invocable_v<F&, Ctx, W, R, const User&>) {
    return [fn](Ctx c, W w, R r, const User* u) {
      if (!u) return response::WriteError(w, NoUser());
      fn(c, w, r, *u);
    };
  } else if constexpr (std::is_invocable_v<F&, Ctx, W, R>) {
    return [fn](Ctx c, W w, R r, const User*) { fn(c, w, r); };
  } else {
    static_assert(std::is_invocable_v<F&, W, R>, "not a handler form of contract::Group");
    return [fn](Ctx, W w, R r, const User*) { fn(w, r); };
  }
}

}  // namespace orv::contract
