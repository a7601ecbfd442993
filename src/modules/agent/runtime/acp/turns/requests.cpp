// The agent's requests: permission requests and forms, answered at once where the session
// allows it, otherwise put before the user and answered with the user's decision.
#include "modules/agent/kit/approvals.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/runtime/acp/questions.h"
#include "modules/agent/runtime/acp/turns/core.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::acp {

namespace {

// The name "outcome" appears twice: the outer one is the result field, the inner one says how it
// ended. Selected("a1") gives {"outcome":{"outcome":"selected","optionId":"a1"}}.
Json Selected(const std::string& option_id) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}};
}
Json Cancelled() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

// Elements that are no objects become {} instead of being dropped, so the list keeps its length
// and later lookups by member name find objects.
Json ListOrEmpty(const Json& v) {
  if (!v.is_array()) return Json::array();
  Json out = Json::array();
  for (const auto& e : v) out.push_back(e.is_object() ? e : Json::object());
  return out;
}

// A failed query and a missing row look the same to the caller. HandleRequest then treats the
// session as no outside channel and cannot auto-approve, so the request goes to the user.
std::optional<model::Session> SessionRecord(const ::orv::contract::ModuleContext& mc, const std::string& session_id) {
  if (!mc.db) return std::nullopt;
  auto s = db::Query(*mc.db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!s || !*s) return std::nullopt;
  return std::move(**s);
}

// Builds both the live event and the answer to PendingApproval, so a client that polls sees the
// same values as one that listens. PendingApproval calls it with Core::mu held, so it must not
// take that lock.
Json ApprovalPayload(const PendingRequest& r) {
  Json payload = Json::object();
  payload["approval_id"] = r.approval_id;
  if (r.is_question) {
    payload["tool_name"] = "AskUserQuestion";
    payload["tool_kind"] = "other";
    const Json& title = Member(r.tool_call, "title");
    payload["tool_title"] = title.is_string() ? title.get<std::string>() : "需要你补充信息";
    payload["tool_call_id"] = Member(r.tool_call, "toolCallId");
    payload["input_data"] = r.input_data;
  } else {
    const Json& raw = Member(r.tool_call, "rawInput");
    const ToolName tool = NormalizeACPTool(StringMember(r.tool_call, "kind"), StringMember(r.tool_call, "title"), raw);
    payload["tool_name"] = tool.name;
    payload["tool_kind"] = tool.kind;
    payload["tool_title"] = StringMember(r.tool_call, "title");
    payload["tool_call_id"] = Member(r.tool_call, "toolCallId");
    payload["input_data"] = raw;
  }
  // A form has no option list; its questions are in input_data. Null tells the client apart from a
  // permission request with an empty list.
  payload["options"] = r.method == "elicitation/create" ? Json(nullptr) : r.options;
  if (r.is_question) payload["interaction_type"] = r.method;
  return payload;
}

}  // namespace

