#include "modules/agent/session/stream_runtime.h"

#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/api_types.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/db/scope.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using ::orv::contract::Access;
using identity::User;

constexpr std::string_view kRemoteAuthorizationHeader = "X-Vantrel-Remote-Authorization";

// A free JSON object: anything that is not one reads as empty.
Json BodyObject(const http::Request& r) {
  auto body = auth::ParseBody(r);
  return body && body->is_object() ? std::move(*body) : Json::object();
}

// The request body, whole, with the remote-platform token of the header (which wins over one
// in the body).
Json RunPayload(const http::Request& r) {
  Json payload = BodyObject(r);
  std::string token = str::Trim(r.Header(kRemoteAuthorizationHeader));
  if (!token.empty()) payload["_hybrid_remote_authorization"] = token;
  return payload;
}

std::string MessageText(const Json& payload) {
  std::string text;
  if (auto it = payload.find("content"); it != payload.end() && it->is_string()) text = it->get<std::string>();
  if (auto it = payload.find("message"); it != payload.end() && it->is_string()) text = it->get<std::string>();
  return text;
}

// A run asked for while the session's messages are being cleared.
bool IsCompactCommand(const Json& payload) { return str::EqualFold(str::Trim(MessageText(payload)), "/compact"); }

void Stream(const Module& m, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return response::WriteError(w, session.error());
  Json payload = RunPayload(r);
  SSEStream sse(w, r.ctx);
  sse.SetHeaders();
  if (session->session_type == "group" && StreamGroupTurn(m, sse, r, payload, *session, kit::SignInOf(user))) return;

  // Held until the run returns, so that clearing the session's messages cannot interleave.
  auto slot =
      m.ctx.Service<kit::SessionRunSlots>().TryRun(session->session_id, session->user_id, nullptr, kit::SignInOf(user));
  if (!slot) {
    sse.Event(Json{{"message", kit::kSlotBusy}, {"type", "error"}});
    sse.Event(Json{{"type", "done"}});
    return;
  }
  auto runtime = SessionRuntime(m, *session);
  contract::RunInput input{session->session_id, std::move(payload)};
  // The run is not the request's: a client that leaves does not stop it, and a reconnect
  // replays it. It is its session's, its sign-in's and the server's: a delete of the session or
  // the user, a sign-out and the server's stop end it.
  const ContextPtr& run_ctx = slot->RunContext();
  // Its writes wait for the database under its own lifetime too: the client leaving while the
  // writer is busy does not drop the user's message, the tool results or the reply.
  db::OwnerScope waits(m.ctx.db, run_ctx);
  auto emit = [&sse](const contract::Event& event) { sse.Event(event); };
  auto* compactor = dynamic_cast<contract::SessionCompactor*>(runtime.get());
  auto ran = compactor && IsCompactCommand(input.payload) ? compactor->Compact(run_ctx, input, emit)
                                                          : runtime->Run(run_ctx, input, emit);
  if (ran || ran.error().Is(ErrorCode::kCancelled)) return;
  sse.Event(Json{{"message", ran.error().Text()}, {"type", "error"}});
  sse.Event(Json{{"type", "done"}});
}

void Reconnect(const Module& m, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return response::WriteError(w, session.error());
  SSEStream sse(w, r.ctx);
  sse.SetHeaders();
  SessionRuntime(m, *session)->Replay(r.ctx, session->session_id, [&sse](const contract::Event& e) { sse.Event(e); });
}

Result<Json> GenerationStatus(const Module& m, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return Fail(session.error());
  Json status = SessionRuntime(m, *session)->GenerationStatus(session->session_id);
  auto latest = db::Query(*m.ctx.db, model::MessageModel())
                    .Where("session_id = ? AND role = ?", {db::V(session->session_id), db::V("assistant")})
                    .Order("id DESC")
                    .Take();
  if (latest && *latest) {
    status["latest_message_id"] = (*latest)->message_id;
    status["latest_message_updated_at"] = record::TimeJson((*latest)->updated_at);
  }
  return json::SortedKeys(status);  // a map, like the runtime's own answer
}

Result<Json> PendingApproval(const Module& m, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return Fail(session.error());
  return SessionRuntime(m, *session)->PendingApproval(session->session_id);
}

Result<Json> ToolApproval(const Module& m, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return Fail(session.error());
  auto approved = SessionRuntime(m, *session)->ApproveTool(session->session_id, BodyObject(r));
  if (!approved) return Fail(approved.error());
  return Json{{"success", true}};
}

Result<Json> Interrupt(const Module& m, http::Request& r, const User& user) {
  auto session = OwnedSession(m, r, user);
  if (!session) return Fail(session.error());
  return Json{{"success", SessionRuntime(m, *session)->Interrupt(session->session_id)}};
}

}  // namespace

std::shared_ptr<contract::Runtime> SessionRuntime(const Module& m, const model::Session& session) {
  return m.ctx.Service<kit::RuntimeRegistry>().Get(session.runtime);
}

void MountStreaming(::orv::contract::Group& g, const Module& m) {
  g.Post("/sessions/{session_id}/messages/stream", Access::kSignedIn, Streaming(m, Stream))
      .Does("Stream", "Sends a message and streams the run's events until it ends")
      .Takes<MessageBody>().TakesEmptyBody()
      .Streams<RunEvent>();
  g.Get("/sessions/{session_id}/generation-status", Access::kSignedIn, On(m, GenerationStatus))
      .Does("GenerationStatus", "Whether a run of the session is going on, and its newest reply")
      .Answers<GenerationStatusAnswer>();
  g.Get("/sessions/{session_id}/pending-approval", Access::kSignedIn, On(m, PendingApproval))
      .Does("PendingApproval", "The tool call waiting for the user's answer, if any")
      .Answers<PendingApprovalAnswer>();
  g.Post("/sessions/{session_id}/tool-approval", Access::kSignedIn, On(m, ToolApproval))
      .Does("ToolApproval", "Answers the waiting tool call: run it or deny it")
      .Takes<ApprovalBody>().TakesEmptyBody()
      .Answers<record::Success>()
      .Fails(409, "Nothing waits for an answer, it was answered already, or another approval waits than the one "
                  "named; nothing runs");
  g.Get("/sessions/{session_id}/reconnect-stream", Access::kSignedIn, Streaming(m, Reconnect))
      .Does("Reconnect", "The running run's events again, then the rest as they come")
      .Streams<RunEvent>();
  g.Post("/sessions/{session_id}/interrupt", Access::kSignedIn, On(m, Interrupt))
      .Does("Interrupt", "Stops the session's run")
      .TakesNothing()
      .Answers<InterruptAnswer>();
}

}  // namespace orv::agent::session
