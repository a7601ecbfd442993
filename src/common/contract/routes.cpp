#include "common/contract/routes.h"

#include <algorithm>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/contract/crowded.h"
#include "platform/core/strings.h"
#include "platform/json/events.h"

namespace orv::contract {

// Only an array or object can hold more than one value.
std::optional<Error> TooManyValues(const http::Request& r) {
  const size_t first = r.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (r.body[first] != '{' && r.body[first] != '[')) return std::nullopt;
  if (json::ValuesWithin(r.body, json::kMaxClientValues)) return std::nullopt;
  return response::HTTPError(413, "请求体中的 JSON 值过多：最多 " + std::to_string(json::kMaxClientValues) + " 个");
}

http::Middleware RefuseCrowdedJson() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (auto crowded = TooManyValues(r)) return response::WriteError(w, *crowded);
      next(w, r);
    };
  };
}

namespace {

constexpr std::string_view kNotJsonBody = "请求体应为 JSON（Content-Type: application/json）";

// "application/json", with parameters or not, the structured "+json" types, and "text/plain":
// what a browser's fetch names a body given as a string, which clients of this API have always
// sent their JSON as. A page of another origin is refused by the Origin check whatever it names.
bool ReadsAsJson(std::string_view media_type) {
  const std::string type = str::ToLower(str::Trim(media_type.substr(0, media_type.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json")) ||
         type == "text/plain";
}

}  // namespace

std::optional<Error> MediaTypeRefused(const BodyLimits& limits, const http::Request& head) {
  if (!limits.json_only) return std::nullopt;
  const std::string type = head.Header("Content-Type");
  if (str::Trim(type).empty() || ReadsAsJson(type)) return std::nullopt;
  return response::HTTPError(415, std::string(kNotJsonBody));
}

namespace {

// The route's refusal of a body, with what is wrong: after ": " on a route whose words say why,
// else after a full-width colon where the fault is a member's (the words alone otherwise).
std::string Refusal(const BodyLimits& limits, std::string_view why, bool member_fault) {
  const std::string words = limits.refusal.empty() ? std::string(auth::kBadBody) : limits.refusal;
  if (limits.refusal_says_why) return why.empty() ? words : words + ": " + std::string(why);
  if (!member_fault || why.empty()) return words;
  return (limits.refusal_names_types ? words : std::string(auth::kBadBody)) + "：" + std::string(why);
}

// A declared body that is missing (unless the route takes none as {}), or is no JSON object
// (bytes after it, deeper than the reader goes, bytes that are no UTF-8, a number it would
// change), a member of another type than declared, a text member over its limit, or a required
// member absent, null or empty. A body that passes is kept on the request, read once.
std::optional<Error> BodyRefused(const BodyLimits& limits, http::Request& r) {
  if (!limits.find) return std::nullopt;
  if (r.body.empty() && !limits.empty_allowed) return response::BadRequest(Refusal(limits, "请求体为空", false));
  json::StrictFault fault;
  auto body = json::ParseStrict(r.body.empty() ? std::string_view("{}") : std::string_view(r.body), &fault);
  if (!body) {
    if (!limits.refusal_says_why) return response::BadRequest(auth::UnreadableBodyMessage(fault, Refusal(limits, "", false)));
    const std::string why = auth::UnreadableBodyReason(fault);
    return response::BadRequest(Refusal(limits, why.empty() ? body.error().message : why, false));
  }
  if (!body->is_object()) return response::BadRequest(Refusal(limits, "请求体应为 JSON 对象", false));
  if (auto wrong = limits.find_wrong_type(*body, limits.keys))
    return response::BadRequest(Refusal(limits, "字段 \"" + wrong->member + "\" 应为 " + wrong->expected, true));
  if (auto over = limits.find(*body, limits.keys)) return response::BadRequest(TextTooLongMessage(*over));
  for (const auto& member : limits.required) {
    auto it = body->find(member);
    if (it == body->end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      return response::BadRequest(Refusal(limits, "字段 \"" + member + "\" 不能为空", true));
  }
  r.decoded_body = std::make_shared<Json>(std::move(*body));
  return std::nullopt;
}

// The declared access check, the rule of the caller the handler checks, and the body limits,
// then the handler.
http::Handler Guarded(std::shared_ptr<const ModuleContext> ctx, Access access, std::shared_ptr<const BodyLimits> limits,
                      Bound h) {
  return [ctx = std::move(ctx), access, limits = std::move(limits), h = std::move(h)](http::ResponseWriter& w,
                                                                                       http::Request& r) {
    std::optional<identity::User> user;
    if (access == Access::kSignedIn || access == Access::kAdmin) {
      auto current = access == Access::kAdmin ? auth::RequireAdmin(*ctx, r) : auth::CurrentUser(*ctx, r);
      if (!current) return response::WriteError(w, current.error());
      user = std::move(*current);
    }
    if (limits->caller_rule)
      if (auto allowed = limits->caller_rule(*ctx, r, user ? &*user : nullptr); !allowed)
        return response::WriteError(w, allowed.error());
    if (r.BodySize() > 0)
      if (auto refused = MediaTypeRefused(*limits, r)) return response::WriteError(w, *refused);
    if (auto crowded = TooManyValues(r)) return response::WriteError(w, *crowded);
    if (auto refused = BodyRefused(*limits, r)) return response::WriteError(w, *refused);
    h(*ctx, w, r, user ? &*user : nullptr);
  };
}

constexpr uint64_t kOpenBodyLimit = 64 << 10;

// The route's verdict on a body from the request's head, before any of it is read: the access
// the route declares (a caller it would refuse sends it for nothing) and the body it declares.
http::BodyGate BodyGateOf(std::shared_ptr<const ModuleContext> ctx, Access access,
                          std::shared_ptr<const BodyLimits> limits) {
  return [ctx = std::move(ctx), access, limits = std::move(limits)](const http::Request& head) {
    http::BodyAdmission verdict;
    auto refuse = [&verdict](const Error& error) {
      verdict.refuse_status = error.HTTPStatus();
      verdict.refuse_text = error.message;
      return verdict;
    };
    std::optional<identity::User> user;
    if (access == Access::kSignedIn || access == Access::kAdmin) {
      auto current = access == Access::kAdmin ? auth::RequireAdmin(*ctx, head) : auth::CurrentUser(*ctx, head);
      if (!current) return refuse(current.error());
      user = std::move(*current);
    }
    // A refusal that is no answer of the rule (a store that fails to look) is left to the
    // handler's run, which answers it as it is.
    if (limits->caller_rule)
      if (auto allowed = limits->caller_rule(*ctx, head, user ? &*user : nullptr);
          !allowed && allowed.error().IsHTTP() && allowed.error().HTTPStatus() < 500)
        return refuse(allowed.error());
    if (auto refused = MediaTypeRefused(*limits, head)) return refuse(*refused);
    if (!limits->takes_form) {
      verdict.limit = static_cast<uint64_t>(ctx->settings.Sys.MaxJsonBodyBytes());
      // Before sign-in a body of the route's own is a name, a password, a code: anyone may send
      // one, so it is small. Another party's JSON (TakesFree) keeps the server's limit.
      if (access == Access::kOpen && limits->json_only) verdict.limit = std::min(verdict.limit, kOpenBodyLimit);
    }
    return verdict;
  };
}

}  // namespace

void RouteTable::AddTag(const Tag& tag) {
  for (auto& known : tags_) {
    if (known.name != tag.name) continue;
    if (known.purpose.empty()) known.purpose = tag.purpose;
    return;
  }
  tags_.push_back(tag);
}

void RouteTable::AddTokenScheme(TokenScheme scheme) {
  for (const auto& known : token_schemes_)
    if (known.name == scheme.name) return;
  token_schemes_.push_back(std::move(scheme));
}

RouteDoc& RouteDoc::Does(std::string handler_name, std::string summary) {
  for (size_t i = first_; i < first_ + count_; ++i) {
    table_.At(i).handler_name = handler_name;
    table_.At(i).summary = summary;
  }
  return *this;
}

RouteDoc& RouteDoc::TakesForm(std::vector<FormField> fields, std::string note, std::string media_type) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : fields) {
    const Json file = {{"type", "string"}, {"format", "binary"}};
    Json s = f.kind == FormField::kText  ? Json{{"type", "string"}}
             : f.kind == FormField::kFile ? file
                                          : Json{{"type", "array"}, {"items", file}};
    if (!f.description.empty()) s["description"] = f.description;
    properties[f.name] = std::move(s);
    if (f.required) required.push_back(f.name);
  }
  Json form = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) form["required"] = std::move(required);
  if (!note.empty()) form["description"] = std::move(note);
  if (media_type == "multipart/form-data")
    for (size_t i = first_; i < first_ + count_; ++i)
      if (auto& limits = table_.At(i).body_limits) limits->takes_form = true;
  return Set(&RouteInfo::request, {Payload::kForm, std::move(form), std::move(media_type), ""});
}

Json PayloadDoc::Schema(record::Components& out) const {
  Json made;
  if (make) {
    made = make(out, *this);
  } else if (compose) {
    if (!out.contains(component)) {
      Json composed = compose(out);
      out[component] = std::move(composed);
    }
    made = {{"$ref", "#/components/schemas/" + component}};
  } else {
    made = schema;
  }
  if (!opening_event.empty()) {
    const Json opening = {{"type", "object"},
                          {"additionalProperties", false},
                          {"description", "the stream's first event, \"event: " + opening_event + "\", with data {}"}};
    made = {{"anyOf", Json::array({std::move(made), opening})}};
  }
  if (!list) return made;
  return {{"type", "array"}, {"items", std::move(made)}};
}

RouteDoc& RouteDoc::Fails(int status, std::string when, std::string media_type) {
  for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).other_answers.push_back({status, when, media_type});
  return *this;
}

