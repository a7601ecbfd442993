#pragma once
// Routes by method and path pattern. Patterns are made of fixed segments, "{name}" segments
// (one non-empty path segment) and an optional trailing "*" (the rest of the path, also empty).
// Fixed segments win over parameters, parameters over the catch-all; when a preferred branch
// leads nowhere the next one is tried. Paths are matched segment by segment after
// percent-decoding, so "%2F" stays inside its segment. A path with routes but none for the
// method answers 405 with one "Allow" header listing the methods the path accepts (and an empty
// body unless MethodNotAllowed says otherwise).
// Routes, middlewares and the not-found handler are set up before serving starts.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace orv::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middlewares wrap every route and the not-found handler; the first added runs first.
  // They must be installed before routes are served.
  void Use(Middleware mw);

  // method "" or "*" accepts any method. The gate, when set, decides on a request's body from
  // its head (see AdmitBody).
  void Handle(std::string_view method, std::string_view pattern, Handler h, BodyGate gate = {});
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // A group registers its routes under a prefix on the same tree. Its pattern "/" stands for
  // the group's root with and without the trailing slash.
  class Group {
   public:
    Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    void Handle(std::string_view method, std::string_view pattern, Handler h);
    void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
    void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
    void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
    void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
    void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
    Group Sub(std::string_view prefix) const { return Group(router_, prefix_ + std::string(prefix)); }
    const std::string& Prefix() const { return prefix_; }
    Router& Root() const { return router_; }

   private:
    Router& router_;
    std::string prefix_;
  };
  Group Route(std::string_view prefix) { return Group(*this, std::string(prefix)); }

  // Answers every path that no route matches (default: 404 "404 page not found").
  void NotFound(Handler h);
  // Answers a path that a route would match but for an empty segment where the route takes a
  // parameter ("/sessions//messages"); unset, the not-found handler does.
  void EmptyParameter(Handler h);
  // Writes the body of a 405, once its status and "Allow" headers are set (default: none).
  void MethodNotAllowed(Handler h);

  // Whether a request's body is read, decided from its head before any byte of it is: by the
  // route's gate when it has one (its parameters bound), read when it has none; a path no
  // route knows refuses it 404, a method the path does not take 405 with "Allow". Middlewares
  // do not run. For the server (ServerOptions::body_gate), once every route is added.
  BodyAdmission AdmitBody(const Request& head) const;

  // Every (method, pattern) registered, in registration order; method "*" for any.
  const std::vector<std::pair<std::string, std::string>>& Routes() const;

  // Runs the middleware chain, then the matched route (or 405 / not found).
  void Serve(ResponseWriter& w, Request& r);
  Handler AsHandler();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::http
