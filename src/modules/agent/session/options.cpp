/*
 * Lets the owner of a session read and set the options that its external agent offers. Both routes
 * first resolve the session to a runtime that can be configured, then pass the call on, and both
 * answer the full option list in one shape. Nothing is stored here: the runtime keeps the options,
 * and its errors come back as 400 with their own text.
 */
#include "modules/agent/session/stream_runtime.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using ::orv::contract::Access;
using identity::User;

// The session and the runtime that keeps its options: only external agents have them.
struct Configurable {
  model::Session session;
  std::shared_ptr<contract::Runtime> runtime;  // keeps the configurator alive
  contract::SessionConfigurator* configurator = nullptr;
};

// Checks in order that the user owns the session, that its runtime name starts with "acp:", and
// that the runtime object implements the configurator interface. The prefix alone does not prove
// the last.
Result<Configurable> ConfigurableRuntime(const Module& m, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return Fail(session.error());
  if (!session->runtime.starts_with("acp:")) return Fail(response::BadRequest("当前 Runtime 不使用 ACP 会话配置"));
  auto runtime = SessionRuntime(m, *session);
  auto* configurator = dynamic_cast<contract::SessionConfigurator*>(runtime.get());
  if (!configurator) return Fail(response::BadRequest("当前 Runtime 不支持会话配置"));
  // Moving the shared pointer leaves the runtime object where it is, so the raw configurator
  // pointer stays valid.
  return Configurable{std::move(*session), std::move(runtime), configurator};
}

Result<Json> OptionsAnswer(const model::Session& session, Result<std::vector<Json>> options) {
  if (!options) return Fail(response::BadRequest(options.error().Text()));
  Json list = Json::array();
  for (auto& option : *options) list.push_back(std::move(option));
  return Json{{"config_options", std::move(list)}, {"runtime", session.runtime}};  // a map: keys ascending
}

Result<Json> Options(const Module& m, http::Request& r, const User& user) {
  auto c = ConfigurableRuntime(m, r, user);
  if (!c) return Fail(c.error());
  return OptionsAnswer(c->session, c->configurator->SessionConfigOptions(r.ctx, c->session.session_id));
}

Result<Json> SetOption(const Module& m, http::Request& r, const User& user) {
  auto c = ConfigurableRuntime(m, r, user);
  if (!c) return Fail(c.error());
  auto body = auth::ParseBody(r);
  // A null body passes this check and is refused below for its missing members; an array or a
  // plain string is refused here as malformed.
  if (!body || !(body->is_object() || body->is_null())) return Fail(response::BadRequest("配置参数格式错误"));
  std::string option_id;
  if (auto it = body->find("config_id"); body->is_object() && it != body->end() && it->is_string())
    option_id = str::Trim(it->get<std::string>());
  // Tests for presence, not content, so a value of null, false or "" still reaches the runtime.
  bool has_value = body->is_object() && body->contains("value");
  if (option_id.empty() || !has_value) return Fail(response::BadRequest("config_id 和 value 不能为空"));
  return OptionsAnswer(c->session,
                       c->configurator->SetSessionConfigOption(r.ctx, c->session.session_id, option_id, (*body)["value"]));
}

}  // namespace

void MountRuntimeOptions(::orv::contract::Group& g, const Module& m) {
  g.Get("/sessions/{session_id}/runtime-config-options", Access::kSignedIn, On(m, Options))
      .Does("RuntimeOptions", "The options of a session's runtime (an external agent's model, mode, ...)")
      .Answers<RuntimeOptionsAnswer>();
  g.Put("/sessions/{session_id}/runtime-config-options", Access::kSignedIn, On(m, SetOption))
      .Does("SetRuntimeOption", "Sets one runtime option of a session and answers them all")
      .Takes<RuntimeOptionBody>()
      .RefusesBodyWith("配置参数格式错误")
      .Answers<RuntimeOptionsAnswer>();
}

}  // namespace orv::agent::session