RouteDoc& RouteDoc::NeverFails(int status) {
  for (size_t i = first_; i < first_ + count_; ++i) {
    table_.At(i).never_fails.push_back(status);
    // A route that answers every body (a JSON-RPC error in its reply) reads its body itself.
    if (auto& limits = table_.At(i).body_limits; limits && status == 400) {
      limits->find = nullptr;
      limits->find_wrong_type = nullptr;
      limits->json_only = false;
    }
  }
  return *this;
}

RouteDoc& RouteDoc::AlsoAnswers(int status, std::string when) { return Fails(status, std::move(when), ""); }

RouteDoc& RouteDoc::Token(TokenScheme scheme) {
  for (size_t i = first_; i < first_ + count_; ++i) table_.At(i).token_scheme = scheme.name;
  table_.AddTokenScheme(std::move(scheme));
  return *this;
}

RouteDoc& RouteDoc::Paged() {
  Query({"page", "integer", false, "page number, from 1 (default 1)"});
  return Query({"page_size", "integer", false, "rows per page, 1 to 1000 (default 20)"});
}

std::string TextTooLongMessage(const record::TextOverLimit& over) {
  return "字段 \"" + over.member + "\" 超过长度上限：最多 " + std::to_string(over.limit) + " 个字符";
}

Error NoUser() { return Error{0, "route declared without a signed-in user"}; }

