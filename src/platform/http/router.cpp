/*
 * Keeps the routes as a tree with one level per path segment. Registration follows a pattern's
 * segments, creating nodes as needed, and stores the endpoint where the pattern ends. A request
 * passes the middleware chain, whose innermost handler decodes the path, walks the tree for a node
 * that takes the method, binds the captured values and calls the endpoint. The body check walks
 * the same tree from the request's head alone.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <map>

#include "platform/http/internal.h"

namespace orv::http {

namespace {

constexpr std::string_view kAnyMethod = "*";

struct Endpoint {
  std::string method;  // "*" for any
  Handler handler;
  std::vector<std::string> param_names;  // one per "{name}" segment on the way, in order
  BodyGate gate;                         // unset: any body within the server's limits
};

// The root itself holds no endpoints: even "/" splits into one empty segment, so its route sits
// under fixed[""].
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  std::vector<Endpoint> endpoints;  // in registration order

  // The earliest match wins, exact or "*", so on one node a GET added after "*" is not reached.
  const Endpoint* ForMethod(std::string_view method) const {
    for (const auto& e : endpoints)
      if (e.method == method || e.method == kAnyMethod) return &e;
    return nullptr;
  }

  // The one "Allow" value of a 405: the methods taken here, in registration order.
  std::string AllowedMethods() const {
    // A 405 never lists "*" here: a node with such an endpoint would already have been accepted by
    // the walk for the method.
    std::string allow;
    for (const auto& e : endpoints) {
      if (!allow.empty()) allow += ", ";
      allow += e.method;
    }
    return allow;
  }
};

bool IsParamSegment(std::string_view seg) {
  // At least one character must stand between the braces; "{}" is a fixed segment.
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> PathSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return internal::SplitView(path, '/');
}

// The outcome of a tree walk: the node reached and what the parameters captured.
struct Match {
  const Node* node = nullptr;
  std::vector<std::string> values;
  std::optional<std::string> rest;  // catch-all value
};

// Walks depth first and backs out of branches that reach no accepted node. The accept test decides
// what counts as a hit, so the same walk finds a route for one method or for any. The segments are
// held by reference and must outlive the matcher.
class Matcher {
 public:
  // empty_params: a parameter also takes an empty segment (to tell such a path from one no
  // route knows).
  Matcher(const std::vector<std::string>& segments, std::function<bool(const Node&)> accept, bool empty_params = false)
      : segments_(segments), accept_(std::move(accept)), empty_params_(empty_params) {}

  Match Find(const Node& root) {
    Match m;
    m.node = Walk(root, 0, m);
    return m;
  }

 private:
  const Node* Walk(const Node& n, size_t i, Match& m) {
    if (i == segments_.size()) return accept_(n) ? &n : nullptr;
    const std::string& seg = segments_[i];
    if (auto it = n.fixed.find(seg); it != n.fixed.end())
      if (auto* found = Walk(*it->second, i + 1, m)) return found;
    if (n.param && (!seg.empty() || empty_params_)) {
      m.values.push_back(seg);
      if (auto* found = Walk(*n.param, i + 1, m)) return found;
      // Values are paired with names by position, so a failed branch must take its capture back.
      // With "/a/{x}/c" and "/{y}/b", the path "/a/b" first captures "b" for x and fails; left in
      // place, it would become the value of y instead of "a".
      m.values.pop_back();
    }
    if (n.catch_all && accept_(*n.catch_all)) {
      std::string rest;
      // The segments are already decoded, so "/files/a%2Fb" and "/files/a/b" both give the rest
      // "a/b".
      for (size_t k = i; k < segments_.size(); ++k) {
        if (k > i) rest.push_back('/');
        rest += segments_[k];
      }
      m.rest = std::move(rest);
      return n.catch_all.get();
    }
    return nullptr;
  }

  const std::vector<std::string>& segments_;
  std::function<bool(const Node&)> accept_;
  bool empty_params_;
};

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<Middleware> middlewares;
  Handler not_found = [](ResponseWriter& w, Request&) { http::NotFound(w); };
  Handler empty_parameter;  // unset: not_found
  Handler method_not_allowed = [](ResponseWriter&, Request&) {};
  Handler chain;
  std::vector<std::pair<std::string, std::string>> routes;  // method, pattern; as registered

  void Add(std::string_view method, std::string_view pattern, Handler h, BodyGate gate) {
    routes.emplace_back(method.empty() ? std::string(kAnyMethod) : std::string(method), std::string(pattern));
    Node* n = &root;
    std::vector<std::string> names;
    auto segs = PathSegments(pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
      auto seg = segs[i];
      if (seg == "*" && i + 1 == segs.size()) {
        n = Child(n->catch_all);
      } else if (IsParamSegment(seg)) {
        // Names belong to the endpoint, not the node: "/u/{id}" and "/u/{name}/x" share a node,
        // yet each keeps its own name.
        names.emplace_back(seg.substr(1, seg.size() - 2));
        n = Child(n->param);
      } else {
        auto it = n->fixed.find(seg);
        if (it == n->fixed.end()) it = n->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    std::string m = method.empty() ? std::string(kAnyMethod) : std::string(method);
    // The same method on the same node replaces the earlier endpoint, even under another parameter
    // name: "/u/{name}" takes over from "/u/{id}".
    std::erase_if(n->endpoints, [&](const Endpoint& e) { return e.method == m; });
    n->endpoints.push_back(Endpoint{std::move(m), std::move(h), std::move(names), std::move(gate)});
  }

  static Node* Child(std::unique_ptr<Node>& slot) {
    if (!slot) slot = std::make_unique<Node>();
    return slot.get();
  }

  // Wraps from the last middleware to the first, so A then B gives A(B(Dispatch)). The chain is
  // built afresh on each Use, so a middleware is called again for every later one added.
  void Rebuild() {
    Handler h = [this](ResponseWriter& w, Request& r) { Dispatch(w, r); };
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
    chain = std::move(h);
  }

  void Dispatch(ResponseWriter& w, Request& r) {
    std::optional<std::vector<std::string>> segments = DecodedSegments(r);
    if (!segments) {
      not_found(w, r);
      return;
    }
    Match m = Matcher(*segments, [&](const Node& n) { return n.ForMethod(r.method) != nullptr; }).Find(root);
    if (m.node) {
      // Not null: the walk accepted this node by the same test.
      const Endpoint* e = m.node->ForMethod(r.method);
      BindParams(r, *e, m);
      e->handler(w, r);
      return;
    }
    // A route of this method whose parameter was left empty ("DELETE /departments/") is no
    // other method of the path that the empty segment happens to name.
    auto for_method = [&](const Node& n) { return n.ForMethod(r.method) != nullptr; };
    if (empty_parameter && Matcher(*segments, for_method, true).Find(root).node) return empty_parameter(w, r);
    auto has_endpoints = [](const Node& n) { return !n.endpoints.empty(); };
    Match any = Matcher(*segments, has_endpoints).Find(root);
    if (any.node) {
      w.Header().Set("Allow", any.node->AllowedMethods());
      w.WriteHeader(405);
      method_not_allowed(w, r);
      return;
    }
    // Reached when no method takes the path as it stands: with only GET "/sessions/{id}/messages"
    // registered, a POST to "/sessions//messages" ends here rather than as not found.
    if (empty_parameter && Matcher(*segments, has_endpoints, true).Find(root).node) return empty_parameter(w, r);
    not_found(w, r);
  }

  static std::optional<std::vector<std::string>> DecodedSegments(const Request& r) {
    std::string_view path = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
    std::vector<std::string> out;
    for (auto seg : PathSegments(path)) {
      // Without a raw path the decoded one is split as it is; decoding it again would turn a
      // literal "%41" into "A".
      if (r.raw_path.empty()) {
        out.emplace_back(seg);
        continue;
      }
      auto decoded = PathUnescape(seg);
      if (!decoded) return std::nullopt;
      out.push_back(std::move(*decoded));
    }
    return out;
  }

  // Looks the route up as Dispatch does but writes no response: a refusal is returned as a value
  // for the caller to act on.
  BodyAdmission Admit(const Request& head) const {
    auto segments = DecodedSegments(head);
    if (!segments) return {.refuse_status = 404, .refuse_text = "Not Found"};
    auto for_method = [&](const Node& n) { return n.ForMethod(head.method) != nullptr; };
    Match m = Matcher(*segments, for_method).Find(root);
    if (m.node) {
      const Endpoint* e = m.node->ForMethod(head.method);
      if (!e->gate) return {};
      Request bound = head;
      BindParams(bound, *e, m);
      return e->gate(bound);
    }
    auto has_endpoints = [](const Node& n) { return !n.endpoints.empty(); };
    Match any = Matcher(*segments, has_endpoints).Find(root);
    if (!any.node) return {.refuse_status = 404, .refuse_text = "Not Found"};
    BodyAdmission refused{.refuse_status = 405, .refuse_text = "Method Not Allowed"};
    refused.refuse_headers.Set("Allow", any.node->AllowedMethods());
    return refused;
  }

  static void BindParams(Request& r, const Endpoint& e, Match& m) {
    for (size_t i = 0; i < e.param_names.size() && i < m.values.size(); ++i)
      r.params[e.param_names[i]] = std::move(m.values[i]);
    if (m.rest) r.params["*"] = std::move(*m.rest);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) { impl_->Rebuild(); }
Router::~Router() = default;

void Router::Use(Middleware mw) {
  impl_->middlewares.push_back(std::move(mw));
  impl_->Rebuild();
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, BodyGate gate) {
  // The chain needs no rebuild, as Dispatch reads the tree on each request.
  impl_->Add(method, pattern, std::move(h), std::move(gate));
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, Handler h) {
  // Under the prefix "/api" the pattern "/" registers "/api" here and "/api/" below; with an empty
  // prefix it is registered once.
  if (pattern == "/" && !prefix_.empty()) router_.Handle(method, prefix_, h);
  router_.Handle(method, prefix_ + std::string(pattern), std::move(h));
}

void Router::NotFound(Handler h) { impl_->not_found = std::move(h); }

void Router::EmptyParameter(Handler h) { impl_->empty_parameter = std::move(h); }

void Router::MethodNotAllowed(Handler h) { impl_->method_not_allowed = std::move(h); }

BodyAdmission Router::AdmitBody(const Request& head) const { return impl_->Admit(head); }

const std::vector<std::pair<std::string, std::string>>& Router::Routes() const { return impl_->routes; }

void Router::Serve(ResponseWriter& w, Request& r) { impl_->chain(w, r); }

Handler Router::AsHandler() {
  // Captures a bare pointer to the router, which must outlive the handler.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace orv::http