Result<Json> Runtime::Core::HandleRequest(const ContextPtr& ctx, const std::string& session_id,
                                          const std::string& method, const Json& params) {
  // A request proves the agent is alive, so the silence measured by the prompt's watch starts
  // again here.
  if (auto run = RunOf(session_id)) run->last_line_ns = NowNanos();
  const std::optional<model::Session> session = SessionRecord(mc, session_id);
  const bool channel = session && kit::IsExternalChannelSession(*session);

  // Files the request as the session's open one (a request it displaces is answered at once),
  // tells the running turn, and waits for the user's decision or the client's end.
  auto ask = [&](const std::shared_ptr<PendingRequest>& request) -> std::optional<Decision> {
    // The id has to be set before the request enters the pending map, since ApproveTool compares
    // answers against it from then on.
    request->approval_id = crypto::RandomUUID();
    std::shared_ptr<PendingRequest> displaced;
    std::shared_ptr<RunState> run;
    {
      std::lock_guard lock(mu);
      auto& slot = pending[session_id];
      // A session has one slot, so filing a request and taking out the earlier one happen in a
      // single step under the lock.
      displaced = std::exchange(slot, request);
      if (auto it = runs.find(session_id); it != runs.end()) run = it->second;
    }
    // Offered outside mu. If the earlier request was already decided, Offer returns false and that
    // first decision stands.
    if (displaced) displaced->Offer(Decision{.displaced = true});
    // Without a running turn there is no event, but the request is still in the pending map, where
    // PendingApproval can report it.
    if (run) {
      const Json payload = ApprovalPayload(*request);
      Emit(session_id, run->emit,
           Json{{"type", "tool_approval_required"},
                {"approval_id", request->approval_id},
                {"tool_call_id", Member(request->tool_call, "toolCallId")},
                {"tool_name", payload["tool_name"]},
                {"tool_kind", payload["tool_kind"]},
                {"tool_title", payload["tool_title"]},
                {"input_data", payload["input_data"]},
                {"options", payload["options"]}});
    }
    // The end of the turn refuses the request: nobody is left to answer it.
    uint64_t turn_hook = 0;
    // The two endings differ: when the turn ends, the agent gets a refusal (approved is false),
    // while the end of ctx leaves no decision and becomes a cancellation. The hook shares
    // ownership of the request, so it can fire at any time until it is removed.
    if (run && run->ctx) turn_hook = run->ctx->OnDone([request] { request->Offer(Decision{}); });
    std::optional<Decision> decision = request->Wait(ctx);
    if (turn_hook) run->ctx->RemoveOnDone(turn_hook);
    {
      std::lock_guard lock(mu);
      // ApproveTool may have removed the entry, or a newer request may hold the slot; comparing
      // the pointers keeps this from erasing that newer one.
      if (auto it = pending.find(session_id); it != pending.end() && it->second == request) pending.erase(it);
    }
    // A displaced request was not refused by anyone, so it is reported like one that got no
    // decision.
    if (decision && decision->displaced) return std::nullopt;
    return decision;
  };

  if (method == "session/request_permission") {
    auto request = std::make_shared<PendingRequest>();
    request->method = method;
    request->options = ListOrEmpty(Member(params, "options"));
    if (const Json& call = Member(params, "toolCall"); call.is_object()) request->tool_call = call;
    std::optional<Json> questions = NormalizePermissionQuestion(request->tool_call, request->options);
    // Nobody is asked in a channel session: the question is answered at once with the option for a
    // refusal, or cancelled when there is none.
    if (questions && channel) {
      const std::string option = ChoosePermissionOption(request->options, false);
      if (option.empty()) return Cancelled();
      log::Printf("[ACP] interactive question rejected for channel runtime={} platform_session={} option_id={}",
                  profile.ID, session_id, option);
      return Selected(option);
    }
    if (!questions) {
      // Permission mode decides, except in a turn of an outside sender the owner has not
      // allowed: then every request waits for the owner.
      auto run = RunOf(session_id);
      // A question skips this branch altogether, so bypass mode does not answer it on the user's
      // behalf.
      const bool restricted = run && run->restricted_sender;
      if (session && !restricted && kit::PermissionMode(*session) == kit::kBypassPermissions) {
        const std::string option = ChoosePermissionOption(request->options, true);
        // With no option that allows, bypass mode has nothing to select, and the request goes on
        // to the user below.
        if (!option.empty()) {
          log::Printf("[ACP] permission auto-approved runtime={} platform_session={} option_id={}", profile.ID,
                      session_id, option);
          return Selected(option);
        }
        log::Printf("[ACP] permission auto-approve requested but no allow option runtime={} platform_session={} options={}",
                    profile.ID, session_id, json::Dump(request->options));
      }
    }
    request->is_question = questions.has_value();
    if (questions) {
      request->input_data = *questions;
      const Json& first = Member(*questions, "questions");
      // The permission reply can carry one option id, so the first question alone is matched
      // against the options later.
      if (first.is_array() && !first.empty()) request->question_id = StringMember(first[0], "id");
    }
    auto decision = ask(request);
    if (!decision) return Cancelled();
    // An approved question is mapped from the user's answers to an option. A refused one takes the
    // same path as a plain permission request, which looks for a refusing option.
    std::string option = request->is_question && decision->approved
                             ? ChooseQuestionOption(request->input_data, request->question_id, request->options,
                                                    decision->answers)
                             : ChoosePermissionOption(request->options, decision->approved);
    return option.empty() ? Cancelled() : Selected(option);
  }

  if (method == "elicitation/create") {
    // Comes before the mode check, so a channel session declines a form of an unsupported mode
    // too, instead of returning an error.
    if (channel) {
      log::Printf("[ACP] elicitation rejected for channel runtime={} platform_session={}", profile.ID, session_id);
      return Json{{"action", "decline"}};
    }
    // A missing or non-string mode counts as "form". Case and outer spaces are ignored, so " Form
    // " passes, and so does a blank string.
    const std::string mode = str::ToLower(str::Trim(Member(params, "mode").is_string() ? StringMember(params, "mode") : "form"));
    if (!mode.empty() && mode != "form") return Fail("暂不支持 ACP elicitation 模式 " + mode, ErrorCode::kInvalid);
    Json schema = Json::object();
    // An empty "requestedSchema" does not count, so "requested_schema" gets its chance; if neither
    // is an object, the schema stays {}.
    if (const Json& s = Member(params, "requestedSchema"); s.is_object() && !s.empty()) schema = s;
    else if (const Json& s2 = Member(params, "requested_schema"); s2.is_object()) schema = s2;
    auto questions = NormalizeElicitationQuestions(params, schema);
    if (!questions) return Fail(questions.error());
    std::string call_id = StringMember(params, "toolCallId");
    // The second spelling is read when the first is no string. The client needs some call id for
    // the event, so an empty one is replaced by a generated id.
    if (!Member(params, "toolCallId").is_string()) call_id = StringMember(params, "tool_call_id");
    if (call_id.empty()) call_id = "elicitation-" + crypto::RandomUUID();
    const Json& message = Member(params, "message");
    auto request = std::make_shared<PendingRequest>();
    request->method = method;
    request->tool_call = Json{{"toolCallId", call_id},
                              {"title", message.is_string() ? message.get<std::string>() : "需要你补充信息"},
                              {"kind", "other"}};
    request->input_data = *questions;
    request->schema = schema;
    request->is_question = true;
    auto decision = ask(request);
    // Three endings reach the agent: "cancel" for no decision or a displaced form, "decline" for a
    // refusal or the end of the turn, "accept" with the answers fitted to the schema.
    if (!decision) return Json{{"action", "cancel"}};
    if (!decision->approved) return Json{{"action", "decline"}};
    return Json{{"action", "accept"}, {"content", CoerceElicitationAnswers(schema, decision->answers)}};
  }

  return Fail("暂不支持 ACP 客户端方法 " + method, ErrorCode::kInvalid);
}