Group::Group(http::Router& router, RouteTable& table, Lifecycles& lifecycles, std::shared_ptr<const ModuleContext> ctx,
             std::string prefix, Tag tag)
    : router_(router),
      table_(table),
      lifecycles_(lifecycles),
      ctx_(std::move(ctx)),
      prefix_(std::move(prefix)),
      tag_(std::move(tag)) {}

Group Group::Sub(std::string_view prefix, Tag tag) const {
  return Group(router_, table_, lifecycles_, ctx_, prefix_ + std::string(prefix), std::move(tag));
}

RouteDoc Group::Add(std::string_view method, std::string_view pattern, Access access, Bound h) {
  auto limits = std::make_shared<BodyLimits>();  // filled by the declaration's Takes
  http::Handler handler = Guarded(ctx_, access, limits, std::move(h));
  http::BodyGate gate = BodyGateOf(ctx_, access, limits);
  // As the router's groups: "/" stands for the group's root with and without the slash.
  auto add = [&](std::string full) {
    router_.Handle(method, full, handler, gate);
    RouteInfo info{std::string(method), std::move(full), tag_.name, access, {}, {}, {}, handler};
    info.group_prefix = prefix_;
    info.body_limits = limits;
    table_.Add(std::move(info));
  };
  table_.AddTag(tag_);
  const size_t first = table_.Size();
  if (pattern == "/" && !prefix_.empty()) add(prefix_);
  add(prefix_ + std::string(pattern));
  return RouteDoc(table_, first, table_.Size() - first);
}

}  // namespace orv::contract