// The payload is built under mu from fields that were filled in before the request was filed, so
// it needs no lock of the request itself.
Json Runtime::Core::PendingApproval(const std::string& session_id) {
  std::lock_guard lock(mu);
  auto it = pending.find(session_id);
  if (it == pending.end()) return Json{{"pending", false}, {"approval", nullptr}};
  return Json{{"pending", true}, {"approval", ApprovalPayload(*it->second)}};
}

// The id check and the erase share one lock, so of two simultaneous answers one finds the request
// and the other gets the conflict.
Result<> Runtime::Core::ApproveTool(const std::string& session_id, const Json& answer) {
  const std::string named = kit::NamedApproval(answer);
  std::shared_ptr<PendingRequest> request;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(session_id);
    if (it == pending.end()) return Fail(kit::ApprovalConflict(kit::kNothingToApprove));
    if (!kit::AnswersApproval(named, it->second->approval_id)) return Fail(kit::ApprovalConflict(kit::kOtherApproval));
    request = it->second;
    pending.erase(it);  // answered: a repeated answer finds nothing open
  }
  Decision d;
  // Approval needs a real boolean: a missing value or the string "true" leaves approved false,
  // which refuses the request.
  if (const Json& v = Member(answer, "approved"); v.is_boolean()) d.approved = v.get<bool>();
  if (const Json& v = Member(answer, "answers"); v.is_object()) d.answers = v;
  d.reason = StringMember(answer, "reason");
  // The end of the turn, an interrupt or a newer request may have decided in the moment after the
  // lock was released; this answer then came too late and reports the same conflict.
  if (!request->Offer(std::move(d))) return Fail(kit::ApprovalConflict(kit::kNothingToApprove));
  return {};
}

}  // namespace orv::agent::acp
